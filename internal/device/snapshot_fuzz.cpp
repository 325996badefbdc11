// The applied snapshot is read by every program that wants to know the applied policy: whatever the
// file holds, reading it must refuse or verify, never crash, and what it accepts must write back and
// read again to the same bundle. A mutated policy almost never matches the stored canonical JSON and
// digest, so each input is read as it is and again with both made to fit its policy: that way the
// compilation behind the checks is explored, not only the checks.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/device/bundle.h"
#include "internal/device/policy.h"

namespace {

using namespace nimbrel;

void Read(std::string_view in) {
  auto bundle = device::DecodePolicyBundleSnapshot(in);
  if (!bundle) return;
  auto bytes = device::EncodePolicyBundleSnapshot(*bundle);
  if (!bytes) std::abort();
  auto again = device::DecodePolicyBundleSnapshot(*bytes);
  if (!again || !(*again == *bundle)) std::abort();
}

// The input with canonical_json and digest recomputed from its policy; empty when it has none.
std::string Sealed(std::string_view in) {
  auto doc = base::DecodeStrict(in, 1 << 20);
  if (!doc || !doc->is_object() || !doc->contains("policy")) return {};
  auto set = device::DecodePolicySet(base::Marshal((*doc)["policy"]));
  if (!set) return {};
  std::string canonical = device::CanonicalJSON(*set);
  auto canonical_doc = base::DecodeStrict(canonical);
  if (!canonical_doc) std::abort();
  (*doc)["canonical_json"] = std::move(*canonical_doc);
  (*doc)["digest"] = base::Sha256Hex(canonical);
  return base::Marshal(*doc);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  Read(in);
  if (std::string sealed = Sealed(in); !sealed.empty() && sealed != in) Read(sealed);
  return 0;
}
