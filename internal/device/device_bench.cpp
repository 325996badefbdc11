// Compiling and digesting a large device policy: 250 devices with a profile of their own, 20 rules
// each, 16 rule variants per rule (about 160,000 rule texts with their REJECT companions). Reports time,
// peak heap and output size, and how the time per device scales from a quarter of the size to the
// whole: about 1 means linear in the output, 4 would mean quadratic.
#include <cstdio>
#include <map>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "internal/device/bundle.h"
#include "testing/benchkit/heap_meter.h"
#include "testing/benchkit/time_collector.h"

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
      // The numbering keeps domains distinct within a profile: rule 0 gets site0 to site3 and rule
      // 19 gets site76 to site79. Other profiles repeat the same names.
      for (int k = 0; k < 4; ++k) rule.Match.Domains.push_back("site" + std::to_string(r * 4 + k) + ".example");
      // Both branches give 4 x 4 = 16 variants, from ports or from rule sets. Even rules need a
      // selector group per device, odd ones send to a fixed target.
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
    // Alternating modes exercise both placements of the default rules, dedicated and legacy.
    dev.EgressMode = d % 2 ? "dedicated" : "";
    set.Devices.push_back(std::move(dev));
  }
  return set;
}

void BM_CompileAndDigest(benchmark::State& state) {
  int devices = static_cast<int>(state.range(0));
  // The policy and scope are built outside the timed loop, so only compiling and digesting are
  // measured.
  device::PolicySet set = LargePolicy(devices);
  lan::Scope scope = *lan::NewScope("10.0.0.1", 16);
  size_t rules = 0;
  size_t peak = 0;
  for (auto _ : state) {
    // Declared before the bundle so that the meter covers its whole construction. A fresh one per
    // iteration lets the maximum be taken across iterations.
    benchkit::HeapPeak heap;
    auto bundle = device::CompilePolicyBundleForLAN(set, scope, false);
    if (!bundle) {
      state.SkipWithError(bundle.error().Message().c_str());
      return;
    }
    rules = bundle->Compiled.OverrideRules.size();
    peak = std::max(peak, heap.Bytes());
    benchmark::DoNotOptimize(bundle->Digest);
  }
  state.counters["devices"] = devices;
  state.counters["override_rules"] = static_cast<double>(rules);
  state.counters["peak_heap_MiB"] = static_cast<double>(peak) / (1024.0 * 1024.0);
  // The rate multiplies devices by iterations and divides by time; inverting it gives seconds per
  // device. For example, 250 devices in 0.5 s per iteration show as 0.002.
  state.counters["per_device"] = benchmark::Counter(static_cast<double>(devices),
                                                    benchmark::Counter::kIsIterationInvariantRate |
                                                        benchmark::Counter::kInvert);
}
// The sizes are repeated in the names and divisors that main uses to look up results, so change
// them together.
BENCHMARK(BM_CompileAndDigest)->Arg(62)->Arg(250)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  nimbrel::benchkit::TimeCollector reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  double small = reporter.Ns("BM_CompileAndDigest/62") / 62, large = reporter.Ns("BM_CompileAndDigest/250") / 250;
  // Both results are needed for a ratio; the check also avoids dividing by zero, for instance when
  // a filter leaves one size out.
  if (small > 0 && large > 0) {
    std::printf("device policy scaling: time per device at 250 devices / at 62 devices = %.2f "
                "(1.0 linear, 4.0 quadratic)\n",
                large / small);
  }
  return 0;
}
