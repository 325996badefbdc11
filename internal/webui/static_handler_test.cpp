#include "internal/base/files.h"
#include "internal/webui/static_handler.h"
#include "testing/textmatch/text_match.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

namespace nimbrel::webui {
namespace {

constexpr std::string_view kShell = "<!doctype html><title>shell</title>";

const std::array<EmbeddedFile, 5> kTree = {{
    {"index.html", kShell},
    {"nimbrel-icon.png", std::string_view("\x89PNG\r\n\x1a\n\0\0", 10)},
    {"assets/index-abc.js", "console.log(1)"},
    {"assets/App-abc.css", "body{}"},
    {"assets/odd/<b>&\"x y\".txt", "odd"},
}};

struct Case {
  const char* method;
  const char* path;
  const char* query;
  int status;
  const char* content_type;
  const char* location;
  const char* body;  // exact body, or nullptr to skip
};

class ServeStaticTest : public ::testing::TestWithParam<Case> {};

TEST_P(ServeStaticTest, Answers) {
  static const FS fs(kTree);
  const Case& c = GetParam();
  StaticResponse r = ServeStatic(fs, c.method, c.path, c.query);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.Header("content-type"), c.content_type);
  EXPECT_EQ(r.Header("Location"), c.location);
  if (c.body) {
    EXPECT_EQ(r.body, c.body);
  }
}

const char* kHTML = "text/html; charset=utf-8";
const std::string kShellText(kShell);

INSTANTIATE_TEST_SUITE_P(
    Paths, ServeStaticTest,
    ::testing::Values(
        // Page paths, unknown files and paths that clean to the root all get the shell.
        Case{"GET", "/", "", 200, kHTML, "", kShellText.c_str()},
        Case{"GET", "", "", 200, kHTML, "", kShellText.c_str()},
        Case{"GET", "/dashboard", "", 200, kHTML, "", kShellText.c_str()},
        Case{"GET", "/desktop-settings", "", 200, kHTML, "", kShellText.c_str()},
        Case{"GET", "/assets/missing-123.js", "", 200, kHTML, "", kShellText.c_str()},
        Case{"GET", "/assets/..", "", 200, kHTML, "", kShellText.c_str()},
        Case{"GET", "/../../etc/passwd", "", 200, kHTML, "", kShellText.c_str()},
        Case{"POST", "/devices", "", 200, kHTML, "", kShellText.c_str()},
        Case{"HEAD", "/network", "", 200, kHTML, "", ""},
        // Files of the tree by their extension.
        Case{"GET", "/nimbrel-icon.png", "", 200, "image/png", "", nullptr},
        Case{"GET", "/assets/index-abc.js", "", 200, "text/javascript; charset=utf-8", "", "console.log(1)"},
        Case{"GET", "//assets//App-abc.css", "", 200, "text/css; charset=utf-8", "", "body{}"},
        Case{"HEAD", "/assets/index-abc.js", "", 200, "text/javascript; charset=utf-8", "", ""},
        // The file server's own redirects.
        Case{"GET", "/index.html", "", 301, "", "./", ""},
        Case{"GET", "/index.html", "v=2", 301, "", "./?v=2", ""},
        Case{"GET", "/assets/../index.html", "", 301, "", "./", ""},
        Case{"GET", "/assets", "", 301, "", "assets/", ""},
        Case{"GET", "/assets/index-abc.js/", "", 301, "", "../index-abc.js", ""},
        // A folder lists its entries, escaped.
        Case{"GET", "/assets/", "", 200, kHTML, "",
             "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n"
             "<a href=\"App-abc.css\">App-abc.css</a>\n<a href=\"index-abc.js\">index-abc.js</a>\n"
             "<a href=\"odd/\">odd/</a>\n</pre>\n"},
        Case{"GET", "/assets/odd/", "", 200, kHTML, "",
             "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n"
             "<a href=\"%3Cb%3E&amp;%22x%20y%22.txt\">&lt;b&gt;&amp;&#34;x y&#34;.txt</a>\n</pre>\n"}));

TEST(ServeStatic, WithoutShellPagePathsAreUnavailableButFilesStillServe) {
  const std::array<EmbeddedFile, 1> files = {{{"assets/index-abc.js", "x"}}};
  const FS fs(files);
  StaticResponse page = ServeStatic(fs, "GET", "/dashboard");
  EXPECT_EQ(page.status, 503);
  EXPECT_EQ(page.body, "Web UI is unavailable");
  EXPECT_EQ(page.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(ServeStatic(fs, "GET", "/assets/index-abc.js").status, 200);
}

TEST(FSTest, KnowsFilesAndFolders) {
  const FS fs(kTree);
  EXPECT_TRUE(fs.IsDir(""));
  EXPECT_TRUE(fs.IsDir("."));
  EXPECT_TRUE(fs.IsDir("assets"));
  EXPECT_TRUE(fs.IsDir("assets/odd/"));
  EXPECT_FALSE(fs.IsDir("index.html"));
  EXPECT_FALSE(fs.ReadFile("assets").has_value());
  EXPECT_EQ(fs.ReadDir(""), (std::vector<std::string>{"assets/", "index.html", "nimbrel-icon.png"}));
  EXPECT_EQ(fs.Files().size(), kTree.size());
}

// Caching and encodings: a small tree whose entry chunk and shell have compressed copies.
TEST(ServeStatic, CachesByNameAndSendsTheEncodingTheClientTakes) {
  const std::array<EmbeddedFile, 3> files = {{
      {"index.html", kShell},
      {"nimbrel-icon.png", "png"},
      {"assets/index-Ab_3-x9Z.js", "console.log(1)"},
  }};
  const std::array<EncodedFile, 3> encoded = {{
      {"index.html", "gzip", "GZ-SHELL"},
      {"assets/index-Ab_3-x9Z.js", "gzip", "GZ-JS"},
      {"assets/index-Ab_3-x9Z.js", "br", "BR-JS"},
  }};
  const FS fs(files, encoded);
  EXPECT_EQ(fs.Files().size(), 3u) << "compressed copies are no files of the tree";

  struct Case {
    const char* path;
    const char* accept;
    const char* cache;
    const char* encoding;  // Content-Encoding sent, "" for none
    const char* body;
    bool vary;
  };
  const Case cases[] = {
      {"/assets/index-Ab_3-x9Z.js", "", "public, max-age=31536000, immutable", "", "console.log(1)", true},
      {"/assets/index-Ab_3-x9Z.js", "gzip, deflate, br", "public, max-age=31536000, immutable", "br", "BR-JS", true},
      {"/assets/index-Ab_3-x9Z.js", "gzip;q=1.0, br;q=0", "public, max-age=31536000, immutable", "gzip", "GZ-JS", true},
      {"/assets/index-Ab_3-x9Z.js", "identity", "public, max-age=31536000, immutable", "", "console.log(1)", true},
      {"/assets/index-Ab_3-x9Z.js", "*", "public, max-age=31536000, immutable", "gzip", "GZ-JS", true},
      // The shell page, by its own name or as the answer of a page path, is revalidated on each use.
      {"/", "br, gzip", "no-cache", "gzip", "GZ-SHELL", true},
      {"/dashboard", "", "no-cache", "", kShellText.c_str(), true},
      // A file without a hash in its name, or without compressed copies.
      {"/nimbrel-icon.png", "gzip, br", "public, max-age=86400", "", "png", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " accept=" + c.accept);
    StaticResponse r = ServeStatic(fs, "GET", c.path, "", {c.accept, ""});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Cache-Control"), c.cache);
    EXPECT_EQ(r.Header("Content-Encoding"), c.encoding);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size()));
    EXPECT_EQ(r.Header("Vary"), c.vary ? "Accept-Encoding" : "");
    ASSERT_TRUE(r.Header("ETag").starts_with("\"")) << r.Header("ETag");

    // The validator of what was sent brings a 304 without a body; each encoding has its own.
    std::string etag(r.Header("ETag"));
    StaticResponse again = ServeStatic(fs, "GET", c.path, "", {c.accept, "\"other\", W/" + etag});
    EXPECT_EQ(again.status, 304);
    EXPECT_EQ(again.body, "");
    EXPECT_EQ(again.Header("ETag"), etag);
    EXPECT_EQ(again.Header("Cache-Control"), c.cache);
    if (c.vary) {
      StaticResponse other = ServeStatic(fs, "GET", c.path, "", {*c.encoding ? "" : "gzip", etag});
      EXPECT_EQ(other.status, 200) << "a validator of one encoding does not stand for another";
    }
  }
  // A file's validator follows its bytes.
  const std::array<EmbeddedFile, 1> changed = {{{"nimbrel-icon.png", "png2"}}};
  EXPECT_NE(ServeStatic(FS(changed), "GET", "/nimbrel-icon.png").Header("ETag"),
            ServeStatic(fs, "GET", "/nimbrel-icon.png").Header("ETag"));
}

// The tree built into this program is the GUI's real build output: one shell page whose entry
// chunk exists and which preloads the start-up chunk, and the chunks and style sheets the programs
// expect.
TEST(EmbeddedFS, HoldsTheBuiltApplication) {
  const FS& fs = EmbeddedFS();
  auto shell = fs.ReadFile("index.html");
  ASSERT_TRUE(shell.has_value());
  std::string page(*shell);
  EXPECT_NE(page.find("<html lang=\"zh-CN\">"), std::string::npos);
  EXPECT_NE(page.find("<title>Nimbrel for Mac</title>"), std::string::npos);
  EXPECT_NE(page.find("id=\"startup-error\" hidden"), std::string::npos);
  // Only the entry chunk is a script of the page, and no script is inline (the content security
  // policy allows only the service's own files).
  auto m = textmatch::Search(page, R"re(<script type="module" crossorigin src="/(assets/index-[\w-]+\.js)"></script>)re");
  ASSERT_TRUE(m.has_value());
  EXPECT_TRUE(fs.ReadFile((*m)[1]).has_value());
  EXPECT_EQ(textmatch::Contains(page, R"re(<script(?![^>]*\bsrc=))re"), false);
  m = textmatch::Search(page, R"re(<link rel="modulepreload" crossorigin href="/(assets/main-[\w-]+\.js)">)re");
  ASSERT_TRUE(m.has_value());
  EXPECT_TRUE(fs.ReadFile((*m)[1]).has_value());

  std::set<std::string> chunks;
  size_t sheets = 0;
  for (std::string_view file : fs.Files()) {
    if (auto name = textmatch::Match(file, R"re(assets/([\w.]+)-[\w-]{8}\.js)re")) chunks.insert((*name)[1]);
    if (file.ends_with(".css")) ++sheets;
  }
  // Every page but the dashboard has a chunk of its own, loaded when it is first shown, and the pieces
  // only some of them share have theirs.
  EXPECT_EQ(chunks, (std::set<std::string>{"App", "BrowserApp", "ConnectionsPage", "ConnectivityPage", "DevicesPage",
                                           "DiagnosticsPage", "Dialog", "MacRouting", "NetworkPage", "PoliciesPage", "Select",
                                           "SettingsApp", "SourcesPage", "TrayApp", "connections", "customDNSState", "i18n.en",
                                           "index", "main", "release", "useDesktopUtilities"}));
  EXPECT_EQ(sheets, 4u);
  EXPECT_EQ(fs.Files().size(), 27u);
  // The build compressed the scripts, style sheets and shell page, in both encodings, where that
  // makes them smaller: only a file of a few hundred bytes stays as it is.
  for (std::string_view file : fs.Files()) {
    if (file.ends_with(".png")) continue;
    if (fs.ReadFile(file)->size() < 256) continue;
    EXPECT_TRUE(fs.ReadEncoded(file, "gzip").has_value()) << file;
    EXPECT_TRUE(fs.ReadEncoded(file, "br").has_value()) << file;
  }
  auto icon = fs.ReadFile("nimbrel-icon.png");
  ASSERT_TRUE(icon.has_value());
  EXPECT_TRUE(icon->starts_with("\x89PNG"));
}

// The generated source carries every byte of the build output as it is, the compressed copies and
// the icon included, whatever bytes they hold.
TEST(EmbeddedFS, HoldsEachBuiltFileByteForByte) {
  const char* bin = std::getenv("NIMBREL_BINARY_DIR");
  ASSERT_NE(bin, nullptr);
  const std::filesystem::path dist = std::filesystem::path(bin) / "internal/webui/dist";
  const FS& fs = EmbeddedFS();
  size_t compared = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dist)) {
    if (!entry.is_regular_file()) continue;
    std::string name = std::filesystem::relative(entry.path(), dist).generic_string();
    auto want = base::ReadFile(entry.path().string());
    ASSERT_TRUE(want.has_value()) << name;
    std::optional<std::string_view> got;
    for (auto [suffix, encoding] : {std::pair{".gz", "gzip"}, std::pair{".br", "br"}}) {
      if (name.ends_with(suffix) && fs.ReadFile(name.substr(0, name.size() - 3))) {
        got = fs.ReadEncoded(name.substr(0, name.size() - 3), encoding);
      }
    }
    if (!got) got = fs.ReadFile(name);
    ASSERT_TRUE(got.has_value()) << name;
    EXPECT_TRUE(*got == *want) << name << ": " << got->size() << " bytes embedded, " << want->size() << " built";
    ++compared;
  }
  // Every embedded file and compressed copy was among them (the icon and files too small to shrink
  // have no compressed copies).
  size_t embedded = 0;
  for (std::string_view file : fs.Files()) {
    embedded += 1 + fs.ReadEncoded(file, "gzip").has_value() + fs.ReadEncoded(file, "br").has_value();
  }
  EXPECT_EQ(compared, embedded);
}

}  // namespace
}  // namespace nimbrel::webui
