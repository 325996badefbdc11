// The duplicate-key check of one mapping, shared by validateMappingKeys and the reader, which runs it
// while each mapping's keys are at hand (internal to this package).
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>

#include "internal/base/result.h"
#include "internal/yaml/yaml_node.h"

namespace nimbrel::yaml::yamlkeys {

// Keeps its sets between mappings, so that checking many allocates little.
class MappingKeyCheck {
 public:
  // "duplicate mapping key %q at line %d" for the first key that repeats an earlier one; scalar keys
  // compare by tag and text, other keys by mappingKeyIdentity.
  base::Status Check(const YAMLNode& map);

 private:
  struct ScalarKey {
    std::string_view tag;
    std::string_view value;
    bool operator==(const ScalarKey&) const = default;
  };
  struct ScalarKeyHash {
    size_t operator()(const ScalarKey& k) const {
      return std::hash<std::string_view>()(k.value) * 31 + std::hash<std::string_view>()(k.tag);
    }
  };
  std::unordered_set<ScalarKey, ScalarKeyHash> scalars_;
  std::unordered_set<std::string> others_;
};

}  // namespace nimbrel::yaml::yamlkeys
