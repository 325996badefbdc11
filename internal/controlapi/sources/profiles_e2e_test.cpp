// Real community profiles through the running product on the simulated Mac: imported through the
// control service (uploaded, and fetched over HTTPS from a public address of the rig's own network
// namespace, trusted through the system's certificate bundle replaced inside the rig's mount namespace
// only), applied to the stopped gateway, started, reloaded with another profile and stopped. What the
// proxy core then runs is read back through its own REST API.
#include <sys/mount.h>

#include <filesystem>
#include <map>
#include <mutex>

#include <gmock/gmock.h>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/controlapi/server/http_test_client.h"
#include "testing/tlstest/tls_test_server.h"
#include "testing/rig/product_fixture.h"
#include "testing/stubcore/core_config.h"

namespace nimbrel::controlapi {
namespace {

using testing::Fetch;
using testing::Reply;

constexpr const char* kPublic = "93.184.216.34";

std::string SourceDir() {
  const char* src = std::getenv("NIMBREL_SOURCE_DIR");
  return src ? src : ".";
}

std::string Sample(const std::string& name) {
  return base::ReadFile(SourceDir() + "/testing/stubcore/testdata/" + name).value_or("");
}

// The overlay adds a node, a group over it and a rule ahead of the profile's.
constexpr const char* kOverlay = R"(schema-version: 1
enabled: true
proxies: {add: [{name: overlay-node, type: direct}]}
proxy-groups: {add: [{name: Overlay, type: select, proxies: [overlay-node, DIRECT]}]}
rules: {prepend: ["DOMAIN-SUFFIX,intranet.test,Overlay"]}
)";

struct Case {
  const char* name;
  const char* first;   // uploaded, applied to the stopped gateway, started
  const char* second;  // fetched over HTTPS, applied to the running gateway
  bool overlay = false;
};

// The running product with a subscription host: it serves the samples by path, and any text a test
// puts in served_.
class SubscriptionE2E : public rig::ProductFixture {
 protected:
  SubscriptionE2E() : ProductFixture({.name = "profiles"}) {}

  void SetUp() override {
    ProductFixture::SetUp();
    if (root_.empty() || HasFatalFailure()) return;
    Shell(std::string("ip addr replace ") + kPublic + "/32 dev lo");
    ASSERT_TRUE(base::WriteFileAtomic(root_ + "/hosts", std::string("127.0.0.1 localhost\n") + kPublic + " sub.test\n", 0644));
    ASSERT_TRUE(base::WriteFileAtomic(root_ + "/ca.pem", pki_.caPEM, 0644));
    ASSERT_EQ(::mount((root_ + "/hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr), 0);
    ASSERT_EQ(::mount((root_ + "/ca.pem").c_str(), "/etc/ssl/certs/ca-certificates.crt", nullptr, MS_BIND, nullptr), 0);
    mounted_ = true;
    https_ = std::make_unique<nimbrel::testing::TestHTTPSServer>(
        pki_,
        [this](const nimbrel::testing::TestRequest& r) {
          nimbrel::testing::TestResponse resp;
          std::string path = r.target.substr(1, r.target.find('?') - 1);
          {
            std::lock_guard lock(mu_);
            auto it = served_.find(path);
            resp.body = it != served_.end() ? it->second : Sample(path);
          }
          if (resp.body.empty()) resp.status = "404 Not Found";
          return resp;
        },
        kPublic);
  }
  void TearDown() override {
    if (https_) https_->Stop();
    if (mounted_) {
      ::umount("/etc/ssl/certs/ca-certificates.crt");
      ::umount("/etc/hosts");
    }
    ProductFixture::TearDown();
  }

  std::string Logs() const { return ReadRoot("control.log") + ReadRoot("helper.log"); }
  Reply Call(const std::string& method, const std::string& path, std::vector<std::string> headers = {},
             std::string body = {}) {
    for (auto& h : auth()) headers.push_back(h);
    return Fetch({method, url(path), std::move(headers), std::move(body)});
  }
  static base::Json Body(const Reply& r) { return base::DecodeStrict(r.body).value_or(base::Json()); }

  Reply UploadText(const std::string& file, const std::string& text) {
    return Call("POST", "/api/v1/sources", {"Content-Type: multipart/form-data; boundary=B"},
                "--B\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\nUploaded " + file +
                    "\r\n--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + file + "\"\r\n\r\n" +
                    text + "\r\n--B--\r\n");
  }
  Reply FetchSource(const std::string& path) {
    std::string link = "https://sub.test:" + std::to_string(https_->Port()) + "/" + path + "?token=e2e";
    return Call("POST", "/api/v1/sources", {"Content-Type: application/json"},
                base::Marshal(base::Json{{"name", "Fetched " + path}, {"url", link}}));
  }
  std::string Upload(const std::string& sample) {
    Reply r = UploadText(std::filesystem::path(sample).filename().string(), Sample(sample));
    EXPECT_EQ(r.status, 201) << r.body;
    EXPECT_EQ(Body(r).value("valid", false), true) << r.body;
    return Body(r).value("id", "");
  }
  std::string Fetched(const std::string& sample) {
    Reply r = FetchSource(sample);
    EXPECT_EQ(r.status, 201) << r.body << Logs();
    EXPECT_EQ(Body(r).value("valid", false), true) << r.body;
    return Body(r).value("id", "");
  }
  void Apply(const std::string& id) {
    std::string revision = Body(Call("GET", "/api/v1/sources")).value("revision", "");
    Reply r = Call("POST", "/api/v1/sources/" + id + "/apply", {"If-Match: \"" + revision + "\""});
    ASSERT_EQ(r.status, 200) << r.body << Logs();
  }
  void Put(const std::string& path, const base::Json& body) {
    Reply current = Call("GET", path);
    ASSERT_EQ(current.status, 200) << current.body;
    Reply r = Call("PUT", path, {"Content-Type: application/json", "If-Match: " + current.Header("ETag")},
                   base::Marshal(body));
    ASSERT_EQ(r.status, 200) << r.body;
  }

  // The running core as its REST API shows it, reached with the address and secret of the
  // configuration the gateway wrote for it.
  base::Json Core(const std::string& path) {
    auto running = stubcore::LoadCoreConfig(root_ + "/runtime/mihomo.yaml");
    EXPECT_TRUE(running.ok()) << running.error().Message();
    if (!running.ok()) return {};
    Reply r = Fetch({"GET", "http://" + running->controller + path, {"Authorization: Bearer " + running->secret}});
    EXPECT_EQ(r.status, 200) << path << ": " << r.body;
    return Body(r);
  }

  // The profile's groups, rule providers and rules (in their order) are all in what the core runs,
  // beside what the gateway and the overlay add.
  void ExpectRunning(const std::string& sample, bool overlay) {
    SCOPED_TRACE(sample);
    auto profile = stubcore::ParseCoreConfig(Sample(sample));
    ASSERT_TRUE(profile.ok()) << profile.error().Message();
    std::vector<std::pair<std::string, std::string>> want;
    if (overlay) {
      profile->groups.push_back({"Overlay", "select", {}, {}});
      want.emplace_back("intranet.test", "Overlay");
    }
    for (const auto& rule : profile->rules) {
      auto f = stubcore::RuleFields(rule);
      bool match = base::ToUpperASCII(f[0]) == "MATCH";
      want.emplace_back(match ? "" : f[1], match ? f[1] : f[2]);
    }

    base::Json proxies = Core("/proxies")["proxies"];
    for (const auto& g : profile->groups) {
      ASSERT_TRUE(proxies.contains(g.name)) << g.name;
      EXPECT_TRUE(proxies[g.name].contains("all")) << g.name << " is a group";
    }
    base::Json sets = Core("/providers/rules")["providers"];
    for (const auto& p : profile->rule_providers) {
      ASSERT_TRUE(sets.contains(p.name)) << p.name;
      EXPECT_EQ(sets[p.name].value("behavior", ""), p.behavior) << p.name;
    }
    base::Json rules = Core("/rules")["rules"];
    size_t at = 0;
    for (const auto& r : rules) {
      if (at < want.size() && r.value("payload", "") == want[at].first && r.value("proxy", "") == want[at].second) ++at;
    }
    EXPECT_EQ(at, want.size()) << "rule " << (at < want.size() ? want[at].first + "," + want[at].second : "")
                               << " missing or out of order in " << rules.dump();
  }

  nimbrel::testing::TestPKI pki_{{"sub.test"}};
  std::unique_ptr<nimbrel::testing::TestHTTPSServer> https_;
  bool mounted_ = false;
  std::mutex mu_;
  std::map<std::string, std::string> served_;
};

class ProfilesE2E : public SubscriptionE2E, public ::testing::WithParamInterface<Case> {};

// YAML that the reader refuses, at the end of an ordinary profile, whether uploaded or fetched: the
// source is kept as invalid with the reader's message, and the service goes on answering.
TEST_F(SubscriptionE2E, RefusedYAMLIsReportedAndTheServiceKeepsServing) {
  NIMBREL_REQUIRE_RIG();
  const std::string profile = Sample("profiles/providers-tun.yaml");
  const struct {
    const char* file;
    std::string tail;
    const char* message;
  } cases[] = {
      {"tab-after-key.yaml", "k: v\n? x:\t:\n", "mapping values are not allowed in this context"},
      {"long-plain-key.yaml", std::string(1100, 'a') + "\n" + std::string(1100, 'b') + ": v\n",
       "could not find expected ':'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    {
      std::lock_guard lock(mu_);
      served_[c.file] = profile + c.tail;
    }
    for (const Reply& r : {UploadText(c.file, profile + c.tail), FetchSource(c.file)}) {
      ASSERT_EQ(r.status, 201) << r.body << Logs();
      EXPECT_EQ(Body(r).value("valid", true), false) << r.body;
      EXPECT_THAT(Body(r).value("validation", ""), ::testing::HasSubstr(c.message)) << r.body;
      EXPECT_THAT(Body(r).value("validation", ""), ::testing::HasSubstr("yaml: line ")) << r.body;
      Reply list = Call("GET", "/api/v1/sources");
      EXPECT_EQ(list.status, 200) << list.body << Logs();
    }
  }
}

TEST_P(ProfilesE2E, ImportApplyStartReloadStop) {
  NIMBREL_REQUIRE_RIG();
  const Case& c = GetParam();
  if (c.overlay) Put("/api/v1/profile-overlay", {{"yaml", kOverlay}});
  std::string first = Upload(c.first);
  std::string second = Fetched(c.second);
  ASSERT_FALSE(first.empty() || second.empty());

  ASSERT_NO_FATAL_FAILURE(Apply(first));
  Reply started = post("/api/v1/gateway/start", "profiles-start");
  ASSERT_EQ(started.status, 202) << started.body;
  base::Json done = finished("profiles-start");
  ASSERT_EQ(done.value("state", ""), "succeeded") << done.dump() << Logs();
  ExpectRunning(c.first, c.overlay);

  ASSERT_NO_FATAL_FAILURE(Apply(second));
  ExpectRunning(c.second, c.overlay);

  Reply stopped = post("/api/v1/gateway/stop", "profiles-stop");
  ASSERT_EQ(stopped.status, 202) << stopped.body;
  EXPECT_EQ(finished("profiles-stop").value("state", ""), "succeeded") << Logs();
  EXPECT_EQ(MacState(), before_);
}

INSTANTIATE_TEST_SUITE_P(
    Profiles, ProfilesE2E,
    ::testing::Values(Case{"ProvidersTun", "profiles/providers-tun.yaml", "profiles/anchors-flow-rulesets.yaml"},
                      Case{"AnchorsWithOverlay", "profiles/anchors-flow-rulesets.yaml",
                           "forms/merge-forms.yaml", true},
                      Case{"MergeForms", "forms/merge-forms.yaml", "profiles/providers-tun.yaml"}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nimbrel::controlapi

int main(int argc, char** argv) { return nimbrel::rig::RunTestsInRig(argc, argv, {.net = true}); }
