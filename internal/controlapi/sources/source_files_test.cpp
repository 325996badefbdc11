// The snapshot gate, display paths, export names, snapshot removal confined to the source's folder,
// and upload bodies.
#include "internal/controlapi/sources/source_files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "internal/base/files.h"
#include "internal/controlapi/sources/multipart.h"
#include "internal/controlapi/sources/source_routes.h"
#include "internal/controlapi/store/store_test_util.h"

namespace nimbrel::controlapi {
namespace {

namespace fs = std::filesystem;
using testutil::ModeOf;
using testutil::Put;
using testutil::Slurp;
using testutil::TempDir;
using ::testing::HasSubstr;

// Writes a snapshot that passes the whole gate: 16 hex digits as id, the real digest of the
// content, the matching path and mode 0600. Tests then spoil one property at a time.
Source snapshotSource(const std::string& storeDir, const std::string& content) {
  Source s;
  s.ID = "0123456789abcdef";
  s.Name = "My Profile.YAML";
  s.Digest = base::Sha256Hex(content);
  s.SnapshotPath = storeDir + "/sources/" + s.ID + "/" + s.Digest + ".yaml";
  Put(s.SnapshotPath, content);
  ::chmod(s.SnapshotPath.c_str(), 0600);
  return s;
}

// Every case starts from a valid source and changes a single thing, so the expected message shows
// which check refused it.
TEST(SourceSnapshot, GateRefusesEveryUnsafeForm) {
  TempDir dir;
  std::string store = dir / "store";
  Source good = snapshotSource(store, "proxies: []\n");
  // The unchanged source must pass first; otherwise the refusals below would prove nothing about
  // the changes.
  auto read = readValidatedSourceSnapshot(store, good);
  ASSERT_TRUE(read.ok()) << read.error().Message();
  EXPECT_EQ(read->content, "proxies: []\n");

  struct Case {
    std::string name;
    std::function<void(Source&)> change;
    std::string want;
  } cases[] = {
      {"short id", [](Source& s) { s.ID = "0123"; }, "source id is invalid"},
      {"traversal id", [](Source& s) { s.ID = "../../../../etc/x"; }, "source id is invalid"},
      {"bad digest", [](Source& s) { s.Digest = "zz"; }, "source digest is invalid"},
      {"other file same bytes",
       [&](Source& s) {
         // The bytes and the digest are right, so only the rule about the path can refuse this
         // one.
         s.SnapshotPath = store + "/sources/" + s.ID + "/copy.yaml";
         Put(s.SnapshotPath, "proxies: []\n");
       },
       "source snapshot path does not match its managed id and digest"},
      {"dot segments", [&](Source& s) { s.SnapshotPath = store + "/sources/x/../" + s.ID + "/" + s.Digest + ".yaml"; }, ""},
      {"group readable", [](Source& s) { ::chmod(s.SnapshotPath.c_str(), 0644); },
       "managed source snapshot must not grant group or other access"},
      {"link",
       [&](Source& s) {
         // The link's target holds the same bytes, so a gate that followed links would find a
         // matching digest and accept it.
         Put(dir / "victim", "proxies: []\n");
         ::unlink(s.SnapshotPath.c_str());
         ::symlink((dir / "victim").c_str(), s.SnapshotPath.c_str());
       },
       "managed source snapshot is not a regular file"},
      {"changed bytes", [](Source& s) { Put(s.SnapshotPath, "proxies: [x]\n"); },
       "managed source snapshot content no longer matches its recorded digest; refresh or re-import the source"},
      {"missing", [](Source& s) { ::unlink(s.SnapshotPath.c_str()); }, "read managed source snapshot: "},
  };
  for (Case& c : cases) {
    TempDir d2;
    // The case functions captured `store` by reference, so assigning it here points them at this
    // round's folder. Each round has its own folder because the changes damage the files.
    store = d2 / "store";
    Source s = snapshotSource(store, "proxies: []\n");
    c.change(s);
    auto r = readValidatedSourceSnapshot(store, s);
    // An empty expectation marks the one case that must be accepted: "sources/x/../<id>" cleans to
    // the managed path.
    if (c.want.empty()) {
      EXPECT_TRUE(r.ok()) << c.name << ": a path that cleans to the managed one is the managed one";
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_THAT(r.error().Message(), HasSubstr(c.want)) << c.name;
  }
}

TEST(SourceSnapshot, DisplayPathsAndExportStems) {
  std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
  // With "/" as home the joined path would begin with two slashes, so the check is left out, as it
  // is when HOME is unset.
  if (!home.empty() && home != "/") {
    EXPECT_EQ(displayLocalPath(home + "/Library/x.yaml", "/elsewhere"), "~/Library/x.yaml");
  }
  EXPECT_EQ(displayLocalPath("/srv/store/sources/a/b.yaml", "/srv/store"), "Nimbrel/sources/a/b.yaml");
  // Outside both folders only the file name is shown.
  EXPECT_EQ(displayLocalPath("/srv/other/b.yaml", "/srv/store"), "b.yaml");

  // The table covers a removed ending in either case, the fallback name, trimmed ends, letters
  // outside ASCII, merged replacements and the cut at 64 characters. In the Chinese name the space
  // and the slash each become one dash.
  struct Case {
    std::string name, stem;
  } cases[] = {
      {"My Profile.YAML", "My-Profile"},
      {"  tidy.yml ", "tidy"},
      {"!!!@@@", "mihomo-profile"},
      {"--a__b..", "a__b"},
      {"香港 节点/备用", "香港-节点-备用"},
      {"a  &&  b", "a-b"},
      {std::string(100, 'x'), std::string(64, 'x')},
  };
  for (const Case& c : cases) EXPECT_EQ(sourceExportStem(c.name), c.stem) << c.name;
}

TEST(SourceSnapshot, ExportsArePrivateCopiesWithUniqueNames) {
  TempDir dir;
  std::string store = dir / "store";
  Source s = snapshotSource(store, "proxies: []\n");
  std::vector<std::string> made;
  // Three exports in quick succession usually share a timestamp, which makes the later ones fall
  // back to the counter.
  for (int i = 0; i < 3; ++i) {
    auto path = exportSourceSnapshot(store, s, s.SnapshotPath);
    ASSERT_TRUE(path.ok()) << path.error().Message();
    made.push_back(*path);
    EXPECT_EQ(Slurp(*path), "proxies: []\n");
    // The copy must be readable by its owner alone, like the snapshot it comes from.
    EXPECT_EQ(ModeOf(*path), 0600);
  }
  EXPECT_EQ(ModeOf(store + "/exports"), 0700);
  // Only the part before the local time is compared, since the time differs on every run.
  EXPECT_THAT(fs::path(made[0]).filename().string(), ::testing::StartsWith("My-Profile-" + s.Digest.substr(0, 8) + "-"));
  // Within one second the names differ by their counter (or by the clock having moved on).
  EXPECT_NE(made[0], made[1]);
  EXPECT_NE(made[1], made[2]);
}

// Plants a file outside the store, a link to its folder inside the source's folder, and a second
// source, then removes the first source and looks at what survives.
TEST(SourceSnapshot, RemovalStaysInsideTheSourceFolder) {
  TempDir dir;
  std::string store = dir / "store";
  Put(dir / "victim/keep.txt", "keep");
  Put(store + "/sources/0123456789abcdef/a.yaml", "a");
  Put(store + "/sources/0123456789abcdef/nested/b.yaml", "b");
  ::symlink((dir / "victim").c_str(), (store + "/sources/0123456789abcdef/link").c_str());
  Put(store + "/sources/fedcba9876543210/other.yaml", "other");
  ASSERT_TRUE(removeSourceSnapshots(store, "0123456789abcdef").ok());
  // -1 is the answer for a path that no longer exists: the whole folder is gone, nested files
  // included.
  EXPECT_EQ(ModeOf(store + "/sources/0123456789abcdef"), -1);
  // The link was removed as an entry and not followed, so the file behind it is still there.
  EXPECT_EQ(Slurp(dir / "victim/keep.txt"), "keep");
  EXPECT_EQ(Slurp(store + "/sources/fedcba9876543210/other.yaml"), "other");
  // Nothing left to remove is no failure.
  EXPECT_TRUE(removeSourceSnapshots(store, "0123456789abcdef").ok());
  // Joined to "sources", this id would name the store folder itself.
  EXPECT_EQ(removeSourceSnapshots(store, "..").error().Message(), "source id is invalid");

  // A "sources" that is a link is refused, and what it points at stays.
  TempDir d2;
  std::string store2 = d2 / "store";
  Put(d2 / "elsewhere/0123456789abcdef/x.yaml", "x");
  // Only the store folder is created, which leaves the name "sources" free to be a link.
  fs::create_directories(store2);
  ::symlink((d2 / "elsewhere").c_str(), (store2 + "/sources").c_str());
  EXPECT_EQ(removeSourceSnapshots(store2, "0123456789abcdef").error().Message(),
            "managed source directory is not a regular directory");
  // The id does exist behind the link, so a removal that followed it would have deleted this file.
  EXPECT_EQ(Slurp(d2 / "elsewhere/0123456789abcdef/x.yaml"), "x");
  // No "sources" at all: nothing to remove.
  TempDir d3;
  EXPECT_TRUE(removeSourceSnapshots(d3.path, "0123456789abcdef").ok());
}

// Parses a body with a text field and a file, then bodies cut short or malformed at different
// points.
TEST(Multipart, FieldsFilesAndMalformedBodies) {
  // The text before the first boundary must be ignored. The file's data ends in its own line
  // break, followed by another one that belongs to the boundary.
  std::string body =
      "preamble\r\n--XyZ\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\nMy Sub\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"dir/sub.yaml\"\r\n"
      "Content-Type: application/x-yaml\r\n\r\nproxies: []\r\n\r\n--XyZ--\r\n";
  auto form = parseMultipartForm("multipart/form-data; boundary=XyZ", body);
  ASSERT_TRUE(form.ok()) << form.error().Message();
  EXPECT_EQ(form->Value("name"), "My Sub");
  ASSERT_NE(form->File("file"), nullptr);
  // The folder part of the sent name is dropped, so "dir/sub.yaml" arrives as "sub.yaml".
  EXPECT_EQ(*form->File("file")->filename, "sub.yaml");
  // One of the two line breaks stays, because only the last one before the boundary is part of the
  // delimiter.
  EXPECT_EQ(form->File("file")->data, "proxies: []\r\n");
  // A field sent without a filename is a value and is not found as a file.
  EXPECT_EQ(form->File("name"), nullptr);

  // In turn: a part with no closing boundary, headers that never end, an empty body, and a
  // boundary with other text stuck to it. The quoted boundary in the header is a valid form, so
  // the body is what fails.
  for (std::string_view bad : {"--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nno end",
                               "--XyZ\r\nContent-Disposition: form-data; name=\"a\"", "", "--XyZbroken"})
    EXPECT_FALSE(parseMultipartForm("multipart/form-data; boundary=\"XyZ\"", bad).ok()) << bad;
  // The body is the good one from above; without a boundary parameter it still cannot be split.
  EXPECT_FALSE(parseMultipartForm("multipart/form-data", body).ok());
}

}  // namespace
}  // namespace nimbrel::controlapi
