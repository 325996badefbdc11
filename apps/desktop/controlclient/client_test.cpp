/*
 * Tests the control-service client on two levels. The endpoint and discovery tests call
 * ValidEndpoint and Discover directly, the latter on files the fixture writes into a temporary
 * folder. The proxy tests start a control service with handlers chosen per test, send requests
 * through Client, and compare what the handlers received with what came back to the caller.
 * Handlers and test bodies share recorded requests, counters or flags, kept behind a mutex or in
 * atomics because they may run on different threads. Start also makes the client, so it comes
 * first unless a test is about an absent service.
 */
#include "apps/desktop/controlclient/client.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "apps/desktop/controlclient/control_service_test_util.h"
#include "apps/desktop/desktophttp/records.h"
#include "internal/base/files.h"

namespace nimbrel::desktop::controlclient {
namespace {

namespace fs = std::filesystem;
using desktophttp::RequestRecord;
using desktophttp::Response;
using namespace std::chrono_literals;

TEST(ValidEndpoint, AcceptsOnlyAPlainLoopbackBase) {
  struct Case {
    const char* url;
    bool ok;
  };
  const Case cases[] = {
      {"http://127.0.0.1:61767/", true},
      {"http://127.0.0.1:61767", true},
      {"http://localhost:1", true},
      {"http://localhost:65535/", true},
      {"http://127.0.0.1/", false},
      {"http://127.0.0.1:/", false},
      {"http://127.0.0.1:0/", false},
      {"http://127.0.0.1:65536/", false},
      {"https://127.0.0.1:61767/", false},
      {"http://[::1]:61767/", false},
      {"http://10.0.0.1:61767/", false},
      {"http://127.0.0.2:61767/", false},
      {"http://localhost.example.com:61767/", false},
      {"http://user@127.0.0.1:61767/", false},
      {"http://127.0.0.1:61767/api", false},
      {"http://127.0.0.1:61767//", false},
      {"http://127.0.0.1:61767/?", false},
      {"http://127.0.0.1:61767?a=1", false},
      {"http://127.0.0.1:61767/#x", false},
      {"http://127.0.0.1:61767/%2F", false},
      {"http:127.0.0.1:61767", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ValidEndpoint(c.url), c.ok) << c.url;
}

// Gives each test its own folder to fill with discovery files. The members are public because the
// table rows below reach them through a DiscoveryFiles&, which protected access from a derived
// test class would not allow.
class DiscoveryFiles : public ::testing::Test {
 public:
  void SetUp() override {
    // mkdtemp overwrites the X's in place, so it needs a writable string. It creates the folder
    // with mode 0700, which already meets the rule that nobody else may write there.
    std::string tmpl = (fs::temp_directory_path() / "nimbrel-discovery-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Replaces one file of the folder. The chmod at the end is not subject to the umask, so modes
  // such as 0666 and 0620 arrive exactly as asked; with a umask of 022 a mode given only at
  // creation would lose those write bits. A failed ASSERT leaves put alone, not the test that
  // called it.
  void put(const std::string& name, std::string_view data, mode_t mode = 0600) {
    std::string path = dir_ + "/" + name;
    fs::remove(path);
    ASSERT_TRUE(base::WriteFileAtomic(path, data, mode).ok());
    ::chmod(path.c_str(), mode);
  }
  // Writes a valid pair, both with mode 0600, so a test can also call it midway to undo an earlier
  // change. The token ends in a newline, so accepting the pair depends on trimming.
  void good() {
    put("control-endpoint.json", R"({"schema_version":1,"url":"http://127.0.0.1:61767/","pid":12})");
    put("control-token", "secret-token\n");
  }
  // Reduces the result to its error; success becomes a default Error, for which IsNil() holds. The
  // effective user is the right owner because this process creates the files.
  base::Error discover() {
    auto d = Discover(dir_, ::geteuid());
    return d.ok() ? base::Error() : d.error();
  }
  std::string dir_;
};

TEST_F(DiscoveryFiles, ReadsBothFilesAndTrimsTheToken) {
  good();
  auto d = Discover(dir_, ::geteuid());
  ASSERT_TRUE(d.ok()) << d.error().Message();
  // The descriptor's URL ends in a slash, and the base comes back without it.
  EXPECT_EQ(d->base, "http://127.0.0.1:61767");
  EXPECT_EQ(d->port, 61767);
  EXPECT_EQ(d->token, "secret-token");

  // The identity follows either file's raw bytes, the token's untrimmed ones included.
  auto before = d->identity;
  // One more newline leaves the trimmed token as it was, so the identity can only differ because
  // it is taken from the raw bytes.
  put("control-token", "secret-token\n\n");
  auto after = Discover(dir_, ::geteuid());
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->token, "secret-token");
  EXPECT_NE(after->identity, before);
}

// The error tells which file was at fault and how. An endpoint file that is missing or too large
// gives ErrUnavailable, one that is read but has unacceptable contents gives ErrDescriptor, and
// the token's problems here all give ErrCredential.
TEST_F(DiscoveryFiles, RefusesMissingMalformedAndOversizedFiles) {
  struct Case {
    const char* name;
    std::function<void(DiscoveryFiles&)> arrange;
    const base::Error& want;
  };
  // One byte over the accepted length. Its row captures this string by reference, so it has to
  // live until the loop has run.
  const std::string tooLongToken(4097, 'a');
  const Case cases[] = {
      {"no endpoint file", [](DiscoveryFiles& t) { t.put("control-token", "x"); }, ErrUnavailable()},
      {"endpoint not JSON", [](DiscoveryFiles& t) { t.good(); t.put("control-endpoint.json", "{"); }, ErrDescriptor()},
      {"schema 2",
       [](DiscoveryFiles& t) {
         t.good();
         // The URL is the valid one, so the version alone causes the refusal.
         t.put("control-endpoint.json", R"({"schema_version":2,"url":"http://127.0.0.1:61767/"})");
       },
       ErrDescriptor()},
      {"https endpoint",
       [](DiscoveryFiles& t) {
         t.good();
         t.put("control-endpoint.json", R"({"schema_version":1,"url":"https://127.0.0.1:61767/"})");
       },
       ErrDescriptor()},
      {"endpoint over 16 KiB",
       [](DiscoveryFiles& t) {
         t.good();
         // The padding alone is 16,384 bytes, or 16 KiB, and the JSON around it pushes the file
         // past the limit. The document is otherwise valid, so only its size can be refused.
         t.put("control-endpoint.json",
               R"({"schema_version":1,"url":"http://127.0.0.1:61767/","pad":")" + std::string(16384, 'x') + "\"}");
       },
       ErrUnavailable()},
      {"no token", [](DiscoveryFiles& t) { t.good(); fs::remove(t.dir_ + "/control-token"); }, ErrCredential()},
      {"empty token", [](DiscoveryFiles& t) { t.good(); t.put("control-token", " \n"); }, ErrCredential()},
      {"inner space", [](DiscoveryFiles& t) { t.good(); t.put("control-token", "secret token"); }, ErrCredential()},
      {"inner tab", [](DiscoveryFiles& t) { t.good(); t.put("control-token", "secret\ttoken"); }, ErrCredential()},
      {"4,097 bytes", [&](DiscoveryFiles& t) { t.good(); t.put("control-token", tooLongToken); }, ErrCredential()},
      {"token is a folder",
       [](DiscoveryFiles& t) {
         t.good();
         // The file has to go first, since create_directory does not replace one. The name then
         // exists with the right owner but is no regular file.
         fs::remove(t.dir_ + "/control-token");
         fs::create_directory(t.dir_ + "/control-token");
       },
       ErrCredential()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one folder, so it is emptied before each; files left by one row could
    // otherwise decide the result of the next. remove_all also copes with an entry that is a
    // folder.
    for (const auto& e : fs::directory_iterator(dir_)) fs::remove_all(e.path());
    c.arrange(*this);
    base::Error err = discover();
    EXPECT_TRUE(base::Is(err, c.want)) << err.Message();
  }
  // The last row left "control-token" as an empty folder, which the fs::remove in put can delete,
  // so the valid pair can be written again. A token of exactly 4,096 bytes then shows that the
  // limit is inclusive.
  good();
  put("control-token", std::string(4096, 'a'));
  EXPECT_TRUE(discover().IsNil());
}

// The token goes only where a file of this user, in a folder of this user that no one else may
// write, says: another local user must not be able to plant an endpoint that collects it.
TEST_F(DiscoveryFiles, RefusesFilesAndFoldersOthersControl) {
  good();
  // Shows that the untouched pair passes, so each refusal below comes from the one thing changed
  // before it.
  ASSERT_TRUE(discover().IsNil());

  // Asking for a different user id stands in for files that belong to someone else, without
  // needing a second account or the right to change owners.
  EXPECT_TRUE(base::Is(Discover(dir_, ::geteuid() + 1).error(), ErrDescriptor()));

  put("control-endpoint.json", R"({"schema_version":1,"url":"http://127.0.0.1:61767/"})", 0666);
  EXPECT_TRUE(base::Is(discover(), ErrDescriptor()));
  // Here only the group may write, where 0666 also let everyone else; the group bit alone is
  // enough for a refusal.
  put("control-endpoint.json", R"({"schema_version":1,"url":"http://127.0.0.1:61767/"})", 0620);
  EXPECT_TRUE(base::Is(discover(), ErrDescriptor()));
  // Restores the endpoint's mode, so that the next refusal can only be the token's.
  good();

  // Only the bit for others is set this time. The fault is in the token file, so the error changes
  // to ErrCredential.
  put("control-token", "secret-token", 0602);
  EXPECT_TRUE(base::Is(discover(), ErrCredential()));
  good();

  ::chmod(dir_.c_str(), 0777);
  // Both files are private again, but whoever may write to the folder could swap them for others.
  // Returning the folder to 0700 is enough for the next check to pass.
  EXPECT_TRUE(base::Is(discover(), ErrDescriptor()));
  ::chmod(dir_.c_str(), 0700);
  EXPECT_TRUE(discover().IsNil());

  // A link to a private regular file of the user passes; a FIFO neither passes nor hangs.
  std::string real = dir_ + "/endpoint-real.json";
  // The real file stays in the same folder under another name. For the link to pass, the checks
  // must look at the file it leads to, not at the link itself.
  fs::rename(dir_ + "/control-endpoint.json", real);
  fs::create_symlink(real, dir_ + "/control-endpoint.json");
  EXPECT_TRUE(discover().IsNil());
  fs::remove(dir_ + "/control-endpoint.json");
  // Owner and mode are right, so only the kind of file is left to refuse. An ordinary blocking
  // open of a FIFO for reading waits for a writer, and none ever comes here, so such an open would
  // hang the test.
  ASSERT_EQ(::mkfifo((dir_ + "/control-endpoint.json").c_str(), 0600), 0);
  EXPECT_TRUE(base::Is(discover(), ErrUnavailable()));
}

// ---- Against the real control service -----------------------------------------------------------

class ProxyTest : public ::testing::Test {
 protected:
  // Makes a new client each time, with no session and no remembered failure. A test that wants to
  // keep its client across a restart calls service_.Start itself.
  void Start(std::vector<testing::BoundRoute> routes) {
    service_.Start(std::move(routes));
    client_ = std::make_unique<Client>(service_.StoreDir());
  }

  // Plays a web view: sends one request through the proxy and returns the finished answer. The
  // record is local to the call, so several threads can use it at once as long as none replaces
  // client_. Tests that watch an answer arrive piece by piece use a Recorder directly.
  Response serve(std::string method, std::string target,
                 std::vector<std::pair<std::string, std::string>> headers = {},
                 std::optional<std::string> body = std::nullopt) {
    RequestRecord rec;
    rec.method = std::move(method);
    rec.target = std::move(target);
    rec.headers = std::move(headers);
    rec.body = std::move(body);
    return desktophttp::Serve([this](auto& w, auto& r) { client_->ServeHTTP(w, r); }, std::move(rec));
  }

  // The one answer expected for a rejected session, an upstream redirect and an absent service
  // alike. The body is compared to the byte, its final newline included.
  static void expectUnavailable(const Response& r) {
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.header.Get("Content-Type"), "application/json");
    EXPECT_EQ(r.header.Get("Cache-Control"), "no-store");
    EXPECT_EQ(r.body,
              "{\"error\":{\"code\":\"desktop_service_unavailable\",\"message\":\"Nimbrel Control Service is "
              "reconnecting. Your current page is preserved; retry the action once connected.\"}}\n");
  }

  // Declared before client_, so it is destroyed after it and the client never outlives the service
  // it talks to.
  testing::ControlService service_;
  std::unique_ptr<Client> client_;
};

// Records the requests that reach a handler. The three vectors grow together, so one index means
// the same request in each. Tests read them without the lock, which requires that the requests
// concerned have already returned.
struct Seen {
  std::mutex mu;
  std::vector<std::string> requests;
  std::vector<controlapi::Headers> headers;
  std::vector<std::string> bodies;

  void add(controlapi::Request& r) {
    std::lock_guard lock(mu);
    requests.push_back(r.Method + " " + r.Target);
    headers.push_back(r.Header);
    auto b = r.ReadBody(1 << 20);
    // A body that cannot be read still adds an entry, which keeps the indices aligned.
    bodies.push_back(b.ok() ? *b : "<unreadable>");
  }
  size_t count() {
    std::lock_guard lock(mu);
    return requests.size();
  }
};

TEST_F(ProxyTest, ForwardsWithTheSessionAndNoneOfThePagesCredentials) {
  // Shared ownership, because the handlers keep a reference for as long as the service holds them,
  // beyond this function's locals.
  auto seen = std::make_shared<Seen>();
  Start({{"GET", "/api/v1/menubar",
          [seen](controlapi::ResponseWriter& w, controlapi::Request& r) {
            seen->add(r);
            w.Header().Set("Content-Type", "application/json");
            w.Header().Set("ETag", "\"r1\"");
            w.Header().Set("Cache-Control", "no-cache");
            // From here on the answer carries headers the page must not receive, next to the three
            // above that it must.
            w.Header().Add("Set-Cookie", "other=1; HttpOnly");
            w.Header().Set("Location", "/elsewhere");
            w.Header().Set("X-Extra", "1");
            w.WriteHeader(200);
            w.Write(R"({"schema_version":1,"gateway":"stopped"})");
          }},
         {"PUT", "/api/v1/sleep-prevention",
          [seen](controlapi::ResponseWriter& w, controlapi::Request& r) {
            seen->add(r);
            w.Header().Set("Content-Type", "application/json");
            w.Write(R"({"enabled":true,"active":false})");
          }}});

  // The page sends its own value for everything the proxy supplies or withholds, each one
  // recognisable, so the checks can tell a replaced value from one passed along. Accept-Language
  // is the counterexample that has to get through.
  Response r = serve("GET", "/api/v1/menubar?b=2&desktop_session=abc&a=x%20y&session_proof=forged",
                     {{"X-Nimbrel-Desktop", "page-secret"},
                      {"Authorization", "Bearer page"},
                      {"Cookie", "nimbrel_session=forged"},
                      {"X-Nimbrel-Session-Proof", "forged"},
                      {"Origin", "nimbrel://app"},
                      {"Referer", "nimbrel://app/dashboard"},
                      {"Accept-Language", "en"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"schema_version":1,"gateway":"stopped"})");
  EXPECT_EQ(r.header.Get("Content-Type"), "application/json");
  EXPECT_EQ(r.header.Get("ETag"), "\"r1\"");
  EXPECT_EQ(r.header.Get("Cache-Control"), "no-cache");
  EXPECT_FALSE(r.header.Has("Set-Cookie"));
  EXPECT_FALSE(r.header.Has("Location"));
  EXPECT_FALSE(r.header.Has("X-Extra"));

  ASSERT_EQ(seen->count(), 1u);
  // The query is rebuilt, not copied: desktop_session and session_proof are dropped, the rest is
  // ordered by name, and "x%20y" is encoded again as "x+y". So "b=2&…&a=x%20y&…" arrives as
  // "a=x+y&b=2".
  EXPECT_EQ(seen->requests[0], "GET /api/v1/menubar?a=x+y&b=2");
  const controlapi::Headers h = seen->headers[0];
  EXPECT_FALSE(h.Has("X-Nimbrel-Desktop"));
  EXPECT_FALSE(h.Has("Authorization"));
  EXPECT_FALSE(h.Has("Referer"));
  EXPECT_EQ(h.Get("Origin"), service_.Base());
  // Exactly one value means the page's cookie was replaced; had the session's been added beside
  // it, the service would have two to choose from.
  EXPECT_EQ(h.Values("Cookie").size(), 1u);
  EXPECT_TRUE(h.Get("Cookie").starts_with("nimbrel_session=")) << h.Get("Cookie");
  EXPECT_NE(h.Get("Cookie"), "nimbrel_session=forged");
  // The session's proof is the one the bootstrap redirect gave the desktop, never the page's.
  EXPECT_EQ(h.Values("X-Nimbrel-Session-Proof").size(), 1u);
  // The page's "forged" has six characters, so the length alone rules it out.
  EXPECT_EQ(h.Get("X-Nimbrel-Session-Proof").size(), 64u);
  EXPECT_EQ(h.Get("Accept-Language"), "en");

  // The desktop's own calls take the same way, and a change carries the service's own Origin,
  // which it requires of cookie-authenticated changes.
  auto menubar = client_->ReadJSON(base::Background(), "/api/v1/menubar");
  ASSERT_TRUE(menubar.ok()) << menubar.error().Message();
  EXPECT_EQ((*menubar)["gateway"], "stopped");
  auto sleep = client_->WriteJSON(base::Background(), "PUT", "/api/v1/sleep-prevention", {{"enabled", true}});
  ASSERT_TRUE(sleep.ok()) << sleep.error().Message();
  EXPECT_EQ((*sleep)["enabled"], true);
  // Index 0 is the page's GET, 1 is ReadJSON and 2 is WriteJSON, whose body and headers are
  // checked next.
  ASSERT_EQ(seen->count(), 3u);
  EXPECT_EQ(seen->bodies[2], R"({"enabled":true})");
  EXPECT_EQ(seen->headers[2].Get("Content-Type"), "application/json");
  // One session served all three.
  EXPECT_EQ(seen->headers[2].Get("Cookie"), h.Get("Cookie"));
}

TEST_F(ProxyTest, PathsOutsideTheProxiedSetReachNothing) {
  auto seen = std::make_shared<Seen>();
  Start({});
  // Covers the different ways to fall outside: session paths below the proxied prefix, another API
  // version, a path without the prefix, and "/api/v1" without the slash that must follow it. Both
  // methods are tried because the path alone decides.
  for (const char* path : {"/api/v1/session/bootstrap", "/api/v1/session/", "/api/v2/overview", "/bootstrap", "/api/v1"}) {
    for (const char* method : {"GET", "POST"}) {
      SCOPED_TRACE(std::string(method) + " " + path);
      Response r = serve(method, path);
      EXPECT_EQ(r.status, 404);
      EXPECT_EQ(r.body, "404 page not found\n");
    }
  }
}

TEST_F(ProxyTest, UpstreamAnswersPassThroughButRedirectsAndRejectedSessionsDoNot) {
  std::atomic<int> gets{0}, posts{0}, redirects{0};
  std::atomic<bool> refuseOnce{true};
  Start({{"GET", "/api/v1/overview",
          [&](controlapi::ResponseWriter& w, controlapi::Request&) {
            ++gets;
            // exchange returns the old value, so only the first GET gets the 401. The repeat gets
            // the 200 the page sees, which makes two calls in all.
            if (refuseOnce.exchange(false)) {
              w.WriteHeader(401);
              return;
            }
            w.Header().Set("Content-Type", "application/json");
            w.Write("{\"ok\":true}");
          }},
         {"POST", "/api/v1/gateway/start",
          [&](controlapi::ResponseWriter& w, controlapi::Request&) {
            ++posts;
            w.WriteHeader(401);
          }},
         {"GET", "/api/v1/device-traffic",
          [&](controlapi::ResponseWriter& w, controlapi::Request&) {
            ++redirects;
            w.Header().Set("Location", "/elsewhere");
            w.WriteHeader(302);
          }},
         {"GET", "/api/v1/recovery/card",
          [&](controlapi::ResponseWriter& w, controlapi::Request&) {
            w.Header().Set("Content-Type", "application/json");
            w.WriteHeader(409);
            w.Write("{\"error\":{\"code\":\"conflict\"}}");
          }}});

  Response get = serve("GET", "/api/v1/overview");
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.body, "{\"ok\":true}");
  EXPECT_EQ(gets.load(), 2);

  // Unlike the GET, a refused POST is not sent again, since repeating a change could carry it out
  // twice. The page gets the 503, not the service's 401.
  Response post = serve("POST", "/api/v1/gateway/start", {}, "{}");
  expectUnavailable(post);
  EXPECT_EQ(posts.load(), 1);

  // The redirect is neither followed nor shown to the page, whose answer is the same 503.
  expectUnavailable(serve("GET", "/api/v1/device-traffic"));
  EXPECT_EQ(redirects.load(), 1);

  // An ordinary error status reaches the page with its body, so the page can act on it.
  Response conflict = serve("GET", "/api/v1/recovery/card?download=1");
  EXPECT_EQ(conflict.status, 409);
  EXPECT_EQ(conflict.body, "{\"error\":{\"code\":\"conflict\"}}");

  // The same 409 is a failure for Read, which accepts nothing but a 200.
  auto read = client_->Read(base::Background(), "/api/v1/recovery/card", 1 << 20);
  EXPECT_TRUE(base::Is(read.error(), ErrUnavailable()));
}

TEST_F(ProxyTest, InternalReadsAreBoundedAndDecoded) {
  Start({{"GET", "/api/v1/device-traffic",
          [](controlapi::ResponseWriter& w, controlapi::Request&) { w.Write(std::string(5000, 'x')); }},
         {"GET", "/api/v1/menubar", [](controlapi::ResponseWriter& w, controlapi::Request&) { w.Write("not json"); }}});
  // A body of exactly the limit is returned whole. With the limit one byte lower the call fails;
  // it does not hand back a shortened body.
  auto whole = client_->Read(base::Background(), "/api/v1/device-traffic", 5000);
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(whole->size(), 5000u);
  EXPECT_TRUE(base::Is(client_->Read(base::Background(), "/api/v1/device-traffic", 4999).error(), ErrUnavailable()));
  EXPECT_TRUE(base::Is(client_->ReadJSON(base::Background(), "/api/v1/menubar").error(), ErrResponse()));
}

TEST_F(ProxyTest, EventsStreamAsTheyComeWithoutTheDesktopProof) {
  std::mutex mu;
  std::condition_variable cv;
  bool firstSeen = false;
  std::string target;
  Start({{"GET", "/api/v1/events", [&](controlapi::ResponseWriter& w, controlapi::Request& r) {
            {
              // The inner block gives the mutex back before the handler locks it again further
              // down; std::mutex cannot be locked twice by one thread.
              std::lock_guard lock(mu);
              target = r.Target;
            }
            w.Header().Set("Content-Type", "text/event-stream");
            w.WriteHeader(200);
            w.Write("event: one\ndata: 1\n\n");
            (void)w.Flush();
            // The second event waits until the desktop side has relayed the first.
            std::unique_lock lock(mu);
            // The predicate is tested before waiting, so a signal sent early is not lost. If the
            // relay held events back, the wait would end after 10 seconds and both events would
            // arrive together, failing the check of parts[1] without blocking forever.
            cv.wait_for(lock, 10s, [&] { return firstSeen; });
            w.Write("event: two\ndata: 2\n\n");
          }}});

  std::vector<std::string> parts;
  // Called with each part as the proxy relays it. Returning true asks for more; the next test
  // returns false to play a web view that has gone.
  desktophttp::Recorder w([&](std::string_view part) {
    parts.emplace_back(part);
    if (part.find("event: one") != std::string_view::npos) {
      std::lock_guard lock(mu);
      firstSeen = true;
      cv.notify_all();
    }
    return true;
  });
  RequestRecord rec;
  rec.target = "/api/v1/events?desktop_session=launch-secret&lang=en";
  auto req = desktophttp::MakeRequest(rec);
  ASSERT_TRUE(req.ok());
  // Returns once the stream has ended, so the checks below can read target and parts without the
  // lock.
  client_->ServeHTTP(w, (*req)->req);

  EXPECT_TRUE(firstSeen);
  EXPECT_EQ(target, "/api/v1/events?lang=en");
  EXPECT_EQ(w.Result().status, 200);
  EXPECT_EQ(w.Result().header.Get("Content-Type"), "text/event-stream");
  EXPECT_EQ(w.Result().body, "event: one\ndata: 1\n\nevent: two\ndata: 2\n\n");
  // The header, the first event and at least one part more; how the rest is divided is left open.
  ASSERT_GE(parts.size(), 3u);
  EXPECT_EQ(parts[0], "");  // the header, flushed before any event
  EXPECT_EQ(parts[1], "event: one\ndata: 1\n\n");
}

TEST_F(ProxyTest, AGoneWebViewEndsTheRelay) {
  std::atomic<bool> ended{false};
  Start({{"GET", "/api/v1/events", [&](controlapi::ResponseWriter& w, controlapi::Request&) {
            w.Header().Set("Content-Type", "text/event-stream");
            w.WriteHeader(200);
            // Ends when a flush fails, or after 200 rounds of 20 ms, about 4 seconds. The 3-second
            // bound below is shorter on purpose: a relay that ran until the handler finished by
            // itself would miss it.
            for (int i = 0; i < 200 && w.Flush().ok(); ++i) {
              w.Write("data: tick\n\n");
              std::this_thread::sleep_for(20ms);
            }
            ended = true;
          }}});
  int relayed = 0;
  // The empty part is the flushed header and is not counted. The first tick makes relayed 1 and
  // returns true, the second makes it 2 and returns false; a final count of 2 shows that nothing
  // was relayed after that.
  desktophttp::Recorder w([&](std::string_view part) { return part.empty() || ++relayed < 2; });
  RequestRecord rec;
  rec.target = "/api/v1/events";
  auto req = desktophttp::MakeRequest(rec);
  ASSERT_TRUE(req.ok());
  auto started = std::chrono::steady_clock::now();
  client_->ServeHTTP(w, (*req)->req);
  EXPECT_EQ(relayed, 2);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
}

TEST_F(ProxyTest, ASessionRejectedTwiceIsGivenUpAndConcurrentRequestsShareOne) {
  std::atomic<int> refused{0};
  auto seen = std::make_shared<Seen>();
  Start({{"GET", "/api/v1/overview",
          [&](controlapi::ResponseWriter& w, controlapi::Request&) {
            ++refused;
            w.WriteHeader(401);
          }},
         {"GET", "/api/v1/menubar",
          [seen](controlapi::ResponseWriter& w, controlapi::Request& r) {
            seen->add(r);
            std::this_thread::sleep_for(20ms);
            w.Write("{}");
          }}});
  expectUnavailable(serve("GET", "/api/v1/overview"));
  // One refusal for the first session and one for its replacement, after which the proxy stops
  // trying.
  EXPECT_EQ(refused.load(), 2);

  std::vector<std::thread> pages;
  // These follow the given-up session at once and still expect 200, so a rejected session must not
  // start the pause that a failed discovery does. The handler's 20 ms sleep makes the eight
  // requests overlap.
  for (int i = 0; i < 8; ++i) pages.emplace_back([this] { EXPECT_EQ(serve("GET", "/api/v1/menubar").status, 200); });
  for (auto& t : pages) t.join();
  ASSERT_EQ(seen->count(), 8u);
  for (const auto& h : seen->headers) EXPECT_EQ(h.Get("Cookie"), seen->headers[0].Get("Cookie"));
}

TEST_F(ProxyTest, AnAbsentServiceAnswersUnavailableAndIsNotAskedAgainWithinASecond) {
  // Start has not run, so the client is made by hand over a store folder no service has filled
  // yet.
  client_ = std::make_unique<Client>(service_.StoreDir());
  expectUnavailable(serve("GET", "/api/v1/overview"));
  auto read = client_->ReadJSON(base::Background(), "/api/v1/overview");
  EXPECT_EQ(read.error().Message(), "Nimbrel Control Service is not ready");

  Start({{"GET", "/api/v1/overview", [](controlapi::ResponseWriter& w, controlapi::Request&) { w.Write("{}"); }}});
  // The client above is replaced by Start; a fresh one remembers its failure for a second.
  auto fresh = std::make_unique<Client>(service_.StoreDir());
  // The service keeps running; hiding its endpoint file makes only the discovery fail, and that
  // failure starts the pause.
  fs::rename(service_.StoreDir() + "/control-endpoint.json", service_.StoreDir() + "/hidden.json");
  EXPECT_FALSE(fresh->ReadJSON(base::Background(), "/api/v1/overview").ok());
  fs::rename(service_.StoreDir() + "/hidden.json", service_.StoreDir() + "/control-endpoint.json");
  // The file is back, so this failure can only come from the remembered one. The sleep then
  // outlasts the second by 100 ms, and the same client succeeds without being replaced.
  EXPECT_FALSE(fresh->ReadJSON(base::Background(), "/api/v1/overview").ok());
  std::this_thread::sleep_for(1100ms);
  EXPECT_TRUE(fresh->ReadJSON(base::Background(), "/api/v1/overview").ok());
}

TEST_F(ProxyTest, ARestartedServiceGetsANewSession) {
  auto seen = std::make_shared<Seen>();
  auto handler = [seen](controlapi::ResponseWriter& w, controlapi::Request& r) {
    seen->add(r);
    w.Write("{}");
  };
  Start({{"GET", "/api/v1/overview", handler}});
  ASSERT_TRUE(client_->ReadJSON(base::Background(), "/api/v1/overview").ok());
  // A copy, so it does not depend on seen->headers, which grows with the second request.
  std::string firstCookie(seen->headers[0].Get("Cookie"));

  // A new token (a service that started afresh) changes the identity.
  service_.Stop();
  fs::remove(service_.StoreDir() + "/control-token");
  // Goes to service_ directly, because the fixture's Start would also replace the client, and the
  // point is that one still holding the old session notices the change.
  service_.Start({{"GET", "/api/v1/overview", handler}});
  auto again = client_->ReadJSON(base::Background(), "/api/v1/overview");
  ASSERT_TRUE(again.ok()) << again.error().Message();
  ASSERT_EQ(seen->count(), 2u);
  EXPECT_NE(seen->headers[1].Get("Cookie"), firstCookie);
}

TEST_F(ProxyTest, BrowserLinksAreOneTimeBootstrapLinks) {
  Start({});
  std::string opened;
  // The callback takes the browser's place: it keeps the link and reports success, so nothing is
  // opened.
  ASSERT_TRUE(client_->OpenBrowser(base::Background(), [&](const std::string& link) {
                       opened = link;
                       return base::Status();
                     }).ok());
  EXPECT_TRUE(opened.starts_with(service_.Base() + "/bootstrap?code=")) << opened;

  // The callback's own "no" is replaced by the fixed message.
  base::Status failed = client_->OpenBrowser(base::Background(), [](const std::string&) { return base::Status(base::New("no")); });
  EXPECT_EQ(failed.error().Message(), "could not open browser");

  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Cancelled before the call, so OpenBrowser has to fail without ever reaching the callback.
  // Which error it returns is left open.
  cancel();
  bool called = false;
  base::Status cancelled = client_->OpenBrowser(ctx, [&](const std::string&) {
    called = true;
    return base::Status();
  });
  EXPECT_FALSE(cancelled.ok());
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace nimbrel::desktop::controlclient
