// Round trips of 1500-byte IPv6 packets from a LAN device through the broker and an echo peer (the
// stand-in core), against the same kind of veth path with the kernel forwarding the packets to an
// upstream namespace that answers them. Both run in the same process and run; each broker row carries
// "vs_kernel", its ratio to the kernel row before it. Needs root (network namespaces); without it the
// program says so and exits 0.
//
// Beside the rate, every unloaded row gives the processor time one round trip costs: "cpu_us" for the
// whole path (the LAN device's thread, the stand-in core's and all of the broker's threads, user and
// system, which includes the kernel's forwarding done in their system calls) and "broker_cpu_us" for
// the broker's threads alone. A rate alone would count the processors the broker keeps busy as free.
//
// The loaded row repeats the throughput measurement on a busy gateway (see Load), with the stand-in
// core at ordinary priority as a core would run. Kernel forwarding runs in the kernel's receive
// processing, ahead of every thread, while a packet through the broker also waits for the relay
// threads and the core to be scheduled.
//
// The kernel row's packets take a veth link of their own. On the broker's LAN link the broker would
// relay them too (any global destination passes it) and the echo peer would answer each a second
// time: the kernel row would share the processors with the broker, and the extra answers, left
// queued, would be taken by later round trips for their own.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <atomic>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "internal/base/files.h"
#include "internal/ipv6packet/echo_peer.h"

extern char** environ;

namespace nimbrel::ipv6packet {
namespace {

using namespace std::chrono_literals;

constexpr size_t kPacket = 1500;                 // IPv6 packet size on the wire (MTU 1500)
constexpr size_t kEchoData = kPacket - 40 - 8;   // ICMPv6 echo data behind the 8-byte header
constexpr const char* kKernelTarget = "2001:db8::1";
constexpr const char* kBrokerTarget = "2001:db8:1::1";

int sh(const std::string& command) {
  int status = std::system((command + " >/dev/null 2>&1").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The device, gateway and upstream namespaces, the broker process and its echo peer.
struct Bench {
  std::string gw, dev, up, dir, error;
  pid_t broker = -1;
  std::unique_ptr<EchoPeer> peer;
  int sock = -1;  // raw ICMPv6 socket in the device namespace
  uint16_t ident = static_cast<uint16_t>(::getpid());
  uint16_t seq = 0;
  clockid_t broker_clock{};  // the broker process's processor time, all its threads
  std::map<std::string, double> pps, latency;
  // Processor time per round trip by row ("latency", "throughput"), [0] kernel and [1] broker.
  std::map<std::string, std::array<double, 2>> cpu, broker_cpu;

  // Processor time used so far by the whole path and by the broker, in seconds. The bench process is
  // the LAN device (the main thread) and the stand-in core (the echo peer's thread).
  struct CpuTime {
    double path = 0, broker = 0;
  };
  CpuTime Cpu() const {
    auto seconds = [](clockid_t clock) {
      timespec ts{};
      if (::clock_gettime(clock, &ts) != 0) return 0.0;
      return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
    };
    double broker_s = seconds(broker_clock);
    return {seconds(CLOCK_PROCESS_CPUTIME_ID) + broker_s, broker_s};
  }

  bool Setup() {
    std::string tag = std::to_string(::getpid());
    gw = "nbb" + tag + "gw";
    dev = "nbb" + tag + "dev";
    up = "nbb" + tag + "up";
    char tmpl[] = "/tmp/nbk-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) return fail("mkdtemp");
    dir = tmpl;
    const std::vector<std::string> steps = {
        "ip netns add " + gw, "ip netns add " + dev, "ip netns add " + up,
        "ip -n " + gw + " link add en0 type veth peer name eth0 netns " + dev,
        "ip -n " + gw + " link add en1 type veth peer name eth1 netns " + dev,
        "ip -n " + gw + " link add up0 type veth peer name eth0 netns " + up,
        "ip -n " + gw + " link set lo up", "ip -n " + dev + " link set lo up", "ip -n " + up + " link set lo up",
        "ip -n " + gw + " link set en0 up", "ip -n " + gw + " link set en1 up", "ip -n " + gw + " link set up0 up",
        "ip -n " + dev + " link set eth0 up", "ip -n " + dev + " link set eth1 up", "ip -n " + up + " link set eth0 up",
        "ip -n " + gw + " addr add fdfe:dcba:9878::1/64 dev en0 nodad",
        "ip -n " + gw + " addr add fd00:6b::1/64 dev en1 nodad",
        "ip -n " + gw + " addr add 2001:db8::2/64 dev up0 nodad",
        "ip -n " + dev + " addr add fdfe:dcba:9878::10/64 dev eth0 nodad",
        "ip -n " + dev + " addr add fd00:6b::10/64 dev eth1 nodad",
        "ip -n " + up + " addr add 2001:db8::1/64 dev eth0 nodad",
        "ip -n " + dev + " -6 route add default via fdfe:dcba:9878::1",
        "ip -n " + dev + " -6 route add 2001:db8::/64 via fd00:6b::1",
        "ip -n " + up + " -6 route add fd00:6b::/64 via 2001:db8::2",
        "ip netns exec " + gw + " sysctl -qw net.ipv6.conf.all.forwarding=1",
        // The broker's destination is dropped by the gateway's kernel: only the broker carries it.
        "ip -n " + gw + " -6 route add blackhole 2001:db8:1::/48",
    };
    for (const auto& s : steps) {
      if (sh(s) != 0) return fail(s);
    }
    sock = deviceSocket();
    if (sock < 0) return fail("raw ICMPv6 socket in the device namespace");

    std::string self = std::filesystem::read_symlink("/proc/self/exe");
    std::string binary = std::filesystem::path(self).parent_path().parent_path().parent_path() /
                         "cmd/nimbrel-network/nimbrel-network";
    if (!std::filesystem::exists(binary)) return fail(binary + " is missing");
    auto listening = EchoPeer::Listen(dir + "/ipv6-packet.sock");
    if (!listening) return fail(listening.error().Message());
    peer = std::move(*listening);
    std::vector<std::string> argv = {"ip", "netns", "exec", gw, binary, "ipv6-packet", "--interface", "en0",
                                     "--socket", dir + "/ipv6-packet.sock", "--ready-file", dir + "/ready"};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, (dir + "/broker.log").c_str(), O_WRONLY | O_CREAT, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    int rc = ::posix_spawnp(&broker, "ip", &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return fail("spawn the broker");
    // `ip netns exec` becomes the broker (it execs without a fork), so its process is the broker's.
    if (::clock_getcpuclockid(broker, &broker_clock) != 0) return fail("the broker's processor clock");
    for (int i = 0; i < 250 && !base::FileExists(dir + "/ready"); ++i) std::this_thread::sleep_for(20ms);
    if (!base::FileExists(dir + "/ready")) return fail("broker not ready: " + base::ReadFile(dir + "/broker.log").value_or(""));
    // Neighbour discovery and the broker's first-packet log lines happen before measuring.
    for (const char* target : {kKernelTarget, kBrokerTarget}) {
      int answered = 0;
      for (int i = 0; i < 20; ++i) answered += RoundTrip(target, 500ms) ? 1 : 0;
      if (answered == 0) return fail(std::string("no echo reply from ") + target);
    }
    return true;
  }

  void Teardown() {
    if (broker > 0) {
      ::kill(broker, SIGTERM);
      ::waitpid(broker, nullptr, 0);
    }
    peer.reset();
    if (sock >= 0) ::close(sock);
    for (const auto& ns : {gw, dev, up}) {
      if (!ns.empty()) sh("ip netns del " + ns);
    }
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }

  bool fail(const std::string& why) {
    error = why;
    return false;
  }

  int deviceSocket() {
    int fd = -1;
    std::thread([&] {
      int nsfd = ::open(("/run/netns/" + dev).c_str(), O_RDONLY | O_CLOEXEC);
      if (nsfd < 0 || ::setns(nsfd, CLONE_NEWNET) != 0) return;
      ::close(nsfd);
      fd = ::socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMPV6);
      if (fd < 0) return;
      icmp6_filter filter;
      ICMP6_FILTER_SETBLOCKALL(&filter);
      ICMP6_FILTER_SETPASS(ICMP6_ECHO_REPLY, &filter);
      ::setsockopt(fd, IPPROTO_ICMPV6, ICMP6_FILTER, &filter, sizeof filter);
      int big = 4 << 20;
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    }).join();
    return fd;
  }

  bool Send(const char* target) {
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, target, &to.sin6_addr);
    std::vector<uint8_t> msg(8 + kEchoData, 0xa5);
    msg[0] = ICMP6_ECHO_REQUEST;
    msg[1] = 0;
    msg[4] = static_cast<uint8_t>(ident >> 8);
    msg[5] = static_cast<uint8_t>(ident);
    ++seq;
    msg[6] = static_cast<uint8_t>(seq >> 8);
    msg[7] = static_cast<uint8_t>(seq);
    return ::sendto(sock, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
           static_cast<ssize_t>(msg.size());
  }

  // Waits for one echo reply of ours (of sequence number `only`, when given); false on time-out.
  bool Receive(std::chrono::milliseconds limit, std::optional<uint16_t> only = std::nullopt) {
    uint8_t buf[2048];
    auto end = std::chrono::steady_clock::now() + limit;
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{sock, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      ssize_t n = ::recv(sock, buf, sizeof buf, MSG_DONTWAIT);
      if (n < 8 || buf[0] != ICMP6_ECHO_REPLY || (uint16_t{buf[4]} << 8 | buf[5]) != ident) continue;
      if (!only || (uint16_t{buf[6]} << 8 | buf[7]) == *only) return true;
    }
  }

  // A reply to an earlier, timed-out request does not end this one.
  bool RoundTrip(const char* target, std::chrono::milliseconds limit = 1s) {
    return Send(target) && Receive(limit, seq);
  }
};

Bench* bench = nullptr;

// The threads of a process as they are now (threads start and end during a run, so it is read afresh).
std::vector<pid_t> threadsOf(pid_t pid) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    out.push_back(static_cast<pid_t>(std::stol(e.path().filename().string())));
  }
  return out;
}

// A busy gateway. Two processors are the gateway's: eight threads spin there, the broker and the
// stand-in core run there, and the gateway namespace's links take in their packets there (receive
// packet steering), as a Mac's own network interfaces would. The LAN device is another machine, so
// the sending thread and its links get a processor of their own, and so does the upstream host.
// Without that, kernel forwarding would run inside the device's own sends, out of the load's reach,
// and the device's waits for answers would be charged to the path under test. Undone by the
// destructor.
class Load {
 public:
  static constexpr int kSpinners = 8;

  static std::unique_ptr<Load> Start(Bench& b) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ::sched_getaffinity(0, sizeof allowed, &allowed);
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE && cpus.size() < 4; ++cpu) {
      if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
    }
    if (cpus.size() < 4 || cpus[3] >= 32) return nullptr;
    return std::unique_ptr<Load>(new Load(b, cpus));
  }

  ~Load() {
    stop_ = true;
    for (auto& t : spinners_) t.join();
    steer("0");
    for (const auto& [tid, had] : saved_) ::sched_setaffinity(tid, sizeof had, &had);
  }

  Load(const Load&) = delete;
  Load& operator=(const Load&) = delete;

 private:
  Load(Bench& b, const std::vector<int>& cpus) : bench_(b) {
    CPU_ZERO(&gateway_);
    CPU_SET(cpus[0], &gateway_);
    CPU_SET(cpus[1], &gateway_);
    CPU_ZERO(&device_);
    CPU_SET(cpus[2], &device_);
    masks_ = {hexMask({cpus[0], cpus[1]}), hexMask({cpus[2]}), hexMask({cpus[3]})};
    // The bench's threads are the sender (the main thread) and the echo peer's; the broker's are all
    // gateway work.
    for (pid_t pid : {::getpid(), b.broker}) {
      for (pid_t tid : threadsOf(pid)) {
        cpu_set_t had;
        if (::sched_getaffinity(tid, sizeof had, &had) != 0) continue;
        saved_.push_back({tid, had});
        const bool sender = tid == ::getpid();
        ::sched_setaffinity(tid, sizeof(cpu_set_t), sender ? &device_ : &gateway_);
      }
    }
    steer(std::nullopt);
    for (int i = 0; i < kSpinners; ++i) {
      spinners_.emplace_back([this] {
        ::sched_setaffinity(0, sizeof gateway_, &gateway_);
        while (!stop_.load(std::memory_order_relaxed)) {
        }
      });
    }
    // The spinners settle on their processors before anything is timed.
    std::this_thread::sleep_for(50ms);
  }

  // A processor mask as the kernel's steering files take it (one 32-bit group is enough here).
  static std::string hexMask(std::initializer_list<int> cpus) {
    uint32_t bits = 0;
    for (int c : cpus) bits |= uint32_t{1} << c;
    char text[9];
    std::snprintf(text, sizeof text, "%x", bits);
    return text;
  }

  // Receive packet steering of every link: each to its own host's processors, or `mask` for all
  // ("0" turns steering off).
  void steer(const std::optional<std::string>& mask) {
    const std::vector<std::tuple<std::string, std::vector<std::string>, std::string>> links = {
        {bench_.gw, {"en0", "en1", "up0"}, masks_[0]},
        {bench_.dev, {"eth0", "eth1"}, masks_[1]},
        {bench_.up, {"eth0"}, masks_[2]},
    };
    for (const auto& [ns, names, own] : links) {
      for (const auto& name : names) {
        sh("ip netns exec " + ns + " sh -c 'echo " + mask.value_or(own) + " > /sys/class/net/" + name +
           "/queues/rx-0/rps_cpus'");
      }
    }
  }

  Bench& bench_;
  cpu_set_t gateway_, device_;
  std::vector<std::string> masks_;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> spinners_;
  std::vector<std::pair<pid_t, cpu_set_t>> saved_;
};

const char* targetOf(const benchmark::State& state) { return state.range(0) == 0 ? kKernelTarget : kBrokerTarget; }
std::string pathOf(const benchmark::State& state) { return state.range(0) == 0 ? "kernel" : "broker"; }

// Processor time per round trip of a row, whole path and broker, in microseconds; a broker row also
// gets the ratio of its path's time to the kernel row's ("cpu_vs_kernel", lower is better).
void recordCpu(benchmark::State& state, const char* row, const Bench::CpuTime& before, const Bench::CpuTime& after,
               int64_t trips) {
  const double n = static_cast<double>(std::max<int64_t>(trips, 1));
  const double path = (after.path - before.path) * 1e6 / n, broker = (after.broker - before.broker) * 1e6 / n;
  const size_t which = state.range(0) == 0 ? 0 : 1;
  state.counters["cpu_us"] = path;
  state.counters["broker_cpu_us"] = broker;
  auto& seen = bench->cpu.try_emplace(row, std::array<double, 2>{0, 0}).first->second;
  seen[which] = path;
  bench->broker_cpu.try_emplace(row, std::array<double, 2>{0, 0}).first->second[which] = broker;
  if (which == 1 && seen[0] > 0) state.counters["cpu_vs_kernel"] = path / seen[0];
}

void BM_Latency(benchmark::State& state) {
  const char* target = targetOf(state);
  int lost = 0;
  auto cpu = bench->Cpu();
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (!bench->RoundTrip(target)) ++lost;
  }
  recordCpu(state, "latency", cpu, bench->Cpu(), state.iterations() - lost);
  double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() /
              static_cast<double>(std::max<int64_t>(state.iterations(), 1));
  state.SetLabel(pathOf(state));
  state.counters["lost"] = lost;
  bench->latency[pathOf(state)] = us;
  // For latency the ratio is the broker's round trip over the kernel's (lower is better).
  if (state.range(0) == 1 && bench->latency.count("kernel")) state.counters["vs_kernel"] = us / bench->latency["kernel"];
}

constexpr int kWindow = 32;
constexpr int kBatch = 1024;

// Sends kBatch echo requests to `target`, at most kWindow unanswered at a time, and waits for their
// answers; adds to the counts and returns the seconds it took.
double throughputBatch(const char* target, int64_t& answered, int64_t& lost) {
  auto start = std::chrono::steady_clock::now();
  int sent = 0, in_flight = 0;
  while (sent < kBatch || in_flight > 0) {
    while (in_flight < kWindow && sent < kBatch) {
      if (bench->Send(target)) ++in_flight;
      ++sent;
    }
    if (bench->Receive(200ms)) {
      ++answered;
    } else {
      ++lost;
    }
    --in_flight;
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_Throughput(benchmark::State& state) {
  const char* target = targetOf(state);
  int64_t answered = 0, lost = 0;
  double seconds = 0;
  auto cpu = bench->Cpu();
  for (auto _ : state) seconds += throughputBatch(target, answered, lost);
  recordCpu(state, "throughput", cpu, bench->Cpu(), answered);
  double rate = static_cast<double>(answered) / seconds;
  state.SetLabel(pathOf(state));
  state.counters["pps"] = rate;
  state.counters["lost"] = static_cast<double>(lost);
  state.counters["Mbit/s"] = rate * kPacket * 8 / 1e6;
  bench->pps[pathOf(state)] = rate;
  if (state.range(0) == 1 && bench->pps.count("kernel")) state.counters["vs_kernel"] = rate / bench->pps["kernel"];
}

// Both paths in one row, in turns of most of a second under the same load: a busy machine's rate
// drifts with what else runs, and taking turns keeps that drift out of the ratio.
void BM_ThroughputLoaded(benchmark::State& state) {
  constexpr double kTurn = 0.75;  // seconds
  auto load = Load::Start(*bench);
  if (!load) {
    state.SkipWithError("needs four processors, numbered below 32");
    return;
  }
  int64_t answered[2] = {0, 0}, lost = 0;
  double broker_cpu = 0;  // seconds of the broker's threads during its turns
  double seconds[2] = {0, 0};
  for (auto _ : state) {
    for (int path : {0, 1}) {
      const char* target = path == 0 ? kKernelTarget : kBrokerTarget;
      double turn = 0;
      const double before = bench->Cpu().broker;
      while (turn < kTurn) turn += throughputBatch(target, answered[path], lost);
      if (path == 1) broker_cpu += bench->Cpu().broker - before;
      seconds[path] += turn;
    }
  }
  const double kernel = static_cast<double>(answered[0]) / seconds[0];
  const double broker = static_cast<double>(answered[1]) / seconds[1];
  const std::string key = "loaded";
  state.SetLabel("loaded, stand-in core at ordinary priority");
  state.counters["kernel_pps"] = kernel;
  state.counters["broker_pps"] = broker;
  state.counters["lost"] = static_cast<double>(lost);
  state.counters["vs_kernel"] = broker / kernel;
  // Only the broker's own threads: the kernel's receive work for both paths lands on the load's
  // processors, charged to whatever runs there.
  state.counters["broker_cpu_us"] = broker_cpu * 1e6 / static_cast<double>(std::max<int64_t>(answered[1], 1));
  bench->pps["kernel, " + key] = kernel;
  bench->pps["broker, " + key] = broker;
}

BENCHMARK(BM_Latency)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_Throughput)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_ThroughputLoaded)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(6.0);

}  // namespace
}  // namespace nimbrel::ipv6packet

int main(int argc, char** argv) {
  using nimbrel::ipv6packet::Bench;
  benchmark::Initialize(&argc, argv);
  if (::geteuid() != 0) {
    std::cout << "bench_ipv6packet: skipped (needs root for network namespaces)\n";
    return 0;
  }
  Bench b;
  nimbrel::ipv6packet::bench = &b;
  if (!b.Setup()) {
    std::cout << "bench_ipv6packet: set-up failed: " << b.error << "\n";
    b.Teardown();
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Product, baseline and their ratio, one line per figure.
  auto line = [](const char* what, const char* unit, std::map<std::string, double>& m, const std::string& key,
                 const char* better) {
    const std::string broker = "broker" + key, kernel = "kernel" + key;
    if (!m.count(broker) || !m.count(kernel)) return;
    std::printf("%s: broker %.1f %s, kernel forwarding %.1f %s, ratio %.2f (%s)\n", what, m[broker], unit, m[kernel],
                unit, m[broker] / m[kernel], better);
  };
  auto cpu = [&b](const char* what, const char* row) {
    if (!b.cpu.count(row) || b.cpu[row][0] <= 0 || b.cpu[row][1] <= 0) return;
    std::printf("%s: broker %.1f us (its own threads %.1f us), kernel forwarding %.1f us, ratio %.2f (lower is "
                "better)\n",
                what, b.cpu[row][1], b.broker_cpu[row][1], b.cpu[row][0], b.cpu[row][1] / b.cpu[row][0]);
  };
  line("IPv6 round trips of 1500 bytes, 32 in flight", "rt/s", b.pps, "", "higher is better");
  cpu("processor time per round trip, 32 in flight, whole path", "throughput");
  line("round trip, one at a time", "us", b.latency, "", "lower is better");
  cpu("processor time per round trip, one at a time, whole path", "latency");
  line("on a loaded gateway, stand-in core at ordinary priority", "rt/s", b.pps, ", loaded", "higher is better");
  b.Teardown();
  return 0;
}
