/*
 * Exercises DNS reference binding from both ends: the first two tests feed resolver fields and a
 * source record to bindDNSReferences and check the references and rewritten text, the last stores
 * references in a YAML document and reads them back. The source record stands for the profile's
 * original DNS listener, so the same target text can come out as self, independent or an error
 * depending on the record beside it. Error texts from binding are compared in full, which makes
 * their wording part of what is tested.
 */
#include "internal/mihomo/compose/dns_bindings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nimbrel::mihomo {
namespace {

// Sixty-four lowercase hex characters is the shape validDNSDigest accepts. The two constants
// differ so that a reference carrying the wrong origin's digest is noticed.
const std::string kDigest(64, 'a');
const std::string kOverlayDigest(64, 'b');

// Builds a record without origins or service declarations. With no origin to name, the table's
// error texts label their targets "(managed)".
dnsSourceMetadata Record(std::string listen, bool enabled = true) {
  dnsSourceMetadata r;
  r.Version = 1;
  r.SourceDigest = kDigest;
  r.Enabled = enabled;
  r.Listen = std::move(listen);
  return r;
}

// The two vectors run parallel to the bound references: entry i of each describes target i. They
// stay unset for a case that expects an error, because the loop leaves before reading them.
struct BindCase {
  std::string name;
  std::string fields;
  dnsSourceMetadata record;
  std::string error;               // expected error text; empty for success
  std::vector<std::string> services{};  // per target, on success
  std::vector<std::string> effective{};
};

TEST(BindDNSReferencesTest, Table) {
  // Takes the record by value and hands it back with one more declaration, so a table row can wrap
  // Record(...) in a single expression.
  auto decl = [](dnsSourceMetadata r, std::string field, std::string target, std::string service) {
    r.Services.push_back({std::move(field), std::move(target), std::move(service)});
    return r;
  };
  const std::string psn = "proxy-server-nameserver:\n  - 127.0.0.1:53\n";
  const BindCase cases[] = {
      {"covered exact listener", "proxy-server-nameserver:\n  - 127.0.0.1:1053\n", Record("127.0.0.1:1053"), "",
       {"self"}, {"127.0.0.1:1053"}},
      {"policy under unspecified listener keeps its scheme",
       "proxy-server-nameserver-policy:\n  example.com: tcp://127.0.0.1:53\n", Record("0.0.0.0:53"), "", {"self"},
       {"tcp://127.0.0.1:1053"}},
      {"self under nameserver", "nameserver:\n  - 127.0.0.1:1053\n", Record("127.0.0.1:1053"),
       "dns.nameserver[0] (managed) cannot reference the same DNS service: recursive or unsupported resolver "
       "dependency"},
      {"self with respect-rules", "respect-rules: true\nproxy-server-nameserver:\n  - 127.0.0.1:1053\n",
       Record("127.0.0.1:1053"),
       "dns.proxy-server-nameserver[0] self DNS with respect-rules may bootstrap through the unresolved proxy; this "
       "combination is not supported"},
      {"self not simple", "proxy-server-nameserver:\n  - 127.0.0.1:1053#proxy\n", Record("127.0.0.1:1053"),
       "dns.proxy-server-nameserver[0] (managed) self DNS target \"127.0.0.1:1053#proxy\" uses an unsupported "
       "protocol, alias or URL parameter; use a literal UDP/TCP endpoint"},
      {"listener on another address", psn, Record("192.168.1.1:53"), "", {"independent"}, {"127.0.0.1:53"}},
      {"ambiguous localhost listener", psn, Record("localhost:53"),
       "dns.proxy-server-nameserver[0] (managed) target \"127.0.0.1:53\" is ambiguous against original DNS listener "
       "\"localhost:53\"; declare self or independent in x-nimbrel-dns-services"},
      {"declared independent", psn,
       decl(Record("localhost:53"), "dns.proxy-server-nameserver[0]", "127.0.0.1:53", "independent"), "",
       {"independent"}, {"127.0.0.1:53"}},
      {"declared self", psn, decl(Record("localhost:53"), "dns.proxy-server-nameserver[0]", "127.0.0.1:53", "self"),
       "", {"self"}, {"127.0.0.1:1053"}},
      {"declared self needs an enabled record", psn,
       decl(Record("localhost:53", false), "dns.proxy-server-nameserver[0]", "127.0.0.1:53", "self"),
       "dns.proxy-server-nameserver[0] (managed): self DNS declaration requires an enabled original DNS and a literal "
       "loopback target"},
      {"listener without port", psn, Record("0.0.0.0"),
       "dns.proxy-server-nameserver[0] has an unsupported original DNS listener \"0.0.0.0\"; declare an independent "
       "service or restore a literal listener address"},
      {"listener without port, disabled", psn, Record("0.0.0.0", false), "", {"independent"}, {"127.0.0.1:53"}},
      {"independent on port 1053", "nameserver:\n  - 127.0.0.1:1053\n", Record("", false),
       "dns.nameserver[0] (managed) independent target \"127.0.0.1:1053\" conflicts with Nimbrel DNS port 1053; "
       "restore the original source metadata or choose an independent endpoint"},
      {"tls on port 1053 is no conflict", "nameserver:\n  - tls://127.0.0.1:1053\n", Record("", false), "",
       {"independent"}, {"tls://127.0.0.1:1053"}},
      {"proxy parameter beside a self reference",
       "nameserver:\n  - 8.8.8.8#ProxyGroup\nproxy-server-nameserver:\n  - 127.0.0.1:53\n", Record("127.0.0.1:53"),
       "dns.nameserver[0] uses an unverified proxy/interface DNS parameter alongside a self reference; cannot "
       "establish bootstrap independence"},
      {"DIRECT beside a self reference",
       "nameserver:\n  - 8.8.8.8#DIRECT\nproxy-server-nameserver:\n  - 127.0.0.1:53\n", Record("127.0.0.1:53"), "",
       {"independent", "self"}, {"8.8.8.8#DIRECT", "127.0.0.1:1053"}},
      {"proxy parameter without self", "nameserver:\n  - 8.8.8.8#ProxyGroup\n  - 8.8.8.8#DIRECT\n",
       Record("127.0.0.1:53"), "", {"independent", "independent"}, {"8.8.8.8#ProxyGroup", "8.8.8.8#DIRECT"}},
      {"IPv6 loopback against an IPv4 listener", "proxy-server-nameserver:\n  - '[::1]:53'\n", Record("0.0.0.0:53"),
       "dns.proxy-server-nameserver[0] (managed) target \"[::1]:53\" is ambiguous against original DNS listener "
       "\"0.0.0.0:53\"; declare self or independent in x-nimbrel-dns-services"},
      {"IPv6 loopback against an IPv6 listener", "proxy-server-nameserver:\n  - '[::1]:53'\n", Record("[::]:53"), "",
       {"self"}, {"127.0.0.1:1053"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = bindDNSReferences(c.fields, c.record);
    // A failed result has no references to look at, so the error branch must end the iteration
    // here.
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Message();
    // Must be an assertion that stops the test: the loop below indexes the references by the
    // expected count and would run past the end of a shorter list.
    ASSERT_EQ(got->references.size(), c.services.size());
    for (size_t i = 0; i < c.services.size(); ++i) {
      EXPECT_EQ(got->references[i].Service, c.services[i]);
      EXPECT_EQ(got->references[i].Effective, c.effective[i]);
      // The returned fields carry the effective texts.
      EXPECT_NE(got->fields.find(c.effective[i]), std::string::npos) << got->fields;
    }
  }
}

// Covers where a reference's source label comes from and what happens to a resolver list reached
// through an alias.
TEST(BindDNSReferencesTest, OriginsAndAliases) {
  auto record = Record("127.0.0.1:1053");
  // Plays the subscription's value that the overlay replaced; it should surface as the Overrides
  // of the self reference.
  auto previous = std::make_shared<dnsReferenceOrigin>(dnsReferenceOrigin{"1.1.1.1", "subscription", kDigest, {}});
  record.Origins["dns.proxy-server-nameserver[0]"] = {"127.0.0.1:1053", "global-overlay", kOverlayDigest, previous};
  record.Origins["dns.nameserver[0]"] = {"9.9.9.9", "subscription", kDigest, {}};  // names another target
  auto got = bindDNSReferences(
      "nameserver: &ns\n  - 1.1.1.1\nfallback: *ns\nproxy-server-nameserver:\n  - 127.0.0.1:1053\n", record);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  // Three references from two written lists: the alias under fallback yields a target of its own
  // next to the one under nameserver.
  ASSERT_EQ(got->references.size(), 3u);
  const auto& ns = got->references[0];
  EXPECT_EQ(ns.Field, "dns.nameserver[0]");
  EXPECT_EQ(ns.Source, "managed");
  EXPECT_EQ(ns.SourceDigest, "");
  EXPECT_FALSE(ns.Overrides);
  // The path is that of the field holding the alias, not of the list it points to.
  EXPECT_EQ(got->references[1].Field, "dns.fallback[0]");
  const auto& self = got->references[2];
  EXPECT_EQ(self.Source, "global-overlay");
  EXPECT_EQ(self.SourceDigest, kOverlayDigest);
  ASSERT_TRUE(self.Overrides);
  // Compared through the pointers, because the content is what counts and not whether binding kept
  // the same object.
  EXPECT_EQ(*self.Overrides, *previous);
  EXPECT_EQ(self.Purpose, "proxy-server-nameserver");
  // Aliases are expanded in the returned fields.
  EXPECT_EQ(got->fields,
            "nameserver:\n  - 1.1.1.1\nfallback:\n  - 1.1.1.1\nproxy-server-nameserver:\n  - 127.0.0.1:1053\n");
}

// Writes a probe name and two references the way a rendered configuration holds them, then checks
// both readers on that text and on a table of smaller documents.
TEST(DNSReferenceBindingsTest, ReadBackAndProbeName) {
  // Fills each member, including a replaced origin, so that the round trip and the JSON form cover
  // the optional part as well.
  DNSReference self{"dns.proxy-server-nameserver[0]", "127.0.0.1:53", "127.0.0.1:1053", "subscription", kDigest,
                    "proxy-server-nameserver", "self",
                    std::make_shared<dnsReferenceOrigin>(dnsReferenceOrigin{"1.1.1.1", "managed", "", {}})};
  DNSReference other{"dns.nameserver[0]", "true", "true", "managed", "", "nameserver", "independent", {}};
  auto root = yaml::mappingNode({yaml::stringNode("mixed-port"), yaml::intNode(7890)});
  yaml::setPreparedField(root, kDNSProbeKey, yaml::stringNode("nimbrel-ready-0123.invalid"));
  yaml::setPreparedField(root, kDNSBindingsKey, dnsReferencesYAML({self, other}));
  auto text = yaml::encodeYAMLNode(root);
  ASSERT_TRUE(text.ok());

  auto refs = DNSReferenceBindings(*text);
  ASSERT_TRUE(refs.ok()) << refs.error().Message();
  ASSERT_EQ(refs->size(), 2u);
  EXPECT_EQ((*refs)[0], self);
  EXPECT_EQ((*refs)[1], other);  // a text that reads as a boolean survives the round trip
  // Pins the key order and the one spelling that differs between formats: "source_digest" in JSON,
  // "source-digest" in YAML. The inner digest is written although it is empty; just a missing
  // "overrides" is left out.
  EXPECT_EQ((*refs)[0].ToJson().dump(),
            R"({"field":"dns.proxy-server-nameserver[0]","target":"127.0.0.1:53","effective":"127.0.0.1:1053",)"
            R"("source":"subscription","source_digest":")" +
                kDigest +
                R"(","purpose":"proxy-server-nameserver","service":"self",)"
                R"("overrides":{"target":"1.1.1.1","source":"managed","digest":""}})");
  auto probe = finalDNSProbeName(*text);
  ASSERT_TRUE(probe.ok());
  EXPECT_EQ(*probe, "nimbrel-ready-0123.invalid");

  struct Case {
    std::string name;
    std::string text;
    std::string probe;
    std::string error;
  };
  // One complete self reference without a probe. Rows append their own probe line to it, so the
  // probe is the one thing that varies among them.
  const std::string binding =
      "x-nimbrel-dns-bindings:\n  - field: dns.proxy-server-nameserver[0]\n    target: 127.0.0.1:53\n"
      "    effective: 127.0.0.1:1053\n    source: subscription\n    source-digest: ''\n"
      "    purpose: proxy-server-nameserver\n    service: self\n";
  // A probe is demanded once a reference is self; without one the result is an empty name and
  // success. The name must be a string ending in ".invalid", and an alias to such a string is
  // followed. The "independent only" row also shows that a reference may leave out keys, whereas
  // an unknown key such as "colour" is an error.
  const Case cases[] = {
      {"no bindings", "mixed-port: 7890\n", "", ""},
      {"independent only", "x-nimbrel-dns-bindings:\n  - field: dns.nameserver[0]\n    service: independent\n", "",
       ""},
      {"self without probe", binding, "", "self DNS configuration lacks a managed readiness probe"},
      {"probe with wrong suffix", binding + "x-nimbrel-dns-probe: nimbrel-ready-abc.example\n", "",
       "self DNS configuration lacks a managed readiness probe"},
      {"probe that is not a string", binding + "x-nimbrel-dns-probe: [nimbrel-ready-a.invalid]\n", "",
       "self DNS configuration lacks a managed readiness probe"},
      {"probe through an alias", "p: &p nimbrel-ready-ab.invalid\n" + binding + "x-nimbrel-dns-probe: *p\n",
       "nimbrel-ready-ab.invalid", ""},
      {"unknown key", "x-nimbrel-dns-bindings:\n  - field: a\n    colour: red\n", "", "yaml: unmarshal errors"},
      {"not yaml", "[", "", "yaml"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = finalDNSProbeName(c.text);
    // An empty expected error means success, and the probe is then compared even when it is empty.
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(*got, c.probe);
    } else {
      ASSERT_FALSE(got.ok());
      // Searched for as a part of the message, since the YAML reader's text carries more detail
      // than the table spells out.
      EXPECT_NE(got.error().Message().find(c.error), std::string::npos) << got.error().Message();
    }
  }
}

}  // namespace
}  // namespace nimbrel::mihomo
