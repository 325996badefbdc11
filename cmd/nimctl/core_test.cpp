// The core views against the running stand-in proxy core, through the real REST client.
#include <gmock/gmock.h>

#include "cmd/nimctl/test_util.h"
#include "testing/stubcore/harness.h"

namespace nimbrel::nimctl {
namespace {

using ::testing::HasSubstr;

// Port 0 lets the system pick a free port, so the address is known only once the core is running.
// The nimbrel/mac-global group, also listed as a member of Proxy, gives the policies view
// something to leave out in both places. The two payload entries of ads are what the provider view
// later counts.
constexpr const char* kCore = R"(external-controller: 127.0.0.1:0
secret: s3cret
proxies:
  - {name: A, type: ss, udp: true}
  - {name: B, type: trojan}
proxy-providers:
  sub: {type: http, url: "https://example.com/sub"}
rule-providers:
  ads: {type: inline, behavior: domain, payload: [a.example, b.example]}
proxy-groups:
  - {name: Proxy, type: select, proxies: [A, B, nimbrel/mac-global]}
  - {name: nimbrel/mac-global, type: select, proxies: [DIRECT, A]}
rules:
  - MATCH,Proxy
)";

// Setup order matters: the core's files are written, the core is started, its address is awaited,
// and only then can the tool's configuration point to it.
class CoreViewsTest : public NimctlTest {
 protected:
  void SetUp() override {
    // Goes first so that the assignments below have the last word over what the base fixture
    // installs.
    NimctlTest::SetUp();
    // The real REST client, not the fixture's unreachable core.
    fetchProxyGroups = mihomo::FetchProxyGroups;
    selectProxyGroup = mihomo::SelectProxyGroup;
    fetchConnections = mihomo::FetchConnections;
    fetchProviders = mihomo::FetchProviders;
    updateProxyProvider = mihomo::UpdateProxyProvider;

    // The core receives this path through its environment. The test rewrites the file later to
    // change what the running core reports.
    control_ = dir_ + "/control.json";
    ASSERT_TRUE(base::WriteFileAtomic(control_, "{}", 0600));
    ASSERT_TRUE(base::WriteFileAtomic(dir_ + "/core.yaml", kCore, 0640));
    auto p = stubcore::StubcoreProcess::Start(dir_, dir_ + "/core.yaml", dir_ + "/core.log",
                                              {{"STUBCORE_CONTROL", control_}});
    ASSERT_TRUE(p) << p.error().Message();
    core_ = std::move(*p);
    auto api = core_->WaitForAPI();
    ASSERT_TRUE(api) << api.error().Message();
    WriteConfig("");
    std::string text = *base::ReadFile(configPath_);
    // 8 is the length of "mihomo:\n", so the key is replaced by itself plus two settings beneath
    // it. If the key were missing, replace would throw, because find returns npos.
    text.replace(text.find("mihomo:\n"), 8, "mihomo:\n  api_addr: \"" + *api + "\"\n  secret: \"s3cret\"\n");
    ASSERT_TRUE(base::WriteFileAtomic(configPath_, text, 0644));
  }
  void TearDown() override {
    // The core goes before the base cleanup because its configuration, log and control file live
    // under dir_.
    core_.reset();
    NimctlTest::TearDown();
  }

  std::string control_;
  std::unique_ptr<stubcore::StubcoreProcess> core_;
};

// The steps build on each other: the selection and the connection set up early are still in effect
// for the later views.
TEST_F(CoreViewsTest, PoliciesSelectionConnectionsAndProviders) {
  // The core's own GLOBAL group is listed; the local Mac routing group and its member are not.
  EXPECT_EQ(Run({"policies"}).out,
            "GLOBAL (Selector): DIRECT\n  * DIRECT\n    REJECT\n    A\n    B\n    Proxy\n"
            "Proxy (Selector): A\n  * A\n    B\n");

  Outcome selected = Run({"policy-select", "--group", "Proxy", "--policy", "B"});
  ASSERT_EQ(selected.code, 0) << selected.err;
  // Reading the groups again shows that the selection was stored by the core and not just accepted
  // by the command.
  EXPECT_THAT(Run({"policies", "--format", "json"}).out,
            HasSubstr("    {\n      \"name\": \"Proxy\",\n      \"type\": \"Selector\",\n      \"selected\": "
            "\"B\",\n      \"options\": [\n        \"A\",\n        \"B\"\n      ]\n    }\n  ]\n}\n"));

  ASSERT_TRUE(base::WriteFileAtomic(
      control_,
      R"({"connections": [{"id": "c1", "upload": 10, "download": 20, "chains": ["B", "Proxy"], "rule": "MATCH",
          "rulePayload": "", "start": "2026-01-01T00:00:00Z",
          "metadata": {"host": "example.com", "destinationPort": "443"}}]})",
      0600));
  EXPECT_EQ(Run({"connections"}).out,
            "Connections: 1\nUpload total: 10 bytes\nDownload total: 20 bytes\nc1 example.com:443 B -> Proxy MATCH\n");

  // Only the start of the line for sub is compared, leaving its proxy count and update time open.
  Outcome providers = Run({"providers"});
  EXPECT_THAT(providers.out, HasSubstr("sub (Proxy/HTTP): "));
  EXPECT_THAT(providers.out, HasSubstr("Rule providers: 1\nads (Rule/Inline): 2 rules\n"));
  EXPECT_EQ(Run({"provider-update", "--provider", "sub"}).code, 0);

  Outcome snapshot = Run({"snapshot"});
  EXPECT_EQ(snapshot.code, 0);
  // The two groups are GLOBAL and Proxy, with the Mac routing group left out again. The connection
  // still comes from the control file.
  EXPECT_THAT(snapshot.out, HasSubstr("Policy groups: 2\nConnections: 1\nProxy providers: 2\n"));
}

}  // namespace
}  // namespace nimbrel::nimctl
