// The launchd coordinator of the control service: the desktop wakes and stops the user agent
// "com.nimbrel.control" through launchctl, refuses to stop it while the gateway, its services or a
// network recovery are active, and refuses both once the desktop has begun to quit.
//
// launchctl runs through the Runner seam (the real one is Run; smoke mode and tests give others).
// One mutex serialises Wake, Stop and ExitUI, launchctl runs included; Available reads a flag fixed
// at construction.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "apps/desktop/menustatus/status.h"
#include "internal/base/context.h"
#include "internal/base/result.h"

namespace nimbrel::desktop::servicelife {

// "desktop is quitting"
const base::Error& ErrQuitting();
// "service lifecycle is unavailable for this discovery directory"
const base::Error& ErrUnavailable();
// "Control Service launchd operation failed"
const base::Error& ErrCommand();
// "gateway or network recovery is not stopped"
const base::Error& ErrUnsafe();

inline constexpr const char* kLaunchctl = "/bin/launchctl";
inline constexpr const char* kLabel = "com.nimbrel.control";

using Runner = std::function<base::Status(const base::Context&, const std::string& executable,
                                          const std::vector<std::string>& arguments)>;
using Reader = std::function<base::Result<menustatus::Status>(const base::Context&)>;

// Runs the program within 10 s (killed when the limit or `ctx` ends), its output discarded.
base::Status Run(const base::Context& ctx, const std::string& executable, const std::vector<std::string>& arguments);

class Coordinator {
 public:
  Coordinator(uint32_t uid, const std::string& homeDirectory, bool available, Runner run, Reader read);

  bool Available() const { return available_; }
  base::Status Wake(const base::Context& ctx);
  base::Status Stop(const base::Context& ctx);
  // The desktop-only quit: the agent keeps running and this process no longer wakes or stops it.
  void ExitUI();

  static bool CanStop(const menustatus::Status* status);

  const std::string& Domain() const { return domain_; }
  const std::string& Service() const { return service_; }
  const std::string& Agent() const { return agent_; }

 private:
  std::mutex mu_;
  bool quitting_ = false;
  const bool available_;
  Runner run_;
  Reader read_;
  std::string domain_;
  std::string service_;
  std::string agent_;
};

}  // namespace nimbrel::desktop::servicelife
