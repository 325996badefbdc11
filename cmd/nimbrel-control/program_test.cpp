// The real nimbrel-control program, started on an ephemeral loopback port with a temporary store and
// talked to over HTTP like the desktop application and a browser would.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/controlapi/server/http_test_client.h"

namespace nimbrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using controlapi::testing::Fetch;
using controlapi::testing::Reply;
using ::testing::HasSubstr;

std::string binary() { return std::string(std::getenv("NIMBREL_BINARY_DIR")) + "/cmd/nimbrel-control/nimbrel-control"; }

struct Process {
  pid_t pid = -1;
  int out = -1;  // standard output
  int err = -1;  // standard error

  Process() = default;
  Process(Process&& o) noexcept : pid(o.pid), out(o.out), err(o.err) { o.pid = o.out = o.err = -1; }
  Process& operator=(Process&&) = delete;

  // `wrapper` runs the program (a command and its arguments that take the program's command line).
  static Process Start(const std::vector<std::string>& args, const std::vector<std::string>& wrapper = {}) {
    int o[2], e[2];
    EXPECT_EQ(::pipe2(o, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(e, O_CLOEXEC), 0);
    Process p;
    p.pid = ::fork();
    if (p.pid == 0) {
      ::dup2(o[1], 1);
      ::dup2(e[1], 2);
      std::vector<char*> argv;
      std::vector<std::string> copy = wrapper;
      copy.push_back(binary());
      copy.insert(copy.end(), args.begin(), args.end());
      for (auto& a : copy) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(o[1]);
    ::close(e[1]);
    p.out = o[0];
    p.err = e[0];
    return p;
  }

  // Reads standard output until it holds `lines` lines (or 30 s pass: the sanitized program alone
  // takes seconds to load on a busy machine).
  std::string ReadLines(int lines) {
    std::string got;
    auto until = std::chrono::steady_clock::now() + 30s;
    while (std::count(got.begin(), got.end(), '\n') < lines && std::chrono::steady_clock::now() < until) {
      std::string more = controlapi::testing::ReadFor(out, 200ms);
      got += more;
    }
    return got;
  }

  // Waits for the exit status (or kills after 30 s).
  int Wait() {
    for (int i = 0; i < 3000; ++i) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(10ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
    return -1;
  }

  std::string Stderr() { return controlapi::testing::ReadFor(err, 100ms); }

  ~Process() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (out >= 0) ::close(out);
    if (err >= 0) ::close(err);
  }
};

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "nimbrel-control-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    port_ = controlapi::testing::FreePort();
    addr_ = "127.0.0.1:" + std::to_string(port_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::vector<std::string> args() const {
    return {"--config", dir_ + "/config.yaml", "--addr", addr_, "--store", dir_ + "/store"};
  }
  std::string url(std::string_view path) const { return "http://" + addr_ + std::string(path); }

  std::string dir_;
  uint16_t port_ = 0;
  std::string addr_;
};

TEST_F(ProgramTest, ServesUntilTerminatedAndLeavesTheEndpointFile) {
  Process p = Process::Start(args());
  std::string out = p.ReadLines(2);
  ASSERT_THAT(out, HasSubstr("Nimbrel Control API: " + addr_ + "\n")) << p.Stderr();
  std::string prefix = "Open Web GUI: " + url("/bootstrap?code=");
  size_t at = out.find(prefix);
  ASSERT_NE(at, std::string::npos) << out;
  std::string link = out.substr(at + 14, out.find('\n', at) - at - 14);

  // The listener may open a moment after the lines are printed.
  Reply landed;
  for (int i = 0; i < 100; ++i) {
    landed = Fetch({"GET", link});
    if (landed.error.empty()) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(landed.status, 302) << landed.error;
  std::string location = landed.Header("Location");
  EXPECT_THAT(location, ::testing::MatchesRegex("/dashboard#session_proof=[0-9a-f]{64}"));
  std::string proof = "X-Nimbrel-Session-Proof: " + location.substr(location.find('=') + 1);
  std::string cookie = landed.Header("Set-Cookie");
  cookie = cookie.substr(0, cookie.find(';'));
  Reply again = Fetch({"GET", link});
  EXPECT_EQ(again.status, 401);
  EXPECT_EQ(again.body, "Bootstrap link is invalid or expired\n");

  std::string store = dir_ + "/store";
  auto endpoint = base::DecodeStrict(*base::ReadFile(store + "/control-endpoint.json"));
  ASSERT_TRUE(endpoint.ok());
  EXPECT_EQ((*endpoint)["url"], url(""));
  EXPECT_EQ((*endpoint)["pid"], p.pid);
  std::string token = *base::ReadFile(store + "/control-token");
  struct stat st {};
  ::stat((store + "/control-token").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The desktop's way in: the token mints a link for a page.
  Reply minted = Fetch({"POST", url("/api/v1/session/bootstrap"), {"Authorization: Bearer " + token}, R"({"path":"sources"})"});
  EXPECT_EQ(minted.status, 201);
  EXPECT_THAT(minted.body, HasSubstr("\"schema_version\":1"));

  Reply foreign = Fetch({"GET", url("/api/v1/operations"), {"Host: attacker.example", "Authorization: Bearer " + token}});
  EXPECT_EQ(foreign.status, 403);
  EXPECT_THAT(foreign.body, HasSubstr("\"invalid_host\""));
  EXPECT_FALSE(foreign.HasHeader("Content-Security-Policy"));
  EXPECT_FALSE(foreign.HasHeader("X-Frame-Options"));

  Reply crossOrigin = Fetch({"POST", url("/api/v1/gateway/start"), {"Cookie: " + cookie, proof, "Origin: http://evil.example"}});
  EXPECT_EQ(crossOrigin.status, 403);
  EXPECT_THAT(crossOrigin.body, HasSubstr("\"origin_rejected\""));

  Reply list = Fetch({"GET", url("/api/v1/operations"), {"Cookie: " + cookie, proof}});
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.body, "{\"operations\":[],\"schema_version\":1}\n");
  // The product has no fixture routes: not even a placeholder answer for them.
  Reply fixture = Fetch({"GET", url("/api/v1/desktop-smoke/login"), {"Authorization: Bearer " + token}});
  EXPECT_EQ(fixture.status, 404) << fixture.body;

  // A second service on the same address fails at the listen step and leaves the endpoint alone.
  const std::string endpointBefore = *base::ReadFile(store + "/control-endpoint.json");
  Process second = Process::Start(args());
  EXPECT_EQ(second.Wait(), 1);
  EXPECT_THAT(second.Stderr(), HasSubstr("address already in use"));
  EXPECT_EQ(*base::ReadFile(store + "/control-endpoint.json"), endpointBefore);

  // An open keep-alive connection does not hold up the stop.
  int idle = controlapi::testing::Dial(port_);
  auto start = std::chrono::steady_clock::now();
  ::kill(p.pid, SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Stderr();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 6s);
  ::close(idle);
  EXPECT_TRUE(base::FileExists(store + "/control-endpoint.json"));
}

TEST_F(ProgramTest, AStoreOthersMayWriteStopsTheStart) {
  // Another user put a token of their own into a store folder they may write.
  const std::string store = dir_ + "/store";
  fs::create_directories(store);
  ASSERT_TRUE(base::WriteFileAtomic(store + "/control-token", "planted", 0600));
  ::chmod(store.c_str(), 0777);
  Process p = Process::Start(args());
  EXPECT_EQ(p.Wait(), 1);
  EXPECT_THAT(p.Stderr(), HasSubstr("store folder " + store + " must be owned by the service's user (uid " +
                                    std::to_string(::geteuid()) + ") and not writable by group or other\n"));
  EXPECT_FALSE(base::FileExists(store + "/control-endpoint.json"));
}

TEST_F(ProgramTest, ManyEventStreamsUnderAThreadLimitLeaveTheServiceServing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the service as a user of its own";
  // A user no one else on this machine runs as, so that the limit counts the service's threads alone.
  constexpr uid_t kUser = 4343;
  const std::string id = std::to_string(kUser);
  ::chmod(dir_.c_str(), 0755);
  const std::string source = std::getenv("NIMBREL_SOURCE_DIR");
  ASSERT_TRUE(base::WriteFileAtomic(dir_ + "/config.yaml",
                                    base::ReadFile(source + "/examples/config.example.yaml").value_or(""), 0644));
  const std::string store = dir_ + "/store";
  fs::create_directories(store);
  ASSERT_EQ(::chown(store.c_str(), kUser, kUser), 0);
  ::chmod(store.c_str(), 0700);
  Process p = Process::Start(args(), {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups",
                                      "/usr/bin/prlimit", "--nproc=48", "--"});
  ASSERT_THAT(p.ReadLines(2), HasSubstr("Nimbrel Control API: " + addr_)) << p.Stderr();
  std::string token;
  Reply up;
  for (int i = 0; i < 100 && up.status != 200; ++i) {
    token = base::ReadFile(store + "/control-token").value_or("");
    up = Fetch({"GET", url("/api/v1/operations"), {"Authorization: Bearer " + token}});
    if (up.status != 200) std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(up.status, 200) << up.error << p.Stderr();

  // Open streams, each given its first event, five times as many as the service may have threads
  // (and within what one user may hold open).
  constexpr int kStreams = 240;
  std::vector<int> streams;
  const std::string request =
      "GET /api/v1/events HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token + "\r\n\r\n";
  for (int i = 0; i < kStreams; ++i) {
    int fd = controlapi::testing::Dial(port_);
    ASSERT_GE(fd, 0) << i;
    controlapi::testing::SendAll(fd, request);
    streams.push_back(fd);
  }
  int answered = 0;
  for (int fd : streams)
    if (controlapi::testing::ReadUntil(fd, "event: state", 20s).find("event: state") != std::string::npos) ++answered;
  EXPECT_EQ(answered, kStreams);
  // The others are served meanwhile, and the service is still there.
  Reply during = Fetch({"GET", url("/api/v1/operations"), {"Authorization: Bearer " + token}});
  EXPECT_EQ(during.status, 200) << during.error;
  int status = 0;
  EXPECT_EQ(::waitpid(p.pid, &status, WNOHANG), 0) << "the service ended: " << p.Stderr();
  for (int fd : streams) ::close(fd);
}

TEST_F(ProgramTest, AnotherUsersFloodLeavesTheServiceUsersClientsServed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a client of another user";
  Process p = Process::Start(args());
  ASSERT_THAT(p.ReadLines(2), HasSubstr("Nimbrel Control API: " + addr_)) << p.Stderr();
  const std::string token = base::ReadFile(dir_ + "/store/control-token").value_or("");
  // Another local user opens every connection the listener takes, each waiting in its header.
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  pid_t flood = ::fork();
  if (flood == 0) {
    ::close(ready[0]);
    ::close(done[1]);
    constexpr uid_t kOther = 4345;
    if (::setresgid(kOther, kOther, kOther) != 0 || ::setresuid(kOther, kOther, kOther) != 0) ::_exit(2);
    int opened = 0;
    for (int i = 0; i < 1100; ++i) {
      int fd = controlapi::testing::Dial(port_);
      if (fd < 0) break;
      (void)::send(fd, "GET /api/v1/operations HTTP/1.1\r\n", 33, MSG_NOSIGNAL);
      ++opened;
    }
    (void)!::write(ready[1], &opened, sizeof opened);
    char c;
    (void)!::read(done[0], &c, 1);  // until the test is done
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(done[0]);
  int opened = 0;
  ASSERT_EQ(::read(ready[0], &opened, sizeof opened), static_cast<ssize_t>(sizeof opened)) << "the flood ended early";
  EXPECT_GT(opened, 1000);
  // The service's own user (here the test's) is still served, as often as it asks.
  for (int i = 0; i < 5; ++i) {
    Reply r = Fetch({"GET", url("/api/v1/operations"), {"Authorization: Bearer " + token}});
    EXPECT_EQ(r.status, 200) << i << ": " << r.error;
  }
  ::close(done[1]);
  ::waitpid(flood, nullptr, 0);
  ::close(ready[0]);
}

TEST_F(ProgramTest, CommandLineErrors) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string stderrHas;
  };
  std::vector<Case> cases = {
      {{"--nonsense"}, 2, "flag provided but not defined: -nonsense"},
      {{"--direct-root=maybe"}, 2, "invalid boolean value"},
      {{"extra"}, 2, "Usage of nimbrel-control"},
      {{"-h"}, 0, "loopback listen address"},
      {{"--config", dir_ + "/c.yaml", "--addr", "0.0.0.0:61767", "--store", dir_ + "/s"}, 1,
       "control API must listen on loopback IPv4\n"},
      {{"--config", "", "--store", dir_ + "/s"}, 1, "config path is required\n"},
      // The desktop's smoke fixtures are test equipment, served only by nimbrel-control-smoke.
      {{"--desktop-smoke"}, 2, "flag provided but not defined: -desktop-smoke"},
  };
  for (const Case& c : cases) {
    Process p = Process::Start(c.args);
    EXPECT_EQ(p.Wait(), c.status) << c.args[0];
    EXPECT_THAT(p.Stderr(), HasSubstr(c.stderrHas)) << c.args[0];
  }
}

// The source store as a long-running install meets it: a damaged list at start, and the service
// killed outright in the middle of imports and deletions.
class SourceStoreProgramTest : public ProgramTest {
 protected:
  std::string store() const { return dir_ + "/store"; }

  // Starts the service and waits for it to listen; the source store's start-up work is done by then.
  std::unique_ptr<Process> Serve() {
    auto p = std::make_unique<Process>(Process::Start(args()));
    std::string out = p->ReadLines(2);
    EXPECT_THAT(out, HasSubstr("Nimbrel Control API: ")) << p->Stderr();
    for (int i = 0; i < 200; ++i) {
      if (Fetch({"GET", url("/api/v1/sources"), auth()}).error.empty()) break;
      std::this_thread::sleep_for(25ms);
    }
    return p;
  }
  std::vector<std::string> auth() const {
    return {"Authorization: Bearer " + base::ReadFile(store() + "/control-token").value_or("")};
  }
  Reply Upload(const std::string& name, const std::string& bytes) {
    std::string body = "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + name + ".yaml\"\r\n\r\n" +
                       bytes + "\r\n--B--\r\n";
    auto headers = auth();
    headers.push_back("Content-Type: multipart/form-data; boundary=B");
    return Fetch({"POST", url("/api/v1/sources"), headers, body});
  }
  void WriteConfig() {
    std::string sample = std::string(std::getenv("NIMBREL_SOURCE_DIR")) + "/examples/config.example.yaml";
    ASSERT_TRUE(base::WriteFileAtomic(dir_ + "/config.yaml", *base::ReadFile(sample), 0600));
  }

  // Every listed source (and version) has its snapshot with the recorded digest, and every snapshot
  // in the store is one that a record names.
  void ExpectListedSourcesWholeAndNothingElse() {
    auto doc = base::DecodeStrict(base::ReadFile(store() + "/sources.json").value_or("[]"));
    ASSERT_TRUE(doc) << doc.error().Message();
    std::set<std::string> named;
    for (const auto& src : *doc) {
      std::vector<base::Json> versions{src};
      if (src.contains("versions")) versions.insert(versions.end(), src["versions"].begin(), src["versions"].end());
      for (const auto& v : versions) {
        std::string path = v["snapshot_path"];
        auto bytes = base::ReadFile(path);
        ASSERT_TRUE(bytes) << "listed source " << src["id"] << " has lost " << path;
        EXPECT_EQ(base::Sha256Hex(*bytes), v["digest"]) << path;
        named.insert(path);
      }
    }
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(store() + "/sources", ec); !ec && it != fs::end(it); ++it) {
      if (it->is_regular_file() && it->path().extension() == ".yaml") {
        EXPECT_TRUE(named.count(it->path().string())) << "unlisted snapshot " << it->path();
      }
    }
  }
};

TEST_F(SourceStoreProgramTest, ADamagedSourceListIsSetAsideAndTheServiceServes) {
  for (const std::string& damage : {std::string("[{\"id\":\"0123"), std::string("garbage"), std::string(),
                                    std::string("[1,2,3]")}) {
    SCOPED_TRACE(damage);
    fs::remove_all(store());
    ASSERT_TRUE(base::MkdirAll(store(), 0700));
    ASSERT_TRUE(base::WriteFileAtomic(store() + "/sources.json", damage, 0600));
    auto p = Serve();
    Reply list = Fetch({"GET", url("/api/v1/sources"), auth()});
    EXPECT_EQ(list.status, 200) << list.body;
    std::string err = p->Stderr();
    EXPECT_THAT(err, HasSubstr("Warning: source list " + store() + "/sources.json could not be read"));
    EXPECT_THAT(err, HasSubstr("it was kept as " + store() + "/sources.json.unreadable-"));
    EXPECT_EQ(Upload("after", "proxies: []\n").status, 201) << "the list is usable again";
  }
}

TEST_F(SourceStoreProgramTest, KilledDuringImportsAndDeletionsLeavesOnlyWholeListedSources) {
  WriteConfig();
  std::mt19937 random(20261219);
  int operations = 0, rounds = 0;
  while (operations < 50) {
    auto p = Serve();
    ++rounds;
    ExpectListedSourcesWholeAndNothingElse();
    if (::testing::Test::HasFailure()) return;
    std::string revision = base::DecodeStrict(Fetch({"GET", url("/api/v1/sources"), auth()}).body)
                               .value_or(base::Json::object())
                               .value("revision", "");
    pid_t victim = p->pid;
    std::thread killer([victim, delay = std::uniform_int_distribution<int>(5, 250)(random)] {
      std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      ::kill(victim, SIGKILL);
    });
    for (;;) {
      ++operations;
      auto list = base::DecodeStrict(Fetch({"GET", url("/api/v1/sources"), auth()}).body);
      Reply r;
      if (list && list->contains("sources") && !(*list)["sources"].empty() && random() % 3 == 0) {
        const auto& sources = (*list)["sources"];
        std::string id = sources[random() % sources.size()]["id"];
        auto headers = auth();
        headers.push_back("If-Match: " + revision);
        r = Fetch({"DELETE", url("/api/v1/sources/" + id), headers});
      } else {
        std::string name = "s" + std::to_string(random() % 6);
        r = Upload(name, "proxies:\n  - {name: n" + std::to_string(operations) + ", type: direct}\n");
      }
      if (!r.error.empty()) break;  // killed under this request
    }
    killer.join();
    p->Wait();
  }
  auto p = Serve();
  ExpectListedSourcesWholeAndNothingElse();
  RecordProperty("rounds", rounds);
}

}  // namespace
}  // namespace nimbrel
