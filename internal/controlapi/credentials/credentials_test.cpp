// The credential file and the two start-up migrations.
#include "internal/controlapi/credentials/credentials.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/controlapi/store/store_test_util.h"

namespace nimbrel::controlapi {
namespace {

using testutil::ModeOf;
using testutil::Slurp;
using testutil::TempDir;
using ::testing::HasSubstr;

const base::Context kCtx = base::Background();

// Serves items from a map in place of the Keychain and records each id it is asked for, so a test
// can check which sources were looked up as well as what was copied.
class FakeReader : public sourceCredentialReader {
 public:
  std::map<std::string, std::string> items;
  std::vector<std::string> asked;
  base::Result<std::string> Get(const base::Context&, std::string_view id) override {
    asked.emplace_back(id);
    auto it = items.find(std::string(id));
    // The same wording the real reader gives when the tool exits with 44, although the migration
    // looks only at whether the read failed.
    if (it == items.end()) return base::New("read legacy source credential from Keychain: exit status 44");
    return it->second;
  }
};

// Leaving out `fetch` gives a record that is already migrated, which migrateSourceCredentials
// skips.
Source src(std::string id, std::string origin, std::string fetch = "") {
  Source s;
  s.SchemaVersion = 1;
  s.ID = std::move(id);
  s.Name = "n";
  s.Kind = "mihomo_profile";
  s.Origin = std::move(origin);
  s.FetchURL = std::move(fetch);
  return s;
}

// Walks one store through its argument checks, an insert, a replacement and a deletion, and
// compares the exact bytes and modes on disk.
TEST(FileCredentialStore, PutGetDeleteAndFileForm) {
  TempDir dir;
  FileCredentialStore store(sourceCredentialPath(dir.path));
  // No file exists yet: load returns an empty document, so the answer is "not found" and not a
  // read error.
  EXPECT_EQ(store.Get(kCtx, "b").error().Message(), "source credential not found");
  EXPECT_EQ(store.Put(kCtx, "", "x").error().Message(), "source credential id and value are required");
  EXPECT_EQ(store.Put(kCtx, "b", "").error().Message(), "source credential id and value are required");
  EXPECT_EQ(store.Get(kCtx, "").error().Message(), "source credential id is required");
  EXPECT_EQ(store.Delete(kCtx, "").error().Message(), "source credential id is required");
  // Deleting what is not there neither fails nor creates the file.
  ASSERT_TRUE(store.Delete(kCtx, "a").ok());
  // ModeOf gives -1 for a path that does not exist.
  EXPECT_EQ(ModeOf(store.Path()), -1);

  ASSERT_TRUE(store.Put(kCtx, "b", "https://u:p@h/x?t=1").ok());
  ASSERT_TRUE(store.Put(kCtx, "a", "https://h/a").ok());
  ASSERT_TRUE(store.Put(kCtx, "b", "https://h/b2").ok());
  EXPECT_EQ(*store.Get(kCtx, "b"), "https://h/b2");
  // b was put before a, yet a comes first, and the second Put of b replaced its value instead of
  // adding an entry.
  EXPECT_EQ(Slurp(store.Path()),
            "{\n  \"schema_version\": 1,\n  \"sources\": {\n    \"a\": \"https://h/a\",\n    \"b\": \"https://h/b2\"\n  }\n}\n");
  EXPECT_EQ(ModeOf(store.Path()), 0600);
  EXPECT_EQ(ModeOf(dir / "credentials"), 0700);
  ASSERT_TRUE(store.Delete(kCtx, "a").ok());
  EXPECT_EQ(store.Get(kCtx, "a").error().Message(), "source credential not found");

  auto [cancelled, cancel] = base::WithCancel(kCtx);
  cancel();
  // The context is checked before the lock and the file, so the cancellation itself comes back,
  // unwrapped.
  EXPECT_TRUE(base::Is(store.Put(cancelled, "c", "v").error(), base::Canceled()));
}

// Each case writes raw text in place of the file and expects the same error from Get, Put and
// Delete, since all three go through load.
TEST(FileCredentialStore, DamagedOrForeignFilesFailEveryOperation) {
  struct Case {
    std::string file;
    std::string want;
  } cases[] = {
      {"{\"sources\": {\"a\": \"\"}}", "source credential not found"},  // no version reads as 1; empty value
      {"{\"schema_version\": 2, \"sources\": {}}", "unsupported source credential schema version 2"},
      {"{\"sources\": [1]}", "decode source credential file: "},
      {"not json", "decode source credential file: "},
  };
  for (const Case& c : cases) {
    TempDir dir;
    FileCredentialStore store(sourceCredentialPath(dir.path));
    testutil::Put(store.Path(), c.file);
    EXPECT_THAT(store.Get(kCtx, "a").error().Message(), HasSubstr(c.want)) << c.file;
    // The first case does load: its missing version reads as 1 and only the value of a is empty.
    // Put and Delete would succeed there, so they are left out.
    if (c.want != "source credential not found") {
      EXPECT_THAT(store.Put(kCtx, "a", "v").error().Message(), HasSubstr(c.want));
      EXPECT_THAT(store.Delete(kCtx, "a").error().Message(), HasSubstr(c.want));
      EXPECT_EQ(Slurp(store.Path()), c.file) << "a file that did not load is never rewritten";
    }
  }
}

// Covers a successful move and then a refused one, looking at the saved source list after each.
TEST(Migrations, FetchURLMovesIntoTheStore) {
  TempDir dir;
  Store store(dir.path);
  FileCredentialStore creds(sourceCredentialPath(dir.path));
  // An older credential under the same id, to show that the URL in the record replaces it.
  ASSERT_TRUE(creds.Put(kCtx, "1111111111111111", "https://old/").ok());
  ASSERT_TRUE(store.SaveSources({src("1111111111111111", "https://h/", "https://h/?token=new"),
                                 src("2222222222222222", "file:x.yaml")}).ok());
  ASSERT_TRUE(migrateSourceCredentials(kCtx, store, creds).ok());
  EXPECT_EQ(*creds.Get(kCtx, "1111111111111111"), "https://h/?token=new");
  auto after = store.Sources();
  ASSERT_TRUE(after.ok());
  EXPECT_EQ((*after)[0].FetchURL, "");
  // Read from the raw file, so the key itself must be gone and not merely hold an empty text.
  EXPECT_EQ(Slurp(dir / "sources.json").find("fetch_url"), std::string::npos);

  // A store that cannot be written stops the migration and keeps the list as it was.
  ASSERT_TRUE(store.SaveSources({src("3333333333333333", "https://h/", "https://h/?t=3")}).ok());
  // Version 9 makes the load inside Put fail, which happens before SaveSources is reached.
  testutil::Put(creds.Path(), "{\"schema_version\": 9}");
  base::Status st = migrateSourceCredentials(kCtx, store, creds);
  EXPECT_EQ(st.error().Message(),
            "migrate source 3333333333333333 credential to local store: unsupported source credential schema version 9");
  EXPECT_NE(Slurp(dir / "sources.json").find("fetch_url"), std::string::npos);
}

// The four sources take the four ways through the loop: a has a credential already, b is copied, c
// has no Keychain item, and d is not an https source.
TEST(Migrations, KeychainCopiedOnceForHTTPSSourcesWithoutCredential) {
  TempDir dir;
  Store store(dir.path);
  FileCredentialStore creds(sourceCredentialPath(dir.path));
  ASSERT_TRUE(creds.Put(kCtx, "aaaaaaaaaaaaaaaa", "https://kept/").ok());
  ASSERT_TRUE(store.SaveSources({src("aaaaaaaaaaaaaaaa", "https://a/"), src("bbbbbbbbbbbbbbbb", "https://b/"),
                                 src("cccccccccccccccc", "https://c/"), src("dddddddddddddddd", "file:d.yaml")}).ok());
  FakeReader keychain;
  // The items for a and d are there to be ignored; copying either would mean that a skip rule had
  // failed.
  keychain.items = {{"aaaaaaaaaaaaaaaa", "https://keychain-a/"}, {"bbbbbbbbbbbbbbbb", "https://b/?token=1"},
                    {"dddddddddddddddd", "https://d/"}};
  ASSERT_TRUE(migrateLegacyKeychainCredentials(kCtx, store, creds, keychain).ok());
  // a and d were skipped before the Keychain was asked, while c was asked for and not found.
  EXPECT_EQ(keychain.asked, (std::vector<std::string>{"bbbbbbbbbbbbbbbb", "cccccccccccccccc"}));
  EXPECT_EQ(*creds.Get(kCtx, "aaaaaaaaaaaaaaaa"), "https://kept/");
  EXPECT_EQ(*creds.Get(kCtx, "bbbbbbbbbbbbbbbb"), "https://b/?token=1");
  EXPECT_FALSE(creds.Get(kCtx, "cccccccccccccccc").ok());  // missing item: no credential, marker still written
  EXPECT_EQ(Slurp(legacyKeychainMarkerPath(dir.path)), "migration attempted\n");
  EXPECT_EQ(ModeOf(legacyKeychainMarkerPath(dir.path)), 0600);

  keychain.asked.clear();
  // c could be copied now, so an empty `asked` shows that the marker alone ended the second run.
  keychain.items["cccccccccccccccc"] = "https://c/";
  ASSERT_TRUE(migrateLegacyKeychainCredentials(kCtx, store, creds, keychain).ok());
  EXPECT_TRUE(keychain.asked.empty()) << "with the marker the Keychain is never asked again";
}

// Runs real shell commands through the reader, so the argument order, the trimming and the exit
// status are checked across an actual process.
TEST(LegacyKeychainCredentialReader, RunsTheToolWithTheSourceAccount) {
  TempDir dir;
  std::string log = dir / "args";
  LegacyKeychainCredentialReader reader;
  // Stands in for the tool: records its arguments and prints a password with surrounding blanks.
  reader.command = {"/bin/sh", "-c", "echo \"$@\" > '" + log + "'; printf '  https://h/?t=1 \\n'", "security"};
  EXPECT_EQ(*reader.Get(kCtx, "0123456789abcdef"), "https://h/?t=1");
  // For sh -c the word after the script becomes $0, so "security" is missing from "$@" and the log
  // holds just what the reader appended.
  EXPECT_EQ(Slurp(log), "find-generic-password -a 0123456789abcdef -s com.nimbrel.sources -w\n");

  // The command succeeds but prints only blanks, which trim to nothing and give the separate
  // "empty" error.
  reader.command = {"/bin/sh", "-c", "printf '   \\n'", "security"};
  EXPECT_EQ(reader.Get(kCtx, "0123456789abcdef").error().Message(), "legacy source credential is empty");
  reader.command = {"/bin/sh", "-c", "echo not found >&2; exit 44", "security"};
  // The error carries the exit status; the text the command printed is not part of it.
  EXPECT_EQ(reader.Get(kCtx, "0123456789abcdef").error().Message(),
            "read legacy source credential from Keychain: exit status 44");
  EXPECT_EQ(reader.Get(kCtx, "").error().Message(), "source credential id is required");
  // An id that is not one the store writes never becomes an argument of the tool.
  ::unlink(log.c_str());
  // This script would write the log again if it ran, so the missing file below proves that no
  // process was started.
  reader.command = {"/bin/sh", "-c", "echo \"$@\" > '" + log + "'", "security"};
  EXPECT_FALSE(reader.Get(kCtx, "-w -s x").ok());
  EXPECT_EQ(ModeOf(log), -1);
}

}  // namespace
}  // namespace nimbrel::controlapi
