// Rendering the proxy core configuration from a 10 MB imported profile, end to end (profile read and
// checks, DNS, device policy, policy sections, template), against the bare YAML parse of the same
// profile. The ratio to the parse is printed at the end.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "internal/base/files.h"
#include "internal/config/config.h"
#include "internal/mihomo/compose/renderer.h"
#include "internal/yaml/yaml_node.h"
#include "testing/benchkit/time_collector.h"

namespace nimbrel::mihomo {
namespace {

// A profile the size of a large subscription: proxies in flow style as providers write them, groups
// over them and a long rule list.
std::string MakeProfile(size_t target_bytes) {
  std::string proxies = "proxies:\n";
  std::string names;
  int n = 0;
  std::string rules = "rules:\n";
  // The loop counts the proxy and rule texts but not the names, so the result runs past the
  // target: 2000 names of about 20 bytes, listed in two groups, add some 80 KB to a 10 MB profile.
  while (proxies.size() + rules.size() < target_bytes) {
    // Ports stay within 10000 to 59999 and start over at n = 50000. The unsigned factor makes the
    // product wrap modulo 2^32 instead of overflowing an int, and since it is odd, different n
    // give different passwords: 0 gives p00000000, 1 gives p9e3779b1.
    proxies += fmt::format(
        "  - {{name: \"HK {:05d} | relay\", type: ss, server: node{}.example.net, port: {}, cipher: "
        "aes-128-gcm, password: \"p{:08x}\", udp: true}}\n",
        n, n, 10000 + n % 50000, n * 2654435761u);
    if (n < 2000) names += fmt::format("{}\"HK {:05d} | relay\"", n ? ", " : "", n);
    rules += fmt::format("  - DOMAIN-SUFFIX,site{}.example,Proxy\n", n);
    ++n;
  }
  std::string out =
      "mixed-port: 7890\nallow-lan: false\ndns:\n  enable: true\n  listen: 0.0.0.0:53\n  nameserver:\n    - "
      "223.5.5.5\n    - tls://1.1.1.1\n  fallback:\n    - 8.8.8.8\n";
  out += proxies;
  out += "proxy-groups:\n  - {name: Proxy, type: select, proxies: [Auto, " + names + "]}\n";
  out += "  - {name: Auto, type: url-test, url: 'https://www.gstatic.com/generate_204', interval: 300, proxies: [" +
         names + "]}\n";
  out += rules;
  // Rules are tried from the top, so the catch-all has to come last.
  out += "  - MATCH,Proxy\n";
  return out;
}

struct Fixture {
  std::filesystem::path dir;
  std::string bytes;
  config::Config cfg;
};

// Built once, on the first call, so both benchmarks work on the same profile: one from the bytes
// in memory, the other through the path in cfg.
Fixture& Fix() {
  static Fixture f = [] {
    Fixture x;
    // The process id keeps two runs at the same time from writing to, and removing, one folder.
    x.dir = std::filesystem::temp_directory_path() / fmt::format("bench-renderer-{}", ::getpid());
    std::filesystem::create_directories(x.dir);
    x.bytes = MakeProfile(size_t{10} << 20);
    std::string path = (x.dir / "profile.yaml").string();
    (void)base::WriteFileAtomic(path, x.bytes, 0600);
    x.cfg = config::Default();
    x.cfg.Mihomo.ProfileMode = "imported";
    x.cfg.Mihomo.Profile = path;
    // Kept below dir so that the cleanup in main covers it too.
    x.cfg.Runtime.Dir = (x.dir / "runtime").string();
    return x;
  }();
  return f;
}

void BM_BareParse(benchmark::State& state) {
  const auto& f = Fix();
  for (auto _ : state) {
    auto root = yaml::decodeSingleYAMLMapping(f.bytes);
    if (!root.ok()) state.SkipWithError(root.error().Message().c_str());
    benchmark::DoNotOptimize(root);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.bytes.size()));
}
BENCHMARK(BM_BareParse)->Unit(benchmark::kMillisecond);

void BM_RenderImported(benchmark::State& state) {
  const auto& f = Fix();
  size_t out = 0;
  for (auto _ : state) {
    auto text = RenderConfig(f.cfg);
    if (!text.ok()) {
      state.SkipWithError(text.error().Message().c_str());
      break;
    }
    out = text->size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.bytes.size()));
  // The size of the last rendered text, not a sum over the iterations; it stays 0 if the first
  // render fails.
  state.counters["out_MB"] = static_cast<double>(out) / (1 << 20);
}
BENCHMARK(BM_RenderImported)->Unit(benchmark::kMillisecond);


}  // namespace
}  // namespace nimbrel::mihomo

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Builds the profile before the benchmarks start. The reference stays good after the folder is
  // removed, as bytes lives in memory.
  auto& f = nimbrel::mihomo::Fix();
  nimbrel::benchkit::TimeCollector reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(f.dir, ec);
  double bare = reporter.Ns("BM_BareParse");
  // Both times must be above zero, which also guards the division. With 300e6 ns against 100e6 ns
  // the line shows 300.0 ms, 100.0 ms and x3.00.
  if (bare > 0 && reporter.Ns("BM_RenderImported") > 0) {
    double render = reporter.Ns("BM_RenderImported");
    std::printf("Render from an imported profile of %.1f MB: %.1f ms, bare parse %.1f ms, ratio x%.2f\n",
                static_cast<double>(f.bytes.size()) / (1 << 20), render / 1e6, bare / 1e6, render / bare);
  }
  return 0;
}
