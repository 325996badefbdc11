/*
 * Runs Manager::Status against a simulated system and checks the record, its text and its JSON.
 * Most cases follow one path: a World stands in for processes, pf, boot session and forwarding,
 * StartQuietly leaves a real state record in a temporary folder, one fact is then changed, and
 * Status is read. FakeCore replaces the process-wide API functions and must live across the Status
 * call that needs them. The World has to outlive its manager, which is given a pointer to it. The
 * last case feeds the takeover functions directly.
 */
#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/gateway/fake_world_test_util.h"
#include "internal/gateway/gateway.h"

namespace nimbrel::gateway {
namespace {

using testing::FakeManager;
using testing::StartQuietly;
using testing::TempFolder;
using testing::TestConfig;
using testing::World;

// Answers of the proxy core's REST API for the length of one test.
struct FakeCore {
  // Filled before the constructor body runs, so it holds the functions that were in place before
  // this fake. Fakes in successive scopes therefore do not pile up.
  mihomoRuntimeClient saved = mihomoRuntime;
  FakeCore(Result<MihomoVersion> version, Result<MihomoTUNState> tun) {
    // The prepared answer is captured by value because the constructor's parameters are gone by
    // the time Status calls this.
    mihomoRuntime.fetchVersion = [version](const Context&, const config::Config&) { return version; };
    mihomoRuntime.fetchTUNState = [tun](const Context&, const config::Config&) { return tun; };
  }
  // Restoring on scope exit also covers a test that leaves early through a failed ASSERT. Status
  // joins its threads before returning, so no request is still using the fake.
  ~FakeCore() { mihomoRuntime = saved; }
};

TEST(StatusTest, Stopped) {
  TempFolder tmp;
  World w;
  config::Config c = TestConfig(tmp.path);
  c.Transparent.Mode = "tun";
  c.Transparent.TUNIPv6 = "auto";
  // No StartQuietly here, so there is no state record and Status takes its "none" branch.
  Manager m = FakeManager(&w, c);
  GatewayStatus st = *m.Status(base::Background());
  EXPECT_EQ(st.Gateway, "stopped");
  EXPECT_EQ(st.RuntimeState, "none");
  EXPECT_EQ(st.IPv4Takeover, "stopped");
  EXPECT_EQ(st.IPv6Takeover, "stopped");
  EXPECT_EQ(st.MacSystemDNS, "stopped");
  EXPECT_EQ(st.IPv6Reason, "stopped");
  EXPECT_EQ(st.IPv6Packet, "stopped");
  EXPECT_EQ(st.Forwarding, "disabled");
  // The whole text is compared, which pins the order and wording of the lines as well as the
  // values.
  EXPECT_EQ(st.Format(),
            "Gateway: stopped\nRuntime state: none\nInterface: en1\nLAN IP: 192.168.50.1\nDHCP: stopped\nmihomo: "
            "stopped\nTUN: stopped\nIPv6 DNS queries: false\nMac IPv6 TUN: stopped\nMac system DNS: stopped\nIPv6 "
            "packet path: requested=auto state=stopped (stopped)\npf anchor: unloaded\nIP forwarding: "
            "disabled\nClients: 0\n");
  // Without a record the requested mode comes from the configuration, so editing it is enough to
  // move the verdict from "stopped" to "disabled".
  m.cfg.Transparent.TUNIPv6 = "off";
  st = *m.Status(base::Background());
  EXPECT_EQ(st.IPv6Takeover, "disabled");
  EXPECT_EQ(st.IPv6Packet, "disabled");
}

// The status reads a configuration loaded without validation and the core's answers: neither can
// write to the operator's terminal through the text, while the JSON keeps the values as they are.
TEST(StatusTest, TextEscapesOutsideValues) {
  TempFolder tmp;
  World w;
  config::Config c = TestConfig(tmp.path);
  // A terminal title sequence, from the escape byte to the closing bell. Printed raw, it would
  // rename the operator's window.
  c.Gateway.Interface = "en1\x1b]0;owned\x07";
  // The line break tries to forge a second "Gateway: running" line; escaped, it stays inside the
  // LAN IP value.
  c.Gateway.LANIP = "192.168.50.1\nGateway: running";
  Manager m = FakeManager(&w, c);
  GatewayStatus st = *m.Status(base::Background());
  // Set by hand after the read, because with TUN disabled Status does not ask the core and leaves
  // this field empty.
  st.TUNError = "core said \x1b[2J";
  std::string text = st.Format();
  EXPECT_NE(text.find("Interface: \"en1\\x1b]0;owned\\a\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("LAN IP: \"192.168.50.1\\nGateway: running\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("TUN: disabled: \"core said \\x1b[2J\"\n"), std::string::npos) << text;
  for (char ch : text) {
    // Line breaks are the one control character Format writes itself. The cast keeps bytes above
    // 0x7f from turning negative where char is signed, which would fail the comparison.
    EXPECT_TRUE(ch == '\n' || static_cast<unsigned char>(ch) >= 0x20) << static_cast<int>(ch);
  }
  EXPECT_EQ(st.ToJson()["interface"], c.Gateway.Interface);
}

TEST(StatusTest, RunningInTUNMode) {
  TempFolder tmp;
  World w;
  config::Config c = TestConfig(tmp.path);
  c.Transparent.Mode = "tun";
  c.Transparent.TUNAutoRoute = true;
  Manager m = FakeManager(&w, c);
  StartQuietly(w, m);
  // Placed after the start, so the prepared answers serve the status read alone.
  FakeCore core(MihomoVersion{"v1.19.0"}, MihomoTUNState{true, "utun9"});
  GatewayStatus st = *m.Status(base::Background());
  EXPECT_EQ(st.Gateway, "running");
  EXPECT_EQ(st.RuntimeState, "active");
  EXPECT_EQ(st.Mihomo, "running (v1.19.0)");
  EXPECT_EQ(st.TUN, "ready");
  EXPECT_EQ(st.IPv4Takeover, "ready");
  EXPECT_EQ(st.MacTUNIPv6, "ready");
  EXPECT_NE(st.Format().find("TUN: ready (utun9)\n"), std::string::npos);
  std::string json = base::Marshal(st.ToJson());
  // The first 60 characters reach just into the interface name. They pin the key order, with the
  // optional runtime_state directly after gateway.
  EXPECT_EQ(json.substr(0, 60), R"({"gateway":"running","runtime_state":"active","interface":"e)");
  // An empty error must leave its key out, not appear as an empty string.
  EXPECT_EQ(json.find("mihomo_error"), std::string::npos);
}

// One started gateway is read three times while only the core's answers change, so each difference
// in the record comes from those answers.
TEST(StatusTest, CoreAnswersFoldIntoTheRecord) {
  TempFolder tmp;
  World w;
  config::Config c = TestConfig(tmp.path);
  c.Transparent.Mode = "tun";
  c.Transparent.TUNAutoRoute = true;
  Manager m = FakeManager(&w, c);
  StartQuietly(w, m);
  {
    FakeCore core(MihomoVersion{"v1"}, base::New("Get \"http://127.0.0.1:9090/configs\": timeout"));
    GatewayStatus st = *m.Status(base::Background());
    EXPECT_EQ(st.TUN, "unknown");
    // The TUN request failed but the process is up: "unknown" is tolerated and the gateway stays
    // "running".
    EXPECT_EQ(st.Gateway, "running");
  }
  {
    FakeCore core(MihomoVersion{"v1"}, MihomoTUNState{false, "utun3"});
    GatewayStatus st = *m.Status(base::Background());
    EXPECT_EQ(st.TUN, "failed");
    // Here the core did answer, and said TUN is off. That is a known fault, so the gateway drops
    // to "degraded".
    EXPECT_EQ(st.Gateway, "degraded");
    EXPECT_NE(st.Format().find("TUN: failed (utun3): mihomo runtime config reports TUN disabled\n"), std::string::npos);
  }
  {
    FakeCore core(base::New("connection refused"), MihomoTUNState{true, "utun3"});
    GatewayStatus st = *m.Status(base::Background());
    // The mirror case: the version fails while TUN answers. The core is "running" without a
    // version in brackets, and the reason moves to MihomoError.
    EXPECT_EQ(st.Mihomo, "running");
    EXPECT_EQ(st.MihomoError, "connection refused");
  }
}

TEST(StatusTest, AReusedCorePidCountsAsStopped) {
  TempFolder tmp;
  World w;
  Manager m = FakeManager(&w, TestConfig(tmp.path));
  StartQuietly(w, m);
  runtime::State rec = runtime::LoadState(m.paths.StateFile)->state;
  // The pid still exists, but its fingerprint no longer equals the recorded one, as when the
  // system gives an old number to a new program.
  w.procs[static_cast<int>(rec.PIDMihomo)] = "fp-stranger";
  // This fake would answer happily, so "stopped" below shows that the process check decides before
  // the API is asked.
  FakeCore core(MihomoVersion{"v1"}, MihomoTUNState{});
  GatewayStatus st = *m.Status(base::Background());
  EXPECT_EQ(st.Mihomo, "stopped");
  EXPECT_EQ(st.Gateway, "degraded");
  // Follows from the gateway alone: "degraded" is enough to fail the takeover, whatever pf and
  // forwarding say.
  EXPECT_EQ(st.IPv4Takeover, "failed");
}

// A start whose identity lookup failed and whose own stop of the fresh core failed too leaves the
// core recorded without a fingerprint: the status names it (text and JSON) while it runs.
TEST(StatusTest, NamesARecordedProcessWithoutFingerprint) {
  TempFolder tmp;
  World w;
  Manager m = FakeManager(&w, TestConfig(tmp.path));
  StartQuietly(w, m);
  runtime::State rec = runtime::LoadState(m.paths.StateFile)->state;
  rec.MihomoProcessFingerprint.clear();
  // The edited record must reach the disk, because Status loads it from the file on each call.
  ASSERT_TRUE(runtime::SaveState(m.paths.StateFile, rec).ok());
  FakeCore core(MihomoVersion{"v1"}, MihomoTUNState{});
  GatewayStatus st = *m.Status(base::Background());
  const std::string name = fmt::format("mihomo pid {}", rec.PIDMihomo);
  // Equality with a one-element list also shows that the other recorded processes, whose
  // fingerprints are intact, are not named.
  EXPECT_EQ(st.UnverifiedProcesses, std::vector<std::string>{name});
  EXPECT_NE(st.Format().find("Unverified processes (no recorded fingerprint; not signalled by stop): " + name + "\n"),
            std::string::npos)
      << st.Format();
  EXPECT_EQ(st.ToJson()["unverified_processes"], base::Json::array({name}));

  // The record still lacks the fingerprint; only the process is gone. The second read must drop
  // the name on liveness alone.
  w.kill(static_cast<int>(rec.PIDMihomo), "");
  st = *m.Status(base::Background());
  EXPECT_TRUE(st.UnverifiedProcesses.empty());
  EXPECT_FALSE(st.ToJson().contains("unverified_processes"));
  EXPECT_EQ(st.Format().find("Unverified"), std::string::npos);
}

TEST(StatusTest, AnEarlierBootIsInterruptedWithoutAsking) {
  TempFolder tmp;
  World w;
  config::Config c = TestConfig(tmp.path);
  c.Transparent.Mode = "tun";
  c.Transparent.TUNAutoRoute = true;
  // Needed so the record carries the system DNS section. Without it MacSystemDNS would be
  // "unmanaged", which wins over "interrupted".
  c.LocalSystemDNS.Enabled = true;
  Manager m = FakeManager(&w, c);
  StartQuietly(w, m);
  // Changed after the start, so the record keeps the earlier session and no longer belongs to the
  // current one.
  w.bootID = "boot-2";
  // Drops the calls made by the start itself; the emptiness check at the end must see those of
  // Status alone.
  w.calls.clear();
  GatewayStatus st = *m.Status(base::Background());
  EXPECT_EQ(st.Gateway, "degraded");
  EXPECT_EQ(st.RuntimeState, "interrupted");
  EXPECT_EQ(st.IPv4Takeover, "interrupted");
  EXPECT_EQ(st.IPv6Takeover, "disabled");  // requested off and still off
  EXPECT_EQ(st.MacTUNIPv6, "interrupted");
  EXPECT_EQ(st.MacSystemDNS, "interrupted");
  EXPECT_TRUE(w.callsOf({"matches", "pf.Loaded"}).empty());
}

// The service runs as the user, where pfctl fails: the root helper's answer decides, and when
// nobody can check, the recorded "loaded" is shown marked as recorded, never as a checked "loaded".
TEST(StatusTest, AFailedPfCheckAsksThePrivilegedCheckElseShowsTheRecord) {
  const struct {
    const char* name;
    // Two layers: the optional says whether the check exists, the Result inside says whether it
    // could answer.
    std::optional<Result<bool>> privileged;  // nullopt: no privileged check at all
    const char* pf;
    const char* ipv4;
  } cases[] = {
      {"helper finds it loaded", Result<bool>(true), "loaded", "ready"},
      {"helper finds it gone", Result<bool>(false), "unloaded", "failed"},
      {"helper unreachable", Result<bool>(base::New("dial helper socket: no such file")), "loaded_recorded",
       "ready_recorded"},
      // A helper without the read-only pf action knows nothing either: not a failure of the status.
      {"helper without the action", Result<bool>(base::New("action is not allowed")), "loaded_recorded",
       "ready_recorded"},
      {"no helper", std::nullopt, "loaded_recorded", "ready_recorded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder tmp;
    // A fresh World and folder for each row, so that one row's record and injected failure do not
    // reach the next.
    World w;
    Manager m = FakeManager(&w, TestConfig(tmp.path));
    StartQuietly(w, m);
    FakeCore core(MihomoVersion{"v1"}, MihomoTUNState{});
    w.fail["pf.Loaded"] = base::New("pfctl: /dev/pf: Permission denied");
    int asked = 0;
    // For nullopt the hook is not assigned, and Status skips the call when it is empty.
    if (c.privileged) {
      m.deps.privilegedPFLoaded = [&](const Context&, const config::Config&) {
        ++asked;
        return *c.privileged;
      };
    }
    GatewayStatus st = *m.Status(base::Background());
    // In the "gone" row the gateway itself stays up; the anchor alone turns the takeover to
    // "failed".
    EXPECT_EQ(st.PFAnchor, c.pf);
    EXPECT_EQ(st.IPv4Takeover, c.ipv4);
    EXPECT_EQ(asked, c.privileged ? 1 : 0);
  }
}

// A check this process can make itself is not asked of anyone else.
TEST(StatusTest, AWorkingPfCheckAsksNoOneElse) {
  TempFolder tmp;
  World w;
  Manager m = FakeManager(&w, TestConfig(tmp.path));
  StartQuietly(w, m);
  FakeCore core(MihomoVersion{"v1"}, MihomoTUNState{});
  // Returning false makes a wrong call visible twice: through the reported failure, and through an
  // anchor shown as "unloaded".
  m.deps.privilegedPFLoaded = [](const Context&, const config::Config&) -> Result<bool> {
    ADD_FAILURE() << "asked although the local check worked";
    return false;
  };
  GatewayStatus st = *m.Status(base::Background());
  EXPECT_EQ(st.PFAnchor, "loaded");
  EXPECT_EQ(st.IPv4Takeover, "ready");
}

TEST(StatusTest, LeasesAndForwarding) {
  TempFolder tmp;
  World w;
  Manager m = FakeManager(&w, TestConfig(tmp.path));
  // Nothing was started, so the folder for the lease file has to be created here.
  ASSERT_TRUE(base::MkdirAll(m.paths.Dir, 0755).ok());
  ASSERT_TRUE(base::WriteFileAtomic(m.paths.LeaseFile,
                                    "1900000000 aa:bb:cc:dd:ee:01 192.168.50.10 a *\n"
                                    "garbage\n"
                                    "1900000000 aa:bb:cc:dd:ee:02 192.168.50.11 b *\n"
                                    "1900000000 aa:bb:cc:dd:ee:03 192.168.50.12 * *\n",
                                    0640)
                  .ok());
  // Neither of the two usual values 0 and 1, so it must be shown as "unknown" and not be read as
  // enabled.
  w.forwarding = "2";
  GatewayStatus st = *m.Status(base::Background());
  // Four lines, one of them garbage: the three good ones count, including the one after the bad
  // line and the one with "*" for a name.
  EXPECT_EQ(st.ClientCount, 3);
  // rfind with position 0 tests for a prefix; the wording after it belongs to the lease reader and
  // is left open.
  EXPECT_EQ(st.DevicesError.rfind("read DHCP leases: ", 0), 0u);
  EXPECT_EQ(st.Forwarding, "unknown");
  std::string text = st.Format();
  EXPECT_NE(text.find("Clients: 3 (incomplete)\nDevices warning: read DHCP leases: "), std::string::npos);
}

TEST(StatusTest, FailsOnlyOnAnUnreadableRecordOrBoot) {
  TempFolder tmp;
  World w;
  Manager m = FakeManager(&w, TestConfig(tmp.path));
  ASSERT_TRUE(base::MkdirAll(m.paths.Dir, 0755).ok());
  // The file exists but is not valid JSON. Treating it like an absent record would report a
  // possibly running gateway as stopped.
  ASSERT_TRUE(base::WriteFileAtomic(m.paths.StateFile, "{not json", 0640).ok());
  EXPECT_FALSE(m.Status(base::Background()).ok());
  // A default record is readable, so Status gets past loading and reaches the boot lookup, which
  // is made to fail next.
  ASSERT_TRUE(runtime::SaveState(m.paths.StateFile, runtime::State{}).ok());
  w.fail["currentBoot"] = base::New("no sysctl");
  EXPECT_EQ(m.Status(base::Background()).error().Message(), "determine current boot session: no sysctl");
}

TEST(StatusTest, TakeoverDerivations) {
  EXPECT_EQ(deriveIPv6Takeover("running", "active", "auto", "stopped", "native_ipv6_unavailable"), "waiting");
  // Same inputs as the line above except for the reason: a detection that failed is not the same
  // as IPv6 known to be missing.
  EXPECT_EQ(deriveIPv6Takeover("running", "active", "auto", "stopped", "native_detection_failed: x"), "failed");
  EXPECT_EQ(deriveIPv6Takeover("running", "active", "always", "ready", ""), "ready");
  // "off" is "disabled" only when the packet path is disabled too. This contradictory pair matches
  // no accepted combination and ends as "failed".
  EXPECT_EQ(deriveIPv6Takeover("stopped", "none", "off", "stopped", "stopped"), "failed");
  EXPECT_EQ(deriveIPv6Takeover("degraded", "interrupted", "auto", "stopped", ""), "interrupted");
  EXPECT_EQ(deriveIPv4Takeover("running", "active", "loaded", "disabled"), "failed");
  // A recorded anchor gets no easier treatment than a checked one: forwarding must still be
  // enabled.
  EXPECT_EQ(deriveIPv4Takeover("running", "active", "loaded_recorded", "disabled"), "failed");
  EXPECT_EQ(deriveIPv4Takeover("degraded", "active", "loaded_recorded", "enabled"), "failed");
  EXPECT_EQ(deriveIPv4Takeover("degraded", "interrupted", "unloaded", "enabled"), "interrupted");
}

}  // namespace
}  // namespace nimbrel::gateway
