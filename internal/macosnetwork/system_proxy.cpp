/*
 * Points the web and secure web proxies of a macOS network service at a loopback port, and back
 * again, by running networksetup and parsing its text output. Prepare only reads: it maps the
 * interface to its service and returns a snapshot of the old settings. Enable takes that snapshot,
 * writes and reads back both endpoints, and turns to Restore when a later step fails. Callers must
 * prepare before enabling and keep the snapshot until it is restored, since nothing is remembered
 * here between calls.
 */
#include "internal/macosnetwork/system_proxy.h"

#include <cctype>

#include "internal/base/text.h"
#include "internal/macosnetwork/command.h"
#include "internal/macosnetwork/discovery.h"

namespace nimbrel::macosnetwork {
namespace {

using base::Errorf;
using base::Quote;
using base::Result;
using base::TrimSpace;
using runtime::SystemProxySetting;
using runtime::SystemProxySnapshot;

// Both ends are included, so 0 and 65536 are the nearest refusals. Restoring does not use this
// check, because a saved port may be 0.
bool ValidPort(int64_t port) { return port >= 1 && port <= 65535; }

base::Error PortError() { return base::New("local system proxy port must be between 1 and 65535"); }

Result<SystemProxySetting> readSystemProxySetting(const base::Context& ctx, const std::string& get,
                                                  const std::string& service) {
  auto out = runCommand(ctx, kNetworksetup, {get, service});
  if (!out) return out.error();
  return parseSystemProxySetting(*out);
}

Result<bool> readProxyFeatureEnabled(const base::Context& ctx, const std::string& get, const std::string& service) {
  auto out = runCommand(ctx, kNetworksetup, {get, service});
  if (!out) return out.error();
  return parseProxyFeatureEnabled(*out, get);
}

// Each value travels as its own argument, so an empty host still holds its place and the port
// cannot slide into it. The closing "off" says that the proxy needs no authentication.
base::Status setSystemProxyEndpoint(const base::Context& ctx, const std::string& set, const std::string& service,
                                    const std::string& host, int64_t port) {
  auto out = runCommand(ctx, kNetworksetup, {set, service, host, std::to_string(port), "off"});
  if (!out) return out.error();
  return {};
}

base::Status verifySystemProxyEndpoint(const base::Context& ctx, const std::string& get, const std::string& service,
                                       int64_t port) {
  auto s = readSystemProxySetting(ctx, get, service);
  if (!s) return s.error();
  if (s->Enabled && s->Server == kSystemProxyHost && s->Port == port && !s->Authenticated) return {};
  return Errorf("network service {} did not apply {} {}:{}", Quote(service), get, kSystemProxyHost, port);
}

base::Status restoreSystemProxySetting(const base::Context& ctx, const std::string& endpoint_cmd,
                                       const std::string& state_cmd, const std::string& service,
                                       const SystemProxySetting& saved) {
  // Checked before the first write, so a setting that cannot be put back in full is left as it
  // stands.
  if (saved.Authenticated) {
    return Errorf("cannot restore authenticated proxy settings for network service {} without credentials",
                  Quote(service));
  }
  // The take-over stored its own endpoint in the service; what was there before goes back even
  // when it was none, so no 127.0.0.1:<port> stays behind for a later switch-on to point at.
  if (auto st = setSystemProxyEndpoint(ctx, endpoint_cmd, service, saved.Server, saved.Port); !st) return st;
  // Must follow the endpoint write: networksetup turns a proxy on when its endpoint is set, so a
  // proxy saved as off would end up on if the two commands were swapped.
  auto out = runCommand(ctx, kNetworksetup, {state_cmd, service, saved.Enabled ? "on" : "off"});
  if (!out) return out.error();
  return {};
}

}  // namespace

// No value means the word was not recognised. That is kept apart from false so each parser can
// choose: a proxy setting fails on it, a feature state reads on to the next line.
std::optional<bool> parseProxyBool(std::string_view text) {
  std::string v = base::ToLowerASCII(TrimSpace(text));
  if (v == "1" || v == "on" || v == "yes" || v == "true") return true;
  if (v == "0" || v == "no" || v == "off" || v == "false") return false;
  return std::nullopt;
}

Result<SystemProxySetting> parseSystemProxySetting(std::string_view output) {
  SystemProxySetting s;
  bool found = false;
  for (const std::string& line : base::SplitLines(output)) {
    // Splits at the first colon only, so a server value with colons of its own stays whole. A
    // repeated key overwrites the earlier value.
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string_view key = TrimSpace(std::string_view(line).substr(0, colon));
    std::string_view value = TrimSpace(std::string_view(line).substr(colon + 1));
    if (key == "Enabled") {
      auto b = parseProxyBool(value);
      if (!b) return Errorf("unrecognized system proxy enabled value {}", Quote(value));
      s.Enabled = *b;
      found = true;
    } else if (key == "Server") {
      s.Server = std::string(value);
    } else if (key == "Port") {
      // A blank port reads as 0 rather than as a bad number, and Restore later writes that 0 back
      // beside the saved server.
      if (value.empty()) {
        s.Port = 0;
        continue;
      }
      auto port = base::ParseInt(value);
      if (!port) return Errorf("invalid system proxy port {}", Quote(value));
      s.Port = *port;
    } else if (key == "Authenticated Proxy Enabled") {
      auto b = parseProxyBool(value);
      if (!b) return Errorf("unrecognized authenticated proxy value {}", Quote(value));
      s.Authenticated = *b;
    }
  }
  // Server and port may be missing, the enabled state may not: without this check, unrelated
  // output would pass for a setting.
  if (!found) return base::New("system proxy output did not contain an enabled state");
  return s;
}

Result<bool> parseProxyFeatureEnabled(std::string_view output, std::string_view get_command) {
  for (const std::string& line : base::SplitLines(output)) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = base::ToLowerASCII(TrimSpace(std::string_view(line).substr(0, colon)));
    if (key != "enabled" && key.find("discovery") == std::string::npos) continue;
    if (auto b = parseProxyBool(std::string_view(line).substr(colon + 1))) return *b;
  }
  return Errorf("{} output did not contain a recognizable enabled state", get_command);
}

Result<SystemProxySnapshot> SystemProxy::Prepare(const base::Context& ctx, std::string_view iface,
                                                 int64_t port) const {
  if (base::IsBlank(iface)) return base::New("upstream interface is required");
  if (!ValidPort(port)) return PortError();
  auto service = NetworkServiceForInterface(ctx, iface);
  if (!service) return service.error();
  SystemProxySnapshot snap;
  snap.NetworkService = *service;
  snap.Interface = std::string(iface);
  auto http = readSystemProxySetting(ctx, "-getwebproxy", *service);
  if (!http) return http.error();
  snap.HTTP = *http;
  auto https = readSystemProxySetting(ctx, "-getsecurewebproxy", *service);
  if (!https) return https.error();
  snap.HTTPS = *https;
  auto autoconf = readProxyFeatureEnabled(ctx, "-getautoproxyurl", *service);
  if (!autoconf) return autoconf.error();
  snap.AutoConfigEnabled = *autoconf;
  auto discovery = readProxyFeatureEnabled(ctx, "-getproxyautodiscovery", *service);
  if (!discovery) return discovery.error();
  snap.AutoDiscoveryEnabled = *discovery;

  // Applies even when the proxy is off, because restoreSystemProxySetting refuses the same flag
  // and Enable would have overwritten the stored endpoint by then.
  if (snap.HTTP.Authenticated || snap.HTTPS.Authenticated) {
    return Errorf("network service {} has authenticated HTTP/HTTPS proxy settings that Nimbrel cannot restore "
                  "without credentials",
                  Quote(*service));
  }
  if (snap.HTTP.Enabled || snap.HTTPS.Enabled) {
    return Errorf("network service {} already has an active HTTP/HTTPS system proxy; disable it before enabling "
                  "Nimbrel coordination",
                  Quote(*service));
  }
  if (snap.AutoConfigEnabled || snap.AutoDiscoveryEnabled) {
    return Errorf("network service {} has active proxy auto-configuration or discovery; disable it before "
                  "enabling Nimbrel coordination",
                  Quote(*service));
  }
  return snap;
}

base::Status SystemProxy::Enable(const base::Context& ctx, const SystemProxySnapshot& snapshot, int64_t port) const {
  if (base::IsBlank(snapshot.NetworkService)) return base::New("system proxy snapshot is missing its network service");
  if (!ValidPort(port)) return PortError();
  const std::string& service = snapshot.NetworkService;
  // A failure here returns at once with no restore. After this write the service has changed, so
  // each later failure goes through Restore.
  if (auto st = setSystemProxyEndpoint(ctx, "-setwebproxy", service, kSystemProxyHost, port); !st) return st;
  base::Status st = setSystemProxyEndpoint(ctx, "-setsecurewebproxy", service, kSystemProxyHost, port);
  // Each check runs only while the status is still good, so the first failure is the one reported.
  if (st) st = verifySystemProxyEndpoint(ctx, "-getwebproxy", service, port);
  if (st) st = verifySystemProxyEndpoint(ctx, "-getsecurewebproxy", service, port);
  if (st) return {};
  return base::Join({st.error(), Restore(ctx, snapshot).error()});
}

base::Status SystemProxy::Restore(const base::Context& ctx, const SystemProxySnapshot& snapshot) const {
  if (base::IsBlank(snapshot.NetworkService)) return base::New("system proxy snapshot is missing its network service");
  // The second proxy is attempted whatever happens to the first, and the errors are gathered.
  // Stopping early would leave the secure web proxy on the loopback port.
  base::ErrorList errs;
  errs.Add(restoreSystemProxySetting(ctx, "-setwebproxy", "-setwebproxystate", snapshot.NetworkService, snapshot.HTTP)
               .error());
  errs.Add(restoreSystemProxySetting(ctx, "-setsecurewebproxy", "-setsecurewebproxystate", snapshot.NetworkService,
                                     snapshot.HTTPS)
               .error());
  return errs.Joined();
}

}  // namespace nimbrel::macosnetwork
