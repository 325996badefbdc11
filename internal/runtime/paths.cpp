#include "internal/runtime/paths.h"

#include <unistd.h>

#include "internal/base/files.h"
#include "internal/base/nofollow_files.h"
#include "internal/base/text.h"

namespace nimbrel::runtime {

using base::JoinPath;

Paths NewPaths(const config::Config& cfg) {
  const std::string& dir = cfg.Runtime.Dir;
  std::string logs = JoinPath({dir, "logs"});
  Paths p;
  p.Dir = dir;
  p.LogDir = logs;
  p.StateFile = JoinPath({dir, "state.json"});
  p.SystemDNSBackupFile = JoinPath({dir, "system-dns-backups.json"});
  p.DNSMasqConf = JoinPath({dir, "dnsmasq.conf"});
  p.DNSMasqPIDFile = JoinPath({dir, "dnsmasq.pid"});
  p.DNSMasqLog = JoinPath({logs, "dnsmasq.log"});
  p.MihomoConfig = cfg.Mihomo.Config;
  p.MihomoLog = JoinPath({logs, "mihomo.log"});
  p.PFAnchor = JoinPath({dir, "pf.anchor"});
  p.LeaseFile = JoinPath({dir, "dnsmasq.leases"});
  p.DevicePolicyApplied = JoinPath({dir, "device-policy.applied.json"});
  p.IPv6PacketSocket = JoinPath({dir, "ipv6-packet.sock"});
  p.IPv6PacketReady = JoinPath({dir, "ipv6-packet.ready"});
  p.IPv6PacketLog = JoinPath({logs, "ipv6-packet.log"});
  return p;
}

base::Status Ensure(const Paths& paths) {
  NIMBREL_TRY(base::MkdirAll(paths.Dir, 0755));
  // The logs folder is made and entered without following a link: root appends and truncates the
  // child processes' logs in it, so a planted "logs" link must not point that elsewhere.
  int logs = NIMBREL_TRY(base::MakeDirNoFollow(paths.LogDir, 0755));
  ::close(logs);
  NIMBREL_TRY(base::MkdirAll(base::DirName(paths.MihomoConfig), 0755));
  return {};
}

}  // namespace nimbrel::runtime
