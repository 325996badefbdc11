// The policy file comes from the user and from the GUI: decoding and validating any bytes must never
// crash, a set that validates must compile, and its canonical JSON must decode back to a set with the
// same canonical JSON (the digest is the policy's identity).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/device/bundle.h"
#include "internal/device/compile.h"
#include "internal/device/policy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nimbrel;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto set = device::DecodePolicySet(in);
  if (!set) return 0;
  if (!device::ValidatePolicySet(*set)) return 0;
  auto compiled = device::CompilePolicySet(*set);
  if (!compiled) std::abort();
  std::string canonical = device::CanonicalJSON(*set);
  auto again = device::DecodePolicySet(canonical);
  if (!again || device::CanonicalJSON(*again) != canonical) std::abort();
  static const auto scope = *lan::NewScope("192.168.50.1", 24);
  (void)device::ValidatePolicySetForLAN(*set, scope, {"192.168.50.2"}, true);
  auto bundle = device::CompilePolicyBundleForLAN(*set, scope, false);
  if (!bundle) std::abort();
  return 0;
}
