// The YAML reader takes profiles from the internet: it must never crash, and whatever it accepts must
// be written out as YAML that reads back to the same tree (kinds, tags, texts, anchors and aliases;
// styles may change where the writer must quote) and the same values, and writes out identically.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal/base/json.h"
#include "internal/yaml/yaml_node.h"

using namespace nimbrel;

namespace {

// What the reader keeps of a tree, one node a line; alias targets are named, not followed.
void Dump(const yaml::YAMLNodePtr& n, int depth, std::string& out) {
  out.append(static_cast<size_t>(depth), ' ');
  if (!n) {
    out += "absent\n";
    return;
  }
  out += std::to_string(static_cast<int>(n->kind));
  out += " tag=" + n->tag.str();
  if (!n->anchor.empty()) out += " &" + n->anchor.str();
  // An empty null inside a flow collection or a key is written "null": any text of a null is the same null.
  bool null = n->kind == yaml::YAMLKind::kScalar && n->tag == yaml::kNullTag &&
              (n->value.empty() || yaml::resolvePlainScalarTag(n->value) == yaml::kNullTag);
  if ((n->kind == yaml::YAMLKind::kScalar && !null) || n->kind == yaml::YAMLKind::kAlias) out += " [" + n->value + "]";
  out += "\n";
  if (n->kind == yaml::YAMLKind::kAlias) return;
  for (const auto& c : n->content) Dump(c, depth + 1, out);
}

[[noreturn]] void Differ(const char* what, const std::string& text, const std::string& a, const std::string& b) {
  std::fprintf(stderr, "%s\n--- written:\n%s--- first:\n%s--- second:\n%s", what, text.c_str(), a.c_str(), b.c_str());
  std::abort();
}

}  // namespace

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
  std::string first, second;
  Dump(doc->content.empty() ? nullptr : doc->content[0], 0, first);
  Dump((*again)[0]->content.empty() ? nullptr : (*again)[0]->content[0], 0, second);
  if (first != second) Differ("the tree differs after a round trip", *text, first, second);
  auto rewritten = yaml::encodeYAMLNode((*again)[0]);
  if (!rewritten.ok() || *rewritten != *text) {
    Differ("the written text is written differently after a round trip", *text, *text,
           rewritten.ok() ? *rewritten : rewritten.error().Message());
  }
  auto before = yaml::decodeYAMLValue(doc);
  if (!before.ok()) return 0;
  auto after = yaml::decodeYAMLValue((*again)[0]);
  if (!after.ok() || base::Marshal(*before) != base::Marshal(*after)) {
    Differ("values differ after a round trip", *text, base::Marshal(*before),
           after.ok() ? base::Marshal(*after) : after.error().Message());
  }
  return 0;
}
