// The broker's log: one line per call on standard error, prefixed with the local date and time to the
// second ("2006/01/02 15:04:05 "), written in one piece so lines of the two relay threads never mix.
#pragma once

#include <string>

#include <fmt/format.h>

namespace nimbrel::ipv6packet {

void logLine(const std::string& line);

template <class... Args>
void logf(fmt::format_string<Args...> f, Args&&... args) {
  logLine(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace nimbrel::ipv6packet
