// A console reporter that also keeps the mean wall time per iteration of every finished benchmark,
// so that a program can print ratios between benchmarks (against a baseline) after the run.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace nimbrel::benchkit {

class TimeCollector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override;

  // Nanoseconds per iteration of the named benchmark; 0 when it did not run or failed.
  double Ns(const std::string& name) const;

 private:
  std::map<std::string, double> ns_;
};

}  // namespace nimbrel::benchkit
