/*
 * Attributes the connections of a mihomo snapshot to devices and turns the result into traffic
 * totals, rates and JSON. Aggregation builds rows from leases, policy devices and, if asked,
 * observed hosts, then gives each connection exactly one owner slot. Slots outlive the final
 * sorting of rows, which lets the rate step add per-connection rates to the right row afterwards.
 * Rates come from a mutex-guarded sampler that compares byte counters with the previous snapshot,
 * so it needs two samples before it can report anything above zero. Separate helpers put
 * registered names on rows and leases and list the hosts observed on the LAN.
 */
#include <algorithm>
#include <cmath>
#include <map>

#include "internal/base/netaddr.h"
#include "internal/controlapi/devices/traffic.h"
#include "internal/lan/scope.h"
#include "internal/runtime/state.h"

namespace nimbrel::controlapi {
namespace {

// The first two slots are reserved for the special rows, so the device row at index r has slot r +
// 2.
constexpr int32_t kGatewayLocalSlot = 0;
constexpr int32_t kUnclassifiedSlot = 1;
// Stored in the lookup maps in place of a row index. The entry stays present, so a later lookup
// sees that the key is taken yet cannot be resolved; it must be checked before being used as an
// index.
constexpr int32_t kAmbiguous = -1;


// Clamps a negative counter to zero so that it cannot reduce a sum.
int64_t nonnegativeBytes(int64_t v) { return v < 0 ? 0 : v; }

void addTrafficAddress(DeviceTraffic& row, const std::string& address) {
  if (address.empty()) return;
  if (std::find(row.Addresses.begin(), row.Addresses.end(), address) != row.Addresses.end()) return;
  row.Addresses.push_back(address);
}

// An online lease beats an offline one, then the later expiry; on a tie the one already kept stays.
bool preferTrafficLease(const device::Client& candidate, const device::Client& kept) {
  if (candidate.Online != kept.Online) return candidate.Online;
  return candidate.ExpiresAt > kept.ExpiresAt;
}

struct egressUsage {
  int64_t connections = 0;
  int64_t bytes = 0;
};
using egressTable = std::unordered_map<std::string, egressUsage>;

// Picks the chain with the most bytes, then the most connections, then the smaller text. With A at
// 500 bytes over one connection and B at 500 bytes over three, B wins. The last tie-break matters
// because the map has no fixed iteration order, and without it equal entries could swap between
// samples.
std::string primaryEgress(const egressTable& usage) {
  const std::string* best = nullptr;
  egressUsage bestUsage;
  for (const auto& [text, u] : usage) {
    bool better = best == nullptr || u.bytes > bestUsage.bytes ||
                  (u.bytes == bestUsage.bytes &&
                   (u.connections > bestUsage.connections || (u.connections == bestUsage.connections && text < *best)));
    if (better) {
      best = &text;
      bestUsage = u;
    }
  }
  return best == nullptr ? "" : *best;
}

// Uses the strongest identity the row has: the policy ID, then the MAC, then the address. The
// prefixes keep the three kinds from colliding, and a row with an ID or MAC keeps its key when its
// address changes.
std::string trafficDeviceKey(const DeviceTraffic& row) {
  if (!row.DeviceID.empty()) return "device:" + row.DeviceID;
  if (!row.MAC.empty()) return "lease:" + row.MAC;
  return "ip:" + row.IP;
}

// The LAN test of leases, devices and sources, with the scope built once for the whole aggregation.
class lanFilter {
 public:
  lanFilter(std::string_view gatewayIP, int prefixLen) : gatewayIP_(gatewayIP) {
    // When no scope can be built, usableHost refuses every address. If a gateway address was
    // given, keep then refuses them all too; if it was empty, keep accepts any non-empty address.
    if (auto s = lan::NewScope(gatewayIP, prefixLen)) scope_ = *s;
  }
  bool filtering() const { return !gatewayIP_.empty(); }
  // sameLANSourceIPv4 of a normalised address.
  bool usableHost(const std::string& address) const {
    if (!scope_) return false;
    auto ip = base::ParseIP(address);
    if (!ip || !ip->To4()) return false;
    // The gateway's own address is not counted as a LAN host, so it never gets an observed row.
    if (*ip->To4() == scope_->Gateway) return false;
    return scope_->UsableHost(ip);
  }
  // A lease or device address is kept when it is an address and, once the gateway is known, a LAN host.
  bool keep(const std::string& address) const { return !address.empty() && (!filtering() || usableHost(address)); }

 private:
  std::string gatewayIP_;
  std::optional<lan::Scope> scope_;
};

}  // namespace

// Maps a connection's index in the snapshot to its owner's key, or to an empty view when the index
// or slot is out of range. The view points into ownerKeys and is valid only while that vector is
// left unchanged.
std::string_view DeviceTrafficResponse::ownerKey(size_t connection) const {
  if (connection >= connectionOwners.size()) return "";
  int32_t slot = connectionOwners[connection];
  if (slot < 0 || static_cast<size_t>(slot) >= ownerKeys.size()) return "";
  return ownerKeys[static_cast<size_t>(slot)];
}

// Keeps one lease per MAC, or per address when the MAC does not normalise. A better lease
// overwrites the kept one in place, so the output follows the order in which identities first
// appear.
std::vector<device::Client> selectCurrentLeases(const std::vector<device::Client>& leases) {
  std::unordered_map<std::string, size_t> byIdentity;
  std::vector<device::Client> out;
  for (const device::Client& lease : leases) {
    std::string identity = normalizeTrafficMAC(lease.MAC);
    if (identity.empty()) identity = "ip:" + normalizeTrafficIP(lease.IP);
    auto [it, fresh] = byIdentity.try_emplace(identity, out.size());
    if (fresh) {
      out.push_back(lease);
    } else if (preferTrafficLease(lease, out[it->second])) {
      out[it->second] = lease;
    }
  }
  return out;
}

// Joins the chain entries in the order given, trimming each and skipping blanks: {"Group", " ",
// "Node"} becomes "Group → Node". An empty result means there is no egress to count.
std::string connectionEgress(const std::vector<std::string>& chains) {
  std::string out;
  for (const std::string& entry : chains) {
    std::string_view e = base::TrimSpace(entry);
    if (e.empty()) continue;
    if (!out.empty()) out += " → ";
    out += e;
  }
  return out;
}

// Runs numbered steps whose order matters: leases come first, policy devices attach to them, and
// observed hosts fill the remaining addresses. No row may be added once slots are assigned.
// observeLAN turns on the observed rows and also loosens how a policy device without a MAC is
// matched.
DeviceTrafficResponse aggregateDeviceTrafficWithPolicy(const std::vector<device::Client>& leases,
                                                       const device::PolicySet& policy,
                                                       const mihomo::ConnectionsSnapshot& snapshot,
                                                       const gatewayLocalIdentity& identity, int prefixLen,
                                                       bool observeLAN) {
  DeviceTrafficResponse out;
  lanFilter lan(identity.gatewayIP, prefixLen);
  std::vector<DeviceTraffic> rows;
  std::unordered_map<std::string, int32_t> byAddress;  // row index or kAmbiguous
  std::unordered_map<std::string, int32_t> byDevice;

  // 1. Lease rows.
  for (const device::Client& lease : selectCurrentLeases(leases)) {
    std::string address = normalizeTrafficIP(lease.IP);
    if (!lan.keep(address)) continue;
    DeviceTraffic row;
    row.IdentitySource = "dhcp_lease";
    row.Hostname = lease.Hostname;
    row.IP = address;
    row.MAC = normalizeTrafficMAC(lease.MAC);
    row.Online = lease.Online;
    row.Addresses = {address};
    auto [it, fresh] = byAddress.try_emplace(address, static_cast<int32_t>(rows.size()));
    // Two leases on one address both keep their rows, but connections from that address are
    // credited to neither and end up unclassified.
    if (!fresh) it->second = kAmbiguous;
    rows.push_back(std::move(row));
  }

  // 2. Devices of the policy.
  for (const device::ManagedDevice& d : policy.Devices) {
    std::string address = normalizeTrafficIP(d.IPv4);
    if (!lan.keep(address)) continue;
    std::string mac = normalizeTrafficMAC(d.MAC);
    int32_t index;
    if (auto it = byAddress.find(address); it != byAddress.end()) {
      // With several leases claiming the address there is no single row to attach to, so the
      // device is left out.
      if (it->second == kAmbiguous) continue;
      const DeviceTraffic& found = rows[static_cast<size_t>(it->second)];
      // A device with a MAC joins an existing row only if the MACs are equal. One without a MAC
      // joins a row that has none, or any unambiguous row at that address when the LAN is being
      // observed.
      if (mac.empty()) {
        if (!observeLAN && !found.MAC.empty()) continue;
      } else if (found.MAC != mac) {
        continue;
      }
      index = it->second;
    } else {
      DeviceTraffic row;
      row.IdentitySource = "registered_static";
      row.IP = address;
      row.MAC = mac;
      row.Addresses = {address};
      index = static_cast<int32_t>(rows.size());
      byAddress.emplace(address, index);
      rows.push_back(std::move(row));
    }
    // The reference is taken only here because the push_back above may move the rows in memory.
    DeviceTraffic& row = rows[static_cast<size_t>(index)];
    row.Name = device::DisplayName(d);
    row.DeviceID = d.ID;
    row.ConfigurationState = "applied";
    row.GatewayTarget = device::EffectiveGatewayTarget(d.GatewayTarget);
    // This index serves downstream connections, which are looked up by device ID rather than by
    // address. An ID that occurs twice becomes ambiguous, so its downstream traffic is not
    // credited to either row.
    if (!d.ID.empty() && device::normalizedMAC(d.MAC)) {
      auto [it, fresh] = byDevice.try_emplace(d.ID, index);
      if (!fresh) it->second = kAmbiguous;
    }
  }

  // The per-connection facts every later step needs, worked out once.
  const size_t n = snapshot.Connections.size();
  std::vector<connectionFacts> facts(n);
  std::vector<uint8_t> local(n), downstream(n);
  for (size_t i = 0; i < n; ++i) {
    facts[i] = connectionFacts::Of(snapshot.Connections[i]);
    local[i] = identity.matches(facts[i]);
    downstream[i] = facts[i].downstream();
  }

  // 3. Hosts seen only in traffic.
  if (observeLAN) {
    for (size_t i = 0; i < n; ++i) {
      if (local[i] || downstream[i]) continue;
      const std::string& source = facts[i].source;
      // Ambiguous addresses are also present in the map, so no observed row is made for them and
      // their connections stay unclassified.
      if (!lan.usableHost(source) || byAddress.contains(source)) continue;
      DeviceTraffic row;
      row.IdentitySource = "observed_traffic";
      row.IP = source;
      row.Online = true;
      row.Addresses = {source};
      byAddress.emplace(source, static_cast<int32_t>(rows.size()));
      rows.push_back(std::move(row));
    }
  }

  // 4, 5. Keys, slots and the two special rows.
  out.ownerKeys.reserve(rows.size() + 2);
  out.ownerKeys.emplace_back(kGatewayLocalKey);
  out.ownerKeys.emplace_back(kUnclassifiedKey);
  for (size_t r = 0; r < rows.size(); ++r) {
    rows[r].Key = trafficDeviceKey(rows[r]);
    rows[r].slot = static_cast<int32_t>(r + 2);
    out.ownerKeys.push_back(rows[r].Key);
  }
  DeviceTraffic& gw = out.GatewayLocal;
  gw.Key = kGatewayLocalKey;
  gw.IdentitySource = "gateway_local";
  gw.Transport = "none";
  gw.IP = identity.gatewayIP;
  gw.slot = kGatewayLocalSlot;
  DeviceTraffic& un = out.Unclassified;
  un.Key = kUnclassifiedKey;
  un.IdentitySource = "unclassified";
  un.slot = kUnclassifiedSlot;

  // 6. Attribution.
  std::vector<egressTable> egress(rows.size() + 2);
  bool localTUN = false, localProxy = false;
  out.connectionOwners.resize(n);
  for (size_t i = 0; i < n; ++i) {
    const mihomo::Connection& c = snapshot.Connections[i];
    int32_t slot = kUnclassifiedSlot;
    // Gateway-local traffic is tested first, then downstream, then the source address. A
    // downstream connection whose device is unknown or ambiguous stays unclassified and is not
    // retried by address.
    if (local[i]) {
      slot = kGatewayLocalSlot;
      localTUN = localTUN || facts[i].transport == "tun";
      localProxy = localProxy || facts[i].transport == "explicit_proxy";
    } else if (downstream[i]) {
      if (auto it = byDevice.find(facts[i].packetDevice()); it != byDevice.end() && it->second != kAmbiguous)
        slot = it->second + 2;
    } else if (auto it = byAddress.find(facts[i].source); it != byAddress.end() && it->second != kAmbiguous) {
      slot = it->second + 2;
    }
    DeviceTraffic& row = slot == kGatewayLocalSlot ? gw : slot == kUnclassifiedSlot ? un : rows[static_cast<size_t>(slot - 2)];
    out.connectionOwners[i] = slot;
    int64_t up = nonnegativeBytes(c.Upload), down = nonnegativeBytes(c.Download);
    row.ActiveConnections++;
    // Live traffic marks the row online, even when its lease says otherwise.
    row.Online = true;
    row.Upload += up;
    row.Download += down;
    addTrafficAddress(row, facts[i].source);
    out.GatewayTotals.Upload += up;
    out.GatewayTotals.Download += down;
    if (std::string e = connectionEgress(c.Chains); !e.empty()) {
      // Usage is kept per full chain text, so two chains that end in the same node but pass
      // through different groups are counted apart.
      egressUsage& u = egress[static_cast<size_t>(slot)][e];
      u.connections++;
      u.bytes += up + down;
    }
  }

  // 7, 8. Primary egress, address order, the Mac's transport.
  for (DeviceTraffic& row : rows) {
    row.PrimaryEgress = primaryEgress(egress[static_cast<size_t>(row.slot)]);
    std::sort(row.Addresses.begin(), row.Addresses.end());
    // The label is only a fallback: a chain actually seen in the device's connections takes
    // precedence over it.
    if (row.GatewayTarget == device::kGatewayTargetUpstreamRouter && row.PrimaryEgress.empty())
      row.PrimaryEgress = kUpstreamRouterEgress;
  }
  gw.PrimaryEgress = primaryEgress(egress[kGatewayLocalSlot]);
  un.PrimaryEgress = primaryEgress(egress[kUnclassifiedSlot]);
  if (localTUN && localProxy) {
    gw.Transport = "tun_and_explicit_proxy";
  } else if (localTUN) {
    gw.Transport = "tun";
  } else if (localProxy) {
    // "other" means there are active connections but none by either known transport; with no
    // connections at all the value stays "none".
    gw.Transport = "explicit_proxy";
  } else if (gw.ActiveConnections > 0) {
    gw.Transport = "other";
  }

  // 9. Busiest first.
  std::stable_sort(rows.begin(), rows.end(), [](const DeviceTraffic& a, const DeviceTraffic& b) {
    if (a.ActiveConnections != b.ActiveConnections) return a.ActiveConnections > b.ActiveConnections;
    if (a.Online != b.Online) return a.Online;
    if (a.Hostname != b.Hostname) return a.Hostname < b.Hostname;
    return a.Key < b.Key;
  });

  // 10. Totals.
  out.Totals.Devices = static_cast<int64_t>(rows.size());
  // Totals covers device rows only. With ten connections, two of them gateway-local and one
  // unclassified, Totals counts seven, UnmatchedConnections three and GatewayTotals ten.
  for (const DeviceTraffic& row : rows) {
    out.Totals.ActiveConnections += row.ActiveConnections;
    out.Totals.Upload += row.Upload;
    out.Totals.Download += row.Download;
    if (row.IdentitySource == "observed_traffic") out.UnidentifiedDeviceConnections += row.ActiveConnections;
  }
  out.UnclassifiedConnections = un.ActiveConnections;
  out.UnmatchedConnections = gw.ActiveConnections + un.ActiveConnections;
  out.GatewayTotals.Devices = 0;
  out.GatewayTotals.ActiveConnections = static_cast<int64_t>(n);
  out.Devices = std::move(rows);
  return out;
}

// Expects rates in the same order as the snapshot's connections, since index i is used for both
// the rate and its owner. Row rates are added to and not cleared first, so the rows must come in
// with zero rates, and a response should pass through here once.
void applyConnectionRates(DeviceTrafficResponse& response, std::vector<TrafficRates> rates) {
  // Pointers are gathered by slot because Devices is already sorted. They stay valid only as long
  // as Devices is not resized.
  std::vector<DeviceTraffic*> bySlot(response.ownerKeys.size(), nullptr);
  auto place = [&](DeviceTraffic& row) {
    if (row.slot >= 0 && static_cast<size_t>(row.slot) < bySlot.size()) bySlot[static_cast<size_t>(row.slot)] = &row;
  };
  place(response.GatewayLocal);
  place(response.Unclassified);
  for (DeviceTraffic& row : response.Devices) place(row);
  response.GatewayRates = {};
  for (size_t i = 0; i < rates.size(); ++i) {
    const TrafficRates& r = rates[i];
    if (r.Upload == 0 && r.Download == 0) continue;
    response.GatewayRates.Upload += r.Upload;
    response.GatewayRates.Download += r.Download;
    // A rate without a matching owner still counts towards the gateway as a whole, but reaches no
    // row.
    if (i >= response.connectionOwners.size()) continue;
    int32_t slot = response.connectionOwners[i];
    if (slot < 0 || static_cast<size_t>(slot) >= bySlot.size() || bySlot[static_cast<size_t>(slot)] == nullptr) continue;
    bySlot[static_cast<size_t>(slot)]->UploadRate += r.Upload;
    bySlot[static_cast<size_t>(slot)]->DownloadRate += r.Download;
  }
  response.Totals.UploadRate = 0;
  response.Totals.DownloadRate = 0;
  for (const DeviceTraffic& row : response.Devices) {
    response.Totals.UploadRate += row.UploadRate;
    response.Totals.DownloadRate += row.DownloadRate;
  }
  response.GatewayTotals.UploadRate = response.GatewayRates.Upload;
  response.GatewayTotals.DownloadRate = response.GatewayRates.Download;
  // Moved last, since the loop above still reads from the vector.
  response.connectionRates = std::move(rates);
}

// Computes rates against the previous sample, writes them into the response, then makes this
// sample the new baseline. The lock covers the whole sequence, so two callers cannot mix their
// baselines. The snapshot must be the one the response was aggregated from, because rates and
// owners are matched by index.
void trafficRateSampler::annotate(DeviceTrafficResponse& response, const mihomo::ConnectionsSnapshot& snapshot,
                                  base::Time sampledAt) {
  std::lock_guard lock(mu_);
  const auto& conns = snapshot.Connections;
  // Built afresh from this snapshot, so connections that have closed drop out when it replaces the
  // old baseline.
  std::unordered_map<std::string, counters> current;
  current.reserve(conns.size());
  std::vector<std::string> ids(conns.size());
  for (size_t i = 0; i < conns.size(); ++i) {
    ids[i] = std::string(base::TrimSpace(conns[i].ID));
    if (ids[i].empty()) continue;
    current[ids[i]] = {nonnegativeBytes(conns[i].Upload), nonnegativeBytes(conns[i].Download)};
  }
  std::vector<TrafficRates> rates(conns.size());
  auto elapsed = base::IsZeroTime(sampledAt_) ? std::chrono::nanoseconds::zero() : sampledAt - sampledAt_;
  // Rates need an earlier sample that is at most 15 seconds old. On the first call, after a longer
  // gap, or when the time has not moved forward, all rates stay zero, yet the sample is still
  // stored for the next call.
  if (elapsed > std::chrono::nanoseconds::zero() && elapsed <= std::chrono::seconds(15)) {
    double seconds = std::chrono::duration<double>(elapsed).count();
    auto perSecond = [&](int64_t now, int64_t before) -> int64_t {
      // A counter that stands still or falls gives zero, never a negative rate. Going from 1000 to
      // 4000 bytes in two seconds gives 1500 per second.
      if (now <= before) return 0;
      return static_cast<int64_t>(std::trunc(static_cast<double>(now - before) / seconds));
    };
    for (size_t i = 0; i < conns.size(); ++i) {
      if (ids[i].empty()) continue;
      auto prev = connections_.find(ids[i]);
      // A connection not in the previous sample has nothing to be compared with, so it shows zero
      // until the next one.
      if (prev == connections_.end()) continue;
      rates[i].Upload = perSecond(nonnegativeBytes(conns[i].Upload), prev->second.upload);
      rates[i].Download = perSecond(nonnegativeBytes(conns[i].Download), prev->second.download);
    }
  }
  // Called even when all rates are zero, because it also fills the totals and stores the
  // per-connection rates.
  applyConnectionRates(response, std::move(rates));
  sampledAt_ = sampledAt;
  connections_ = std::move(current);
}

// Drops the baseline, so the next annotate reports zero rates and starts over.
void trafficRateSampler::reset() {
  std::lock_guard lock(mu_);
  sampledAt_ = base::kZeroTime;
  connections_.clear();
}

// Maps normalised MACs to display names. Devices without a usable MAC are skipped, so the empty
// string is never a key; if two devices share a MAC, the later one wins.
std::unordered_map<std::string, std::string> registeredDeviceNames(const device::PolicySet& policy) {
  std::unordered_map<std::string, std::string> names;
  for (const device::ManagedDevice& d : policy.Devices) {
    std::string mac = normalizeTrafficMAC(d.MAC);
    if (mac.empty()) continue;
    names[mac] = device::DisplayName(d);
  }
  return names;
}

void annotateRegisteredDeviceNames(DeviceTrafficResponse& response, const device::PolicySet& policy) {
  auto names = registeredDeviceNames(policy);
  for (DeviceTraffic& row : response.Devices) {
    // Rows from the aggregation already hold a normalised MAC, so it is used directly. A row
    // without a MAC matches nothing, and an empty registered name leaves the row's existing name
    // alone.
    auto it = names.find(row.MAC);
    if (it != names.end() && !it->second.empty()) row.Name = it->second;
  }
}

void annotateRegisteredLeaseNames(std::vector<device::Client>& leases, const device::PolicySet& policy) {
  auto names = registeredDeviceNames(policy);
  for (device::Client& lease : leases) {
    auto it = names.find(normalizeTrafficMAC(lease.MAC));
    // Unlike the row version, this clears the name when there is no match, so a reused lease list
    // does not keep an old one.
    lease.RegisteredName = it == names.end() ? "" : it->second;
  }
}

// Lists LAN hosts from two sources: those with current connections, and policy devices without a
// MAC that the neighbor table has resolved. Neighbors alone add no entries; they supply the MAC
// for an address that qualifies by one of these two routes.
std::vector<ObservedDevice> observedLANDevices(const mihomo::ConnectionsSnapshot& snapshot,
                                               const std::vector<macosnetwork::Neighbor>& neighbors,
                                               std::string_view gatewayAddress, int prefixLen,
                                               const std::vector<device::ManagedDevice>& managed) {
  // An address announced by two MACs cannot be trusted for either, now or later in the list.
  std::unordered_map<std::string, std::string> macs;
  std::unordered_set<std::string> conflicted;
  for (const macosnetwork::Neighbor& n : neighbors) {
    std::string address = normalizeTrafficIP(n.IP);
    std::string mac = normalizeTrafficMAC(n.MAC);
    if (address.empty() || mac.empty() || conflicted.contains(address)) continue;
    auto [it, fresh] = macs.try_emplace(address, mac);
    if (!fresh && it->second != mac) {
      // Erasing alone would not be enough: a third announcement would insert the address again,
      // which the conflicted set prevents.
      macs.erase(it);
      conflicted.insert(address);
    }
  }
  lanFilter lan(base::TrimSpace(gatewayAddress), prefixLen);
  std::unordered_map<std::string, ObservedDevice> entries;
  // Creates the entry on first use and fills in its MAC once. An address with conflicting
  // neighbors is missing from macs, so it appears without a MAC and as not observed by a neighbor.
  auto entry = [&](const std::string& address) -> ObservedDevice& {
    auto [it, fresh] = entries.try_emplace(address);
    if (fresh) {
      it->second.IP = address;
      if (auto m = macs.find(address); m != macs.end()) {
        it->second.MAC = m->second;
        it->second.NeighborObserved = true;
      }
    }
    return it->second;
  };
  for (const mihomo::Connection& c : snapshot.Connections) {
    std::string source = normalizeTrafficIP(metadataString(c.Metadata, "sourceIP"));
    if (!lan.usableHost(source)) continue;
    entry(source).ActiveConnections++;
  }
  for (const device::ManagedDevice& d : managed) {
    if (!base::TrimSpace(d.MAC).empty()) continue;
    std::string address = normalizeTrafficIP(d.IPv4);
    // Requires an accepted neighbor, so a device that is merely configured is not reported as
    // seen. One added here shows zero active connections.
    if (!macs.contains(address) || !lan.usableHost(address) || entries.contains(address)) continue;
    entry(address);
  }
  std::vector<ObservedDevice> out;
  out.reserve(entries.size());
  for (auto& [_, e] : entries) out.push_back(std::move(e));
  // The map's order is arbitrary, so the list is sorted to be repeatable. Addresses compare as
  // text, so with equal counts one ending in .10 comes before one ending in .9.
  std::sort(out.begin(), out.end(), [](const ObservedDevice& a, const ObservedDevice& b) {
    if (a.ActiveConnections != b.ActiveConnections) return a.ActiveConnections > b.ActiveConnections;
    return a.IP < b.IP;
  });
  return out;
}

std::optional<device::PolicyBundle> loadAppliedDevicePolicyBundle(const runtime::Paths& paths) {
  auto loaded = runtime::LoadState(paths.StateFile);
  if (!loaded || !loaded->found || loaded->state.DevicePolicyDigest.empty()) return std::nullopt;
  auto bundle = device::LoadPolicyBundleSnapshot(paths.DevicePolicyApplied);
  // The snapshot counts only if its digest equals the one recorded in the state, so a snapshot
  // belonging to a different policy is not presented as applied. Each failure gives the same empty
  // result, with no reason attached.
  if (!bundle || bundle->Digest != loaded->state.DevicePolicyDigest) return std::nullopt;
  return std::move(*bundle);
}

// ---- JSON ---------------------------------------------------------------------------------------

base::Json ToJson(const TrafficRates& r) { return {{"upload", r.Upload}, {"download", r.Download}}; }

base::Json ToJson(const DeviceTrafficTotals& t) {
  return {{"devices", t.Devices},       {"active_connections", t.ActiveConnections},
          {"upload", t.Upload},         {"download", t.Download},
          {"upload_rate", t.UploadRate}, {"download_rate", t.DownloadRate}};
}

// Optional text is left out when empty, while ip and mac are written even then, so clients must
// accept empty strings there. The slot is internal and is not sent.
base::Json ToJson(const DeviceTraffic& d) {
  base::Json j = base::Json::object();
  j["key"] = d.Key;
  if (!d.DeviceID.empty()) j["device_id"] = d.DeviceID;
  j["addresses"] = d.Addresses;
  if (!d.ConfigurationState.empty()) j["configuration_state"] = d.ConfigurationState;
  if (!d.Name.empty()) j["name"] = d.Name;
  if (!d.Hostname.empty()) j["hostname"] = d.Hostname;
  j["ip"] = d.IP;
  j["mac"] = d.MAC;
  j["online"] = d.Online;
  j["active_connections"] = d.ActiveConnections;
  j["upload"] = d.Upload;
  j["download"] = d.Download;
  j["upload_rate"] = d.UploadRate;
  j["download_rate"] = d.DownloadRate;
  if (!d.PrimaryEgress.empty()) j["primary_egress"] = d.PrimaryEgress;
  j["identity_source"] = d.IdentitySource;
  if (!d.Transport.empty()) j["transport"] = d.Transport;
  if (!d.GatewayTarget.empty()) j["gateway_target"] = d.GatewayTarget;
  if (d.IPv6Blocked) j["ipv6_blocked"] = true;
  return j;
}

// Per-connection owners and rates are not part of this document; a caller that needs them reads
// them from the response object.
base::Json ToJson(const DeviceTrafficResponse& r) {
  base::Json j = base::Json::object();
  j["schema_version"] = r.SchemaVersion;
  j["revision"] = r.Revision;
  j["sampled_at"] = base::FormatRFC3339Nano(r.SampledAt);
  j["scope"] = r.Scope;
  j["gateway_local"] = ToJson(r.GatewayLocal);
  base::Json devices = base::Json::array();
  for (const DeviceTraffic& d : r.Devices) devices.push_back(ToJson(d));
  j["devices"] = std::move(devices);
  j["totals"] = ToJson(r.Totals);
  j["gateway_rates"] = ToJson(r.GatewayRates);
  j["unidentified_device_connections"] = r.UnidentifiedDeviceConnections;
  j["unclassified_connections"] = r.UnclassifiedConnections;
  j["unmatched_connections"] = r.UnmatchedConnections;
  if (!r.ConnectionError.empty()) j["connection_error"] = r.ConnectionError;
  if (!r.InventoryError.empty()) j["inventory_error"] = r.InventoryError;
  j["gateway_totals"] = ToJson(r.GatewayTotals);
  j["unclassified"] = ToJson(r.Unclassified);
  return j;
}

base::Json ToJson(const ObservedDevice& d) {
  base::Json j = base::Json::object();
  j["ip"] = d.IP;
  // Here an unknown MAC is left out entirely, unlike in the traffic rows, where it is sent as an
  // empty string.
  if (!d.MAC.empty()) j["mac"] = d.MAC;
  j["active_connections"] = d.ActiveConnections;
  j["neighbor_observed"] = d.NeighborObserved;
  return j;
}

}  // namespace nimbrel::controlapi
