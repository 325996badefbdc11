// The policy workspace for real on the simulated Mac: the real nimbrel-control holds a real
// connection to the real nimbrel-helper, which runs the prepared proxy core (the stand-in core) for
// the workspace, and the test reads the delay results the way the GUI does, from the event stream.
#include <filesystem>
#include <set>
#include <thread>

#include <gmock/gmock.h>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/config/load.h"
#include "internal/controlapi/helperclient/control_config.h"
#include "internal/controlapi/helperclient/helper_client.h"
#include "internal/controlapi/server/http_test_client.h"
#include "internal/controlapi/workspace/stream_test_client.h"
#include "internal/gateway/gateway.h"
#include "internal/process/child.h"
#include "internal/runtime/lock.h"
#include "testing/rig/product_fixture.h"

namespace nimbrel::controlapi {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::Fetch;
using testing::Reply;
namespace fs = std::filesystem;

constexpr int kNodes = 20;

std::string node(int i) { return (i < 10 ? "n0" : "n") + std::to_string(i); }

// The "data:" events of a POSTed stream; hangs up after `hangUpAfter` of them.
std::vector<base::Json> postStream(const std::string& url, const std::string& token, const base::Json& body,
                                   size_t hangUpAfter = SIZE_MAX) {
  return testing::PostStream(url, token, body, hangUpAfter).events;
}

class WorkspaceE2E : public rig::ProductFixture {
 protected:
  WorkspaceE2E()
      : ProductFixture({.name = "workspace",
                        .stubcore_control = true,
                        .edit_config =
                            [this](std::string& cfg) {
                              rig::SetConfigValue(cfg, "mihomo", "profile_mode", "\"imported\"");
                              rig::SetConfigValue(cfg, "mihomo", "profile", "\"" + root_ + "/data/profile.yaml\"");
                            },
                        .prepare = [this] { WriteProfile(); }}) {}

  // An imported profile of twenty nodes in one selector group.
  void WriteProfile() {
    std::string profile = "proxies:\n";
    std::string members;
    for (int i = 0; i < kNodes; ++i) {
      profile += "  - {name: " + node(i) + ", type: http, server: 127.0.0.1, port: " + std::to_string(18000 + i) + "}\n";
      members += (i ? ", " : "") + node(i);
    }
    profile += "proxy-groups:\n  - {name: G, type: select, proxies: [" + members + "]}\nrules:\n  - MATCH,G\n";
    ASSERT_TRUE(base::WriteFileAtomic(root_ + "/data/profile.yaml", profile, 0644));
  }
  void Control(const base::Json& j) { StubcoreControl(j); }

  std::vector<std::string> auth() const {
    auto h = ProductFixture::auth();
    h.push_back("Content-Type: application/json");
    return h;
  }
  Reply Post(std::string_view path, const base::Json& body) { return Fetch({"POST", url(path), auth(), base::Marshal(body)}); }
  base::Json Workspace(const base::Json& body) {
    Reply r = Post("/api/v1/policy-workspace", body);
    EXPECT_EQ(r.status, 200) << r.body << "\n" << base::ReadFile(root_ + "/helper.log").value_or("");
    return base::Json::parse(r.body, nullptr, false);
  }
  std::string Logs() const {
    return base::ReadFile(root_ + "/helper.log").value_or("") + base::ReadFile(root_ + "/control.log").value_or("");
  }

  // The prepared core's record: its process and its REST address.
  base::Json Prepared() const {
    return base::Json::parse(base::ReadFile(root_ + "/runtime/prepared-mihomo/state.json").value_or("{}"), nullptr, false);
  }
  base::Json CoreGet(const std::string& path) const {
    base::Json st = Prepared();
    Reply r = Fetch({"GET", "http://" + st.value("api_addr", "") + path,
                     {"Authorization: Bearer " + st.value("secret", "")}});
    return base::Json::parse(r.body, nullptr, false);
  }
  bool WaitGone(int pid, std::chrono::milliseconds limit) const {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (!process::IsAlive(pid) && !base::FileExists(root_ + "/runtime/prepared-mihomo/state.json")) return true;
      std::this_thread::sleep_for(25ms);
    }
    return false;
  }
};

TEST_F(WorkspaceE2E, OnePreparedCoreServesTheWorkspaceWhileTheHoldIsOpen) {
  NIMBREL_REQUIRE_RIG();
  base::Json first = Workspace({{"action", "read"}});
  ASSERT_EQ(first.value("mode", ""), "prepared") << Logs();
  const int pid = Prepared().value("pid", 0);
  ASSERT_GT(pid, 0);
  EXPECT_GE(first["health"]["proxies"].size(), size_t(kNodes));

  // The second request reuses the core the first one started.
  base::Json second = Workspace({{"action", "read"}});
  EXPECT_EQ(second.value("mode", ""), "prepared");
  EXPECT_EQ(Prepared().value("pid", 0), pid);

  // A member switch reaches the core itself.
  base::Json selected = Workspace({{"action", "select"}, {"group", "G"}, {"policy", "n07"}});
  bool shown = false;
  for (const auto& g : selected["groups"])
    if (g["name"] == "G") shown = g["selected"] == "n07";
  EXPECT_TRUE(shown) << selected.dump();
  EXPECT_EQ(CoreGet("/proxies/G").value("now", ""), "n07");

  // Twenty nodes with distinct delays: results arrive as they are measured, the final answer is in
  // name order.
  base::Json delays = base::Json::object();
  for (int i = 0; i < kNodes; ++i) delays[node(i)] = 60 + ((i * 7) % kNodes) * 120;
  Control({{"delays", delays}});
  base::Json names = base::Json::array();
  for (int i = kNodes - 1; i >= 0; --i) names.push_back(node(i));
  auto events = postStream(url("/api/v1/policy-workspace"), token_, {{"action", "test"}, {"names", names}});
  ASSERT_EQ(events.size(), size_t(kNodes) + 1) << Logs();
  std::set<std::string> seen;
  std::vector<int> arrivalDelays;
  for (int i = 0; i < kNodes; ++i) {
    ASSERT_EQ(events[i].value("type", ""), "result") << events[i].dump();
    seen.insert(events[i]["result"].value("name", ""));
    EXPECT_EQ(events[i]["result"].value("status", ""), "reachable");
    arrivalDelays.push_back(events[i]["result"].value("delay_ms", 0));
  }
  EXPECT_EQ(seen.size(), size_t(kNodes));
  // The nodes are measured in name order, six at a time: the fastest of the first six arrives first.
  int fastestOfFirst = 1 << 30;
  for (int i = 0; i < 6; ++i) fastestOfFirst = std::min(fastestOfFirst, delays[node(i)].get<int>());
  EXPECT_EQ(arrivalDelays.front(), fastestOfFirst);
  EXPECT_NE(arrivalDelays, std::vector<int>(arrivalDelays.rbegin(), arrivalDelays.rend()));
  const base::Json& done = events.back();
  ASSERT_EQ(done.value("type", ""), "complete");
  const base::Json& results = done["workspace"]["results"];
  ASSERT_EQ(results.size(), size_t(kNodes));
  for (int i = 0; i < kNodes; ++i) {
    EXPECT_EQ(results[i]["name"], node(i));
    EXPECT_EQ(results[i]["delay_ms"], delays[node(i)]);
  }
  EXPECT_EQ(Prepared().value("pid", 0), pid);

  // The control service's shutdown closes its hold: the helper stops the prepared core.
  ASSERT_TRUE(process::StopPID(control_, 5s));
  control_ = 0;
  EXPECT_TRUE(WaitGone(pid, 20s)) << Logs();
}

// The client hangs up in the middle of a stream: the helper stops testing, and the failed run gives
// up the hold, so the prepared core goes too.
TEST_F(WorkspaceE2E, AStreamWhoseClientHangsUpStopsTheTest) {
  NIMBREL_REQUIRE_RIG();
  ASSERT_EQ(Workspace({{"action", "read"}}).value("mode", ""), "prepared") << Logs();
  const int pid = Prepared().value("pid", 0);
  base::Json delays = base::Json::object();
  base::Json names = base::Json::array();
  for (int i = 0; i < kNodes; ++i) {
    delays[node(i)] = 700;
    names.push_back(node(i));
  }
  const std::string delayLog = root_ + "/delays.log";
  Control({{"delays", delays}, {"delay_log", delayLog}});
  auto events = postStream(url("/api/v1/policy-workspace"), token_, {{"action", "test"}, {"names", names}}, 2);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(WaitGone(pid, 20s)) << Logs();
  // Twenty nodes at six at a time take four rounds; the run ended within the second or third.
  auto measured = base::SplitLines(base::ReadFile(delayLog).value_or(""));
  EXPECT_LT(measured.size(), size_t(kNodes)) << base::ReadFile(delayLog).value_or("");
  EXPECT_GE(measured.size(), 6u);

  // The next request takes a fresh hold and a fresh core.
  EXPECT_EQ(Workspace({{"action", "read"}}).value("mode", ""), "prepared");
  EXPECT_GT(Prepared().value("pid", 0), 0);
}

TEST_F(WorkspaceE2E, TheGatewayStartsFromTheSnapshotAndRefusesAChangedConfiguration) {
  NIMBREL_REQUIRE_RIG();
  // An enabled overlay: the start composes it into a workspace profile and commits it.
  Reply current = Fetch({"GET", url("/api/v1/profile-overlay"), auth()});
  ASSERT_EQ(current.status, 200) << current.body;
  Reply saved = Fetch({"PUT", url("/api/v1/profile-overlay"),
                       {auth()[0], auth()[1], "If-Match: " + current.Header("ETag")},
                       base::Marshal({{"yaml", "schema-version: 1\nenabled: true\nrules: {prepend: [\"DOMAIN,snapshot.example,DIRECT\"]}\n"}})});
  ASSERT_EQ(saved.status, 200) << saved.body;

  // Refused at the helper when the configuration changed after the snapshot was taken.
  HelperClient helper(socket_);
  PolicyWorkspaceInput stale;
  stale.Request.Action = "read";
  stale.ExpectedGatewayState = "stopped";
  stale.Revision = configRevision(config_);
  ASSERT_TRUE(base::WriteFileAtomic(config_, base::ReadFile(config_).value() + "\n", 0644));
  EXPECT_EQ(helper.StartPolicyWorkspace(base::Background(), config_, stale).error().Message(),
            "config revision conflict; retry gateway start");
  EXPECT_FALSE(base::FileExists(root_ + "/runtime/state.json"));

  Reply start = post("/api/v1/gateway/start", "ws-start-1");
  ASSERT_EQ(start.status, 202) << start.body;
  base::Json op = finished("ws-start-1");
  ASSERT_EQ(op.value("state", ""), "succeeded") << op.dump() << "\n" << Logs();
  auto cfg = config::LoadRuntime(config_);
  ASSERT_TRUE(cfg);
  EXPECT_THAT(cfg->Mihomo.Profile, ::testing::StartsWith(root_ + "/data/workspace-profile-"));
  EXPECT_FALSE(cfg->Mihomo.ProfileOverlayDigest.empty());
  EXPECT_THAT(base::ReadFile(root_ + "/runtime/mihomo.yaml").value_or(""), HasSubstr("snapshot.example"));
  EXPECT_TRUE(base::FileExists(root_ + "/runtime/policy-workspace/base.json"));
  EXPECT_TRUE(gateway::StopConfig(base::Background(), config_));
}

TEST_F(WorkspaceE2E, TheCustomDNSPreviewRunsInTheHelperAndLeavesNothingBehind) {
  NIMBREL_REQUIRE_RIG();
  auto listing = [&] {
    std::set<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(root_ + "/runtime"))
      if (e.path().filename() != ".gateway-lifecycle.lock") names.insert(e.path().string());
    for (const auto& e : fs::directory_iterator(root_ + "/data")) names.insert(e.path().string());
    return names;
  };
  const auto before = listing();
  const std::string configBytes = base::ReadFile(config_).value();
  base::Json doc = {{"schema_version", 1}, {"enabled", true},
                    {"yaml", "hosts:\n  nas.home.example: 192.168.1.50\ndns:\n  nameserver-policy:\n    '+.corp.example': 10.1.1.1\n"}};
  Reply r = Post("/api/v1/custom-dns/preview", doc);
  ASSERT_EQ(r.status, 200) << r.body << "\n" << Logs();
  base::Json p = base::Json::parse(r.body);
  EXPECT_THAT(p.value("final_yaml", ""), HasSubstr("nas.home.example"));
  EXPECT_THAT(p.value("custom_yaml", ""), HasSubstr("nas.home.example"));
  bool hostChange = false;
  for (const auto& c : p["changes"]) hostChange |= c.value("field", "") == "hosts.nas.home.example";
  EXPECT_TRUE(hostChange) << p["changes"].dump();
  EXPECT_TRUE(p["blockers"].is_array());
  EXPECT_THAT(p["warnings"].dump(), HasSubstr("configuration preview only"));
  EXPECT_EQ(listing(), before);
  EXPECT_EQ(base::ReadFile(config_).value(), configBytes);

  // A document the configuration cannot take: answered, with the reason as a blocker.
  base::Json loop = {{"schema_version", 1}, {"enabled", true},
                     {"yaml", "dns:\n  nameserver:\n    - 192.168.50.1\n"}};
  Reply blocked = Post("/api/v1/custom-dns/preview", loop);
  ASSERT_EQ(blocked.status, 200) << blocked.body;
  EXPECT_FALSE(base::Json::parse(blocked.body)["blockers"].empty()) << blocked.body;
  EXPECT_EQ(listing(), before);

  // Another lifecycle action holds the gateway's lock: the preview fails at once.
  auto cfg = config::LoadRuntime(config_);
  ASSERT_TRUE(cfg);
  Reply busy;
  ASSERT_TRUE(runtime::WithLifecycleLock(*cfg, [&]() -> base::Status {
    busy = Post("/api/v1/custom-dns/preview", doc);
    return {};
  }));
  EXPECT_EQ(busy.status, 502) << busy.body;
  EXPECT_THAT(busy.body, HasSubstr("another gateway lifecycle operation is already running"));
  EXPECT_EQ(listing(), before);
}

}  // namespace
}  // namespace nimbrel::controlapi

int main(int argc, char** argv) { return nimbrel::rig::RunTestsInRig(argc, argv, {.net = true}); }
