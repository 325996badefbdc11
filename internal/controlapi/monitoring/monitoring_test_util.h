// The room's test fixture: a served control service with the monitoring routes, a stand-in core with
// a live control file, and a gateway configuration that addresses the core.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/controlapi/monitoring/monitoring.h"
#include "internal/controlapi/server/http_test_client.h"
#include "internal/controlapi/server/serving_test_util.h"
#include "testing/stubcore/harness.h"

namespace nimbrel::controlapi {

// Gives a test its own temporary folder and runs a stub core and a served control service out of
// it. StartCore records the controller address and mixed port, WriteConfig copies them into the
// sample configuration, and StartServer passes the service the path of that file. A test that
// needs a live core therefore calls them in that order, while one without a core skips StartCore
// and gets a closed port. Requests then go through call, and json and expectError examine the
// reply.
class MonitoringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "nimbrel-monitoring-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so it needs a writable string and not a literal.
    dir_ = ::mkdtemp(tmpl.data());
    control_ = dir_ + "/control.json";
    // An empty object is written first, so the control file exists before StartCore hands its path
    // to the core.
    Control(base::Json::object());
  }
  void TearDown() override {
    // The service and the core are ended before their folder is removed, since both were started
    // on files inside it.
    server_.Stop();
    core_.reset();
    std::filesystem::remove_all(dir_);
  }

  // The stand-in core on `yaml` with a mixed port; its controller address is read back from its log.
  void StartCore(const std::string& yaml) {
    mixedPort_ = testing::FreePort();
    std::string file = dir_ + "/core.yaml";
    // Port 0 lets the system pick the controller port, which is why the address must be learnt
    // after the start. The secret has to equal the one WriteConfig puts in the gateway
    // configuration.
    std::string text = "external-controller: 127.0.0.1:0\nsecret: s3cret\nmixed-port: " + std::to_string(mixedPort_) +
                       "\n" + yaml;
    // A failed ASSERT leaves just this helper, and the calling test runs on with the failure
    // recorded.
    ASSERT_TRUE(base::WriteFileAtomic(file, text, 0640).ok());
    auto p = stubcore::StubcoreProcess::Start(dir_, file, dir_ + "/core.log", {{"STUBCORE_CONTROL", control_}, {"STUBCORE_SERVE_MIXED", "1"}});
    ASSERT_TRUE(p.ok()) << p.error().Message();
    core_ = std::move(*p);
    auto api = core_->WaitForAPI();
    ASSERT_TRUE(api.ok()) << api.error().Message();
    apiAddr_ = *api;
    // An answering controller does not prove that the proxy port is open, so its log line is
    // awaited as well.
    ASSERT_TRUE(core_->WaitForLog("Mixed(http+socks) proxy listening at: ", std::chrono::seconds(10)).ok());
  }

  void Control(const base::Json& j) { ASSERT_TRUE(base::WriteFileAtomic(control_, j.dump(), 0600).ok()); }

  // The sample configuration pointed at the core (or at a closed port before StartCore), its
  // runtime folder in the test's folder; `edit` rewrites further "key: value" lines.
  void WriteConfig(const std::vector<std::pair<std::string, std::string>>& edit = {}) {
    auto text = base::ReadFile(std::string(std::getenv("NIMBREL_SOURCE_DIR")) + "/examples/config.example.yaml");
    ASSERT_TRUE(text.ok());
    std::string s = *text;
    std::vector<std::pair<std::string, std::string>> all = {
        {"api_addr", "\"" + (apiAddr_.empty() ? "127.0.0.1:1" : apiAddr_) + "\""},
        {"secret", "\"s3cret\""},
        {"mixed_port", std::to_string(mixedPort_ == 0 ? 1 : mixedPort_)},
        {"dir", "\"" + dir_ + "/runtime\""},
        {"file", "\"\""},
    };
    // Edits come after the defaults and are applied in order, so an edit of "mixed_port"
    // overwrites the value set just before it.
    all.insert(all.end(), edit.begin(), edit.end());
    for (const auto& [key, value] : all) {
      // The newline and two spaces match a key at exactly that indentation. If several sections
      // have the key, the first one in the file is changed.
      std::string prefix = "\n  " + key + ": ";
      size_t at = s.find(prefix);
      ASSERT_NE(at, std::string::npos) << key;
      at += prefix.size();
      // Everything up to the end of the line goes, a trailing comment included. On a last line
      // without a newline the count is huge and replace cuts it to the end of the text.
      s.replace(at, s.find('\n', at) - at, value);
    }
    ASSERT_TRUE(base::WriteFileAtomic(configPath(), s, 0600).ok());
  }

  void StartServer(MonitoringOptions o = {}, std::function<void(Server&)> prepare = {}) {
    Options opts;
    opts.ConfigPath = configPath();
    opts.StoreDir = dir_ + "/store";
    opts.Routes.push_back(MonitoringRoutes(std::move(o)));
    server_.Start(std::move(opts), prepare);
  }

  std::string configPath() const { return dir_ + "/config.yaml"; }

  testing::Reply call(std::string method, std::string_view path, std::string body = {}) {
    return server_.Call(std::move(method), path, {}, std::move(body));
  }
  base::Json json(const testing::Reply& r) {
    auto doc = base::DecodeStrict(r.body);
    EXPECT_TRUE(doc.ok()) << r.body;
    return doc.ok() ? *doc : base::Json();
  }
  void expectError(const testing::Reply& r, long status, std::string_view code, std::string_view message = {}) {
    EXPECT_EQ(r.status, status) << r.body;
    base::Json j = json(r);
    EXPECT_EQ(j["error"]["code"], code) << r.body;
    if (!message.empty()) {
      EXPECT_EQ(j["error"]["message"], message) << r.body;
    }
  }

  std::string dir_;
  std::string control_;
  std::string apiAddr_;
  // Zero means that no core was started, and WriteConfig then writes port 1.
  uint16_t mixedPort_ = 0;
  std::unique_ptr<stubcore::StubcoreProcess> core_;
  testing::ServedServer server_;
};

}  // namespace nimbrel::controlapi
