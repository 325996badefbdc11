#include "testing/stubcore/logger.h"

#include <unistd.h>

#include <string>

#include "internal/base/text.h"

namespace nimbrel::stubcore {

void LogLine(std::string_view level, std::string_view msg) {
  std::string line = "time=\"" + base::FormatRFC3339Nano(base::Now()) + "\" level=" + std::string(level) +
                     " msg=" + base::Quote(msg) + "\n";
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(STDOUT_FILENO, line.data() + done, line.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace nimbrel::stubcore
