// System DNS take-over and restore of the network service behind the gateway's upstream interface.
//
// Prepare records the service's DNS settings (configured servers, resolvers in effect, domains) in a
// SystemDNSSnapshot before anything changes; Enable writes the single take-over server and reads it
// back; Verify checks that it is still in place; Restore writes the recorded servers back, only for an
// owned snapshot. The service is found again by its identifier in the system configuration store, so
// a rename between take-over and restore is followed. Nothing is undone here: a failed readback leaves
// the written servers and the caller restores from its snapshot. Stateless; the gateway lifecycle lock
// serialises the changing calls.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/runtime/state.h"

namespace nimbrel::macosnetwork {

inline constexpr const char* kTakeOverDNSServer = "114.114.114.114";

// What a restore did: whether a write was attempted, and its failure.
struct DNSRestoreResult {
  bool Attempted = false;
  base::Error Err;
};

class SystemDNS {
 public:
  base::Result<runtime::SystemDNSSnapshot> Prepare(const base::Context& ctx, std::string_view iface) const;
  base::Status Enable(const base::Context& ctx, const runtime::SystemDNSSnapshot& snapshot) const;
  DNSRestoreResult Restore(const base::Context& ctx, const runtime::SystemDNSSnapshot& snapshot) const;
  base::Status Verify(const base::Context& ctx, const runtime::SystemDNSSnapshot& snapshot) const;
};

// Pure readers of scutil output and of the service listing, exposed for tests and fuzzing.
std::string scScalar(std::string_view output, std::string_view key);
std::vector<std::string> scArray(std::string_view output, std::string_view key);
// The identifiers captured by the service key pattern
// "Setup:/Network/Service/([A-Fa-f0-9-]{36})(?:\s|$)", in order.
std::vector<std::string> serviceIDPattern(std::string_view listing);
// The servers of a "-getdnsservers" output of `service`, strictly: any line that is no address fails.
base::Result<std::vector<std::string>> parseSystemDNS(std::string_view output, std::string_view service);

}  // namespace nimbrel::macosnetwork
