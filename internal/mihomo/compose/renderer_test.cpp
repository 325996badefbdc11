// The proxy core configuration renderer: goldens of whole configurations, the parts of the frame that
// vary, and the stand-in core accepting and running what comes out.
#include "internal/mihomo/compose/renderer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/config/config.h"
#include "internal/device/bundle.h"
#include "internal/mihomo/compose/custom_dns.h"
#include "internal/mihomo/compose/custom_dns_compose.h"
#include "internal/mihomo/compose/dns_bindings.h"
#include "internal/mihomo/compose/dns_targets.h"
#include "internal/mihomo/compose/imported_profile.h"
#include "internal/mihomo/compose/profile_overlay.h"
#include "internal/mihomo/compose/profile_overlay_compose.h"
#include "internal/mihomo/compose/renderer_fixture_test.h"
#include "internal/mihomo/compose/rule_builders.h"
#include "internal/mihomo/compose/testutil_test.h"
#include "internal/yaml/yaml_node.h"
#include "testing/stubcore/harness.h"

namespace nimbrel::mihomo {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(IndentYAMLBlockTest, Table) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {{"", "  "},
                        {"a", "  a"},
                        {"a\n\n\n", "  a"},
                        {"a:\n  - b\n\nc: d\n", "  a:\n    - b\n  \n  c: d"}};
  for (const auto& c : cases) EXPECT_EQ(indentYAMLBlock(c.in, "  "), c.want) << c.in;
}

// The core's DNS listener stays on loopback unless dnsmasq is sent to its port elsewhere on the Mac.
TEST(CoreDNSListenTest, FollowsWhereDnsmasqForwards) {
  config::Config cfg = config::Default();
  for (const auto& [upstream, listen] : std::vector<std::pair<std::string, std::string>>{
           {"127.0.0.1#1053", "127.0.0.1:1053"},
           {" 127.0.0.2#1053", "127.0.0.1:1053"},
           {"1.1.1.1", "127.0.0.1:1053"},
           {"192.168.50.1#5353", "127.0.0.1:1053"},
           {"192.168.50.1#1053", "0.0.0.0:1053"},
       }) {
    cfg.DNS.Upstream = upstream;
    EXPECT_EQ(CoreDNSListen(cfg), listen) << upstream;
  }
}

TEST(RenderIPv6DeviceUsersTest, SortedByMACAndQuoted) {
  auto cfg = config::Default();
  EXPECT_EQ(renderIPv6DeviceUsers(cfg), "      {}");
  auto bundle = std::make_shared<device::PolicyBundle>();
  device::CompiledDevice a, b, c, none;
  a.ID = "tv";
  a.MAC = "aa:bb:cc:dd:ee:02";
  b.ID = "pc";
  b.MAC = "aa:bb:cc:dd:ee:01";
  c.ID = "tv2";
  c.MAC = "aa:bb:cc:dd:ee:02";  // a later device with the same MAC replaces the earlier one
  none.ID = "ip-only";
  bundle->Compiled.Devices = {a, b, c, none};
  cfg.DevicePolicy.Bundle = bundle;
  EXPECT_EQ(renderIPv6DeviceUsers(cfg),
            "      \"aa:bb:cc:dd:ee:01\": \"device:pc\"\n      \"aa:bb:cc:dd:ee:02\": \"device:tv2\"");
}

TEST_F(RendererTest, ManagedDefaultGolden) {
  auto cfg = Base();
  std::string text = Render(cfg);
  base::ExpectGolden(TestdataDir() + "/render/managed_default.yaml", text);
  EXPECT_THAT(text, HasSubstr("ipv6: false\n"));
  EXPECT_THAT(text, Not(HasSubstr("interface-name:")));
  EXPECT_THAT(text, Not(HasSubstr("secret:")));
  EXPECT_THAT(text, Not(HasSubstr("\ntun:")));
  EXPECT_THAT(text, Not(HasSubstr("listeners:")));
  EXPECT_THAT(text, Not(HasSubstr("x-nimbrel-")));
  EXPECT_THAT(text, HasSubstr("  nameserver:\n    - 1.1.1.1\n    - 8.8.8.8\n"));
  // The caller's configuration is left as it was.
  EXPECT_EQ(cfg, Base());
}

TEST_F(RendererTest, TUNWithIPv6Golden) {
  std::string text = Render(TUNIPv6());
  base::ExpectGolden(TestdataDir() + "/render/tun_ipv6.yaml", text);
  EXPECT_THAT(text, HasSubstr("  inet6-address:\n    - fdfe:dcba:9877::1/126\n"));
  EXPECT_THAT(text, HasSubstr("  fake-ip-range6: fdfe:dcba:9876::/64\n"));
  EXPECT_THAT(text, HasSubstr("    socket: \"/var/run/nimbrel/ipv6-packet.sock\"\n"));
  EXPECT_THAT(text, HasSubstr("      \"aa:bb:cc:dd:ee:01\": \"device:pc\"\n      \"aa:bb:cc:dd:ee:02\": \"device:tv\"\n"));
}

TEST_F(RendererTest, FrameVariants) {
  // TUN alone turns on top-level IPv6 but not the DNS one; no Mac TUN IPv6 gives an empty list.
  auto tun = Base();
  tun.Transparent.Mode = "tun";
  tun.Transparent.MacTUNIPv6 = false;
  std::string text = Render(tun);
  EXPECT_THAT(text, HasSubstr("\nipv6: true\n"));
  EXPECT_THAT(text, HasSubstr("  ipv6: false\n"));
  EXPECT_THAT(text, Not(HasSubstr("fake-ip-range6")));
  EXPECT_THAT(text, HasSubstr("  inet6-address: []\n"));
  EXPECT_THAT(text, HasSubstr("  route-address:\n    - 1.0.0.0/8\n"));
  EXPECT_THAT(text, HasSubstr("interface-name: en0\n"));
  EXPECT_THAT(text, Not(HasSubstr("listeners:")));

  // The IPv6 packet listener without devices, with a relative runtime folder made absolute.
  auto v6 = Base();
  v6.Transparent.TUNIPv6 = "always";
  v6.Runtime.Dir = "relative/run";
  text = Render(v6);
  std::string want_socket = base::JoinPath({std::filesystem::current_path().string(), "relative/run/ipv6-packet.sock"});
  EXPECT_THAT(text, HasSubstr("    socket: " + yamlQuote(want_socket) + "\n"));
  EXPECT_THAT(text, HasSubstr("    device-users:\n      {}\n"));

}

// Every text value of the frame reads back as the same text: plain only when the reader would type it
// as a string, double-quoted otherwise (a secret "~" would leave the controller without one).
TEST_F(RendererTest, TextValuesReadBackAsThemselves) {
  struct Case {
    std::string value;
    bool plain;
  };
  const std::vector<Case> cases = {
      {"plain-Secret_1", true}, {"yes", true},      {"abc #def", false}, {"a: b", false},  {"~", false},
      {"null", false},          {"NULL", false},    {"true", false},     {"False", false}, {"1e3", false},
      {"0x10", false},          {"0o17", false},    {"-12", false},      {"+.inf", false}, {".nan", false},
      {"<<", false},            {"2026", false},    {"1.5", false},
  };
  auto readBack = [](const std::string& text, std::string_view key) -> yaml::YAMLNodePtr {
    auto root = yaml::decodeSingleYAMLMapping(text);
    return root.ok() ? yaml::mappingValue(*root, key) : nullptr;
  };
  for (const Case& c : cases) {
    auto cfg = Base();
    cfg.Mihomo.Secret = c.value;
    cfg.Mihomo.APIAddr = c.value;
    cfg.Transparent.Mode = "tun";
    cfg.Transparent.TUNDevice = c.value;
    std::string text = Render(cfg);
    for (std::string_view key : {"secret", "external-controller"}) {
      yaml::YAMLNodePtr v = readBack(text, key);
      ASSERT_NE(v, nullptr) << key << " " << c.value;
      EXPECT_TRUE(yaml::isStringScalar(v)) << key << " " << c.value << ": " << v->tag.str();
      EXPECT_EQ(v->value, c.value) << key;
    }
    yaml::YAMLNodePtr device = yaml::mappingValue(readBack(text, "tun"), "device");
    ASSERT_NE(device, nullptr) << c.value;
    EXPECT_TRUE(yaml::isStringScalar(device)) << c.value;
    EXPECT_EQ(device->value, c.value);
    EXPECT_THAT(text, HasSubstr("secret: " + (c.plain ? c.value : yamlQuote(c.value)) + "\n"));
  }
  // An empty address is written as an empty text, not as nothing (null).
  auto empty = Base();
  empty.Mihomo.APIAddr = "";
  EXPECT_THAT(Render(empty), HasSubstr("external-controller: \"\"\n"));
}

// Custom DNS entries composed into an imported profile reach the configuration the core runs: hosts,
// the resolver policy and the filter next to the gateway's own DNS frame, their resolvers bound with
// custom DNS as the source; the stored record itself stays out.
TEST_F(RendererTest, ImportedCustomDNSGolden) {
  CustomDNSDocument doc{1, true,
                        "hosts:\n  nas.home.test: 192.168.1.6\n"
                        "dns:\n  nameserver-policy:\n    +.corp.test: [10.0.0.53]\n"
                        "  fake-ip-filter: [+.printer.test]\n"};
  auto composed = ComposeCustomDNS(kSelfDNSProfile, doc);
  ASSERT_TRUE(composed.ok()) << composed.error().Message();
  auto stored = CustomDNSFromProfile(composed->ProfileYAML);
  ASSERT_TRUE(stored.ok()) << stored.error().Message();

  auto cfg = Imported(composed->ProfileYAML);
  cfg.Transparent.Mode = "tun";
  cfg.Transparent.TUNAutoRoute = true;
  cfg.Mihomo.ProfileCustomDNSDigest = CustomDNSDigest(*stored);
  std::string text = Render(cfg);
  base::ExpectGolden(TestdataDir() + "/render/imported_custom_dns.yaml", text);
  EXPECT_THAT(text, HasSubstr("  nas.home.test: 192.168.1.6\n"));
  EXPECT_THAT(text, HasSubstr("    source: custom-dns\n"));
  EXPECT_THAT(text, Not(HasSubstr("x-nimbrel-custom-dns")));

  // A profile whose entries no longer match the digest the configuration selected is refused.
  cfg.Mihomo.ProfileCustomDNSDigest = std::string(64, 'a');
  auto stale = RenderConfig(cfg);
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error().Message(), "custom DNS candidate metadata does not match the selected configuration");
}

TEST_F(RendererTest, ImportedSelfDNSGolden) {
  auto cfg = Imported(kSelfDNSProfile);
  std::string text = Render(cfg);
  base::ExpectGolden(TestdataDir() + "/render/imported_self_dns.yaml", text);

  auto refs = DNSReferenceBindings(text);
  ASSERT_TRUE(refs.ok()) << refs.error().Message();
  ASSERT_EQ(refs->size(), 3u);
  EXPECT_EQ((*refs)[2].Service, "self");
  EXPECT_EQ((*refs)[2].Effective, "127.0.0.1:1053");
  auto probe = finalDNSProbeName(text);
  ASSERT_TRUE(probe.ok()) << probe.error().Message();
  EXPECT_THAT(*probe, ::testing::MatchesRegex("nimbrel-ready-[0-9a-f]{32}\\.invalid"));
  auto root = yaml::decodeSingleYAMLMapping(text);
  ASSERT_TRUE(root.ok());
  auto policy = dnsValue(dnsValue(*root, "dns"), "nameserver-policy");
  ASSERT_TRUE(policy);
  EXPECT_EQ(yaml::mappingScalar(policy, *probe).first, "rcode://success");
  // The probe and the bindings are the last two keys, in this order.
  const auto& c = (*root)->content;
  EXPECT_EQ(c[c.size() - 4]->value, "x-nimbrel-dns-probe");
  EXPECT_EQ(c[c.size() - 2]->value, "x-nimbrel-dns-bindings");

  // Same inputs, same probe; a change of the rendered text changes it.
  EXPECT_EQ(*finalDNSProbeName(Render(cfg)), *probe);
  cfg.Mihomo.MixedPort = 7891;
  EXPECT_NE(*finalDNSProbeName(Render(cfg)), *probe);
}

TEST_F(RendererTest, ImportedIndependentOnlyAppendsBindings) {
  std::string profile = kSelfDNSProfile;
  profile.replace(profile.find("127.0.0.1:53"), 12, "9.9.9.9");
  auto cfg = Imported(profile);
  std::string text = Render(cfg);
  size_t at = text.find("\n\nx-nimbrel-dns-bindings:\n");
  ASSERT_NE(at, std::string::npos) << text;
  EXPECT_THAT(text, Not(HasSubstr("x-nimbrel-dns-probe")));
  // Everything before the bindings is the template's text as rendered (comments kept).
  EXPECT_THAT(text.substr(0, at), HasSubstr("# Geo databases"));
  auto probe = finalDNSProbeName(text);
  ASSERT_TRUE(probe.ok());
  EXPECT_EQ(*probe, "");
}

// One top-level section of a configuration as the core reads it (aliases and merge keys expanded).
base::Json SectionValue(const std::string& text, std::string_view name) {
  auto root = yaml::decodeSingleYAMLMapping(text);
  EXPECT_TRUE(root.ok()) << root.error().Message();
  if (!root.ok()) return nullptr;
  auto v = yaml::decodeYAMLValue(yaml::mappingValue(*root, name));
  EXPECT_TRUE(v.ok()) << v.error().Message();
  return v.ok() ? *v : nullptr;
}

// The named entry of a list section as the core reads it.
base::Json NamedEntry(const std::string& text, std::string_view section, std::string_view name) {
  for (const auto& item : SectionValue(text, section)) {
    if (item.value("name", "") == name) return item;
  }
  return nullptr;
}

// Real profiles keep shared settings under dropped top-level keys and use them in the kept sections;
// they render whole, straight from the source or through the overlay and custom DNS compositions, and
// the core reads what they carry as the profile meant it.
TEST_F(RendererTest, CorpusProfiles) {
  for (std::string name : {"anchors-flow-rulesets", "providers-tun"}) {
    SCOPED_TRACE(name);
    auto source = base::ReadFile(YAMLRoundTripDir() + "/" + name + ".yaml");
    ASSERT_TRUE(source.ok());
    auto cfg = TUNIPv6();
    cfg.Mihomo.ProfileMode = "imported";
    cfg.Mihomo.Profile = Write("profile.yaml", *source);
    std::string text = Render(cfg);
    base::ExpectGolden(TestdataDir() + "/render/corpus-" + name + ".yaml", text);
    base::Json providers = SectionValue(*source, "rule-providers");
    base::Json pikpak = NamedEntry(*source, "proxy-groups", "🎞️ PikPak");
    ASSERT_FALSE(pikpak.is_null());
    EXPECT_EQ(SectionValue(text, "rule-providers"), providers);
    EXPECT_EQ(NamedEntry(text, "proxy-groups", "🎞️ PikPak"), pikpak);

    auto overlay = ParseProfileOverlay(
        "schema-version: 1\nenabled: true\nrules: {prepend: [\"DOMAIN,overlay.test,DIRECT\"]}\n");
    ASSERT_TRUE(overlay.ok()) << overlay.error().Message();
    auto composed = ComposeProfileOverlay(*source, *overlay);
    ASSERT_TRUE(composed.ok()) << composed.error().Message();
    auto custom = ComposeCustomDNS(composed->ProfileYAML, {1, true, "hosts:\n  nas.home.test: 192.168.1.6\n"});
    ASSERT_TRUE(custom.ok()) << custom.error().Message();
    auto stored = CustomDNSFromProfile(custom->ProfileYAML);
    ASSERT_TRUE(stored.ok()) << stored.error().Message();
    cfg.Mihomo.Profile = Write("composed.yaml", custom->ProfileYAML);
    cfg.Mihomo.ProfileCustomDNSDigest = CustomDNSDigest(*stored);
    std::string composed_text = Render(cfg);
    EXPECT_THAT(composed_text, HasSubstr("DOMAIN,overlay.test,DIRECT"));
    EXPECT_EQ(SectionValue(composed_text, "rule-providers"), providers);
    EXPECT_EQ(NamedEntry(composed_text, "proxy-groups", "🎞️ PikPak"), pikpak);
  }
}

// A section written with nothing after its key is an empty one to the core.
TEST_F(RendererTest, NullSectionsRender) {
  std::string text = Render(Imported("proxies:\nproxy-groups: ~\nrule-providers: null\nrules:\n"));
  EXPECT_EQ(SectionValue(text, "proxies"), base::Json::array());
  EXPECT_EQ(SectionValue(text, "rule-providers"), base::Json::object());
  EXPECT_TRUE(SectionValue(text, "rules").is_array());
}

TEST_F(RendererTest, Failures) {
  // A legacy composed profile (overlay digest, no stored DNS source) with a loopback resolver.
  std::string legacy = "dns:\n  nameserver:\n    - 127.0.0.1:5353\nproxies: []\nrules:\n  - MATCH,DIRECT\n";
  auto cfg = Imported(legacy);
  cfg.Mihomo.ProfileOverlayDigest = std::string(64, 'c');
  auto got = RenderConfig(cfg);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(),
            "dns.nameserver[0]: original DNS listener metadata is unavailable in this legacy composed profile; "
            "reselect its saved raw source to rebuild DNS references");

  // The system resolver with a managed system DNS.
  auto sys = Imported("dns:\n  nameserver:\n    - system\nrules:\n  - MATCH,DIRECT\n");
  sys.Transparent.Mode = "tun";
  sys.Transparent.TUNAutoRoute = true;
  sys.LocalSystemDNS.Enabled = true;
  sys.LocalSystemDNS.Resolvers = {"192.168.1.1"};
  got = RenderConfig(sys);
  ASSERT_FALSE(got.ok());
  EXPECT_THAT(got.error().Message(), HasSubstr("local_system_dns cannot use a mihomo system resolver"));

  // A missing profile file fails with the reader's error.
  auto missing = Base();
  missing.Mihomo.ProfileMode = "imported";
  missing.Mihomo.Profile = (dir_ / "nope.yaml").string();
  EXPECT_FALSE(RenderConfig(missing).ok());
}

// The stand-in core takes every rendered configuration in test mode and runs it.
TEST_F(RendererTest, StandInCoreAcceptsAndRunsEveryRenderedConfiguration) {
  struct Case {
    std::string name;
    config::Config cfg;
  };
  std::vector<Case> cases = {{"managed_default", Base()}, {"tun_ipv6", TUNIPv6()},
                             {"imported_self_dns", Imported(kSelfDNSProfile)}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Ephemeral ports and a private runtime folder: tests run side by side.
    c.cfg.Mihomo.APIAddr = "127.0.0.1:0";
    c.cfg.Runtime.Dir = (dir_ / ("run-" + c.name)).string();
    ASSERT_TRUE(base::MkdirAll(c.cfg.Runtime.Dir, 0755).ok());
    std::string text = Render(c.cfg);
    std::string file = Write(c.name + ".yaml", text);
    auto test = stubcore::RunConfigTest(dir_.string(), file);
    ASSERT_TRUE(test.ok()) << test.error().Message();
    EXPECT_EQ(test->exit_code, 0) << test->output;

    // The DNS listener's port is fixed; the end-to-end test runs it, here it stays off.
    auto core = stubcore::StubcoreProcess::Start(dir_.string(), file, (dir_ / (c.name + ".log")).string(),
                                                 {{"STUBCORE_DNS", "none"}});
    ASSERT_TRUE(core.ok()) << core.error().Message();
    auto api = (*core)->WaitForAPI();
    ASSERT_TRUE(api.ok()) << api.error().Message() << (*core)->Log();
    if (c.cfg.Transparent.IPv6Requested()) {
      auto ready = (*core)->WaitForLog("Nimbrel packet listener ready:", std::chrono::seconds(5));
      EXPECT_TRUE(ready.ok()) << (*core)->Log();
    }
    EXPECT_TRUE((*core)->Alive());
  }
}

}  // namespace
// Within a reuse scope the profile is parsed once and every render composes from a copy of that
// parse: a render that changed the kept parse would show in the next one (groups or rules twice, a
// Tailscale member added again), so each case renders three times and must match the plain render.
TEST_F(RendererTest, RendersFromAKeptParseMatchThePlainRender) {
  auto corpus = [&](const std::string& name) {
    auto cfg = TUNIPv6();
    cfg.Mihomo.ProfileMode = "imported";
    cfg.Mihomo.Profile =
        Write("profile-" + name + ".yaml", base::ReadFile(YAMLRoundTripDir() + "/" + name + ".yaml").value_or(""));
    return cfg;
  };
  // Shared member lists and an anchored section, with a Tailscale exit node that every select group
  // gains.
  auto tailscale = [&] {
    auto cfg = Imported(
        "proxies: &nodes\n  - {name: HK, type: ss, server: h.test, port: 1, cipher: aes-128-gcm, password: pw}\n"
        "proxy-groups:\n"
        "  - {name: A, type: select, proxies: &shared [HK, DIRECT]}\n"
        "  - {name: B, type: select, proxies: *shared}\n"
        "rules:\n  - DOMAIN,a.test,A\n  - MATCH,B\n");
    cfg.DevicePolicy.File = Write("policy.json", kPolicy);
    cfg.Tailscale.Enabled = true;
    cfg.Tailscale.AuthKeyFile = Write("ts-key", "tskey-1\n");
    cfg.Tailscale.StateDir = (dir_ / "ts").string();
    cfg.Tailscale.ExitNode = "exit";
    return cfg;
  };
  struct Case {
    std::string name;
    config::Config cfg;
  } cases[] = {{"anchors-flow-rulesets", corpus("anchors-flow-rulesets")},
               {"providers-tun", corpus("providers-tun")},
               {"self DNS", Imported(kSelfDNSProfile)},
               {"tailscale exit over shared lists", tailscale()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string plain = Render(c.cfg);
    ASSERT_FALSE(plain.empty());
    ImportedProfileReuse reuse;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Render(c.cfg), plain) << "render " << i;
    EXPECT_EQ(reuse.reused(), 2);
  }
}

TEST_F(RendererTest, AKeptParseServesOnlyTheBytesItCameFrom) {
  const std::string a = "proxies:\n  - {name: A, type: direct}\nrules:\n  - MATCH,A\n";
  const std::string b = "proxies:\n  - {name: B, type: direct}\nrules:\n  - MATCH,B\n";  // same size
  auto cfg = Imported(a);
  ImportedProfileReuse reuse;
  EXPECT_THAT(Render(cfg), HasSubstr("MATCH,A"));
  Write("profile.yaml", b);
  EXPECT_THAT(Render(cfg), HasSubstr("MATCH,B"));
  EXPECT_EQ(reuse.reused(), 0);
  {
    // An inner scope serves on its own and hands back to the outer one when it ends.
    ImportedProfileReuse inner;
    Render(cfg);
    Render(cfg);
    EXPECT_EQ(inner.reused(), 1);
  }
  Render(cfg);
  EXPECT_EQ(reuse.reused(), 1);
}

// In a reuse scope the start of the core is told the probe name of the text rendered last instead of
// reading it back; it must be the name a read of that text gives, and any other text is read.
TEST_F(RendererTest, TheKeptProbeNameIsTheOneTheTextCarries) {
  std::string independent_text = kSelfDNSProfile;
  independent_text.replace(independent_text.find("127.0.0.1:53"), 12, "9.9.9.9");
  auto independent = Imported(kSelfDNSProfile);
  independent.Mihomo.Profile = Write("independent.yaml", independent_text);
  auto corpus = TUNIPv6();
  corpus.Mihomo.ProfileMode = "imported";
  corpus.Mihomo.Profile =
      Write("corpus.yaml", base::ReadFile(YAMLRoundTripDir() + "/providers-tun.yaml").value_or(""));
  struct Case {
    std::string name;
    config::Config cfg;
    bool named;  // the configuration has a probe name
  } cases[] = {{"managed", Base(), false},
               {"self DNS", Imported(kSelfDNSProfile), true},
               {"independent DNS", independent, false},
               {"corpus profile", corpus, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text;
    base::Result<std::string> kept = std::string();
    {
      ImportedProfileReuse reuse;
      text = Render(c.cfg);
      kept = finalDNSProbeName(text);
    }
    base::Result<std::string> read = finalDNSProbeName(text);
    ASSERT_TRUE(kept.ok() && read.ok());
    EXPECT_EQ(*kept, *read);
    EXPECT_EQ(!read->empty(), c.named);
  }

  ImportedProfileReuse reuse;
  std::string text = Render(Imported(kSelfDNSProfile));
  std::string probe = finalDNSProbeName(text).value_or("");
  ASSERT_FALSE(probe.empty());
  std::string other = text;
  for (size_t at = other.find(probe); at != std::string::npos; at = other.find(probe)) {
    other.replace(at, probe.size(), "nimbrel-ready-other.invalid");
  }
  EXPECT_EQ(finalDNSProbeName(other).value_or(""), "nimbrel-ready-other.invalid");
  EXPECT_FALSE(finalDNSProbeName("[").ok());
}

}  // namespace nimbrel::mihomo
