// Hostile values of the configuration fields that reach the pf anchor, through the validator and the
// writer: either refused, naming the field, or an anchor of the same rules, changed only where the
// value stands.
#include <unistd.h>

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "internal/base/text.h"
#include "internal/config/hostile_values_test_util.h"
#include "internal/config/load.h"
#include "internal/pf/pf.h"

namespace nimbrel::pf {
namespace {

struct Field {
  std::string key;
  std::string valid;
  std::string mark;  // how the valid value shows in the anchor
  std::function<void(config::Config&, const std::string&)> set;
};

TEST(PFValues, EveryFieldCarriesOnlyOneRuleWorth) {
  config::Config base = config::Default();
  base.Gateway.Interface = "en7";  // a separate upstream: the filter rule is written too
  base.Runtime.Dir = "/var/run/nimbrel";
  const std::string directive = "pass in quick all";
  std::vector<Field> fields = {
      {"gateway.upstream_interface", "en0", "en0",
       [](config::Config& c, const std::string& v) { c.Gateway.UpstreamInterface = v; }},
      {"gateway.lan_ip", "192.168.50.1", "192.168.50.0/24",
       [](config::Config& c, const std::string& v) { c.Gateway.LANIP = v; }},
      {"mihomo.api_addr", "127.0.0.1:9090", "9090", [](config::Config& c, const std::string& v) { c.Mihomo.APIAddr = v; }},
  };
  auto baseline = RenderAnchor(base);
  ASSERT_TRUE(baseline.ok()) << baseline.error().Message();
  auto want = base::Split(*baseline, '\n');
  ASSERT_EQ(want.size(), 7u) << *baseline;  // six lines and the end of the last

  for (const Field& f : fields) {
    config::testing::ForEachValidatedVariant(
        base, f.key, f.valid, directive, f.set, [&](const config::Config& c, const config::testing::HostileValue&) {
          auto text = RenderAnchor(c);
          ASSERT_TRUE(text.ok()) << text.error().Message();
          auto got = base::Split(*text, '\n');
          ASSERT_EQ(got.size(), want.size()) << *text;
          for (size_t i = 0; i < want.size(); ++i) {
            if (want[i].find(f.mark) == std::string_view::npos) {
              EXPECT_EQ(got[i], want[i]);
            }
          }
          EXPECT_EQ(text->find(directive), std::string::npos) << *text;
        });
  }
}

TEST(PFValues, WriterRefusesAnInterfaceValidationWouldHave) {
  config::Config c = config::Default();
  c.Gateway.UpstreamInterface = "en0 all -> (en0)\npass in quick";
  EXPECT_EQ(RenderAnchor(c).error().Message(),
            "pf anchor cannot carry gateway.upstream_interface \"en0 all -> (en0)\\npass in quick\"");
}

}  // namespace
}  // namespace nimbrel::pf
