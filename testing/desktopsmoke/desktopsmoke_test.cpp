/*
 * Runs a real server on a temporary store folder and checks the smoke routes through HTTP,
 * comparing both the replies and the fixture file left behind. A test calls Start first, choosing
 * whether the routes are added, then may write the fixture file, since it is read anew for each
 * request. The store folder check is tested on its own, without a server, under a temporary HOME.
 */
#include "testing/desktopsmoke/desktopsmoke.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "internal/base/files.h"
#include "internal/controlapi/server/http_test_client.h"
#include "internal/controlapi/server/serving_test_util.h"

namespace nimbrel::desktopsmoke {
namespace {

namespace fs = std::filesystem;
using controlapi::testing::Fetch;
using controlapi::testing::Reply;

class DesktopSmoke : public ::testing::Test {
 protected:
  void Start(bool fixture) {
    // mkdtemp overwrites the X characters in place, so the template has to be a writable array.
    char tmpl[] = "/tmp/nimbrel-smoke-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    controlapi::Options o;
    o.ConfigPath = dir_ + "/config.yaml";
    o.StoreDir = dir_ + "/store";
    if (fixture) AddDesktopSmokeRoutes(o);
    server_.Start(std::move(o));
  }
  // The server stops before its folder is removed, so it is not serving from deleted files.
  void TearDown() override {
    server_.Stop();
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  Reply call(std::string method, std::string path, std::string body = {}) {
    return server_.Call(std::move(method), path, {}, std::move(body));
  }
  // Dereferences both results unchecked: call it only once the file exists and holds valid JSON.
  base::Json fixture() { return *base::DecodeStrict(*base::ReadFile(dir_ + "/store/desktop-smoke.json")); }

  std::string dir_;
  controlapi::testing::ServedServer server_;
};

TEST_F(DesktopSmoke, AnswersFromTheFixtureAndRecordsEveryChange) {
  Start(true);
  // Sets no "login" key, so the first GET below shows the default.
  ASSERT_TRUE(base::WriteFileAtomic(dir_ + "/store/desktop-smoke.json",
                                    R"({"release":{"tag_name":"v9.0.0","html_url":"x"},"uninstall":"cancel"})", 0600)
                  .ok());

  Reply lifecycle = call("POST", "/api/v1/desktop-smoke/lifecycle",
                         R"({"executable":"/bin/launchctl","arguments":["kickstart","gui/501/com.nimbrel.control"]})");
  EXPECT_EQ(lifecycle.status, 200) << lifecycle.body;
  EXPECT_EQ(call("GET", "/api/v1/desktop-smoke/login").body, "{\"state\":\"disabled\"}\n");
  EXPECT_EQ(call("PUT", "/api/v1/desktop-smoke/login", R"({"enabled":true})").status, 200);
  EXPECT_EQ(call("GET", "/api/v1/desktop-smoke/login").body, "{\"state\":\"enabled\"}\n");
  EXPECT_EQ(call("GET", "/api/v1/desktop-smoke/release").body, "{\"tag_name\":\"v9.0.0\",\"html_url\":\"x\"}\n");
  EXPECT_EQ(call("POST", "/api/v1/desktop-smoke/uninstall", R"({"mode":"keep-data"})").body, "{\"outcome\":\"cancel\"}\n");

  base::Json calls = fixture()["calls"];
  // Of the six requests above, only the POST and PUT ones are recorded; the three GETs add
  // nothing.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0]["lifecycle"]["arguments"][0], "kickstart");
  EXPECT_EQ(calls[1]["login"], true);
  EXPECT_EQ(calls[2]["uninstall"], "keep-data");

  // In turn: an executable that is not a string, an unknown field and a missing mode.
  for (auto [path, body] : {std::pair{"/api/v1/desktop-smoke/lifecycle", R"({"executable":1})"},
                            {"/api/v1/desktop-smoke/lifecycle", R"({"executable":"x","other":1})"},
                            {"/api/v1/desktop-smoke/uninstall", R"({})"}}) {
    EXPECT_EQ(call("POST", path, body).status, 400) << path << " " << body;
  }
  EXPECT_EQ(call("PUT", "/api/v1/desktop-smoke/login", R"({"enabled":"yes"})").status, 400);
  // Without credentials nothing is answered.
  EXPECT_EQ(Fetch({"GET", server_.URL("/api/v1/desktop-smoke/login")}).status, 401);
}

// The request itself is valid, so the 500 comes from the "lifecycle_error" flag alone.
TEST_F(DesktopSmoke, AFailingFixtureCommandIsAFailedCall) {
  Start(true);
  ASSERT_TRUE(base::WriteFileAtomic(dir_ + "/store/desktop-smoke.json", R"({"lifecycle_error":true})", 0600).ok());
  EXPECT_EQ(call("POST", "/api/v1/desktop-smoke/lifecycle", R"({"executable":"/bin/launchctl","arguments":[]})").status, 500);
}

TEST_F(DesktopSmoke, WithoutTheFixtureTheRoutesDoNotExist) {
  Start(false);
  Reply r = call("GET", "/api/v1/desktop-smoke/login");
  EXPECT_EQ(r.status, 404);
  // The file would appear only through a recorded request, so its absence shows that no fixture
  // ran.
  EXPECT_FALSE(fs::exists(dir_ + "/store/desktop-smoke.json"));
}

// HOME points to a temporary folder, so the default store folder is resolved there and the real
// one is not touched.
TEST(DesktopSmokeStore, RefusesTheUsersRealFolder) {
  char tmpl[] = "/tmp/nimbrel-smoke-home-XXXXXX";
  std::string home = ::mkdtemp(tmpl);
  const char* old = std::getenv("HOME");
  // Copied because setenv may invalidate the pointer that getenv returned.
  std::string saved = old ? old : "";
  ::setenv("HOME", home.c_str(), 1);
  std::string real = home + "/Library/Application Support/Nimbrel";
  fs::create_directories(real);
  // The link's path differs as text, so only the file system comparison can refuse it.
  fs::create_directory_symlink(real, home + "/link");
  EXPECT_FALSE(CheckDesktopSmokeStore("").ok());
  EXPECT_FALSE(CheckDesktopSmokeStore(real).ok());
  EXPECT_FALSE(CheckDesktopSmokeStore(real + "/").ok());
  EXPECT_FALSE(CheckDesktopSmokeStore(home + "/Library/./Application Support/Nimbrel").ok());
  EXPECT_FALSE(CheckDesktopSmokeStore(home + "/link").ok());
  // This folder is never created: a path that does not exist is accepted as long as it is not the
  // default one.
  EXPECT_TRUE(CheckDesktopSmokeStore(home + "/smoke").ok());
  ::setenv("HOME", saved.c_str(), 1);
  fs::remove_all(home);
}

}  // namespace
}  // namespace nimbrel::desktopsmoke
