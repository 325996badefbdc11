// The system's network interface table and system-call failures that keep their errno.
//
// InterfaceByName and InterfaceAddrs read the live table (getifaddrs: AF_LINK hardware addresses on
// macOS, AF_PACKET on Linux) and read like Go's net package: an unknown name fails with
// "route ip+net: no such network interface" (ErrNoSuchInterface() in its chain), addresses are
// "address/prefix" texts without zones. SyscallError carries the errno as a payload so callers can
// tell "interface gone" or "network down" apart by symbolic value, never by text or by a platform's
// number. Safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"

namespace nimbrel::base {

struct NetInterface {
  int index = 0;
  std::string name;
  std::vector<uint8_t> hardware_addr;  // empty when the interface has none (loopback, tunnels)
};

// "no such network interface"; unknown names fail with an error wrapping it.
const Error& ErrNoSuchInterface();

Result<NetInterface> InterfaceByName(std::string_view name);
// The interface's IPv4 and IPv6 addresses as "192.168.1.2/24", "fe80::1/64", in table order.
Result<std::vector<std::string>> InterfaceAddrs(const NetInterface& iface);

// Lower-case two-digit hexadecimal groups joined by ":" (Go's HardwareAddr.String); empty for none.
std::string FormatHardwareAddr(const std::vector<uint8_t>& addr);

// The errno of a failed system call, attached to its error.
struct Errno {
  int value = 0;
};
// "<syscall>: <strerror in lower case>", carrying Errno{errnum}.
Error SyscallError(std::string_view syscall, int errnum);
// True when some error in the chain carries this errno.
bool HasErrno(const Error& err, int errnum);

}  // namespace nimbrel::base
