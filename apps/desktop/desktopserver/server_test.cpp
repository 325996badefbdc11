/*
 * Builds a real Server over two small embedded files and checks which requests get a page, a file,
 * a refusal or one of the two protected handlers. Both handlers are stubs that note themselves in
 * reached_ and answer 200 with their name. serve clears reached_, sends one record through
 * desktophttp::Serve and returns the answer, so an empty reached_ means that the request stopped
 * inside the server. Each test starts with a new server and so with a new secret.
 */
#include "apps/desktop/desktopserver/server.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "apps/desktop/desktophttp/records.h"

namespace nimbrel::desktop::desktopserver {
namespace {

using desktophttp::RequestRecord;
using desktophttp::Response;

constexpr std::string_view kPage = "<!doctype html><html><head><title>N</title></head><body></body></html>";

const std::array<webui::EmbeddedFile, 2> kFiles = {{
    {"index.html", kPage},
    {"assets/app.js", "console.log(1)"},
}};

const Shell kShell{"nimbrel://app", "/nimbrel-runtime.js"};

class DesktopServer : public ::testing::Test {
 protected:
  // The stubs capture the fixture, which owns the server and therefore outlives it. The ASSERT
  // leaves the setup before a failed result could be dereferenced.
  void SetUp() override {
    auto s = Server::New(fs_, [this](ResponseWriter& w, Request& r) { record(w, r, "api"); },
                         [this](ResponseWriter& w, Request& r) { record(w, r, "desktop"); }, kShell);
    ASSERT_TRUE(s.ok()) << s.error().Message();
    server_ = std::move(*s);
  }

  // Notes the target with its query, so a test sees that the events request is passed on whole,
  // its proof included.
  void record(ResponseWriter& w, Request& r, const char* who) {
    reached_ = std::string(who) + " " + r.Method + " " + r.Target;
    w.WriteHeader(200);
    w.Write(who);
  }

  Response serve(std::string method, std::string target, std::vector<std::pair<std::string, std::string>> headers = {}) {
    reached_.clear();
    RequestRecord rec;
    rec.method = std::move(method);
    rec.target = std::move(target);
    rec.headers = std::move(headers);
    return desktophttp::Serve(server_->Handler(), std::move(rec));
  }

  std::pair<std::string, std::string> proof() const { return {"X-Nimbrel-Desktop", server_->Secret()}; }

  // The server keeps a pointer to fs_. Members are destroyed in reverse order, so fs_ must stay
  // declared above server_.
  webui::FS fs_{kFiles};
  std::unique_ptr<Server> server_;
  std::string reached_;
};

TEST_F(DesktopServer, TheSecretIsFreshHexAndWrittenOnceIntoTheShellPage) {
  const std::string& secret = server_->Secret();
  ASSERT_EQ(secret.size(), 64u);
  EXPECT_EQ(secret.find_first_not_of("0123456789abcdef"), std::string::npos);

  auto other = Server::New(fs_, {}, {}, kShell);
  ASSERT_TRUE(other.ok());
  EXPECT_NE((*other)->Secret(), secret);

  std::string expected = "<!doctype html><html><head><title>N</title><meta name=\"nimbrel-desktop-session\" content=\"" +
                         secret + "\"><script type=\"module\" src=\"/nimbrel-runtime.js\"></script></head><body></body></html>";
  EXPECT_EQ(server_->Index(), expected);
  EXPECT_EQ(InsertSession("<p>no head</p>", secret, "/r.js"), "<p>no head</p>");
  // With two closing tags the markup goes before the first and the second is left alone.
  EXPECT_EQ(InsertSession("</head></head>", "s", "/r.js"),
            "<meta name=\"nimbrel-desktop-session\" content=\"s\"><script type=\"module\" src=\"/r.js\"></script></head></head>");

  // The file itself, as served by name, carries no secret.
  Response file = serve("GET", "/index.html");
  EXPECT_EQ(file.body.find("nimbrel-desktop-session"), std::string::npos);
}

TEST_F(DesktopServer, ATreeWithoutAShellPageFailsConstruction) {
  const std::array<webui::EmbeddedFile, 1> files = {{{"assets/app.js", "x"}}};
  webui::FS noIndex(files);
  EXPECT_FALSE(Server::New(noIndex, {}, {}, kShell).ok());
}

// None of these requests carries a proof. "/desktop-tray" and its kin still get the page, because
// the protected prefix is "/desktop/" with its slash. A dot in the last segment decides between
// file and page, so a missing script is a 404 while an unknown page path gets the shell page.
TEST_F(DesktopServer, PagesAndFiles) {
  struct Case {
    std::string method, target;
    int status;
    std::string body;  // "<index>" for the shell page
  };
  const std::vector<Case> cases = {
      {"GET", "/", 200, "<index>"},
      {"GET", "/dashboard", 200, "<index>"},
      {"GET", "/desktop-settings", 200, "<index>"},
      {"GET", "/desktop-tray", 200, "<index>"},
      {"GET", "/desktop-tray-menu?x=1", 200, "<index>"},
      {"GET", "/no/such/page", 200, "<index>"},
      {"HEAD", "/dashboard", 200, ""},
      {"GET", "/assets/app.js", 200, "console.log(1)"},
      {"GET", "/assets/missing.js", 404, "404 page not found\n"},
      {"PUT", "/dashboard", 405, ""},
      {"POST", "/assets/app.js", 405, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Response r = serve(c.method, c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body == "<index>" ? std::string(server_->Index()) : c.body);
    EXPECT_EQ(r.header.Get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.header.Get("Referrer-Policy"), "no-referrer");
    EXPECT_TRUE(r.header.Get("Content-Security-Policy").starts_with("default-src 'self'; script-src 'self';"));
    // The HEAD row expects an empty body, so the placeholder cannot identify it and it is named
    // here; it must carry the page's headers all the same.
    if (c.body == "<index>" || (c.method == "HEAD" && c.status == 200)) {
      EXPECT_EQ(r.header.Get("Content-Type"), "text/html; charset=utf-8");
      EXPECT_EQ(r.header.Get("Cache-Control"), "no-store");
    }
    EXPECT_TRUE(reached_.empty());
  }
}

TEST_F(DesktopServer, OnlyTheSecretFromNoForeignOriginReachesTheProtectedHandlers) {
  const std::string secret = server_->Secret();
  // Each variant breaks the secret in one way: 63 characters, 65 characters, a changed last digit,
  // other letter case. A comparison that stopped at the shorter length or folded case would let
  // one through.
  std::string shortProof = secret.substr(1);
  std::string longProof = secret + "0";
  std::string wrong = secret;
  wrong.back() = wrong.back() == '0' ? '1' : '0';
  std::string upper = secret;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const std::string events = "/api/v1/events?desktop_session=" + secret;

  struct Case {
    std::string name, method, target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string reached;  // empty: refused with 403
  };
  // For GET on the events path only the query counts: a wrong value there is refused even beside a
  // valid header. Other methods and paths need the header, so the same query proves nothing for an
  // events POST or for the overview. A valid secret is not enough with a foreign Origin, while a
  // missing one, null or the shell's own passes.
  const std::vector<Case> cases = {
      {"header", "GET", "/api/v1/overview", {proof()}, "api GET /api/v1/overview"},
      {"bridge", "POST", "/desktop/v1/quit", {proof()}, "desktop POST /desktop/v1/quit"},
      {"shell origin", "GET", "/api/v1/overview", {proof(), {"Origin", "nimbrel://app"}}, "api GET /api/v1/overview"},
      {"null origin", "GET", "/api/v1/overview", {proof(), {"Origin", "null"}}, "api GET /api/v1/overview"},
      {"web site origin", "GET", "/api/v1/overview", {proof(), {"Origin", "https://example.com"}}, ""},
      {"control service origin", "POST", "/desktop/v1/quit", {proof(), {"Origin", "http://127.0.0.1:61767"}}, ""},
      {"missing", "GET", "/api/v1/overview", {}, ""},
      {"empty", "GET", "/api/v1/overview", {{"X-Nimbrel-Desktop", ""}}, ""},
      {"short", "GET", "/api/v1/overview", {{"X-Nimbrel-Desktop", shortProof}}, ""},
      {"long", "GET", "/api/v1/overview", {{"X-Nimbrel-Desktop", longProof}}, ""},
      {"last byte wrong", "GET", "/api/v1/overview", {{"X-Nimbrel-Desktop", wrong}}, ""},
      {"upper case", "GET", "/api/v1/overview", {{"X-Nimbrel-Desktop", upper}}, ""},
      {"events by query", "GET", events, {}, "api GET " + events},
      {"events by header only", "GET", "/api/v1/events", {proof()}, ""},
      {"events with a wrong query despite the header", "GET", "/api/v1/events?desktop_session=" + wrong, {proof()}, ""},
      {"events post needs the header", "POST", events, {}, ""},
      {"events post with the header", "POST", "/api/v1/events", {proof()}, "api POST /api/v1/events"},
      {"query proof elsewhere", "GET", "/api/v1/overview?desktop_session=" + secret, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Response r = serve(c.method, c.target, c.headers);
    EXPECT_EQ(reached_, c.reached);
    if (c.reached.empty()) {
      EXPECT_EQ(r.status, 403);
      EXPECT_EQ(r.body, "desktop request rejected\n");
      EXPECT_EQ(r.header.Get("Content-Type"), "text/plain; charset=utf-8");
    } else {
      EXPECT_EQ(r.status, 200);
    }
    EXPECT_EQ(r.header.Get("X-Content-Type-Options"), "nosniff");
  }
}

TEST_F(DesktopServer, WithoutABridgeItsPathsAreNotFound) {
  auto s = Server::New(fs_, [](ResponseWriter& w, Request&) { w.WriteHeader(200); }, {}, kShell);
  ASSERT_TRUE(s.ok());
  // Passed by copy below, so the second request can reuse it once its headers are dropped.
  RequestRecord rec;
  rec.method = "POST";
  rec.target = "/desktop/v1/quit";
  rec.headers = {{"X-Nimbrel-Desktop", (*s)->Secret()}};
  Response r = desktophttp::Serve((*s)->Handler(), rec);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "404 page not found\n");
  // Without the proof the answer is 403 and not 404: the proof is checked before the missing
  // handler is noticed.
  rec.headers.clear();
  EXPECT_EQ(desktophttp::Serve((*s)->Handler(), rec).status, 403);
}

}  // namespace
}  // namespace nimbrel::desktop::desktopserver
