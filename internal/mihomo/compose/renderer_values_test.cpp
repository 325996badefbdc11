// Hostile values of the gateway configuration fields that reach the proxy core's configuration,
// through the validator and the renderer: either refused, naming the field, or a configuration with
// the same sections and lines in which the core reads the value back exactly as it was given.
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "internal/config/hostile_values_test_util.h"
#include "internal/config/load.h"
#include "internal/mihomo/compose/renderer.h"
#include "internal/mihomo/compose/renderer_fixture_test.h"
#include "internal/yaml/yaml_node.h"

namespace nimbrel::mihomo {
namespace {

// One configuration field under test: set writes a candidate value into a configuration, and
// pointer tells where the rendered document must give that value back.
struct Field {
  std::string key;
  // A value the field accepts, handed to the variant helper next to the hostile directive.
  std::string valid;
  std::string pointer;  // where the core finds the value, "" where it is folded into other text
  std::function<void(config::Config&, const std::string&)> set;
};

// The whole text decoded as the core would read it. A failure comes back as a JSON string holding
// the error message, so callers must check is_object() first and can print the reason from the
// same value.
base::Json Document(const std::string& text) {
  auto root = yaml::decodeSingleYAMLMapping(text);
  if (!root.ok()) return root.error().Message();
  auto v = yaml::decodeYAMLValue(*root);
  if (!v.ok()) return v.error().Message();
  return *v;
}

// Top-level section names only; anything that is not an object gives an empty list.
std::vector<std::string> Keys(const base::Json& doc) {
  std::vector<std::string> out;
  if (doc.is_object()) {
    for (const auto& [k, v] : doc.items()) out.push_back(k);
  }
  return out;
}

// A value that broke out of its scalar by way of a newline would raise this count even when the
// document still decodes.
size_t LineCount(const std::string& text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

TEST_F(RendererTest, EveryGatewayFieldReadsBackAsGivenOrIsRefused) {
  // TUN mode and the upstream proxy are switched on so that /tun/device and /proxies/0 exist in
  // the rendered document; without them those pointers would find nothing to compare.
  config::Config base = Base();
  base.Transparent.Mode = "tun";
  base.Transparent.TUNAutoRoute = true;
  base.Mihomo.Secret = "s3cret";
  base.UpstreamProxy.Enabled = true;
  base.UpstreamProxy.Name = "office";
  base.UpstreamProxy.Type = "http";
  base.UpstreamProxy.Server = "proxy.lan";
  base.UpstreamProxy.Port = 3128;
  base.UpstreamProxy.Username = "user";
  base.UpstreamProxy.Password = "pass";
  // The starting point has to pass validation itself, otherwise a refused variant would say
  // nothing about the field being varied.
  ASSERT_TRUE(config::Validate(base).ok()) << config::Validate(base).error().Message();
  std::string baseline = Render(base);
  base::Json want = Document(baseline);
  ASSERT_TRUE(want.is_object()) << want;

  // Shaped like a real line of the configuration: if it escaped from a value, it could replace the
  // controller address, which is checked for every variant below.
  const std::string directive = "external-controller: 0.0.0.0:9090";
  std::vector<Field> fields = {
      {"gateway.upstream_interface", "en1", "/interface-name",
       [](config::Config& c, const std::string& v) { c.Gateway.UpstreamInterface = v; }},
      {"gateway.lan_ip", "192.168.50.1", "", [](config::Config& c, const std::string& v) { c.Gateway.LANIP = v; }},
      {"mihomo.api_addr", "127.0.0.1:9090", "/external-controller",
       [](config::Config& c, const std::string& v) { c.Mihomo.APIAddr = v; }},
      {"mihomo.secret", "s3cret", "/secret", [](config::Config& c, const std::string& v) { c.Mihomo.Secret = v; }},
      {"transparent.tun_device", "utun9", "/tun/device",
       [](config::Config& c, const std::string& v) { c.Transparent.TUNDevice = v; }},
      {"dns.upstream", "127.0.0.1#1053", "", [](config::Config& c, const std::string& v) { c.DNS.Upstream = v; }},
      {"dhcp.domain", "lan", "", [](config::Config& c, const std::string& v) { c.DHCP.Domain = v; }},
      {"runtime.dir", "/var/run/nimbrel", "", [](config::Config& c, const std::string& v) { c.Runtime.Dir = v; }},
      {"upstream_proxy.server", "proxy.lan", "/proxies/0/server",
       [](config::Config& c, const std::string& v) { c.UpstreamProxy.Server = v; }},
      {"upstream_proxy", "user", "/proxies/0/username",
       [](config::Config& c, const std::string& v) { c.UpstreamProxy.Username = v; }},
      {"upstream_proxy", "pass", "/proxies/0/password",
       [](config::Config& c, const std::string& v) { c.UpstreamProxy.Password = v; }},
  };
  int rendered = 0;
  for (const Field& f : fields) {
    config::testing::ForEachValidatedVariant(
        base, f.key, f.valid, directive, f.set, [&](const config::Config& c, const config::testing::HostileValue& h) {
          // Reached with a configuration and the hostile value it carries. The assertions in here
          // leave only this callback, so later variants still run.
          auto text = RenderConfig(c);
          ASSERT_TRUE(text.ok()) << text.error().Message();
          ++rendered;
          base::Json got = Document(*text);
          ASSERT_TRUE(got.is_object()) << got << "\n" << *text;
          EXPECT_EQ(Keys(got), Keys(want));
          // Holds for the fields without a pointer too, where the value cannot be looked up by
          // itself.
          EXPECT_EQ(LineCount(*text), LineCount(baseline)) << *text;
          // Compared with the variant's own address and not the baseline's, because
          // mihomo.api_addr is one of the varied fields.
          EXPECT_EQ(got.value("/external-controller"_json_pointer, ""), c.Mihomo.APIAddr);
          if (!f.pointer.empty()) {
            // A missing entry reads as empty text and so fails against any non-empty value.
            EXPECT_EQ(got.value(base::Json::json_pointer(f.pointer), ""), h.value);
          }
        });
  }
  // Padded secrets, addresses and credentials pass and come back with their padding.
  EXPECT_GT(rendered, 0);
}

}  // namespace
}  // namespace nimbrel::mihomo
