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

class CoreStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("stubcore-state-" + std::to_string(::getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    control_ = (dir_ / "control.json").string();
    ::setenv("STUBCORE_CONTROL", control_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("STUBCORE_CONTROL");
    std::filesystem::remove_all(dir_);
  }
  void Control(const Json& j) { ASSERT_TRUE(base::WriteFileAtomic(control_, j.dump(), 0600).ok()); }

  std::unique_ptr<CoreState> Make(const std::string& yaml) {
    auto c = ParseCoreConfig(yaml);
    EXPECT_TRUE(c.ok()) << c.error().Message();
    return std::make_unique<CoreState>(*c, dir_.string());
  }

  std::filesystem::path dir_;
  std::string control_;
};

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
  EXPECT_EQ(proxies["Auto"]["now"], "B");
  EXPECT_EQ(proxies["A"]["type"], "Shadowsocks");
  EXPECT_TRUE(proxies.contains("GLOBAL"));
}

TEST_F(CoreStateTest, IncludeAllGroupsListEveryProxy) {
  auto s = Make("proxies:\n  - {name: A, type: ss}\n  - {name: B, type: ss}\n"
                "proxy-groups:\n  - {name: All, type: select, include-all: true, proxies: [B]}\n");
  auto proxies = Json::parse(s->Handle("GET", "/proxies", "", "").body)["proxies"];
  EXPECT_EQ(proxies["All"]["all"], Json({"B", "A"}));
}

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
  Control({{"select_ignore", {"device/tv/default"}}});
  EXPECT_EQ(s->Handle("PUT", "/proxies/device%2Ftv%2Fdefault", kAuth, R"({"name":"B"})").status, 204);
  EXPECT_EQ(Json::parse(s->Handle("GET", "/proxies", kAuth, "").body)["proxies"]["device/tv/default"]["now"], "A");
}

TEST_F(CoreStateTest, SelectionsPersistInTheCacheFileAndComeBack) {
  {
    auto s = Make(kConfig);
    s->OpenCache();
    EXPECT_EQ(s->Handle("PUT", "/proxies/device%2Ftv%2Fdefault", kAuth, R"({"name":"B"})").status, 204);
  }
  auto entries = mihomo::ReadCacheFileBucket((dir_ / "cache.db").string(), "selected", std::chrono::milliseconds(50));
  ASSERT_TRUE(entries.ok()) << entries.error().Message();
  ASSERT_TRUE(entries->has_value());
  EXPECT_EQ(**entries, (std::vector<mihomo::CacheEntry>{{"device/tv/default", "B", false}}));
  auto s = Make(kConfig);
  s->OpenCache();
  EXPECT_EQ(Json::parse(s->Handle("GET", "/proxies", kAuth, "").body)["proxies"]["device/tv/default"]["now"], "B");
}

TEST_F(CoreStateTest, DelayTestsRecordHistory) {
  auto s = Make(kConfig);
  Control({{"delays", {{"A", 7}, {"B", -1}}}});
  auto ok = s->Handle("GET", "/proxies/A/delay?timeout=1000&url=https%3A%2F%2Fx.example%2F", kAuth, "");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(Json::parse(ok.body)["delay"], 7);
  EXPECT_EQ(s->Handle("GET", "/proxies/B/delay?timeout=20&url=https://x.example/", kAuth, "").status, 504);
  EXPECT_EQ(s->Handle("GET", "/proxies/B/delay?url=https://x.example/", kAuth, "").status, 400);
  EXPECT_EQ(s->Handle("GET", "/proxies/Z/delay?timeout=20&url=https://x.example/", kAuth, "").status, 404);
  auto proxies = Json::parse(s->Handle("GET", "/proxies", kAuth, "").body)["proxies"];
  EXPECT_EQ(proxies["A"]["history"].back()["delay"], 7);
  EXPECT_EQ(proxies["B"]["alive"], false);
}

TEST_F(CoreStateTest, ConnectionsCloseOnce) {
  auto s = Make(kConfig);
  Control({{"connections", {{{"id", "c1"}, {"upload", 3}, {"download", 4}}, {{"id", "c2"}, {"upload", 1}, {"download", 1}}}}});
  auto list = Json::parse(s->Handle("GET", "/connections", kAuth, "").body);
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
  EXPECT_FALSE(first[0].contains("grow"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto second = Json::parse(s->Handle("GET", "/connections", kAuth, "").body)["connections"];
  EXPECT_GE(second[0]["upload"].get<int64_t>(), first[0]["upload"].get<int64_t>() + 250);
  EXPECT_GE(second[0]["download"].get<int64_t>(), first[0]["download"].get<int64_t>() + 12500);
  EXPECT_EQ(second[1]["upload"], 7);
}

}  // namespace
}  // namespace nimbrel::stubcore
