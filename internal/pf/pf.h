// The pf anchor service: the LAN's address translation towards the upstream network through the
// Mac's packet filter. Renders a small anchor file into the runtime folder, loads it into the
// configured anchor with `pfctl` (found on PATH, 5 s limit per call), enables pf when asked, and
// undoes both. A Manager is a value; the changing operations run under the gateway lifecycle lock,
// Enabled and Loaded may run at any time.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "internal/base/result.h"
#include "internal/config/config.h"
#include "internal/process/runner.h"
#include "internal/runtime/paths.h"

namespace nimbrel::pf {

// The anchor text for the configuration; fails with the configuration's LAN message.
base::Result<std::string> RenderAnchor(const config::Config& cfg);

class Manager {
 public:
  Manager(config::Config cfg, runtime::Paths paths, process::Runner* runner = &process::SystemRunner())
      : cfg_(std::move(cfg)), paths_(std::move(paths)), runner_(runner) {}

  // Renders and writes Paths.PFAnchor (0640 for a new file, never through a symbolic link).
  base::Status WriteAnchor() const;
  // "pfctl not found in PATH" when pfctl cannot be found.
  base::Status Check() const;
  // Whether `pfctl -s info` reports "Status: Enabled".
  base::Result<bool> Enabled() const;
  // Loads the anchor file, then enables pf when asked (flushing the anchor again if that fails).
  base::Status Load(bool enablePF) const;
  // Flushes the anchor, then disables pf when asked (even after a failed flush); the first failure.
  base::Status Unload(bool disablePF) const;
  // Whether the anchor holds rules or nat rules, or at least exists.
  base::Result<bool> Loaded() const;

 private:
  config::Config cfg_;
  runtime::Paths paths_;
  process::Runner* runner_;
};

Manager New(config::Config cfg, runtime::Paths paths);

// Exposed for tests.
struct AnchorSplit {
  std::string parent;  // "" for a top-level anchor
  std::string child;
};
AnchorSplit splitAnchor(std::string_view name);
bool anchorOutputContains(std::string_view output, const AnchorSplit& anchor);
bool statusEnabled(std::string_view info_output);

}  // namespace nimbrel::pf
