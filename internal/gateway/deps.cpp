// The production bindings of the replaceable operations and services.
#include <net/if.h>
#include <unistd.h>

#include <set>

#include "internal/base/files.h"
#include "internal/dhcp/dnsmasq.h"
#include "internal/gateway/gateway.h"
#include "internal/gateway/bindings.h"
#include "internal/ipv6packet/broker_service.h"
#include "internal/macosipv6/manager.h"
#include "internal/macosnetwork/system_dns.h"
#include "internal/macosnetwork/system_proxy.h"
#include "internal/pf/pf.h"
#include "internal/process/child.h"
#include "internal/sysctl/sysctl.h"

namespace nimbrel::gateway {
namespace {

// The adapters in this namespace give each package's manager the interface the gateway expects, so
// the gateway logic can run on fakes instead. Each owns its manager by value and forwards calls
// with arguments and results unchanged, except for the DNS restore.
class dhcpAdapter final : public dhcpService {
 public:
  dhcpAdapter(const config::Config& cfg, const runtime::Paths& paths) : m_(cfg, paths) {}
  base::Status Check() const override { return m_.Check(); }
  bool Running(int pid) const override { return m_.Running(pid); }
  // The callback is passed through, so the caller can hear of the new pid while the start is still
  // under way and record it before anything else goes wrong.
  Result<int> Start(const StartedFunc& started) const override { return m_.Start(started); }
  base::Status Stop(int pid, std::string_view fingerprint) const override { return m_.Stop(pid, fingerprint); }
  base::Status WriteConfig() const override { return m_.WriteConfig(); }

 private:
  dhcp::Manager m_;
};

// Whether packet filtering itself is switched on or off is the caller's choice at each Load and
// Unload. The adapter does not remember who enabled it, so the caller has to keep that fact
// between the two.
class pfAdapter final : public pfService {
 public:
  pfAdapter(const config::Config& cfg, const runtime::Paths& paths) : m_(cfg, paths) {}
  base::Status Check() const override { return m_.Check(); }
  Result<bool> Enabled() const override { return m_.Enabled(); }
  base::Status Load(bool enablePF) const override { return m_.Load(enablePF); }
  Result<bool> Loaded() const override { return m_.Loaded(); }
  base::Status Unload(bool disablePF) const override { return m_.Unload(disablePF); }
  base::Status WriteAnchor() const override { return m_.WriteAnchor(); }

 private:
  pf::Manager m_;
};

// Needs no config or paths. The adapter does not store the earlier forwarding value: a caller who
// wants it back reads Current before Enable and later passes that text to Restore.
class sysctlAdapter final : public sysctlService {
 public:
  base::Status Check() const override { return m_.Check(); }
  Result<std::string> Current() const override { return m_.Current(); }
  base::Status Enable() const override { return m_.Enable(); }
  base::Status Restore(std::string_view previous) const override { return m_.Restore(previous); }

 private:
  sysctl::Manager m_;
};

// Prepare returns a snapshot that the caller keeps and hands back to Enable and Restore. The
// adapter has no copy, so losing the snapshot loses what Restore needs.
class systemProxyAdapter final : public localSystemProxyService {
 public:
  base::Status Enable(const Context& ctx, const runtime::SystemProxySnapshot& s, int64_t port) const override {
    return m_.Enable(ctx, s, port);
  }
  Result<runtime::SystemProxySnapshot> Prepare(const Context& ctx, std::string_view iface, int64_t port) const override {
    return m_.Prepare(ctx, iface, port);
  }
  base::Status Restore(const Context& ctx, const runtime::SystemProxySnapshot& s) const override {
    return m_.Restore(ctx, s);
  }

 private:
  macosnetwork::SystemProxy m_;
};

// Follows the same snapshot pattern as the system proxy, but its restore reports more than success
// or failure.
class systemDNSAdapter final : public localSystemDNSService {
 public:
  base::Status Enable(const Context& ctx, const runtime::SystemDNSSnapshot& s) const override { return m_.Enable(ctx, s); }
  Result<runtime::SystemDNSSnapshot> Prepare(const Context& ctx, std::string_view iface) const override {
    return m_.Prepare(ctx, iface);
  }
  // Translates the package's result into the gateway's own type. Both fields are kept so that a
  // caller can tell a restore that was not attempted from one that was attempted and went through,
  // as neither carries an error.
  DNSRestore Restore(const Context& ctx, const runtime::SystemDNSSnapshot& s) const override {
    macosnetwork::DNSRestoreResult r = m_.Restore(ctx, s);
    return DNSRestore{.acted = r.Attempted, .err = r.Err};
  }

 private:
  macosnetwork::SystemDNS m_;
};

// Offers the same start, stop and running calls as the DHCP service, including the pid callback
// and the fingerprint that goes with a stop.
class ipv6PacketAdapter final : public ipv6PacketService {
 public:
  ipv6PacketAdapter(const config::Config& cfg, const runtime::Paths& paths) : m_(ipv6packet::NewManager(cfg, paths)) {}
  base::Status Check() const override { return m_.Check(); }
  bool Running(int pid) const override { return m_.Running(pid); }
  Result<int> Start(const StartedFunc& started) const override { return m_.Start(started); }
  base::Status Stop(int pid, std::string_view fingerprint) const override { return m_.Stop(pid, fingerprint); }

 private:
  ipv6packet::Manager m_;
};

// Removing the gateway address and withdrawing it are separate calls here, and neither triggers
// the other in this adapter; a full teardown has to make both. The three calls that take a context
// change the host, while the two queries take none.
class ipv6HostAdapter final : public ipv6HostService {
 public:
  explicit ipv6HostAdapter(const config::Config& cfg) : m_(macosipv6::New(cfg)) {}
  base::Status AddGateway(const Context& ctx) const override { return m_.AddGateway(ctx); }
  base::Status CheckGatewayAvailable() const override { return m_.CheckGatewayAvailable(); }
  Result<bool> NativeAvailable() const override { return m_.NativeAvailable(); }
  base::Status RemoveGateway(const Context& ctx) const override { return m_.RemoveGateway(ctx); }
  base::Status Withdraw(const Context& ctx) const override { return m_.Withdraw(ctx); }

 private:
  macosipv6::Manager m_;
};

}  // namespace

// These factories return a new adapter on each call, held through its interface, so the adapter
// classes can stay private to this file.
Ptr<localSystemProxyService> productionSystemProxy() { return std::make_shared<systemProxyAdapter>(); }
Ptr<localSystemDNSService> productionSystemDNS() { return std::make_shared<systemDNSAdapter>(); }
Ptr<ipv6PacketService> productionIPv6Packet(const config::Config& cfg, const runtime::Paths& paths) {
  return std::make_shared<ipv6PacketAdapter>(cfg, paths);
}
Ptr<ipv6HostService> productionIPv6Host(const config::Config& cfg) { return std::make_shared<ipv6HostAdapter>(cfg); }

// Lists names first and then looks each one up for its details. An interface can vanish in
// between, so the result may be shorter than the list of names; only a failure to get the list is
// an error.
Result<std::vector<base::NetInterface>> systemInterfaces() {
  struct if_nameindex* list = if_nameindex();
  // errno is read at once, before another library call can overwrite it.
  if (list == nullptr) return base::SyscallError("if_nameindex", errno);
  std::vector<std::string> names;
  // The array has no length: it ends with an entry whose index is 0 and whose name is null.
  for (struct if_nameindex* p = list; p->if_index != 0 && p->if_name != nullptr; ++p) names.emplace_back(p->if_name);
  // Freeing releases the name strings too, so they were copied before this. Doing it ahead of the
  // lookups leaves no later path on which the list could leak.
  if_freenameindex(list);
  std::vector<base::NetInterface> out;
  for (const std::string& name : names) {
    Result<base::NetInterface> iface = base::InterfaceByName(name);
    if (!iface.ok()) continue;  // gone between the two reads
    out.push_back(std::move(*iface));
  }
  return out;
}

// Fills the operations record with the real system. Tests replace the same fields with functions
// that act on a scripted machine, so code that calls the system directly instead of through this
// record would escape them.
gatewayDeps defaultGatewayDeps() {
  gatewayDeps d;
  // The cast is needed because the system's user id type is unsigned, while the record works with
  // int.
  d.geteuid = [] { return static_cast<int>(::geteuid()); };
  d.loadState = [](const std::string& path) { return runtime::LoadState(path); };
  d.saveState = [](const std::string& path, const runtime::State& s) { return runtime::SaveState(path, s); };
  d.removeState = [](const std::string& path) { return runtime::RemoveState(path); };
  d.ensure = [](const runtime::Paths& p) { return runtime::Ensure(p); };
  // The stated return type turns the pointer to the adapter into one to the interface. newMihomo
  // below needs none, as its factory already returns the interface pointer.
  d.newDHCP = [](const config::Config& cfg, const runtime::Paths& paths) -> Ptr<dhcpService> {
    return std::make_shared<dhcpAdapter>(cfg, paths);
  };
  d.newMihomo = [](const config::Config& cfg, const runtime::Paths& paths) { return productionMihomo(cfg, paths); };
  d.newPF = [](const config::Config& cfg, const runtime::Paths& paths) -> Ptr<pfService> {
    return std::make_shared<pfAdapter>(cfg, paths);
  };
  d.newSysctl = []() -> Ptr<sysctlService> { return std::make_shared<sysctlAdapter>(); };
  d.newLocalSystemProxy = productionSystemProxy;
  d.newLocalSystemDNS = productionSystemDNS;
  d.newIPv6Packet = productionIPv6Packet;
  d.newIPv6Host = productionIPv6Host;
  d.interfaces = systemInterfaces;
  d.interfaceByName = [](std::string_view name) { return base::InterfaceByName(name); };
  d.interfaceAddrs = [](const base::NetInterface& iface) { return base::InterfaceAddrs(iface); };
  d.probeReservationIP = probeReservationIPConflict;
  d.currentBoot = [] { return runtime::CurrentBootSession(); };
  d.processFingerprint = [](int pid) { return process::Fingerprint(pid); };
  d.processMatches = [](int pid, std::string_view fp) { return process::MatchesFingerprint(pid, fp); };
  // Called here, unlike the neighbouring entries: the factory returns the operation itself, and an
  // empty one, meaning no warm-up, is stored as such for the start to skip.
  d.warmTailscale = productionWarmTailscale();
  d.stopPrepared = productionStopPrepared;
  d.now = [] { return base::Now(); };
  return d;
}

// Asks through a temporary adapter built from the config alone, so no gateway manager or saved
// state is needed. A failed query comes back as an error, which callers must not take for "not
// loaded".
Result<bool> PFAnchorLoaded(const config::Config& cfg) {
  return pfAdapter(cfg, runtime::NewPaths(cfg)).Loaded();
}

}  // namespace nimbrel::gateway
