// The control service under load over loopback: requests per second and p99 latency of an
// authenticated cheap GET (one stored operation) on the real server, against a minimal Beast server
// answering a fixed body in alternating rounds of the same run; and the resident memory that 200 idle
// keep-alive connections cost the real server.
//
// Then the same comparison with each server in a process of its own, so that its CPU time, threads
// and resident size can be read from /proc: the real service against a minimal one-thread
// asynchronous Beast server, at 32 and 256 concurrent keep-alive connections (CPU per request,
// throughput, p99), and the memory and threads that 1,000 idle keep-alive connections cost each; and
// the GUI's cheapest GET, the UI preferences, served by the service with the gateway room's routes,
// against a minimal Beast server answering the same body, at 32 and 256 connections.
#include <signal.h>
#include <sys/epoll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "internal/controlapi/gateway/gateway_room.h"
#include "internal/controlapi/server/http_test_client.h"
#include "internal/controlapi/server/server.h"

namespace nimbrel::controlapi {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// One runLoad round asks for 4 x 4000 = 16,000 answers. Raising either number lengthens each of
// the six rounds that BM_InProcessAuthenticatedGet makes.
constexpr int kClients = 4;
constexpr int kRequestsPerClient = 4000;

struct LoadResult {
  double rps = 0;
  double p99_us = 0;
  bool ok = true;
};
// Filled by BM_InProcessAuthenticatedGet under "baseline" and "control" and read again in main.
// When the benchmark did not run, for example because of a filter, the keys are absent and main
// leaves its summary line out.
std::map<std::string, LoadResult> results;

// One keep-alive connection: sends the request, reads one whole response by its length.
class Client {
 public:
  // A negative descriptor means the dial failed; the destructor then has nothing to close.
  explicit Client(uint16_t port) : fd_(testing::Dial(port)) {}
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  // True only for a complete answer with status 200. Bytes read past one answer stay in `buf_` for
  // the next call, so a connection must be used by one thread at a time and with one request
  // outstanding. End of stream, a read error or a header without a length gives false.
  bool Exchange(std::string_view request) {
    if (!testing::SendAll(fd_, request)) return false;
    for (;;) {
      size_t end = buf_.find("\r\n\r\n");
      if (end != std::string::npos) {
        // The search is case-sensitive and covers the whole buffer, so a match beyond `end` lies
        // in the body or a later answer and does not count as this answer's length. An answer
        // without Content-Length, such as a chunked one, therefore fails.
        size_t lenAt = buf_.find("Content-Length: ");
        if (lenAt == std::string::npos || lenAt > end) return false;
        size_t len = std::stoul(buf_.substr(lenAt + 16));
        // `end` is the index of the first byte of the blank-line marker, hence the 4. With `end` =
        // 100 and a length of 50, the answer is complete at 154 bytes; until then the loop reads
        // on.
        if (buf_.size() >= end + 4 + len) {
          // "HTTP/1.1 " takes nine characters, so the status code begins at index 9. An answer
          // with another status is still removed from the buffer, which keeps the connection in
          // step for a next request.
          bool ok = buf_.compare(9, 3, "200") == 0;
          buf_.erase(0, end + 4 + len);
          return ok;
        }
      }
      char chunk[16384];
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) return false;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
  std::string buf_;
};

// Closed-loop load: each client thread sends its next request when the previous answer is
// complete, so throughput and latency depend on each other. The measured time also covers starting
// the threads and connecting.
LoadResult runLoad(uint16_t port, const std::string& request) {
  std::vector<std::vector<double>> latencies(kClients);
  std::atomic<bool> failed{false};
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < kClients; ++c) {
    // `c` is captured by value because the loop changes it while the threads run. The rest may go
    // by reference since the threads are joined before this function returns, and each one writes
    // its own latency vector, so no lock is needed.
    threads.emplace_back([&, c] {
      Client client(port);
      latencies[c].reserve(kRequestsPerClient);
      for (int i = 0; i < kRequestsPerClient; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        // A failure ends this client alone. The others finish their requests, and the shared flag
        // makes the whole round count as not ok.
        if (!client.Exchange(request)) {
          failed = true;
          return;
        }
        latencies[c].push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
      }
    });
  }
  for (auto& t : threads) t.join();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  LoadResult r;
  r.ok = !failed && !all.empty();
  r.rps = static_cast<double>(all.size()) / secs;
  // Takes an element of the sorted latencies without interpolation. For 16,000 samples the index
  // is 15,999 x 0.99 = 15,839.01, cut to 15,839, which leaves 160 samples above it.
  if (!all.empty()) r.p99_us = all[static_cast<size_t>(static_cast<double>(all.size() - 1) * 0.99)];
  return r;
}

// ---- The baseline: the least a Beast server does for one fixed answer ---------------------------

uint16_t startBaseline(const std::string& body) {
  // The context and the acceptor are static because the detached threads go on using them after
  // this function has returned. Port 0 lets the system choose a free port, which is read back for
  // the caller at the end.
  static asio::io_context ioc;
  static tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  std::thread([body] {
    for (;;) {
      tcp::socket s(ioc);
      boost::system::error_code ec;
      acceptor.accept(s, ec);
      if (ec) return;
      // Each connection gets a blocking thread of its own, which owns the socket and a copy of the
      // body. The lambda is mutable because reading and writing change the captured socket.
      std::thread([s = std::move(s), body]() mutable {
        // Lives as long as the connection, not one request: a read may take in bytes of the
        // following request, and they would be lost with a buffer made anew in the loop.
        boost::beast::flat_buffer buffer;
        for (;;) {
          http::request<http::string_body> req;
          boost::system::error_code rec;
          http::read(s, buffer, req, rec);
          if (rec) return;
          http::response<http::string_body> res{http::status::ok, req.version()};
          res.set(http::field::content_type, "application/json");
          res.body() = body;
          res.keep_alive(req.keep_alive());
          // Sets Content-Length from the body. Client::Exchange finds the end of an answer by that
          // header and would reject one without it.
          res.prepare_payload();
          http::write(s, res, rec);
          if (rec) return;
        }
      }).detach();
    }
  }).detach();
  return acceptor.local_endpoint().port();
}

// ---- The real server ----------------------------------------------------------------------------

struct Served {
  std::unique_ptr<Server> server;
  std::string request;
  uint16_t port = 0;
  std::string body;
};

// Builds the in-process service on the first call and returns the same object afterwards. It is
// never deleted, because the detached thread below keeps using the Server through a plain pointer
// until the process ends.
Served& served() {
  static Served* s = [] {
    auto* out = new Served;
    std::string tmpl = (std::filesystem::temp_directory_path() / "nimbrel-bench-XXXXXX").string();
    // mkdtemp writes the chosen name over the X characters in place, so it needs a modifiable
    // string of its own and not a temporary.
    std::string dir = ::mkdtemp(tmpl.data());
    out->port = testing::FreePort();
    Options o;
    o.ConfigPath = dir + "/config.yaml";
    o.Addr = "127.0.0.1:" + std::to_string(out->port);
    o.StoreDir = dir + "/store";
    auto made = New(std::move(o));
    if (!made) {
      std::fprintf(stderr, "bench: %s\n", made.error().Message().c_str());
      std::abort();
    }
    out->server = std::move(*made);
    // Stored before serving starts, so the record is there for the first GET. The same operation,
    // encoded, becomes the body that the baseline answers with, which keeps the two answers
    // comparable.
    Operation op = newOperation("bench-op", "dhcp-probe");
    (void)out->server->store->SaveOperation(op);
    out->body = base::EncodeLine(ToJson(op));
    std::thread([s = out->server.get()] { (void)s->Serve(base::Background()); }).detach();
    // Serve runs on another thread, so wait until it publishes its port, for at most 500 x 10 ms =
    // 5 s. Without the wait the first clients could dial before anything listens.
    for (int i = 0; i < 500 && out->server->ServingPort() == 0; ++i) std::this_thread::sleep_for(10ms);
    // The token belongs to the store that New prepared, so the request can be composed only after
    // New has succeeded. HTTP/1.1 without a Connection header keeps the connection open between
    // requests.
    out->request = "GET /api/v1/operations/bench-op HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                   out->server->token + "\r\n\r\n";
    return out;
  }();
  return *s;
}

// The round with the median throughput.
LoadResult median(std::vector<LoadResult> rounds) {
  // Sorts its own copy. The p99 returned is that of the chosen round and not a median of the p99
  // values: rounds of 900, 1,000 and 950 requests per second give the 950 round with its own p99.
  std::sort(rounds.begin(), rounds.end(), [](const LoadResult& a, const LoadResult& b) { return a.rps < b.rps; });
  LoadResult m = rounds[rounds.size() / 2];
  // One failed round marks the result as failed, even if that round was not the median.
  for (const LoadResult& r : rounds) m.ok = m.ok && r.ok;
  return m;
}

// The two servers take turns, three rounds each, so that a busy moment of the machine does not fall
// on one of them alone.
void BM_InProcessAuthenticatedGet(benchmark::State& state) {
  // Static, so that running the benchmark again reuses the one baseline server. Evaluating the
  // argument also starts the real service, before the first round is timed.
  static uint16_t baselinePort = startBaseline(served().body);
  for (auto _ : state) {
    std::vector<LoadResult> base, ctl;
    for (int round = 0; round < 3; ++round) {
      base.push_back(runLoad(baselinePort, served().request));
      ctl.push_back(runLoad(served().port, served().request));
    }
    LoadResult b = median(base), c = median(ctl);
    if (!b.ok || !c.ok) state.SkipWithError("a request failed");
    state.counters["control_req_per_s"] = c.rps;
    state.counters["baseline_req_per_s"] = b.rps;
    state.counters["control_p99_us"] = c.p99_us;
    state.counters["baseline_p99_us"] = b.p99_us;
    results["baseline"] = b;
    results["control"] = c;
  }
}
// One iteration is a complete measurement with rounds of its own, so the library must not repeat
// it to reach a minimum time. Real time is used because the work happens on other threads.
BENCHMARK(BM_InProcessAuthenticatedGet)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

double residentMiB() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  // The second figure in statm is the resident size in pages. With 4,096-byte pages, 25,600 pages
  // make 100 MiB.
  statm >> size >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1 << 20);
}

// Client and server share this process, so the growth includes the Client objects and their
// buffers as well as the server's side. The service is started before the first reading, which
// keeps its start-up memory out of the difference.
void BM_Control200IdleKeepAlive(benchmark::State& state) {
  Served& s = served();
  for (auto _ : state) {
    double before = residentMiB();
    std::vector<std::unique_ptr<Client>> clients;
    bool ok = true;
    for (int i = 0; i < 200; ++i) {
      clients.push_back(std::make_unique<Client>(s.port));
      // One answered request makes sure the server has really taken up the connection. The call
      // stands before `&& ok` so that it still runs after an earlier failure and the number of
      // connections stays 200.
      ok = clients.back()->Exchange(s.request) && ok;
    }
    std::this_thread::sleep_for(200ms);
    double after = residentMiB();
    if (!ok) state.SkipWithError("a request failed");
    state.counters["rss_mib"] = after;
    state.counters["idle_delta_mib"] = after - before;
    // From MiB to KiB per connection: a growth of 5 MiB gives 5 x 1024 / 200 = 25.6 KiB.
    state.counters["per_conn_kib"] = (after - before) * 1024 / 200;
  }
}
BENCHMARK(BM_Control200IdleKeepAlive)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- Each server in a process of its own --------------------------------------------------------

// The least an asynchronous one-thread Beast server does for one fixed answer.
class MinimalSession : public std::enable_shared_from_this<MinimalSession> {
 public:
  // Keeps a reference to the body, so the string must outlive each session. The callers pass the
  // global childBody and prefsBody, which last as long as the child process.
  MinimalSession(tcp::socket s, const std::string& body) : socket_(std::move(s)), body_(body) {}
  void Read() {
    // The message is reused for each request on the connection and must be empty before the parser
    // fills it again. `buffer_` is deliberately kept, since it may already hold the start of the
    // next request.
    req_ = {};
    // The handler's shared pointer is what keeps the session alive while an operation is pending.
    // After an error no new operation starts, the last pointer goes away and the socket closes
    // with the session.
    http::async_read(socket_, buffer_, req_, [self = shared_from_this()](boost::system::error_code ec, size_t) {
      if (!ec) self->Write();
    });
  }

 private:
  void Write() {
    // The response is a member because async_write refers to it until its handler has run; a local
    // would be gone by then.
    res_ = http::response<http::string_body>{http::status::ok, req_.version()};
    res_.set(http::field::content_type, "application/json");
    res_.body() = body_;
    res_.keep_alive(req_.keep_alive());
    res_.prepare_payload();
    http::async_write(socket_, res_, [self = shared_from_this()](boost::system::error_code ec, size_t) {
      if (!ec && self->res_.keep_alive()) self->Read();
    });
  }
  tcp::socket socket_;
  const std::string& body_;
  boost::beast::flat_buffer buffer_;
  http::request<http::string_body> req_;
  http::response<http::string_body> res_;
};

[[noreturn]] void serveMinimal(uint16_t port, const std::string& body) {
  asio::io_context ioc{1};
  tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::address_v4::loopback(), port));
  // Held in a std::function so that the handler can call it again for the next connection.
  // Capturing by reference works because ioc.run() executes the handlers while this frame still
  // exists.
  std::function<void()> accept = [&] {
    acceptor.async_accept([&](boost::system::error_code ec, tcp::socket s) {
      if (!ec) std::make_shared<MinimalSession>(std::move(s), body)->Read();
      accept();
    });
  };
  // Must come before run(), which returns at once when the context has no work pending.
  accept();
  ioc.run();
  // Ends the child here, without the exit handlers and stream buffers inherited from the parent.
  // Returning instead would let the child continue in startChildren as a second parent.
  std::_Exit(0);
}

[[noreturn]] void serveControl(uint16_t port, const std::string& dir, bool gatewayRoutes = false) {
  Options o;
  o.ConfigPath = dir + "/config.yaml";
  o.Addr = "127.0.0.1:" + std::to_string(port);
  o.StoreDir = dir + "/store";
  // The room whose routes answer the UI preferences GET; the child for the stored operation runs
  // without it.
  if (gatewayRoutes) o.Routes.push_back(GatewayRoutes());
  auto made = New(std::move(o));
  if (!made) {
    std::fprintf(stderr, "bench: control child: %s\n", made.error().Message().c_str());
    std::_Exit(1);
  }
  base::Status served = (*made)->Serve(base::Background());
  std::fprintf(stderr, "bench: control child: %s\n", served ? "ended" : served.error().Message().c_str());
  std::_Exit(0);
}

struct ChildServer {
  pid_t pid = -1;
  uint16_t port = 0;
};
// Each port is set before its fork, so parent and child agree on it. The pid is 0 in the child
// itself and positive in the parent.
ChildServer minimalChild, controlChild, minimalPrefsChild, controlPrefsChild;
std::string childRequest, childBody, prefsRequest, prefsBody;

// Started first thing in main, while the program has one thread, so that the children fork clean.
void startChildren() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "nimbrel-bench-XXXXXX").string();
  std::string dir = ::mkdtemp(tmpl.data());
  // The parent prepares the store and reads its token before forking. Both control children open
  // this same folder, so the requests composed here carry a token they accept, and the stored
  // operation is already there.
  auto store = NewStore(dir + "/store");
  (void)store->Ensure();
  std::string token = store->Token().value_or("");
  Operation op = newOperation("bench-op", "dhcp-probe");
  (void)store->SaveOperation(op);
  childBody = base::EncodeLine(ToJson(op));
  childRequest = "GET /api/v1/operations/bench-op HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token + "\r\n\r\n";
  minimalChild.port = testing::FreePort();
  // serveMinimal does not return, so just the parent reaches the next statement. The same holds
  // for the three forks below.
  if ((minimalChild.pid = ::fork()) == 0) serveMinimal(minimalChild.port, childBody);
  controlChild.port = testing::FreePort();
  if ((controlChild.pid = ::fork()) == 0) serveControl(controlChild.port, dir);
  prefsBody = base::EncodeLine(ToJson(UIPreferences{1, "system"}));
  prefsRequest = "GET /api/v1/ui-preferences HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token + "\r\n\r\n";
  minimalPrefsChild.port = testing::FreePort();
  if ((minimalPrefsChild.pid = ::fork()) == 0) serveMinimal(minimalPrefsChild.port, prefsBody);
  controlPrefsChild.port = testing::FreePort();
  if ((controlPrefsChild.pid = ::fork()) == 0) serveControl(controlPrefsChild.port, dir, true);
  // Each child gets up to 500 x 10 ms = 5 s to accept a connection, which is closed again at once.
  // If one never answers, the program goes on and the load functions report the failed dials.
  for (const ChildServer* c : {&minimalChild, &controlChild, &minimalPrefsChild, &controlPrefsChild}) {
    for (int i = 0; i < 500; ++i) {
      int fd = testing::Dial(c->port);
      if (fd >= 0) {
        ::close(fd);
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
  }
}

void stopChildren() {
  for (const ChildServer* c : {&minimalChild, &controlChild, &minimalPrefsChild, &controlPrefsChild}) {
    // A pid of 0 or -1 would make kill address the whole process group or every process it may
    // signal, so a child that was not started is skipped.
    if (c->pid <= 0) continue;
    ::kill(c->pid, SIGKILL);
    ::waitpid(c->pid, nullptr, 0);
  }
}

struct ProcessFigures {
  double cpu_s = 0;
  long threads = 0;
  long rss_kib = 0;
};

// CPU time is a total since the process started, so callers take a reading before and after and
// use the difference. Threads and resident size are the values of the moment.
ProcessFigures figuresOf(pid_t pid) {
  ProcessFigures f;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  // The command name in this file may itself contain spaces and parentheses, so the fields are
  // counted from the last closing one.
  std::string all((std::istreambuf_iterator<char>(stat)), {});
  // Fields after the command's closing parenthesis; utime and stime are the 12th and 13th of them.
  std::istringstream rest(all.substr(all.rfind(')') + 2));
  std::string field;
  long ticks = 0;
  for (int i = 1; i <= 13 && rest >> field; ++i)
    if (i >= 12) ticks += std::stol(field);
  // At 100 ticks per second, 250 ticks are 2.5 s and one tick is 10 ms. Over 100,000 requests a
  // tick weighs 0.1 us per request, so short runs give coarse figures.
  f.cpu_s = static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:")) f.threads = std::stol(line.substr(8));
    if (line.starts_with("VmRSS:")) f.rss_kib = std::stol(line.substr(6));
  }
  return f;
}

struct ConcurrentFigures {
  double rps = 0;
  double p99_us = 0;
  double cpu_us_per_request = 0;
  bool ok = true;
};

// `conns` keep-alive connections, each asking again as soon as its answer is complete, spread over
// four client threads; `total` requests in all (and at most 60 s).
ConcurrentFigures concurrentLoad(const ChildServer& server, int conns, int total,
                                 const std::string& request = childRequest) {
  constexpr int kThreads = 4;
  std::atomic<bool> failed{false};
  std::vector<std::vector<double>> latencies(kThreads);
  ProcessFigures before = figuresOf(server.pid);
  auto start = std::chrono::steady_clock::now();
  auto give_up = start + std::chrono::seconds(60);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // The first threads take the remainder: 34 connections become 9, 9, 8 and 8. The request
      // quota is divided with rounding down, so `total` should be a multiple of four; 100,000
      // gives 25,000 per thread.
      int mine = conns / kThreads + (t < conns % kThreads ? 1 : 0);
      int quota = total / kThreads;
      struct Slot {
        int fd;
        std::string buf;
        std::chrono::steady_clock::time_point sent;
      };
      std::vector<Slot> slots(mine);
      int ep = ::epoll_create1(EPOLL_CLOEXEC);
      // `done` never passes `asked`, and `asked` never passes the quota. Their difference is the
      // number of requests in flight, at most one per connection.
      int asked = 0, done = 0;
      for (int i = 0; i < mine; ++i) {
        slots[i].fd = testing::Dial(server.port);
        if (slots[i].fd < 0) {
          failed = true;
          continue;
        }
        epoll_event ev{};
        ev.events = EPOLLIN;
        // The slot's index travels with the event, so a ready descriptor leads straight back to
        // its buffer and send time.
        ev.data.u32 = static_cast<uint32_t>(i);
        ::epoll_ctl(ep, EPOLL_CTL_ADD, slots[i].fd, &ev);
        if (asked < quota) {
          slots[i].sent = std::chrono::steady_clock::now();
          testing::SendAll(slots[i].fd, request);
          ++asked;
        }
      }
      latencies[t].reserve(quota);
      epoll_event events[64];
      char chunk[16384];
      // `failed` is shared, so trouble on one thread soon stops the others too. The one-second
      // limit on epoll_wait makes sure these conditions are looked at again even when no answer
      // arrives.
      while (done < asked && !failed && std::chrono::steady_clock::now() < give_up) {
        int n = ::epoll_wait(ep, events, 64, 1000);
        for (int e = 0; e < n; ++e) {
          Slot& s = slots[events[e].data.u32];
          // One read per event is enough: the registration is level-triggered, so bytes left in
          // the socket are reported again by the next epoll_wait.
          ssize_t got = ::read(s.fd, chunk, sizeof chunk);
          if (got <= 0) {
            failed = true;
            break;
          }
          s.buf.append(chunk, static_cast<size_t>(got));
          for (;;) {
            size_t end = s.buf.find("\r\n\r\n");
            if (end == std::string::npos) break;
            size_t lenAt = s.buf.find("Content-Length: ");
            if (lenAt == std::string::npos || lenAt > end) {
              failed = true;
              break;
            }
            size_t len = std::stoul(s.buf.substr(lenAt + 16));
            if (s.buf.size() < end + 4 + len) break;
            if (s.buf.compare(9, 3, "200") != 0) failed = true;
            s.buf.erase(0, end + 4 + len);
            // One time stamp ends this request's latency and starts the next one's, so parsing of
            // later answers in the same batch counts towards the waiting time of those answers.
            auto now = std::chrono::steady_clock::now();
            latencies[t].push_back(std::chrono::duration<double, std::micro>(now - s.sent).count());
            ++done;
            if (asked < quota) {
              s.sent = now;
              testing::SendAll(s.fd, request);
              ++asked;
            }
          }
        }
      }
      // Catches the 60 s limit: requests left unanswered make the whole measurement not ok,
      // although a rate is still computed from those that finished.
      if (done < asked) failed = true;
      for (Slot& s : slots)
        if (s.fd >= 0) ::close(s.fd);
      ::close(ep);
    });
  }
  for (auto& th : threads) th.join();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ProcessFigures after = figuresOf(server.pid);
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  ConcurrentFigures f;
  f.ok = !failed && !all.empty();
  f.rps = static_cast<double>(all.size()) / secs;
  if (!all.empty()) f.p99_us = all[static_cast<size_t>(static_cast<double>(all.size() - 1) * 0.99)];
  // The server's CPU time over the whole call, connecting included, divided by the answers: 2.5 s
  // for 100,000 answers is 25 us each.
  if (!all.empty()) f.cpu_us_per_request = (after.cpu_s - before.cpu_s) * 1e6 / static_cast<double>(all.size());
  return f;
}

struct IdleFigures {
  double kib_per_conn = 0;
  double threads_per_conn = 0;
  bool ok = true;
};

// 1,000 keep-alive connections, each after one answered request, left open for a moment.
IdleFigures idleConnections(const ChildServer& server) {
  // This process and the server each hold 1,000 sockets at once, so the open-file limit must allow
  // for that.
  constexpr int kIdle = 1000;
  ProcessFigures before = figuresOf(server.pid);
  std::vector<std::unique_ptr<Client>> clients;
  bool ok = true;
  for (int i = 0; i < kIdle; ++i) {
    clients.push_back(std::make_unique<Client>(server.port));
    ok = clients.back()->Exchange(childRequest) && ok;
  }
  std::this_thread::sleep_for(300ms);
  ProcessFigures after = figuresOf(server.pid);
  IdleFigures f;
  f.ok = ok;
  f.kib_per_conn = static_cast<double>(after.rss_kib - before.rss_kib) / kIdle;
  // A server with one thread per connection would show about 1 here; one that serves connections
  // from a fixed set of threads shows about 0.
  f.threads_per_conn = static_cast<double>(after.threads - before.threads) / kIdle;
  // Closes the connections before the pause, so that the server can let go of them before a later
  // measurement takes its first reading.
  clients.clear();
  std::this_thread::sleep_for(300ms);
  return f;
}

std::map<std::string, ConcurrentFigures> concurrent;
std::map<std::string, IdleFigures> idle;

// The figures of one comparison as counters, and under "<prefix>control/<conns>" and
// "<prefix>minimal/<conns>" for the summary lines.
void record(benchmark::State& state, const std::string& prefix, int conns, const ConcurrentFigures& ctl,
            const ConcurrentFigures& base) {
  if (!base.ok || !ctl.ok) state.SkipWithError("a request failed");
  state.counters["control_rps"] = ctl.rps;
  state.counters["minimal_rps"] = base.rps;
  state.counters["control_cpu_us"] = ctl.cpu_us_per_request;
  state.counters["minimal_cpu_us"] = base.cpu_us_per_request;
  state.counters["control_p99_us"] = ctl.p99_us;
  state.counters["minimal_p99_us"] = base.p99_us;
  // The keys must match those main looks up: prefix "prefs-" and 32 connections give
  // "prefs-control/32".
  concurrent[prefix + "control/" + std::to_string(conns)] = ctl;
  concurrent[prefix + "minimal/" + std::to_string(conns)] = base;
}

void BM_SeparateProcessesConcurrent(benchmark::State& state) {
  int conns = static_cast<int>(state.range(0));
  for (auto _ : state) {
    // Each server warms up once, then the two are measured one after the other.
    (void)concurrentLoad(minimalChild, conns, 5000);
    (void)concurrentLoad(controlChild, conns, 5000);
    ConcurrentFigures base = concurrentLoad(minimalChild, conns, 100000);
    ConcurrentFigures ctl = concurrentLoad(controlChild, conns, 100000);
    record(state, "", conns, ctl, base);
  }
}
BENCHMARK(BM_SeparateProcessesConcurrent)->Arg(32)->Arg(256)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SeparateProcessesCheapGet(benchmark::State& state) {
  int conns = static_cast<int>(state.range(0));
  for (auto _ : state) {
    (void)concurrentLoad(minimalPrefsChild, conns, 5000, prefsRequest);
    (void)concurrentLoad(controlPrefsChild, conns, 5000, prefsRequest);
    // Alternating rounds, the median of each: a busy moment of the machine falls on both alike.
    std::vector<ConcurrentFigures> base, ctl;
    for (int round = 0; round < 3; ++round) {
      base.push_back(concurrentLoad(minimalPrefsChild, conns, 50000, prefsRequest));
      ctl.push_back(concurrentLoad(controlPrefsChild, conns, 50000, prefsRequest));
    }
    // Picks the median by CPU per request, not by throughput as median() does, since CPU is what
    // this comparison reports first. The fixed index 1 relies on exactly three rounds.
    auto mid = [](std::vector<ConcurrentFigures> v) {
      std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.cpu_us_per_request < b.cpu_us_per_request; });
      for (const auto& f : v) v[1].ok = v[1].ok && f.ok;
      return v[1];
    };
    record(state, "prefs-", conns, mid(ctl), mid(base));
  }
}
BENCHMARK(BM_SeparateProcessesCheapGet)->Arg(32)->Arg(256)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SeparateProcessesIdleConnections(benchmark::State& state) {
  for (auto _ : state) {
    IdleFigures base = idleConnections(minimalChild);
    IdleFigures ctl = idleConnections(controlChild);
    if (!base.ok || !ctl.ok) state.SkipWithError("a request failed");
    state.counters["control_kib_per_conn"] = ctl.kib_per_conn;
    state.counters["minimal_kib_per_conn"] = base.kib_per_conn;
    state.counters["control_threads_per_conn"] = ctl.threads_per_conn;
    state.counters["minimal_threads_per_conn"] = base.threads_per_conn;
    idle["control"] = ctl;
    idle["minimal"] = base;
  }
}
BENCHMARK(BM_SeparateProcessesIdleConnections)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace nimbrel::controlapi

int main(int argc, char** argv) {
  using namespace nimbrel::controlapi;
  startChildren();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (results.contains("baseline") && results.contains("control")) {
    const auto& b = results["baseline"];
    const auto& c = results["control"];
    std::printf("authenticated GET over loopback, %d keep-alive clients, median of three alternating rounds: control "
                "%.0f req/s (p99 %.0f us), bare Beast %.0f req/s (p99 %.0f us); throughput ratio x%.2f (aim: at least "
                "x0.90)\n",
                kClients, c.rps, c.p99_us, b.rps, b.p99_us, c.rps / b.rps);
  }
  for (int conns : {32, 256}) {
    std::string k = "/" + std::to_string(conns);
    if (!concurrent.contains("control" + k) || !concurrent.contains("minimal" + k)) continue;
    const auto& c = concurrent["control" + k];
    const auto& m = concurrent["minimal" + k];
    std::printf("separate processes, %d keep-alive connections: control %.0f req/s, %.1f us CPU/request, p99 %.0f us; "
                "minimal one-thread Beast %.0f req/s, %.1f us CPU/request, p99 %.0f us; throughput ratio x%.2f "
                "(aim: at least x1.00), CPU ratio x%.2f (aim: at most x1.50)\n",
                conns, c.rps, c.cpu_us_per_request, c.p99_us, m.rps, m.cpu_us_per_request, m.p99_us, c.rps / m.rps,
                c.cpu_us_per_request / m.cpu_us_per_request);
  }
  for (int conns : {32, 256}) {
    std::string k = "/" + std::to_string(conns);
    // Uses find because operator[] would insert an empty entry for a comparison that did not run.
    auto c = concurrent.find("prefs-control" + k), m = concurrent.find("prefs-minimal" + k);
    if (c == concurrent.end() || m == concurrent.end()) continue;
    std::printf("GET /api/v1/ui-preferences, separate processes, %d keep-alive connections, median of three "
                "alternating rounds: control %.1f us CPU/request, p99 %.0f us; minimal one-thread Beast %.1f us "
                "CPU/request, p99 %.0f us; CPU ratio x%.2f (aim: at most x1.20)\n",
                conns, c->second.cpu_us_per_request, c->second.p99_us, m->second.cpu_us_per_request,
                m->second.p99_us, c->second.cpu_us_per_request / m->second.cpu_us_per_request);
  }
  if (idle.contains("control") && idle.contains("minimal")) {
    const auto& c = idle["control"];
    const auto& m = idle["minimal"];
    std::printf("idle keep-alive connection: control %.2f KiB and %.3f threads, minimal one-thread Beast %.2f KiB and "
                "%.3f threads; memory ratio x%.2f, thread difference %+.3f (aim: at most 4 KiB and no thread)\n",
                c.kib_per_conn, c.threads_per_conn, m.kib_per_conn, m.threads_per_conn,
                m.kib_per_conn > 0 ? c.kib_per_conn / m.kib_per_conn : 0.0, c.threads_per_conn - m.threads_per_conn);
  }
  // Has to come before _Exit, which runs no destructors or exit handlers; the children would
  // otherwise go on serving after this program ended.
  stopChildren();
  // _Exit does not flush stdio, so summary lines still in the buffer would be lost, for instance
  // when the output goes to a file or pipe.
  std::fflush(stdout);
  std::_Exit(0);  // the served server and its connections end with the process
}
