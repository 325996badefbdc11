// A policy test of 128 nodes against the running stand-in core, whose delays are spread from 0 to 6 s:
// the wall time against the ideal of the same run (the sum of the per-node times over the six
// workers, a node slower than its 5 s limit counted at the limit), and the time until the first
// result reaches the result reporter (what the event stream sends first).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/controlapi/helperclient/workspace_run.h"
#include "internal/mihomo/api/rest_client.h"
#include "testing/benchkit/time_collector.h"
#include "testing/stubcore/harness.h"

namespace nimbrel::controlapi {
namespace {

using namespace std::chrono_literals;

constexpr int kNodes = 128;
constexpr int kMaxDelayMs = 6000;
constexpr int kLimitMs = 5000;

std::string NodeName(int i) { return "node-" + std::to_string(i); }
// 47 and 128 share no factor, so i * 47 % 128 takes each value from 0 to 127 once and mixes slow
// nodes among fast ones: node-1 gets 2203 ms, node-2 4406 ms, and the slowest 5953 ms. 21 of the
// nodes exceed the 5 s limit.
int DelayOf(int i) { return (i * 47) % kNodes * kMaxDelayMs / kNodes; }

void BM_PolicyTest128Nodes(benchmark::State& state) {
  // The process id keeps benchmarks running at the same time out of each other's files.
  auto dir = std::filesystem::temp_directory_path() / ("workspace-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // Port 0 lets the system pick a free port; the real address comes from WaitForAPI below.
  std::string yaml = "external-controller: 127.0.0.1:0\nsecret: bench\nproxies:\n";
  base::Json delays = base::Json::object();
  std::vector<std::string> names;
  double idealMs = 0;
  for (int i = 0; i < kNodes; ++i) {
    yaml += "  - {name: " + NodeName(i) + ", type: ss, udp: true}\n";
    delays[NodeName(i)] = DelayOf(i);
    names.push_back(NodeName(i));
    idealMs += std::min(DelayOf(i), kLimitMs);
  }
  // Assumes the load divides evenly with no worker ever idle, which gives about 61.8 s for six
  // workers. A real run can come close to it but not below.
  idealMs /= double(kPolicyWorkspaceWorkers);
  yaml += "rules:\n  - MATCH,DIRECT\n";
  const std::string file = (dir / "config.yaml").string();
  const std::string control = (dir / "control.json").string();
  (void)base::WriteFileAtomic(file, yaml, 0640);
  (void)base::WriteFileAtomic(control, base::Marshal({{"delays", delays}}), 0640);
  auto core = stubcore::StubcoreProcess::Start(dir.string(), file, (dir / "core.log").string(),
                                               {{"STUBCORE_CONTROL", control}});
  // A failed start is turned into a failed address, so one branch handles both and removes the
  // directory.
  auto api = core.ok() ? (*core)->WaitForAPI(30s) : base::Result<std::string>(core.error());
  if (!api.ok()) {
    state.SkipWithError(api.error().Message().c_str());
    std::filesystem::remove_all(dir);
    return;
  }
  config::Config cfg;
  cfg.Mihomo.APIAddr = *api;
  cfg.Mihomo.Secret = "bench";

  double firstMs = 0;
  size_t measured = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    // -1 means that no result has arrived. Workers may report at the same time, and the exchange
    // succeeds only while -1 is still there, so later results cannot overwrite the first time.
    std::atomic<int64_t> first{-1};
    Context ctx = withPolicyWorkspaceResults(base::Background(), [&](const mihomo::ProxyDelayResult&) {
      // A failed exchange writes the current value into this variable, so every call needs its own
      // fresh -1.
      int64_t none = -1;
      auto at = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
      first.compare_exchange_strong(none, at);
    });
    auto results = measurePolicyWorkspaceNodes(ctx, names, [&](const Context& c, const std::string& name) {
      return mihomo::MeasureProxyDelay(c, cfg, name, "http://bench.invalid/", std::chrono::milliseconds(kLimitMs));
    });
    measured = 0;
    // An empty name marks a slot that was not measured; the "measured" counter should therefore
    // reach 128.
    for (const auto& r : results) measured += r.Name.empty() ? 0 : 1;
    firstMs = double(first.load()) / 1000.0;
  }
  state.counters["ideal_s"] = idealMs / 1000.0;
  state.counters["first_result_ms"] = firstMs;
  state.counters["measured"] = double(measured);
  (*core)->Stop();
  std::filesystem::remove_all(dir);
}
// One run already takes about a minute, so it is not repeated. Real time is what counts because
// the workers mostly wait, which uses hardly any CPU time.
BENCHMARK(BM_PolicyTest128Nodes)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

// The ideal alone, to print the ratio against.
double IdealSeconds() {
  double ms = 0;
  for (int i = 0; i < kNodes; ++i) ms += std::min(DelayOf(i), kLimitMs);
  return ms / double(kPolicyWorkspaceWorkers) / 1000.0;
}

}  // namespace
}  // namespace nimbrel::controlapi

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  nimbrel::benchkit::TimeCollector reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  double ideal = nimbrel::controlapi::IdealSeconds();
  // The key is the benchmark's name with the suffixes that Iterations(1) and UseRealTime() add;
  // changing either option means changing this string. The reporter's nanoseconds become seconds
  // here.
  double wall = reporter.Ns("BM_PolicyTest128Nodes/iterations:1/real_time") / 1e9;
  // Without a positive time, the ratio would mean nothing and the summary line is left out.
  if (wall > 0)
    std::printf("128-node policy test, delays 0-6 s, 6 workers: %.1f s against the ideal %.1f s (x%.2f)\n", wall, ideal,
                wall / ideal);
  return 0;
}
