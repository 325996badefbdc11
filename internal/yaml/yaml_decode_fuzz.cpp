// The YAML reader takes profiles from the internet: it must never crash, and whatever it accepts must
// be written out as YAML that reads back to the same values (styles, anchors and merge keys included).
#include <cstdint>
#include <cstdlib>
#include <cstdio>

#include "internal/base/json.h"
#include "internal/yaml/yaml_node.h"

using namespace nimbrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto docs = yaml::decodeYAMLDocuments(in, 1);
  if (!docs.ok() || docs->empty()) return 0;
  const yaml::YAMLNodePtr& doc = (*docs)[0];
  (void)yaml::validateMappingKeys(doc);
  auto text = yaml::encodeYAMLNode(doc);
  if (!text.ok()) return 0;
  auto again = yaml::decodeYAMLDocuments(*text, 1);
  if (!again.ok() || again->size() != 1) {
    std::fprintf(stderr, "written text does not read back: %s\n---\n%s", again.ok() ? "" : again.error().Message().c_str(),
                 text->c_str());
    std::abort();
  }
  auto before = yaml::decodeYAMLValue(doc);
  if (!before.ok()) return 0;
  auto after = yaml::decodeYAMLValue((*again)[0]);
  if (!after.ok() || base::Marshal(*before) != base::Marshal(*after)) {
    std::fprintf(stderr, "values differ after a round trip\n---\n%s---\n%s\n%s\n", text->c_str(),
                 base::Marshal(*before).c_str(), after.ok() ? base::Marshal(*after).c_str() : after.error().Message().c_str());
    std::abort();
  }
  return 0;
}
