// Round-trip time of a trivial helper action ("dhcp-probe" with an in-process runner that answers at
// once, so the time is the helper's own: reading and decoding the request, the trusted-input checks,
// loading the configuration, the reply) over the real socket, and actions per second with 8
// concurrent clients, each against a bare Unix-socket echo (one connection per request, one thread
// per connection, as the helper serves) in the same run. Helper rows carry "vs_echo", their time
// ratio to the echo row before them. BM_IdleConnections holds 200 idle connections to each and reports
// threads, memory mappings and resident size per idle connection, and what is left once they close
// ("left_threads", "left_maps"). The trusted root must be root's: without root the program says so and
// exits 0.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <regex>
#include <thread>

#include "internal/base/files.h"
#include "internal/controlapi/helperclient/helper_client.h"
#include "internal/controlapi/helperclient/direct_runner.h"
#include "internal/helper/server.h"
#include "testing/soak/soak.h"

namespace nimbrel::helper {
namespace {

using namespace std::chrono_literals;

// The in-process runner: a probe that finds one server at once.
class InstantRunner : public controlapi::DirectRunner {
 public:
  InstantRunner() : DirectRunner(ops()) {}
  static controlapi::directRunnerOps ops() {
    auto o = controlapi::defaultDirectRunnerOps();
    o.geteuid = [] { return 0; };
    o.probeDHCP = [](const Context&, const std::string&, std::chrono::nanoseconds) {
      return Result<std::vector<std::string>>(std::vector<std::string>{"192.168.1.1"});
    };
    return o;
  }
};

struct Bench {
  std::string root, helperSocket, echoSocket, config, error;
  std::thread helper, echo;
  std::pair<Context, base::CancelFunc> stop = base::WithCancel(base::Background());
  int echoFd = -1;
  helperServerDeps deps;
  std::map<std::string, double> ns;  // echo time per action, by benchmark family

  bool Setup() {
    if (::geteuid() != 0) return fail("needs root (the trusted root must be root-owned)");
    char tmpl[] = "/run/nimbrel-helper-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) return fail("mkdtemp");
    root = tmpl;
    ::chmod(root.c_str(), 0755);
    const char* src = std::getenv("NIMBREL_SOURCE_DIR");
    std::string source = src ? src : ".";
    auto sample = base::ReadFile(source + "/examples/config.example.yaml");
    if (!sample) return fail("examples/config.example.yaml: run from the source folder or set NIMBREL_SOURCE_DIR");
    std::string cfg = *sample;
    cfg = std::regex_replace(cfg, std::regex("(\\n  config: )\"[^\"]*\""), "$1\"" + root + "/runtime/mihomo.yaml\"");
    cfg = std::regex_replace(cfg, std::regex("(\\n  dir: )\"[^\"]*\""), "$1\"" + root + "/runtime\"");
    config = root + "/config.yaml";
    if (!base::WriteFileAtomic(config, cfg, 0644)) return fail("write config");
    ::mkdir((root + "/runtime").c_str(), 0755);
    helperSocket = root + "/helper.sock";
    echoSocket = root + "/echo.sock";

    deps = defaultHelperServerDeps();
    deps.handler.runner = std::make_shared<InstantRunner>();
    deps.stopPrepared = [](const config::Config&) { return base::Status(); };
    auto ready = std::make_shared<controlapi::LeaseDone>();
    deps.ready = [ready] { ready->Close(); };
    helper = std::thread([this] {
      systemSleepLeaseManager sleep(root + "/runtime/marker", [](const Context&) { return Result<bool>(false); },
                                    [](const Context&, bool) { return base::Status(); });
      helperPolicyLeases policy([](const config::Config&) { return base::Status(); });
      auto st = serveHelper(stop.first, helperSocket, root, "", &sleep, &policy,
                            [](const std::string&) { return base::Status(); }, deps);
      if (!st) std::cerr << "helper: " << st.error().Message() << "\n";
    });
    if (!ready->WaitFor(5s)) return fail("helper did not start");

    auto fd = listenHelperSocket(echoSocket, "");
    if (!fd) return fail(fd.error().Message());
    echoFd = *fd;
    echo = std::thread([this] { serveEcho(); });
    return true;
  }

  void serveEcho() {
    std::vector<std::thread> conns;
    for (;;) {
      int c = ::accept(echoFd, nullptr, nullptr);
      if (c < 0) break;
      conns.emplace_back([c] {
        auto conn = std::make_shared<controlapi::UnixConn>(c, "echo");
        controlapi::JsonValueReader reader(conn, 1 << 20, "too large");
        auto raw = reader.NextRaw();
        if (raw) (void)conn->WriteAll(*raw + "\n");
      });
      if (conns.size() > 4096) {
        for (auto& t : conns) t.join();
        conns.clear();
      }
    }
    for (auto& t : conns) t.join();
  }

  void Teardown() {
    stop.second();
    if (helper.joinable()) helper.join();
    if (echoFd >= 0) ::shutdown(echoFd, SHUT_RDWR);
    if (echo.joinable()) echo.join();
    if (echoFd >= 0) ::close(echoFd);
    std::error_code ec;
    if (!root.empty()) std::filesystem::remove_all(root, ec);
  }

  bool fail(std::string why) {
    error = std::move(why);
    return false;
  }

  // One request and its reply on a fresh connection, as the control service talks to the helper.
  bool EchoOnce() {
    auto conn = controlapi::UnixConn::Dial(base::Background(), echoSocket, 2s);
    if (!conn) return false;
    controlapi::HelperRequest req;
    req.Action = "dhcp-probe";
    req.ConfigPath = config;
    req.Interface = "en7";
    if (!(*conn)->WriteAll(base::EncodeLine(controlapi::ToJson(req)))) return false;
    controlapi::JsonValueReader reader(*conn, 1 << 20, "too large");
    return reader.Next().ok();
  }
  bool HelperOnce() {
    controlapi::HelperClient client(helperSocket);
    auto r = client.ProbeDHCP(base::Background(), config, "en7", 3s);
    return r.ok() && r.value.size() == 1;
  }
};

Bench* bench = nullptr;

void run(benchmark::State& state, bool helper, const std::string& family) {
  if (!bench->error.empty()) {
    state.SkipWithError(bench->error.c_str());
    return;
  }
  int64_t failed = 0;
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (!(helper ? bench->HelperOnce() : bench->EchoOnce())) ++failed;
  }
  double per = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() /
               double(std::max<int64_t>(state.iterations(), 1));
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(helper ? "helper" : "echo");
  state.counters["failed"] = double(failed);
  if (state.thread_index() != 0) return;
  static std::mutex mu;
  std::lock_guard lock(mu);
  if (!helper) bench->ns[family] = per;
  else if (bench->ns.count(family)) state.counters["vs_echo"] = per / bench->ns[family];
}

void BM_RoundTrip(benchmark::State& state) { run(state, state.range(0) == 1, "roundtrip"); }
void BM_Concurrent(benchmark::State& state) { run(state, state.range(0) == 1, "concurrent"); }

void BM_IdleConnections(benchmark::State& state) {
  if (!bench->error.empty()) {
    state.SkipWithError(bench->error.c_str());
    return;
  }
  const bool helper = state.range(0) == 1;
  constexpr int kIdle = 200;
  soak::Endpoint at = soak::Endpoint::Unix(helper ? bench->helperSocket : bench->echoSocket);
  for (auto _ : state) {
    auto before = soak::ReadProcessFigures();
    std::vector<int> fds;
    for (int i = 0; i < kIdle; ++i)
      if (int fd = soak::Connect(at); fd >= 0) fds.push_back(fd);
    // Served once the server has a thread waiting on each.
    auto held = *before;
    for (int i = 0; i < 500 && held.threads < before->threads + int64_t(fds.size()); ++i) {
      std::this_thread::sleep_for(10ms);
      held = soak::ReadProcessFigures().value_or(held);
    }
    for (int fd : fds) ::close(fd);
    auto left = soak::AwaitSettled(0, *before, soak::Margin{.maps = 0, .threads = 0, .rssBytes = int64_t(1) << 40}, 3s)
                    .value_or(held);
    double n = double(std::max<size_t>(fds.size(), 1));
    state.counters["threads_per_conn"] = double(held.threads - before->threads) / n;
    state.counters["maps_per_conn"] = double(held.maps - before->maps) / n;
    state.counters["rss_kib_per_conn"] = double(held.rssBytes - before->rssBytes) / 1024.0 / n;
    state.counters["left_threads"] = double(left.threads - before->threads);
    state.counters["left_maps"] = double(left.maps - before->maps);
    static double echoRss = 0;
    if (!helper) echoRss = double(held.rssBytes - before->rssBytes);
    else if (echoRss > 0) state.counters["rss_vs_echo"] = double(held.rssBytes - before->rssBytes) / echoRss;
  }
  state.SetLabel(helper ? "helper" : "echo");
}

BENCHMARK(BM_IdleConnections)->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RoundTrip)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_Concurrent)->Arg(0)->Arg(1)->Threads(8)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace
}  // namespace nimbrel::helper

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  nimbrel::helper::Bench b;
  nimbrel::helper::bench = &b;
  if (!b.Setup()) {
    std::cout << "bench_helper: skipped: " << b.error << "\n";
    b.Teardown();
    return 0;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  b.Teardown();
  return 0;
}
