// The IPv4 forwarding service: switches the Mac's "net.inet.ip.forwarding" on for the gateway and
// back to its earlier value afterwards, through `sysctl` (found on PATH, 5 s limit per call).
// A Manager has no state of its own; every operation reads the system afresh.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/result.h"
#include "internal/process/runner.h"

namespace nimbrel::sysctl {

class Manager {
 public:
  explicit Manager(process::Runner* runner = &process::SystemRunner()) : runner_(runner) {}

  // "sysctl not found in PATH" when sysctl cannot be found.
  base::Status Check() const;
  // The forwarding value as sysctl prints it, trimmed ("0" or "1").
  base::Result<std::string> Current() const;
  base::Status Enable() const;
  // Sets the value recorded before the start: nothing for a blank value; only "0" or "1" are
  // written, since the value comes back from a state file on disk.
  base::Status Restore(std::string_view previous) const;

 private:
  base::Status setIPForwarding(std::string_view value) const;
  process::Runner* runner_;
};

// "0" -> "disabled", "1" -> "enabled", anything else "unknown" (after trimming).
std::string FormatForwarding(std::string_view value);

}  // namespace nimbrel::sysctl
