#include "testing/benchkit/heap_meter.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<size_t> g_live{0};
std::atomic<size_t> g_peak{0};

void* Track(void* p) {
  if (p == nullptr) throw std::bad_alloc();
  size_t size = malloc_usable_size(p);
  size_t live = g_live.fetch_add(size) + size;
  size_t peak = g_peak.load();
  while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
  }
  return p;
}

// g++ takes the free() below for a mismatch with operator new once inlined; here it is the pair.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void Untrack(void* p) {
  if (p == nullptr) return;
  g_live.fetch_sub(malloc_usable_size(p));
  std::free(p);
}
#pragma GCC diagnostic pop

}  // namespace

// Replacing the global allocation functions is how the heap is measured. They live in the same
// object file as HeapPeak, so every program that measures links them.
void* operator new(size_t n) { return Track(std::malloc(n == 0 ? 1 : n)); }
void* operator new[](size_t n) { return Track(std::malloc(n == 0 ? 1 : n)); }
void operator delete(void* p) noexcept { Untrack(p); }
void operator delete[](void* p) noexcept { Untrack(p); }
void operator delete(void* p, size_t) noexcept { Untrack(p); }
void operator delete[](void* p, size_t) noexcept { Untrack(p); }

namespace nimbrel::benchkit {

size_t HeapLive() { return g_live.load(); }

HeapPeak::HeapPeak() : before_(g_live.load()) { g_peak.store(before_); }

size_t HeapPeak::Bytes() const {
  size_t peak = g_peak.load();
  return peak > before_ ? peak - before_ : 0;
}

}  // namespace nimbrel::benchkit
