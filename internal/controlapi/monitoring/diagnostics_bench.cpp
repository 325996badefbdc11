// Diagnostics beside a huge log: the handler over a 2 GiB (sparse) proxy-core log against the same
// handler over a 1 MiB log, in one run. The log tails are read backwards from the end within a byte
// cap, so time and peak heap should not grow with the file: both ratios should stay near 1.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>

#include <benchmark/benchmark.h>

#include "internal/base/files.h"
#include "internal/controlapi/monitoring/monitoring.h"
#include "testing/benchkit/heap_meter.h"
#include "testing/benchkit/time_collector.h"

namespace {

using namespace nimbrel;

class discardWriter : public controlapi::ResponseWriter {
 public:
  controlapi::Headers& Header() override { return h_; }
  void WriteHeader(int status) override { status_ = status; }
  void Write(std::string_view data) override { bytes_ += data.size(); }
  base::Status Flush() override { return {}; }
  bool CanFlush() const override { return false; }
  int status_ = 0;
  size_t bytes_ = 0;

 private:
  controlapi::Headers h_;
};

struct fixture {
  std::string dir;
  std::unique_ptr<controlapi::Server> server;
  std::unique_ptr<controlapi::monitoringRoom> room;

  explicit fixture(off_t logSize) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "nimbrel-diag-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    std::string cfg = base::ReadFile(std::string(NIMBREL_SOURCE_DIR) + "/examples/config.example.yaml").value_or("");
    auto replace = [&](const std::string& from, const std::string& to) {
      size_t at = cfg.find(from);
      if (at != std::string::npos) cfg.replace(at, from.size(), to);
    };
    replace("dir: \"./runtime\"", "dir: \"" + dir + "/runtime\"");
    replace("api_addr: \"127.0.0.1:9090\"", "api_addr: \"127.0.0.1:1\"");
    replace("file: \"device-policy.example.json\"", "file: \"\"");
    (void)base::WriteFileAtomic(dir + "/config.yaml", cfg, 0600);
    std::filesystem::create_directories(dir + "/runtime/logs");
    // A hole up to the last MiB, then a MiB of real lines: the size of a long-running core's log
    // without the disk it would take.
    std::string log = dir + "/runtime/logs/mihomo.log";
    { std::ofstream create(log); }
    off_t lines = std::min<off_t>(logSize, off_t{1} << 20);
    if (logSize > lines && ::truncate(log.c_str(), logSize - lines) != 0) std::perror("truncate");
    std::ofstream f(log, std::ios::app);
    std::string line = "time=\"2026-01-01T00:00:00Z\" level=info msg=\"[TCP] 127.0.0.1:50000 --> example.com:443\"\n";
    for (off_t n = 0; n + static_cast<off_t>(line.size()) <= lines; n += static_cast<off_t>(line.size())) f << line;
    f.close();
    controlapi::Options o;
    o.ConfigPath = dir + "/config.yaml";
    o.StoreDir = dir + "/store";
    auto s = controlapi::New(std::move(o));
    if (!s) std::abort();
    server = std::move(*s);
    room = std::make_unique<controlapi::monitoringRoom>(*server, controlapi::MonitoringOptions{});
  }
  ~fixture() { std::filesystem::remove_all(dir); }
};

std::map<int64_t, size_t> peakByMiB;  // the peak heap of each log size, for the ratio

void BM_Diagnostics(benchmark::State& state) {
  fixture f(static_cast<off_t>(state.range(0)) << 20);
  size_t peak = 0;
  for (auto _ : state) {
    benchkit::HeapPeak heap;
    discardWriter w;
    controlapi::Request r;
    r.Method = "GET";
    r.Ctx = base::Background();
    f.room->handleDiagnostics(w, r);
    if (w.status_ != 200) state.SkipWithError("diagnostics did not answer 200");
    peak = std::max(peak, heap.Bytes());
  }
  peakByMiB[state.range(0)] = peak;
  state.counters["log_MiB"] = static_cast<double>(state.range(0));
  state.counters["peak_heap_MiB"] = static_cast<double>(peak) / (1024.0 * 1024.0);
}
BENCHMARK(BM_Diagnostics)->Arg(1)->Arg(2048)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  nimbrel::benchkit::TimeCollector reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  double small = reporter.Ns("BM_Diagnostics/1"), large = reporter.Ns("BM_Diagnostics/2048");
  if (small > 0 && large > 0) {
    std::printf("diagnostics: time with a 2 GiB log / with a 1 MiB log = %.2f (1.0: independent of the log's size)\n",
                large / small);
  }
  if (peakByMiB[1] > 0) {
    std::printf("diagnostics: peak heap with a 2 GiB log / with a 1 MiB log = %.2f\n",
                static_cast<double>(peakByMiB[2048]) / static_cast<double>(peakByMiB[1]));
  }
  return 0;
}
