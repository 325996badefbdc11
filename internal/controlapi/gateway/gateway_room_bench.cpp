// The status derivation is the hot path of the control service: every events tick and every menu-bar
// poll derives the gateway state. This benchmark counts the programs one bare status derivation
// starts and its time; the p99 of GET /api/v1/menubar with 0, 10 and 50 event clients and pollers,
// against a cheap authenticated GET measured in the same loop; and the p99 of the events tick with 1,
// 10 and 50 clients against the bare derivation measured in the same run. The gateway is
// a fabricated running one: a runtime record whose dnsmasq and proxy-core processes are sleeping
// children of the benchmark, its pf anchor recorded as loaded, its core's API on a closed port.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <thread>

#include <benchmark/benchmark.h>

#include "internal/base/files.h"
#include "internal/config/load.h"
#include "internal/controlapi/gateway/events_test_client.h"
#include "internal/controlapi/gateway/gateway_room.h"
#include "internal/controlapi/gateway/room_internal.h"
#include "internal/controlapi/server/http_test_client.h"
#include "internal/process/child.h"
#include "internal/process/spawn.h"
#include "internal/runtime/boot.h"
#include "internal/runtime/state.h"

namespace nimbrel::controlapi {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Fixture {
  std::string dir;
  config::Config cfg;
  std::unique_ptr<Server> server;
  std::shared_ptr<gatewayRoom> room;
  uint16_t port = 0;
  std::vector<int> children;
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

Fixture* fixtureMade = nullptr;

Fixture& fixture() {
  static Fixture* f = [] {
    auto* out = new Fixture;
    std::string tmpl = (fs::temp_directory_path() / "nimbrel-gwbench-XXXXXX").string();
    out->dir = ::mkdtemp(tmpl.data());
    const char* srcEnv = std::getenv("NIMBREL_SOURCE_DIR");
    std::string src = srcEnv ? srcEnv : ".";
    std::string text = base::ReadFile(src + "/examples/config.example.yaml").value_or("");
    text = std::regex_replace(text, std::regex("(\\n  config: )\"[^\"]*\""), "$1\"" + out->dir + "/runtime/mihomo.yaml\"");
    text = std::regex_replace(text, std::regex("(\\n  dir: )\"[^\"]*\""), "$1\"" + out->dir + "/runtime\"");
    text = std::regex_replace(text, std::regex("api_addr: \"[^\"]*\""), "api_addr: \"127.0.0.1:" +
                                                                          std::to_string(testing::FreePort()) + "\"");
    (void)base::WriteFileAtomic(out->dir + "/config.yaml", text, 0644);
    fs::copy_file(src + "/examples/device-policy.example.json", out->dir + "/device-policy.example.json");
    fs::create_directories(out->dir + "/runtime");
    auto cfg = config::LoadRuntime(out->dir + "/config.yaml");
    if (!cfg) {
      std::fprintf(stderr, "bench: %s\n", cfg.error().Message().c_str());
      std::abort();
    }
    out->cfg = *cfg;

    runtime::State st;
    auto child = [] {
      auto pid = process::StartDetachedWithLog("/dev/null", "/bin/sleep", {"3600"});
      return pid ? *pid : 0;
    };
    st.PIDDNSMasq = child();
    st.PIDMihomo = child();
    out->children = {int(st.PIDDNSMasq), int(st.PIDMihomo)};
    st.DNSMasqProcessFingerprint = process::Fingerprint(int(st.PIDDNSMasq)).value_or("");
    st.MihomoProcessFingerprint = process::Fingerprint(int(st.PIDMihomo)).value_or("");
    st.PFAnchorLoaded = true;
    st.StartedAt = base::Now();
    if (auto boot = runtime::CurrentBootSession()) st.BootSessionID = boot->ID;
    (void)runtime::SaveState(out->dir + "/runtime/state.json", st);

    out->port = testing::FreePort();
    Options o;
    o.ConfigPath = out->dir + "/config.yaml";
    o.Addr = "127.0.0.1:" + std::to_string(out->port);
    o.StoreDir = out->dir + "/store";
    o.Routes.push_back([out](Server& s, RouteBinder& b) { out->room = bindGatewayRoom(s, b); });
    auto made = New(std::move(o));
    if (!made) {
      std::fprintf(stderr, "bench: %s\n", made.error().Message().c_str());
      std::abort();
    }
    out->server = std::move(*made);
    std::thread([s = out->server.get()] { (void)s->Serve(base::Background()); }).detach();
    for (int i = 0; i < 500 && out->server->ServingPort() == 0; ++i) std::this_thread::sleep_for(10ms);
    fixtureMade = out;
    return out;
  }();
  return *f;
}

struct Figures {
  double ns = 0;         // bare derivation, mean
  double p99_us = 0;
  double spawns = 0;     // programs started per derivation (or per tick)
  double reads = 0;      // status reads per tick
};
std::map<std::string, Figures> figures;

void BM_BareStatusDerivation(benchmark::State& state) {
  Fixture& f = fixture();
  gateway::Manager m = gateway::New(f.cfg);
  std::vector<double> us;
  uint64_t spawnedBefore = process::detail::SpawnedCount();
  int64_t n = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto st = m.Status(base::Background());
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (!st) state.SkipWithError(st.error().Message().c_str());
    ++n;
  }
  Figures fig;
  fig.spawns = double(process::detail::SpawnedCount() - spawnedBefore) / double(n);
  fig.p99_us = percentile(us, 0.99);
  double sum = 0;
  for (double u : us) sum += u;
  fig.ns = sum / double(n) * 1000;
  state.counters["programs_per_derivation"] = fig.spawns;
  state.counters["p99_us"] = fig.p99_us;
  figures["bare"] = fig;
}
BENCHMARK(BM_BareStatusDerivation)->Iterations(40)->Unit(benchmark::kMillisecond)->UseRealTime();

// The desktop polls the menu bar while GUI windows hold events streams open: N event clients, four
// background pollers (one poll each per 250 ms) and the measured poller, whose menu-bar read is paired
// with a cheap authenticated GET (the UI preferences) in the same loop as the baseline.
void BM_MenuBarPoll(benchmark::State& state) {
  Fixture& f = fixture();
  const int clients = static_cast<int>(state.range(0));
  std::string root = "http://127.0.0.1:" + std::to_string(f.port);
  std::vector<std::string> h = {"Authorization: Bearer " + f.server->token};
  std::vector<std::unique_ptr<testing::EventStream>> streams;
  for (int i = 0; i < clients; ++i) streams.push_back(std::make_unique<testing::EventStream>(root + "/api/v1/events", h));
  for (auto& s : streams) s->WaitFor(1, 30s);
  std::atomic<bool> stop{false};
  std::vector<std::thread> pollers;
  for (int i = 0; i < 4; ++i) {
    pollers.emplace_back([&] {
      for (int n = 0; n < 400 && !stop.load(); ++n) {
        (void)testing::Fetch({"GET", root + "/api/v1/menubar", h});
        std::this_thread::sleep_for(250ms);
      }
    });
  }
  std::vector<double> menubar, cheap;
  uint64_t spawnedBefore = process::detail::SpawnedCount();
  uint64_t readsBefore = f.room->cache->Reads();
  auto began = Clock::now();
  for (auto _ : state) {
    auto t0 = Clock::now();
    testing::Reply r = testing::Fetch({"GET", root + "/api/v1/menubar", h});
    auto t1 = Clock::now();
    testing::Reply c = testing::Fetch({"GET", root + "/api/v1/ui-preferences", h});
    auto t2 = Clock::now();
    if (r.status != 200 || c.status != 200) state.SkipWithError("menubar or baseline request failed");
    menubar.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    cheap.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
    std::this_thread::sleep_for(40ms);
  }
  // Counted over the measured time only: closing the streams one by one waits up to a second each for
  // the client's next progress call, and the ticks the service builds meanwhile for the streams still
  // open would otherwise be charged to the measured time, more the more clients.
  double ticks = std::chrono::duration<double>(Clock::now() - began).count() / 2.0;
  const uint64_t reads = f.room->cache->Reads() - readsBefore;
  const uint64_t spawned = process::detail::SpawnedCount() - spawnedBefore;
  stop = true;
  for (auto& t : pollers) t.join();
  for (auto& s : streams) s->Close();
  Figures fig;
  fig.p99_us = percentile(menubar, 0.99);
  fig.ns = percentile(cheap, 0.99) * 1000;  // the baseline's p99
  fig.reads = double(reads) / ticks;
  fig.spawns = double(spawned) / ticks;
  state.counters["p99_us"] = fig.p99_us;
  state.counters["baseline_p99_us"] = fig.ns / 1000;
  state.counters["p50_us"] = percentile(menubar, 0.5);
  state.counters["status_reads_per_tick"] = fig.reads;
  figures["menubar" + std::to_string(clients)] = fig;
}
BENCHMARK(BM_MenuBarPoll)->Arg(0)->Arg(10)->Arg(50)->Iterations(150)->Unit(benchmark::kMillisecond)->UseRealTime();

// N event clients; a change lands in every tick (the UI language flips), so every client gets an
// event each tick. A tick's time runs from its boundary until the last client has that tick's event.
void BM_EventsTick(benchmark::State& state) {
  Fixture& f = fixture();
  const int clients = static_cast<int>(state.range(0));
  constexpr int kTicks = 6;
  std::string u = "http://127.0.0.1:" + std::to_string(f.port) + "/api/v1/events";
  std::vector<std::string> h = {"Authorization: Bearer " + f.server->token};
  for (auto _ : state) {
    std::vector<std::unique_ptr<testing::EventStream>> streams;
    for (int i = 0; i < clients; ++i) streams.push_back(std::make_unique<testing::EventStream>(u, h));
    for (auto& s : streams) s->WaitFor(1, 30s);
    // Start from a boundary, with every client's first event in.
    Clock::time_point boundary = f.room->events.NextTick(Clock::now());
    std::this_thread::sleep_until(boundary - 1500ms > Clock::now() ? boundary - 1500ms : Clock::now());
    uint64_t spawnedBefore = process::detail::SpawnedCount();
    uint64_t readsBefore = f.room->cache->Reads();
    std::vector<Clock::time_point> boundaries;
    for (int t = 0; t < kTicks; ++t) {
      // Between boundaries: change what the next event carries.
      (void)f.server->store->SaveUIPreferences({1, t % 2 == 0 ? "en" : "zh-Hans"});
      boundaries.push_back(boundary);
      std::this_thread::sleep_until(boundary + 500ms);
      boundary = f.room->events.NextTick(boundary + 1ms);
    }
    std::this_thread::sleep_until(boundaries.back() + 1500ms);
    std::vector<double> tickUs;
    for (Clock::time_point b : boundaries) {
      Clock::time_point last{};
      bool all = true;
      for (auto& s : streams) {
        auto arrivals = s->Arrivals();
        auto it = std::find_if(arrivals.begin(), arrivals.end(), [&](auto a) { return a >= b; });
        if (it == arrivals.end() || *it >= b + 2s) {
          all = false;
          continue;
        }
        last = std::max(last, *it);
      }
      if (all) tickUs.push_back(std::chrono::duration<double, std::micro>(last - b).count());
    }
    Figures fig;
    fig.p99_us = percentile(tickUs, 0.99);
    fig.spawns = double(process::detail::SpawnedCount() - spawnedBefore) / kTicks;
    fig.reads = double(f.room->cache->Reads() - readsBefore) / kTicks;
    state.counters["tick_p99_us"] = fig.p99_us;
    state.counters["programs_per_tick"] = fig.spawns;
    state.counters["status_reads_per_tick"] = fig.reads;
    state.counters["ticks_measured"] = double(tickUs.size());
    figures["events" + std::to_string(clients)] = fig;
    for (auto& s : streams) s->Close();
  }
}
BENCHMARK(BM_EventsTick)->Arg(1)->Arg(10)->Arg(50)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace nimbrel::controlapi

int main(int argc, char** argv) {
  using nimbrel::controlapi::figures;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (figures.contains("bare")) {
    const auto& b = figures["bare"];
    std::printf("bare status derivation: %.2f ms mean, p99 %.0f us, %.1f programs started\n", b.ns / 1e6, b.p99_us,
                b.spawns);
    for (int n : {1, 10, 50}) {
      std::string key = "events" + std::to_string(n);
      if (!figures.contains(key)) continue;
      const auto& e = figures[key];
      std::printf("events tick, %2d clients: p99 %.0f us (x%.2f of a bare derivation's p99), %.1f status reads and "
                  "%.1f programs per tick (aim: flat in the number of clients)\n",
                  n, e.p99_us, e.p99_us / b.p99_us, e.reads, e.spawns);
    }
  }
  for (int n : {0, 10, 50}) {
    std::string key = "menubar" + std::to_string(n);
    if (!figures.contains(key)) continue;
    const auto& m = figures[key];
    double base = m.ns / 1000;
    std::printf("GET /api/v1/menubar, %2d event clients and 5 pollers: p99 %.2f ms vs a cheap GET's p99 %.2f ms, "
                "ratio %.2f (aim: p99 <= 10 ms); %.1f status reads per 2 s tick\n",
                n, m.p99_us / 1000, base / 1000, base > 0 ? m.p99_us / base : 0.0, m.reads);
  }
  std::fflush(stdout);
  if (nimbrel::controlapi::fixtureMade != nullptr)
    for (int pid : nimbrel::controlapi::fixtureMade->children) (void)nimbrel::process::StopPID(pid, std::chrono::seconds(5));
  std::_Exit(0);  // the served server, its streams and the sleeping children end with the process
}
