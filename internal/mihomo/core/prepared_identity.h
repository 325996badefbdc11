// Identity of a prepared proxy core: a free loopback controller port with a fresh secret, and, when its
// configuration resolves through the core's own DNS, a private loopback port reserved for both UDP and
// TCP plus a fresh probe name for its readiness check.
#pragma once

#include <functional>
#include <string>

#include "internal/base/result.h"

namespace nimbrel::mihomo {

struct ControllerIdentity {
  std::string addr;    // "127.0.0.1:<port>"
  std::string secret;  // 64 lowercase hexadecimal characters
};
base::Result<ControllerIdentity> newPreparedControllerIdentity();

// Holds the reserved port until released; Release is idempotent and also runs on destruction.
class DNSReservation {
 public:
  DNSReservation() = default;
  DNSReservation(std::string addr, int tcp_fd, int udp_fd) : addr_(std::move(addr)), tcp_fd_(tcp_fd), udp_fd_(udp_fd) {}
  DNSReservation(DNSReservation&& o) noexcept { *this = std::move(o); }
  DNSReservation& operator=(DNSReservation&& o) noexcept;
  DNSReservation(const DNSReservation&) = delete;
  DNSReservation& operator=(const DNSReservation&) = delete;
  ~DNSReservation() { Release(); }

  const std::string& Addr() const { return addr_; }
  void Release();

 private:
  std::string addr_;
  int tcp_fd_ = -1;
  int udp_fd_ = -1;
};
base::Result<DNSReservation> reservePreparedDNS();

// "nimbrel-ready-<32 hex>.invalid".
base::Result<std::string> newDNSProbeName();

// Marks an error as trouble with the prepared core's private DNS, which a prepare retries.
// Text: "prepared DNS not ready: <cause>"; unwraps to the cause.
struct PreparedDNSError {};
base::Error NewPreparedDNSError(const base::Error& cause);
bool IsPreparedDNSError(const base::Error& err);

}  // namespace nimbrel::mihomo
