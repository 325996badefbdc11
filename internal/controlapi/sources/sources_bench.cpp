// The source list as the sources page waits for it: 100 stored profiles decorated for "GET
// /api/v1/sources" (what the route does besides encoding), against reading the list's records alone
// in the same run, and against composing every profile again, which each listing did before a
// source's inspection was kept beside its snapshot.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "internal/controlapi/credentials/credentials.h"
#include "internal/controlapi/sources/sources.h"
#include "internal/controlapi/store/store.h"

namespace nimbrel::controlapi {
namespace {

namespace fs = std::filesystem;
constexpr int kSources = 100;

// About 50 KB: 200 proxies, a few groups and 800 rules, different in every source.
std::string profile(int n) {
  std::string out = "mixed-port: 7890\nproxies:\n";
  for (int i = 0; i < 200; ++i) {
    out += "  - {name: p" + std::to_string(n) + "-" + std::to_string(i) + ", type: ss, server: 203.0.113." +
           std::to_string(i % 250) + ", port: 8388, cipher: aes-128-gcm, password: pw" + std::to_string(i) + "}\n";
  }
  out += "proxy-groups:\n  - name: Proxy\n    type: select\n    proxies:\n";
  for (int i = 0; i < 200; ++i) out += "      - p" + std::to_string(n) + "-" + std::to_string(i) + "\n";
  out += "rules:\n";
  for (int i = 0; i < 800; ++i) out += "  - DOMAIN-SUFFIX,site" + std::to_string(i) + ".example,Proxy\n";
  out += "  - MATCH,Proxy\n";
  return out;
}

struct Fixture {
  std::string dir;
  sourceService svc;

  Fixture() {
    std::string tmpl = (fs::temp_directory_path() / "nimbrel-sources-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    svc.configPath = dir + "/config.yaml";
    svc.store = NewStore(dir + "/store");
    (void)svc.store->Ensure();
    svc.credentials = std::make_shared<FileCredentialStore>(dir + "/store/credentials/sources.json");
    for (int i = 0; i < kSources; ++i) {
      (void)svc.importReader("source " + std::to_string(i), "mihomo_profile", "file:s" + std::to_string(i) + ".yaml",
                             profile(i));
    }
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  void forgetInspections() const {
    for (const auto& e : fs::recursive_directory_iterator(dir + "/store/sources")) {
      if (e.path().string().ends_with(kInspectionSuffix)) fs::remove(e.path());
    }
  }
};

double ms(std::chrono::steady_clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void BM_SourceList(benchmark::State& state) {
  static Fixture f;
  double listed = 0, records = 0, composed = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto list = f.svc.decorateSourceStates(*f.svc.store->Sources());
    auto t1 = std::chrono::steady_clock::now();
    auto bare = f.svc.store->Sources();
    auto t2 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(list);
    benchmark::DoNotOptimize(bare);
    listed += ms(t1 - t0);
    records += ms(t2 - t1);
  }
  // Once, outside the timed loop's figures: what a listing cost when it composed every source.
  f.forgetInspections();
  auto t0 = std::chrono::steady_clock::now();
  benchmark::DoNotOptimize(f.svc.decorateSourceStates(*f.svc.store->Sources()));
  composed = ms(std::chrono::steady_clock::now() - t0);
  double n = static_cast<double>(state.iterations());
  state.counters["sources"] = kSources;
  state.counters["list_ms"] = listed / n;
  state.counters["records_only_ms"] = records / n;
  state.counters["x_records_only"] = records > 0 ? listed / records : 0;
  state.counters["composing_all_ms"] = composed;
}
BENCHMARK(BM_SourceList)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace nimbrel::controlapi

BENCHMARK_MAIN();
