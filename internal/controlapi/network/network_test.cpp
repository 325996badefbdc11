// The network room over real loopback HTTP with the Mac and the privileged runners faked: the
// take-over's stages in order, the plan's findings, the settings' revision checks, and refusals that
// change nothing. The pure pieces (client evidence, prefix and pool suggestions) are tables.
#include "internal/controlapi/network/network.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/config/load.h"
#include "internal/controlapi/helperclient/control_config.h"
#include "internal/controlapi/helperclient/direct_runner.h"
#include "internal/controlapi/server/http_test_client.h"
#include "internal/controlapi/server/serving_test_util.h"

namespace nimbrel::controlapi {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::Json;
using testing::ErrorCode;
using testing::ErrorMessage;
using testing::Reply;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// mkdtemp fills in the six X characters inside the buffer it is given and creates the directory,
// so the template is a writable string and not a literal.
std::string tempDir() {
  std::string tmpl = (fs::temp_directory_path() / "nimbrel-network-XXXXXX").string();
  return ::mkdtemp(tmpl.data());
}

// Takes a comparable picture of a folder: relative path to file content, with folders marked
// "<dir>". Two equal maps mean that no file was added, removed or rewritten with other bytes and
// no folder appeared. Modes and times are not part of it.
std::map<std::string, std::string> tree(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    std::string rel = fs::relative(e.path(), dir).string();
    // A file that cannot be read stays in the map under a placeholder, so it still counts as
    // present when two pictures are compared.
    out[rel] = e.is_regular_file() ? base::ReadFile(e.path().string()).value_or("<unreadable>") : "<dir>";
  }
  return out;
}

// A same-LAN DHCP take-over configuration: the Mac's Wi-Fi en0 becomes 192.168.1.2 on the router's
// 192.168.1.0/24.
std::string configText(const std::string& dir, std::string_view mode = "same_wifi_dhcp") {
  // The arguments are positional: {0} is the mode, {1} the folder, {2} whether DHCP is on, which
  // is false only for "same_lan". A literal brace added to this text would have to be doubled. The
  // space and the empty item in protected_ipv4 and the empty dns.upstream matter to tests below,
  // which expect them trimmed, dropped and filled in.
  return fmt::format(R"(gateway:
  mode: "{0}"
  interface: "en0"
  lan_ip: "192.168.1.2"
  lan_prefix_len: 24
  upstream_interface: "en0"
dhcp:
  binary: "dnsmasq"
  enabled: {2}
  range_start: "192.168.1.100"
  range_end: "192.168.1.200"
  lease_time: "12h"
  domain: "lan"
device_policy:
  file: "{1}/policy.json"
  protected_ipv4: " 192.168.1.1,,192.168.1.9"
dns:
  listen: "192.168.1.2"
  port: 53
  upstream: ""
mihomo:
  binary: "mihomo"
  config: "{1}/runtime/mihomo.yaml"
  store_fake_ip: true
  sniffer_enabled: true
  mixed_port: 7890
  api_addr: "127.0.0.1:9090"
pf:
  anchor_name: "com.apple/velkor"
transparent:
  mode: "tun"
  tun_device: "utun123"
  tun_stack: "mixed"
  tun_auto_route: true
  tun_ipv6: "off"
  ipv6_packet_broker_binary: "nimbrel-network"
  ipv6_packet_mtu: 1500
runtime:
  dir: "{1}/runtime"
)",
                     mode, dir, mode == "same_lan" ? "false" : "true");
}

// Without arguments this is the Mac before the take-over. FakeMac starts from it and SetDHCP goes
// back to it, so comparing the service with wifi() shows a complete return. Mask, router and DNS
// are the same whatever is passed.
macosnetwork::Snapshot wifi(std::string ipv4 = "192.168.1.23", std::string mode = "dhcp") {
  macosnetwork::Snapshot s;
  s.NetworkService = "Wi-Fi";
  s.Interface = "en0";
  s.IPv4Mode = std::move(mode);
  s.IPv4 = std::move(ipv4);
  s.SubnetMask = "255.255.255.0";
  s.Router = "192.168.1.1";
  s.DNS = {"192.168.1.1"};
  return s;
}

// The Mac and its DHCP neighbourhood: a service that changes as the runner changes it, routers that
// answer pings, DHCP servers that answer probes.
struct FakeMac : NetworkRunner {
  // The runner methods and Discover hold this lock because requests reach them from the server's
  // side. Test bodies set the fields directly, between requests and not during one.
  std::mutex mu;
  macosnetwork::Snapshot service = wifi();
  std::vector<std::string> dhcpServers{"192.168.1.1"};
  // Read by the PingRouter function that Start installs, not by a method of this class.
  bool routerAnswers = true;
  base::Error probeErr, setErr;
  // One line per runner call, oldest first, written before a configured error is returned, so a
  // failing call is listed too. Discover adds nothing here, which lets a test ask for an empty
  // list after requests that only looked at the network.
  std::vector<std::string> calls;

  Outcome<std::vector<std::string>> ProbeDHCP(const Context&, const std::string&, const std::string& iface,
                                              std::chrono::nanoseconds timeout) override {
    std::lock_guard lock(mu);
    // The division drops fractions of a second: 3,000,000,000 ns / 1s gives 3, logged as "probe
    // en0 3s".
    calls.push_back("probe " + iface + " " + std::to_string(timeout / 1s) + "s");
    if (probeErr) return {{}, probeErr};
    // An empty list without an error means the probe ran and no DHCP server answered. That is the
    // result the take-over waits for, and it differs from a probe that failed.
    return {dhcpServers, Error()};
  }
  Status SetDHCP(const Context&, const std::string&, const std::string& svc) override {
    std::lock_guard lock(mu);
    calls.push_back("dhcp " + svc);
    if (setErr) return setErr;
    service = wifi();
    return {};
  }
  Status SetManual(const Context&, const std::string&, const macosnetwork::ManualConfig& m) override {
    std::lock_guard lock(mu);
    calls.push_back("manual " + m.NetworkService + " " + m.IPv4 + " " + m.SubnetMask + " " + m.Router);
    if (setErr) return setErr;
    // Only the address is taken from the request. The mask and router asked for show up in the
    // logged call alone, so a test that cares about them has to look at calls.
    service = wifi(m.IPv4, "manual");
    return {};
  }
  base::Result<macosnetwork::Snapshot> Discover(std::string_view svc, std::string_view iface) {
    std::lock_guard lock(mu);
    // The interface is checked before the name. An empty name accepts whatever service is on en0,
    // while any name other than the current one fails with a text that quotes it, which the tests
    // use to see how names with quotes and accents arrive.
    if (iface != "en0") return base::Errorf("no network service uses interface {}", base::Quote(iface));
    if (!svc.empty() && svc != service.NetworkService) return base::Errorf("network service {} uses en1, not en0", base::Quote(svc));
    return service;
  }
};

// SetUp prepares the folder but starts nothing, so a test can still rewrite the configuration
// before it calls Start. Stored, Stage and Do go through the server and need Start first. Revision
// and WriteConfig work on the file alone, and the tests that drive a DirectRunner themselves never
// start the server.
class NetworkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tempDir();
    fs::create_directories(dir_ + "/runtime/logs");
    ASSERT_TRUE(base::WriteFileAtomic(dir_ + "/policy.json", R"({"devices":[],"profiles":[],"rule_sets":[],"templates":[]})", 0644).ok());
    WriteConfig(configText(dir_));
  }
  void Start() {
    // The configuration, the store and the runtime folder all lie under dir_, so tree(dir_) sees
    // whatever a request writes to them.
    Options o;
    o.ConfigPath = dir_ + "/config.yaml";
    o.StoreDir = dir_ + "/store";
    o.NetworkRunner = mac_;
    directRunnerOps ops = defaultDirectRunnerOps();
    // The runner asks this function for the effective user. Answering 0 makes it see root whoever
    // runs the tests.
    ops.geteuid = [] { return 0; };
    // One DirectRunner fills both roles, so saving settings runs the real configuration code on
    // the test's file, while changes to the Mac's network go to mac_.
    auto direct = std::make_shared<DirectRunner>(ops);
    o.Runner = direct;
    o.ConfigRunner = direct;
    // These functions capture the fixture, so the server must have stopped before the fixture's
    // members are destroyed.
    o.DiscoverNetwork = [this](const base::Context&, std::string_view svc, std::string_view iface) {
      return mac_->Discover(svc, iface);
    };
    // The empty service name matches any service, so the default network is whatever FakeMac
    // currently has on en0.
    o.DiscoverDefault = [this](const base::Context&) { return mac_->Discover("", "en0"); };
    o.ListInterfaces = [](const base::Context&) -> base::Result<std::vector<macosnetwork::InterfaceOption>> {
      return std::vector<macosnetwork::InterfaceOption>{{"en0", "Wi-Fi", "fe80::1"}, {"en7", "USB LAN", ""}};
    };
    o.PingRouter = [this](const base::Context&, std::string_view router) -> base::Status {
      if (!mac_->routerAnswers) return base::Errorf("/sbin/ping -c 1 -W 1000 {}: exit status 2", router);
      return {};
    };
    o.Routes.push_back(NetworkRoutes());
    server_.Start(std::move(o));
  }
  void TearDown() override {
    // The server is stopped before its folder is removed, so no handler is left working on files
    // that are being deleted.
    server_.Stop();
    fs::remove_all(dir_);
  }

  void WriteConfig(const std::string& text) { ASSERT_TRUE(base::WriteFileAtomic(dir_ + "/config.yaml", text, 0640).ok()); }
  // The JSON content type is added only when there is a body, so a plain POST goes out as an empty
  // request without one.
  Reply Do(std::string method, std::string_view path, std::string body = "", std::vector<std::string> headers = {}) {
    if (!body.empty()) headers.push_back("Content-Type: application/json");
    return server_.Call(std::move(method), path, std::move(headers), std::move(body));
  }
  // Parsing throws on a reply that is not JSON. Tests therefore assert the status first where a
  // readable failure matters.
  static Json Body(const Reply& r) { return Json::parse(r.body); }
  RecoveryState Stored() { return *server_->store->Recovery(); }
  // Puts the record at a stage directly, without the requests that normally lead there. Required
  // is false for "idle", "complete" and "complete_static" and true for the others. A snapshot is
  // added only if there is none, and the remaining fields keep what earlier steps left, notes
  // included.
  void Stage(std::string stage) {
    ASSERT_TRUE(updateRecovery(*server_->store, [&](RecoveryState& r) {
                  r.Stage = stage;
                  r.Required = stage != "idle" && stage != "complete" && stage != "complete_static";
                  if (!r.NetworkSnapshot) r.NetworkSnapshot = wifi();
                  return true;
                }).ok());
  }
  // The SHA-256 of the configuration's bytes in hex, which the tests expect to equal the revision
  // the server reports. It is computed anew on each call, so a test that needs the old value after
  // a save has to keep it in a variable.
  std::string Revision() { return base::Sha256Hex(*base::ReadFile(dir_ + "/config.yaml")); }

  std::string dir_;
  // Declared before server_ so that it is destroyed after it: members go in reverse order, and the
  // server's functions reach the fake through this pointer.
  std::shared_ptr<FakeMac> mac_ = std::make_shared<FakeMac>();
  testing::ServedServer server_;
};

// ---- The take-over, stage by stage --------------------------------------------------------------

TEST_F(NetworkTest, TakeOverAndWayBackAdvanceTheStagesInOrder) {
  Start();
  Reply prepared = Do("POST", "/api/v1/recovery/prepare");
  ASSERT_EQ(prepared.status, 200) << prepared.body;
  EXPECT_EQ(Body(prepared)["recovery"]["stage"], "prepared");
  EXPECT_EQ(Body(prepared)["recovery"]["original_ipv4"], "192.168.1.23");
  Reply card = Do("GET", "/api/v1/recovery/card?download=1");
  EXPECT_EQ(card.status, 200);
  EXPECT_EQ(card.Header("Content-Disposition"), "attachment; filename=\"Nimbrel-WiFi-DHCP-Recovery-Card.txt\"");
  EXPECT_THAT(card.body, HasSubstr("networksetup -setdhcp \"Wi-Fi\""));
  // Only the value 1 was seen to ask for a download; with "true" the same card is offered inline.
  EXPECT_EQ(Do("GET", "/api/v1/recovery/card?download=true").Header("Content-Disposition"),
            "inline; filename=\"Nimbrel-WiFi-DHCP-Recovery-Card.txt\"");

  // Probing before the Mac is on its fixed address is refused.
  EXPECT_EQ(ErrorCode(Do("POST", "/api/v1/network/dhcp-probe")), "recovery_precondition");

  Reply fixed = Do("POST", "/api/v1/network/apply-static");
  ASSERT_EQ(fixed.status, 200) << fixed.body;
  EXPECT_EQ(Body(fixed)["recovery"]["stage"], "mac_static");
  EXPECT_EQ(mac_->calls.back(), "manual Wi-Fi 192.168.1.2 255.255.255.0 192.168.1.1");
  // The same request again is refused because the stage is now "mac_static" and no longer
  // "prepared". A repeated click cannot run the step twice.
  EXPECT_EQ(ErrorCode(Do("POST", "/api/v1/network/apply-static")), "recovery_precondition");

  // The router still serves DHCP: refused, a failed operation left behind, the stage kept.
  Reply competing = Do("POST", "/api/v1/network/dhcp-probe", "", {"X-Nimbrel-Operation-ID: probe-1"});
  EXPECT_EQ(competing.status, 409);
  EXPECT_EQ(ErrorCode(competing), "competing_dhcp");
  EXPECT_EQ(ErrorMessage(competing), "DHCP server is still answering: 192.168.1.1");
  auto op = server_->store->Operation("probe-1");
  ASSERT_TRUE(op.ok());
  EXPECT_EQ(op->State, "failed");
  EXPECT_EQ(op->Kind, "dhcp-probe");
  EXPECT_EQ(Stored().Stage, "mac_static");

  // An empty list stands for the router's DHCP being switched off. It stays empty until the router
  // is brought back further down, and the refusals in between depend on that.
  mac_->dhcpServers.clear();
  Reply quiet = Do("POST", "/api/v1/network/dhcp-probe");
  ASSERT_EQ(quiet.status, 200) << quiet.body;
  EXPECT_EQ(Body(quiet)["recovery"]["stage"], "router_dhcp_disabled_confirmed");
  EXPECT_EQ(mac_->calls.back(), "probe en0 3s");

  // The gateway action's completion after a start.
  ASSERT_TRUE(updateRecovery(*server_->store, [](RecoveryState& r) {
                r.Stage = "gateway_active";
                return true;
              }).ok());
  Reply skipped = Do("POST", "/api/v1/recovery/client-validation-skip", R"({"skip_confirmed": true})");
  ASSERT_EQ(skipped.status, 200) << skipped.body;
  EXPECT_EQ(Body(skipped)["recovery"]["stage"], "client_validation_skipped");
  EXPECT_EQ(Body(skipped)["recovery"]["client_validation_skipped"], true);

  // With value_or(false) a call that failed and a record that did not move both break this
  // comparison.
  ASSERT_EQ(recordGatewayStopped(*server_->store, "same_wifi_dhcp").value_or(false), true);
  EXPECT_EQ(Stored().Stage, "gateway_stopped_waiting_router_dhcp");
  // Going back to automatic addressing is refused until the router's DHCP has been confirmed. At
  // this point dhcpServers is still empty, so the Mac would ask for a lease that nobody hands out.
  EXPECT_EQ(ErrorCode(Do("POST", "/api/v1/network/restore-dhcp")), "recovery_precondition");

  // The probe finds no server, so the step is refused but the stage stays. The operator can turn
  // the router's DHCP on and send the same request again, as the next lines do.
  Reply missing = Do("POST", "/api/v1/recovery/router-restored");
  EXPECT_EQ(ErrorCode(missing), "router_dhcp_missing");
  EXPECT_EQ(Stored().Stage, "gateway_stopped_waiting_router_dhcp");
  mac_->dhcpServers = {"192.168.1.1"};
  Reply restored = Do("POST", "/api/v1/recovery/router-restored");
  ASSERT_EQ(restored.status, 200) << restored.body;
  EXPECT_EQ(Body(restored)["dhcp_servers"], Json::parse(R"(["192.168.1.1"])"));

  Reply back = Do("POST", "/api/v1/network/restore-dhcp");
  ASSERT_EQ(back.status, 200) << back.body;
  RecoveryState done = Stored();
  EXPECT_EQ(done.Stage, "complete");
  EXPECT_FALSE(done.Required);
  EXPECT_EQ(mac_->calls.back(), "dhcp Wi-Fi");
  // Comparing the whole snapshot covers mode, address, mask, router and DNS at once.
  EXPECT_EQ(mac_->service, wifi());
  // The note was written when client validation was skipped. It has to survive the stop, the
  // router check and the return to DHCP, since the final record is where an operator reads it.
  EXPECT_EQ(done.RecoveryNotes,
            "client DHCP, DNS and TUN acceptance explicitly skipped by operator; no client-path validation evidence was "
            "collected");
  // The card is still served after the end while the record keeps its snapshot.
  EXPECT_EQ(Do("GET", "/api/v1/recovery/card").status, 200);
}

// Each row starts at a stage with a given set of answering DHCP servers and sends one request. The
// status, the stage left behind and the runner's last call together show whether the Mac was
// changed, only probed or not touched.
TEST_F(NetworkTest, AbandonAndTheOperatorsEndings) {
  Start();
  struct Case {
    std::string stage;
    std::string path;
    std::string body;
    std::vector<std::string> servers;
    int status;
    std::string endStage;
    std::string lastCall;  // the runner's last call afterwards; "" for none
  };
  const Case cases[] = {
      {"router_dhcp_disabled_confirmed", "/api/v1/recovery/abandon-takeover", "", {}, 200, "complete_static", "probe en0 3s"},
      {"mac_static", "/api/v1/recovery/abandon-takeover", "", {"192.168.1.1"}, 200, "complete", "dhcp Wi-Fi"},
      {"gateway_active", "/api/v1/recovery/abandon-takeover", "", {}, 409, "gateway_active", ""},
      {"gateway_stopped_waiting_router_dhcp", "/api/v1/recovery/manual-finish",
       R"({"router_dhcp_restored_confirmed": true})", {}, 200, "complete", "dhcp Wi-Fi"},
      {"router_dhcp_restored", "/api/v1/recovery/manual-finish", R"({"router_dhcp_restored_confirmed": true})", {}, 409,
       "router_dhcp_restored", ""},
      {"router_dhcp_restored", "/api/v1/recovery/keep-static", R"({"keep_static_confirmed": true})", {}, 200,
       "complete_static", ""},
      {"mac_static", "/api/v1/recovery/keep-static", R"({"keep_static_confirmed": true})", {}, 409, "mac_static", ""},
      {"prepared", "/api/v1/recovery/discard", "", {}, 200, "idle", ""},
      {"mac_static", "/api/v1/recovery/discard", "", {}, 409, "mac_static", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stage + " " + c.path);
    Stage(c.stage);
    // Cleared for each row; otherwise the previous row's last call could pass as this one's.
    mac_->calls.clear();
    mac_->dhcpServers = c.servers;
    Reply reply = Do("POST", c.path, c.body);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_EQ(Stored().Stage, c.endStage);
    EXPECT_EQ(mac_->calls.empty() ? "" : mac_->calls.back(), c.lastCall);
  }
  // A recorded runtime state, even one of an earlier boot, keeps the take-over from being abandoned.
  Stage("mac_static");
  ASSERT_TRUE(base::WriteFileAtomic(dir_ + "/runtime/state.json", R"({"boot_session_id":"earlier-boot"})", 0600).ok());
  // The second row above abandoned successfully from this same stage, so the refusal here comes
  // from the state file and not from the stage.
  Reply active = Do("POST", "/api/v1/recovery/abandon-takeover");
  EXPECT_EQ(ErrorCode(active), "gateway_still_active") << active.body;
}

TEST_F(NetworkTest, StopMovesTheRecordOnlyOnceTheRoutersDHCPWasOff) {
  Start();
  // The stages that move run from the confirmed router shutdown to the stopped gateway. The
  // stopped stage is itself among them, so recording a stop twice reports true again and leaves
  // the record where it is. Earlier and finished stages must stay, because there is no router DHCP
  // to wait for.
  const std::pair<std::string, bool> cases[] = {
      {"idle", false},
      {"prepared", false},
      {"mac_static", false},
      {"router_dhcp_disabled_confirmed", true},
      {"gateway_active", true},
      {"client_validated", true},
      {"client_validation_skipped", true},
      {"gateway_stopped_waiting_router_dhcp", true},
      {"router_dhcp_restored", false},
      {"complete", false},
      {"complete_static", false},
  };
  for (const auto& [stage, moves] : cases) {
    SCOPED_TRACE(stage);
    Stage(stage);
    // Read after Stage has written, so the comparison below is with the record as the stop finds
    // it.
    RecoveryState before = Stored();
    auto moved = recordGatewayStopped(*server_->store, "same_wifi_dhcp");
    ASSERT_TRUE(moved.ok());
    EXPECT_EQ(*moved, moves);
    if (moves) {
      EXPECT_EQ(Stored().Stage, "gateway_stopped_waiting_router_dhcp");
      EXPECT_TRUE(Stored().Required);
      // The snapshot is what the Mac is later restored from, so a stop may change the stage but
      // must not lose it.
      EXPECT_EQ(Stored().NetworkSnapshot, before.NetworkSnapshot);
    } else {
      EXPECT_EQ(Stored(), before);
    }
  }
  // A record that cannot be read is not replaced by one without its snapshot.
  ASSERT_TRUE(base::WriteFileAtomic(dir_ + "/store/recovery.json", "{not json", 0600).ok());
  EXPECT_FALSE(recordGatewayStopped(*server_->store, "same_wifi_dhcp").ok());
  EXPECT_EQ(*base::ReadFile(dir_ + "/store/recovery.json"), "{not json");
  // Over HTTP the damaged record gets its own error code. It is not treated as an empty record at
  // the wrong stage, which would give "recovery_precondition".
  EXPECT_EQ(ErrorCode(Do("POST", "/api/v1/recovery/router-restored")), "recovery_read_failed");
}

// An update reads the record, changes it and writes it back. If two of them overlapped, the later
// write would drop the other's note, so a single missing number below is enough to show it.
TEST_F(NetworkTest, ConcurrentCyclesLoseNoUpdate) {
  Start();
  Stage("gateway_active");
  constexpr int kWriters = 8, kEach = 10;
  std::vector<std::thread> writers;
  for (int t = 0; t < kWriters; ++t) {
    // The writer's number is copied because the loop changes t while the threads run; the rest is
    // shared by reference and outlives the join.
    writers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        (void)updateRecovery(*server_->store, [&](RecoveryState& r) {
          // The separator keeps the numbers apart as whole tokens. Writer t adds t * 100 to t *
          // 100 + 9, for example 300 to 309, so the 80 numbers are all different.
          if (!r.RecoveryNotes.empty()) r.RecoveryNotes += ";";
          r.RecoveryNotes += std::to_string(t * 100 + i);
          return true;
        });
      }
    });
  }
  // The handlers take part in the same serialisation: their notes survive too.
  std::thread handler([&] {
    // The replies are ignored because the notes decide the test. It passes only if this handler
    // adds its note to the existing ones under the same lock or cycle, since replacing them would
    // lose what the writers had stored so far.
    for (int i = 0; i < kEach; ++i) (void)Do("POST", "/api/v1/recovery/client-validation-skip", R"({"skip_confirmed":true})");
  });
  for (auto& w : writers) w.join();
  handler.join();
  std::string notes = Stored().RecoveryNotes;
  for (int t = 0; t < kWriters; ++t) {
    for (int i = 0; i < kEach; ++i) {
      // A whole-token search is needed here: a plain substring search would find 1 inside 101 and
      // hide a lost update.
      EXPECT_TRUE(containsAddressToken(notes, std::to_string(t * 100 + i))) << t * 100 + i;
    }
  }
}

// ---- Refusals change nothing --------------------------------------------------------------------

TEST_F(NetworkTest, BadInputIsRefusedWithItsCodeAndChangesNothing) {
  Start();
  Stage("mac_static");
  // The PUT in the table carries the correct revision, so its 409 comes from the unfinished
  // recovery and not from a stale revision.
  std::string rev = Revision();
  struct Case {
    std::string method, path, body;
    std::vector<std::string> headers;
    int status;
    std::string code;
    std::string message;  // a part of it; "" to skip
  };
  // All rows run at "mac_static". A wrong type, an unknown field or a second document gives 400, a
  // well-formed request lacking its confirmation gives 422, and a step that does not fit the stage
  // gives 409. The accented service name is sent with JSON escapes and has to come back decoded,
  // with its inner quote escaped again.
  const Case cases[] = {
      {"PUT", "/api/v1/config", "{}", {"If-Match: \"" + rev + "\""}, 409, "recovery_required",
       "finish network recovery before editing topology"},
      {"POST", "/api/v1/recovery/client-validated", R"({"client_ipv4":"192.168.1.100"})", {}, 409,
       "recovery_precondition", "gateway must be active before client acceptance"},
      {"POST", "/api/v1/recovery/client-validation-skip", R"({"skip_confirmed":false})", {}, 422,
       "skip_confirmation_required", ""},
      {"POST", "/api/v1/recovery/client-validation-skip", R"({"skip_confirmed":"yes"})", {}, 400, "invalid_request",
       "json: cannot unmarshal string into Go struct field ClientValidationSkipRequest.skip_confirmed of type bool"},
      {"POST", "/api/v1/recovery/manual-finish", R"({"router_dhcp_restored_confirmed":false})", {}, 422,
       "manual_confirmation_required", ""},
      {"POST", "/api/v1/recovery/keep-static", R"({"keep_static_confirmed":true,"extra":1})", {}, 400,
       "invalid_request", "json: unknown field \"extra\""},
      {"POST", "/api/v1/recovery", R"({"recovery_notes":"a"} {})", {}, 400, "invalid_request",
       "expected one JSON document"},
      {"POST", "/api/v1/recovery/prepare", R"({"network_service":"Wi-Fi\" \u00e9t\u00e9"})", {}, 422,
       "network_discovery_failed", "network service \"Wi-Fi\\\" été\" uses en1, not en0"},
      {"POST", "/api/v1/recovery/prepare", R"({"network_service":7})", {}, 400, "invalid_request", ""},
      {"POST", "/api/v1/gateway/plan", R"({"network_service":"Ethernet 2"})", {}, 422, "network_discovery_failed", ""},
      {"POST", "/api/v1/gateway/plan", R"([1])", {}, 400, "invalid_request", ""},
      {"GET", "/api/v1/network/discovery?service=%22Wi-Fi%22", "", {}, 422, "network_discovery_failed", ""},
      {"GET", "/api/v1/network/defaults?mode=isolated_lan", "", {}, 400, "network_defaults_mode_unsupported", ""},
      {"POST", "/api/v1/network/restore-dhcp", "", {}, 409, "recovery_precondition", ""},
      {"POST", "/api/v1/recovery/router-restored", "", {}, 409, "recovery_precondition", ""},
      {"POST", "/api/v1/network/dhcp-probe", "", {"X-Nimbrel-Operation-ID: bad id!"}, 400, "invalid_operation_id", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
    // Taken anew for each row, so a change is blamed on the request that made it. It also covers
    // the store, where any file left by a refused request would count as a change.
    auto before = tree(dir_);
    Reply reply = Do(c.method, c.path, c.body, c.headers);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_EQ(ErrorCode(reply), c.code) << reply.body;
    if (!c.message.empty()) {
      EXPECT_THAT(ErrorMessage(reply), HasSubstr(c.message));
    }
    EXPECT_EQ(tree(dir_), before);
  }
  // Across the whole table a single probe is tolerated. A call that sets the Mac's network would
  // fail here.
  EXPECT_TRUE(mac_->calls.empty() || mac_->calls == std::vector<std::string>{"probe en0 3s"});
}

TEST_F(NetworkTest, ClientAcceptanceWantsWholeAddressEvidence) {
  Start();
  std::string rt = dir_ + "/runtime";
  // The first field is the lease's expiry time. dnsmasq writes 0 for a lease that does not run
  // out, so these entries stay active whenever the test runs.
  ASSERT_TRUE(base::WriteFileAtomic(rt + "/dnsmasq.leases",
                                    "0 aa:bb:cc:dd:ee:01 192.168.1.100 tv *\n"
                                    "0 aa:bb:cc:dd:ee:02 192.168.1.10 phone *\n"
                                    "0 aa:bb:cc:dd:ee:03 192.168.1.101 laptop *\n",
                                    0644)
                  .ok());
  ASSERT_TRUE(base::WriteFileAtomic(rt + "/logs/dnsmasq.log",
                                    "dnsmasq-dhcp[7]: 11 DHCPACK(en0) 192.168.1.100 aa:bb:cc:dd:ee:01 tv\n"
                                    "dnsmasq[7]: query[A] example.com from 192.168.1.100\n"
                                    "dnsmasq-dhcp[7]: 12 DHCPREQUEST(en0) 192.168.1.101 aa:bb:cc:dd:ee:03\n"
                                    "dnsmasq-dhcp[7]: 13 DHCPACK(en0) 192.168.1.102 aa:bb:cc:dd:ee:04\n"
                                    "dnsmasq[7]: query[A] example.org from 192.168.1.1011\n",
                                    0644)
                  .ok());
  // The source address is followed directly by a colon and the port, so the search has to accept a
  // colon as the end of an address.
  ASSERT_TRUE(base::WriteFileAtomic(rt + "/logs/mihomo.log",
                                    "level=info msg=\"[TCP] 192.168.1.100:50123 --> example.com:443 match Match using DIRECT\"\n",
                                    0644)
                  .ok());
  auto cfg = config::LoadRuntime(dir_ + "/config.yaml");
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  const std::pair<std::string, std::string> cases[] = {
      {"192.168.1.100", ""},
      // 192.168.1.10 is leased, and only ever named as part of 192.168.1.100.
      {"192.168.1.10", "DHCPACK evidence for 192.168.1.10 was not found"},
      // Its DHCPACK line names another client; its own line is no ACK.
      {"192.168.1.101", "DHCPACK evidence for 192.168.1.101 was not found"},
      {"192.168.1.1", "no active DHCP lease for 192.168.1.1"},
      {" 192.168.1.100", "client_ipv4 must be valid IPv4"},
      {"192.168.1.100 ", "client_ipv4 must be valid IPv4"},
      {"192.168.001.100", "client_ipv4 must be valid IPv4"},
      {"192.168.1.256", "client_ipv4 must be valid IPv4"},
      {"fe80::1", "client_ipv4 must be valid IPv4"},
      {"::ffff:192.168.1.100", "client_ipv4 must be valid IPv4"},
      {"192.168.1.100x", "client_ipv4 must be valid IPv4"},
      {"", "client_ipv4 must be valid IPv4"},
  };
  for (const auto& [client, want] : cases) {
    SCOPED_TRACE(client);
    base::Status st = validateClientAcceptance(client, *cfg);
    EXPECT_EQ(st.ok() ? "" : st.error().Message(), want);
  }
  // Evidence of a DNS query only from a neighbour whose address starts the same way.
  ASSERT_TRUE(base::WriteFileAtomic(rt + "/logs/dnsmasq.log",
                                    "dnsmasq-dhcp[7]: 11 DHCPACK(en0) 192.168.1.10 aa:bb:cc:dd:ee:02 phone\n"
                                    "dnsmasq[7]: query[A] example.com from 192.168.1.100\n",
                                    0644)
                  .ok());
  EXPECT_EQ(validateClientAcceptance("192.168.1.10", *cfg).error().Message(),
            "DNS query evidence from 192.168.1.10 was not found");
  ASSERT_TRUE(base::WriteFileAtomic(rt + "/logs/dnsmasq.log",
                                    "dnsmasq-dhcp[7]: 11 DHCPACK(en0) 192.168.1.10 aa:bb:cc:dd:ee:02 phone\n"
                                    "dnsmasq[7]: query[A] example.com from 192.168.1.10\n",
                                    0644)
                  .ok());
  EXPECT_EQ(validateClientAcceptance("192.168.1.10", *cfg).error().Message(),
            "mihomo TUN source evidence for 192.168.1.10 was not found");

  // Over HTTP: confirmations first, then the evidence; success replaces the notes.
  ASSERT_TRUE(base::WriteFileAtomic(rt + "/logs/dnsmasq.log",
                                    "dnsmasq-dhcp[7]: 11 DHCPACK(en0) 192.168.1.100 aa:bb:cc:dd:ee:01 tv\n"
                                    "dnsmasq[7]: query[A] example.com from 192.168.1.100\n",
                                    0644)
                  .ok());
  Stage("gateway_active");
  ASSERT_TRUE(updateRecovery(*server_->store, [](RecoveryState& r) {
                r.RecoveryNotes = "earlier";
                return true;
              }).ok());
  // The evidence for this client is complete, so the refusal is due to the two missing
  // confirmations.
  EXPECT_EQ(ErrorCode(Do("POST", "/api/v1/recovery/client-validated", R"({"client_ipv4":"192.168.1.100"})")),
            "client_confirmation_required");
  // The second half of a JSON object: the request bodies below leave theirs open after
  // client_ipv4, and this text closes it.
  const std::string confirmed = R"(,"gateway_dns_confirmed":true,"no_explicit_proxy_confirmed":true})";
  Reply neighbour = Do("POST", "/api/v1/recovery/client-validated", R"({"client_ipv4":"192.168.1.10")" + confirmed);
  EXPECT_EQ(ErrorCode(neighbour), "client_acceptance_failed");
  // A failed acceptance leaves the stage alone, so another client can be tried straight away, as
  // the next request does.
  EXPECT_EQ(Stored().Stage, "gateway_active");
  Reply ok = Do("POST", "/api/v1/recovery/client-validated", R"({"client_ipv4":"192.168.1.100")" + confirmed);
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(Stored().RecoveryNotes,
            "client 192.168.1.100: DHCP ACK, DNS and TUN source observed; gateway/DNS and no explicit proxy confirmed");
  EXPECT_EQ(Stored().Stage, "client_validated");
}

TEST(AddressToken, WholeAddressesOnly) {
  const std::tuple<std::string, std::string, bool> cases[] = {
      {"from 192.168.50.1", "192.168.50.1", true},
      {"[TCP] 192.168.50.1:443 -->", "192.168.50.1", true},
      {"client 192.168.50.1.", "192.168.50.1", true},
      {"from 192.168.50.10", "192.168.50.1", false},
      {"from 192.168.50.1.7", "192.168.50.1", false},
      {"from 10.192.168.50.1", "192.168.50.1", false},
      {"host192.168.50.1", "192.168.50.1", false},
      {"192.168.50.10 and 192.168.50.1", "192.168.50.1", true},
  };
  for (const auto& [text, addr, want] : cases) EXPECT_EQ(containsAddressToken(text, addr), want) << text;
}

// ---- Suggestions --------------------------------------------------------------------------------

TEST(Suggestions, PrefixFromTheMask) {
  const std::pair<std::string, std::string> cases[] = {
      {"255.255.255.0", "24"},
      {"255.255.255.252", "30"},
      {"255.0.0.0", "8"},
      {"255.255.255.254", "当前网络掩码 255.255.255.254 对应 /31，超出网关支持的 /8–/30 范围"},
      {"254.0.0.0", "当前网络掩码 254.0.0.0 对应 /7，超出网关支持的 /8–/30 范围"},
      {"255.255.0.255", "当前网络掩码 255.255.0.255 不是连续的 IPv4 子网掩码"},
      {"0.0.0.0", "当前网络掩码 0.0.0.0 不是连续的 IPv4 子网掩码"},
      {"", "当前网络没有可用于自动填写的子网掩码"},
      {"ffff:ffff::", "当前网络没有可用于自动填写的子网掩码"},
      {"255.255.255.000", "当前网络没有可用于自动填写的子网掩码"},
  };
  for (const auto& [mask, want] : cases) {
    macosnetwork::Snapshot s = wifi();
    s.SubnetMask = mask;
    auto got = snapshotPrefixLen(s);
    // The prefix or the error text goes into one string, so a single column of the table can hold
    // either result.
    EXPECT_EQ(got ? std::to_string(*got) : got.error().Message(), want) << mask;
  }
}

TEST(Suggestions, PoolAvoidsEveryAddressInUse) {
  std::vector<std::string> allButTwenty;
  // Of the 101 addresses from .100 to .200 this marks all but .150 to .169 as taken, leaving
  // exactly 20 free in a row.
  for (int i = 100; i <= 200; ++i)
    if (i < 150 || i >= 170) allButTwenty.push_back("192.168.1." + std::to_string(i));
  struct Case {
    std::string ipv4, mask, router;
    std::vector<std::string> protectedIPv4;
    std::string want;
  };
  const Case cases[] = {
      {"192.168.1.10", "255.255.255.0", "192.168.1.1", {}, "192.168.1.100-192.168.1.200"},
      {"192.168.1.10", "255.255.255.0", "192.168.1.1", {"192.168.1.150", "nonsense", "10.0.0.150"},
       "192.168.1.100-192.168.1.149"},
      // The first window has only 20 free in a row; the wider one's longest run (20 to 99) wins.
      {"192.168.1.10", "255.255.255.0", "192.168.1.1", allButTwenty, "192.168.1.20-192.168.1.99"},
      {"10.1.7.9", "255.255.0.0", "10.1.0.1", {}, "10.1.0.100-10.1.0.200"},
      {"192.168.1.1", "255.255.255.248", "192.168.1.6", {}, "192.168.1.2-192.168.1.5"},
      {"192.168.1.1", "255.255.255.252", "192.168.1.2", {}, "当前 192.168.1.0/30 网络没有足够连续的安全地址可自动生成 DHCP 地址池"},
      {"192.168.1.1", "255.255.255.252", "192.168.1.1", {}, "192.168.1.2-192.168.1.2"},
      {"192.168.1.10", "255.255.255.254", "192.168.1.1", {}, "当前网络掩码 255.255.255.254 对应 /31，超出网关支持的 /8–/30 范围"},
      {"", "255.255.255.0", "192.168.1.1", {}, "当前网络没有可用于自动填写的完整 IPv4 与子网掩码"},
  };
  for (const Case& c : cases) {
    macosnetwork::Snapshot s = wifi(c.ipv4);
    s.SubnetMask = c.mask;
    s.Router = c.router;
    auto got = suggestDHCPRange(c.protectedIPv4, s);
    EXPECT_EQ(got ? got->first + "-" + got->second : got.error().Message(), c.want) << c.ipv4 << "/" << c.mask;
  }
  // Entries are trimmed before they are compared, empty ones are dropped and the order of first
  // appearance is kept. The result is not sorted: .2 stays ahead of .1.
  EXPECT_THAT(uniqueStrings({" 192.168.1.2", "192.168.1.1", "", "192.168.1.1 ", "192.168.1.9"}),
              ElementsAre("192.168.1.2", "192.168.1.1", "192.168.1.9"));
  EXPECT_TRUE(uniqueStrings({" ", ""}).empty());
}

TEST_F(NetworkTest, DefaultsSuggestTheSettingsOfTheCurrentNetwork) {
  Start();
  // The spaces around the mode are sent encoded, so this passes only if the value is decoded and
  // trimmed before it is compared.
  Reply wifiDefaults = Do("GET", "/api/v1/network/defaults?mode=%20same_wifi_dhcp%20");
  ASSERT_EQ(wifiDefaults.status, 200) << wifiDefaults.body;
  Json j = Body(wifiDefaults);
  EXPECT_EQ(j["lan_prefix_len"], 24);
  EXPECT_EQ(j["gateway_ipv4"], "192.168.1.23");
  EXPECT_EQ(j["dhcp_range_start"], "192.168.1.100");
  EXPECT_EQ(j["dhcp_range_end"], "192.168.1.200");
  EXPECT_EQ(j["bypass_gateway"], "192.168.1.1");
  EXPECT_EQ(j["bypass_dns"], Json::parse(R"(["192.168.1.1"])"));
  mac_->service.DNS.clear();
  // This mask is a /31, outside the supported range, so no prefix can be suggested.
  mac_->service.SubnetMask = "255.255.255.254";
  Json lanOnly = Body(Do("GET", "/api/v1/network/defaults?mode=same_lan"));
  // Values that cannot or need not be suggested are left out of the reply, not sent as null or
  // zero. The DNS list differs: it is present and empty.
  EXPECT_FALSE(lanOnly.contains("bypass_gateway"));
  EXPECT_FALSE(lanOnly.contains("dhcp_range_start"));
  EXPECT_FALSE(lanOnly.contains("lan_prefix_len"));
  EXPECT_EQ(lanOnly["bypass_dns"], Json::array());
  EXPECT_EQ(lanOnly["warnings"].size(), 1u);
  EXPECT_EQ(lanOnly["blockers"].size(), 1u);

  Reply interfaces = Do("GET", "/api/v1/network/interfaces");
  EXPECT_EQ(Body(interfaces)["interfaces"][0], Json::parse(R"({"interface":"en0","network_service":"Wi-Fi","ipv6_link_local":"fe80::1"})"));
  EXPECT_EQ(Body(Do("GET", "/api/v1/network/discovery"))["network_service"], "Wi-Fi");
}

// ---- The plan -----------------------------------------------------------------------------------

TEST_F(NetworkTest, PlanFindsWhatWouldStopAStart) {
  Start();
  Reply plain = Do("GET", "/api/v1/gateway/plan");
  ASSERT_EQ(plain.status, 200) << plain.body;
  Json j = Body(plain);
  EXPECT_EQ(j["revision"], Revision());
  // The gateway's own lan_ip comes first, followed by the configured list with its space trimmed
  // and its empty item gone.
  EXPECT_EQ(j["protected_ipv4"], Json::parse(R"(["192.168.1.2","192.168.1.1","192.168.1.9"])"));
  EXPECT_EQ(j["blockers"], Json::parse(R"(["Mac IPv4 192.168.1.23 differs from configured gateway.lan_ip 192.168.1.2"])"));
  // Without the router_dhcp_disabled flag the plan does not probe, so this list is empty although
  // the fake router would answer.
  EXPECT_EQ(j["dhcp_servers"], Json::array());
  EXPECT_TRUE(mac_->calls.empty());

  // The Mac now has the configured address, which removes the blocker seen above and leaves room
  // for the ones caused by the next two settings.
  mac_->service = wifi("192.168.1.2", "manual");
  mac_->service.IPv6Default = true;
  mac_->routerAnswers = false;
  Reply probed = Do("POST", "/api/v1/gateway/plan", R"({"router_dhcp_disabled": true})");
  j = Body(probed);
  EXPECT_EQ(j["dhcp_servers"], Json::parse(R"(["192.168.1.1"])"));
  EXPECT_EQ(j["warnings"], Json::parse(R"(["IPv6 default route is active; per-device IPv4 policy can be bypassed"])"));
  EXPECT_THAT(j["blockers"].dump(), HasSubstr("upstream router is not reachable: /sbin/ping"));
  EXPECT_THAT(j["blockers"].dump(), HasSubstr("another DHCP server is still answering: 192.168.1.1"));

  // Another topology: no ping, no probe, only the prefix warning.
  WriteConfig(configText(dir_, "same_lan"));
  std::string text = *base::ReadFile(dir_ + "/config.yaml");
  // 18 is the length of "lan_prefix_len: 24", so exactly that text is exchanged. The server is
  // already running, and the next request must read the file again to see the change.
  text.replace(text.find("lan_prefix_len: 24"), 18, "lan_prefix_len: 16");
  WriteConfig(text);
  mac_->calls.clear();
  // The router still does not answer pings, its DHCP server is still listed and the IPv6 route is
  // still set. None of this may show in the result, because this topology does not depend on them.
  j = Body(Do("POST", "/api/v1/gateway/plan", R"({"router_dhcp_disabled": true})"));
  EXPECT_EQ(j["blockers"], Json::array());
  EXPECT_EQ(j["warnings"], Json::parse(
                               R"(["当前网络掩码为 255.255.255.0（/24），配置的 gateway.lan_prefix_len 是 /16；请在网络设置中用“根据当前网络重新填入”对齐"])"));
  EXPECT_TRUE(mac_->calls.empty());
}

// ---- The editable settings ----------------------------------------------------------------------

TEST_F(NetworkTest, SettingsAreSavedOnlyAgainstTheCurrentRevision) {
  std::string text = configText(dir_);
  // Changes the first occurrence only and relies on the text being there, so the strings passed in
  // have to match configText exactly.
  auto replaceOnce = [&text](const std::string& from, const std::string& to) {
    text.replace(text.find(from), from.size(), to);
  };
  replaceOnce("file: \"" + dir_ + "/policy.json\"", "file: \"\"");
  replaceOnce("protected_ipv4: \" 192.168.1.1,,192.168.1.9\"", "protected_ipv4: \"\"");
  WriteConfig(text);
  Start();
  Reply got = Do("GET", "/api/v1/config");
  ASSERT_EQ(got.status, 200) << got.body;
  std::string rev = Revision();
  EXPECT_EQ(got.Header("ETag"), "\"" + rev + "\"");
  Json view = Body(got);
  // The file has an empty upstream, and the view shows the value that takes its place.
  EXPECT_EQ(view["dns"]["upstream"], "127.0.0.1#1053");
  // The view offers just these two switches of the section. The other settings, such as the port
  // and the API address, are not shown here.
  EXPECT_EQ(view["mihomo"], Json::parse(R"({"store_fake_ip":true,"sniffer_enabled":true})"));
  EXPECT_EQ(view["device_policy"]["enabled"], false);

  Json edit = view;
  // A section left out of the request must keep its values: both switches are expected to be still
  // true after the save.
  edit.erase("mihomo");
  // The zero here and the empty tun_ipv6 below count as not given. After the save they read back
  // as 24 and "off".
  edit["gateway"]["lan_prefix_len"] = 0;
  edit["transparent"]["tun_ipv6"] = "";
  edit["dhcp"]["range_end"] = "192.168.1.150";
  std::string body = edit.dump();
  std::string before = *base::ReadFile(dir_ + "/config.yaml");
  // Both a request without a revision and one with a well-formed but wrong revision are conflicts,
  // so a client cannot overwrite settings that it has not read.
  for (const std::string& ifMatch : {std::string(), "If-Match: \"" + std::string(64, '0') + "\""}) {
    std::vector<std::string> headers;
    if (!ifMatch.empty()) headers.push_back(ifMatch);
    Reply stale = Do("PUT", "/api/v1/config", body, headers);
    EXPECT_EQ(ErrorCode(stale), "revision_conflict") << ifMatch;
    EXPECT_EQ(*base::ReadFile(dir_ + "/config.yaml"), before);
  }
  // Preparation does not block a save, unlike "mac_static" in the refusal table. The snapshot was
  // taken for the old settings, so the record has to be back at "idle" afterwards.
  Stage("prepared");
  // The revision is sent inside doubled quotes here, in single quotes elsewhere and bare further
  // down; each form must be recognised.
  Reply saved = Do("PUT", "/api/v1/config", body, {"If-Match: \"\"" + rev + "\"\""});
  ASSERT_EQ(saved.status, 200) << saved.body;
  std::string newRev = Revision();
  EXPECT_NE(newRev, rev);
  EXPECT_EQ(saved.Header("ETag"), "\"" + newRev + "\"");
  EXPECT_EQ(Body(saved)["revision"], newRev);
  auto cfg = config::LoadEditable(dir_ + "/config.yaml");
  EXPECT_EQ(cfg->Gateway.LANPrefixLen, 24);
  EXPECT_EQ(cfg->Transparent.TUNIPv6, "off");
  EXPECT_EQ(cfg->DHCP.RangeEnd, "192.168.1.150");
  EXPECT_TRUE(cfg->Mihomo.StoreFakeIP);
  EXPECT_TRUE(cfg->Mihomo.SnifferEnabled);
  // The configuration named no policy file. The save fills in the default path beside the
  // configuration and the file must exist there, or the saved configuration would point at
  // nothing.
  EXPECT_EQ(cfg->DevicePolicy.File, dir_ + "/data/device-policy.json");
  EXPECT_TRUE(base::FileExists(dir_ + "/data/device-policy.json"));
  EXPECT_EQ(Stored().Stage, "idle");
  EXPECT_FALSE(base::FileExists(dir_ + "/store/WIFI-DHCP-RECOVERY-CARD.txt"));

  // The old revision is stale now; an invalid candidate leaves the file alone.
  EXPECT_EQ(ErrorCode(Do("PUT", "/api/v1/config", body, {"If-Match: " + rev})), "revision_conflict");
  edit["gateway"]["lan_ip"] = "192.168.01.2";
  before = *base::ReadFile(dir_ + "/config.yaml");
  Reply invalid = Do("PUT", "/api/v1/config", edit.dump(), {"If-Match: " + newRev});
  EXPECT_EQ(ErrorCode(invalid), "config_validation_failed") << invalid.body;
  EXPECT_EQ(*base::ReadFile(dir_ + "/config.yaml"), before);
  // The address is repaired first, so the next refusal can only come from the unknown key. That
  // one is a malformed request, not a failed validation.
  edit["gateway"]["lan_ip"] = "192.168.1.2";
  edit["gateway"]["colour"] = "blue";
  EXPECT_EQ(ErrorCode(Do("PUT", "/api/v1/config", edit.dump(), {"If-Match: " + newRev})), "invalid_request");

  // A running gateway refuses the save.
  edit["gateway"].erase("colour");
  // An empty object is enough: the presence of the state file counts as a running gateway, even
  // without any content to identify it.
  ASSERT_TRUE(base::WriteFileAtomic(dir_ + "/runtime/state.json", "{}", 0600).ok());
  Reply running = Do("PUT", "/api/v1/config", edit.dump(), {"If-Match: " + newRev});
  EXPECT_EQ(ErrorCode(running), "gateway_running");
  EXPECT_EQ(ErrorMessage(running), "gateway must be stopped before editing network configuration");
}

// Every backslash of a value is written as two: a secret of 40,000 reads from its line but would not
// fit one written. The save is refused naming the key, and the file stays as it was, loadable.
TEST_F(NetworkTest, ASaveThatWouldNotReadBackIsRefusedAndTheFileKept) {
  std::string text = configText(dir_);
  // Replacing zero characters inserts the secret before the line. The search string is specific to
  // the mihomo section, as the other binaries have other names. Single quotes make YAML take the
  // 40,000 backslashes literally.
  text.replace(text.find("  binary: \"mihomo\"\n"), 0, "  secret: '" + std::string(40000, '\\') + "'\n");
  WriteConfig(text);
  Start();
  Reply got = Do("GET", "/api/v1/config");
  ASSERT_EQ(got.status, 200) << got.body;
  Json edit = Body(got);
  // The edit touches an unrelated setting. The save writes the whole configuration, so the secret
  // can still stop it.
  edit["dhcp"]["range_end"] = "192.168.1.150";
  Reply saved = Do("PUT", "/api/v1/config", edit.dump(), {"If-Match: \"" + Revision() + "\""});
  EXPECT_EQ(saved.status, 422) << saved.body;
  EXPECT_EQ(ErrorCode(saved), "config_validation_failed");
  EXPECT_THAT(ErrorMessage(saved), HasSubstr("mihomo.secret is too long to write"));
  EXPECT_EQ(*base::ReadFile(dir_ + "/config.yaml"), text);
  auto cfg = config::Load(dir_ + "/config.yaml");
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  EXPECT_EQ(cfg->DHCP.RangeEnd, "192.168.1.200");
}

TEST_F(NetworkTest, TwoSavesOfOneRevisionCannotBothWin) {
  // Every saver works from this one revision. The first successful save changes the file's hash,
  // after which the value is stale for the others.
  std::string rev = Revision();
  auto cfg = config::LoadEditable(dir_ + "/config.yaml");
  ASSERT_TRUE(cfg.ok());
  directRunnerOps ops = defaultDirectRunnerOps();
  ops.geteuid = [] { return 0; };
  DirectRunner runner(ops);
  constexpr int kSavers = 6;
  std::atomic<int> won{0};
  std::vector<std::thread> savers;
  for (int i = 0; i < kSavers; ++i) {
    // The index is copied for each thread. It makes every candidate different, from .150 to .155,
    // so the winning save is sure to change the revision.
    savers.emplace_back([&, i] {
      ControlConfig c = controlConfigFrom(rev, *cfg);
      c.DHCP.RangeEnd = "192.168.1." + std::to_string(150 + i);
      auto r = runner.ApplyControlConfig(base::Background(), dir_ + "/config.yaml", rev, base::Marshal(ToJson(c)));
      if (r.ok()) {
        ++won;
      } else {
        // A loser either came after the winner and found another revision, or met a save still in
        // progress. Both are proper refusals; any other error fails the test.
        EXPECT_THAT(r.err.Message(), ::testing::AnyOf(HasSubstr("revision conflict"), HasSubstr("already running")));
      }
    });
  }
  for (auto& t : savers) t.join();
  // Exactly one: two would mean a lost update, and none would mean that the savers blocked each
  // other.
  EXPECT_EQ(won.load(), 1);
}

// The installation hands the configuration to the control service's group; a network settings save
// by the helper leaves it there, with its mode.
TEST_F(NetworkTest, ASaveKeepsTheOwnerGroupAndModeOfTheConfiguration) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file another group";
  const std::string path = dir_ + "/config.yaml";
  // Only the number matters, so no group with this id has to exist. A file that a save creates
  // afresh would normally not have it, which makes a lost group visible.
  ASSERT_EQ(::chown(path.c_str(), 0, 4242), 0);
  // The fixture writes the configuration with 0640, so this sets a mode that differs from the
  // usual one.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  std::string rev = Revision();
  auto cfg = config::LoadEditable(path);
  ASSERT_TRUE(cfg.ok());
  directRunnerOps ops = defaultDirectRunnerOps();
  ops.geteuid = [] { return 0; };
  ControlConfig c = controlConfigFrom(rev, *cfg);
  c.DHCP.RangeEnd = "192.168.1.160";
  auto r = DirectRunner(ops).ApplyControlConfig(base::Background(), path, rev, base::Marshal(ToJson(c)));
  ASSERT_TRUE(r.ok()) << r.err.Message();
  // Shows that the file was really rewritten. Without this the checks below could pass on an
  // untouched file.
  EXPECT_NE(Revision(), rev);
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 4242u);
  // The mask removes the file type bits and keeps the permission, set-id and sticky bits for the
  // comparison.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

}  // namespace
}  // namespace nimbrel::controlapi
