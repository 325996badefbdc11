// A scripted machine for the gateway's unit tests: every service, process and system operation of
// the operations record acts on one World, which logs each call in order ("dhcp.Start",
// "mihomo.Stop 1001 fp-1001"), fails the calls it is told to fail, and keeps the processes it started
// as pid -> fingerprint. The runtime state file and the DNS backups are real files in a temp folder.
//
// It can also "kill" the program: after a chosen call has taken effect, the next call throws Killed,
// which unwinds the action without letting it run another line against the machine, as kill -9
// would; the files and the World stay as they were, for a fresh manager to find.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/gateway/gateway.h"

namespace nimbrel::gateway::testing {

// Thrown by a World told to kill the program; only tests catch it.
struct Killed {};

// What the simulated Mac holds that a gateway takes over and must give back.
struct MacSnapshot {
  std::map<int, std::string> procs;
  std::map<int, std::string> owners;
  bool pfEnabled = false;
  bool anchorLoaded = false;
  std::string forwarding;
  bool alias = false;
  bool raPending = false;
  std::vector<std::string> dnsServers;
  bool proxyOn = false;
};

struct World {
  std::recursive_mutex mu;
  std::vector<std::string> calls;
  std::map<std::string, Error> fail;  // call name (first word) -> error, every time
  int64_t failAt = -1;                // the call with this index fails, once
  std::string failOncePrefix;         // the first call starting with this text fails, once,
  int64_t failOnceAfter = -1;         //   counting only calls after the one with this index
  int64_t killAfter = -1;             // the call after the one with this index throws Killed
  bool preparedFailed = false;        // a stopPrepared call failed
  std::map<int, std::string> procs;   // live pid -> fingerprint
  std::map<int, std::string> owners;  // pid -> the name its service gives it ("mihomo")
  std::map<int64_t, int> spawnedAt;   // index of the start call -> the pid it spawned
  int nextPid = 1000;
  std::vector<runtime::State> saves;
  std::vector<Progress> progress;
  bool pfEnabled = false;
  bool anchorLoaded = false;
  bool anchorVisibleAfterLoad = true;
  std::string forwarding = "0";
  bool nativeIPv6 = false;
  Error nativeIPv6Err;
  bool alias = false;
  bool raPending = false;  // router advertisements of the LAN IPv6 gateway not yet withdrawn
  std::vector<std::string> dnsServers{"192.168.1.1"};
  bool proxyOn = false;
  int euid = 0;
  std::string bootID = "boot-1";
  std::map<std::string, std::vector<std::string>> ifaceAddrs{{"en0", {"10.0.0.5/24"}}, {"en1", {"192.168.50.1/24"}}};
  int mihomoLeftoverPid = 0;  // a failing core start that leaves this pid behind
  std::function<base::Status(const std::string&, const std::string&)> probe;

  Error hit(const std::string& call) {
    std::lock_guard lk(mu);
    const int64_t index = static_cast<int64_t>(calls.size());
    if (killAfter >= 0 && index > killAfter) {
      killAfter = -1;
      throw Killed{};
    }
    calls.push_back(call);
    Error injected;
    if (index == failAt) injected = base::Errorf("injected failure of {}", call);
    if (!failOncePrefix.empty() && index > failOnceAfter && call.rfind(failOncePrefix, 0) == 0) {
      injected = base::Errorf("injected failure of {}", call);
      failOncePrefix.clear();
    }
    std::string name = call.substr(0, call.find(' '));
    if (auto it = fail.find(name); !injected && it != fail.end()) injected = it->second;
    if (injected && name == "stopPrepared") preparedFailed = true;
    return injected;
  }
  int spawn(std::string owner = "process") {
    std::lock_guard lk(mu);
    int pid = ++nextPid;
    procs[pid] = "fp-" + std::to_string(pid);
    owners[pid] = std::move(owner);
    if (!calls.empty()) spawnedAt[static_cast<int64_t>(calls.size()) - 1] = pid;
    return pid;
  }
  MacSnapshot mac() {
    std::lock_guard lk(mu);
    return {procs, owners, pfEnabled, anchorLoaded, forwarding, alias, raPending, dnsServers, proxyOn};
  }
  void kill(int pid, std::string_view fp) {
    std::lock_guard lk(mu);
    auto it = procs.find(pid);
    if (it != procs.end() && (fp.empty() || it->second == fp)) procs.erase(it);
  }
  bool alive(int pid) {
    std::lock_guard lk(mu);
    return procs.contains(pid);
  }
  // Calls whose name starts with one of the prefixes, in order.
  // Clears the scripted faults and kill, so that the next program finds a working machine.
  void heal() {
    std::lock_guard lk(mu);
    fail.clear();
    failAt = -1;
    failOncePrefix.clear();
    failOnceAfter = -1;
    killAfter = -1;
  }
  std::vector<std::string> callsOf(std::initializer_list<std::string_view> prefixes) {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (const std::string& c : calls) {
      for (std::string_view p : prefixes) {
        if (c.rfind(p, 0) == 0) {
          out.push_back(c);
          break;
        }
      }
    }
    return out;
  }
  std::vector<std::string> phases() {
    std::vector<std::string> out;
    for (const Progress& p : progress) {
      if (!p.Phase.empty()) out.push_back(p.Phase);
    }
    return out;
  }
  std::vector<std::string> notices() {
    std::vector<std::string> out;
    for (const Progress& p : progress) {
      if (!p.Notice.empty()) out.push_back(p.Notice);
    }
    return out;
  }
};

inline std::string pidCall(const std::string& name, int pid, std::string_view fp) {
  return name + " " + std::to_string(pid) + (fp.empty() ? "" : " " + std::string(fp));
}

// A child started as the real services start theirs: its caller hears the pid at once, and one it
// could not record is stopped by its starter (by pid: `stopCall`). The caller's error, joined with
// a failed stop's, comes back; `leftover` says the stop failed and the child lives on.
inline Error StartChild(World* w, const std::string& owner, const std::string& stopCall, const StartedFunc& started,
                        int& pid, bool& leftover) {
  pid = w->spawn(owner);
  leftover = false;
  if (!started) return {};
  base::Status s = started(pid);
  if (s.ok()) return {};
  if (Error e = w->hit(pidCall(stopCall, pid, ""))) {
    leftover = true;
    return base::Join({s.error(), e});
  }
  w->kill(pid, "");
  return s.error();
}

class FakeDHCP final : public dhcpService {
 public:
  explicit FakeDHCP(World* w, bool used) : w_(w), used_(used) {}
  base::Status Check() const override { return w_->hit("dhcp.Check"); }
  bool Running(int pid) const override { return w_->alive(pid); }
  Result<int> Start(const StartedFunc& started) const override {
    if (Error e = w_->hit("dhcp.Start")) return e;
    if (!used_) return 0;
    int pid = 0;
    bool leftover = false;
    if (Error e = StartChild(w_, "dnsmasq", "dhcp.Stop", started, pid, leftover)) return e;
    return pid;
  }
  base::Status Stop(int pid, std::string_view fp) const override {
    if (Error e = w_->hit(pidCall("dhcp.Stop", pid, fp))) return e;
    w_->kill(pid, fp);
    return {};
  }
  base::Status WriteConfig() const override { return w_->hit("dhcp.WriteConfig"); }

 private:
  World* w_;
  bool used_;
};

class FakeMihomo final : public mihomoService {
 public:
  explicit FakeMihomo(World* w) : w_(w) {}
  base::Status Check() const override { return w_->hit("mihomo.Check"); }
  bool Running(int pid) const override { return w_->alive(pid); }
  StartResult StartContext(const Context&, const StartedFunc& started) const override {
    if (Error e = w_->hit("mihomo.StartContext")) return {.pid = w_->mihomoLeftoverPid, .err = e};
    int pid = 0;
    bool leftover = false;
    if (Error e = StartChild(w_, "mihomo", "mihomo.Stop", started, pid, leftover)) {
      return {.pid = leftover ? pid : 0, .err = e};
    }
    return {.pid = pid, .err = {}};
  }
  base::Status Stop(int pid, std::string_view fp) const override {
    if (Error e = w_->hit(pidCall("mihomo.Stop", pid, fp))) return e;
    w_->kill(pid, fp);
    return {};
  }
  base::Status ValidateWrittenConfig() const override { return w_->hit("mihomo.ValidateWrittenConfig"); }
  base::Status ValidateWrittenConfigContext(const Context&) const override {
    return w_->hit("mihomo.ValidateWrittenConfigContext");
  }
  base::Status WriteConfig() const override { return w_->hit("mihomo.WriteConfig"); }

 private:
  World* w_;
};

class FakePF final : public pfService {
 public:
  explicit FakePF(World* w) : w_(w) {}
  base::Status Check() const override { return w_->hit("pf.Check"); }
  Result<bool> Enabled() const override {
    if (Error e = w_->hit("pf.Enabled")) return e;
    return w_->pfEnabled;
  }
  base::Status Load(bool enablePF) const override {
    if (Error e = w_->hit(std::string("pf.Load ") + (enablePF ? "enable" : "keep"))) return e;
    w_->anchorLoaded = w_->anchorVisibleAfterLoad;
    if (enablePF) w_->pfEnabled = true;
    return {};
  }
  Result<bool> Loaded() const override {
    if (Error e = w_->hit("pf.Loaded")) return e;
    return w_->anchorLoaded;
  }
  base::Status Unload(bool disablePF) const override {
    if (Error e = w_->hit(std::string("pf.Unload ") + (disablePF ? "disable" : "keep"))) return e;
    w_->anchorLoaded = false;
    if (disablePF) w_->pfEnabled = false;
    return {};
  }
  base::Status WriteAnchor() const override { return w_->hit("pf.WriteAnchor"); }

 private:
  World* w_;
};

class FakeSysctl final : public sysctlService {
 public:
  explicit FakeSysctl(World* w) : w_(w) {}
  base::Status Check() const override { return w_->hit("sysctl.Check"); }
  Result<std::string> Current() const override {
    if (Error e = w_->hit("sysctl.Current")) return e;
    return w_->forwarding;
  }
  base::Status Enable() const override {
    if (Error e = w_->hit("sysctl.Enable")) return e;
    w_->forwarding = "1";
    return {};
  }
  base::Status Restore(std::string_view previous) const override {
    if (Error e = w_->hit("sysctl.Restore " + std::string(previous))) return e;
    if (!previous.empty()) w_->forwarding = std::string(previous);
    return {};
  }

 private:
  World* w_;
};

class FakeBroker final : public ipv6PacketService {
 public:
  explicit FakeBroker(World* w) : w_(w) {}
  base::Status Check() const override { return w_->hit("broker.Check"); }
  bool Running(int pid) const override { return w_->alive(pid); }
  Result<int> Start(const StartedFunc& started) const override {
    if (Error e = w_->hit("broker.Start")) return e;
    int pid = 0;
    bool leftover = false;
    if (Error e = StartChild(w_, "IPv6 packet broker", "broker.Stop", started, pid, leftover)) return e;
    return pid;
  }
  base::Status Stop(int pid, std::string_view fp) const override {
    if (Error e = w_->hit(pidCall("broker.Stop", pid, fp))) return e;
    w_->kill(pid, fp);
    return {};
  }

 private:
  World* w_;
};

class FakeHost final : public ipv6HostService {
 public:
  explicit FakeHost(World* w) : w_(w) {}
  base::Status AddGateway(const Context&) const override {
    if (Error e = w_->hit("host.AddGateway")) return e;
    w_->alias = true;
    w_->raPending = true;
    return {};
  }
  base::Status CheckGatewayAvailable() const override { return w_->hit("host.CheckGatewayAvailable"); }
  Result<bool> NativeAvailable() const override {
    w_->hit("host.NativeAvailable");
    if (w_->nativeIPv6Err) return w_->nativeIPv6Err;
    return w_->nativeIPv6;
  }
  base::Status RemoveGateway(const Context&) const override {
    if (Error e = w_->hit("host.RemoveGateway")) return e;
    w_->alias = false;
    return {};
  }
  base::Status Withdraw(const Context&) const override {
    if (Error e = w_->hit("host.Withdraw")) return e;
    w_->raPending = false;
    return {};
  }

 private:
  World* w_;
};

class FakeProxy : public localSystemProxyService {
 public:
  explicit FakeProxy(World* w) : w_(w) {}
  base::Status Enable(const Context&, const runtime::SystemProxySnapshot&, int64_t port) const override {
    if (Error e = w_->hit("proxy.Enable " + std::to_string(port))) return e;
    w_->proxyOn = true;
    return {};
  }
  Result<runtime::SystemProxySnapshot> Prepare(const Context&, std::string_view iface, int64_t) const override {
    if (Error e = w_->hit("proxy.Prepare " + std::string(iface))) return e;
    runtime::SystemProxySnapshot s;
    s.NetworkService = "Wi-Fi";
    s.Interface = std::string(iface);
    return s;
  }
  base::Status Restore(const Context&, const runtime::SystemProxySnapshot&) const override {
    if (Error e = w_->hit("proxy.Restore")) return e;
    w_->proxyOn = false;
    return {};
  }

 private:
  World* w_;
};

class FakeDNS final : public localSystemDNSService {
 public:
  explicit FakeDNS(World* w) : w_(w) {}
  base::Status Enable(const Context&, const runtime::SystemDNSSnapshot&) const override {
    if (Error e = w_->hit("dns.Enable")) return e;
    w_->dnsServers = {"114.114.114.114"};
    return {};
  }
  Result<runtime::SystemDNSSnapshot> Prepare(const Context&, std::string_view iface) const override {
    if (Error e = w_->hit("dns.Prepare " + std::string(iface))) return e;
    runtime::SystemDNSSnapshot s;
    s.NetworkService = "Wi-Fi";
    s.ServiceID = "SERVICE-A";
    s.Interface = std::string(iface);
    s.Servers = w_->dnsServers;
    s.Resolvers = {"192.168.1.1"};
    s.Domains = {"lan"};
    return s;
  }
  DNSRestore Restore(const Context&, const runtime::SystemDNSSnapshot& s) const override {
    if (!s.Owned) return {};
    if (Error e = w_->hit("dns.Restore " + s.ServiceID)) return {.acted = true, .err = e};
    w_->dnsServers = s.Servers;
    return {.acted = true, .err = {}};
  }

 private:
  World* w_;
};

// A manager for `cfg` whose every operation acts on `w`; its runtime folder is `dir`.
inline Manager FakeManager(World* w, config::Config cfg) {
  Manager m;
  m.paths = runtime::NewPaths(cfg);
  m.cfg = std::move(cfg);
  gatewayDeps& d = m.deps;
  d.geteuid = [w] { return w->euid; };
  d.loadState = [w](const std::string& path) -> Result<runtime::LoadedState> {
    if (Error e = w->hit("loadState")) return e;
    return runtime::LoadState(path);
  };
  d.saveState = [w](const std::string& path, const runtime::State& s) -> base::Status {
    if (Error e = w->hit("saveState")) return e;
    w->saves.push_back(s);
    return runtime::SaveState(path, s);
  };
  d.removeState = [w](const std::string& path) -> base::Status {
    if (Error e = w->hit("removeState")) return e;
    return runtime::RemoveState(path);
  };
  d.ensure = [w](const runtime::Paths& p) -> base::Status {
    if (Error e = w->hit("ensure")) return e;
    return runtime::Ensure(p);
  };
  d.newDHCP = [w](const config::Config& c, const runtime::Paths&) -> Ptr<dhcpService> {
    return std::make_shared<FakeDHCP>(w, c.DHCP.Enabled || c.Gateway.SameLAN());
  };
  d.newMihomo = [w](const config::Config&, const runtime::Paths&) -> Ptr<mihomoService> {
    return std::make_shared<FakeMihomo>(w);
  };
  d.newPF = [w](const config::Config&, const runtime::Paths&) -> Ptr<pfService> { return std::make_shared<FakePF>(w); };
  d.newSysctl = [w]() -> Ptr<sysctlService> { return std::make_shared<FakeSysctl>(w); };
  d.newLocalSystemProxy = [w]() -> Ptr<localSystemProxyService> { return std::make_shared<FakeProxy>(w); };
  d.newLocalSystemDNS = [w]() -> Ptr<localSystemDNSService> { return std::make_shared<FakeDNS>(w); };
  d.newIPv6Packet = [w](const config::Config&, const runtime::Paths&) -> Ptr<ipv6PacketService> {
    return std::make_shared<FakeBroker>(w);
  };
  d.newIPv6Host = [w](const config::Config&) -> Ptr<ipv6HostService> { return std::make_shared<FakeHost>(w); };
  d.interfaces = [w]() -> Result<std::vector<base::NetInterface>> {
    std::vector<base::NetInterface> out;
    for (const auto& [name, _] : w->ifaceAddrs) out.push_back({.index = 0, .name = name, .hardware_addr = {}});
    return out;
  };
  d.interfaceByName = [w](std::string_view name) -> Result<base::NetInterface> {
    if (!w->ifaceAddrs.contains(std::string(name))) return base::New("route ip+net: no such network interface");
    return base::NetInterface{.index = 0, .name = std::string(name), .hardware_addr = {}};
  };
  d.interfaceAddrs = [w](const base::NetInterface& i) -> Result<std::vector<std::string>> {
    if (Error e = w->hit("addrs " + i.name)) return e;
    return w->ifaceAddrs[i.name];
  };
  d.probeReservationIP = [w](const std::string& ip, const std::string& mac) -> base::Status {
    return w->probe ? w->probe(ip, mac) : base::Status();
  };
  d.currentBoot = [w]() -> Result<runtime::BootSession> {
    if (Error e = w->hit("currentBoot")) return e;
    return runtime::BootSession{.ID = w->bootID, .StartedAt = base::kZeroTime};
  };
  d.processFingerprint = [w](int pid) -> Result<std::string> {
    if (Error e = w->hit("fingerprint")) return e;
    std::lock_guard lk(w->mu);
    auto it = w->procs.find(pid);
    return it == w->procs.end() ? std::string() : it->second;
  };
  d.processMatches = [w](int pid, std::string_view fp) -> Result<bool> {
    if (Error e = w->hit("matches")) return e;
    std::lock_guard lk(w->mu);
    auto it = w->procs.find(pid);
    // As the system's check: a blank fingerprint asks only whether the id is alive.
    if (base::TrimSpace(fp).empty()) return it != w->procs.end();
    return it != w->procs.end() && it->second == fp;
  };
  d.warmTailscale = [w](const Context&, const config::Config&) -> base::Status { return w->hit("warmTailscale"); };
  d.stopPrepared = [w](const config::Config&) -> base::Status { return w->hit("stopPrepared"); };
  d.now = [] { return base::Time(std::chrono::seconds(1767225600)); };
  return m;
}

// A temp folder removed at the end of the test.
struct TempFolder {
  std::string path;
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "gateway-test-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// A valid isolated-LAN configuration: LAN en1 (192.168.50.1/24), upstream en0, runtime in `dir`.
inline config::Config TestConfig(const std::string& dir) {
  config::Config c = config::Default();
  c.Gateway.Mode = "isolated_lan";
  c.Gateway.Interface = "en1";
  c.Gateway.UpstreamInterface = "en0";
  c.Gateway.LANIP = "192.168.50.1";
  c.DHCP.Enabled = true;
  c.Runtime.Dir = dir + "/runtime";
  c.Mihomo.Config = dir + "/runtime/mihomo.yaml";
  c.Mihomo.Binary = "mihomo";
  return c;
}

// The gateway that takes over everything it can: TUN with the Mac's own routes, the IPv6 packet path,
// DHCP with router advertisements, the Mac's DNS and its system proxy.
inline config::Config FullConfig(const std::string& dir) {
  config::Config c = TestConfig(dir);
  c.Transparent.Mode = "tun";
  c.Transparent.TUNAutoRoute = true;
  c.Transparent.TUNIPv6 = "always";
  c.LocalSystemDNS.Enabled = true;
  c.LocalSystemProxy.Enabled = true;
  return c;
}

inline Context Recording(World* w) {
  return WithProgress(base::Background(), [w](const Progress& p) { w->progress.push_back(p); });
}

inline std::vector<std::string> V(std::initializer_list<std::string> l) { return l; }

// Starts the gateway on the fake machine without its progress lines, then forgets what the start
// did (calls, progress, saved records) so that a test sees only the step it is about.
inline void StartQuietly(World& w, Manager& m) {
  ::testing::internal::CaptureStdout();
  base::Status s = m.StartLocked(base::Background());
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(s.ok()) << s.error().Message();
  w.calls.clear();
  w.progress.clear();
  w.saves.clear();
}

}  // namespace nimbrel::gateway::testing
