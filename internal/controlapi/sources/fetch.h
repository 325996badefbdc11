// The guarded HTTPS fetch of a subscription source: the control service fetches URLs that the user
// (or a page the user opened) hands it, so the fetch must not become a way to reach the Mac itself
// or its local network.
//
// - HTTPS only, on every redirect too; at most two redirects, each followed by this code (never by
//   the transport) and checked like the first URL.
// - Every address a host resolves to must be a public unicast address; one refused address refuses
//   the host. The connection then goes to the address that was checked (pinned in the transport),
//   so a second, different DNS answer cannot move it.
// - TLS certificates are verified against the system's roots; no proxy from the environment.
// - 15 s for the whole fetch, 8 s per connection attempt; the body is cut after 10 MiB + 1 byte, so
//   an oversize body is recognised without holding more of it.
// - Errors name the URL only by its redacted form (no user information, query or fragment).
//
// Each fetch has its own transport handle; fetches share nothing and may run on any thread.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"

namespace nimbrel::controlapi {

inline constexpr size_t kSourceMaxBytes = 10485760;

// The seams of the fetch. Production leaves every field at its default.
struct SourceFetchEnv {
  // The host's addresses as text ("192.0.2.1", "2001:db8::1"). Default: the system resolver.
  std::function<base::Result<std::vector<std::string>>(const base::Context&, const std::string& host)> resolve;
  // The address actually dialled for an address that passed the checks. Default: that address. Tests
  // map a checked public address onto their local server.
  std::function<std::string(const std::string& checked)> dialAddress;
  // Extra trust anchors (a PEM file) in place of the system's; empty in production.
  std::string caFile;
  std::chrono::milliseconds total{15000};
  std::chrono::milliseconds connect{8000};
};

// The body of a 2xx answer, at most kSourceMaxBytes + 1 bytes.
base::Result<std::string> fetchSourceURL(const base::Context& ctx, const std::string& url, const SourceFetchEnv& env);

// "source URL must be an absolute HTTPS URL" unless the URL parses with scheme https and a host.
base::Status checkSourceURL(std::string_view url);

// The URL without user information, query and fragment; "invalid-url" when it does not parse.
std::string redactURL(std::string_view value);

// Whether a fetch may connect to this address (text form). Refused: loopback, private, link-local,
// unique-local, site-local, carrier-grade NAT, "this network", benchmarking, IETF protocol
// assignments, documentation, multicast, reserved and broadcast ranges, the unspecified addresses,
// IPv4-mapped and -compatible, NAT64 and 6to4 addresses, and IPv6 outside global unicast.
bool sourceAddressAllowed(std::string_view address);

// The system resolver with the context's deadline: all IPv4 and IPv6 addresses of the host.
base::Result<std::vector<std::string>> systemResolve(const base::Context& ctx, const std::string& host);

}  // namespace nimbrel::controlapi
