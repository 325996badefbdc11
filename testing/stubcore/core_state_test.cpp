/*
 * Drives a CoreState directly, with no HTTP server in between: a test builds one from YAML text
 * with Make, sends requests through Handle and checks the status or the parsed JSON. Switches that
 * change the state's behaviour travel through a control file, whose path the fixture puts into the
 * environment before the state exists. A test may rewrite that file between two requests to the
 * same object and expects the next request to follow the new contents. Tests of the selection
 * cache also call OpenCache, which Make leaves to them.
 */
#include "testing/stubcore/core_state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "internal/base/files.h"
#include "internal/mihomo/api/cache_db.h"

namespace nimbrel::stubcore {
namespace {

using base::Json;

// The folder name holds the process id and the test name, so test processes running side by side
// do not share files. STUBCORE_CONTROL belongs to the whole process, so two of these tests cannot
// run at once on threads of one process. The folder is both the home folder of the state and the
// place of the control file.
class CoreStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("stubcore-state-" + std::to_string(::getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what a crashed run with the same process id may have left; an old cache.db would
    // bring its selections back.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    // Only the path is set here. Until a test calls Control there is no such file, and the state
    // has to work without it.
    control_ = (dir_ / "control.json").string();
    ::setenv("STUBCORE_CONTROL", control_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("STUBCORE_CONTROL");
    std::filesystem::remove_all(dir_);
  }
  // Replaces the whole file, so switches from an earlier call are gone unless they are given
  // again. The assertion returns from this helper alone: a failed write fails the test but does
  // not stop it.
  void Control(const Json& j) { ASSERT_TRUE(base::WriteFileAtomic(control_, j.dump(), 0600).ok()); }

  // The second state a test makes gets the same home folder as the first, which is how a restart
  // of the core is played.
  std::unique_ptr<CoreState> Make(const std::string& yaml) {
    auto c = ParseCoreConfig(yaml);
    EXPECT_TRUE(c.ok()) << c.error().Message();
    return std::make_unique<CoreState>(*c, dir_.string());
  }

  std::filesystem::path dir_;
  std::string control_;
};

// The two groups list A and B in opposite order. A group with no selection stands at its first
// member, so the select group starts at A and Auto at B, and a mix-up between them shows.
constexpr const char* kConfig = R"(secret: s3cret
profile: {store-selected: true}
proxies:
  - {name: A, type: ss, udp: true}
  - {name: B, type: trojan}
proxy-groups:
  - {name: device/tv/default, type: select, proxies: [A, B]}
  - {name: Auto, type: url-test, proxies: [B, A]}
)";

constexpr const char* kAuth = "Bearer s3cret";

TEST_F(CoreStateTest, RefusesRequestsWithoutTheBearerSecret) {
  auto s = Make(kConfig);
  EXPECT_EQ(s->Handle("GET", "/version", "", "").status, 401);
  EXPECT_EQ(s->Handle("GET", "/version", "Bearer wrong", "").status, 401);
  // The bare secret is refused too: the header needs the "Bearer " prefix.
  EXPECT_EQ(s->Handle("GET", "/version", "s3cret", "").status, 401);
  auto ok = s->Handle("GET", "/version", kAuth, "");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(Json::parse(ok.body)["version"], "v1.19.0-stubcore");
}

TEST_F(CoreStateTest, GroupNamesTravelAsOneEscapedSegment) {
  auto s = Make(kConfig);
  EXPECT_EQ(s->Handle("PUT", "/proxies/device%2Ftv%2Fdefault", kAuth, R"({"name":"B"})").status, 204);
  // Unescaped, the slashes split the path and nothing matches.
  EXPECT_EQ(s->Handle("PUT", "/proxies/device/tv/default", kAuth, R"({"name":"A"})").status, 404);
  auto proxies = Json::parse(s->Handle("GET", "/proxies", kAuth, "").body)["proxies"];
  EXPECT_EQ(proxies["device/tv/default"]["now"], "B");
  EXPECT_EQ(proxies["device/tv/default"]["all"], Json({"A", "B"}));
  // Nothing selected B here; it is the first member Auto lists.
  EXPECT_EQ(proxies["Auto"]["now"], "B");
  EXPECT_EQ(proxies["A"]["type"], "Shadowsocks");
  // The configuration has no group of this name, so the state must add it by itself.
  EXPECT_TRUE(proxies.contains("GLOBAL"));
}

TEST_F(CoreStateTest, IncludeAllGroupsListEveryProxy) {
  auto s = Make("proxies:\n  - {name: A, type: ss}\n  - {name: B, type: ss}\n"
                "proxy-groups:\n  - {name: All, type: select, include-all: true, proxies: [B]}\n");
  // This configuration sets no secret, so an empty Authorization header is accepted.
  auto proxies = Json::parse(s->Handle("GET", "/proxies", "", "").body)["proxies"];
  // The members named in the group come first and are not repeated: [B] plus all of A and B gives
  // B, A.
  EXPECT_EQ(proxies["All"]["all"], Json({"B", "A"}));
}

// A name outside the group, a body that is not JSON and a group that is not of type select are all
// 400, while an unknown group is 404. The order of the table counts: its last row leaves the group
// at A, which the check after the ignored selection relies on.
TEST_F(CoreStateTest, SelectionAnswers) {
  auto s = Make(kConfig);
  struct Case {
    std::string target, body;
    int status;
  } cases[] = {
      {"/proxies/device%2Ftv%2Fdefault", R"({"name":"Nope"})", 400},
      {"/proxies/device%2Ftv%2Fdefault", "not json", 400},
      {"/proxies/Auto", R"({"name":"A"})", 400},
      {"/proxies/Missing", R"({"name":"A"})", 404},
      {"/proxies/device%2Ftv%2Fdefault", R"({"name":"A"})", 204},
  };
  for (const auto& c : cases) EXPECT_EQ(s->Handle("PUT", c.target, kAuth, c.body).status, c.status) << c.target << c.body;
  Control({{"select_fail", {"device/tv/default"}}});
  EXPECT_EQ(s->Handle("PUT", "/proxies/device%2Ftv%2Fdefault", kAuth, R"({"name":"B"})").status, 500);
  // This drops select_fail as well, or the next request would still get 500.
  Control({{"select_ignore", {"device/tv/default"}}});
  EXPECT_EQ(s->Handle("PUT", "/proxies/device%2Ftv%2Fdefault", kAuth, R"({"name":"B"})").status, 204);
  // The ignored selection was answered with 204 like a real one, so a caller can notice it only by
  // reading the group back.
  EXPECT_EQ(Json::parse(s->Handle("GET", "/proxies", kAuth, "").body)["proxies"]["device/tv/default"]["now"], "A");
}

// The inner scope ends the first state, and with it the lock OpenCache holds, before the file is
// read and a second state opens it. With the file still locked, the second state would keep its
// selections in memory only and "now" would be A, the first member.
TEST_F(CoreStateTest, SelectionsPersistInTheCacheFileAndComeBack) {
  {
    auto s = Make(kConfig);
    s->OpenCache();
    EXPECT_EQ(s->Handle("PUT", "/proxies/device%2Ftv%2Fdefault", kAuth, R"({"name":"B"})").status, 204);
  }
  auto entries = mihomo::ReadCacheFileBucket((dir_ / "cache.db").string(), "selected", std::chrono::milliseconds(50));
  ASSERT_TRUE(entries.ok()) << entries.error().Message();
  ASSERT_TRUE(entries->has_value());
  // The first star opens the Result, the second the optional inside it, which the assertions above
  // have checked in that order.
  EXPECT_EQ(**entries, (std::vector<mihomo::CacheEntry>{{"device/tv/default", "B", false}}));
  auto s = Make(kConfig);
  s->OpenCache();
  EXPECT_EQ(Json::parse(s->Handle("GET", "/proxies", kAuth, "").body)["proxies"]["device/tv/default"]["now"], "B");
}

// A negative delay in the control file stands for a failed test and gives 504, with -1 as with -4.
// A request without a timeout is 400 and an unknown proxy 404.
TEST_F(CoreStateTest, DelayTestsRecordHistory) {
  auto s = Make(kConfig);
  Control({{"delays", {{"A", 7}, {"B", -1}, {"Auto", -4}}}});
  // The address is percent-encoded here and plain in the requests below; both forms must be taken.
  auto ok = s->Handle("GET", "/proxies/A/delay?timeout=1000&url=https%3A%2F%2Fx.example%2F", kAuth, "");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(Json::parse(ok.body)["delay"], 7);
  EXPECT_EQ(s->Handle("GET", "/proxies/B/delay?timeout=20&url=https://x.example/", kAuth, "").status, 504);
  EXPECT_EQ(s->Handle("GET", "/proxies/Auto/delay?timeout=20&url=https://x.example/", kAuth, "").status, 504);
  EXPECT_EQ(s->Handle("GET", "/proxies/B/delay?url=https://x.example/", kAuth, "").status, 400);
  EXPECT_EQ(s->Handle("GET", "/proxies/Z/delay?timeout=20&url=https://x.example/", kAuth, "").status, 404);
  auto proxies = Json::parse(s->Handle("GET", "/proxies", kAuth, "").body)["proxies"];
  EXPECT_EQ(proxies["A"]["history"].back()["delay"], 7);
  EXPECT_EQ(proxies["B"]["alive"], false);
  // A failed test is recorded as well, with delay 0, so the history tells a failure from a proxy
  // that was never tested.
  EXPECT_EQ(proxies["Auto"]["history"].back()["delay"], 0);
}

// The control file goes on listing c1 after the DELETE, so the state has to remember closed ids
// and leave them out. The second DELETE then finds nothing and gets 404.
TEST_F(CoreStateTest, ConnectionsCloseOnce) {
  auto s = Make(kConfig);
  Control({{"connections", {{{"id", "c1"}, {"upload", 3}, {"download", 4}}, {{"id", "c2"}, {"upload", 1}, {"download", 1}}}}});
  auto list = Json::parse(s->Handle("GET", "/connections", kAuth, "").body);
  // The sum over the listed connections: 3 + 1.
  EXPECT_EQ(list["uploadTotal"], 4);
  EXPECT_EQ(list["connections"].size(), 2u);
  EXPECT_EQ(s->Handle("DELETE", "/connections/c1", kAuth, "").status, 204);
  EXPECT_EQ(s->Handle("DELETE", "/connections/c1", kAuth, "").status, 404);
  EXPECT_EQ(Json::parse(s->Handle("GET", "/connections", kAuth, "").body)["connections"].size(), 1u);
}

TEST_F(CoreStateTest, GrowingConnectionsCountUpBetweenReadings) {
  auto s = Make(kConfig);
  Control({{"connections",
            {{{"id", "g"}, {"upload", 100}, {"download", 10}, {"grow", {{"upload", 1000}, {"download", 50000}}}},
             {{"id", "still"}, {"upload", 7}, {"download", 7}}}}});
  auto first = Json::parse(s->Handle("GET", "/connections", kAuth, "").body)["connections"];
  // The "grow" entry is an instruction to the state and must not reach the client.
  EXPECT_FALSE(first[0].contains("grow"));
  // The sleep lasts at least 300 ms, in which 1000 and 50000 a second add about 300 and 15000. The
  // checks ask for 250 and 12500, a quarter of a second's growth, and set no upper bound because a
  // busy machine may sleep longer.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto second = Json::parse(s->Handle("GET", "/connections", kAuth, "").body)["connections"];
  EXPECT_GE(second[0]["upload"].get<int64_t>(), first[0]["upload"].get<int64_t>() + 250);
  EXPECT_GE(second[0]["download"].get<int64_t>(), first[0]["download"].get<int64_t>() + 12500);
  EXPECT_EQ(second[1]["upload"], 7);
}

// The device policy's rules as the gateway writes them: a device's own rule on an inline rule set
// before its dedicated exit, and everyone else on the global rules.
constexpr const char* kDeviceRules = R"(secret: s3cret
proxies:
  - {name: A, type: ss}
  - {name: B, type: trojan}
proxy-groups:
  - {name: device/tv/default, type: select, proxies: [B, A]}
  - {name: Proxy, type: select, proxies: [A, B]}
rule-providers:
  nimbrel-ruleset-ai: {type: inline, behavior: classical, payload: ["DOMAIN-SUFFIX,anthropic.com", "DST-PORT,123"]}
  nimbrel-ruleset-media: {type: inline, behavior: domain, payload: ["+.media.test", ".only-below.test"]}
  nimbrel-ruleset-nets: {type: inline, behavior: ipcidr, payload: ["203.0.113.0/24"]}
rules:
  - AND,((SRC-IP-CIDR,192.168.50.10/32),(RULE-SET,nimbrel-ruleset-ai)),A
  - AND,((SRC-IP-CIDR,192.168.50.10/32),(RULE-SET,nimbrel-ruleset-media)),REJECT
  - SRC-IP-CIDR,192.168.50.10/32,device/tv/default
  - RULE-SET,nimbrel-ruleset-nets,DIRECT
  - DOMAIN-KEYWORD,direct-me,DIRECT
  - MATCH,Proxy
)";

// Sends flows through the rules by way of the connections list. The records carry no chain and no
// rule, which makes the state fill them in from the metadata.
TEST_F(CoreStateTest, ConnectionsWithoutAChainAreRoutedByTheRules) {
  auto s = Make(kDeviceRules);
  struct Case {
    const char* host;
    const char* source;
    const char* destination;
    const char* port;
    Json chains;
    const char* rule;
    const char* payload;
  };
  const Case cases[] = {
      {"api.anthropic.com", "192.168.50.10", "", "443", {"A"}, "AND", "((SRC-IP-CIDR,192.168.50.10/32),(RULE-SET,nimbrel-ruleset-ai))"},
      {"", "192.168.50.10", "198.51.100.1", "123", {"A"}, "AND", "((SRC-IP-CIDR,192.168.50.10/32),(RULE-SET,nimbrel-ruleset-ai))"},
      {"www.media.test", "192.168.50.10", "", "443", {"REJECT"}, "AND", "((SRC-IP-CIDR,192.168.50.10/32),(RULE-SET,nimbrel-ruleset-media))"},
      {"media.test", "192.168.50.10", "", "443", {"REJECT"}, "AND", "((SRC-IP-CIDR,192.168.50.10/32),(RULE-SET,nimbrel-ruleset-media))"},
      // ".x" in a domain set is only the names below x.
      {"only-below.test", "192.168.50.10", "", "443", {"B", "device/tv/default"}, "SrcIPCIDR", "192.168.50.10/32"},
      {"example.com", "192.168.50.10", "", "443", {"B", "device/tv/default"}, "SrcIPCIDR", "192.168.50.10/32"},
      // Another device's traffic never takes the tv's rules.
      {"api.anthropic.com", "192.168.50.11", "", "443", {"A", "Proxy"}, "Match", ""},
      {"", "192.168.50.11", "203.0.113.9", "443", {"DIRECT"}, "RuleSet", "nimbrel-ruleset-nets"},
      {"a.direct-me.test", "192.168.50.11", "", "443", {"DIRECT"}, "DomainKeyword", "direct-me"},
  };
  Json records = Json::array();
  for (size_t i = 0; i < std::size(cases); ++i) {
    records.push_back({{"id", "c" + std::to_string(i)},
                       {"metadata", {{"network", "tcp"}, {"host", cases[i].host}, {"sourceIP", cases[i].source},
                                     {"destinationIP", cases[i].destination}, {"destinationPort", cases[i].port}}}});
  }
  // A record that brings its own chain keeps it.
  records.push_back({{"id", "fixed"}, {"metadata", {{"sourceIP", "192.168.50.10"}}}, {"chains", {"HK-01"}}, {"rule", "Match"}});
  Control({{"connections", records}});
  auto list = Json::parse(s->Handle("GET", "/connections", kAuth, "").body)["connections"];
  // Must stop the test on a mismatch, since the loop below indexes the list by case.
  ASSERT_EQ(list.size(), std::size(cases) + 1);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(list[i].dump());
    EXPECT_EQ(list[i]["chains"], cases[i].chains);
    EXPECT_EQ(list[i]["rule"], cases[i].rule);
    EXPECT_EQ(list[i]["rulePayload"], cases[i].payload);
  }
  // By the rules this source would get B through device/tv/default, so HK-01 proves that the
  // record's own chain was kept.
  EXPECT_EQ(list.back()["chains"], Json::array({"HK-01"}));

  // A new selection of the device's group moves its unmatched traffic at once.
  ASSERT_EQ(s->Handle("PUT", "/proxies/device%2Ftv%2Fdefault", kAuth, R"({"name":"A"})").status, 204);
  // The control file has not changed since the first listing, so an answer stored then and sent
  // again would fail here.
  list = Json::parse(s->Handle("GET", "/connections", kAuth, "").body)["connections"];
  // Row 5 is example.com from the device, which was B through the same group before the selection.
  EXPECT_EQ(list[5]["chains"], Json::array({"A", "device/tv/default"}));
}

TEST_F(CoreStateTest, ListsTheRulesInOrderWithTheirTargets) {
  // The rules can be appended because kConfig ends with a newline at the top level. The first one
  // has blanks around its payload, which must be trimmed to "ads", and the third a trailing
  // no-resolve, which must not end up as the target.
  auto s = Make(std::string(kConfig) + "rules:\n  - \"RULE-SET, ads ,Auto\"\n  - DOMAIN-SUFFIX,tv.test,device/tv/default\n"
                                       "  - IP-CIDR,10.0.0.0/8,DIRECT,no-resolve\n  - MATCH,Auto\n"
                                       "rule-providers: {ads: {type: http, behavior: domain, url: https://r.test/a}}\n");
  Reply r = s->Handle("GET", "/rules", kAuth, "");
  ASSERT_EQ(r.status, 200);
  Json rules = Json::parse(r.body)["rules"];
  ASSERT_EQ(rules.size(), 4u);
  const Json want[] = {{{"type", "RuleSet"}, {"payload", "ads"}, {"proxy", "Auto"}},
                       {{"type", "DomainSuffix"}, {"payload", "tv.test"}, {"proxy", "device/tv/default"}},
                       {{"type", "IPCIDR"}, {"payload", "10.0.0.0/8"}, {"proxy", "DIRECT"}},
                       {{"type", "Match"}, {"payload", ""}, {"proxy", "Auto"}}};
  for (size_t i = 0; i < rules.size(); ++i) {
    // Compares the wanted keys alone, so the answer may carry further fields. A wanted key that is
    // absent reads as null and fails.
    for (const auto& [key, value] : want[i].items()) EXPECT_EQ(rules[i][key], value) << i << " " << key;
  }
}

}  // namespace
}  // namespace nimbrel::stubcore
