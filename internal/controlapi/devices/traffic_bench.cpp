// Device traffic at scale: one aggregation of 1,000, 10,000 and 50,000 connections over 250 devices
// (time per call, and how the cost per connection grows: it should stay flat), and the latency of
// "GET /api/v1/device-traffic" for 20 pollers at once served from the shared reading, against one
// aggregation of the same 10,000 connections in the same run.
//
// A busy LAN end to end: the stand-in core lists 50,000 connections of 250 leased devices (an answer
// of some 35 MB); the control service's first "GET /api/v1/device-traffic" after each reading has
// aged, then "GET /api/v1/connections" from the same reading, their latency and the heap they take,
// against reading the same answer from the core and parsing it into a plain JSON tree, interleaved in
// one run; and what stays on the heap once the reading's second is over.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <benchmark/benchmark.h>

#include "internal/base/files.h"
#include "internal/config/load.h"
#include "internal/controlapi/devices/devices.h"
#include "internal/controlapi/server/http_test_client.h"
#include "internal/mihomo/api/api_request.h"
#include "internal/mihomo/api/http_client.h"
#include "internal/runtime/paths.h"
#include "testing/benchkit/heap_meter.h"
#include "testing/benchkit/time_collector.h"
#include "testing/stubcore/harness.h"

namespace nimbrel::controlapi {
namespace {

using namespace std::chrono_literals;

constexpr int kDevices = 250;
constexpr int kPollers = 20;
constexpr int kRequestsPerPoller = 200;

double pollP99us = 0, pollP50us = 0;
bool pollOK = true;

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
      if (k % 50 == 0) {
        m["sourceIP"] = "198.18.0.1";
      } else if (k % 10 == 0 && i % 2 == 0) {
        m["sourceIP"] = "fd00::" + std::to_string(i);
        m["inboundName"] = "nimbrel-ipv6";
        m["inboundUser"] = "device:dev" + std::to_string(i);
      } else if (k % 97 == 0) {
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
  auto snap = Fixture::Snapshot(state.range(0));
  for (auto _ : state) {
    auto r = aggregateDeviceTrafficWithPolicy(f.leases, f.policy, snap, f.identity, 16, true);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.counters["devices"] = kDevices;
}
BENCHMARK(BM_AggregateDeviceTraffic)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);

// ---- 20 pollers against the served record ---------------------------------------------------------

std::string readSample() {
  const char* src = std::getenv("NIMBREL_SOURCE_DIR");
  std::ifstream in(std::string(src ? src : ".") + "/examples/config.example.yaml");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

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
  bool Exchange(std::string_view request) {
    if (!testing::SendAll(fd_, request)) return false;
    for (;;) {
      size_t end = buf_.find("\r\n\r\n");
      if (end != std::string::npos) {
        size_t lenAt = buf_.find("Content-Length: ");
        if (lenAt == std::string::npos || lenAt > end) return false;
        size_t len = std::stoul(buf_.substr(lenAt + 16));
        if (buf_.size() >= end + 4 + len) {
          bool ok = buf_.compare(9, 3, "200") == 0;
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
  auto snap = std::make_shared<mihomo::ConnectionsSnapshot>(Fixture::Snapshot(10000));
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
  std::thread serving([&server, ctx = ctx] { (void)server->Serve(ctx); });
  for (int i = 0; i < 500 && server->ServingPort() == 0; ++i) std::this_thread::sleep_for(10ms);
  std::string request = "GET /api/v1/device-traffic HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                        server->token + "\r\n\r\n";
  {
    Client warm(port);
    pollOK = warm.Exchange(request);
  }

  for (auto _ : state) {
    std::vector<std::vector<double>> latencies(kPollers);
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    for (int p = 0; p < kPollers; ++p) {
      threads.emplace_back([&, p] {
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
    for (auto& t : threads) t.join();
    std::vector<double> all;
    for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    pollOK = pollOK && !failed && !all.empty();
    if (!all.empty()) {
      pollP99us = all[static_cast<size_t>(static_cast<double>(all.size() - 1) * 0.99)];
      pollP50us = all[all.size() / 2];
    }
  }
  if (!pollOK) state.SkipWithError("a request failed");
  state.counters["p50_us"] = pollP50us;
  state.counters["p99_us"] = pollP99us;
  state.counters["core_reads"] = coreReads.load();
  cancel();
  serving.join();
  server.reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_DeviceTrafficPollers)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- A busy LAN, end to end ------------------------------------------------------------------------

constexpr int kBusyConnections = 50000;
constexpr int kBusyRounds = 5;

struct Spread {
  std::vector<double> values;
  void Add(double v) { values.push_back(v); }
  double At(double q) const {
    if (values.empty()) return 0;
    std::vector<double> v = values;
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5)];
  }
  std::string Text(const char* unit, double scale = 1) const {
    char buf[96];
    std::snprintf(buf, sizeof buf, "%.0f/%.0f/%.0f %s", At(0) * scale, At(0.5) * scale, At(1) * scale, unit);
    return buf;
  }
};

struct BusyResults {
  bool ran = false;
  std::string error;
  size_t body = 0;
  Spread firstTrafficMs, connectionsMs, trafficPeakMiB, connectionsPeakMiB, burstPeakMiB, baselineReadMs,
      baselineTreeMs, baselinePeakMiB, leftMiB;
};
BusyResults busy;

// The core's answer as a busy gateway's core writes it: every metadata member a real core lists. The
// counters stand still, so the stand-in writes its answer once and each reading costs it only the
// sending.
std::string BusyControlFile() {
  std::string out = "{\"connections\":[";
  char rec[1400];
  for (int k = 0; k < kBusyConnections; ++k) {
    int dev = k % kDevices;
    std::snprintf(rec, sizeof rec,
                  "%s{\"id\":\"%08x-4f1c-4e8a-9d3b-%012x\",\"metadata\":{\"network\":\"tcp\",\"type\":\"Tun\","
                  "\"sourceIP\":\"192.168.50.%d\",\"destinationIP\":\"142.250.%d.%d\",\"sourceGeoIP\":null,"
                  "\"destinationGeoIP\":[\"US\"],\"sourceIPASN\":\"\",\"destinationIPASN\":\"AS15169 Google LLC\","
                  "\"sourcePort\":\"%d\",\"destinationPort\":\"443\",\"inboundIP\":\"\",\"inboundPort\":\"0\","
                  "\"inboundName\":\"DEFAULT-TUN\",\"inboundUser\":\"\",\"host\":\"www.example-%d.com\","
                  "\"dnsMode\":\"normal\",\"uid\":0,\"process\":\"\",\"processPath\":\"\",\"specialProxy\":\"\","
                  "\"specialRules\":\"\",\"remoteDestination\":\"142.250.%d.%d\",\"dscp\":0,\"sniffHost\":\"\"},"
                  "\"upload\":%d,\"download\":%d,\"start\":\"2026-12-19T10:00:00.123456789Z\","
                  "\"chains\":[\"HK-%02d\",\"Proxy\"],\"rule\":\"RuleSet\",\"rulePayload\":\"geosite-%d\","
                  "\"providerChains\":[\"airport\"]}",
                  k ? "," : "", k * 2654435761u, k, 2 + dev, k % 250, k % 199, 40000 + k % 20000, k % 900, k % 250,
                  k % 199, k * 13, k * 101, k % 12, k % 40);
    out += rec;
  }
  out += "]}";
  return out;
}

// The core's answer read into records, against a bare parse of it into a tree (the reader's floor).
void BM_DecodeBusyAnswer(benchmark::State& state) {
  static const std::string body = BusyControlFile();
  size_t held = 0;
  for (auto _ : state) {
    size_t before = benchkit::HeapLive();
    auto records = mihomo::DecodeConnectionsBody(body);
    held = benchkit::HeapLive() - before;
    benchmark::DoNotOptimize(records);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
  state.counters["records_MiB"] = static_cast<double>(held) / (1 << 20);
  state.counters["body_MiB"] = static_cast<double>(body.size()) / (1 << 20);
  state.counters["record_bytes"] = static_cast<double>(sizeof(mihomo::Connection));
}
BENCHMARK(BM_DecodeBusyAnswer)->Unit(benchmark::kMillisecond);

void BM_TreeOfBusyAnswer(benchmark::State& state) {
  static const std::string body = BusyControlFile();
  for (auto _ : state) benchmark::DoNotOptimize(base::Json::parse(body));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_TreeOfBusyAnswer)->Unit(benchmark::kMillisecond);

// Sends one request and reads its answer without keeping the body (the bench's own buffers would
// count as the service's heap): the status and the body's length.
std::pair<int, size_t> Drain(uint16_t port, const std::string& request) {
  int fd = testing::Dial(port);
  if (fd < 0 || !testing::SendAll(fd, request)) {
    if (fd >= 0) ::close(fd);
    return {0, 0};
  }
  char chunk[65536];
  std::string head;
  size_t want = 0, got = 0;
  bool inBody = false;
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    if (!inBody) {
      head.append(chunk, static_cast<size_t>(n));
      size_t end = head.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      size_t lenAt = head.find("Content-Length: ");
      want = lenAt == std::string::npos ? 0 : std::stoul(head.substr(lenAt + 16));
      got = head.size() - end - 4;
      inBody = true;
    } else {
      got += static_cast<size_t>(n);
    }
    if (got >= want) break;
  }
  ::close(fd);
  int status = head.size() > 12 ? std::atoi(head.c_str() + 9) : 0;
  return {status, got};
}

void BM_BusyLAN(benchmark::State& state) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "nimbrel-busy-lan-XXXXXX").string();
  std::string dir = ::mkdtemp(tmpl.data());
  auto fail = [&](std::string why) {
    busy.error = why;
    state.SkipWithError(why.c_str());
    std::filesystem::remove_all(dir);
  };
  // The stand-in core serving the busy answer.
  std::string control = dir + "/control.json";
  (void)base::WriteFileAtomic(control, BusyControlFile(), 0600);
  (void)base::WriteFileAtomic(dir + "/core.yaml", "external-controller: 127.0.0.1:0\nsecret: bench\nrules:\n  - MATCH,DIRECT\n",
                              0600);
  auto core = stubcore::StubcoreProcess::Start(dir, dir + "/core.yaml", dir + "/core.log", {{"STUBCORE_CONTROL", control}});
  auto api = core.ok() ? (*core)->WaitForAPI(std::chrono::seconds(30)) : base::Result<std::string>(core.error());
  if (!api.ok()) return fail(api.error().Message());

  // The control service on the sample configuration, its core at the stand-in, 250 leased devices.
  std::filesystem::create_directories(dir + "/runtime");
  std::string text = readSample();
  if (text.empty()) return fail("examples/config.example.yaml: set NIMBREL_SOURCE_DIR");
  replace(text, "file: \"device-policy.example.json\"", "file: \"\"");
  replace(text, "dir: \"./runtime\"", "dir: \"" + dir + "/runtime\"");
  replace(text, "api_addr: \"127.0.0.1:9090\"", "api_addr: \"" + *api + "\"");
  replace(text, "secret: \"\"", "secret: \"bench\"");
  (void)base::WriteFileAtomic(dir + "/config.yaml", text, 0600);
  auto cfg = config::LoadRuntime(dir + "/config.yaml");
  if (!cfg.ok()) return fail(cfg.error().Message());
  std::string leases;
  for (int i = 0; i < kDevices; ++i)
    leases += "2000000000 " + mac(i) + " 192.168.50." + std::to_string(2 + i) + " host" + std::to_string(i) + " *\n";
  (void)base::WriteFileAtomic(runtime::NewPaths(*cfg).LeaseFile, leases, 0644);

  uint16_t port = testing::FreePort();
  Options o;
  o.ConfigPath = dir + "/config.yaml";
  o.Addr = "127.0.0.1:" + std::to_string(port);
  o.StoreDir = dir + "/store";
  o.Routes.push_back(DeviceRoutes());
  auto made = New(std::move(o));
  if (!made) return fail(made.error().Message());
  std::unique_ptr<Server> server = std::move(*made);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread serving([&server, ctx = ctx] { (void)server->Serve(ctx); });
  for (int i = 0; i < 500 && server->ServingPort() == 0; ++i) std::this_thread::sleep_for(10ms);
  struct StopServing {
    std::function<void()> stop;
    ~StopServing() { stop(); }
  } stopServing{[&, cancel = cancel] {
    cancel();
    serving.join();
  }};
  auto request = [&](const char* path) {
    return std::string("GET ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + server->token +
           "\r\nConnection: close\r\n\r\n";
  };
  const std::string trafficRequest = request("/api/v1/device-traffic");
  const std::string connectionsRequest = request("/api/v1/connections");
  mihomo::HttpClient client(std::chrono::seconds(10));
  auto coreRequest = mihomo::newAPIRequest(*cfg, "GET", "/connections");

  using Clock = std::chrono::steady_clock;
  auto ms = [](Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); };
  for (auto _ : state) {
    for (int round = 0; round < kBusyRounds; ++round) {
      // The baseline: the same answer read from the core and parsed into a plain tree.
      {
        benchkit::HeapPeak peak;
        auto t0 = Clock::now();
        auto resp = client.Do(base::Background(), *coreRequest);
        auto t1 = Clock::now();
        if (!resp.ok()) return fail(resp.error().Message());
        busy.body = resp->body.size();
        auto tree = base::Json::parse(resp->body);
        auto t2 = Clock::now();
        busy.baselineReadMs.Add(ms(t0, t1));
        busy.baselineTreeMs.Add(ms(t0, t2));
        busy.baselinePeakMiB.Add(peak.MiB());
      }
      // The service: each round finds the last reading aged, as a poller a second later does.
      std::this_thread::sleep_for(1100ms);
      size_t before = benchkit::HeapLive();
      double burstMiB = 0;  // the service's whole heap above idle, both answers included
      auto above = [&before] {
        return (static_cast<double>(benchkit::HeapLive()) - static_cast<double>(before)) / (1 << 20);
      };
      {
        double at = above();
        benchkit::HeapPeak peak;
        auto t0 = Clock::now();
        auto [status, bytes] = Drain(port, trafficRequest);
        auto t1 = Clock::now();
        if (status != 200 || bytes == 0) return fail("GET /api/v1/device-traffic answered " + std::to_string(status));
        busy.firstTrafficMs.Add(ms(t0, t1));
        busy.trafficPeakMiB.Add(peak.MiB());
        burstMiB = std::max(burstMiB, at + peak.MiB());
      }
      {
        double at = above();
        benchkit::HeapPeak peak;
        auto t0 = Clock::now();
        auto [status, bytes] = Drain(port, connectionsRequest);
        auto t1 = Clock::now();
        if (status != 200 || bytes < busy.body / 2) {
          return fail("GET /api/v1/connections answered " + std::to_string(status) + " with " + std::to_string(bytes) +
                      " bytes; the core's answer took " + busy.baselineReadMs.Text("ms"));
        }
        busy.connectionsMs.Add(ms(t0, t1));
        busy.connectionsPeakMiB.Add(peak.MiB());
        burstMiB = std::max(burstMiB, at + peak.MiB());
      }
      busy.burstPeakMiB.Add(burstMiB);
      // What the burst leaves once its second is over.
      std::this_thread::sleep_for(1500ms);
      size_t after = benchkit::HeapLive();
      busy.leftMiB.Add(after > before ? static_cast<double>(after - before) / (1 << 20) : 0);
    }
  }
  busy.ran = true;
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_BusyLAN)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void PrintBusyLAN() {
  if (!busy.error.empty()) std::printf("busy LAN: %s\n", busy.error.c_str());
  if (!busy.ran) return;
  double bodyMiB = static_cast<double>(busy.body) / (1 << 20);
  std::printf("busy LAN, %d devices and %d connections, the core's answer %.1f MiB (min/median/max of %d interleaved rounds):\n",
              kDevices, kBusyConnections, bodyMiB, kBusyRounds);
  std::printf("  first GET /api/v1/device-traffic of a reading  %s; peak heap %s = x%.2f the body\n",
              busy.firstTrafficMs.Text("ms").c_str(), busy.trafficPeakMiB.Text("MiB").c_str(),
              busy.trafficPeakMiB.At(0.5) / bodyMiB);
  std::printf("  GET /api/v1/connections from that reading     %s; heap it adds to the reading %s = x%.2f the body\n",
              busy.connectionsMs.Text("ms").c_str(), busy.connectionsPeakMiB.Text("MiB").c_str(),
              busy.connectionsPeakMiB.At(0.5) / bodyMiB);
  std::printf("  peak heap of the whole burst (reading, both answers) %s = x%.2f the body (aim: below x2)\n",
              busy.burstPeakMiB.Text("MiB").c_str(), busy.burstPeakMiB.At(0.5) / bodyMiB);
  std::printf("  baseline: the core's answer read %s, read and parsed into a tree %s; peak heap %s = x%.2f the body\n",
              busy.baselineReadMs.Text("ms").c_str(), busy.baselineTreeMs.Text("ms").c_str(),
              busy.baselinePeakMiB.Text("MiB").c_str(), busy.baselinePeakMiB.At(0.5) / bodyMiB);
  std::printf("  first read / (read + tree) x%.2f; its own share (first read minus reading the answer) %.0f ms "
              "(aim: first read below 500 ms, inside the core client's 2 s)\n",
              busy.firstTrafficMs.At(0.5) / busy.baselineTreeMs.At(0.5),
              busy.firstTrafficMs.At(0.5) - busy.baselineReadMs.At(0.5));
  std::printf("  peak heap of the first read / baseline's x%.2f; left on the heap a second after each burst %s\n",
              busy.trafficPeakMiB.At(0.5) / busy.baselinePeakMiB.At(0.5), busy.leftMiB.Text("MiB").c_str());
}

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
  if (t1k > 0 && t50k > 0) {
    std::printf("aggregation over %d devices: %.2f ms for 1,000, %.2f ms for 10,000, %.2f ms for 50,000 connections; "
                "cost per connection grows x%.2f from 1,000 to 50,000 (aim: about x1, linear)\n",
                kDevices, t1k / 1e6, t10k / 1e6, t50k / 1e6, (t50k / 50000) / (t1k / 1000));
  }
  if (t10k > 0 && pollP99us > 0) {
    std::printf("GET /api/v1/device-traffic, %d pollers from the shared reading: p50 %.0f us, p99 %.0f us; "
                "one aggregation of the same 10,000 connections %.0f us; p99 / aggregation x%.2f (aim: below x1)\n",
                kPollers, pollP50us, pollP99us, t10k / 1e3, pollP99us * 1e3 / t10k);
  }
  PrintBusyLAN();
  std::fflush(stdout);
  return 0;
}
