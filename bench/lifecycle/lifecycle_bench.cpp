// What a user waits for at `nimctl start`, `nimctl stop` and `nimctl reload` on the simulated Mac,
// against what the programs it runs need themselves, measured in the same run and interleaved with it
// (other work on the machine moves both alike):
//   start:  with the sample configuration: the stand-in core from exec until its controller answers,
//           its `-t` test of the written configuration, and dnsmasq from exec until it has written its
//           pid file (configuration read, sockets bound), each on the files the start itself wrote;
//   stop:   the time the stand-in core and dnsmasq take to exit after SIGTERM;
//   both:   the simulated Mac's own tools (sysctl, pfctl) run with the arguments the start and the
//           stop give them, on a copy of the simulated Mac's state: on a Mac these take a few
//           milliseconds, here pfctl rebuilds nftables rules on every change;
//   reload: with an imported profile of about 5 MB (thousands of proxies, tens of thousands of
//           rules), against the stand-in core alone on the configuration the reload wrote, from exec
//           until its controller answers `/version`.
// The overhead is the product's time less its baseline. Needs root: it re-runs itself in the rig.
// NIMBREL_LIFECYCLE_BENCH_RUNS sets the number of rounds (default 7; the reload's default is 5);
// NIMBREL_LIFECYCLE_BENCH_ROWS picks "start-stop" or "reload" (default both);
// NIMBREL_LIFECYCLE_BENCH_NIMCTL runs another build's nimctl (for a before/after comparison).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/process/child.h"
#include "internal/process/command.h"
#include "testing/rig/rig_support.h"
#include "testing/stubcore/harness.h"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The value after `key` on the first line that starts with it, trimmed of quotes and blanks.
std::string LineValue(const std::string& text, const std::string& key) {
  size_t at = text.rfind("\n" + key, text.size());
  at = text.starts_with(key) ? 0 : (at == std::string::npos ? at : at + 1);
  if (at == std::string::npos) return "";
  size_t end = text.find('\n', at);
  std::string value(base::TrimSpace(text.substr(at + key.size(), end - at - key.size())));
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'')) value = value.substr(1, value.size() - 2);
  return value;
}

// Whether an HTTP server on host:port answers a request at all (a refusal for the secret counts).
bool Answers(const std::string& host, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
  timeval tv{0, 200000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const char req[] = "GET /version HTTP/1.0\r\n\r\n";
    char buf[16] = {};
    if (::send(fd, req, sizeof req - 1, MSG_NOSIGNAL) > 0 && ::recv(fd, buf, 5, MSG_WAITALL) == 5) {
      ok = std::string(buf, 5) == "HTTP/";
    }
  }
  ::close(fd);
  return ok;
}

// Starts `argv` detached, waits (1 ms looks) for `ready`, then stops it with SIGTERM; gives the time
// to ready and the time from SIGTERM to its exit, or -1 when it never got ready.
std::pair<double, double> ReadyAndExit(const std::string& log, const std::string& name,
                                       const std::vector<std::string>& args, const std::function<bool(int)>& ready) {
  auto t0 = Clock::now();
  auto pid = process::StartDetachedWithLog(log, name, args);
  if (!pid.ok()) return {-1, -1};
  double ready_ms = -1;
  for (auto end = t0 + 10s; Clock::now() < end && process::IsAlive(*pid);) {
    if (ready(*pid)) {
      ready_ms = Ms(Clock::now() - t0);
      break;
    }
    std::this_thread::sleep_for(1ms);
  }
  auto t1 = Clock::now();
  (void)process::StopPID(*pid, 3s);
  return {ready_ms, Ms(Clock::now() - t1)};
}

// Runs each command (program, then arguments) on the simulated Mac whose state is `state`; the time
// in all, or -1 when one fails.
double MacTools(const std::string& state, const std::vector<std::vector<std::string>>& commands) {
  auto t0 = Clock::now();
  for (const auto& c : commands) {
    std::string out;
    process::Exec exec{c[0], {c.begin() + 1, c.end()}, {"SIMMAC_STATE=" + state}, &out, &out};
    if (!process::RunExec(base::Background(), exec).ok()) {
      std::cerr << "bench_lifecycle: " << c[0] << " " << c[1] << ": " << out << "\n";
      return -1;
    }
  }
  return Ms(Clock::now() - t0);
}

struct Stats {
  std::vector<double> v;
  void Add(double x) { v.push_back(x); }
  double At(double q) const {
    std::vector<double> s = v;
    std::sort(s.begin(), s.end());
    return s.empty() ? 0 : s[static_cast<size_t>(q * static_cast<double>(s.size() - 1) + 0.5)];
  }
  std::string Text() const {
    char buf[96];
    std::snprintf(buf, sizeof buf, "%7.1f %7.1f %7.1f", At(0), At(0.5), At(1));
    return buf;
  }
};

// The controller address (host, port) of a written core configuration; port 0 when it has none.
std::pair<std::string, int> Controller(const std::string& core_text) {
  std::string controller = LineValue(core_text, "external-controller:");
  size_t colon = controller.rfind(':');
  if (colon == std::string::npos) return {"", 0};
  return {controller.substr(0, colon), std::atoi(controller.c_str() + colon + 1)};
}

// `text` with the first line that starts with `key` set to `key` and `value`; false when none does.
bool SetLine(std::string& text, const std::string& key, const std::string& value) {
  size_t at = text.starts_with(key) ? 0 : text.find("\n" + key);
  if (at == std::string::npos) return false;
  if (text[at] == '\n') ++at;
  size_t end = text.find('\n', at);
  text.replace(at, (end == std::string::npos ? text.size() : end) - at, key + " " + value);
  return true;
}

// An imported profile the size of a large subscription (about 5 MB): thousands of proxies in flow
// style and, among the first ones, block style merged from an anchor every tenth; groups over them;
// the subscription's own resolvers; a hundred thousand rules.
std::string LargeImportedProfile() {
  std::string s;
  s.reserve(6 << 20);
  s += "# generated subscription\nmixed-port: 7890\nallow-lan: false\nmode: rule\nlog-level: info\nproxies:\n";
  // The stand-in core, like the real one, refuses a document whose decoded nodes pass its budget;
  // rule lines are outside it, so the size is mostly rules.
  constexpr int kProxies = 2500, kMerged = 500, kGroups = 60, kRules = 96000;
  for (int i = 0; i < kProxies; i++) {
    if (i % 10 == 0 || i >= kMerged) {
      s += fmt::format("  - {}{{name: \"node-{:05d}\", type: ss, server: s{}.example.net, port: {}, cipher: "
                       "2022-blake3-aes-128-gcm, password: \"{:08x}{:08x}\", udp: true, plugin: obfs, "
                       "plugin-opts: {{mode: tls, host: cdn{}.example.org}}}}\n",
                       i < kMerged ? fmt::format("&p{} ", i) : "", i, i, 20000 + i, i * 2654435761u, i * 40503u,
                       i % 97);
    } else {
      s += fmt::format("  - name: \"node-{:05d}\"\n    <<: *p{}\n    server: s{}.example.net\n    port: {}\n"
                       "    password: \"{:08x}{:08x}\"\n    # relay {} in region {}\n",
                       i, i - i % 10, i, 20000 + i, i * 2654435761u, i * 7u, i, i % 37);
    }
  }
  s += "proxy-groups:\n";
  for (int g = 0; g < kGroups; g++) {
    s += fmt::format("  - name: group-{}\n    type: {}\n", g, g % 3 == 0 ? "url-test" : "select");
    if (g % 3 == 0) s += "    url: https://www.gstatic.com/generate_204\n    interval: 300\n";
    s += "    proxies: [";
    for (int k = 0; k < 80; k++) s += fmt::format("{}node-{:05d}", k ? ", " : "", (g * 97 + k) % kProxies);
    s += "]\n";
  }
  s += "dns:\n  enable: true\n  listen: 0.0.0.0:1053\n  enhanced-mode: fake-ip\n"
       "  nameserver: [https://1.1.1.1/dns-query, 8.8.8.8]\n  proxy-server-nameserver: [223.5.5.5]\n";
  s += "rules:\n";
  for (int r = 0; r < kRules; r++) {
    switch (r % 4) {
      case 0: s += fmt::format("  - DOMAIN-SUFFIX,d{}.example-domain.com,group-{}\n", r, r % kGroups); break;
      case 1: s += fmt::format("  - DOMAIN-KEYWORD,keyword{},group-{}\n", r, r % kGroups); break;
      case 2:
        s += fmt::format("  - IP-CIDR,10.{}.{}.0/24,group-{},no-resolve\n", r / 256 % 256, r % 256, r % kGroups);
        break;
      default: s += fmt::format("  - DOMAIN,host{}.example.org,DIRECT\n", r); break;
    }
  }
  s += "  - MATCH,group-0\n";
  return s;
}

// `nimctl reload` of a gateway running an imported ~5 MB profile, against the stand-in core alone on
// the configuration the reload wrote: exec until its controller answers `/version`.
int ReloadRow(const std::string& dir, const std::function<double(const char*, const std::string&)>& nimctl,
              int runs) {
  const std::string profile_dir = dir + "/profiles";
  std::filesystem::create_directories(profile_dir);
  const std::string profile = LargeImportedProfile();
  if (!base::WriteFileAtomic(profile_dir + "/subscription.yaml", profile, 0644).ok()) return 1;
  std::string config = base::ReadFile(dir + "/config.yaml").value_or("");
  using Edit = std::pair<std::string, std::string>;
  for (auto [from, to] : {Edit{"  profile_mode: \"managed\"", "  profile_mode: \"imported\""},
                          Edit{"  profile: \"\"", "  profile: \"" + profile_dir + "/subscription.yaml\""}}) {
    size_t at = config.find(from);
    if (at == std::string::npos) {
      std::cerr << "bench_lifecycle: the sample configuration has no line " << from << "\n";
      return 1;
    }
    config.replace(at, from.size(), to);
  }
  if (!base::WriteFileAtomic(dir + "/config-imported.yaml", config, 0644).ok()) return 1;
  if (nimctl("start", "config-imported.yaml") < 0) return 1;
  const std::string core_config = dir + "/runtime/mihomo.yaml";
  auto [host, port] = Controller(base::ReadFile(core_config).value_or(""));
  if (port == 0) {
    std::cerr << "bench_lifecycle: no controller address in the written configuration\n";
    return 1;
  }
  // The baseline core runs beside the gateway's own: the same configuration with its listeners moved
  // to free ports.
  auto baseline_of = [&](const std::string& written) {
    std::string text = written;
    bool moved = SetLine(text, "mixed-port:", "17890") &&
                 SetLine(text, "external-controller:", host + ":" + std::to_string(port + 10000)) &&
                 SetLine(text, "  listen:", "127.0.0.1:11053");
    return moved && base::WriteFileAtomic(dir + "/baseline-core.yaml", text, 0644).ok();
  };
  Stats reload, core, ratio;
  for (int i = 0; i < runs; ++i) {
    if (!baseline_of(base::ReadFile(core_config).value_or(""))) {
      std::cerr << "bench_lifecycle: could not move the baseline core's listeners\n";
      return 1;
    }
    // The core runs in the profile's folder, as the gateway runs it.
    auto [api, core_exit] =
        ReadyAndExit(dir + "/baseline-core.log", "mihomo", {"-d", profile_dir, "-f", dir + "/baseline-core.yaml"},
                     [&](int) { return Answers(host, port + 10000); });
    if (api < 0) {
      std::cerr << "bench_lifecycle: the stand-in core did not answer on the reloaded configuration\n";
      return 1;
    }
    (void)core_exit;
    double took = nimctl("reload", "config-imported.yaml");
    if (took < 0) return 1;
    reload.Add(took);
    core.Add(api);
    ratio.Add(took / api);
  }
  if (nimctl("stop", "config-imported.yaml") < 0) return 1;
  std::printf("reload, %.1f MB imported profile, %d interleaved rounds   min  median     max (ms)\n",
              static_cast<double>(profile.size()) / 1e6, runs);
  std::cout << "nimctl reload                                 " << reload.Text() << "\n"
            << "  core exec->/version on the written config   " << core.Text() << "\n";
  std::printf("ratio to the baseline (aim <= 1.5x): %.2f %.2f %.2f (min median max of rounds)\n", ratio.At(0),
              ratio.At(0.5), ratio.At(1));
  return 0;
}

int InRig() {
  char tmpl[] = "/tmp/lifecycle-bench-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  std::filesystem::copy_file(std::string(NIMBREL_EXAMPLES_DIR) + "/config.example.yaml", dir + "/config.yaml");
  std::filesystem::copy_file(std::string(NIMBREL_EXAMPLES_DIR) + "/device-policy.example.json",
                             dir + "/device-policy.example.json");
  // The sample Mac's links: the rig's LAN link becomes the USB port en7; Wi-Fi en0 goes upstream.
  if (std::system("ip link set en0 down && ip link set en0 name en7 && ip link set en7 address 02:00:00:00:00:07 && "
                  "ip link set en7 up && ip link add en0 type veth peer name wan0 && ip link set wan0 up && "
                  "ip link set en0 address 02:00:00:00:00:01 && ip addr add 192.168.1.23/24 dev en0 && "
                  "ip link set en0 up") != 0) {
    std::cerr << "bench_lifecycle: could not lay out the sample Mac's links\n";
    return 1;
  }
  auto core_dir = stubcore::StubcorePathDir(dir);
  if (!core_dir.ok()) return 1;
  ::setenv("PATH", (*core_dir + ":" + std::getenv("PATH")).c_str(), 1);
  if (::chdir(dir.c_str()) != 0) return 1;

  const char* rows_env = std::getenv("NIMBREL_LIFECYCLE_BENCH_ROWS");
  const std::string rows = rows_env ? rows_env : "";
  const char* runs_env = std::getenv("NIMBREL_LIFECYCLE_BENCH_RUNS");
  const char* other = std::getenv("NIMBREL_LIFECYCLE_BENCH_NIMCTL");
  std::string program = other ? other : NIMBREL_NIMCTL_BIN;
  auto nimctl = [&](const char* word, const std::string& config = "config.yaml") {
    std::string out;
    auto t0 = Clock::now();
    base::Status s = process::RunBufferedContext(base::Background(), 120s, &out, program,
                                                 {word, "--config", dir + "/" + config});
    if (!s.ok()) {
      std::cerr << "bench_lifecycle: nimctl " << word << ": " << s.error().Message() << "\n" << out << "\n";
      return -1.0;
    }
    return Ms(Clock::now() - t0);
  };
  auto start_stop = [&]() -> int {
    // A first cycle writes the files the baselines run on.
    if (nimctl("start") < 0 || nimctl("stop") < 0) return 1;
    std::string core_config = dir + "/runtime/mihomo.yaml";
    auto [host, port] = Controller(base::ReadFile(core_config).value_or(""));
    std::string dnsmasq_conf;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir + "/runtime")) {
      if (e.path().filename() == "dnsmasq.conf") dnsmasq_conf = e.path().string();
    }
    std::string pid_file = LineValue(base::ReadFile(dnsmasq_conf).value_or(""), "pid-file=");
    if (port == 0 || pid_file.empty()) {
      std::cerr << "bench_lifecycle: no controller address or dnsmasq pid file in the written files\n";
      return 1;
    }

    const std::string anchor = LineValue(base::ReadFile(dir + "/config.yaml").value_or(""), "  anchor_name:");
    const std::vector<std::vector<std::string>> start_tools = {
        {"sysctl", "-n", "net.inet.ip.forwarding"}, {"pfctl", "-s", "info"},
        {"sysctl", "-w", "net.inet.ip.forwarding=1"}, {"pfctl", "-a", anchor, "-f", "runtime/pf.anchor"},
        {"pfctl", "-e"}, {"pfctl", "-a", anchor, "-s", "rules"}};
    const std::vector<std::vector<std::string>> stop_tools = {
        {"pfctl", "-a", anchor, "-F", "all"}, {"pfctl", "-d"}, {"sysctl", "-w", "net.inet.ip.forwarding=0"}};
    const std::string scratch_mac = dir + "/scratch-mac.json";
    std::filesystem::copy_file(std::getenv("SIMMAC_STATE"), scratch_mac);

    int runs = runs_env ? std::atoi(runs_env) : 7;
    Stats start, stop, base_start, base_stop, over_start, over_stop, core_start, mac_start, core_stop, mac_stop;
    std::string core_d = base::DirName(core_config);
    for (int i = 0; i < runs; ++i) {
      auto [api, core_exit] = ReadyAndExit(dir + "/baseline-core.log", "mihomo", {"-d", core_d, "-f", core_config},
                                           [&](int) { return Answers(host, port); });
      std::string out;
      auto t0 = Clock::now();
      bool tested = process::RunBufferedContext(base::Background(), 90s, &out, "mihomo",
                                                {"-d", core_d, "-t", "-f", core_config})
                        .ok();
      double test = Ms(Clock::now() - t0);
      ::unlink(pid_file.c_str());
      auto [bound, dnsmasq_exit] = ReadyAndExit(
          dir + "/baseline-dnsmasq.log", "dnsmasq",
          {"--keep-in-foreground", "--log-facility=" + dir + "/baseline-dnsmasq.log", "--conf-file=" + dnsmasq_conf},
          [&](int pid) { return base::TrimSpace(base::ReadFile(pid_file, 64).value_or("")) == std::to_string(pid); });
      ::unlink(pid_file.c_str());
      double mac_up = MacTools(scratch_mac, start_tools);
      double mac_down = MacTools(scratch_mac, stop_tools);
      if (api < 0 || bound < 0 || !tested || mac_up < 0 || mac_down < 0) {
        std::cerr << "bench_lifecycle: a baseline did not get ready (core API " << api << " ms, test " << tested
                  << ", dnsmasq " << bound << " ms)\n";
        return 1;
      }
      double up = nimctl("start");
      double down = nimctl("stop");
      if (up < 0 || down < 0) return 1;
      start.Add(up);
      stop.Add(down);
      core_start.Add(api + test + bound);
      mac_start.Add(mac_up);
      core_stop.Add(core_exit + dnsmasq_exit);
      mac_stop.Add(mac_down);
      over_start.Add(up - (api + test + bound + mac_up));
      over_stop.Add(down - (core_exit + dnsmasq_exit + mac_down));
      base_start.Add(api + test + bound + mac_up);
      base_stop.Add(core_exit + dnsmasq_exit + mac_down);
    }
    std::cout << "lifecycle, " << runs << " interleaved rounds                 min  median     max (ms)\n"
              << "nimctl start                                  " << start.Text() << "\n"
              << "  core exec->API + core -t + dnsmasq exec->up " << core_start.Text() << "\n"
              << "  the simulated Mac's tools of a start        " << mac_start.Text() << "\n"
              << "  overhead over both (aim <= 150 ms)          " << over_start.Text() << "\n"
              << "nimctl stop (aim <= 100 ms)                   " << stop.Text() << "\n"
              << "  core and dnsmasq exit after SIGTERM         " << core_stop.Text() << "\n"
              << "  the simulated Mac's tools of a stop         " << mac_stop.Text() << "\n"
              << "  overhead over both                          " << over_stop.Text() << "\n";
    std::printf("ratio to the baseline (median): start %.2fx, stop %.2fx\n", start.At(0.5) / base_start.At(0.5),
                stop.At(0.5) / base_stop.At(0.5));
    return 0;
  };
  int rc = 0;
  if (rows.empty() || rows == "start-stop") rc = start_stop();
  if (rc == 0 && (rows.empty() || rows == "reload")) rc = ReloadRow(dir, nimctl, runs_env ? std::atoi(runs_env) : 5);
  std::filesystem::remove_all(dir);
  return rc;
}

}  // namespace
}  // namespace nimbrel

int main(int argc, char** argv) {
  // scripts/bench's table flag is for Google Benchmark programs; this one prints its own table.
  using namespace nimbrel;
  if (rig::InRig()) return InRig();
  if (::geteuid() != 0 || std::getenv("NIMBREL_RIG")) {
    std::cout << "bench_lifecycle: skipped (needs root and the rig)\n";
    return 0;
  }
  rig::ReexecInRig(argc, argv, {.net = true});
  return 1;
}
