// The DHCP lease table as the command line prints it: one line per lease with its address, MAC, host
// name and the time left until it expires, rounded to the minute.
#pragma once

#include <string>
#include <vector>

#include "internal/base/text.h"
#include "internal/device/leases.h"

namespace nimbrel::device {

// "No DHCP leases found." for none; otherwise a header and the leases in the order given, a lease
// without end as "infinite" and unprintable text in its quoted form.
std::string FormatClients(const std::vector<Client>& clients);
std::string formatClientsAt(const std::vector<Client>& clients, base::Time now);

// The time left until expiry: "expired", "37m" or "1h05m".
std::string formatRemaining(base::Time expiry, base::Time now);

}  // namespace nimbrel::device
