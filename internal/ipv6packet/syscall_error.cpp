/*
 * Builds errors from errno values through strerror, lowering only the first letter so that names
 * later in the text keep their case.
 */
#include "internal/ipv6packet/syscall_error.h"

#include <cctype>
#include <cstring>
#include <string>

namespace nimbrel::ipv6packet {

base::Error errnoError(int errnum) {
  std::string why = std::strerror(errnum);
  if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
  return base::New(std::move(why));
}

base::Error syscallError(std::string_view call, int errnum) { return base::Wrap(errnoError(errnum), call); }

}  // namespace nimbrel::ipv6packet
