// The network settings save with hostile values in every field it copies into the gateway
// configuration: refused with the field named and the file left as it was, or saved so that the file
// keeps its fixed layout and reads back the value exactly.
#include "internal/controlapi/helperclient/control_config.h"

#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/config/hostile_values_test_util.h"
#include "internal/config/load.h"
#include "internal/config/sample_test_util.h"

namespace nimbrel::controlapi {
namespace {

// A JSON string as a client may send it: control characters escaped, every other byte (invalid
// UTF-8 too) as it is.
std::string JSONString(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (b < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", b);
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

struct Field {
  std::string key;    // what a refusal names
  std::string valid;  // the value as the sample holds it, or one that passes
  std::function<void(base::Json&, const std::string& placeholder)> put;
  std::function<std::string(const config::Config&)> get;
};

class ControlConfigSave : public config::testing::SampleGatewayFolderTest {};

TEST_F(ControlConfigSave, HostileValuesAreRefusedByNameOrReadBackExactly) {
  const std::string original = *base::ReadFile(config_);
  auto loaded = config::LoadEditable(config_);
  ASSERT_TRUE(loaded.ok()) << loaded.error().Message();
  const base::Json view = ToJson(controlConfigFrom("", *loaded));
  const std::string placeholder = "@@hostile@@";
  auto at = [](std::string section, std::string key) {
    return [section, key](base::Json& j, const std::string& p) { j[section][key] = p; };
  };
  std::vector<Field> fields = {
      {"gateway.interface", "en7", at("gateway", "interface"), [](const config::Config& c) { return c.Gateway.Interface; }},
      {"gateway.lan_ip", "192.168.50.1", at("gateway", "lan_ip"), [](const config::Config& c) { return c.Gateway.LANIP; }},
      {"gateway.upstream_interface", "en0", at("gateway", "upstream_interface"),
       [](const config::Config& c) { return c.Gateway.UpstreamInterface; }},
      {"dhcp.range_start", "192.168.50.100", at("dhcp", "range_start"), [](const config::Config& c) { return c.DHCP.RangeStart; }},
      {"dhcp.range_end", "192.168.50.200", at("dhcp", "range_end"), [](const config::Config& c) { return c.DHCP.RangeEnd; }},
      {"dhcp.lease_time", "12h", at("dhcp", "lease_time"), [](const config::Config& c) { return c.DHCP.LeaseTime; }},
      {"dhcp.domain", "lan", at("dhcp", "domain"), [](const config::Config& c) { return c.DHCP.Domain; }},
      {"dhcp.bypass_gateway", "192.168.50.254", at("dhcp", "bypass_gateway"),
       [](const config::Config& c) { return c.DHCP.BypassGateway; }},
      {"dhcp.bypass_dns", "1.1.1.1", [](base::Json& j, const std::string& p) { j["dhcp"]["bypass_dns"] = {p}; },
       [](const config::Config& c) { return c.DHCP.BypassDNS.empty() ? std::string() : c.DHCP.BypassDNS[0]; }},
      {"dns.listen", "192.168.50.1", at("dns", "listen"), [](const config::Config& c) { return c.DNS.Listen; }},
      {"dns.upstream", "127.0.0.1#1053", at("dns", "upstream"), [](const config::Config& c) { return c.DNS.Upstream; }},
  };
  for (const Field& f : fields) {
    for (const auto& h : config::testing::HostileVariants(f.valid, "conf-file=/etc/shadow")) {
      SCOPED_TRACE(f.key + ", " + h.label);
      ASSERT_TRUE(base::WriteFileAtomic(config_, original, 0640).ok());
      base::Json j = view;
      f.put(j, placeholder);
      std::string payload = base::Marshal(j);
      size_t slot = payload.find("\"" + placeholder + "\"");
      ASSERT_NE(slot, std::string::npos);
      payload.replace(slot, placeholder.size() + 2, JSONString(h.value));

      auto saved = applyControlConfig(config_, configRevision(config_), payload);
      if (!saved.ok()) {
        // A body that is not UTF-8 is refused before any field is looked at.
        if (base::ValidUTF8(h.value)) {
          EXPECT_TRUE(saved.error().Message().starts_with(f.key)) << saved.error().Message();
        }
        EXPECT_EQ(*base::ReadFile(config_), original);
        continue;
      }
      EXPECT_FALSE(config::hasControlChar(h.value)) << "a control character was saved";
      std::string text = *base::ReadFile(config_);
      EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 94) << text;
      auto back = config::LoadEditable(config_);
      ASSERT_TRUE(back.ok()) << back.error().Message();
      // A list's items are trimmed when the file is read; every other text comes back as saved.
      EXPECT_EQ(f.get(*back), f.key == "dhcp.bypass_dns" ? std::string(base::TrimSpace(h.value)) : h.value);
    }
  }
}

}  // namespace
}  // namespace nimbrel::controlapi
