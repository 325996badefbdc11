// Where a running gateway keeps its files. NewPaths derives every runtime path from the gateway
// configuration (the runtime folder exactly as configured; a relative folder is relative to the
// process's working directory); Ensure creates the folders that must exist before anything is written.
#pragma once

#include <string>

#include "internal/base/result.h"
#include "internal/config/config.h"

namespace nimbrel::runtime {

struct Paths {
  std::string Dir;                  // runtime.dir exactly as configured
  std::string LogDir;               // Dir/logs
  std::string StateFile;            // Dir/state.json
  std::string SystemDNSBackupFile;  // Dir/system-dns-backups.json
  std::string DNSMasqConf;          // Dir/dnsmasq.conf
  std::string DNSMasqPIDFile;       // Dir/dnsmasq.pid
  std::string DNSMasqLog;           // LogDir/dnsmasq.log
  std::string MihomoConfig;         // mihomo.config exactly as configured
  std::string MihomoLog;            // LogDir/mihomo.log
  std::string PFAnchor;             // Dir/pf.anchor
  std::string LeaseFile;            // Dir/dnsmasq.leases
  std::string DevicePolicyApplied;  // Dir/device-policy.applied.json
  std::string IPv6PacketSocket;     // Dir/ipv6-packet.sock
  std::string IPv6PacketReady;      // Dir/ipv6-packet.ready
  std::string IPv6PacketLog;        // LogDir/ipv6-packet.log

  friend bool operator==(const Paths&, const Paths&) = default;
};

Paths NewPaths(const config::Config& cfg);

// Creates Dir, LogDir and the folder of MihomoConfig (mode 0755, with parents), in that order; the
// first failure is returned and the rest are not tried. LogDir is never a link: one planted there
// fails with "too many levels of symbolic links".
base::Status Ensure(const Paths& paths);

}  // namespace nimbrel::runtime
