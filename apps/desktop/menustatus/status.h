// The desktop's menu-bar status: the control service's GET /api/v1/menubar record, the rules that
// turn it into one indicator name and the quit permission, and Monitor, the loop that keeps a
// current snapshot of it.
//
// The monitor knows nothing of windows: the host supplies the reader and the change callback. Its
// cadence: 1 s while an operation runs, 2 s with the menu-bar panel open or in an unknown or
// degraded state, 15 s otherwise, doubled per consecutive failed read (at most sixteen-fold), never
// above 60 s.
//
// Threads: the polling loop, the host's on-demand refreshes and sleep changes from the bridge may
// run at once. Reads and sleep writes never overlap; the snapshot lock is never held during a read,
// a write or the callback, which runs on the task that made the change.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "apps/desktop/pacing/pacing.h"
#include "internal/base/context.h"
#include "internal/base/json.h"
#include "internal/base/result.h"
#include "internal/gatewayview/status.h"

namespace nimbrel::desktop::menustatus {

struct SleepPrevention {
  bool enabled = false;
  bool active = false;
  std::optional<std::string> error;
};

struct Status {
  gatewayview::Status presentation;
  int64_t schema_version = 0;
  std::string revision;
  std::string gateway;
  std::string topology;
  std::string lan_ip;
  std::string dhcp;
  std::string mihomo;
  std::string tun;
  std::optional<std::string> tun_interface;
  std::string pf_anchor;
  std::string forwarding;
  std::string ipv4_takeover;
  std::string ipv6_takeover;
  int64_t client_count = 0;
  std::optional<std::string> devices_error;
  bool drift = false;
  bool doctor_healthy = false;
  bool recovery_required = false;
  std::optional<std::string> recovery_stage;
  std::optional<std::string> error_code;
  std::vector<std::string> warnings;
  SleepPrevention sleep_prevention;
  base::Json ui_preferences = base::Json::object();

  bool RecoveryNeedsAttention() const;
  bool ServicesActive() const;
  // Every service is down or turned off: what stopping the service or uninstalling needs.
  bool ServicesStopped() const;
  bool CanQuit() const;
  std::string Indicator() const;
};

// Decodes the record; keys of the wrong type fail, unknown keys are ignored.
base::Result<Status> DecodeStatus(const base::Json& j);
base::Json ToJson(const Status& s);
base::Json ToJson(const SleepPrevention& s);
base::Result<SleepPrevention> DecodeSleepPrevention(const base::Json& j);

struct Snapshot {
  std::shared_ptr<const Status> status;  // the last valid status, or none
  std::string indicator = "connecting";
  uint64_t sequence = 0;
  bool can_quit = false;
};
base::Json ToJson(const Snapshot& s);

using Reader = std::function<base::Result<Status>(const base::Context&)>;
using SleepWriter = std::function<base::Result<SleepPrevention>(const base::Context&)>;
using Changed = std::function<void(const Snapshot&)>;

class Monitor {
 public:
  explicit Monitor(Reader read, Changed changed = {}, pacing::WaitFunc wait = pacing::RealWait);
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  menustatus::Snapshot Snapshot() const;
  // Reads once (within 8 s) and publishes the new snapshot.
  menustatus::Snapshot Refresh(const base::Context& ctx);
  // Sends a sleep change through `write` (within 8 s); an error leaves the snapshot as it was.
  base::Result<SleepPrevention> SetSleep(const base::Context& ctx, const SleepWriter& write);
  // The menu-bar panel was shown or hidden: the loop refreshes at once with the new cadence.
  void SetRapid(bool rapid);
  base::Clock::duration interval() const;
  // The polling loop; returns when `ctx` ends.
  void Run(const base::Context& ctx);

 private:
  Reader read_;
  Changed changed_;
  pacing::WaitFunc wait_;
  std::mutex op_;
  mutable std::mutex mu_;
  menustatus::Snapshot snapshot_;
  int failures_ = 0;
  bool rapid_ = false;
  pacing::Wake wake_;
};

}  // namespace nimbrel::desktop::menustatus
