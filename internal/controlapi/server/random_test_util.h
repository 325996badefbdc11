// Makes the process's cryptographic random source fail for as long as the value lives, to show what
// the service does without randomness. The source is process-wide: every thread of the test sees it.
#pragma once

#include <openssl/rand.h>

namespace nimbrel::controlapi::testing {

class FailingRandomSource {
 public:
// The replaceable method is the only way to make the library's own source fail from outside.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  FailingRandomSource() : previous_(RAND_get_rand_method()) { RAND_set_rand_method(&kFailing); }
  ~FailingRandomSource() { RAND_set_rand_method(previous_); }
#pragma GCC diagnostic pop
  FailingRandomSource(const FailingRandomSource&) = delete;
  FailingRandomSource& operator=(const FailingRandomSource&) = delete;

 private:
  static int fail(unsigned char*, int) { return 0; }
  static int ready() { return 1; }
  static constexpr RAND_METHOD kFailing = {nullptr, fail, nullptr, nullptr, fail, ready};
  const RAND_METHOD* previous_;
};

}  // namespace nimbrel::controlapi::testing
