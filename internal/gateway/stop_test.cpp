/*
 * Runs the gateway stop against a simulated Mac and checks which calls it makes, in which order,
 * and what it leaves behind. Most cases start a gateway through a fake manager, change the saved
 * record or make a named call fail through World::fail, then stop and compare the recorded calls,
 * phases, messages and files. Several stop a second time to show that a kept record is enough to
 * finish the job. The last two exercise the IPv6 clean-up and the rebuilt configuration directly,
 * with hand-made records and no start.
 */
#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/gateway/fake_world_test_util.h"
#include "internal/gateway/gateway.h"
#include "internal/macosipv6/manager.h"

namespace nimbrel::gateway {
namespace {

using testing::FakeManager;
using testing::FullConfig;
using testing::pidCall;
using testing::Recording;
using testing::StartQuietly;
using testing::TempFolder;
using testing::TestConfig;
using testing::V;
using testing::World;

// Captures both output streams so that the stop does not write into the test log. Only standard
// output is handed back, and only when out is given; tests that check the warnings on standard
// error do their own capturing.
base::Status StopQuietly(const Manager& m, const Context& ctx, std::string* out = nullptr) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  base::Status s = m.Stop(ctx);
  std::string o = ::testing::internal::GetCapturedStdout();
  ::testing::internal::GetCapturedStderr();
  if (out) *out = o;
  return s;
}

// The full configuration brings in DNS, proxy and the IPv6 broker, so the expected lists show the
// complete order of a stop: Mac settings first, then dnsmasq, IPv6 and mihomo, and PF and
// forwarding last.
TEST(StopTest, StopUndoesAStartInReverseAndClears) {
  TempFolder tmp;
  World w;
  Manager m = FakeManager(&w, FullConfig(tmp.path));
  StartQuietly(w, m);
  // Read before the stop, which deletes the file; the expected calls below need its pids and
  // fingerprints.
  runtime::State st = runtime::LoadState(m.paths.StateFile)->state;
  std::string out;
  ASSERT_TRUE(m.stop(Recording(&w)).ok());
  EXPECT_EQ(w.phases(), V({"checking_runtime", "restoring_system_dns", "restoring_system_proxy", "stopping_dns",
                           "stopping_ipv6", "stopping_mihomo", "restoring_network", "clearing_runtime"}));
  EXPECT_EQ(w.callsOf({"stopPrepared", "dns.Restore", "proxy.Restore", "dhcp.Stop", "host.", "broker.Stop",
                       "mihomo.Stop", "pf.Unload", "sysctl.Restore"}),
            V({"stopPrepared", "dns.Restore SERVICE-A", "proxy.Restore",
               pidCall("dhcp.Stop", st.PIDDNSMasq, st.DNSMasqProcessFingerprint), "host.Withdraw",
               "host.RemoveGateway", pidCall("broker.Stop", st.PIDIPv6Packet, st.IPv6PacketFingerprint),
               pidCall("mihomo.Stop", st.PIDMihomo, st.MihomoProcessFingerprint), "pf.Unload disable",
               "sysctl.Restore 0"}));
  EXPECT_TRUE(w.procs.empty());
  // pf was off before the start, which is why the unload above is "disable" and pfEnabled must be
  // false again here.
  EXPECT_FALSE(w.alias || w.proxyOn || w.pfEnabled || w.anchorLoaded);
  EXPECT_EQ(w.forwarding, "0");
  EXPECT_EQ(w.dnsServers, V({"192.168.1.1"}));
  EXPECT_FALSE(base::FileExists(m.paths.StateFile));
  EXPECT_FALSE(base::FileExists(m.paths.SystemDNSBackupFile));
}

// A record whose fingerprints were emptied by hand (or whose lookup failed at start): the processes
// under those ids may be ours or strangers, so none is signalled; but none is forgotten either. The
// stop names each, keeps the record and fails; once they are gone a later stop finishes.
TEST(StopTest, RecordedIdsWithoutFingerprintAreReportedAndLeftAlone) {
  TempFolder tmp;
  World w;
  Manager m = FakeManager(&w, FullConfig(tmp.path));
  StartQuietly(w, m);
  runtime::State st = runtime::LoadState(m.paths.StateFile)->state;
  st.DNSMasqProcessFingerprint.clear();
  // A fingerprint of blanks must count as missing, just like the two emptied ones.
  st.MihomoProcessFingerprint = " ";
  st.IPv6PacketFingerprint.clear();
  ASSERT_TRUE(runtime::SaveState(m.paths.StateFile, st).ok());
  // A copy, so that the process table after the stop can be compared entry by entry with the one
  // before it.
  const auto procs = w.procs;
  std::string out;
  base::Status s = StopQuietly(m, Recording(&w), &out);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(w.callsOf({"dhcp.Stop", "broker.Stop", "mihomo.Stop"}).empty());
  EXPECT_EQ(w.procs, procs);
  for (auto [name, pid] : {std::pair{"dnsmasq", st.PIDDNSMasq}, std::pair{"mihomo", st.PIDMihomo},
                           std::pair{"IPv6 packet broker", st.PIDIPv6Packet}}) {
    EXPECT_NE(s.error().Message().find(fmt::format("{} pid {} has no recorded process fingerprint, so it was not "
                                                   "signalled",
                                                   name, pid)),
              std::string::npos)
        << s.error().Message();
  }
  // The leftovers are named in the order of the stop's steps, so the broker comes between dnsmasq
  // and mihomo.
  EXPECT_NE(s.error().Message().find(fmt::format("gateway stop incomplete; still in place: dnsmasq pid {}, IPv6 packet "
                                                 "broker pid {}, mihomo pid {}; the runtime state was kept for another "
                                                 "stop",
                                                 st.PIDDNSMasq, st.PIDIPv6Packet, st.PIDMihomo)),
            std::string::npos)
      << s.error().Message();
  EXPECT_EQ(out.find("Gateway stopped"), std::string::npos);
  EXPECT_TRUE(base::FileExists(m.paths.StateFile));
  // The rest of the Mac was given back all the same.
  EXPECT_FALSE(w.anchorLoaded || w.alias || w.proxyOn);
  EXPECT_EQ(w.forwarding, "0");

  // Stopped by hand: nothing lives under the ids any more, and the next stop clears.
  w.procs.clear();
  // The record still has no fingerprints, yet this stop succeeds: a pid with no live process under
  // it is not held to be in place.
  ASSERT_TRUE(StopQuietly(m, base::Background(), &out).ok());
  EXPECT_EQ(out, "Gateway stopped and runtime state cleared.\n");
  EXPECT_FALSE(base::FileExists(m.paths.StateFile));
}

// Without a record there is no boot to compare and no service to stop. The second round shows that
// removing files that are already gone is no failure, so stop can be repeated freely.
TEST(StopTest, WithNothingRecordedItOnlyClearsAndCanRepeat) {
  TempFolder tmp;
  World w;
  Manager m = FakeManager(&w, TestConfig(tmp.path));
  for (int i = 0; i < 2; ++i) {
    // Progress piles up in the World, so it is emptied for each round to let the phases be
    // compared on their own.
    w.progress.clear();
    std::string out;
    ASSERT_TRUE(StopQuietly(m, Recording(&w), &out).ok());
    EXPECT_EQ(w.phases(), V({"checking_runtime", "clearing_runtime"}));
    EXPECT_EQ(out, "Gateway stopped and runtime state cleared.\n");
  }
}

TEST(StopTest, LeftoverDNSBackupsAreRestoredInServiceOrder) {
  TempFolder tmp;
  World w;
  Manager m = FakeManager(&w, TestConfig(tmp.path));
  // No start has run here to create the runtime folder, so the test makes it before saving the
  // backups.
  ASSERT_TRUE(base::MkdirAll(m.paths.Dir, 0755).ok());
  runtime::SystemDNSBackups b;
  for (std::string id : {"SERVICE-B", "SERVICE-A"}) {
    runtime::SystemDNSSnapshot s;
    s.ServiceID = id;
    s.Owned = true;
    s.Servers = {"1.1.1.1"};
    b[id] = s;
  }
  ASSERT_TRUE(runtime::SaveSystemDNSBackups(m.paths.SystemDNSBackupFile, b).ok());
  ASSERT_TRUE(StopQuietly(m, Recording(&w)).ok());
  // The ids were put in as B, then A; the restore follows the order of the map's keys and so takes
  // A first.
  EXPECT_EQ(w.callsOf({"dns.Restore"}), V({"dns.Restore SERVICE-A", "dns.Restore SERVICE-B"}));
  EXPECT_EQ(w.phases(), V({"checking_runtime", "restoring_system_dns", "clearing_runtime"}));
  EXPECT_FALSE(base::FileExists(m.paths.SystemDNSBackupFile));

  // Services that cannot be restored keep their entries, are warned about, and are named.
  ASSERT_TRUE(runtime::SaveSystemDNSBackups(m.paths.SystemDNSBackupFile, b).ok());
  w.fail["dns.Restore"] = base::New("scutil failed");
  w.progress.clear();
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  base::Status s = m.Stop(Recording(&w));
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string err = ::testing::internal::GetCapturedStderr();
  // The Mac's DNS is still the gateway's: the stop says so instead of claiming it cleared.
  ASSERT_FALSE(s.ok());
  // No runtime record exists in this case, so the message ends with the advice to run stop again
  // instead of saying that the runtime state was kept.
  EXPECT_EQ(s.error().Message(), "gateway stop incomplete; still in place: Mac system DNS of service SERVICE-A, Mac "
                                 "system DNS of service SERVICE-B; run stop again to finish");
  EXPECT_EQ(out, "");
  EXPECT_NE(err.find("Warning: Mac system DNS recovery: service SERVICE-A: scutil failed; continuing gateway "
                     "operation.\n"),
            std::string::npos);
  EXPECT_EQ(w.notices(), V({"system_dns_restore_failed", "system_dns_restore_failed"}));
  // A failed restore must not drop its entry, otherwise the next stop would no longer know the
  // earlier DNS servers.
  EXPECT_EQ(runtime::LoadSystemDNSBackups(m.paths.SystemDNSBackupFile)->size(), 2u);
}

TEST(StopTest, ARecordFromAnEarlierBootIsClearedWithoutSignalling) {
  TempFolder tmp;
  World w;
  Manager m = FakeManager(&w, FullConfig(tmp.path));
  StartQuietly(w, m);
  // The record was saved under the boot id in force at the start. Changing the id afterwards makes
  // the stop see it as one from an earlier boot, although the fake processes are still listed.
  w.bootID = "boot-2";
  auto procsBefore = w.procs;
  std::string out;
  ASSERT_TRUE(StopQuietly(m, Recording(&w), &out).ok());
  EXPECT_EQ(w.procs, procsBefore);
  // Even "matches" is absent: the identity of the old pids is not so much as looked up, and PF,
  // forwarding and the IPv6 alias are not touched.
  EXPECT_TRUE(w.callsOf({"dhcp.Stop", "mihomo.Stop", "broker.Stop", "pf.", "sysctl.", "host.", "matches"}).empty());
  EXPECT_EQ(w.phases(), V({"checking_runtime", "restoring_system_dns", "restoring_system_proxy", "clearing_runtime"}));
  EXPECT_FALSE(w.proxyOn);
  EXPECT_EQ(w.dnsServers, V({"192.168.1.1"}));
  EXPECT_FALSE(base::FileExists(m.paths.StateFile));
  EXPECT_EQ(out,
            "Interrupted gateway runtime from a previous system boot was cleared without signaling stale PIDs or "
            "changing current PF/forwarding state.\n");
}

TEST(StopTest, AReusedPidIsLeftAlone) {
  TempFolder tmp;
  World w;
  Manager m = FakeManager(&w, TestConfig(tmp.path));
  StartQuietly(w, m);
  runtime::State st = runtime::LoadState(m.paths.StateFile)->state;
  // Puts another fingerprint under the recorded dnsmasq pid, as if the system had given the number
  // to a new process. The stop takes its own dnsmasq to be gone, so it succeeds and does not list
  // the pid as left over.
  w.procs[static_cast<int>(st.PIDDNSMasq)] = "fp-someone-else";
  ASSERT_TRUE(StopQuietly(m, base::Background()).ok());
  EXPECT_TRUE(w.callsOf({"dhcp.Stop"}).empty());
  EXPECT_EQ(w.procs.size(), 1u);  // the stranger lives on
}

TEST(StopTest, AFailedIdentityCheckKeepsTheRecord) {
  TempFolder tmp;
  World w;
  Manager m = FakeManager(&w, TestConfig(tmp.path));
  StartQuietly(w, m);
  runtime::State st = runtime::LoadState(m.paths.StateFile)->state;
  // A check that fails is not the same as one that finds a stranger. It leaves open whose process
  // it is, so the pid is neither signalled nor forgotten and the record stays.
  w.fail["matches"] = base::New("ps failed");
  base::Status s = StopQuietly(m, base::Background());
  ASSERT_FALSE(s.ok());
  // The errors of the steps come first, one to a line in step order, and the summary of what is
  // still in place follows as the last line.
  EXPECT_EQ(s.error().Message(), fmt::format("verify dnsmasq pid {} before stop: ps failed\nverify mihomo pid {} before "
                                             "stop: ps failed\ngateway stop incomplete; still in place: dnsmasq pid "
                                             "{}, mihomo pid {}; the runtime state was kept for another stop",
                                             st.PIDDNSMasq, st.PIDMihomo, st.PIDDNSMasq, st.PIDMihomo));
  EXPECT_TRUE(base::FileExists(m.paths.StateFile));
  EXPECT_TRUE(w.callsOf({"pf.Unload", "sysctl.Restore"}).size() == 2);  // the later steps still ran
}

TEST(StopTest, AProxyRestoreFailureStopsNothing) {
  TempFolder tmp;
  World w;
  Manager m = FakeManager(&w, FullConfig(tmp.path));
  StartQuietly(w, m);
  w.fail["proxy.Restore"] = base::New("networksetup refused");
  base::Status s = StopQuietly(m, base::Background());
  runtime::State st = runtime::LoadState(m.paths.StateFile)->state;
  // The proxy failure ends the stop before any service is touched, so the summary names everything
  // the record holds. Mac system DNS is not among the leftovers because it was given back before
  // the proxy was tried.
  EXPECT_EQ(s.error().Message(),
            fmt::format("restore local system proxy before stopping gateway services: networksetup refused\ngateway "
                        "stop incomplete; still in place: local system proxy of Wi-Fi, dnsmasq pid {}, IPv6 router "
                        "advertisements, IPv6 gateway address, IPv6 packet broker pid {}, mihomo pid {}, pf anchor com.apple/velkor, IP "
                        "forwarding; the runtime state was kept for another stop",
                        st.PIDDNSMasq, st.PIDIPv6Packet, st.PIDMihomo));
  // The three are dnsmasq, the IPv6 packet broker and mihomo.
  EXPECT_EQ(w.procs.size(), 3u);
  EXPECT_TRUE(base::FileExists(m.paths.StateFile));
  // The retry, once the proxy can be restored, finishes the job.
  w.fail.clear();
  ASSERT_TRUE(StopQuietly(m, base::Background()).ok());
  EXPECT_TRUE(w.procs.empty());
}

TEST(StopTest, AFailedStepKeepsTheRecordAndAnotherStopRetries) {
  TempFolder tmp;
  World w;
  Manager m = FakeManager(&w, TestConfig(tmp.path));
  StartQuietly(w, m);
  // The unload comes after the process stops and before the forwarding restore, so the checks
  // below can show that steps on both sides of the failure took effect.
  w.fail["pf.Unload"] = base::New("pfctl hung");
  base::Status s = StopQuietly(m, Recording(&w));
  EXPECT_EQ(s.error().Message(),
            "pfctl hung\ngateway stop incomplete; still in place: pf anchor com.apple/velkor; the runtime state was "
            "kept for another stop");
  EXPECT_TRUE(w.procs.empty());
  EXPECT_EQ(w.forwarding, "0");
  EXPECT_TRUE(base::FileExists(m.paths.StateFile));
  auto p = w.phases();
  EXPECT_EQ(std::find(p.begin(), p.end(), "clearing_runtime"), p.end());
  w.fail.clear();
  // The record still lists pids whose processes the first stop ended. They are passed over, and
  // the unload is tried again, this time with success.
  ASSERT_TRUE(StopQuietly(m, base::Background()).ok());
  EXPECT_FALSE(w.anchorLoaded);
  EXPECT_FALSE(base::FileExists(m.paths.StateFile));
}

TEST(StopTest, AnchorNameAndPreparedCoreFailuresKeepTheRecord) {
  TempFolder tmp;
  World w;
  Manager m = FakeManager(&w, TestConfig(tmp.path));
  StartQuietly(w, m);
  // The copy differs only in its anchor name. It shares the World and the state file with m, so
  // both stops work on the same record.
  Manager blank = m;
  blank.cfg.PF.AnchorName = "  ";
  base::Status s = StopQuietly(blank, base::Background());
  // With a blank name the leftover is called just "pf anchor", while other failures add the name
  // to it.
  EXPECT_EQ(s.error().Message(),
            "pf.anchor_name is required to unload the gateway anchor\ngateway stop incomplete; still in place: pf "
            "anchor; the runtime state was kept for another stop");
  EXPECT_TRUE(w.procs.empty());
  EXPECT_TRUE(base::FileExists(m.paths.StateFile));

  // The prepared core is released as the first step. Its failure does not hold back the rest, so
  // this stop unloads the anchor that the blank name left in place, but the record is still kept.
  w.fail["stopPrepared"] = base::New("prepared core stuck");
  s = StopQuietly(m, base::Background());
  EXPECT_EQ(s.error().Message(),
            "release prepared engine before gateway transition: prepared core stuck\ngateway stop incomplete; still "
            "in place: prepared proxy core; the runtime state was kept for another stop");
  EXPECT_FALSE(w.anchorLoaded);
  EXPECT_TRUE(base::FileExists(m.paths.StateFile));
}

TEST(StopTest, PfStaysOnWhenItWasOnBefore) {
  TempFolder tmp;
  World w;
  // Both values are set before the start, which records them as the earlier state. The stop must
  // then bring back that state and not a fixed default: pf stays on, and forwarding returns to
  // "1".
  w.pfEnabled = true;
  w.forwarding = "1";
  Manager m = FakeManager(&w, TestConfig(tmp.path));
  StartQuietly(w, m);
  ASSERT_TRUE(StopQuietly(m, base::Background()).ok());
  EXPECT_EQ(w.callsOf({"pf.Unload", "sysctl.Restore"}), V({"pf.Unload keep", "sysctl.Restore 1"}));
  EXPECT_TRUE(w.pfEnabled);
}

// Calls cleanupIPv6 directly with hand-made records. The pid of the packet broker stays 0
// throughout, so no broker call is expected in any row, not even where the packet path is in
// effect.
TEST(StopTest, IPv6CleanUp) {
  TempFolder tmp;
  struct Case {
    std::string name;
    bool aliasOwned, raEffective, packetEffective, dhcpEnabled;
    Error withdraw;
    std::vector<std::string> want;
    std::string err;
  };
  // The sentinel is wrapped on purpose: the clean-up has to recognise it through the added text,
  // which then shows up in the warning.
  Error unavailable = base::Wrap(macosipv6::ErrWithdrawalUnavailable(), "no link-local address on en1");
  std::vector<Case> cases = {
      {"nothing recorded", false, false, false, true, {}, {}, ""},
      {"alias without RA and DHCP off", true, false, true, false, {}, {"host.RemoveGateway"}, ""},
      {"alias with RA", true, true, true, true, {}, {"host.Withdraw", "host.RemoveGateway"}, ""},
      {"withdrawal unavailable only warns", true, true, true, true, unavailable,
       {"host.Withdraw", "host.RemoveGateway"}, ""},
      {"other withdrawal failure counts", true, true, true, true, base::New("send failed"),
       {"host.Withdraw", "host.RemoveGateway"}, "send failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    config::Config cfg = TestConfig(tmp.path);
    cfg.DHCP.Enabled = c.dhcpEnabled;
    Manager m = FakeManager(&w, cfg);
    if (c.withdraw) w.fail["host.Withdraw"] = c.withdraw;
    runtime::State st;
    st.IPv6GatewayAliasOwned = c.aliasOwned;
    st.IPv6RAEffective = c.raEffective;
    st.IPv6PacketEffective = c.packetEffective;
    ::testing::internal::CaptureStderr();
    // The left argument is not passed, so this also covers a null Remainder; failures are seen
    // only through the returned status.
    base::Status s = m.cleanupIPv6(Recording(&w), m.deps, st);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(w.callsOf({"host.", "broker."}), c.want);
    EXPECT_EQ(s.ok() ? "" : s.error().Message(), c.err);
    // Picks out the row where the withdrawal fails but no error is expected, which is the one that
    // must warn.
    if (c.withdraw && c.err.empty()) {
      EXPECT_EQ(w.notices(), V({"ipv6_withdrawal_unavailable"}));
      EXPECT_EQ(err, "Warning: no link-local address on en1: downstream IPv6 withdrawal unavailable; continuing local "
                     "IPv6 cleanup. Clients may retain advertised settings until they expire.\n");
    }
  }
}

// The record is given values that differ from cfg, so a field taken from the wrong side shows up
// at once.
TEST(StopTest, AppliedConfigFollowsTheRecord) {
  config::Config cfg = config::Default();
  cfg.Transparent.TUNIPv6 = "auto";
  cfg.DNS.IPv6 = false;
  runtime::State st;
  st.DNSIPv6 = true;
  st.MacTUNIPv6 = false;
  st.TUNIPv6Requested = "always";
  st.IPv6PacketEffective = true;
  // The optional has to hold a snapshot before its lists can be filled through the arrow.
  st.LocalSystemDNS = runtime::SystemDNSSnapshot{};
  st.LocalSystemDNS->Resolvers = {"10.0.0.1"};
  st.LocalSystemDNS->Domains = {"corp"};
  config::Config a = appliedConfigFromState(cfg, st);
  EXPECT_TRUE(a.DNS.IPv6);
  EXPECT_FALSE(a.Transparent.MacTUNIPv6);
  EXPECT_EQ(a.Transparent.TUNIPv6, "always");
  EXPECT_EQ(a.LocalSystemDNS.Resolvers, config::TextList({"10.0.0.1"}));
  EXPECT_EQ(a.LocalSystemDNS.Domains, config::TextList({"corp"}));
  // "always" is still the requested mode, but with the packet path not in effect the result has to
  // be "off".
  st.IPv6PacketEffective = false;
  EXPECT_EQ(appliedConfigFromState(cfg, st).Transparent.TUNIPv6, "off");
}

}  // namespace
}  // namespace nimbrel::gateway
