// Compiling and digesting a large device policy: 250 devices with a profile of their own, 20 rules
// each, 16 rule variants per rule (about 160,000 rule texts with their REJECT companions). Reports time,
// peak heap and output size, and how the time per device scales from a quarter of the size to the
// whole: about 1 means linear in the output, 4 would mean quadratic.
#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <new>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "internal/device/bundle.h"

namespace {

std::atomic<size_t> g_live{0};
std::atomic<size_t> g_peak{0};

void Track(void* p) {
  if (p == nullptr) return;
  size_t now = g_live.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
  size_t peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}

}  // namespace

// Replacing the global allocation functions is how the heap is measured; g++ cannot see that the
// pairs below match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  Track(p);
  return p;
}
void* operator new[](size_t n) { return operator new(n); }
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  g_live.fetch_sub(malloc_usable_size(p));
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, size_t) noexcept { operator delete(p); }
void operator delete[](void* p, size_t) noexcept { operator delete(p); }

namespace {

using namespace nimbrel;

device::PolicySet LargePolicy(int devices) {
  device::PolicySet set;
  set.RuleSets = device::List<device::RuleSet>::Empty();
  set.Templates = device::List<device::Template>::Empty();
  for (int s = 0; s < 4; ++s) {
    device::RuleSet rs;
    rs.ID = "set" + std::to_string(s);
    rs.Behavior = "domain";
    rs.Payload = {"list" + std::to_string(s) + ".example"};
    set.RuleSets.push_back(rs);
  }
  for (int d = 0; d < devices; ++d) {
    std::string id = "dev" + std::to_string(d);
    device::Profile p;
    p.ID = "profile" + std::to_string(d);
    p.DefaultPolicies = {"Proxy-A", "Proxy-B", "DIRECT"};
    for (int r = 0; r < 20; ++r) {
      device::Rule rule;
      rule.ID = "rule" + std::to_string(r);
      for (int k = 0; k < 4; ++k) rule.Match.Domains.push_back("site" + std::to_string(r * 4 + k) + ".example");
      if (r % 2 == 0) {
        for (int k = 0; k < 4; ++k) rule.Match.Ports.push_back(std::to_string(8000 + k));
        rule.Policies = {"HK", "JP", "US"};
      } else {
        rule.Match.RuleSets = {"set0", "set1", "set2", "set3"};
        rule.Action = "Proxy-C";
      }
      p.Rules.push_back(std::move(rule));
    }
    set.Profiles.push_back(std::move(p));
    device::ManagedDevice dev;
    dev.ID = id;
    dev.MAC = fmt::format("02:00:00:00:{:02x}:{:02x}", d / 256, d % 256);
    dev.IPv4 = "10.0." + std::to_string(d / 250) + "." + std::to_string(d % 250 + 2);
    dev.Profile = "profile" + std::to_string(d);
    dev.EgressMode = d % 2 ? "dedicated" : "";
    set.Devices.push_back(std::move(dev));
  }
  return set;
}

std::map<int64_t, double> g_ns_per_device;

void BM_CompileAndDigest(benchmark::State& state) {
  int devices = static_cast<int>(state.range(0));
  device::PolicySet set = LargePolicy(devices);
  lan::Scope scope = *lan::NewScope("10.0.0.1", 16);
  size_t rules = 0;
  size_t peak = 0;
  for (auto _ : state) {
    size_t before = g_live.load();
    g_peak.store(before);
    auto bundle = device::CompilePolicyBundleForLAN(set, scope, false);
    if (!bundle) {
      state.SkipWithError(bundle.error().Message().c_str());
      return;
    }
    rules = bundle->Compiled.OverrideRules.size();
    peak = std::max(peak, g_peak.load() - before);
    benchmark::DoNotOptimize(bundle->Digest);
  }
  state.counters["devices"] = devices;
  state.counters["override_rules"] = static_cast<double>(rules);
  state.counters["peak_heap_MiB"] = static_cast<double>(peak) / (1024.0 * 1024.0);
  state.counters["per_device"] = benchmark::Counter(static_cast<double>(devices),
                                                    benchmark::Counter::kIsIterationInvariantRate |
                                                        benchmark::Counter::kInvert);
}
BENCHMARK(BM_CompileAndDigest)->Arg(62)->Arg(250)->Unit(benchmark::kMillisecond);

// Records each size's time per device for the closing ratio.
class Collector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      auto it = run.counters.find("devices");
      if (it == run.counters.end() || run.iterations == 0) continue;
      double ns = run.real_accumulated_time * 1e9 / static_cast<double>(run.iterations);
      g_ns_per_device[static_cast<int64_t>(it->second.value)] = ns / it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Collector reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  if (g_ns_per_device.contains(62) && g_ns_per_device.contains(250)) {
    std::printf("device policy scaling: time per device at 250 devices / at 62 devices = %.2f "
                "(1.0 linear, 4.0 quadratic)\n",
                g_ns_per_device[250] / g_ns_per_device[62]);
  }
  return 0;
}
