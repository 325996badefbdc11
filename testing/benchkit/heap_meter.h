// Heap accounting for benchmarks: a program that links this library routes every operator new and
// delete through counters of the bytes in use, so a benchmark can report the peak heap of one run.
#pragma once

#include <cstddef>

namespace nimbrel::benchkit {

// Bytes held through operator new right now.
size_t HeapLive();

// The highest heap use above what was live when the meter was made.
class HeapPeak {
 public:
  HeapPeak();
  size_t Bytes() const;
  double MiB() const { return static_cast<double>(Bytes()) / (1 << 20); }

 private:
  size_t before_;
};

}  // namespace nimbrel::benchkit
