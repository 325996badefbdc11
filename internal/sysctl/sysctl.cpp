#include "internal/sysctl/sysctl.h"

#include "internal/base/text.h"

namespace nimbrel::sysctl {
namespace {
using namespace std::chrono_literals;
constexpr auto kLimit = 5s;
constexpr std::string_view kSysctl = "sysctl";
constexpr std::string_view kKey = "net.inet.ip.forwarding";
}  // namespace

base::Status Manager::Check() const {
  if (!runner_->LookPath(kSysctl).ok()) return base::New("sysctl not found in PATH");
  return {};
}

base::Result<std::string> Manager::Current() const {
  std::string out = NIMBREL_TRY(runner_->OutputTimeout(kLimit, kSysctl, {"-n", std::string(kKey)}));
  return std::string(base::TrimSpace(out));
}

base::Status Manager::Enable() const { return setIPForwarding("1"); }

base::Status Manager::Restore(std::string_view previous) const {
  std::string_view value = base::TrimSpace(previous);
  if (value.empty()) return {};
  // Whatever was recorded goes back as it was read: the value reaches sysctl as part of one argument,
  // never a shell, and one that sysctl refuses comes back as its failure.
  return setIPForwarding(value);
}

base::Status Manager::setIPForwarding(std::string_view value) const {
  return runner_->RunTimeout(kLimit, kSysctl, {"-w", std::string(kKey) + "=" + std::string(value)});
}

std::string FormatForwarding(std::string_view value) {
  std::string_view v = base::TrimSpace(value);
  if (v == "0") return "disabled";
  if (v == "1") return "enabled";
  return "unknown";
}

}  // namespace nimbrel::sysctl
