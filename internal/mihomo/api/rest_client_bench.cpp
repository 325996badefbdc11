// Decoding a GET /proxies answer of 5,000 proxies (4,500 proxies with delay history and 500 device
// selector groups) into groups and device selections, and into the health snapshot, against a bare
// JSON parse of the same body; and the whole call against the running stand-in core. Prints the
// ratios to the bare parse at the end.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>

#include "internal/base/files.h"
#include "internal/mihomo/api/api_request.h"
#include "internal/mihomo/api/rest_client.h"
#include "testing/stubcore/harness.h"
#include "testing/benchkit/time_collector.h"

namespace nimbrel::mihomo {
namespace {

using base::Json;

// The two counts must add up to the 5,000 that the printed heading names.
constexpr int kProxies = 4500;
constexpr int kGroups = 500;

// The multiplication sign is not ASCII, so parsing and sorting work on multi-byte names.
std::string ProxyName(int i) { return "node-" + std::to_string(i) + " | HK IPLC ×1.5"; }

// Built on first use and kept, so the benchmarks on this body decode the same bytes. Delays run
// from 40 to 239, so the last history entry makes each plain proxy reachable.
const std::string& Body() {
  static const std::string body = [] {
    Json proxies = Json::object();
    for (int i = 0; i < kProxies; ++i) {
      Json history = Json::array();
      // The index is the last digit of the seconds, so the entry count must stay at ten or below
      // for the times to remain well formed.
      for (int h = 0; h < 3; ++h) history.push_back({{"time", "2026-12-16T21:00:0" + std::to_string(h) + ".123456789Z"}, {"delay", 40 + i % 200}});
      // The decoder reads neither "xudp" nor "extra"; they add parsing work that yields nothing.
      proxies[ProxyName(i)] = {{"name", ProxyName(i)}, {"type", "Shadowsocks"}, {"udp", i % 2 == 0}, {"xudp", false},
                               {"history", history}, {"alive", true}, {"extra", Json::object()}};
    }
    for (int g = 0; g < kGroups; ++g) {
      Json all = Json::array();
      // Ten neighbours per group, wrapping at the end: group 449 takes nodes 4490 to 4499 and
      // group 450 starts again at node 0.
      for (int m = 0; m < 10; ++m) all.push_back(ProxyName((g * 10 + m) % kProxies));
      std::string name = "device/d" + std::to_string(g) + "/default";
      // The choice moves with the group: group 23 lists nodes 230 to 239 and selects 233. It is
      // never empty, which the selection count below relies on.
      proxies[name] = {{"name", name}, {"type", "Selector"}, {"udp", true}, {"history", Json::array()},
                       {"all", all}, {"now", all[g % 10]}, {"hidden", false}, {"icon", ""}};
    }
    return base::Marshal(Json{{"proxies", proxies}});
  }();
  return body;
}

// The yardstick for the ratios; main looks it up by this function's name, so renaming it silences
// the summary.
void BM_BareParse(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(Json::parse(Body()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Body().size()));
}
BENCHMARK(BM_BareParse)->Unit(benchmark::kMillisecond);

void BM_GroupsAndSelections(benchmark::State& state) {
  for (auto _ : state) {
    auto doc = DecodeAPIBody(Body());
    auto groups = ProxyGroupsFromAnswer((*doc)["proxies"]);
    std::map<std::string, std::string> selections;
    for (const auto& g : *groups) {
      // Counts device groups with a choice made. All 500 qualify, so another total means decoding
      // lost records.
      if (g.Name.starts_with("device/") && !g.Selected.empty()) selections[g.Name] = g.Selected;
    }
    if (selections.size() != kGroups) state.SkipWithError("wrong selection count");
    benchmark::DoNotOptimize(selections);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Body().size()));
}
BENCHMARK(BM_GroupsAndSelections)->Unit(benchmark::kMillisecond);

void BM_HealthSnapshot(benchmark::State& state) {
  // No name in the body matches a Tailscale outbound, so a default configuration is enough.
  config::Config cfg;
  for (auto _ : state) {
    auto doc = DecodeAPIBody(Body());
    auto health = ProxyHealthFromAnswer((*doc)["proxies"], cfg);
    // Groups get a health entry too, hence the sum of both counts.
    if (health->Proxies.size() != kProxies + kGroups) state.SkipWithError("wrong proxy count");
    benchmark::DoNotOptimize(health);
  }
}
BENCHMARK(BM_HealthSnapshot)->Unit(benchmark::kMillisecond);

// The whole call through HTTP against the stand-in core serving the same number of proxies.
void BM_FetchProxyGroupsFromStandIn(benchmark::State& state) {
  auto dir = std::filesystem::temp_directory_path() / ("mihomo-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // Port 0 lets the system pick a free port; the address actually used comes from WaitForAPI.
  std::string yaml = "external-controller: 127.0.0.1:0\nsecret: bench\nproxies:\n";
  for (int i = 0; i < kProxies; ++i) yaml += "  - {name: \"" + ProxyName(i) + "\", type: ss, udp: true}\n";
  yaml += "proxy-groups:\n";
  for (int g = 0; g < kGroups; ++g) {
    yaml += "  - {name: device/d" + std::to_string(g) + "/default, type: select, proxies: [";
    // Same membership rule as in Body, so both answers have groups of the same shape.
    for (int m = 0; m < 10; ++m) yaml += std::string(m ? ", " : "") + "\"" + ProxyName((g * 10 + m) % kProxies) + "\"";
    yaml += "]}\n";
  }
  yaml += "rules:\n  - MATCH,DIRECT\n";
  std::string file = (dir / "config.yaml").string();
  (void)base::WriteFileAtomic(file, yaml, 0640);
  auto core = stubcore::StubcoreProcess::Start(dir.string(), file, (dir / "core.log").string());
  // A failed start is passed on as the API error, so one check covers both failures.
  auto api = core.ok() ? (*core)->WaitForAPI(std::chrono::seconds(30)) : base::Result<std::string>(core.error());
  if (!api.ok()) {
    state.SkipWithError(api.error().Message().c_str());
    std::filesystem::remove_all(dir);
    return;
  }
  config::Config cfg;
  cfg.Mihomo.APIAddr = *api;
  // Must equal the secret in the configuration text above.
  cfg.Mihomo.Secret = "bench";
  for (auto _ : state) {
    auto groups = FetchProxyGroups(base::Background(), cfg);
    if (!groups.ok()) {
      state.SkipWithError(groups.error().Message().c_str());
      // SkipWithError does not leave the loop by itself.
      break;
    }
    benchmark::DoNotOptimize(groups);
  }
  // Ends the core before its directory, with the configuration and log, is removed.
  core->reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_FetchProxyGroupsFromStandIn)->Unit(benchmark::kMillisecond);


}  // namespace
}  // namespace nimbrel::mihomo

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  (void)nimbrel::mihomo::Body();  // built once, outside every measurement
  nimbrel::benchkit::TimeCollector reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  double bare = reporter.Ns("BM_BareParse");
  // When a filter leaves out the bare parse there is nothing to divide by, and no summary is
  // printed.
  if (bare > 0) {
    std::printf("GET /proxies of 5,000 proxies (%zu bytes), ratio to the bare JSON parse:\n", nimbrel::mihomo::Body().size());
    for (const char* name : {"BM_GroupsAndSelections", "BM_HealthSnapshot", "BM_FetchProxyGroupsFromStandIn"}) {
      // Benchmarks without a time are passed over. A bare parse of 20,000,000 ns and a call of
      // 50,000,000 ns print as 50.00 ms and x2.50.
      if (reporter.Ns(name) > 0) std::printf("  %-32s %6.2f ms  x%.2f\n", name, reporter.Ns(name) / 1e6, reporter.Ns(name) / bare);
    }
  }
  return 0;
}
