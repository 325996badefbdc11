// LAN login under load, driven through the LAN front door in memory (no network): logins per
// second with both password slots busy, and the peak resident memory of a burst of 100 concurrent
// logins, each against one bare Argon2id derivation measured in the same run.
#include <unistd.h>

#include <argon2.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include <benchmark/benchmark.h>

#include "internal/controlapi/lan/lan_access.h"
#include "internal/controlapi/lan/lan_test_util.h"
#include "internal/controlapi/lan/password.h"

namespace nimbrel::controlapi {
namespace {

using namespace std::chrono_literals;

double bareSeconds = 0;     // one bare derivation
double loginsPerSecond = 0;  // at the slots' limit
double burstPeakMiB = 0;     // resident growth during the burst
double bareMiB = 0;          // resident growth of one bare derivation
int burstAdmitted = 0;

// Peak resident set since the last reset, in MiB (VmHWM).
double peakResidentMiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024;
  return 0;
}
double residentMiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024;
  return 0;
}
// Lowers the peak to the current resident set (Linux: "5" into clear_refs).
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct Fixture {
  std::unique_ptr<Server> server;
  std::shared_ptr<lanAccessController> ctl;
  HttpHandler door;
  std::atomic<int64_t> tick{0};
};

Fixture& fixture() {
  static Fixture* f = [] {
    auto* out = new Fixture;
    std::string tmpl = (std::filesystem::temp_directory_path() / "nimbrel-lan-bench-XXXXXX").string();
    std::string dir = ::mkdtemp(tmpl.data());
    Options o;
    o.ConfigPath = dir + "/config.yaml";
    o.Addr = "127.0.0.1:1";
    o.StoreDir = dir + "/store";
    o.Routes.push_back(lanAccessRoutes());
    auto made = New(std::move(o));
    if (!made) {
      std::fprintf(stderr, "bench: %s\n", made.error().Message().c_str());
      std::abort();
    }
    out->server = std::move(*made);
    out->ctl = std::dynamic_pointer_cast<lanAccessController>(out->server->lan);
    auto& c = *out->ctl;
    c.addresses = []() -> base::Result<std::vector<lanAddress>> {
      return std::vector<lanAddress>{{"en0", "192.168.50.1", 24}};
    };
    c.listen = [](const std::string&, uint16_t, const HttpServerOptions& opts) {
      return HttpServer::Listen("127.0.0.1", 0, opts);
    };
    // Every reading of the clock is a minute later, so the attempt windows never refuse: the bench
    // measures the slots and the derivation, not the windows.
    c.now = [out] { return base::Time{} + std::chrono::hours(24 * 365 * 50) + out->tick.fetch_add(1) * 61s; };
    lantest::Req put;
    put.method = "PUT";
    put.headers.push_back({"If-Match", lanConfigRevision(c.config)});
    put.body = R"({"enabled":true,"interface":"en0","ipv4":"192.168.50.1","prefix_len":24,"port":61768,"password":"correct horse battery"})";
    lantest::Recorder w = lantest::Run([&c](auto& rw, auto& r) { c.handleConfig(rw, r); }, put);
    if (w.status != 200) {
      std::fprintf(stderr, "bench: enable: %s\n", w.body.c_str());
      std::abort();
    }
    out->door = c.handler(c.config.Settings, c.generation);
    return out;
  }();
  return *f;
}

int login(int peer) {
  lantest::Req q;
  q.method = "POST";
  q.path = "/api/v1/auth/login";
  q.host = "192.168.50.1:61768";
  q.remote = fmt::format("192.168.50.{}:{}", 2 + peer % 250, 1000 + peer);
  q.headers.push_back({"Origin", "http://192.168.50.1:61768"});
  q.body = R"({"password":"correct horse battery"})";
  return lantest::Run(fixture().door, q).status;
}

void BM_BareArgon2id(benchmark::State& state) {
  std::string salt(16, 's');
  std::string key(32, '\0');
  // The memory of exactly one derivation, then the time of many.
  resetPeak();
  double before = residentMiB();
  argon2id_hash_raw(2, 19456, 1, "correct horse battery", 21, salt.data(), salt.size(), key.data(), key.size());
  bareMiB = peakResidentMiB() - before;
  int iterations = 0;
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    argon2id_hash_raw(2, 19456, 1, "correct horse battery", 21, salt.data(), salt.size(), key.data(), key.size());
    ++iterations;
  }
  bareSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / iterations;
  state.counters["peak_mib"] = bareMiB;
}
BENCHMARK(BM_BareArgon2id)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

// Two clients keep both slots busy; each login succeeds.
void BM_LANLoginAtSlotLimit(benchmark::State& state) {
  fixture();
  constexpr int kPerClient = 20;
  for (auto _ : state) {
    std::atomic<int> ok{0};
    auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> clients;
    for (int c = 0; c < 2; ++c)
      clients.emplace_back([&, c] {
        for (int i = 0; i < kPerClient; ++i)
          if (login(c * 1000 + i) == 200) ++ok;
      });
    for (auto& t : clients) t.join();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    loginsPerSecond = ok.load() / secs;
    if (ok != 2 * kPerClient) state.SkipWithError("a login was refused");
    state.counters["logins_per_s"] = loginsPerSecond;
  }
}
BENCHMARK(BM_LANLoginAtSlotLimit)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// 100 logins released at once: at most two derive, the rest are refused at once.
void BM_LANLoginBurst100(benchmark::State& state) {
  fixture();
  for (auto _ : state) {
    std::atomic<int> ready{0}, admitted{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> clients;
    resetPeak();
    double before = residentMiB();
    for (int c = 0; c < 100; ++c)
      clients.emplace_back([&, c] {
        ++ready;
        while (!go) std::this_thread::yield();
        if (login(5000 + c) == 200) ++admitted;
      });
    while (ready < 100) std::this_thread::yield();
    go = true;
    for (auto& t : clients) t.join();
    burstPeakMiB = peakResidentMiB() - before;
    burstAdmitted = admitted;
    state.counters["peak_mib"] = burstPeakMiB;
    state.counters["admitted"] = burstAdmitted;
  }
}
BENCHMARK(BM_LANLoginBurst100)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace nimbrel::controlapi

int main(int argc, char** argv) {
  namespace c = nimbrel::controlapi;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (c::bareSeconds > 0 && c::loginsPerSecond > 0) {
    std::printf("LAN login with both password slots busy: %.1f logins/s; one bare Argon2id derivation %.1f ms "
                "(%.1f/s); ratio x%.2f of one derivation's rate (two slots: at most x2)\n",
                c::loginsPerSecond, c::bareSeconds * 1000, 1 / c::bareSeconds, c::loginsPerSecond * c::bareSeconds);
  }
  std::printf("burst of 100 concurrent logins: peak resident growth %.1f MiB with %d admitted; one bare derivation "
              "%.1f MiB; ratio x%.2f (two slots: about x2)\n",
              c::burstPeakMiB, c::burstAdmitted, c::bareMiB, c::bareMiB > 0 ? c::burstPeakMiB / c::bareMiB : 0.0);
  std::fflush(stdout);
  std::_Exit(0);
}
