// Custom DNS documents come from the user's editor and from imported hosts files: whatever the bytes,
// checking must end with a document or an error, and a document that passed must read back as itself.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/mihomo/compose/custom_dns.h"
#include "internal/mihomo/compose/custom_dns_compose.h"

using nimbrel::mihomo::CustomDNSDocument;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto once = nimbrel::mihomo::NormalizeCustomDNS(CustomDNSDocument{1, true, std::string(text)});
  if (once.ok()) {
    auto twice = nimbrel::mihomo::NormalizeCustomDNS(*once);
    if (!twice.ok() || twice->YAML != once->YAML) __builtin_trap();
    (void)nimbrel::mihomo::CustomDNSCounts(*once);
  }
  (void)nimbrel::mihomo::importCustomHosts(text);
  return 0;
}
