// nimctl: the operator's command line for the gateway. One invocation runs one command word and ends
// with 0 (done), 1 (failed) or 2 (usage). Output is human text on standard output, or with
// "--format json" one JSON document; failures are one line (or a JSON error record) on standard error.
//
// The commands reach the gateway library, the doctor, the configuration renderer and the proxy core
// client only through the package-level operations below. bindOperations() points them at the real
// packages at start; tests replace them with fakes. The tool is single-threaded and keeps no state of
// its own: the lifecycle lock taken inside the lifecycle entry points is its only coordination.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/json.h"
#include "internal/base/result.h"
#include "internal/config/config.h"
#include "internal/device/bundle.h"
#include "internal/device/leases.h"
#include "internal/mihomo/api/connections_client.h"
#include "internal/mihomo/compose/local_routing_mode.h"
#include "internal/mihomo/api/rest_client.h"
#include "internal/runtime/paths.h"

namespace nimbrel::nimctl {

// ---- Records of the neighbouring packages, as the tool sees them ----------------------------------

// The gateway status: its JSON record (an object, keys in the status record's order) and its text.
struct gatewayStatus {
  base::Json record = base::Json::object();
  std::string text;
};

// The status record of a gateway whose status could not be read: every field at its zero value.
gatewayStatus emptyGatewayStatus();

// The tool's view of the gateway manager. The commands use only Status; the lifecycle commands go
// through the path-taking operations, which load the configuration and take the lock themselves.
class gatewayManager {
 public:
  virtual ~gatewayManager() = default;
  virtual base::Status Reload(const base::Context& ctx) = 0;
  virtual base::Status RestartMihomo(const base::Context& ctx) = 0;
  virtual base::Status Start(const base::Context& ctx) = 0;
  virtual base::Result<gatewayStatus> Status(const base::Context& ctx) = 0;
  virtual base::Status Stop(const base::Context& ctx) = 0;
};

struct doctorCheck {
  std::string name;
  bool ok = false;
  std::string message;
};

// A doctor run: its checks and their text.
struct doctorReport {
  std::vector<doctorCheck> checks;
  std::string text;
};


// ---- Replaceable operations ----------------------------------------------------------------------

using ConfigAction = std::function<base::Status(const base::Context&, const std::string& path)>;
extern ConfigAction startGatewayConfig;
extern ConfigAction stopGatewayConfig;
extern ConfigAction reloadGatewayConfig;
extern ConfigAction restartMihomoConfig;
extern std::function<std::shared_ptr<gatewayManager>(const config::Config&)> newGatewayManager;
extern std::function<base::Result<std::vector<mihomo::ProxyGroup>>(const base::Context&, const config::Config&)>
    fetchProxyGroups;
extern std::function<base::Status(const base::Context&, const config::Config&, const std::string& group,
                                  const std::string& policy)>
    selectProxyGroup;
extern std::function<base::Result<mihomo::LocalRoutingSnapshot>(const base::Context&, const config::Config&)>
    fetchLocalRouting;
extern std::function<base::Result<mihomo::LocalRoutingSnapshot>(const base::Context&, const config::Config&,
                                                        const std::string& mode, const std::string& policy)>
    setLocalRouting;
extern std::function<base::Result<mihomo::ConnectionsSnapshot>(const base::Context&, const config::Config&)>
    fetchConnections;
extern std::function<base::Result<mihomo::ProvidersSnapshot>(const base::Context&, const config::Config&)>
    fetchProviders;
extern std::function<base::Result<mihomo::ProxyProvider>(const base::Context&, const config::Config&,
                                                         const std::string& name)>
    updateProxyProvider;
// The doctor, the configuration renderer and the proxy core's configuration test.
extern std::function<doctorReport(const config::Config&)> runDoctor;
extern std::function<base::Result<std::string>(const config::Config&)> renderMihomoConfig;
extern std::function<base::Status(const config::Config&, const runtime::Paths&)> validateMihomoConfig;

// Points every operation above at the real packages.
void bindOperations();

// ---- The command line ----------------------------------------------------------------------------

inline constexpr std::string_view kDefaultConfigPath = "examples/config.example.yaml";

int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

std::string usageText();
int writeJSONExit(const base::Json& value, std::ostream& out, std::ostream& err);
int writeErrorExit(std::ostream& err, const std::string& command, bool json, int code, const std::string& label,
                   const base::Error& cause);
int writeErrorMessageExit(std::ostream& err, const std::string& command, bool json, int code,
                          const std::string& message);

base::Json doctorJSON(const doctorReport& report);
bool doctorHealthy(const doctorReport& report);

// ---- Status snapshot, leases and logs ------------------------------------------------------------

struct logFile {
  std::string name;
  std::string path;
  bool exists = false;
  std::vector<std::string> lines;
  std::string error;
};

struct tailResult {
  std::vector<std::string> lines;
  bool exists = false;
  base::Error err;
};

tailResult tailFile(const std::string& path, int64_t limit);
std::vector<logFile> recentLogFiles(int64_t tail, const runtime::Paths& paths);
std::string formatRecentLogs(const std::vector<logFile>& files);
base::Json logsJSON(const runtime::Paths& paths, const std::vector<logFile>& recent);

struct leasesSnapshotRecord {
  std::vector<device::Client> clients;
  std::string error;
};
leasesSnapshotRecord leasesSnapshot(const std::string& leaseFile);

struct mihomoSnapshotRecord {
  std::string apiAddr;
  bool policiesAvailable = false;
  std::vector<mihomo::ProxyGroup> groups;
  std::string policiesError;
  bool connectionsAvailable = false;
  mihomo::ConnectionsSnapshot connections;
  std::string connectionsError;
  bool providersAvailable = false;
  mihomo::ProvidersSnapshot providers;
  std::string providersError;
};
mihomoSnapshotRecord mihomoSnapshot(const base::Context& ctx, const config::Config& cfg);

struct snapshotRecord {
  gatewayStatus status;
  std::string statusError;
  doctorReport doctor;
  leasesSnapshotRecord leases;
  runtime::Paths paths;
  std::vector<logFile> recent;
  mihomoSnapshotRecord mihomo;
};
snapshotRecord buildSnapshot(const base::Context& ctx, gatewayManager& manager, int64_t tail,
                             const config::Config& cfg);
base::Json snapshotJSON(const snapshotRecord& s);
std::string formatSnapshot(const snapshotRecord& s);

// ---- Devices, policies and local routing ---------------------------------------------------------

base::Result<device::PolicyBundle> loadConfiguredPolicyBundle(const config::Config& cfg);
base::Result<device::PolicyBundle> loadAppliedPolicyBundle(const config::Config& cfg);
base::Result<std::vector<base::Json>> configuredDevices(const config::Config& cfg);
std::optional<device::Client> selectLease(const std::vector<device::Client>& leases, const std::string& expected);
bool ipv4InDHCPRange(const std::string& ip, const std::string& first, const std::string& last);
uint32_t parseIPv4Uint32(const std::string& text);
// The names alone: a blank group or policy is refused before the core is asked anything.
base::Status validateSelectionArguments(const std::string& group, const std::string& policy);
base::Status validatePolicySelection(const std::vector<mihomo::ProxyGroup>& groups, const std::string& group,
                                     const std::string& policy);
std::string formatProxyGroups(const std::vector<mihomo::ProxyGroup>& groups);
std::string formatConfiguredDevices(const std::vector<base::Json>& devices);
std::string formatLocalRouting(const mihomo::LocalRoutingSnapshot& s);

// ---- Connections and providers -------------------------------------------------------------------

std::string formatConnections(int64_t uploadTotal, int64_t downloadTotal,
                              const std::vector<mihomo::Connection>& connections);
std::string connectionTarget(const base::Json& metadata);
std::string stringMetadata(const base::Json& metadata, const std::string& key);
std::string formatProviders(const std::vector<mihomo::ProxyProvider>& proxies,
                            const std::vector<mihomo::RuleProvider>& rules);

}  // namespace nimbrel::nimctl
