/*
 * Turns the command line into an Options value, checks it in a separate step, and derives an
 * identifier from the control folder. CheckOptions relies on the absolute path and the
 * is_default_dir flag that ParseOptions fills in, so parsing must come first. Neither step touches
 * the disk or starts anything itself.
 */
#include "apps/desktop/shell/options.h"

#include "internal/base/files.h"
#include "internal/base/flags.h"
#include "internal/base/text.h"

namespace nimbrel::desktop::shell {

using namespace std::chrono_literals;

int ParseOptions(const std::vector<std::string>& args, const std::string& default_dir, const std::string& cwd,
                 Options* out, std::ostream& err) {
  base::FlagSet flags("desktop");
  std::string dir;
  flags.String("control-dir", &dir, default_dir,
               "Control Service discovery directory (use a smoke fixture for desktop acceptance)");
  flags.Bool("smoke-actions", &out->smoke_actions, false,
             "Use isolated fixture providers for service, login, updates and uninstall; never change installed "
             "services or login items");
  flags.Duration("smoke-startup-delay", &out->startup_delay, 0ns,
                 "Delay JavaScript assets to inspect the cold-start placeholder; requires --smoke-actions (maximum "
                 "15s)");
  flags.Bool("automation", &out->automation, false, "Let WebKitWebDriver drive the web views (the driver sets it)");
  if (auto code = flags.ParseForMain(args, err)) return *code;
  // With cwd "/home/u", the argument "a/../b" becomes "/home/u/b". Later comparisons and the hash
  // need one spelling per folder.
  out->control_dir = base::CleanPath(base::IsAbsPath(dir) ? dir : base::JoinPath({cwd, dir}));
  out->is_default_dir = out->control_dir == default_dir;
  return -1;
}

base::Status CheckOptions(const Options& options) {
  if (options.control_dir.empty() || !base::IsAbsPath(options.control_dir)) {
    return base::New("Invalid Control Service directory");
  }
  if (options.smoke_actions && options.is_default_dir) {
    return base::New("Smoke actions require an isolated --control-dir");
  }
  // Zero passes with or without smoke actions, and exactly 15s is allowed. A delay of 5s passes
  // only together with smoke actions.
  if (options.startup_delay < 0ns || options.startup_delay > 15s ||
      (options.startup_delay > 0ns && !options.smoke_actions)) {
    return base::New("Startup delay requires isolated smoke actions and must be between 0 and 15s");
  }
  return {};
}

std::string InstanceIdentifier(const std::string& absolute_control_dir) {
  return std::string(kBundleIdentifier) + "." + base::Sha256Hex(absolute_control_dir);
}

}  // namespace nimbrel::desktop::shell
