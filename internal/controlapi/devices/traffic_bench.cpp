// Device traffic at scale: one aggregation of 1,000, 10,000 and 50,000 connections over 250 devices
// (time per call, and how the cost per connection grows: it should stay flat), and the latency of
// "GET /api/v1/device-traffic" for 20 pollers at once served from the shared reading, against one
// aggregation of the same 10,000 connections in the same run.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <benchmark/benchmark.h>

#include "internal/base/files.h"
#include "internal/controlapi/devices/devices.h"
#include "internal/controlapi/server/http_test_client.h"
#include "testing/benchkit/time_collector.h"

namespace nimbrel::controlapi {
namespace {

using namespace std::chrono_literals;

// One run of the poller benchmark collects up to 20 * 200 = 4,000 latencies.
constexpr int kDevices = 250;
constexpr int kPollers = 20;
constexpr int kRequestsPerPoller = 200;

// Written by BM_DeviceTrafficPollers and read by main after all benchmarks have run; zero means
// that no latency was measured.
double pollP99us = 0, pollP50us = 0;
bool pollOK = true;

// The index fills the last two bytes, so each device has its own MAC: 249 gives
// "aa:bb:cc:00:00:f9".
std::string mac(int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "aa:bb:cc:00:%02x:%02x", (i >> 8) & 0xff, i & 0xff);
  return buf;
}

// 250 devices on a /16 so every one has its own address: the first half from the policy, the rest
// from leases; connections spread over them, plus the packet path, the Mac and strangers.
struct Fixture {
  std::vector<device::Client> leases;
  device::PolicySet policy;
  gatewayLocalIdentity identity = newGatewayLocalIdentity("192.168.0.1", {true, "utun9", {"198.18.0.1/30"}, {}});

  Fixture() {
    for (int i = 0; i < kDevices; ++i) {
      std::string ip = "192.168." + std::to_string(1 + i / 200) + "." + std::to_string(2 + i % 200);
      // Even indexes become policy devices, odd ones leases. Snapshot relies on this when it names
      // "dev" ids.
      if (i % 2 == 0) {
        device::ManagedDevice d;
        d.ID = "dev" + std::to_string(i);
        d.MAC = mac(i);
        d.IPv4 = ip;
        d.Profile = "p";
        policy.Devices.push_back(d);
      } else {
        device::Client c;
        c.IP = ip;
        c.MAC = mac(i);
        c.Hostname = "host" + std::to_string(i);
        c.Online = true;
        c.ExpiresAt = base::Time(std::chrono::seconds(2000000000));
        leases.push_back(c);
      }
    }
  }

  // Depends on n alone, so runs with the same n measure the same connections.
  static mihomo::ConnectionsSnapshot Snapshot(int64_t n) {
    mihomo::ConnectionsSnapshot s;
    s.Connections.reserve(static_cast<size_t>(n));
    for (int64_t k = 0; k < n; ++k) {
      int i = static_cast<int>(k % kDevices);
      mihomo::Connection c;
      c.ID = "conn-" + std::to_string(k);
      c.Upload = k * 13;
      c.Download = k * 101;
      c.Chains = {k % 3 ? "HK-0" + std::to_string(k % 7) : "DIRECT", "Proxy"};
      base::Json m = {{"network", "tcp"}, {"type", "Tun"}, {"inboundName", "DEFAULT-TUN"}, {"inboundUser", ""},
                      {"destinationIP", "203.0.113.9"}, {"sourcePort", "50000"}, {"destinationPort", "443"},
                      {"host", "example.net"}};
      // Must come first: every multiple of 50 is also a multiple of 10 and would otherwise take
      // the packet path. Its source is the TUN address of the fixture's identity, so 1,000
      // connections hold 20 of the Mac's.
      if (k % 50 == 0) {
        m["sourceIP"] = "198.18.0.1";
      } else if (k % 10 == 0 && i % 2 == 0) {
        // The decimal index is also valid as a hex group: device 240 becomes "fd00::240". The user
        // names a device that the policy holds, because the index is even.
        m["sourceIP"] = "fd00::" + std::to_string(i);
        m["inboundName"] = "nimbrel-ipv6";
        m["inboundUser"] = "device:dev" + std::to_string(i);
      } else if (k % 97 == 0) {
        // No policy device or lease lies in 192.168.3.x, so these sources are strangers:
        // connection 97 comes from 192.168.3.97.
        m["sourceIP"] = "192.168.3." + std::to_string(k % 200);
      } else {
        m["sourceIP"] = "192.168." + std::to_string(1 + i / 200) + "." + std::to_string(2 + i % 200);
      }
      c.Metadata = std::move(m);
      s.Connections.push_back(std::move(c));
    }
    return s;
  }
};

void BM_AggregateDeviceTraffic(benchmark::State& state) {
  static Fixture f;
  // Built before the timed loop, so that only the aggregation is measured.
  auto snap = Fixture::Snapshot(state.range(0));
  for (auto _ : state) {
    auto r = aggregateDeviceTrafficWithPolicy(f.leases, f.policy, snap, f.identity, 16, true);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.counters["devices"] = kDevices;
}
// main looks the times up by these arguments, as in "BM_AggregateDeviceTraffic/10000"; change both
// together.
BENCHMARK(BM_AggregateDeviceTraffic)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);

// ---- 20 pollers against the served record ---------------------------------------------------------

std::string readSample() {
  const char* src = std::getenv("NIMBREL_SOURCE_DIR");
  std::ifstream in(std::string(src ? src : ".") + "/examples/config.example.yaml");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Changes the first match only and leaves the text as it is when there is none, so the searched
// text must be spelled exactly as in the sample.
void replace(std::string& t, const std::string& from, const std::string& to) {
  if (size_t at = t.find(from); at != std::string::npos) t.replace(at, from.size(), to);
}

// One keep-alive connection that reads whole answers by their length.
class Client {
 public:
  explicit Client(uint16_t port) : fd_(testing::Dial(port)) {}
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Sends one request and reads until the header and the announced body are complete. Returns true
  // only for status 200; a failed send, a missing length, a closed connection or a read error
  // gives false.
  bool Exchange(std::string_view request) {
    if (!testing::SendAll(fd_, request)) return false;
    for (;;) {
      size_t end = buf_.find("\r\n\r\n");
      if (end != std::string::npos) {
        size_t lenAt = buf_.find("Content-Length: ");
        // A match beyond the header's end belongs to the body and does not count.
        if (lenAt == std::string::npos || lenAt > end) return false;
        // 16 is the length of "Content-Length: "; stoul stops at the line end after the digits.
        size_t len = std::stoul(buf_.substr(lenAt + 16));
        if (buf_.size() >= end + 4 + len) {
          // "HTTP/1.1 " takes nine characters, so the status code starts at index 9.
          bool ok = buf_.compare(9, 3, "200") == 0;
          // Drops exactly this answer, so that the next call on the connection starts at the next
          // status line.
          buf_.erase(0, end + 4 + len);
          return ok;
        }
      }
      char chunk[65536];
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) return false;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
  std::string buf_;
};

void BM_DeviceTrafficPollers(benchmark::State& state) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "nimbrel-traffic-bench-XXXXXX").string();
  // mkdtemp writes the final name into the template itself, which therefore has to be a writable
  // buffer.
  std::string dir = ::mkdtemp(tmpl.data());
  std::filesystem::create_directories(dir + "/runtime");
  std::string text = readSample();
  if (text.empty()) {
    state.SkipWithError("examples/config.example.yaml: run from the source folder or set NIMBREL_SOURCE_DIR");
    return;
  }
  replace(text, "file: \"device-policy.example.json\"", "file: \"\"");
  replace(text, "dir: \"./runtime\"", "dir: \"" + dir + "/runtime\"");
  (void)base::WriteFileAtomic(dir + "/config.yaml", text, 0600);

  static Fixture f;
  // The same 10,000 connections as the middle aggregation run, which main compares the latencies
  // with.
  auto snap = std::make_shared<mihomo::ConnectionsSnapshot>(Fixture::Snapshot(10000));
  // Captured by reference in ops, so it has to outlive the server; atomic because the server calls
  // the function outside this thread.
  std::atomic<int> coreReads{0};
  DeviceCoreOps ops;
  ops.FetchConnections = [snap, &coreReads](const base::Context&, const config::Config&) -> base::Result<mihomo::ConnectionsSnapshot> {
    ++coreReads;
    return *snap;
  };
  ops.FetchTUNRuntime = [](const base::Context&, const config::Config&) -> base::Result<mihomo::TUNRuntimeState> {
    return mihomo::TUNRuntimeState{true, "utun9", {"198.18.0.1/30"}, {}};
  };
  // A still clock: every request after the first is served from the shared reading.
  ops.Monotonic = [] { return base::Clock::time_point(std::chrono::seconds(1000)); };

  uint16_t port = testing::FreePort();
  Options o;
  o.ConfigPath = dir + "/config.yaml";
  o.Addr = "127.0.0.1:" + std::to_string(port);
  o.StoreDir = dir + "/store";
  o.Routes.push_back(DeviceRoutes(ops));
  auto made = New(std::move(o));
  if (!made) {
    state.SkipWithError(made.error().Message().c_str());
    return;
  }
  std::unique_ptr<Server> server = std::move(*made);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // The thread uses server by reference, so it must be joined before server is reset. The context
  // is captured as a copy of its own.
  std::thread serving([&server, ctx = ctx] { (void)server->Serve(ctx); });
  // Waits at most 500 * 10 ms = 5 s for the server to report its port.
  for (int i = 0; i < 500 && server->ServingPort() == 0; ++i) std::this_thread::sleep_for(10ms);
  std::string request = "GET /api/v1/device-traffic HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                        server->token + "\r\n\r\n";
  {
    // The first request pays for the core reading before measuring starts; its result is the first
    // value of pollOK.
    Client warm(port);
    pollOK = warm.Exchange(request);
  }

  for (auto _ : state) {
    // Each poller appends only to its own list, and the outer vector never grows, so no lock is
    // needed.
    std::vector<std::vector<double>> latencies(kPollers);
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    for (int p = 0; p < kPollers; ++p) {
      threads.emplace_back([&, p] {
        // Connecting happens before the first time stamp, so the latencies cover request and
        // answer only.
        Client client(port);
        for (int i = 0; i < kRequestsPerPoller; ++i) {
          auto t0 = std::chrono::steady_clock::now();
          if (!client.Exchange(request)) {
            failed = true;
            return;
          }
          latencies[p].push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
        }
      });
    }
    // All pollers must be done before their lists are merged.
    for (auto& t : threads) t.join();
    std::vector<double> all;
    for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    pollOK = pollOK && !failed && !all.empty();
    if (!all.empty()) {
      // With 4,000 sorted values the index is 3999 * 0.99 = 3959.01, cut to 3959; the median is
      // taken at index 2000.
      pollP99us = all[static_cast<size_t>(static_cast<double>(all.size() - 1) * 0.99)];
      pollP50us = all[all.size() / 2];
    }
  }
  if (!pollOK) state.SkipWithError("a request failed");
  state.counters["p50_us"] = pollP50us;
  state.counters["p99_us"] = pollP99us;
  state.counters["core_reads"] = coreReads.load();
  // The order matters: cancelling ends Serve, the join ends the thread's use of server, and only
  // then are the server and its folder removed.
  cancel();
  serving.join();
  server.reset();
  std::filesystem::remove_all(dir);
}
// A single iteration already holds all the requests. Real time is used because the work runs in
// other threads, which the calling thread's CPU time would miss.
BENCHMARK(BM_DeviceTrafficPollers)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace nimbrel::controlapi

int main(int argc, char** argv) {
  using namespace nimbrel::controlapi;
  benchmark::Initialize(&argc, argv);
  nimbrel::benchkit::TimeCollector times;
  benchmark::RunSpecifiedBenchmarks(&times);
  benchmark::Shutdown();
  double t1k = times.Ns("BM_AggregateDeviceTraffic/1000"), t10k = times.Ns("BM_AggregateDeviceTraffic/10000"),
         t50k = times.Ns("BM_AggregateDeviceTraffic/50000");
  // Also keeps a zero time for 1,000 connections out of the division below.
  if (t1k > 0 && t50k > 0) {
    // The growth compares nanoseconds per connection: 0.5 ms for 1,000 and 25 ms for 50,000 are
    // both 500 ns each, hence x1.00.
    std::printf("aggregation over %d devices: %.2f ms for 1,000, %.2f ms for 10,000, %.2f ms for 50,000 connections; "
                "cost per connection grows x%.2f from 1,000 to 50,000 (aim: about x1, linear)\n",
                kDevices, t1k / 1e6, t10k / 1e6, t50k / 1e6, (t50k / 50000) / (t1k / 1000));
  }
  if (t10k > 0 && pollP99us > 0) {
    // The p99 is in microseconds and t10k in nanoseconds, hence the factor 1e3: 300 us against 6
    // ms gives x0.05.
    std::printf("GET /api/v1/device-traffic, %d pollers from the shared reading: p50 %.0f us, p99 %.0f us; "
                "one aggregation of the same 10,000 connections %.0f us; p99 / aggregation x%.2f (aim: below x1)\n",
                kPollers, pollP50us, pollP99us, t10k / 1e3, pollP99us * 1e3 / t10k);
  }
  std::fflush(stdout);
  // The aims are printed for the reader only; missing one does not change the exit status.
  return 0;
}
