// The control service under load over loopback: requests per second and p99 latency of an
// authenticated cheap GET (one stored operation) on the real server, against a minimal Beast server
// answering a fixed body in the same run; and the resident memory that 200 idle keep-alive
// connections cost the real server.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "internal/controlapi/server/http_test_client.h"
#include "internal/controlapi/server/server.h"

namespace nimbrel::controlapi {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr int kClients = 4;
constexpr int kRequestsPerClient = 4000;

struct LoadResult {
  double rps = 0;
  double p99_us = 0;
  bool ok = true;
};
std::map<std::string, LoadResult> results;

// One keep-alive connection: sends the request, reads one whole response by its length.
class Client {
 public:
  explicit Client(uint16_t port) : fd_(testing::Dial(port)) {}
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool Exchange(std::string_view request) {
    if (!testing::SendAll(fd_, request)) return false;
    for (;;) {
      size_t end = buf_.find("\r\n\r\n");
      if (end != std::string::npos) {
        size_t lenAt = buf_.find("Content-Length: ");
        if (lenAt == std::string::npos || lenAt > end) return false;
        size_t len = std::stoul(buf_.substr(lenAt + 16));
        if (buf_.size() >= end + 4 + len) {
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

LoadResult runLoad(uint16_t port, const std::string& request) {
  std::vector<std::vector<double>> latencies(kClients);
  std::atomic<bool> failed{false};
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < kClients; ++c) {
    threads.emplace_back([&, c] {
      Client client(port);
      latencies[c].reserve(kRequestsPerClient);
      for (int i = 0; i < kRequestsPerClient; ++i) {
        auto t0 = std::chrono::steady_clock::now();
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
  if (!all.empty()) r.p99_us = all[static_cast<size_t>(static_cast<double>(all.size() - 1) * 0.99)];
  return r;
}

// ---- The baseline: the least a Beast server does for one fixed answer ---------------------------

uint16_t startBaseline(const std::string& body) {
  static asio::io_context ioc;
  static tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  std::thread([body] {
    for (;;) {
      tcp::socket s(ioc);
      boost::system::error_code ec;
      acceptor.accept(s, ec);
      if (ec) return;
      std::thread([s = std::move(s), body]() mutable {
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

Served& served() {
  static Served* s = [] {
    auto* out = new Served;
    std::string tmpl = (std::filesystem::temp_directory_path() / "nimbrel-bench-XXXXXX").string();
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
    Operation op = newOperation("bench-op", "dhcp-probe");
    (void)out->server->store->SaveOperation(op);
    out->body = base::EncodeLine(ToJson(op));
    std::thread([s = out->server.get()] { (void)s->Serve(base::Background()); }).detach();
    for (int i = 0; i < 500 && out->server->ServingPort() == 0; ++i) std::this_thread::sleep_for(10ms);
    out->request = "GET /api/v1/operations/bench-op HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                   out->server->token + "\r\n\r\n";
    return out;
  }();
  return *s;
}

void report(benchmark::State& state, const std::string& name, const LoadResult& r) {
  if (!r.ok) state.SkipWithError("a request failed");
  state.counters["req_per_s"] = r.rps;
  state.counters["p99_us"] = r.p99_us;
  results[name] = r;
}

void BM_BeastBaselineGet(benchmark::State& state) {
  static uint16_t port = startBaseline(served().body);
  for (auto _ : state) report(state, "baseline", runLoad(port, served().request));
}
BENCHMARK(BM_BeastBaselineGet)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ControlAuthenticatedGet(benchmark::State& state) {
  for (auto _ : state) report(state, "control", runLoad(served().port, served().request));
}
BENCHMARK(BM_ControlAuthenticatedGet)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

double residentMiB() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1 << 20);
}

void BM_Control200IdleKeepAlive(benchmark::State& state) {
  Served& s = served();
  for (auto _ : state) {
    double before = residentMiB();
    std::vector<std::unique_ptr<Client>> clients;
    bool ok = true;
    for (int i = 0; i < 200; ++i) {
      clients.push_back(std::make_unique<Client>(s.port));
      ok = clients.back()->Exchange(s.request) && ok;
    }
    std::this_thread::sleep_for(200ms);
    double after = residentMiB();
    if (!ok) state.SkipWithError("a request failed");
    state.counters["rss_mib"] = after;
    state.counters["idle_delta_mib"] = after - before;
    state.counters["per_conn_kib"] = (after - before) * 1024 / 200;
  }
}
BENCHMARK(BM_Control200IdleKeepAlive)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace nimbrel::controlapi

int main(int argc, char** argv) {
  using nimbrel::controlapi::results;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (results.contains("baseline") && results.contains("control")) {
    const auto& b = results["baseline"];
    const auto& c = results["control"];
    std::printf("authenticated GET over loopback, %d keep-alive clients: control %.0f req/s (p99 %.0f us), "
                "bare Beast %.0f req/s (p99 %.0f us); throughput ratio x%.2f (aim: at least x0.50)\n",
                nimbrel::controlapi::kClients, c.rps, c.p99_us, b.rps, b.p99_us, c.rps / b.rps);
  }
  std::fflush(stdout);
  std::_Exit(0);  // the served server and its connections end with the process
}
