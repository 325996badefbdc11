// The stand-in proxy core (testing/stubcore) as the gateway's core service, for the end-to-end
// tests and the benchmark: the proxy core supervisor is not part of this build. It writes a small
// configuration the stand-in understands, tests it with `-t`, starts it detached and waits for its
// controller and DNS listener.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/gateway/gateway.h"
#include "internal/process/child.h"
#include "internal/process/command.h"
#include "testing/stubcore/harness.h"

namespace nimbrel::gateway::testing {

using namespace std::chrono_literals;

inline constexpr const char* kProbeName = "nimbrel-ready-0123456789abcdef0123456789abcdef.invalid";

class StubCore final : public mihomoService {
 public:
  StubCore(config::Config cfg, runtime::Paths paths, bool failStart)
      : cfg_(std::move(cfg)), paths_(std::move(paths)), failStart_(failStart) {}

  base::Status Check() const override { return process::LookPath(cfg_.Mihomo.Binary).error(); }
  bool Running(int pid) const override { return process::IsAlive(pid); }
  base::Status WriteConfig() const override {
    std::string yaml = "external-controller: " + cfg_.Mihomo.APIAddr + "\nsecret: " + cfg_.Mihomo.Secret +
                       "\ndns:\n  enable: true\n  listen: 0.0.0.0:1053\n  nameserver-policy:\n    " + kProbeName +
                       ": rcode://success\n";
    if (cfg_.Transparent.TUNEnabled()) yaml += "tun: {enable: true, device: " + cfg_.Transparent.TUNDevice + "}\n";
    // The packet listener the IPv6 packet broker waits for before it reports ready.
    if (packetPath()) {
      yaml += "listeners:\n  - {name: nimbrel-ipv6, type: nimbrel-packet, socket: \"" + paths_.IPv6PacketSocket +
              "\", mtu: " + std::to_string(cfg_.Transparent.IPv6PacketMTU) + "}\n";
    }
    yaml += "rules:\n  - MATCH,DIRECT\n";
    return base::WriteFileAtomic(paths_.MihomoConfig, yaml, 0640);
  }
  base::Status ValidateWrittenConfig() const override { return ValidateWrittenConfigContext(base::Background()); }
  base::Status ValidateWrittenConfigContext(const Context& ctx) const override {
    std::string out;
    base::Status s = process::RunBufferedContext(ctx, 90s, &out, cfg_.Mihomo.Binary,
                                                 {"-d", dir(), "-t", "-f", paths_.MihomoConfig});
    if (!s.ok()) return base::Errorf("mihomo config validation failed: {}: {}", s.error(), base::TrimSpace(out));
    return {};
  }
  StartResult StartContext(const Context& ctx, const StartedFunc& started) const override {
    if (ctx.Done()) return {.pid = 0, .err = ctx.Err()};
    if (base::Status s = base::WriteFileAtomic(paths_.MihomoLog, "", 0640); !s.ok()) return {.pid = 0, .err = s.error()};
    Result<int> pid = process::StartDetachedWithLog(paths_.MihomoLog, cfg_.Mihomo.Binary,
                                                    {"-d", dir(), "-f", paths_.MihomoConfig});
    if (!pid.ok()) return {.pid = 0, .err = pid.error()};
    if (started) {
      if (base::Status s = started(*pid); !s.ok()) {
        (void)process::StopPID(*pid, 3s);
        return {.pid = 0, .err = s.error()};
      }
    }
    // A test that kills its program while the core comes up parks here, after the pid is recorded.
    if (const char* park = std::getenv("NIMBREL_GATEWAY_E2E_PARK_CORE"); park != nullptr) {
      (void)base::WriteFileAtomic(park, "", 0644);
      for (;;) ::pause();
    }
    // A core that did not become ready and could not be stopped again comes back with its pid.
    if (failStart_) return {.pid = *pid, .err = base::New("mihomo startup failed at stage API: injected")};
    for (auto deadline = base::Clock::now() + 10s; base::Clock::now() < deadline;) {
      std::string log = base::ReadFile(paths_.MihomoLog).value_or("");
      if (log.find("RESTful API listening at") != std::string::npos &&
          log.find("DNS server listening at") != std::string::npos &&
          (!packetPath() || log.find("Nimbrel packet listener ready") != std::string::npos)) {
        return {.pid = *pid, .err = {}};
      }
      if (!process::IsAlive(*pid)) break;
      std::this_thread::sleep_for(50ms);
    }
    (void)process::StopPID(*pid, 3s);
    return {.pid = 0, .err = base::New("mihomo did not become ready: " + base::ReadFile(paths_.MihomoLog).value_or(""))};
  }
  base::Status Stop(int pid, std::string_view fingerprint) const override {
    base::Status s = process::StopPIDMatching(pid, fingerprint, 3s);
    // As the real core service does: the packet listener's socket goes with the core.
    ::unlink(paths_.IPv6PacketSocket.c_str());
    return s;
  }

 private:
  std::string dir() const { return base::DirName(paths_.MihomoConfig); }
  // The start has settled the IPv6 mode before the core is built: "off" unless the broker runs.
  bool packetPath() const { return cfg_.Transparent.TUNIPv6 != "off" && !cfg_.Transparent.TUNIPv6.empty(); }
  config::Config cfg_;
  runtime::Paths paths_;
  bool failStart_;
};

// The gateway of the simulated Mac: same_wifi_dhcp on the rig's en0 with DHCP, TUN with auto route,
// the Mac's DNS and system proxy taken over; runtime below `dir`.
inline config::Config RigConfig(const std::string& dir) {
  config::Config cfg = config::Default();
  cfg.Gateway.Mode = "same_wifi_dhcp";
  cfg.Gateway.Interface = "en0";
  cfg.Gateway.UpstreamInterface = "en0";
  cfg.Gateway.LANIP = "192.168.50.1";
  cfg.DHCP.Enabled = true;
  cfg.DHCP.Binary = "dnsmasq";
  cfg.Transparent.Mode = "tun";
  cfg.Transparent.TUNAutoRoute = true;
  cfg.LocalSystemDNS.Enabled = true;
  cfg.LocalSystemProxy.Enabled = true;
  cfg.Mihomo.Binary = stubcore::StubcoreBinary();
  cfg.Mihomo.Secret = "e2e-secret";
  cfg.Runtime.Dir = dir + "/runtime";
  cfg.Mihomo.Config = dir + "/runtime/mihomo.yaml";
  return cfg;
}

// A gateway whose proxy core is the stand-in.
inline Manager RigGateway(const config::Config& cfg, bool failCoreStart = false) {
  Manager m = New(cfg);
  m.deps.newMihomo = [failCoreStart](const config::Config& c, const runtime::Paths& p) -> Ptr<mihomoService> {
    return std::make_shared<StubCore>(c, p, failCoreStart);
  };
  return m;
}

}  // namespace nimbrel::gateway::testing
