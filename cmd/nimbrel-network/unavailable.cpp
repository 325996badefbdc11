// The Mac network operations of discover, probe-dhcp and restore-dhcp.
#include "cmd/nimbrel-network/run.h"

namespace nimbrel::networkcmd {

std::function<base::Result<base::Json>(const base::Context&, const std::string&, const std::string&)>
    discoverNetwork = [](const base::Context&, const std::string&, const std::string&) -> base::Result<base::Json> {
  return base::New("network discovery is not available in this build");
};
// An error is needed here, because an empty list would mean that no server answered and would
// satisfy --expect none.
std::function<base::Result<std::vector<std::string>>(const base::Context&, const std::string&,
                                                     std::chrono::nanoseconds)>
    probeDHCP = [](const base::Context&, const std::string&,
                   std::chrono::nanoseconds) -> base::Result<std::vector<std::string>> {
  return base::New("DHCP probing is not available in this build");
};
// A default Status counts as success, and the command would then report a restore that never
// happened. The error leads to exit code 1 and this message instead.
std::function<base::Status(const base::Context&, const std::string&)> restoreDHCP =
    [](const base::Context&, const std::string&) -> base::Status {
  return base::New("DHCP restore is not available in this build");
};

}  // namespace nimbrel::networkcmd
