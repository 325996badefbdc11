// The boot identity: which boot of the machine a runtime state record was written in. After a reboot
// the process ids of a stale record may name unrelated processes, so callers clean such a record up
// without signalling anything it names.
//
// The kernel is reached only through KernelValues, so tests (and other platforms) can supply their
// own values. On macOS the values are the sysctls "kern.bootsessionuuid" and "kern.boottime"; on
// Linux the same record comes from /proc/sys/kernel/random/boot_id and the "btime" line of /proc/stat.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/result.h"
#include "internal/base/text.h"

namespace nimbrel::runtime {

struct BootSession {
  std::string ID;                          // boot session identifier; may be empty
  base::Time StartedAt = base::kZeroTime;  // boot instant in whole seconds; kZeroTime when unknown

  friend bool operator==(const BootSession&, const BootSession&) = default;
};

// Named kernel values. Safe to call from any thread.
class KernelValues {
 public:
  virtual ~KernelValues() = default;
  // The value as text ("kern.bootsessionuuid").
  virtual base::Result<std::string> String(std::string_view name) const = 0;
  // The value's raw bytes ("kern.boottime": a struct timeval, seconds first, little-endian).
  virtual base::Result<std::string> Raw(std::string_view name) const = 0;
};

// The running system's kernel values.
const KernelValues& SystemKernelValues();

base::Result<BootSession> CurrentBootSession();
base::Result<BootSession> CurrentBootSession(const KernelValues& kernel);

// The boot time in the text form "{ sec = N, usec = M } ...": N seconds after the epoch when N > 0.
base::Time parseDarwinBootTime(std::string_view text);

}  // namespace nimbrel::runtime
