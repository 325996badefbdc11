// Whole-process cost of the gateway's lifecycle on the simulated Mac: a status call against a running
// gateway and a start/stop cycle, each as its own process (this program run again in a sub-mode),
// against the baseline of starting and waiting for /bin/true measured in the same run; and how many
// programs each runs (counted once under strace). Needs root: it re-runs itself inside the rig.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sstream>

#include <benchmark/benchmark.h>

#include "internal/base/files.h"
#include "internal/gateway/gateway.h"
#include "internal/gateway/stubcore_service_test_util.h"
#include "internal/process/command.h"
#include "testing/rig/rig_support.h"

extern char** environ;

namespace nimbrel::gateway {
namespace {

using namespace std::chrono_literals;

constexpr const char* kDirEnv = "NIMBREL_GATEWAY_BENCH_DIR";

std::string Self() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

// Runs a program to its end; its output is discarded.
bool Run(const std::vector<std::string>& argv) {
  std::string out;
  std::vector<std::string> args(argv.begin() + 1, argv.end());
  return process::RunBufferedContext(base::Background(), 120s, &out, argv[0], args).ok();
}

double Seconds(const std::function<bool()>& f, int n) {
  auto t0 = base::Clock::now();
  for (int i = 0; i < n; ++i) {
    if (!f()) return -1;
  }
  return std::chrono::duration<double>(base::Clock::now() - t0).count() / n;
}

// Programs a sub-mode runs: successful execve calls below it, counted by strace.
int ProgramsRun(const std::string& mode) {
  std::string trace = std::string(std::getenv(kDirEnv)) + "/trace-" + mode;
  if (!Run({"strace", "-f", "-qq", "-e", "trace=execve", "-o", trace, Self(), mode})) return -1;
  std::istringstream in(base::ReadFile(trace).value_or(""));
  int n = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.find("execve(") != std::string::npos && line.find(" = 0") != std::string::npos) ++n;
  }
  return n - 1;  // the sub-mode itself
}

double gBaseline = 0;

// Runs f with standard output (the lifecycle's own lines) sent to /dev/null.
base::Status Quietly(const std::function<base::Status()>& f) {
  std::fflush(stdout);
  int saved = ::dup(1);
  int null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, 1);
  ::close(null);
  base::Status s = f();
  std::fflush(stdout);
  ::dup2(saved, 1);
  ::close(saved);
  return s;
}



void BM_Process_BinTrue(benchmark::State& state) {
  for (auto _ : state) Run({"/bin/true"});
}

void BM_StatusProcess(benchmark::State& state) {
  for (auto _ : state) Run({Self(), "--status-once"});
  state.counters["x_bin_true"] = Seconds([] { return Run({Self(), "--status-once"}); }, 5) / gBaseline;
  state.counters["programs_run"] = ProgramsRun("--status-once");
}

Manager* gRunning = nullptr;

void BM_StartStopCycleProcess(benchmark::State& state) {
  // The cycle needs the ports of the gateway the status benchmark ran against.
  if (gRunning != nullptr) {
    (void)Quietly([] { return gRunning->Stop(base::Background()); });
    gRunning = nullptr;
  }
  for (auto _ : state) Run({Self(), "--cycle-once"});
  state.counters["x_bin_true"] = Seconds([] { return Run({Self(), "--cycle-once"}); }, 1) / gBaseline;
  state.counters["programs_run"] = ProgramsRun("--cycle-once");
}

int StatusOnce() {
  config::Config cfg = testing::RigConfig(std::getenv(kDirEnv));
  Result<GatewayStatus> st = New(cfg).Status(base::Background());
  if (!st.ok() || st->Gateway != "running") {
    std::cerr << (st.ok() ? st->Format() : st.error().Message()) << "\n";
    return 1;
  }
  return 0;
}

int CycleOnce() {
  // Runs while the status benchmark's gateway is stopped: both use the same ports.
  config::Config cfg = testing::RigConfig(std::getenv(kDirEnv));
  Manager gw = testing::RigGateway(cfg);
  base::Status s = gw.Start(base::Background());
  if (s.ok()) s = gw.Stop(base::Background());
  if (!s.ok()) std::cerr << s.error().Message() << "\n";
  return s.ok() ? 0 : 1;
}

int InRig(int argc, char** argv) {
  char tmpl[] = "/tmp/gateway-bench-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  ::chmod(dir.c_str(), 0755);
  ::setenv(kDirEnv, dir.c_str(), 1);
  ::setenv("SIMMAC_STATE", (dir + "/simmac.json").c_str(), 1);
  config::Config cfg = testing::RigConfig(dir);
  Manager gw = testing::RigGateway(cfg);
  if (base::Status s = Quietly([&] { return gw.Start(base::Background()); }); !s.ok()) {
    std::cerr << "bench_gateway: start failed: " << s.error().Message() << "\n";
    return 1;
  }
  gBaseline = Seconds([] { return Run({"/bin/true"}); }, 50);
  gRunning = &gw;
  benchmark::RegisterBenchmark("BM_Process_BinTrue", BM_Process_BinTrue)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_StatusProcess", BM_StatusProcess)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_StartStopCycleProcess", BM_StartStopCycleProcess)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(3);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  if (gRunning != nullptr) (void)Quietly([&] { return gw.Stop(base::Background()); });
  benchmark::Shutdown();
  std::filesystem::remove_all(dir);
  return 0;
}

}  // namespace
}  // namespace nimbrel::gateway

int main(int argc, char** argv) {
  using namespace nimbrel;
  if (argc >= 2 && std::string(argv[1]) == "--status-once") return gateway::StatusOnce();
  if (argc >= 2 && std::string(argv[1]) == "--cycle-once") return gateway::CycleOnce();
  if (rig::InRig()) return gateway::InRig(argc, argv);
  if (::geteuid() != 0 || std::getenv("NIMBREL_RIG")) {
    std::cout << "bench_gateway: skipped (needs root and the rig)\n";
    return 0;
  }
  // Re-run inside a fresh rig: the simulated Mac and the LAN link.
  rig::ReexecInRig(argc, argv, {.net = true});
  return 1;
}
