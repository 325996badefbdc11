#include "internal/pf/pf.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/base/nofollow_files.h"
#include "internal/base/text.h"
#include "internal/config/load.h"

namespace nimbrel::pf {
namespace {

using namespace std::chrono_literals;
constexpr auto kLimit = 5s;
constexpr std::string_view kPfctl = "pfctl";

// The port of the core's controller address ("127.0.0.1:9090", "http://host:9090/"), or "".
std::string apiPort(std::string_view addr) {
  if (size_t scheme = addr.find("://"); scheme != std::string_view::npos) addr.remove_prefix(scheme + 3);
  addr = addr.substr(0, addr.find('/'));
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return "";
  std::string_view port = addr.substr(colon + 1);
  if (port.empty() || port.find_first_not_of("0123456789") != std::string_view::npos) return "";
  return std::string(port);
}

}  // namespace

base::Result<std::string> RenderAnchor(const config::Config& cfg) {
  std::string lan = NIMBREL_TRY(cfg.LANPrefix());
  const std::string& up = cfg.Gateway.UpstreamInterface;
  // The interface stands unquoted in two rules: a space, "#" or brace in it would be pf syntax of
  // the value's choosing, a line break a rule of its own. Validation refuses such names; a
  // configuration that skipped it is refused here.
  if (!config::validInterfaceName(up)) {
    return base::Errorf("pf anchor cannot carry gateway.upstream_interface {}", base::Quote(up));
  }
  std::string nat = cfg.Gateway.SameLAN()
                        ? "nat on " + up + " from " + lan + " to ! " + lan + " -> (" + up + ")"
                        : "nat on " + up + " from " + lan + " to any -> (" + up + ")";
  std::string filter;
  if (!cfg.Gateway.SameLAN() && up != cfg.Gateway.Interface) {
    // The core listens on every address for the LAN's sake; the network the Mac is a client of
    // (a café's or an office's) gets neither its proxy, its DNS nor its controller. dnsmasq binds the
    // LAN address only, yet an upstream host that routes the LAN's prefix through the Mac reaches
    // that address over the upstream link: its DNS (and the LAN's names) and DHCP stay the LAN's.
    std::vector<std::string> ports;
    auto close = [&ports](std::string port) {
      if (!port.empty() && std::find(ports.begin(), ports.end(), port) == ports.end()) ports.push_back(std::move(port));
    };
    close(std::to_string(cfg.Mihomo.MixedPort));
    close("1053");
    close(apiPort(cfg.Mihomo.APIAddr));
    close("53");
    close("67");
    filter = fmt::format("block in quick on {} proto {{ tcp udp }} from any to any port {{ {} }}\n", up,
                         fmt::join(ports, " "));
  }
  return nat + "\n\n\n" + filter + "pass in all\npass out all\n";
}

Manager New(config::Config cfg, runtime::Paths paths) { return Manager(std::move(cfg), std::move(paths)); }

base::Status Manager::WriteAnchor() const {
  std::string text = NIMBREL_TRY(RenderAnchor(cfg_));
  return base::WriteFileNoFollow(paths_.PFAnchor, text, 0640);
}

base::Status Manager::Check() const {
  if (!runner_->LookPath(kPfctl).ok()) return base::New("pfctl not found in PATH");
  return {};
}

bool statusEnabled(std::string_view info_output) {
  for (const auto& line : base::SplitLines(info_output)) {
    auto f = base::Fields(line);
    if (f.size() >= 2 && f[0] == "Status:") return f[1] == "Enabled";
  }
  return false;
}

base::Result<bool> Manager::Enabled() const {
  std::string out = NIMBREL_TRY(runner_->OutputTimeout(kLimit, kPfctl, {"-s", "info"}));
  return statusEnabled(out);
}

base::Status Manager::Load(bool enablePF) const {
  const std::string& anchor = cfg_.PF.AnchorName;
  NIMBREL_TRY(runner_->RunTimeout(kLimit, kPfctl, {"-a", anchor, "-f", paths_.PFAnchor}));
  if (!enablePF) return {};
  base::Status enabled = runner_->RunTimeout(kLimit, kPfctl, {"-e"});
  if (!enabled.ok()) {
    (void)Unload(false);
    return enabled;
  }
  return {};
}

base::Status Manager::Unload(bool disablePF) const {
  base::Status flushed = runner_->RunTimeout(kLimit, kPfctl, {"-a", cfg_.PF.AnchorName, "-F", "all"});
  base::Status disabled;
  if (disablePF) disabled = runner_->RunTimeout(kLimit, kPfctl, {"-d"});
  // pf already off is what the disable is for: a stop that repeats an unload (after a kill, or
  // after a later step failed) must not fail on it.
  if (!disabled.ok() && disabled.error().Message().find("pf not enabled") != std::string::npos) disabled = {};
  if (!flushed.ok()) return flushed;
  return disabled;
}

AnchorSplit splitAnchor(std::string_view name) {
  while (!name.empty() && name.front() == '/') name.remove_prefix(1);
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  size_t slash = name.rfind('/');
  if (slash == std::string_view::npos) return {"", std::string(name)};
  return {std::string(name.substr(0, slash)), std::string(name.substr(slash + 1))};
}

bool anchorOutputContains(std::string_view output, const AnchorSplit& anchor) {
  // pfctl lists nested anchors by their full path ("  com.apple/velkor"); the bare child name is
  // accepted too.
  std::string full = anchor.parent.empty() ? anchor.child : anchor.parent + "/" + anchor.child;
  for (const auto& line : base::SplitLines(output)) {
    std::string_view t = base::TrimSpace(line);
    if (t == anchor.child || t == full) return true;
  }
  return false;
}

base::Result<bool> Manager::Loaded() const {
  std::string name(base::TrimSpace(cfg_.PF.AnchorName));
  if (name.empty()) return false;
  for (const char* what : {"rules", "nat"}) {
    std::string out = NIMBREL_TRY(runner_->OutputTimeout(kLimit, kPfctl, {"-a", name, "-s", what}));
    if (!base::TrimSpace(out).empty()) return true;
  }
  AnchorSplit split = splitAnchor(name);
  std::vector<std::string> args;
  if (!split.parent.empty()) args = {"-a", split.parent, "-s", "Anchors"};
  else args = {"-s", "Anchors"};
  std::string out = NIMBREL_TRY(runner_->OutputTimeout(kLimit, kPfctl, args));
  return anchorOutputContains(out, split);
}

}  // namespace nimbrel::pf
