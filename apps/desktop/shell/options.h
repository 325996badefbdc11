// The desktop program's command line and the start-up checks made on it.
#pragma once

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "internal/base/result.h"

namespace nimbrel::desktop::shell {

inline constexpr std::string_view kBundleIdentifier = "com.nimbrel.menubar";

struct Options {
  std::string control_dir;  // absolute and clean after ParseOptions
  bool smoke_actions = false;
  std::chrono::nanoseconds startup_delay{0};
  bool automation = false;      // started by WebKitWebDriver, which lets it drive the web views
  bool is_default_dir = false;  // the control folder is the default one, byte for byte
};

// Parses the arguments after the program name. A usage problem prints the error and the option
// list to `err` and gives exit status 2; a help request prints the list and gives 0; otherwise
// -1 and `out` is filled. `default_dir` is the control service's default discovery folder and
// `cwd` the folder a relative --control-dir is taken from.
int ParseOptions(const std::vector<std::string>& args, const std::string& default_dir, const std::string& cwd,
                 Options* out, std::ostream& err);

// The start-up rules on the options; the error's text is the fatal message.
base::Status CheckOptions(const Options& options);

// One running desktop per control folder: the bundle identifier, a full stop and the SHA-256 of
// the absolute folder path.
std::string InstanceIdentifier(const std::string& absolute_control_dir);

}  // namespace nimbrel::desktop::shell
