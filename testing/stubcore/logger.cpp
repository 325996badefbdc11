/*
 * Drops or prints log events for the whole process: SetLogLevel stores a numeric threshold in an
 * atomic, and LogLine compares ranks on the calling thread before it builds and writes the line.
 */
#include "testing/stubcore/logger.h"

#include <unistd.h>

#include <atomic>
#include <string>

#include "internal/base/text.h"

namespace nimbrel::stubcore {

namespace {

int Rank(std::string_view level) {
  if (level == "debug") return 0;
  if (level == "info") return 1;
  if (level == "warning") return 2;
  if (level == "error") return 3;
  if (level == "silent") return 4;
  return 5;  // "fatal"
}

std::atomic<int> threshold{1};

}  // namespace

// The threshold stays within 0 to 4, because "fatal" and unknown names rank 5 and select info (1)
// instead. A fatal line therefore passes at any setting.
void SetLogLevel(std::string_view level) { threshold.store(Rank(level) > 4 ? 1 : Rank(level)); }

void LogLine(std::string_view level, std::string_view msg) {
  if (Rank(level) < threshold.load()) return;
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
