// Imported profiles come from the internet: the reader must never crash or run away, and a profile it
// accepts must render its kept sections as text that it accepts again with the same inventory.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "internal/mihomo/compose/imported_profile.h"

using namespace nimbrel;

// libfyaml 0.7 leaks the text of a long quoted scalar when the document fails to parse after it.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfyaml.so\n"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto profile = mihomo::parseImportedProfile(in);
  if (!profile.ok()) return 0;
  auto sections = mihomo::renderImportedProfileSections(*profile);
  if (!sections.ok()) std::abort();
  auto again = mihomo::parseImportedProfile(*sections);
  if (!again.ok()) {
    std::fprintf(stderr, "kept sections do not read back: %s\n---\n%s", again.error().Message().c_str(),
                 sections->c_str());
    std::abort();
  }
  if (again->inventory.targets != profile->inventory.targets ||
      again->inventory.ruleProviderNames != profile->inventory.ruleProviderNames ||
      again->inventory.proxyProviderNames != profile->inventory.proxyProviderNames) {
    std::abort();
  }
  return 0;
}
