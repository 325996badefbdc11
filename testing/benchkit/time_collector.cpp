/*
 * Stores nanoseconds per iteration by benchmark name, then passes the runs on for printing.
 */
#include "testing/benchkit/time_collector.h"

namespace nimbrel::benchkit {

void TimeCollector::ReportRuns(const std::vector<Run>& runs) {
  for (const Run& run : runs) {
    if (run.iterations == 0 || run.error_occurred) continue;
    // 2 s over 1000 iterations gives 2,000,000 ns; a repeated name keeps its last value.
    ns_[run.benchmark_name()] = run.real_accumulated_time * 1e9 / static_cast<double>(run.iterations);
  }
  ConsoleReporter::ReportRuns(runs);
}

double TimeCollector::Ns(const std::string& name) const {
  auto it = ns_.find(name);
  return it == ns_.end() ? 0 : it->second;
}

}  // namespace nimbrel::benchkit
