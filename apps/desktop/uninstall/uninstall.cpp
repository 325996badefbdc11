/*
 * Starts a root-owned removal script with administrator rights, after a chain of checks.
 * RunInstalled gives the fixed script path to RunScript, which validates path, mode and quoting
 * before it hands an AppleScript statement to the runner, and then reduces a failure to
 * "cancelled" or "failed". Manager works on injected functions instead: Run takes the mutex, calls
 * Check, switches the login item off, calls its runner, and then either marks itself done or
 * switches the item back on.
 */
#include "apps/desktop/uninstall/uninstall.h"

#include <sys/stat.h>

#include "internal/process/command.h"

namespace nimbrel::desktop::uninstall {

// Built on the first call and shared afterwards, so the error exists whatever the order of static
// initialisation; the accessors below work the same way.
const base::Error& ErrUnavailable() {
  static const base::Error e = base::New("installed uninstaller unavailable");
  return e;
}
const base::Error& ErrUnsafe() {
  static const base::Error e = base::New("gateway must be stopped before uninstall");
  return e;
}
const base::Error& ErrCancelled() {
  static const base::Error e = base::New("uninstall authorization cancelled");
  return e;
}
const base::Error& ErrFailed() {
  static const base::Error e = base::New("uninstall failed");
  return e;
}
const base::Error& ErrLogin() {
  static const base::Error e = base::New("login item could not be disabled");
  return e;
}
const base::Error& ErrRestore() {
  static const base::Error e = base::New("uninstall failed and login item could not be restored");
  return e;
}

bool ValidMode(const std::string& mode) { return mode == kKeepData || mode == kRemoveAll; }

base::Status ValidateScript(const std::string& script, const std::string& top) {
  // The walk below leaves no trailing slash on a folder, so a top of "/a/" has to become "/a" to
  // compare equal; a lone "/" stays.
  std::string topDir = top;
  while (topDir.size() > 1 && topDir.back() == '/') topDir.pop_back();
  if (script.empty() || script[0] != '/') return ErrUnavailable();
  std::string path = script;
  bool first = true;
  // For /a/b/run.sh below /a this inspects /a/b/run.sh, then /a/b, and stops at /a without
  // inspecting it.
  while (path != topDir && path != "/" && !path.empty()) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return ErrUnavailable();
    // lstat describes a link itself, where stat would report its target. 0022 holds the write bits
    // of group and others: 0755 passes, 0775 leaves 0020 and fails.
    if (S_ISLNK(st.st_mode) || st.st_uid != 0 || (st.st_mode & 0022) != 0) return ErrUnavailable();
    if (first) {
      if (!S_ISREG(st.st_mode) || (st.st_mode & 0100) == 0) return ErrUnavailable();
    } else if (!S_ISDIR(st.st_mode)) {
      return ErrUnavailable();
    }
    first = false;
    size_t slash = path.rfind('/');
    path = slash == 0 ? "/" : path.substr(0, slash);
  }
  // The walk must have ended at `top` itself, not passed it.
  if (path != topDir && !(topDir == "/" && path == "/")) return ErrUnavailable();
  return {};
}

base::Status ValidateInstalledScript() { return ValidateScript(kScript, "/"); }

std::string AdministratorStatement(const std::string& script, const std::string& mode) {
  // The single quotes keep the shell from splitting the path at its space; the escaped double
  // quotes delimit the AppleScript string. The mode stands unquoted, so callers must pass one of
  // the two known words.
  return "do shell script \"'" + script + "' -- " + mode + "\" with administrator privileges";
}

base::Status RunCommand(const std::string& program, const std::vector<std::string>& args, std::string* stderr_text) {
  process::Exec exec;
  exec.name = program;
  exec.args = args;
  exec.stderr_buffer = stderr_text;
  return process::RunExec(base::Background(), exec);
}

base::Status RunScript(const std::string& script, const std::string& top, const std::string& mode,
                       const CommandRunner& runner) {
  NIMBREL_TRY(ValidateScript(script, top));
  if (!ValidMode(mode)) return ErrUnavailable();
  // The script's path goes into a shell command inside an AppleScript text: it may hold neither
  // quote kind nor a backslash, or it could end either quoting.
  if (script.find_first_of("'\"\\") != std::string::npos) return ErrUnavailable();
  std::string err;
  base::Status st = runner(kOsascript, {"-e", AdministratorStatement(script, mode)}, &err);
  if (st.ok()) return {};
  // AppleScript reports a dismissed dialog as error -128 on standard error; other failures count
  // as a failed removal.
  if (err.find("(-128)") != std::string::npos) return ErrCancelled();
  return ErrFailed();
}

base::Status RunInstalled(const std::string& mode) { return RunScript(kScript, "/", mode, RunCommand); }

Manager::Manager(std::string state, Validate validate, Reader read, Runner run, LoginItem login)
    : state_(std::move(state)),
      validate_(std::move(validate)),
      read_(std::move(read)),
      run_(std::move(run)),
      login_(std::move(login)) {}

bool Manager::CanUninstall(const menustatus::Status* s) {
  if (s == nullptr || s->schema_version != 1 || s->presentation.Busy) return false;
  const std::string& state = s->presentation.State;
  // An empty state is accepted, so a record without presentation data is judged by the gateway and
  // the services alone.
  if (!state.empty() && state != "stopped" && state != "recovery") return false;
  return s->gateway == "stopped" && s->ServicesStopped();
}

base::Status Manager::Check(const base::Context& ctx) {
  if (state_ != "available" || !validate_().ok()) return ErrUnavailable();
  auto status = read_(ctx);
  // A status that cannot be read counts as a gateway that is still running.
  if (!status.ok() || !CanUninstall(&*status)) return ErrUnsafe();
  return {};
}

base::Status Manager::Run(const base::Context& ctx, const std::string& mode) {
  std::lock_guard lock(mu_);
  if (done_ || !ValidMode(mode)) return ErrUnavailable();
  NIMBREL_TRY(Check(ctx));
  if (ctx.Done()) return ctx.Err();

  loginitem::Snapshot login = login_.snapshot();
  // Only these three states can be switched off and restored, so the rest end here, before
  // anything has changed.
  if (login.state != loginitem::kEnabled && login.state != loginitem::kApproval && login.state != loginitem::kDisabled)
    return ErrLogin();
  const bool turnedOff = login.state != loginitem::kDisabled;
  if (turnedOff) {
    loginitem::Snapshot off = login_.set_enabled(false);
    if (off.failed || off.state != loginitem::kDisabled) return ErrLogin();
  }

  base::Status removed = run_(mode);
  if (!removed.ok()) {
    // An item that was already off before the removal must stay off.
    if (turnedOff) {
      loginitem::Snapshot on = login_.set_enabled(true);
      // Waiting for the user's approval also counts as restored.
      if (on.failed || (on.state != loginitem::kEnabled && on.state != loginitem::kApproval)) return ErrRestore();
    }
    return removed;
  }
  // Set only on success, so a cancelled or failed removal can be tried again.
  done_ = true;
  return {};
}

}  // namespace nimbrel::desktop::uninstall
