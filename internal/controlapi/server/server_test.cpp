// The server over real loopback HTTP: the pipeline and route table, authentication, bootstrap links
// and operations, each asked through libcurl or raw bytes against a served Server.
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/controlapi/server/http_test_client.h"
#include "internal/controlapi/server/jsonio.h"
#include "internal/controlapi/server/link_page.h"
#include "internal/controlapi/server/random_test_util.h"
#include "internal/controlapi/server/server.h"
#include "internal/controlapi/server/serving_test_util.h"
#include "internal/gateway/gateway.h"

namespace nimbrel::controlapi {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Call;
using testing::Fetch;
using testing::Reply;
using ::testing::HasSubstr;

// The six X's are replaced in place by mkdtemp, which is why a writable std::string is passed
// through data(). The folder is created by the call, and removing it is left to the caller.
std::string tempDir() {
  std::string tmpl = (fs::temp_directory_path() / "nimbrel-server-XXXXXX").string();
  return ::mkdtemp(tmpl.data());
}

// Every file below a folder with its bytes: what "nothing changed on disk" compares.
std::map<std::string, std::string> tree(const std::string& dir) {
  // Keys are paths relative to the folder and values are file bytes. Folders are recorded as well,
  // so a newly made empty folder shows up as a difference, while changed modes or times do not.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    std::string rel = fs::relative(e.path(), dir).string();
    out[rel] = e.is_regular_file() ? *base::ReadFile(e.path().string()) : "<dir>";
  }
  return out;
}

// Uses lstat, so a symbolic link reports its own mode and not its target's. The mask drops the
// file type bits, which lets a result be compared with plain numbers such as 0700. A path that
// does not exist leaves the zeroed struct, giving mode 0 and a failing comparison.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// Gives each test its own folder and its own served Server. The test body calls Start before it
// asks anything, since the port, the token and the store folder exist only from then on. TearDown
// also copes with a test that never called Start.
class ServerTest : public ::testing::Test {
 protected:
  // Config file and store live in one temporary folder. Extra bindings let a test supply handlers
  // for table rows that otherwise answer 501, and the hint is the text shown on the dead link
  // page.
  void Start(std::vector<RouteBinding> routes = {}, std::string newLinkHint = {}) {
    dir_ = tempDir();
    Options o;
    o.ConfigPath = dir_ + "/config.yaml";
    o.StoreDir = dir_ + "/store";
    o.Routes = std::move(routes);
    o.NewLinkHint = std::move(newLinkHint);
    // The service's clock is the real one plus skew_, read anew at each call. Tests can therefore
    // jump hours ahead, or back again, by storing a number, without sleeping or restarting the
    // server.
    server_.Start(std::move(o), [this](Server& s) {
      s.now = [this] { return base::Now() + std::chrono::nanoseconds(skew_.load()); };
    });
  }
  void TearDown() override {
    // The server stops before its folder goes, so no handler can still be using the store during
    // the removal. Served() is read after the stop and turns a serving error into a failure of the
    // test.
    server_.Stop();
    EXPECT_TRUE(server_.Served().ok()) << server_.Served().error().Message();
    // dir_ is still empty when a test built its Options itself and never called Start.
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  std::string url(std::string_view path) const { return server_.URL(path); }
  std::string port() const { return std::to_string(server_.Port()); }
  std::string bearer() const { return server_.Authorization(); }
  std::string storeDir() const { return dir_ + "/store"; }

  Reply get(std::string_view path, std::vector<std::string> headers = {}) {
    return Fetch({"GET", url(path), std::move(headers)});
  }

  // A web session through the link the service mints: the cookie ("nimbrel_session=...") and the
  // proof the redirect's fragment carries.
  struct WebSession {
    std::string cookie, proof;
  };
  // Takes both steps of a sign-in: the bearer token mints a link, and opening the link gives a
  // redirect. The link works once, so each call mints a fresh one and returns a separate session.
  WebSession session() {
    Reply link = Fetch({"POST", url("/api/v1/session/bootstrap"), {bearer()}});
    EXPECT_EQ(link.status, 201);
    auto doc = base::DecodeStrict(link.body);
    std::string bootstrap = (*doc)["url"];
    Reply landed = Fetch({"GET", bootstrap});
    EXPECT_EQ(landed.status, 302);
    std::string cookie = landed.Header("Set-Cookie");
    std::string location = landed.Header("Location");
    // Only the part of Set-Cookie before the first semicolon is kept, because the attributes are
    // not sent back in a Cookie header. The 15 is the length of "#session_proof=", so the proof
    // starts right after the equals sign.
    return {cookie.substr(0, cookie.find(';')), location.substr(location.find("#session_proof=") + 15)};
  }

  std::string dir_;
  testing::ServedServer server_;
  // Atomic because a test writes it while the service may be reading it to answer a request.
  std::atomic<int64_t> skew_{0};  // nanoseconds the service's clock runs ahead
};

// Checks the JSON envelope that errors share. An empty message means the message is not compared.
// The ASSERT lines end only this helper, so the calling test continues after a failure here.
void expectErrorBody(const Reply& r, long status, std::string_view code, std::string_view message = {}) {
  EXPECT_EQ(r.status, status) << r.body;
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  // Guards the next check, since back() on an empty string is undefined.
  ASSERT_FALSE(r.body.empty());
  EXPECT_EQ(r.body.back(), '\n');
  auto doc = base::DecodeStrict(r.body);
  ASSERT_TRUE(doc.ok()) << r.body;
  EXPECT_EQ((*doc)["schema_version"], 1);
  EXPECT_EQ((*doc)["error"]["code"], code) << r.body;
  if (!message.empty()) {
    EXPECT_EQ((*doc)["error"]["message"], message) << r.body;
  }
}

// With present set to false this proves that the answer was given before the header step of the
// pipeline. X-Content-Type-Options is compared only when the headers are expected, so its absence
// is not demanded.
void expectSecurityHeaders(const Reply& r, bool present) {
  for (const char* h : {"X-Frame-Options", "Referrer-Policy", "Content-Security-Policy"})
    EXPECT_EQ(r.HasHeader(h), present) << h;
  if (present) {
    EXPECT_EQ(r.Header("X-Frame-Options"), "DENY");
    EXPECT_EQ(r.Header("Referrer-Policy"), "no-referrer");
    EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.Header("Content-Security-Policy"),
              "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src 'self'");
  }
}

// Turns a route pattern into a path that can be requested: "/a/{id}/b" becomes "/a/x1/b". The loop
// searches from the start again after each replacement and ends because "x1" holds no brace.
// Patterns need a closing brace for each opening one.
std::string concrete(std::string_view pattern) {
  std::string out(pattern);
  for (size_t open; (open = out.find('{')) != std::string::npos;) out.replace(open, out.find('}') - open + 1, "x1");
  return out;
}

// Every route of the loopback table, asked wrongly in every way the outside can: each answer has the
// documented status and code, and the store folder stays as it was.
TEST_F(ServerTest, BadRequestsOverTheRouteTableChangeNothing) {
  Start();
  // Taken after Start, so that the files written at startup, such as the token and the endpoint
  // file, belong to the baseline.
  const auto before = tree(storeDir());
  for (const RouteSpec& spec : controlRouteTable()) {
    std::string path = concrete(spec.path);
    std::string method(spec.method);
    SCOPED_TRACE(method + " " + path);
    // The table covers both listeners, but this test serves only the loopback one. LAN rows must
    // look like unknown paths here, not like refused ones.
    if (spec.listener == Listener::kLAN) {
      // The LAN listener's own routes do not exist here, with any credentials.
      if (spec.path != "/api/v1/auth/session") {
        Reply r = Fetch({method, url(path), {bearer()}});
        EXPECT_EQ(r.status, 404);
        EXPECT_EQ(r.body, "404 page not found\n");
      }
      // The checks below are about loopback routes, so they do not apply to a LAN row.
      continue;
    }
    for (const std::string& host :
         std::vector<std::string>{"evil.example", "LOCALHOST", "[::1]:" + port(), "127.0.0.2"}) {
      // The token is valid, so a 403 shows that the host check comes before authentication and
      // cannot be bypassed with good credentials. The list holds a foreign name, the wrong letter
      // case, IPv6 loopback with the right port, and another address of the loopback range.
      Reply r = Fetch({method, url(path), {"Host: " + host, bearer()}});
      expectErrorBody(r, 403, "invalid_host", "request host is not allowed");
      expectSecurityHeaders(r, false);
    }
    // Without any Host at all (HTTP/1.0) the request is no more ours than with a foreign one.
    std::string noHost = testing::RawExchange(server_.Port(), method + " " + path + " HTTP/1.0\r\n\r\n");
    // Sent as raw bytes because libcurl adds a Host header by itself. The refusal also keeps the
    // HTTP version of the request.
    EXPECT_THAT(noHost, ::testing::StartsWith("HTTP/1.0 403"));
    EXPECT_THAT(noHost, HasSubstr("\"invalid_host\""));
    // No credentials are sent, so the method mismatch is answered before authentication is asked
    // for. Inside the API it is a 404 and not a 405, the same answer as for an unknown path.
    Reply wrongMethod = Fetch({"PATCH", url(path)});
    if (path.starts_with("/api/")) {
      EXPECT_EQ(wrongMethod.status, 404);
      EXPECT_EQ(wrongMethod.body, "404 page not found\n");
    } else {
      EXPECT_EQ(wrongMethod.status, 503);  // outside the API every path belongs to the web GUI
    }
    // Rows that need no login have no 401 to check. They have still been through the host and
    // method checks above.
    if (!spec.auth) continue;
    // Nothing at all, a wrong token, an empty token, another scheme and an invented cookie must
    // all get the same answer, so a caller cannot tell which part was wrong.
    for (std::vector<std::string> creds : std::vector<std::vector<std::string>>{
             {}, {"Authorization: Bearer wrong"}, {"Authorization: Bearer "}, {"Authorization: Basic x"},
             {"Cookie: nimbrel_session=forged"}}) {
      Reply r = Fetch({method, url(path), creds, "{}"});
      expectErrorBody(r, 401, "authentication_required", "open the Web GUI using an authenticated launcher link");
      // Unlike the host refusal, this answer comes from further along the pipeline and carries the
      // security headers.
      expectSecurityHeaders(r, true);
    }
  }
  // Compared once after the whole loop. A difference shows that some request wrote to the store,
  // but not which one.
  EXPECT_EQ(tree(storeDir()), before);
}

TEST_F(ServerTest, RoutesOfLaterRoomsAnswerNotAvailableUntilBound) {
  bool boundCalled = false;
  // A binding runs while the server is being built and may only fill rows that the table already
  // has. The handler captures a local by reference, which holds because requests are made only
  // inside this test body.
  Start({[&](Server&, RouteBinder& b) {
    b.Bind("GET", "/api/v1/overview", [&](ResponseWriter& w, Request&) {
      boundCalled = true;
      writeJSON(w, 200, base::Json::object());
    });
  }});
  // These rows are in the table but nobody bound them. The token is sent because authentication
  // comes first: without it the answer would be 401 and not 501.
  expectErrorBody(Fetch({"GET", url("/api/v1/menubar"), {bearer()}}), 501, "not_available");
  expectErrorBody(Fetch({"POST", url("/api/v1/gateway/start"), {bearer()}}), 501, "not_available");
  EXPECT_EQ(Fetch({"GET", url("/api/v1/overview"), {bearer()}}).status, 200);
  // The status alone could come from elsewhere, so the flag proves that the bound handler gave the
  // answer.
  EXPECT_TRUE(boundCalled);
}

TEST_F(ServerTest, BindingARouteOutsideTheTableFailsNew) {
  Options o;
  o.ConfigPath = "/x/config.yaml";
  o.StoreDir = tempDir();
  // The error must appear when the server is built, so a mistyped path in a binding stops the
  // start and does not wait for the first request. The message names the path to make the mistake
  // easy to find.
  o.Routes.push_back([](Server&, RouteBinder& b) { b.Bind("GET", "/api/v1/nonsense", notAvailable); });
  auto s = New(std::move(o));
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(s.error().Message(), HasSubstr("/api/v1/nonsense"));
}

TEST_F(ServerTest, HostsAndFallbacks) {
  Start();
  for (const std::string& host :
       std::vector<std::string>{"127.0.0.1:" + port(), "127.0.0.1", "localhost:61767"}) {
    // The port in the Host header is not compared: the server listens on a port of its own, yet a
    // name without a port and one with 61767 both pass. No token is sent, because this route is
    // open.
    Reply r = Fetch({"GET", url("/api/v1/auth/session"), {"Host: " + host}});
    EXPECT_EQ(r.status, 200) << host;
    EXPECT_EQ(r.body, "{\"mode\":\"local\"}\n");
    EXPECT_EQ(r.Header("Cache-Control"), "no-store");
    expectSecurityHeaders(r, true);
  }
  // Paths outside the API go to the web GUI, which is not built into this server, so even a plain
  // page request gets 503.
  Reply ui = get("/dashboard");
  EXPECT_EQ(ui.status, 503);
  EXPECT_EQ(ui.body, "Web UI is not built\n");
  Reply unknown = get("/api/v1/nothing-here");
  // An unknown API path is answered in plain text, not in the JSON error envelope used by known
  // routes.
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.Header("Content-Type"), "text/plain; charset=utf-8");
  // A HEAD request is served by the GET route, with the same status and without its body.
  Reply head = Fetch({"HEAD", url("/api/v1/operations"), {bearer()}});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
}

TEST_F(ServerTest, SessionBootstrapDecodesItsBodyStrictly) {
  Start();
  struct Case {
    std::string name, body;
    std::string want;  // message, or empty when accepted
  };
  // The words follow the messages of Go's encoding/json, and the comparison is exact, so clients
  // see the same text. The oversized body is 20,012 bytes: 10 before the filler, 20,000 letters
  // and 2 after.
  std::vector<Case> cases = {
      {"unknown field", R"({"path": "devices", "extra": 1})", "json: unknown field \"extra\""},
      {"wrong type", R"({"path": 1})",
       "json: cannot unmarshal number into Go struct field sessionBootstrapRequest.path of type string"},
      {"not an object", "[1]", "json: cannot unmarshal array into Go value of type controlapi.sessionBootstrapRequest"},
      {"two documents", R"({"path":"devices"}{"path":"x"})", "expected one JSON document"},
      {"malformed", R"({"path": )", ""},
      {"oversized", R"({"path": ")" + std::string(20000, 'a') + "\"}", "http: request body too large"},
      {"trailing white space", "{\"path\": \"devices\"}  \n", ""},
      {"null", "null", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Fetch({"POST", url("/api/v1/session/bootstrap"), {bearer()}, c.body});
    // Acceptance is decided by name because an empty want is ambiguous: "malformed" has one too,
    // but there it means that the request is refused with a message left unchecked.
    bool accepted = c.name == "trailing white space" || c.name == "null";
    if (accepted) {
      EXPECT_EQ(r.status, 201) << r.body;
    } else {
      expectErrorBody(r, 400, "invalid_request", c.want);
    }
  }
  // Minting links is reserved for the token holder, and the message differs from the one other
  // routes give for a missing login.
  expectErrorBody(Fetch({"POST", url("/api/v1/session/bootstrap"), {}, "{}"}), 401, "authentication_required",
                  "native launcher token is invalid");
  // Even a complete web session, with cookie and matching proof, cannot mint a link. A browser
  // session therefore cannot create further sessions.
  WebSession web = session();
  expectErrorBody(Fetch({"POST", url("/api/v1/session/bootstrap"), {"Cookie: " + web.cookie, "X-Nimbrel-Session-Proof: " + web.proof}}), 401,
                  "authentication_required", "native launcher token is invalid");
}

TEST_F(ServerTest, BootstrapLinksLandOnTheirPageOnceAndWithinThirtySeconds) {
  Start();
  struct Case {
    std::string body, landing;
  };
  // "recovery" leads to /network, "devices" to its own page, and an unknown name or an empty body
  // falls back to /dashboard without an error.
  for (const Case& c : std::vector<Case>{{R"({"path":"recovery"})", "/network"},
                                         {R"({"path":"devices"})", "/devices"},
                                         {R"({"path":"settings"})", "/dashboard"},
                                         {"", "/dashboard"}}) {
    SCOPED_TRACE(c.body);
    // The token alone, without "Bearer ", is accepted as well.
    Reply minted = Fetch({"POST", url("/api/v1/session/bootstrap"), {"Authorization: " + server_->token}, c.body});
    ASSERT_EQ(minted.status, 201) << minted.body;
    auto doc = *base::DecodeStrict(minted.body);
    std::string link = doc["url"];
    EXPECT_THAT(link, ::testing::StartsWith(url("/bootstrap?code=")));
    // The code is 48 characters long. Comparing lengths also shows that nothing follows it in the
    // link.
    EXPECT_EQ(link.size(), url("/bootstrap?code=").size() + 48);
    auto expires = base::ParseRFC3339(doc["expires_at"].get<std::string>());
    ASSERT_TRUE(expires.ok());
    // Thirty seconds with two of tolerance, since time passes between the minting and this line.
    // skew_ is still zero here, so the service's clock and base::Now agree.
    EXPECT_NEAR(std::chrono::duration<double>(*expires - base::Now()).count(), 30, 2);
    Reply first = Fetch({"GET", link});
    EXPECT_EQ(first.status, 302);
    // The proof travels in the fragment, which browsers do not send to a server. The regular
    // expression has to match the whole header, so anything after the 64 digits would fail.
    EXPECT_THAT(first.Header("Location"), ::testing::MatchesRegex(c.landing + "#session_proof=[0-9a-f]{64}"));
    // Max-Age is 43,200 seconds, which is 12 times 3,600: the same twelve hours after which the
    // session tests expect an unused session to be gone.
    std::string cookie = first.Header("Set-Cookie");
    EXPECT_THAT(cookie, ::testing::MatchesRegex(
                            "nimbrel_session=[0-9a-f]{64}; Path=/; Expires=[A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} "
                            "[0-9]{4} [0-9:]{8} GMT; Max-Age=43200; HttpOnly; SameSite=Strict"));
    // The first visit used up the code, so the same link fails well within its thirty seconds.
    Reply second = Fetch({"GET", link});
    EXPECT_EQ(second.status, 401);
    EXPECT_EQ(second.body, "Bootstrap link is invalid or expired\n");
  }
  // Minted at skew zero and opened with the clock 31 seconds on, one second past its life. The
  // link was not visited before, so only its age can be the reason for the refusal.
  std::string late = server_->bootstrapURLFor("dashboard").value();
  skew_ = std::chrono::nanoseconds(31s).count();
  EXPECT_EQ(Fetch({"GET", late}).status, 401);
  // A missing code and an empty one get the same 401 as a code that has expired.
  EXPECT_EQ(get("/bootstrap").status, 401);
  EXPECT_EQ(get("/bootstrap?code=").status, 401);
}

// A browser gets the dead link's words as a page in the user's language: the GUI's choice when made,
// else the browser's first language. Programs keep the plain line.
TEST_F(ServerTest, ADeadLinkInABrowserIsAPageInTheUsersLanguage) {
  // The hint contains angle brackets on purpose, so that the check of the page below shows whether
  // it is escaped.
  Start({}, "sudo /run/rig/new-link <now>");
  const std::string html = "Accept: text/html,application/xhtml+xml,*/*;q=0.8";
  struct Case {
    std::string name, preference, acceptLanguage, wantLanguage, wantTitle;
  };
  // Only the first language of the browser counts: "de-DE,zh;q=0.5" gives English although Chinese
  // is second. Taiwan's tag also leads to zh-Hans. A choice made in the GUI outranks the header,
  // except "system", which hands the decision back to it.
  std::vector<Case> cases = {
      {"Chinese browser", "", "zh-CN,zh;q=0.9,en;q=0.8", "zh-Hans", "登录链接无效或已过期"},
      {"English browser", "", "en-US,en;q=0.9", "en", "Bootstrap link is invalid or expired"},
      {"system choice follows the browser", "system", "zh-TW", "zh-Hans", "登录链接无效或已过期"},
      {"GUI set to Chinese", "zh-Hans", "en-GB", "zh-Hans", "登录链接无效或已过期"},
      {"GUI set to English", "en", "zh-CN", "en", "Bootstrap link is invalid or expired"},
      {"neither language", "", "de-DE,zh;q=0.5", "en", "Bootstrap link is invalid or expired"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one server and one store, so each must either save its choice or delete the
    // file. Otherwise the choice of the case before would decide the language of this one.
    if (!c.preference.empty()) {
      ASSERT_TRUE(server_->store->SaveUIPreferences({1, c.preference}));
    } else {
      fs::remove(storeDir() + "/preferences.json");
    }
    // The code has the right length but was never minted, so the request fails as a dead link and
    // not for its form.
    Reply r = get("/bootstrap?code=" + std::string(48, 'a'), {html, "Accept-Language: " + c.acceptLanguage});
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.Header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(r.Header("Content-Language"), c.wantLanguage);
    EXPECT_THAT(r.body, HasSubstr("<html lang=\"" + c.wantLanguage + "\">"));
    EXPECT_THAT(r.body, HasSubstr("<h1>" + c.wantTitle + "</h1>"));
    // The Mac's way, and the launcher's own, with its text taken as text.
    EXPECT_THAT(r.body, HasSubstr(c.wantLanguage == "en" ? "macOS menu bar" : "macOS 菜单栏"));
    // The brackets of the hint arrive as entities, so the text is displayed and cannot become a
    // tag.
    EXPECT_THAT(r.body, HasSubstr("<code>sudo /run/rig/new-link &lt;now&gt;</code>"));
  }
  Reply program = get("/bootstrap?code=", {"Accept: */*", "Accept-Language: zh-CN"});
  EXPECT_EQ(program.status, 401);
  EXPECT_EQ(program.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(program.body, "Bootstrap link is invalid or expired\n");
}

TEST(DeadLinkPage, OnAMacItNamesOnlyTheMenuBar) {
  std::string page = deadLinkPage("en", "");
  EXPECT_THAT(page, HasSubstr("Click the Nimbrel icon in the macOS menu bar, then choose “Open Nimbrel Panel”."));
  // An empty hint leaves out the whole command element, not just its text.
  EXPECT_THAT(page, ::testing::Not(HasSubstr("<code>")));
  EXPECT_FALSE(acceptsHTML("application/json, text/plain"));
  // Media types are matched without regard to letter case, and spaces or parameters after the name
  // do not matter. Any entry of the list may be the one that names HTML.
  EXPECT_TRUE(acceptsHTML("application/json; q=1, TEXT/HTML ;q=0.5"));
}

TEST_F(ServerTest, CookieSessionsSlideAndMutationsNeedTheServicesOrigin) {
  Start();
  WebSession web = session();
  std::string cookie = web.cookie;
  // A cookie request needs this header in addition to the cookie. Both values come from the same
  // session.
  std::string proof = "X-Nimbrel-Session-Proof: " + web.proof;
  std::string own = "Origin: http://127.0.0.1:" + port();

  Reply read = get("/api/v1/operations", {"Cookie: " + cookie, proof});
  EXPECT_EQ(read.status, 200);
  // A successful read sends the same cookie value again, which restarts its life in the browser.
  // The session slides forward without changing its identity.
  EXPECT_THAT(read.Header("Set-Cookie"), HasSubstr(cookie + "; Path=/"));

  struct Case {
    std::string name;
    std::vector<std::string> headers;
    long status;
    std::string code;
  };
  std::vector<Case> cases = {
      {"no origin", {"Cookie: " + cookie, proof}, 403, "origin_rejected"},
      {"other name for the host", {"Cookie: " + cookie, proof, "Origin: http://localhost:" + port()}, 403,
       "origin_rejected"},
      {"foreign origin", {"Cookie: " + cookie, proof, "Origin: http://evil.example"}, 403, "origin_rejected"},
      {"own origin", {"Cookie: " + cookie, proof, own}, 501, "not_available"},
      {"bearer needs no origin", {bearer()}, 501, "not_available"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Fetch({"POST", url("/api/v1/gateway/stop"), c.headers});
    expectErrorBody(r, c.status, c.code);
  }

  // Twelve hours after its last use the session is gone; a request that also carries the token is
  // served, and the stale session does not come back.
  skew_ = std::chrono::nanoseconds(12h + 1s).count();
  // The cookie has expired at this point, and the token alone carries the request.
  EXPECT_EQ(get("/api/v1/operations", {"Cookie: " + cookie, proof, bearer()}).status, 200);
  // Turning the clock back makes the session young again by time alone. The 401 that follows
  // therefore shows that the expired session was removed when it was seen, and not merely judged
  // too old at that moment.
  skew_ = 0;
  expectErrorBody(get("/api/v1/operations", {"Cookie: " + cookie, proof}), 401, "authentication_required");
}

// The cookie reaches any server on 127.0.0.1, whatever its port: alone, or with a proof that is not
// its session's, it opens nothing and keeps nothing alive. Only the events stream takes the proof
// from its query.
TEST_F(ServerTest, ASessionCookieServesOnlyWithItsOwnProof) {
  Start();
  WebSession web = session();
  // A second real session supplies a proof that is valid in itself but belongs to another cookie,
  // a harder case than an invented string.
  WebSession other = session();
  std::string cookie = "Cookie: " + web.cookie;
  std::string own = "Origin: http://127.0.0.1:" + port();
  struct Case {
    std::string name, method, path;
    std::vector<std::string> headers;
    long status;
  };
  // The query proof works for one method on one path: GET on the events stream gives 501, which is
  // past authentication, while HEAD on the same address gives 401. The 501 case also has to renew
  // the cookie, because its session was proven.
  std::vector<Case> cases = {
      {"cookie alone", "GET", "/api/v1/operations", {cookie}, 401},
      {"cookie alone, own origin", "POST", "/api/v1/gateway/stop", {cookie, own}, 401},
      {"another session's proof", "GET", "/api/v1/operations", {cookie, "X-Nimbrel-Session-Proof: " + other.proof}, 401},
      {"empty proof", "GET", "/api/v1/operations", {cookie, "X-Nimbrel-Session-Proof: "}, 401},
      {"proof alone", "GET", "/api/v1/operations", {"X-Nimbrel-Session-Proof: " + web.proof}, 401},
      {"proof in the query of another route", "GET", "/api/v1/operations?session_proof=" + web.proof, {cookie}, 401},
      {"proof in the query of a change", "POST", "/api/v1/gateway/stop?session_proof=" + web.proof, {cookie, own}, 401},
      {"proof in the header", "GET", "/api/v1/operations", {cookie, "X-Nimbrel-Session-Proof: " + web.proof}, 200},
      // Served by a room these tests leave out: past the authentication it answers 501.
      {"events stream with the proof in its query", "GET", "/api/v1/events?session_proof=" + web.proof, {cookie}, 501},
      {"events stream asked with HEAD", "HEAD", "/api/v1/events?session_proof=" + web.proof, {cookie}, 401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Fetch({c.method, url(c.path), c.headers});
    EXPECT_EQ(r.status, c.status) << r.body;
    // Only a proven request renews the cookie.
    EXPECT_EQ(r.HasHeader("Set-Cookie"), c.status != 401);
  }
  // An unproven request does not keep the session alive: twelve hours after its last proven use it
  // is gone, however often the bare cookie came by meanwhile.
  skew_ = std::chrono::nanoseconds(11h).count();
  // At eleven hours the session is still alive, so this 401 is due to the missing proof. Had the
  // request counted as a use, the session would last until hour 23 and the next request, at twelve
  // hours and one second, would succeed.
  EXPECT_EQ(get("/api/v1/operations", {cookie}).status, 401);
  skew_ = std::chrono::nanoseconds(12h + 1s).count();
  EXPECT_EQ(get("/api/v1/operations", {cookie, "X-Nimbrel-Session-Proof: " + web.proof}).status, 401);
}

TEST_F(ServerTest, StoreFilesHaveTheirModesAndTheEndpointFileNamesTheService) {
  Start();
  // Only the owner may enter the folder or read the two files, which hold the token and the
  // address at which it is valid.
  EXPECT_EQ(modeOf(storeDir()), 0700u);
  EXPECT_EQ(modeOf(storeDir() + "/control-token"), 0600u);
  EXPECT_THAT(server_->token, ::testing::MatchesRegex("[0-9a-f]{64}"));
  EXPECT_EQ(modeOf(storeDir() + "/control-endpoint.json"), 0600u);
  auto endpoint = base::ReadFile(storeDir() + "/control-endpoint.json");
  ASSERT_TRUE(endpoint.ok());
  // Compared byte for byte, including the indentation and the final newline, because other
  // programs read this file to find the service. The server runs inside the test process, so its
  // process id is this one's.
  EXPECT_EQ(*endpoint, "{\n  \"pid\": " + std::to_string(::getpid()) +
                           ",\n  \"schema_version\": 1,\n  \"url\": \"http://127.0.0.1:" + port() +
                           "\"\n}\n");
}

TEST(New, ChecksItsOptions) {
  std::string store = tempDir();
  struct Case {
    std::string config, addr, want;
  };
  std::vector<Case> cases = {
      {"", "", "config path is required"},
      {"c.yaml", "0.0.0.0:61767", "control API must listen on loopback IPv4"},
      {"c.yaml", "[::1]:61767", "control API must listen on loopback IPv4"},
      {"c.yaml", "127.0.0.2:61767", "control API must listen on loopback IPv4"},
      {"c.yaml", "127.0.0.1", "control API must listen on loopback IPv4"},
      {"c.yaml", "LOCALHOST:61767", "control API must listen on loopback IPv4"},
      {"c.yaml", "localhost:61767", ""},
      {"c.yaml", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config + " " + c.addr);
    Options o;
    o.ConfigPath = c.config;
    o.Addr = c.addr;
    o.StoreDir = store;
    auto s = New(std::move(o));
    if (c.want.empty()) {
      ASSERT_TRUE(s.ok()) << s.error().Message();
      EXPECT_TRUE(base::IsAbsPath((*s)->configPath));
      // A relative path is resolved against the current folder when the server is built, so a
      // later change of folder does not affect it. The file itself need not exist.
      EXPECT_EQ((*s)->configPath, fs::current_path().string() + "/c.yaml");
      // The base URL keeps the host as it was written, so "localhost" is not rewritten to its
      // number.
      EXPECT_EQ((*s)->baseURL, "http://" + (c.addr.empty() ? std::string("127.0.0.1:61767") : c.addr));
    } else {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().Message(), c.want);
    }
  }
  fs::remove_all(store);
}

TEST(New, DefaultsTheStoreBelowTheHomeFolder) {
  auto dir = defaultStoreDir();
  ASSERT_TRUE(dir.ok());
  EXPECT_EQ(*dir, std::string(std::getenv("HOME")) + "/Library/Application Support/Nimbrel");
}

TEST(New, ABrokenStoreStopsTheStart) {
  std::string dir = tempDir();
  std::ofstream(dir + "/file") << "x";
  Options o;
  o.ConfigPath = "/c.yaml";
  // The parent of the store is a regular file, so the folder cannot be created by any user. A test
  // based on permissions would pass wrongly when run as root.
  o.StoreDir = dir + "/file/store";
  EXPECT_FALSE(New(std::move(o)).ok());
  fs::remove_all(dir);
}

// ---- Operations ----------------------------------------------------------------------------------

// A synchronous operation as a room runs one: begin, progress, finish, answer.
RouteBinding probeRoute(base::Context* kept, std::string* failWith) {
  // The two pointers are copied into the handler, so what they point to must outlive the last
  // request. failWith is read at each call, which lets a test change the outcome between two
  // requests to the same server.
  return [=](Server& s, RouteBinder& b) {
    b.Bind("POST", "/api/v1/network/dhcp-probe", [&s, kept, failWith](ResponseWriter& w, Request& r) {
      auto begun = s.beginRequestOperation(w, r, "dhcp-probe");
      // The failed begin has already written its error answer, such as 400, 409 or 500, so the
      // handler must not write another.
      if (!begun.ok) return;
      // The phase and the notice are each reported twice to show that repeats are harmless: the
      // record ends with the last phase, "reading", and a single "slow_reply".
      gateway::ReportProgress(begun.ctx, "probing");
      gateway::ReportProgress(begun.ctx, "probing");
      gateway::reportNotice(begun.ctx, "slow_reply");
      gateway::reportNotice(begun.ctx, "slow_reply");
      gateway::ReportProgress(begun.ctx, "reading");
      // An empty Error finishes the operation as succeeded, any other as failed with that text.
      s.finishOperation(*begun.op, failWith->empty() ? base::Error() : base::New(*failWith));
      // The context is handed out after the finish, so that a test can report progress on an
      // operation that is already over.
      if (kept != nullptr) *kept = begun.ctx;
      // The answer is 200 even if the operation failed. The failure is found in the state and
      // error of the record.
      writeJSON(w, 200, ToJson(*begun.op));
    });
  };
}

TEST_F(ServerTest, OperationsAreCreatedObservedAndFinished) {
  base::Context kept;
  std::string failWith;
  Start({probeRoute(&kept, &failWith)});

  Reply made = Fetch({"POST", url("/api/v1/network/dhcp-probe"), {bearer()}});
  ASSERT_EQ(made.status, 200) << made.body;
  // The client sent no id, so the service made one of 24 hexadecimal digits and returned it in the
  // header. It is also the name of the record's file.
  std::string id = made.Header("X-Nimbrel-Operation-ID");
  EXPECT_THAT(id, ::testing::MatchesRegex("[0-9a-f]{24}"));

  Reply got = get("/api/v1/operations/" + id, {bearer()});
  ASSERT_EQ(got.status, 200);
  auto op = *base::DecodeStrict(got.body);
  EXPECT_EQ(op["state"], "succeeded");
  EXPECT_EQ(op["kind"], "dhcp-probe");
  EXPECT_EQ(op["phase"], "reading");
  EXPECT_EQ(op["notices"], base::Json::array({"slow_reply"}));
  EXPECT_FALSE(op.contains("error"));

  // Progress after completion leaves the stored record alone.
  const std::string stored = *base::ReadFile(storeDir() + "/operations/" + id + ".json");
  // Reported directly and not over HTTP, through the context the handler kept. Without the check
  // for completion, a late worker could overwrite the final phase.
  gateway::ReportProgress(kept, "late_phase");
  EXPECT_EQ(*base::ReadFile(storeDir() + "/operations/" + id + ".json"), stored);

  // From here on the handler finishes its operations as failed, and the client chooses the id
  // itself, which the service returns unchanged.
  failWith = "probe failed: no reply";
  Reply failed = Fetch({"POST", url("/api/v1/network/dhcp-probe"), {bearer(), "X-Nimbrel-Operation-ID: my_op-1"}});
  EXPECT_EQ(failed.Header("X-Nimbrel-Operation-ID"), "my_op-1");
  auto failedOp = *base::DecodeStrict(get("/api/v1/operations/my_op-1", {bearer()}).body);
  EXPECT_EQ(failedOp["state"], "failed");
  EXPECT_EQ(failedOp["error"], "probe failed: no reply");

  // The same id again does no work.
  const std::string before = *base::ReadFile(storeDir() + "/operations/my_op-1.json");
  expectErrorBody(Fetch({"POST", url("/api/v1/network/dhcp-probe"), {bearer(), "X-Nimbrel-Operation-ID: my_op-1"}}),
                  409, "operation_failed", "operation id is already in use");
  // The refusal must come before anything is saved, or the earlier result under this id would be
  // lost to the client that asks for it.
  EXPECT_EQ(*base::ReadFile(storeDir() + "/operations/my_op-1.json"), before);

  // Both operations have ended, one well and one badly, and neither is left behind as running.
  EXPECT_EQ(server_->activity.snapshot().known, false);
}

TEST_F(ServerTest, OperationIdentifiersAreChecked) {
  std::string failWith;
  Start({probeRoute(nullptr, &failWith)});
  const auto before = tree(storeDir());
  for (const std::string& bad :
       std::vector<std::string>{std::string(129, 'a'), "a.b", "a/b", "caf\xc3\xa9", "a b"}) {
    // The id becomes a file name in the store, so dots, slashes, spaces and letters outside ASCII
    // are refused. 129 characters is one more than allowed.
    expectErrorBody(Fetch({"POST", url("/api/v1/network/dhcp-probe"), {bearer(), "X-Nimbrel-Operation-ID: " + bad}}),
                    400, "invalid_operation_id", "invalid operation id");
  }
  EXPECT_EQ(tree(storeDir()), before);
  // 128 characters is the longest id that is accepted. The store was compared before this request
  // because this one does write a record.
  EXPECT_EQ(Fetch({"POST", url("/api/v1/network/dhcp-probe"), {bearer(), "X-Nimbrel-Operation-ID: " + std::string(128, 'b')}})
                .status,
            200);
  // The same rule holds for an id in the path, but under another error code than for the header. A
  // well-formed id without a record is a 404.
  expectErrorBody(get("/api/v1/operations/a.b", {bearer()}), 400, "operation_invalid", "invalid operation id");
  expectErrorBody(get("/api/v1/operations/unknown", {bearer()}), 404, "operation_not_found", "operation not found");
}

TEST_F(ServerTest, TheListHoldsTheFiftyNewestAndSkipsDamagedRecords) {
  Start();
  base::Time t0 = base::Now();
  for (int i = 0; i < 60; ++i) {
    Operation op = newOperation("op" + std::to_string(i), "dhcp-probe");
    // Each record is one second newer than the one before, so the order is definite: op59 comes
    // first, the fiftieth is op10 (59 minus 49), and op0 to op9 drop out.
    op.UpdatedAt = t0 + std::chrono::seconds(i);
    ASSERT_TRUE(server_->store->SaveOperation(op).ok());
  }
  // Written past the store to get a file that does not parse. The list leaves it out and still
  // succeeds, while asking for it by id gives an error.
  std::ofstream(storeDir() + "/operations/damaged.json") << "{not json";
  Reply r = get("/api/v1/operations", {bearer()});
  ASSERT_EQ(r.status, 200);
  auto doc = *base::DecodeStrict(r.body);
  EXPECT_EQ(doc.begin().key(), "operations");
  EXPECT_EQ(doc["schema_version"], 1);
  ASSERT_EQ(doc["operations"].size(), 50u);
  EXPECT_EQ(doc["operations"][0]["id"], "op59");
  EXPECT_EQ(doc["operations"][49]["id"], "op10");
  expectErrorBody(get("/api/v1/operations/damaged", {bearer()}), 400, "operation_invalid");

  // A missing folder is reported as a failure to read, not as an empty list, so lost records are
  // not mistaken for no operations.
  fs::remove_all(storeDir() + "/operations");
  expectErrorBody(get("/api/v1/operations", {bearer()}), 500, "operations_read_failed");
}

TEST(GatewayActivity, TracksRunningOperationsAndTheirGeneration) {
  gatewayActivity a;
  Operation start = newOperation("s1", "start");
  Operation probe = newOperation("p1", "dhcp-probe");
  // The probe is made the newer of the two, so that the choice of the start operation below cannot
  // be explained by age.
  probe.CreatedAt = start.CreatedAt + 1s;
  a.update(start);
  a.update(probe);
  auto snap = a.snapshot();
  // One generation for each of the two operations that began.
  EXPECT_EQ(snap.generation, 2u);
  EXPECT_TRUE(snap.known);
  ASSERT_TRUE(snap.operation.has_value());
  EXPECT_EQ(snap.operation->ID, "s1");  // a probe shows no gateway state
  start.Phase = "rolling_back";
  start.Notices = {"n"};
  a.update(start);
  EXPECT_EQ(a.generation(), 2u);  // a phase change alone is no new generation
  // The new phase is visible in the snapshot, but the notices given with it are not carried along.
  EXPECT_TRUE(a.snapshot().operation->Notices.empty());
  EXPECT_EQ(operationGatewayState(*a.snapshot().operation), "rolling_back");
  // Both operations have to end before the activity is unknown again. Failing counts as ending
  // just as succeeding does.
  start.State = "succeeded";
  probe.State = "failed";
  a.update(start);
  a.update(probe);
  EXPECT_FALSE(a.snapshot().known);
  // An open workspace counts as activity although no operation runs. It lasts until the returned
  // function is called, so a caller must keep that function and call it.
  auto done = a.beginPolicyWorkspace();
  EXPECT_TRUE(a.snapshot().known);
  done();
  EXPECT_FALSE(a.snapshot().known);
  // Two for the beginnings, none for the phase change, two for the endings, and one each for
  // opening and closing the workspace: 2 + 0 + 2 + 2 = 6.
  EXPECT_EQ(a.generation(), 6u);
}

TEST(JSONConventions, SecureEqualAndRandomTokens) {
  EXPECT_TRUE(secureEqual("abc", "abc"));
  // Two empty strings are equal but are refused on purpose, so a secret that was never set cannot
  // be matched by sending nothing.
  EXPECT_FALSE(secureEqual("", ""));
  EXPECT_FALSE(secureEqual("abc", "abd"));
  EXPECT_FALSE(secureEqual("abc", "abcd"));
  // The argument counts random bytes, and each is written as two hexadecimal digits: 12 bytes give
  // 24 characters.
  EXPECT_THAT(randomToken(12).value(), ::testing::MatchesRegex("[0-9a-f]{24}"));
  EXPECT_NE(randomToken(32).value(), randomToken(32).value());
}

// Without randomness no link, session or operation id is made, and the work that needed one is
// answered as failed; the service itself keeps serving.
TEST_F(ServerTest, AFailingRandomSourceFailsOnlyTheWorkThatNeedsIt) {
  std::string failWith;
  Start({probeRoute(nullptr, &failWith)});
  Reply minted = Fetch({"POST", url("/api/v1/session/bootstrap"), {bearer()}});
  ASSERT_EQ(minted.status, 201);
  // Minted while randomness still works, so that opening it below can test the making of a session
  // separately from the making of a link.
  std::string link = (*base::DecodeStrict(minted.body))["url"];
  const auto before = tree(storeDir());
  {
    // The failure lasts as long as this object lives, and the inner block bounds it. It acts on
    // the running server too, not only on calls from the test.
    testing::FailingRandomSource broken;
    EXPECT_FALSE(randomToken(12).ok());
    expectErrorBody(Fetch({"POST", url("/api/v1/session/bootstrap"), {bearer()}}), 500, "bootstrap_failed",
                    "read random bytes: RAND_bytes failed");
    expectErrorBody(Fetch({"POST", url("/api/v1/network/dhcp-probe"), {bearer()}}), 500, "operation_failed",
                    "read random bytes: RAND_bytes failed");
    Reply landed = Fetch({"GET", link});
    // The link itself is good, so this is a 500 and not the 401 of a dead link. No cookie may be
    // set for a session that could not be made.
    EXPECT_EQ(landed.status, 500);
    EXPECT_FALSE(landed.HasHeader("Set-Cookie"));
  }
  // The operation that failed to get an id left no half-written record.
  EXPECT_EQ(tree(storeDir()), before);
  // The same server, without a restart, does all three kinds of work again once the source is
  // back.
  EXPECT_EQ(Fetch({"POST", url("/api/v1/network/dhcp-probe"), {bearer()}}).status, 200);
  EXPECT_FALSE(session().cookie.empty());
}

}  // namespace
}  // namespace nimbrel::controlapi
