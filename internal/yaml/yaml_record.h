// Strict decoding of YAML nodes into records, the way the Go YAML reader of the programs that read
// our documents decodes into typed structures: a key the record does not define is an error, scalars
// convert by the reader's rules (any scalar reads as text, YAML 1.1 words read as booleans), null
// leaves a field unset, aliases and merge keys are followed within the expansion budget. Errors are
// collected, not stopped at, and come out as one "yaml: unmarshal errors:" text listing each with its
// line.
//
// Use: declare the fields of each record with Record(), call Finish() once at the end.

#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/result.h"
#include "internal/yaml/yaml_node.h"

namespace nimbrel::yaml {

class YAMLRecordDecoder {
 public:
  using FieldFn = std::function<void(const YAMLNodePtr& value)>;
  struct Field {
    std::string_view key;
    FieldFn decode;
  };

  // A mapping into a record named `type` (used in messages); null or absent does nothing.
  void Record(const YAMLNodePtr& node, std::string_view type, const std::vector<Field>& fields);
  void String(const YAMLNodePtr& node, std::string* out);
  void Int(const YAMLNodePtr& node, int64_t* out);
  void Bool(const YAMLNodePtr& node, bool* out);
  // A free-form value (text keys, any values).
  void Value(const YAMLNodePtr& node, base::Json* out);
  // A free-form mapping; anything else is a type error.
  void Mapping(const YAMLNodePtr& node, base::Json* out);
  void Strings(const YAMLNodePtr& node, std::vector<std::string>* out);
  // A sequence, item by item.
  void Sequence(const YAMLNodePtr& node, const std::function<void(const YAMLNodePtr& item)>& each);
  // A mapping with text keys, pair by pair in document order.
  void Map(const YAMLNodePtr& node, std::string_view type,
           const std::function<void(const std::string& key, const YAMLNodePtr& value)>& each);

  base::Status Finish() const;

 private:
  // Follows aliases, charging the budget; nullptr for null and absent nodes.
  YAMLNodePtr Enter(const YAMLNodePtr& node);
  void TypeError(const YAMLNode& n, std::string_view into);
  // Pairs of a mapping with merge keys expanded (explicit keys first).
  std::vector<std::pair<YAMLNodePtr, YAMLNodePtr>> Pairs(const YAMLNodePtr& mapping, int depth);

  std::vector<std::string> errors_;
  size_t budget_ = kMaxYAMLExpandedNodes;
  bool over_budget_ = false;
};

// The node written out and read back (nullptr for an empty document): a stored value is decoded from
// its text, as a reader of that text sees it, not from a tree that may hold what no text can say.
base::Result<YAMLNodePtr> rereadYAMLNode(const YAMLNodePtr& node);

}  // namespace nimbrel::yaml
