// The runtime state record ("state.json") and the system DNS backups ("system-dns-backups.json").
//
// The state record remembers what a gateway start launched and changed on the Mac, so that a later
// stop, reload, status query or recovery (possibly another program, possibly after a crash) can undo
// exactly that. The backups keep each network service's DNS settings from before the gateway first
// changed them, and outlive the state record. Both files are written whole through a temporary file,
// fsync and rename, so readers without the lifecycle lock always see a complete old or new file.
// Writers hold the gateway lifecycle lock (lock.h); nothing here locks.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/result.h"
#include "internal/base/text.h"
#include "internal/runtime/boot.h"

namespace nimbrel::runtime {

// The saved DNS settings of one network service.
struct SystemDNSSnapshot {
  std::string NetworkService;
  std::string ServiceID;
  std::string Interface;
  std::vector<std::string> Servers;    // configured servers; empty when none are configured
  std::vector<std::string> Resolvers;  // resolvers in effect when the snapshot was taken
  std::vector<std::string> Domains;    // search domains and domain names
  bool Owned = false;                  // the gateway replaced this service's DNS and must restore it
  base::Time VerifiedAt = base::kZeroTime;

  friend bool operator==(const SystemDNSSnapshot&, const SystemDNSSnapshot&) = default;
};

struct SystemProxySetting {
  bool Enabled = false;
  std::string Server;
  int64_t Port = 0;
  bool Authenticated = false;

  friend bool operator==(const SystemProxySetting&, const SystemProxySetting&) = default;
};

// The saved proxy settings of one network service.
struct SystemProxySnapshot {
  std::string NetworkService;
  std::string Interface;
  SystemProxySetting HTTP;
  SystemProxySetting HTTPS;
  bool AutoConfigEnabled = false;
  bool AutoDiscoveryEnabled = false;

  friend bool operator==(const SystemProxySnapshot&, const SystemProxySnapshot&) = default;
};

struct State {
  int64_t PIDDNSMasq = 0;
  std::string DNSMasqProcessFingerprint;
  int64_t PIDMihomo = 0;
  std::string MihomoProcessFingerprint;
  int64_t PIDIPv6Packet = 0;
  std::string IPv6PacketFingerprint;
  std::string BootSessionID;
  std::string IPForwardingBefore;
  bool PFEnabledBefore = false;
  bool PFAnchorLoaded = false;
  std::string DevicePolicyDigest;
  std::string ProfileDigest;
  std::optional<SystemProxySnapshot> LocalSystemProxy;
  std::optional<SystemDNSSnapshot> LocalSystemDNS;
  bool MacTUNIPv6 = false;
  bool DNSIPv6 = false;
  std::string TUNIPv6Requested;
  bool IPv6PacketEffective = false;
  bool NativeIPv6Available = false;
  std::string IPv6Reason;
  bool IPv6GatewayAliasOwned = false;
  bool IPv6RAEffective = false;
  base::Time StartedAt = base::kZeroTime;

  // Whether this record was written during the given boot: by boot session id when both are known
  // (letter case ignored), else by start time when both are known (a start at the boot instant
  // belongs), else not.
  bool BelongsToBoot(const BootSession& boot) const;

  friend bool operator==(const State&, const State&) = default;
};

// JSON forms, keys in field order. Decoding skips unknown keys and leaves missing ones at zero.
base::Json ToJson(const SystemDNSSnapshot& s);
base::Json ToJson(const SystemProxySnapshot& s);
base::Json ToJson(const State& s);
base::Result<SystemDNSSnapshot> SystemDNSSnapshotFromJson(const base::Json& j);
base::Result<SystemProxySnapshot> SystemProxySnapshotFromJson(const base::Json& j);
base::Result<State> StateFromJson(const base::Json& j);

struct LoadedState {
  State state;
  bool found = false;
};

// A missing file is not found and no error; any other failure is returned unchanged.
base::Result<LoadedState> LoadState(const std::string& path);
base::Status SaveState(const std::string& path, const State& state);
// A missing file is no error.
base::Status RemoveState(const std::string& path);

// Service id -> the service's DNS settings from before the gateway first changed them.
using SystemDNSBackups = std::map<std::string, SystemDNSSnapshot>;

// A missing file or a file holding null gives an empty map.
base::Result<SystemDNSBackups> LoadSystemDNSBackups(const std::string& path);
// An empty map deletes the file (and syncs its folder); otherwise the atomic write.
base::Status SaveSystemDNSBackups(const std::string& path, const SystemDNSBackups& backups);

}  // namespace nimbrel::runtime
