// Errors of failed system calls in the lower-case form the rest of the system prints
// ("no such device", "bind: address already in use").
#pragma once

#include <string_view>

#include "internal/base/error.h"

namespace nimbrel::ipv6packet {

base::Error errnoError(int errnum);
// "<call>: <reason>"
base::Error syscallError(std::string_view call, int errnum);

}  // namespace nimbrel::ipv6packet
