// Any bytes as a configuration file: no crash, no hang, and a successful read renders to text that
// reads back to the same configuration.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/config/file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto cfg = nimbrel::config::ParseEditable(text, "/fuzz/config.yaml");
  if (!cfg.ok()) return 0;
  // Render writes a prefix length of 0 as the 24 it stands for.
  if (cfg->Gateway.LANPrefixLen == 0) cfg->Gateway.LANPrefixLen = 24;
  auto rendered = nimbrel::config::Render(*cfg);
  if (!rendered.ok()) {
    // Refused only where escaping made a line longer than the reader takes.
    if (rendered.error().Message().find(" is too long to write: ") == std::string::npos) std::abort();
    return 0;
  }
  auto again = nimbrel::config::ParseEditable(*rendered, "/fuzz/config.yaml");
  if (!again.ok() || !(*again == *cfg)) std::abort();
  return 0;
}
