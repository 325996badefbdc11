// Who is using the gateway right now: the proxy core's connections counted per LAN device, with byte
// rates between two readings, the dominant egress chain and the addresses seen; plus the rules that
// tell the Mac's own connections from forwarded LAN traffic and from the IPv6 packet path.
//
// The core's connection list does not say whose a connection is. LAN devices' forwarded traffic and
// the Mac's own TUN traffic both arrive on the core's system TUN inbound; only the source address
// separates them (the TUN interface's own addresses are the Mac's). IPv6 traffic of LAN devices comes
// through the packet listener "nimbrel-ipv6" and carries the device id as inbound user.
//
// Everything here works on its arguments only, except trafficRateSampler, which holds the counters of
// the previous reading under its own mutex; it is safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/json.h"
#include "internal/base/result.h"
#include "internal/base/text.h"
#include "internal/config/config.h"
#include "internal/device/bundle.h"
#include "internal/device/leases.h"
#include "internal/macosnetwork/discovery.h"
#include "internal/mihomo/api/connections_client.h"
#include "internal/mihomo/api/rest_client.h"
#include "internal/runtime/paths.h"

namespace nimbrel::controlapi {

// ---- Address rules and connection classes ------------------------------------------------------

// Canonical address text of an address, "host:port" or "[v6%zone]:port"; empty when it is none.
std::string normalizeTrafficIP(std::string_view text);
// The one text of a MAC address that rows are matched by: a registered "AA-BB-CC-DD-EE-01" and a
// leased "aa:bb:cc:dd:ee:01" are one device. A text that is not a 6-byte MAC is only lower-cased.
std::string normalizeTrafficMAC(std::string_view text);
// An IPv4 host of the LAN other than the gateway, its network and broadcast addresses.
bool sameLANSourceIPv4(std::string_view address, std::string_view gateway, int prefixLen);
bool isLoopbackIP(std::string_view text);

// A metadata value when it is a text, trimmed; else empty.
std::string metadataString(const mihomo::ConnectionMetadata& metadata, std::string_view key);

// "tun", "explicit_proxy" or "other".
std::string localConnectionTransport(const mihomo::Connection& c);
bool isSystemTUNConnection(const mihomo::Connection& c);
bool hasDownstreamInboundIdentity(const mihomo::Connection& c);
// The device id of an IPv6 packet-path connection, else empty.
std::string packetTrafficDevice(const mihomo::Connection& c);
// "ipv4", "ipv6" or "unknown".
std::string connectionSourceFamily(const mihomo::Connection& c);

// The metadata the classifiers read, taken out of a connection once: an aggregation asks several
// questions of every connection.
struct connectionFacts {
  std::string source;     // normalised "sourceIP"
  std::string transport;  // localConnectionTransport
  std::string inboundName;
  std::string inboundUser;

  static connectionFacts Of(const mihomo::Connection& c);
  bool systemTUN() const;
  bool downstream() const;
  std::string packetDevice() const;
};

// What the Mac's own addresses are: its LAN address and, while the core's TUN is on, the addresses of
// the TUN interface.
struct gatewayLocalIdentity {
  std::string gatewayIP;
  bool tunEnabled = false;
  std::unordered_set<std::string> tunSources;

  bool matches(const mihomo::Connection& c) const;
  bool matches(const connectionFacts& f) const;
};

gatewayLocalIdentity newGatewayLocalIdentity(std::string_view gatewayAddress, const mihomo::TUNRuntimeState& tun);

using FetchTUNRuntimeFunc =
    std::function<base::Result<mihomo::TUNRuntimeState>(const base::Context&, const config::Config&)>;

struct identityResult {
  gatewayLocalIdentity identity;  // usable also beside an error
  base::Error err;
};
// Reads the core's TUN state only when some connection came in through the system TUN without a LAN
// device identity: only then can a TUN connection be the Mac's own.
identityResult fetchGatewayLocalIdentity(const base::Context& ctx, const config::Config& cfg,
                                         const mihomo::ConnectionsSnapshot& snapshot,
                                         const FetchTUNRuntimeFunc& fetchTUN);

// ---- Traffic records ----------------------------------------------------------------------------

struct TrafficRates {
  int64_t Upload = 0;
  int64_t Download = 0;
};

struct DeviceTrafficTotals {
  int64_t Devices = 0;
  int64_t ActiveConnections = 0;
  int64_t Upload = 0;
  int64_t Download = 0;
  int64_t UploadRate = 0;
  int64_t DownloadRate = 0;
};

struct DeviceTraffic {
  std::string Key;
  std::string DeviceID;
  std::vector<std::string> Addresses;
  std::string ConfigurationState;
  std::string Name;
  std::string Hostname;
  std::string IP;
  std::string MAC;
  bool Online = false;
  int64_t ActiveConnections = 0;
  int64_t Upload = 0;
  int64_t Download = 0;
  int64_t UploadRate = 0;
  int64_t DownloadRate = 0;
  std::string PrimaryEgress;
  std::string IdentitySource;
  std::string Transport;
  std::string GatewayTarget;
  bool IPv6Blocked = false;

  int32_t slot = -1;  // not serialised: the owner slot of the row (see DeviceTrafficResponse)
};

inline constexpr std::string_view kGatewayLocalKey = "gateway-local";
inline constexpr std::string_view kUnclassifiedKey = "unclassified";
inline constexpr std::string_view kUpstreamRouterEgress = "主路由直连";

struct DeviceTrafficResponse {
  int64_t SchemaVersion = 0;
  std::string Revision;
  base::Time SampledAt = base::kZeroTime;
  std::string Scope;
  DeviceTraffic GatewayLocal;
  std::vector<DeviceTraffic> Devices;
  DeviceTrafficTotals Totals;
  TrafficRates GatewayRates;
  int64_t UnidentifiedDeviceConnections = 0;
  int64_t UnclassifiedConnections = 0;
  int64_t UnmatchedConnections = 0;
  std::string ConnectionError;
  std::string InventoryError;
  DeviceTrafficTotals GatewayTotals;
  DeviceTraffic Unclassified;

  // Not serialised. Each connection of the snapshot, in snapshot order, names the row it was counted
  // on by slot: 0 "gateway-local", 1 "unclassified", 2.. the device rows in the order they were made
  // (rows keep their slot through sorting). ownerKeys gives each slot's key.
  std::vector<int32_t> connectionOwners;
  std::vector<std::string> ownerKeys;
  std::vector<TrafficRates> connectionRates;

  std::string_view ownerKey(size_t connection) const;
};

struct ObservedDevice {
  std::string IP;
  std::string MAC;
  int64_t ActiveConnections = 0;
  bool NeighborObserved = false;
  friend bool operator==(const ObservedDevice&, const ObservedDevice&) = default;
};

base::Json ToJson(const TrafficRates& r);
base::Json ToJson(const DeviceTrafficTotals& t);
base::Json ToJson(const DeviceTraffic& d);
base::Json ToJson(const DeviceTrafficResponse& r);
base::Json ToJson(const ObservedDevice& d);

// ---- Aggregation --------------------------------------------------------------------------------

// One lease per client (MAC, else address): online beats offline, then the later expiry.
std::vector<device::Client> selectCurrentLeases(const std::vector<device::Client>& leases);

// The chain entries joined with " → ".
std::string connectionEgress(const std::vector<std::string>& chains);

// Counts every connection on exactly one row; rates stay zero until annotate.
DeviceTrafficResponse aggregateDeviceTrafficWithPolicy(const std::vector<device::Client>& leases,
                                                       const device::PolicySet& policy,
                                                       const mihomo::ConnectionsSnapshot& snapshot,
                                                       const gatewayLocalIdentity& identity, int prefixLen,
                                                       bool observeLAN);

// Sums per-connection rates onto the rows that own the connections and into the totals.
void applyConnectionRates(DeviceTrafficResponse& response, std::vector<TrafficRates> rates);

// Byte rates between two successive readings of the core.
class trafficRateSampler {
 public:
  // Fills every rate of the response from the counters' growth since the previous reading (none on
  // the first reading, after reset, or more than 15 s later) and remembers this reading.
  void annotate(DeviceTrafficResponse& response, const mihomo::ConnectionsSnapshot& snapshot, base::Time sampledAt);
  void reset();

 private:
  struct counters {
    int64_t upload = 0;
    int64_t download = 0;
  };
  std::mutex mu_;
  base::Time sampledAt_ = base::kZeroTime;
  std::unordered_map<std::string, counters> connections_;
};

// Registered names of the policy's devices by MAC, every spelling of a MAC ("AA-BB-…", "aa:bb:…")
// brought to one (normalizeTrafficMAC), so a lease and a traffic row find the same device.
std::unordered_map<std::string, std::string> registeredDeviceNames(const device::PolicySet& policy);
void annotateRegisteredDeviceNames(DeviceTrafficResponse& response, const device::PolicySet& policy);
void annotateRegisteredLeaseNames(std::vector<device::Client>& leases, const device::PolicySet& policy);

// LAN hosts seen in traffic or in the neighbour table, busiest first.
std::vector<ObservedDevice> observedLANDevices(const mihomo::ConnectionsSnapshot& snapshot,
                                               const std::vector<macosnetwork::Neighbor>& neighbors,
                                               std::string_view gatewayAddress, int prefixLen,
                                               const std::vector<device::ManagedDevice>& managed);

// The applied policy when the runtime state record names it and the snapshot verifies with exactly
// that digest; nothing otherwise.
std::optional<device::PolicyBundle> loadAppliedDevicePolicyBundle(const runtime::Paths& paths);

}  // namespace nimbrel::controlapi
