// Composer benchmarks: the custom DNS check at its input limits (2 MiB, 200,000 nodes, alias
// expansion up to the node budget) against a bare YAML parse of the same text, and the managed
// policy sections of a gateway with 250 devices against compiling their device policy. Each reports
// the time ratio to its baseline and the peak heap in use during one run.
#include <chrono>
#include <string>

#include <benchmark/benchmark.h>

#include "internal/config/config.h"
#include "internal/device/bundle.h"
#include "internal/mihomo/compose/custom_dns.h"
#include "internal/mihomo/compose/policy_sections.h"
#include "internal/yaml/yaml_node.h"
#include "testing/benchkit/heap_meter.h"

namespace nimbrel::mihomo {
namespace {

// Seconds per call of fn, measured over at least 0.2 s.
template <class F>
double SecondsPerCall(F&& fn) {
  using Clock = std::chrono::steady_clock;
  int calls = 0;
  auto start = Clock::now();
  do {
    fn();
    ++calls;
  } while (Clock::now() - start < std::chrono::milliseconds(200));
  return std::chrono::duration<double>(Clock::now() - start).count() / calls;
}

// Runs fn once and returns the peak heap above what was live before, in MiB.
template <class F>
double PeakMiB(F&& fn) {
  benchkit::HeapPeak heap;
  fn();
  return heap.MiB();
}

template <class F, class B>
void Report(benchmark::State& state, F&& fn, B&& baseline) {
  for (auto _ : state) fn();
  double self = SecondsPerCall(fn);
  double base = SecondsPerCall(baseline);
  state.counters["ratio_vs_parse"] = self / base;
  state.counters["peak_MiB"] = PeakMiB(fn);
  state.counters["baseline_peak_MiB"] = PeakMiB(baseline);
}

// 200,000 nodes as the check counts them, just under 2 MiB of text.
std::string NodeLimitDocument() {
  std::string doc = "hosts:\n";
  for (int i = 0; i < 99997; ++i) doc += "  a" + std::to_string(i) + ": 1.1.1.1\n";
  doc += "  z: [1.1.1.1]\n";
  return doc;
}

// A small text whose aliases expand to just under the node budget.
std::string AliasLimitDocument() {
  std::string doc = "dns:\n  nameserver-policy:\n    a0.test: &l [";
  for (int i = 0; i < 1000; ++i) doc += i ? ", 1.1.1.1" : "1.1.1.1";
  doc += "]\n";
  for (int i = 1; i < 199; ++i) doc += "    a" + std::to_string(i) + ".test: *l\n";
  return doc;
}

void CustomDNS(benchmark::State& state, const std::string& doc) {
  CustomDNSDocument d{1, true, doc};
  if (!NormalizeCustomDNS(d).ok()) {
    state.SkipWithError("document was refused");
    return;
  }
  Report(
      state, [&] { benchmark::DoNotOptimize(NormalizeCustomDNS(d)); },
      [&] { benchmark::DoNotOptimize(yaml::decodeSingleYAMLMapping(doc)); });
  state.counters["input_KiB"] = static_cast<double>(doc.size()) / 1024;
}

void BM_CustomDNSNodeLimit(benchmark::State& state) { CustomDNS(state, NodeLimitDocument()); }
void BM_CustomDNSAliasLimit(benchmark::State& state) { CustomDNS(state, AliasLimitDocument()); }

device::PolicySet Devices(int n) {
  device::PolicySet set;
  device::RuleSet streams;
  streams.ID = "streams";
  streams.Type = "inline";
  streams.Behavior = "domain";
  streams.Payload = {"video.test", "music.test"};
  set.RuleSets = {streams};
  device::Profile p;
  p.ID = "home";
  p.DefaultPolicies = {"nimbrel-egress", "DIRECT"};
  device::Rule media;
  media.ID = "media";
  media.Match.RuleSets = {"streams"};
  media.Policies = {"nimbrel-egress", "DIRECT"};
  device::Rule local;
  local.ID = "local";
  local.Match.Domains = {"home.test", "nas.test"};
  local.Match.Ports = {"80", "443"};
  local.Action = "DIRECT";
  p.Rules = {media, local};
  set.Profiles = {p};
  for (int i = 0; i < n; ++i) {
    device::ManagedDevice d;
    d.ID = "d" + std::to_string(i);
    d.MAC = fmt::format("02:00:00:00:{:02x}:{:02x}", i / 256, i % 256);
    d.IPv4 = "192.168.50." + std::to_string(i + 2);
    d.Profile = "home";
    d.EgressMode = i % 2 ? "dedicated" : "";
    set.Devices.push_back(d);
  }
  set.Templates = device::List<device::Template>::Empty();
  return set;
}

void BM_ManagedProfile250Devices(benchmark::State& state) {
  auto cfg = config::Default();
  cfg.UpstreamProxy.Enabled = true;
  cfg.UpstreamProxy.Name = "egress";
  cfg.UpstreamProxy.Type = "socks5";
  cfg.UpstreamProxy.Port = 1080;
  cfg.Transparent.Mode = "tun";
  cfg.Transparent.TUNIPv6 = "auto";
  auto scope = cfg.LANScope();
  auto set = Devices(250);
  auto bundle = device::CompilePolicyBundleForLAN(set, *scope, false);
  if (!bundle.ok()) {
    state.SkipWithError(bundle.error().Message().c_str());
    return;
  }
  cfg.DevicePolicy.Bundle = std::make_shared<const device::PolicyBundle>(std::move(bundle).value());
  auto text = renderPolicySections(cfg, nullptr);
  if (!text.ok()) {
    state.SkipWithError(text.error().Message().c_str());
    return;
  }
  Report(
      state, [&] { benchmark::DoNotOptimize(renderPolicySections(cfg, nullptr)); },
      [&] { benchmark::DoNotOptimize(device::CompilePolicyBundleForLAN(set, *scope, false)); });
  // The baseline here is compiling the device policy, not a parse.
  state.counters["ratio_vs_compile"] = state.counters["ratio_vs_parse"];
  state.counters.erase("ratio_vs_parse");
  state.counters["output_KiB"] = static_cast<double>(text->size()) / 1024;
}

BENCHMARK(BM_CustomDNSNodeLimit)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CustomDNSAliasLimit)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ManagedProfile250Devices)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace nimbrel::mihomo

BENCHMARK_MAIN();
