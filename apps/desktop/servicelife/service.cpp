/*
 * Controls one launchd user agent by running launchctl through an injected runner. Wake and Stop
 * hold the same lock for their whole run and test the quitting flag, then availability, before
 * they run a command; Stop also asks the injected reader for the current status. Once a successful
 * Stop or ExitUI leaves the quitting flag set, both refuse for the rest of the object's life.
 */
#include "apps/desktop/servicelife/service.h"

#include "internal/base/text.h"
#include "internal/process/command.h"

namespace nimbrel::desktop::servicelife {

using namespace std::chrono_literals;

const base::Error& ErrQuitting() {
  static const base::Error e = base::New("desktop is quitting");
  return e;
}
const base::Error& ErrUnavailable() {
  static const base::Error e = base::New("service lifecycle is unavailable for this discovery directory");
  return e;
}
const base::Error& ErrCommand() {
  static const base::Error e = base::New("Control Service launchd operation failed");
  return e;
}
const base::Error& ErrUnsafe() {
  static const base::Error e = base::New("gateway or network recovery is not stopped");
  return e;
}

base::Status Run(const base::Context& ctx, const std::string& executable, const std::vector<std::string>& arguments) {
  auto [limited, cancel] = base::WithTimeout(ctx, 10s);
  process::Exec exec;
  exec.name = executable;
  exec.args = arguments;
  base::Status st = process::RunExec(limited, exec);
  cancel();
  return st;
}

Coordinator::Coordinator(uint32_t uid, const std::string& homeDirectory, bool available, Runner run, Reader read)
    : available_(available), run_(std::move(run)), read_(std::move(read)) {
  domain_ = "gui/" + std::to_string(uid);
  service_ = domain_ + "/" + kLabel;
  agent_ = base::JoinPath({homeDirectory, "Library", "LaunchAgents", std::string(kLabel) + ".plist"});
}

base::Status Coordinator::Wake(const base::Context& ctx) {
  std::lock_guard lock(mu_);
  if (quitting_) return ErrQuitting();
  if (!available_) return ErrUnavailable();
  // A failed print is taken to mean that the agent is not loaded, so bootstrap loads it before
  // kickstart. Print also fails when the context ends, so ctx is tested first; otherwise an
  // expired wait would be reported as ErrCommand.
  if (!run_(ctx, kLaunchctl, {"print", service_}).ok()) {
    if (ctx.Done()) return ctx.Err();
    if (!run_(ctx, kLaunchctl, {"bootstrap", domain_, agent_}).ok()) return ErrCommand();
  }
  if (!run_(ctx, kLaunchctl, {"kickstart", service_}).ok()) return ErrCommand();
  return {};
}

base::Status Coordinator::Stop(const base::Context& ctx) {
  std::lock_guard lock(mu_);
  if (quitting_) return ErrQuitting();
  if (!available_) return ErrUnavailable();
  auto status = read_(ctx);
  if (!status.ok() || !CanStop(&*status)) return ErrUnsafe();
  // Set before bootout and taken back if that fails, so a failed stop can be tried again. The lock
  // is held throughout, so no other call sees the interim value.
  quitting_ = true;
  if (!run_(ctx, kLaunchctl, {"bootout", service_}).ok()) {
    quitting_ = false;
    return ErrCommand();
  }
  return {};
}

void Coordinator::ExitUI() {
  std::lock_guard lock(mu_);
  quitting_ = true;
}

bool Coordinator::CanStop(const menustatus::Status* status) {
  return status != nullptr && status->schema_version == 1 && status->CanQuit() && status->ServicesStopped();
}

}  // namespace nimbrel::desktop::servicelife
