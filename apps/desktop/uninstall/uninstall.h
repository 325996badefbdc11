// The uninstaller command: the removal itself is the installation package's script; the desktop
// proves that the script is root-controlled, asks for administrator rights through osascript and
// runs it in one of two modes. Manager refuses to start while the gateway is not fully stopped,
// turns the login item off before the removal and on again when the removal fails.
//
// The script runs only when it and every folder above it are owned by root, writable neither by a
// group nor by others, and none of them is a symbolic link: anything else could be swapped by a
// user and would then run as root.
//
// Manager::Run holds its mutex for the whole removal, the administrator dialog included; Check and
// Availability take no lock.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "apps/desktop/loginitem/login.h"
#include "apps/desktop/menustatus/status.h"
#include "internal/base/context.h"
#include "internal/base/result.h"

namespace nimbrel::desktop::uninstall {

// "installed uninstaller unavailable"
const base::Error& ErrUnavailable();
// "gateway must be stopped before uninstall"
const base::Error& ErrUnsafe();
// "uninstall authorization cancelled"
const base::Error& ErrCancelled();
// "uninstall failed"
const base::Error& ErrFailed();
// "login item could not be disabled"
const base::Error& ErrLogin();
// "uninstall failed and login item could not be restored"
const base::Error& ErrRestore();

inline constexpr const char* kScript = "/Library/Application Support/Nimbrel/share/uninstall-gui.sh";
inline constexpr const char* kOsascript = "/usr/bin/osascript";
inline constexpr const char* kKeepData = "keep-data";
inline constexpr const char* kRemoveAll = "remove-all";

bool ValidMode(const std::string& mode);

// The trust check of `script` and each folder above it, up to and excluding `top` ("/" for the
// installed script). Failure: ErrUnavailable.
base::Status ValidateScript(const std::string& script, const std::string& top = "/");
base::Status ValidateInstalledScript();

// The AppleScript statement that runs `script` with "--" and `mode` as administrator.
std::string AdministratorStatement(const std::string& script, const std::string& mode);

// Runs a program to its end (no time limit), collecting its standard error.
using CommandRunner = std::function<base::Status(const std::string& program, const std::vector<std::string>& args,
                                                 std::string* stderr_text)>;
base::Status RunCommand(const std::string& program, const std::vector<std::string>& args, std::string* stderr_text);

// Validates `script` below `top`, then runs it through osascript with `runner`.
base::Status RunScript(const std::string& script, const std::string& top, const std::string& mode,
                       const CommandRunner& runner);
base::Status RunInstalled(const std::string& mode);

// The login item as the manager uses it.
struct LoginItem {
  std::function<loginitem::Snapshot()> snapshot;
  std::function<loginitem::Snapshot(bool)> set_enabled;
};

class Manager {
 public:
  using Validate = std::function<base::Status()>;
  using Reader = std::function<base::Result<menustatus::Status>(const base::Context&)>;
  using Runner = std::function<base::Status(const std::string& mode)>;

  // `state`: "available", "missing" or "preview".
  Manager(std::string state, Validate validate, Reader read, Runner run, LoginItem login);

  const std::string& Availability() const { return state_; }
  base::Status Check(const base::Context& ctx);
  base::Status Run(const base::Context& ctx, const std::string& mode);

  static bool CanUninstall(const menustatus::Status* status);

 private:
  std::mutex mu_;
  const std::string state_;
  Validate validate_;
  Reader read_;
  Runner run_;
  LoginItem login_;
  bool done_ = false;
};

}  // namespace nimbrel::desktop::uninstall
