// Import of bytes into the store: limits, identity, versions and differences, inspection verdicts,
// the corpus profiles, and URL imports with their credentials.
#include "internal/controlapi/sources/sources.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "internal/base/files.h"
#include "testing/tlstest/tls_test_server.h"
#include "internal/controlapi/store/store_test_util.h"

namespace nimbrel::controlapi {
namespace {

namespace fs = std::filesystem;
using testutil::ModeOf;
using testutil::Slurp;
using testutil::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// One background context serves each URL import and credential read here; no test cancels it or
// sets a deadline on it.
const base::Context kCtx = base::Background();

constexpr const char* kProfileV1 = R"(proxies:
  - {name: hk-1, type: direct}
  - {name: jp-1, type: direct}
proxy-groups:
  - {name: Auto, type: select, proxies: [hk-1, jp-1]}
rules:
  - MATCH,Auto
)";
// Against kProfileV1, jp-1 gives way to sg-1, the group Media is new and the rules grow from one
// to two. hk-1 and Auto are in both texts, so neither may show up as added or removed, even though
// Auto's members change. Editing either text means updating the expectations of the version test.
constexpr const char* kProfileV2 = R"(proxies:
  - {name: hk-1, type: direct}
  - {name: sg-1, type: direct}
proxy-groups:
  - {name: Auto, type: select, proxies: [hk-1, sg-1]}
  - {name: Media, type: select, proxies: [sg-1]}
rules:
  - DOMAIN-SUFFIX,example.com,Media
  - MATCH,Auto
)";

// Counts of files below sources/: what "no partial snapshot" checks.
size_t snapshotFiles(const std::string& storeDir) {
  size_t n = 0;
  // With ec, a missing sources folder gives an end iterator instead of an exception, so a store
  // without that folder counts 0.
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(storeDir + "/sources", ec); !ec && it != fs::end(it); ++it)
    if (it->is_regular_file() && it->path().extension() == ".yaml") ++n;
  return n;
}

// A credential store whose Put fails every time while Delete succeeds, so an import gets as far as
// saving its URL and then has to undo what it wrote.
class FailingCredentials : public SourceCredentialStore {
 public:
  base::Status Delete(const base::Context&, std::string_view) override { return {}; }
  base::Result<std::string> Get(const base::Context&, std::string_view) override { return base::New("source credential not found"); }
  base::Status Put(const base::Context&, std::string_view, std::string_view) override {
    return base::New("save source credential file: disk full");
  }
};

// Each test gets its own temporary folder with an empty store and a file-backed credential store.
// dir_ is declared before svc_, so the service is destroyed first, while its folder still exists.
class SourcesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    svc_.store = NewStore(dir_ / "store");
    ASSERT_TRUE(svc_.store->Ensure().ok());
    svc_.configPath = dir_ / "config.yaml";  // none: nothing is desired or applied
    svc_.credentials = std::make_shared<FileCredentialStore>(sourceCredentialPath(svc_.store->Dir()));
  }
  std::string storeDir() const { return svc_.store->Dir(); }

  TempDir dir_;
  sourceService svc_;
};

TEST_F(SourcesTest, SizeLimitsAndKinds) {
  // Exactly kSourceMaxBytes bytes must be accepted; the case below with one more '#' must be
  // refused. Together they pin the limit as inclusive.
  std::string exact(kSourceMaxBytes, '#');  // a comment-only profile still has its bytes kept
  auto big = svc_.importReader("big", "rule_provider", "file:big.yaml", exact);
  ASSERT_TRUE(big.ok()) << big.error().Message();
  EXPECT_EQ(big->Size, static_cast<int64_t>(kSourceMaxBytes));
  // Counted after the good import, so the comparison at the end sees only what the refused imports
  // might have left behind.
  size_t files = snapshotFiles(storeDir());

  struct Case {
    std::string data, kind, want;
  } cases[] = {
      {"", "", "source is empty"},
      {exact + "#", "", "source exceeds 10 MiB limit"},
      {kProfileV1, "clash", "unsupported source kind \"clash\""},
  };
  for (const Case& c : cases) {
    auto r = svc_.importReader("n", c.kind, "file:n.yaml", c.data);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), c.want);
  }
  EXPECT_EQ(snapshotFiles(storeDir()), files) << "a refused import leaves no snapshot";
  EXPECT_EQ(svc_.store->Sources()->size(), 1u);
}

// Follows one source through an unchanged import, a changed one and a return to its first bytes.
// Each step builds on the list the previous one left, so the order of the imports matters.
TEST_F(SourcesTest, SameBytesKeepOneSourceChangedBytesAddAVersion) {
  auto first = svc_.importReader("Provider", "", "https://user:pw@sub.example/x?token=1", kProfileV1);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_EQ(first->Kind, "mihomo_profile");
  // The origin loses the user info and the query, which may carry secrets; only scheme, host and
  // path are kept in the record.
  EXPECT_EQ(first->Origin, "https://sub.example/x");
  EXPECT_EQ(first->ID.size(), 16u);
  EXPECT_TRUE(first->Valid) << first->Validation;
  EXPECT_EQ(first->Validation, "structural validation passed; apply runs mihomo engine validation");
  EXPECT_EQ(first->SnapshotPath, storeDir() + "/sources/" + first->ID + "/" + first->Digest + ".yaml");
  EXPECT_EQ(Slurp(first->SnapshotPath), kProfileV1);
  EXPECT_EQ(ModeOf(first->SnapshotPath), 0600);
  EXPECT_EQ(ModeOf(storeDir() + "/sources/" + first->ID), 0700);

  auto again = svc_.importReader("Provider", "", "https://user:pw@sub.example/x?token=1", kProfileV1);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->ID, first->ID);
  // Unchanged bytes supersede nothing, so no version is added, yet the difference is still taken
  // against the stored record: its previous digest is the source's own.
  EXPECT_THAT(again->Versions, IsEmpty());
  EXPECT_EQ(again->Diff.PreviousDigest, first->Digest);

  auto changed = svc_.importReader("Provider", "", "https://user:pw@sub.example/x?token=1", kProfileV2);
  ASSERT_TRUE(changed.ok());
  ASSERT_EQ(changed->Versions.size(), 1u);
  EXPECT_EQ(changed->Versions[0].Digest, first->Digest);
  EXPECT_EQ(changed->Diff.PreviousDigest, first->Digest);
  EXPECT_THAT(changed->Diff.ProxiesAdded, ElementsAre("sg-1"));
  EXPECT_THAT(changed->Diff.ProxiesRemoved, ElementsAre("jp-1"));
  EXPECT_THAT(changed->Diff.GroupsAdded, ElementsAre("Media"));
  EXPECT_THAT(changed->Diff.GroupsRemoved, IsEmpty());
  // kProfileV1 has one rule and kProfileV2 two: 2 - 1 = 1.
  EXPECT_EQ(changed->Diff.RuleCountDelta, 1);
  // Both versions' files stay until the source is deleted.
  EXPECT_EQ(Slurp(changed->Versions[0].SnapshotPath), kProfileV1);

  // Bytes equal to an older version become a new current version.
  auto back = svc_.importReader("Provider", "", "https://user:pw@sub.example/x?token=1", kProfileV1);
  // The superseded versions are now the first V1 import and V2. The list isn't folded by digest,
  // so V1's bytes are both the current version and an older one.
  EXPECT_EQ(back->Versions.size(), 2u);

  // Another name, or another origin, is another source.
  EXPECT_NE(svc_.importReader("Other", "", "https://user:pw@sub.example/x?token=1", kProfileV1)->ID, first->ID);
  EXPECT_NE(svc_.importReader("Provider", "", "file:x.yaml", kProfileV1)->ID, first->ID);
  // A name of blanks only is replaced by a default instead of being refused.
  EXPECT_EQ(svc_.importReader("  ", "", "file:x.yaml", kProfileV1)->Name, "Imported profile");
  auto list = svc_.store->Sources();
  // Four different pairs of name and origin were imported: Provider and Other from the URL, then
  // Provider and the default name from file:x.yaml. The repeated imports of the first pair added
  // no record.
  EXPECT_EQ(list->size(), 4u);
  EXPECT_EQ(Slurp(storeDir() + "/sources.json").find("token"), std::string::npos);
}

// A source that fails inspection is still stored, with Valid false and the reason in Validation,
// so the import itself must succeed in each case. The parser's messages are matched only by their
// prefix, which leaves its exact wording free to change.
TEST_F(SourcesTest, InspectionVerdicts) {
  struct Case {
    std::string name, kind, data, validation;
  } cases[] = {
      {"reserved", "", "proxies:\n  - {name: device/tv, type: direct}\nrules:\n  - MATCH,DIRECT\n",
       "imported source uses reserved Nimbrel name \"device/tv\""},
      {"not yaml", "", "proxies: [unclosed\n", "parse mihomo profile: "},
      {"duplicate", "", "proxies:\n  - {name: a, type: direct}\n  - {name: a, type: direct}\nrules:\n  - MATCH,DIRECT\n",
       "parse mihomo profile: "},
      {"list", "rule_provider", "- a\n- b\n", "top-level YAML must be a mapping"},
      {"twice", "rule_provider", "payload: []\npayload: []\n", "duplicate top-level section \"payload\""},
      {"rp reserved", "rule_provider", "proxy-groups:\n  - {name: nimbrel/mac-x}\n",
       "imported source uses reserved Nimbrel name \"nimbrel/mac-x\""},
  };
  for (const Case& c : cases) {
    auto r = svc_.importReader(c.name, c.kind, "file:" + c.name, c.data);
    ASSERT_TRUE(r.ok()) << c.name << ": an invalid source is still imported";
    EXPECT_FALSE(r->Valid) << c.name;
    EXPECT_THAT(r->Validation, HasSubstr(c.validation)) << c.name;
  }
  // The proxy without a name is skipped rather than making the source invalid, and names come back
  // sorted: b, a is listed as a, b and the keys z, y as y, z.
  auto rp = svc_.importReader("rules", "rule_provider", "file:rules.yaml",
                              "proxies:\n  - {name: b}\n  - {type: direct}\n  - {name: a}\nrule-providers:\n  z: {}\n  y: {}\n");
  ASSERT_TRUE(rp.ok());
  EXPECT_TRUE(rp->Valid);
  EXPECT_THAT(rp->Inventory.Proxies, ElementsAre("a", "b"));
  EXPECT_THAT(rp->Inventory.RuleProviders, ElementsAre("y", "z"));
}

TEST_F(SourcesTest, CorpusProfilesImportAndCompose) {
  const char* root = std::getenv("NIMBREL_SOURCE_DIR");
  // The test needs the source tree's root in the environment; without this stop, building a string
  // from a null pointer below would be undefined.
  ASSERT_NE(root, nullptr);
  for (const char* name : {"anchors-flow-rulesets.yaml", "providers-tun.yaml"}) {
    std::string bytes = *base::ReadFile(std::string(root) + "/internal/yaml/testdata/roundtrip/" + name);
    auto r = svc_.importReader(name, "", std::string("file:") + name, bytes);
    ASSERT_TRUE(r.ok()) << name;
    EXPECT_TRUE(r->Valid) << name << ": " << r->Validation;
    EXPECT_FALSE(r->Inventory.ProxyGroups.empty()) << name;
  }
  for (const Source& s : svc_.decorateSourceStates(*svc_.store->Sources())) {
    EXPECT_TRUE(s.OverlayCompatible) << s.Name << ": " << s.OverlayValidation;
    EXPECT_EQ(s.EffectiveDigest.size(), 64u);
    // The configuration file does not exist in this fixture, so no source can be the selected one.
    EXPECT_FALSE(s.Desired);
  }
}

TEST_F(SourcesTest, DecorationReportsABrokenOverlayAndAChangedSnapshot) {
  auto src = svc_.importReader("P", "", "file:p.yaml", kProfileV1);
  ASSERT_TRUE(src.ok());
  // Only the file changes, not the record, so decoration can notice this only by checking the
  // bytes against the recorded digest.
  testutil::Put(src->SnapshotPath, "tampered");
  auto changed = svc_.decorateSourceStates(*svc_.store->Sources());
  EXPECT_FALSE(changed[0].OverlayCompatible);
  EXPECT_THAT(changed[0].OverlayValidation, HasSubstr("no longer matches its recorded digest"));

  // Saving accepts text that isn't valid YAML; the error surfaces on decoration. The snapshot is
  // still the altered one here, so the overlay's failure must be reported even when the source has
  // its own.
  ASSERT_TRUE(svc_.store->SaveProfileOverlay("rules: [not an overlay\n").ok());
  auto broken = svc_.decorateSourceStates(*svc_.store->Sources());
  EXPECT_FALSE(broken[0].OverlayCompatible);
  EXPECT_THAT(broken[0].OverlayValidation, HasSubstr("stored global profile overlay is invalid"));
  // With nothing composed, the effective inventory falls back to the source's own.
  EXPECT_EQ(broken[0].EffectiveInventory, broken[0].Inventory);
}

// Runs URL imports against a local TLS server. The server's handler reads body_ and the server is
// built from pki_, so both must stay declared before server_: they are then built earlier and
// destroyed later.
class URLImportTest : public SourcesTest {
 protected:
  void SetUp() override {
    SourcesTest::SetUp();
    testutil::Put(dir_ / "ca.pem", pki_.caPEM);
    svc_.fetch.caFile = dir_ / "ca.pem";
    // The host name resolves to a public address without asking DNS, while dialAddress below sends
    // the connection to the local machine, where the test server answers.
    svc_.fetch.resolve = [](const base::Context&, const std::string&) -> base::Result<std::vector<std::string>> {
      return std::vector<std::string>{"93.184.216.34"};
    };
    svc_.fetch.dialAddress = [](const std::string&) { return std::string("127.0.0.1"); };
  }
  // Carries a user name and password, so the tests can check that neither reaches the stored list.
  std::string url(std::string_view rest) const {
    return "https://alice:pw@sub.test:" + std::to_string(server_.Port()) + std::string(rest);
  }
  nimbrel::testing::TestPKI pki_{{"sub.test"}};
  std::string body_ = kProfileV1;
  nimbrel::testing::TestHTTPSServer server_{pki_, [this](const nimbrel::testing::TestRequest& r) {
                                     nimbrel::testing::TestResponse resp;
                                     resp.body = body_;
                                     // The 404 still carries a full profile as its body, so a
                                     // fetch that ignored the status would import it.
                                     if (r.target.starts_with("/gone")) resp.status = "404 Not Found";
                                     return resp;
                                   }};
};

TEST_F(URLImportTest, FullURLGoesToTheCredentialStoreOnly) {
  auto first = svc_.importURL(kCtx, {"Sub", "", url("/sub?token=one")});
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_EQ(first->Origin, "https://sub.test:" + std::to_string(server_.Port()) + "/sub");
  EXPECT_EQ(*svc_.credentials->Get(kCtx, first->ID), url("/sub?token=one"));
  // Another query under the same name is the same source; the credential follows the later import.
  body_ = kProfileV2;
  auto second = svc_.importURL(kCtx, {"Sub", "", url("/sub?token=two")});
  ASSERT_TRUE(second.ok());
  // Both URLs reduce to the same origin once the query is dropped, and the name is the same, so
  // the ID is too.
  EXPECT_EQ(second->ID, first->ID);
  EXPECT_EQ(*svc_.credentials->Get(kCtx, first->ID), url("/sub?token=two"));
  EXPECT_EQ(Slurp(storeDir() + "/sources.json").find("token"), std::string::npos);
  EXPECT_EQ(Slurp(storeDir() + "/sources.json").find("alice"), std::string::npos);

  size_t files = snapshotFiles(storeDir());
  std::string list = Slurp(storeDir() + "/sources.json");
  auto gone = svc_.importURL(kCtx, {"Sub", "", url("/gone?token=x")});
  EXPECT_EQ(gone.error().Message(), "source returned 404 Not Found");
  EXPECT_EQ(snapshotFiles(storeDir()), files) << "nothing is written before a 2xx body arrived";
  EXPECT_EQ(Slurp(storeDir() + "/sources.json"), list);
  EXPECT_EQ(svc_.importURL(kCtx, {"Sub", "", "http://sub.test/x"}).error().Message(),
            "source URL must be an absolute HTTPS URL");
}

TEST_F(URLImportTest, CredentialFailureUndoesTheImport) {
  auto kept = svc_.importURL(kCtx, {"Sub", "", url("/sub")});
  ASSERT_TRUE(kept.ok());
  std::string listBefore = Slurp(storeDir() + "/sources.json");
  // Swapped in only after the first import succeeded, so there is a listed source and a snapshot
  // that the failures below must not disturb.
  svc_.credentials = std::make_shared<FailingCredentials>();

  // Same bytes as an existing source: its snapshot file must stay.
  auto same = svc_.importURL(kCtx, {"Sub", "", url("/sub")});
  EXPECT_EQ(same.error().Message(), "save source credential file: disk full");
  EXPECT_EQ(Slurp(storeDir() + "/sources.json"), listBefore);
  EXPECT_EQ(Slurp(kept->SnapshotPath), kProfileV1);

  // New bytes of a new source: its snapshot goes again.
  body_ = kProfileV2;
  auto fresh = svc_.importURL(kCtx, {"New", "", url("/new")});
  ASSERT_FALSE(fresh.ok());
  EXPECT_EQ(Slurp(storeDir() + "/sources.json"), listBefore);
  // The one file left is the snapshot of the source kept from the start.
  EXPECT_EQ(snapshotFiles(storeDir()), 1u);
}

}  // namespace
}  // namespace nimbrel::controlapi
