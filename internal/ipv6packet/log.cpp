/*
 * Builds the whole line as one string, local time stamp first, and then hands it to standard
 * error.
 */
#include "internal/ipv6packet/log.h"

#include <unistd.h>

#include <ctime>

namespace nimbrel::ipv6packet {

void logLine(const std::string& line) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char stamp[32];
  size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string out(stamp, n);
  out += line;
  if (out.empty() || out.back() != '\n') out += '\n';
  const char* p = out.data();
  size_t left = out.size();
  // A short write continues from where it stopped; a failed one abandons the rest.
  while (left > 0) {
    ssize_t w = ::write(STDERR_FILENO, p, left);
    if (w <= 0) return;
    p += w;
    left -= static_cast<size_t>(w);
  }
}

}  // namespace nimbrel::ipv6packet
