/*
 * Runs the gateway start, and in places the stop, against a simulated machine whose calls can be
 * told to fail by name, then checks what was reported, saved and left behind. Tests build a fresh
 * world, set faults in its `fail` map, make a manager over it with a temporary folder, and start.
 * The world keeps the reported phases, the calls and a copy of the state at each save, so order
 * can be checked as well as the end result. The first save divides the cases: an earlier failure
 * simply returns, a later one goes through the rollback. Faults must be set before the start they
 * are meant for.
 */
#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/config/load.h"
#include "internal/gateway/fake_world_test_util.h"
#include "internal/gateway/gateway.h"

namespace nimbrel::gateway {
namespace {

using testing::FakeManager;
using testing::FullConfig;
using testing::Recording;
using testing::TempFolder;
using testing::TestConfig;
using testing::V;
using testing::World;

// The start validates its configuration too, so a broken fixture would make the other tests fail
// for a reason unrelated to them. Checking it alone shows that cause directly.
TEST(StartTest, TestConfigIsValid) {
  TempFolder tmp;
  base::Status s = config::Validate(TestConfig(tmp.path));
  ASSERT_TRUE(s.ok()) << s.error().Message();
}

// The plain path, with none of the IPv6, system DNS or system proxy steps. It pins both the order
// of the phases and how much the record knows at each save, since a later stop can only undo what
// was saved.
TEST(StartTest, ReportsThePhasesInOrderAndSavesAfterEachStep) {
  TempFolder tmp;
  World w;
  Manager m = FakeManager(&w, TestConfig(tmp.path));
  ::testing::internal::CaptureStdout();
  base::Status s = m.StartLocked(Recording(&w));
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(s.ok()) << s.error().Message();

  EXPECT_EQ(w.phases(), V({"checking_runtime", "validating_network", "checking_reservations", "preparing_config",
                           "validating_config", "saving_runtime", "enabling_forwarding", "starting_mihomo",
                           "starting_dns", "applying_firewall"}));
  // The first record, then after the core, dnsmasq and the visible anchor.
  ASSERT_EQ(w.saves.size(), 4u);
  // The first record holds what must be known before anything is switched: the boot session and
  // the old forwarding value. No child exists yet, so its pid is still 0.
  EXPECT_EQ(w.saves[0].PIDMihomo, 0);
  EXPECT_EQ(w.saves[0].BootSessionID, "boot-1");
  EXPECT_EQ(w.saves[0].IPForwardingBefore, "0");
  EXPECT_GT(w.saves[1].PIDMihomo, 0);
  EXPECT_EQ(w.saves[1].PIDDNSMasq, 0);
  EXPECT_GT(w.saves[2].PIDDNSMasq, 0);
  // The anchor flag is not set along with the dnsmasq pid. It gets a save of its own, made just
  // before pf is asked to load, which is the fourth and last one here.
  EXPECT_FALSE(w.saves[2].PFAnchorLoaded);
  EXPECT_TRUE(w.saves[3].PFAnchorLoaded);

  // Read back from disk rather than from the world's list, because the file is what a later stop
  // works from. Each fingerprint must belong to the pid stored beside it.
  runtime::LoadedState st = *runtime::LoadState(m.paths.StateFile);
  ASSERT_TRUE(st.found);
  EXPECT_EQ(st.state.MihomoProcessFingerprint, "fp-" + std::to_string(st.state.PIDMihomo));
  EXPECT_EQ(st.state.DNSMasqProcessFingerprint, "fp-" + std::to_string(st.state.PIDDNSMasq));
  EXPECT_EQ(st.state.TUNIPv6Requested, "off");
  EXPECT_EQ(st.state.IPv6Reason, "disabled");
  EXPECT_FALSE(st.state.PFEnabledBefore);
  EXPECT_EQ(w.forwarding, "1");
  EXPECT_TRUE(w.pfEnabled);
  // pf was off before the start, so `PFEnabledBefore` is false and `Load` is called with its
  // negation, true. The rollback passes the same negation to `Unload`.
  EXPECT_EQ(w.callsOf({"pf.Load "}), V({"pf.Load enable"}));
  // Nothing of the Mac changes before the first save.
  auto calls = w.callsOf({"saveState", "sysctl.Enable", "mihomo.StartContext", "stopPrepared"});
  // The single save ahead of `sysctl.Enable` is the initial record. The three after the core's
  // start name the core, then dnsmasq, then the anchor.
  EXPECT_EQ(calls, V({"stopPrepared", "saveState", "sysctl.Enable", "mihomo.StartContext", "saveState", "saveState",
                      "saveState"}));
  EXPECT_EQ(out, fmt::format("Gateway runtime prepared in {}\nmihomo started with pid {}\ndnsmasq started with pid "
                             "{}\npf anchor com.apple/velkor loaded\n",
                             m.paths.Dir, st.state.PIDMihomo, st.state.PIDDNSMasq));
}

// With every optional part but tailscale on, the eight saves are, by index: 0 the first record, 1
// the core, 2 the IPv6 broker, 3 the alias mark, 4 dnsmasq, 5 the anchor mark, 6 DNS owned, 7 DNS
// verified. The proxy adds none, as its snapshot is already in the first record. A new save in the
// start shifts the indices used below.
TEST(StartTest, EveryOptionalStepRunsInItsPlace) {
  TempFolder tmp;
  World w;
  Manager m = FakeManager(&w, FullConfig(tmp.path));
  m.cfg.Tailscale.Enabled = true;  // only the warm-up reads it; the validator is not asked again
  ::testing::internal::CaptureStdout();
  // Validation runs on the manager's own copy; tailscale needs more keys, so check the rest first.
  m.cfg.Tailscale.Enabled = false;
  base::Status s = m.StartLocked(Recording(&w));
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(s.ok()) << s.error().Message();
  EXPECT_EQ(w.phases(), V({"checking_runtime", "validating_network", "checking_reservations", "preparing_config",
                           "validating_config", "saving_runtime", "enabling_forwarding", "starting_mihomo",
                           "starting_ipv6", "starting_dns", "applying_firewall", "enabling_system_dns",
                           "enabling_system_proxy"}));
  ASSERT_EQ(w.saves.size(), 8u);
  EXPECT_GT(w.saves[2].PIDIPv6Packet, 0);
  // The broker's pid is saved first and the alias marked as owned in the next save, ahead of
  // `AddGateway`. A start killed while adding the alias therefore leaves a record that claims it.
  EXPECT_FALSE(w.saves[2].IPv6GatewayAliasOwned);
  EXPECT_TRUE(w.saves[3].IPv6GatewayAliasOwned);
  EXPECT_FALSE(w.alias && !w.saves[3].IPv6GatewayAliasOwned);
  ASSERT_TRUE(w.saves[6].LocalSystemDNS.has_value());
  // Ownership is saved before the DNS setting is touched and the verification time only after
  // `Enable` succeeded. A record with `Owned` set and a zero time thus means the take-over may
  // have begun but was not confirmed.
  EXPECT_TRUE(w.saves[6].LocalSystemDNS->Owned);
  EXPECT_TRUE(base::IsZeroTime(w.saves[6].LocalSystemDNS->VerifiedAt));
  EXPECT_FALSE(base::IsZeroTime(w.saves[7].LocalSystemDNS->VerifiedAt));
  const runtime::State& last = w.saves.back();
  EXPECT_TRUE(last.IPv6PacketEffective);
  // Router advertisement needs both the effective packet path and DHCP enabled, so this also shows
  // that the full configuration has DHCP on.
  EXPECT_TRUE(last.IPv6RAEffective);
  EXPECT_FALSE(last.NativeIPv6Available);
  EXPECT_EQ(last.IPv6Reason, "forced_userspace_packet_path");
  ASSERT_TRUE(last.LocalSystemProxy.has_value());
  EXPECT_TRUE(w.proxyOn);
  EXPECT_EQ(w.dnsServers, V({"114.114.114.114"}));
  // The take-over is backed up before the Mac's DNS changes.
  runtime::SystemDNSBackups backups = *runtime::LoadSystemDNSBackups(m.paths.SystemDNSBackupFile);
  ASSERT_TRUE(backups.contains("SERVICE-A"));
  // The backup holds the server from before the take-over, while the live setting checked above
  // already shows the new one. The snapshot was taken during the checks, long before the switch.
  EXPECT_EQ(backups["SERVICE-A"].Servers, V({"192.168.1.1"}));
  EXPECT_NE(out.find("macOS HTTP/HTTPS system proxy enabled for network service Wi-Fi\n"), std::string::npos);
}

// `call` is the key under which the fault is set in the world, and `lastPhase` is the phase that
// must come directly before the rollback's own.
struct Fault {
  std::string call;
  std::string lastPhase;
};

// A start that fails at each step in turn leaves the machine as it found it and no record.
TEST(StartTest, AFailureAtEachStepIsRolledBackCompletely) {
  // These calls come after the first save, so each failure must pass through the rollback. They
  // follow the order of the start, which means every entry has more to undo than the one before.
  // Steps sharing a phase, such as `pf.Load` and `pf.Loaded`, need separate entries because the
  // phase alone does not tell them apart.
  const std::vector<Fault> faults = {
      {"sysctl.Enable", "enabling_forwarding"},       {"mihomo.StartContext", "starting_mihomo"},
      {"broker.Start", "starting_ipv6"},              {"host.AddGateway", "starting_ipv6"},
      {"dhcp.Start", "starting_dns"},                 {"pf.Load", "applying_firewall"},
      {"pf.Loaded", "applying_firewall"},             {"dns.Enable", "enabling_system_dns"},
      {"proxy.Enable", "enabling_system_proxy"},
  };
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.call);
    TempFolder tmp;
    World w;
    w.fail[f.call] = base::New("boom " + f.call);
    Manager m = FakeManager(&w, FullConfig(tmp.path));
    ::testing::internal::CaptureStderr();
    base::Status s = m.StartLocked(Recording(&w));
    ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(s.ok());
    // A substring is enough here, since some steps put their own context in front: the DNS case
    // reads "enable Mac system DNS: boom dns.Enable".
    EXPECT_NE(s.error().Message().find("boom " + f.call), std::string::npos) << s.error().Message();
    std::vector<std::string> phases = w.phases();
    auto rb = std::find(phases.begin(), phases.end(), "rolling_back");
    ASSERT_NE(rb, phases.end());
    // Guards the step back on the next line, which would be undefined at the first element.
    ASSERT_NE(rb, phases.begin());
    EXPECT_EQ(*(rb - 1), f.lastPhase);
    EXPECT_TRUE(w.procs.empty());
    EXPECT_EQ(w.forwarding, "0");
    EXPECT_FALSE(w.pfEnabled);
    EXPECT_FALSE(w.anchorLoaded);
    EXPECT_FALSE(w.alias);
    EXPECT_FALSE(w.proxyOn);
    // In the `proxy.Enable` case the DNS take-over had already succeeded, so the old server can
    // only be back because the rollback restored it. In the cases before `dns.Enable` it was not
    // yet changed.
    EXPECT_EQ(w.dnsServers, V({"192.168.1.1"}));
    EXPECT_FALSE(base::FileExists(m.paths.StateFile));
  }
}

// These calls return their error directly, without a rollback, because there is no record and
// nothing to undo. The full configuration is needed: `proxy.Prepare` and `dns.Prepare` are reached
// only when those features are on.
TEST(StartTest, FailuresBeforeTheFirstSaveChangeNothing) {
  for (std::string call : {"ensure", "mihomo.Check", "pf.Check", "mihomo.WriteConfig", "dhcp.WriteConfig",
                           "pf.WriteAnchor", "mihomo.ValidateWrittenConfigContext", "sysctl.Current", "pf.Enabled",
                           "stopPrepared", "currentBoot", "proxy.Prepare", "dns.Prepare"}) {
    SCOPED_TRACE(call);
    TempFolder tmp;
    World w;
    w.fail[call] = base::New("boom");
    Manager m = FakeManager(&w, FullConfig(tmp.path));
    base::Status s = m.StartLocked(Recording(&w));
    ASSERT_FALSE(s.ok());
    // `sysctl.Current` and `pf.Enabled` run when the saving_runtime phase has already been
    // reported, yet still ahead of the save itself. The calls are therefore checked, not the
    // phase.
    EXPECT_EQ(w.callsOf({"saveState", "sysctl.Enable"}).size(), 0u);
    auto phases = w.phases();
    EXPECT_EQ(std::count(phases.begin(), phases.end(), "rolling_back"), 0);
    EXPECT_FALSE(base::FileExists(m.paths.StateFile));
  }
}

TEST(StartTest, AbortMessagesNameTheStep) {
  struct Case {
    std::string call;
    std::string want;
  };
  // The first four fail before the record exists. The two `Enable` cases go through the rollback,
  // which hands back its cause unchanged after a complete undo, so their text can be compared
  // exactly as well.
  for (const Case& c : std::vector<Case>{
           {"stopPrepared", "release prepared engine before gateway transition: boom"},
           {"currentBoot", "determine current boot session: boom"},
           {"proxy.Prepare", "prepare local system proxy coordination: boom"},
           {"dns.Prepare", "prepare Mac system DNS: boom"},
           {"dns.Enable", "enable Mac system DNS: boom"},
           {"proxy.Enable", "enable local system proxy coordination: boom"},
       }) {
    TempFolder tmp;
    World w;
    w.fail[c.call] = base::New("boom");
    Manager m = FakeManager(&w, FullConfig(tmp.path));
    base::Status s = m.StartLocked(base::Background());
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().Message(), c.want);
  }
}

TEST(StartTest, RefusesWithoutRootOrWithARecord) {
  TempFolder tmp;
  World w;
  // Any user id other than 0 will do. The check for root comes before the state file is read, so
  // this refusal does not depend on a record.
  w.euid = 501;
  Manager m = FakeManager(&w, TestConfig(tmp.path));
  EXPECT_EQ(m.StartLocked(base::Background()).error().Message(), "start requires sudo/root privileges");
  w.euid = 0;
  // The second half creates the folder and saves again, for when the first save fails because the
  // folder is not there yet. An empty state suffices, since the start looks only at whether a
  // record was found.
  ASSERT_TRUE(runtime::SaveState(m.paths.StateFile, runtime::State{}).ok() ||
              (base::MkdirAll(m.paths.Dir, 0755).ok() && runtime::SaveState(m.paths.StateFile, runtime::State{}).ok()));
  EXPECT_EQ(m.StartLocked(base::Background()).error().Message(), "gateway state already exists; run stop first");
}

// Two faults are needed: one to make the start fail once the anchor is loaded, another to make its
// undo fail. The message then joins the cause and the cleanup error, and the record stays.
TEST(StartTest, ARollbackThatFailsKeepsTheRecordForStop) {
  TempFolder tmp;
  World w;
  w.fail["pf.Loaded"] = base::New("anchor check failed");
  w.fail["pf.Unload"] = base::New("pfctl hung");
  Manager m = FakeManager(&w, TestConfig(tmp.path));
  base::Status s = m.StartLocked(base::Background());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Message(),
            "anchor check failed; rollback failed and runtime state was retained for recovery: pfctl hung");
  EXPECT_TRUE(base::FileExists(m.paths.StateFile));
  // The kept record blocks a new start, which would otherwise save the half-undone machine as the
  // state to return to.
  EXPECT_EQ(m.StartLocked(base::Background()).error().Message(), "gateway state already exists; run stop first");
}

// When the proxy cannot be given back, the rollback returns before stopping any process, because
// the Mac would still be sending its traffic to a proxy that no longer runs.
TEST(StartTest, AFailedProxyRestoreLeavesServicesRunning) {
  TempFolder tmp;
  World w;
  w.fail["proxy.Enable"] = base::New("networksetup refused");
  w.fail["proxy.Restore"] = base::New("still refused");
  Manager m = FakeManager(&w, FullConfig(tmp.path));
  base::Status s = m.StartLocked(base::Background());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Message(),
            "enable local system proxy coordination: networksetup refused; rollback could not restore the local "
            "system proxy, so gateway services were left running for recovery: still refused");
  // The core, the IPv6 broker and dnsmasq.
  EXPECT_EQ(w.procs.size(), 3u);
  EXPECT_TRUE(base::FileExists(m.paths.StateFile));
  EXPECT_EQ(w.dnsServers, V({"192.168.1.1"}));  // the DNS restore runs first
}

TEST(StartTest, ACoreLeftBehindByAFailedStartIsRecordedAndStopped) {
  TempFolder tmp;
  World w;
  int leftover = w.spawn();
  // The core's start returns this pid beside its error, which is how a service says that its child
  // is still there.
  w.mihomoLeftoverPid = leftover;
  w.fail["mihomo.StartContext"] = base::New("API stage failed");
  Manager m = FakeManager(&w, TestConfig(tmp.path));
  base::Status s = m.StartLocked(base::Background());
  EXPECT_EQ(s.error().Message(), "API stage failed");
  // The first record, then one naming the leftover. That second save comes from the start's error
  // branch, which records a positive pid it does not know yet, so that the rollback has both a pid
  // and a fingerprint to stop it with.
  ASSERT_EQ(w.saves.size(), 2u);
  EXPECT_EQ(w.saves[1].PIDMihomo, leftover);
  EXPECT_EQ(w.saves[1].MihomoProcessFingerprint, "fp-" + std::to_string(leftover));
  EXPECT_EQ(w.callsOf({"mihomo.Stop"}), V({testing::pidCall("mihomo.Stop", leftover, "fp-" + std::to_string(leftover))}));
  EXPECT_TRUE(w.procs.empty());
}

// The core is up but its identity cannot be read. It is ours (we just started it), so its service
// stops it by pid and the undo is clean; only when that stop fails too is it kept in the record,
// without a fingerprint, and never reported as undone.
TEST(StartTest, ACoreWithoutIdentityIsStoppedOrKeptButNeverForgotten) {
  for (bool stopFails : {false, true}) {
    SCOPED_TRACE(stopFails ? "its stop fails" : "its stop works");
    TempFolder tmp;
    World w;
    // Reading the identity fails outright, which differs from an empty answer: the pid is kept
    // without a fingerprint and the error goes back to the service, which then stops its own
    // child.
    w.fail["fingerprint"] = base::New("ps: fork failed");
    // The fresh core's stop is by pid alone; a tracked stop would name its fingerprint.
    if (stopFails) w.failOncePrefix = "mihomo.Stop 1001";
    Manager m = FakeManager(&w, TestConfig(tmp.path));
    ::testing::internal::CaptureStderr();
    base::Status s = m.StartLocked(base::Background());
    ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(s.ok());
    EXPECT_NE(s.error().Message().find("record mihomo pid 1001 identity: ps: fork failed"), std::string::npos)
        << s.error().Message();
    // An unreadable identity ends the start at the core, although the process itself came up.
    EXPECT_EQ(w.callsOf({"dhcp.Start"}).size(), 0u) << "nothing after the core was started";
    if (!stopFails) {
      EXPECT_TRUE(w.procs.empty());
      EXPECT_FALSE(base::FileExists(m.paths.StateFile));
      continue;
    }
    EXPECT_NE(s.error().Message().find("rollback failed and runtime state was retained for recovery: mihomo pid 1001 "
                                       "has no recorded process fingerprint, so it was not signalled"),
              std::string::npos)
        << s.error().Message();
    // The rollback looks for the child's exit up to 20 times, 10 ms apart, before it goes on.
    // Whatever is still there after that is reported and left alone, since a pid without a
    // fingerprint is no proof of whose process it is.
    EXPECT_TRUE(w.alive(1001));
    runtime::State kept = runtime::LoadState(m.paths.StateFile)->state;
    EXPECT_EQ(kept.PIDMihomo, 1001);
    EXPECT_EQ(kept.MihomoProcessFingerprint, "");
    // A later stop names it and keeps the record; once it is gone, a stop finishes.
    w.fail.clear();
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    base::Status first = m.Stop(base::Background());
    // Ends the process from outside the manager, so the second stop finds the recorded pid gone
    // and has nothing left to refuse.
    w.kill(1001, "");
    base::Status second = m.Stop(base::Background());
    ::testing::internal::GetCapturedStderr();
    std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(first.ok());
    EXPECT_NE(first.error().Message().find("still in place: mihomo pid 1001;"), std::string::npos)
        << first.error().Message();
    EXPECT_TRUE(second.ok()) << second.error().Message();
    // Both stops write into the same capture, so this also proves that the failed one did not
    // announce success.
    EXPECT_EQ(out, "Gateway stopped and runtime state cleared.\n");
    EXPECT_EQ(w.forwarding, "0");
  }
}

TEST(StartTest, ACoreGoneBeforeItsIdentityIsNeverSignalled) {
  TempFolder tmp;
  World w;
  Manager m = FakeManager(&w, TestConfig(tmp.path));
  // An empty fingerprint without an error means the process is already gone. The record keeps pid
  // 0 and the callback reports no failure to the service; the start rolls back after the service
  // has returned.
  m.deps.processFingerprint = [](int) -> Result<std::string> { return std::string(); };
  base::Status s = m.StartLocked(base::Background());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Message(), "mihomo pid 1001 disappeared before its identity could be recorded");
  // The rollback still makes its stop call, but with the recorded 0 instead of 1001, a number that
  // may by now belong to another process.
  EXPECT_EQ(w.callsOf({"mihomo.Stop"}), V({"mihomo.Stop 0"}));
}

TEST(StartTest, CancellationRollsBackWithTheContextsOwnError) {
  TempFolder tmp;
  World w;
  Manager m = FakeManager(&w, TestConfig(tmp.path));
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Written out instead of using the recording helper because the callback must also cancel. The
  // start checks the context right after reporting a phase, so dnsmasq is not started while the
  // core is already up and has to be undone.
  Context rctx = WithProgress(ctx, [&](const Progress& p) {
    w.progress.push_back(p);
    if (p.Phase == "starting_dns") cancel();
  });
  base::Status s = m.StartLocked(rctx);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(base::Is(s.error(), base::Canceled()));
  EXPECT_EQ(s.error().Message(), "context canceled");
  // The rollback works under a cleanup context derived from the cancelled one, so its phase is
  // still reported and its steps still run.
  EXPECT_EQ(w.phases().back(), "rolling_back");
  EXPECT_TRUE(w.procs.empty());
  EXPECT_EQ(w.forwarding, "0");
  EXPECT_FALSE(base::FileExists(m.paths.StateFile));
}

TEST(StartTest, CancellationAfterTheProxyTakeOverRestoresIt) {
  TempFolder tmp;
  World w;
  Manager m = FakeManager(&w, FullConfig(tmp.path));
  auto [ctx, cancel] = base::WithCancel(base::Background());
  m.deps.warmTailscale = [&](const Context&, const config::Config&) -> base::Status { return {}; };
  // Cancel from inside the take-over: the final check then rolls back with the proxy restored.
  m.deps.newLocalSystemProxy = [&]() -> Ptr<localSystemProxyService> {
    struct P : testing::FakeProxy {
      base::CancelFunc c;
      P(World* w, base::CancelFunc c) : FakeProxy(w), c(std::move(c)) {}
      // Cancels only after the take-over has succeeded, and returns that success. The start
      // therefore does not enter its branch for a failed `Enable`; the cancellation is noticed by
      // the last check, which asks for a proxy restore because the state holds a proxy snapshot.
      base::Status Enable(const Context& x, const runtime::SystemProxySnapshot& s, int64_t port) const override {
        base::Status r = FakeProxy::Enable(x, s, port);
        c();
        return r;
      }
    };
    return std::make_shared<P>(&w, cancel);
  };
  ::testing::internal::CaptureStderr();
  base::Status s = m.StartLocked(ctx);
  ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(base::Is(s.error(), base::Canceled()));
  EXPECT_EQ(w.callsOf({"proxy.Restore"}).size(), 1u);
  EXPECT_FALSE(w.proxyOn);
}

TEST(StartTest, ACommitStepRunsAfterValidationAndItsFailureChangesNothing) {
  TempFolder tmp;
  World w;
  Manager m = FakeManager(&w, TestConfig(tmp.path));
  // A missing commit function is refused by the candidate start, whereas the shared start code
  // takes a null pointer to mean that there is no commit step.
  EXPECT_EQ(m.StartCandidateLocked(base::Background(), nullptr).error().Message(), "candidate commit is required");
  base::Status s =
      m.StartCandidateLocked(Recording(&w), [&]() -> base::Status { return base::New("config write refused"); });
  EXPECT_EQ(s.error().Message(), "config write refused");
  EXPECT_EQ(w.phases().back(), "saving_config");
  // The commit runs once the written configuration has been validated and before the first save,
  // so its refusal leaves no record and needs no rollback.
  EXPECT_TRUE(w.saves.empty());
  EXPECT_FALSE(base::FileExists(m.paths.StateFile));

  // A new world over the same folder. This start can succeed only because the refused one left no
  // state file there.
  World w2;
  Manager m2 = FakeManager(&w2, TestConfig(tmp.path));
  bool committed = false;
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(m2.StartCandidateLocked(Recording(&w2), [&]() -> base::Status {
                  committed = true;
                  return {};
                }).ok());
  ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(committed);
  auto p = w2.phases();
  // The two phases must be neighbours: no other reported step may come between committing the
  // configuration and recording the runtime.
  EXPECT_EQ(std::find(p.begin(), p.end(), "saving_config") + 1, std::find(p.begin(), p.end(), "saving_runtime"));
}

TEST(StartTest, AutoWithoutNativeIPv6SkipsThePacketPath) {
  TempFolder tmp;
  World w;
  config::Config c = TestConfig(tmp.path);
  c.Transparent.Mode = "tun";
  c.Transparent.TUNIPv6 = "auto";
  Manager m = FakeManager(&w, c);
  // Works as a tripwire: a start that still checked the broker would fail with this error.
  w.fail["broker.Check"] = base::New("broker missing");  // not asked once the mode turns off
  ::testing::internal::CaptureStdout();
  base::Status s = m.StartLocked(Recording(&w));
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(s.ok()) << s.error().Message();
  auto p = w.phases();
  EXPECT_EQ(std::find(p.begin(), p.end(), "starting_ipv6"), p.end());
  const runtime::State& st = w.saves.back();
  EXPECT_EQ(st.TUNIPv6Requested, "auto");
  EXPECT_FALSE(st.IPv6PacketEffective);
  // Follows from the packet path being off, whatever the DHCP setting is.
  EXPECT_FALSE(st.IPv6RAEffective);
  EXPECT_EQ(st.IPv6Reason, "native_ipv6_unavailable");
  EXPECT_EQ(st.PIDIPv6Packet, 0);
}

TEST(StartTest, AnEarlierDNSBackupWinsOverTheLiveServers) {
  TempFolder tmp;
  World w;
  w.dnsServers = {"114.114.114.114"};  // a take-over that was never restored
  Manager m = FakeManager(&w, FullConfig(tmp.path));
  // The start would create this folder itself, but the backup has to be in place before it runs.
  ASSERT_TRUE(base::MkdirAll(m.paths.Dir, 0755).ok());
  runtime::SystemDNSSnapshot earlier;
  earlier.ServiceID = "SERVICE-A";
  earlier.NetworkService = "Wi-Fi";
  earlier.Servers = {"9.9.9.9"};
  earlier.Owned = true;
  ASSERT_TRUE(runtime::SaveSystemDNSBackups(m.paths.SystemDNSBackupFile, {{"SERVICE-A", earlier}}).ok());
  ::testing::internal::CaptureStdout();
  base::Status s = m.StartLocked(base::Background());
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(s.ok()) << s.error().Message();
  EXPECT_EQ(w.saves.back().LocalSystemDNS->Servers, V({"9.9.9.9"}));
  // An existing entry for a service is not overwritten, so repeated starts without a restore keep
  // the oldest known setting.
  EXPECT_EQ((*runtime::LoadSystemDNSBackups(m.paths.SystemDNSBackupFile))["SERVICE-A"].Servers, V({"9.9.9.9"}));
}

// The warm-up is called directly and returns nothing, so its failure can show only as a notice and
// a printed line. The phase is the same either way.
TEST(StartTest, TailscaleWarmUpNeverFailsTheStart) {
  TempFolder tmp;
  for (bool fails : {false, true}) {
    World w;
    Manager m = FakeManager(&w, TestConfig(tmp.path));
    m.cfg.Tailscale.Enabled = true;
    if (fails) w.fail["warmTailscale"] = base::New("no controller");
    ::testing::internal::CaptureStdout();
    m.warmManagedTailscale(Recording(&w), m.deps);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(w.phases(), V({"initiating_tailscale"}));
    if (fails) {
      EXPECT_EQ(w.notices(), V({"tailscale_warmup_unavailable"}));
      EXPECT_EQ(out, "Tailscale outbound warm-up could not be dispatched (best effort): no controller\n");
    } else {
      EXPECT_EQ(w.notices(), V({"tailscale_warmup_started"}));
    }
  }
  World w;
  Manager m = FakeManager(&w, TestConfig(tmp.path));
  m.cfg.Tailscale.Enabled = true;
  // Without a warm-up function the call returns before reporting its phase, even with tailscale
  // enabled, so the progress list stays empty.
  m.deps.warmTailscale = nullptr;
  m.warmManagedTailscale(Recording(&w), m.deps);
  EXPECT_TRUE(w.progress.empty());
}

}  // namespace
}  // namespace nimbrel::gateway
