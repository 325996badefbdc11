/*
 * Turns one key of a parsed JSON object into a typed value, or into an error naming the kind found
 * and the key. RequireObject comes first, as in ManualConfigFromJson, so that the readers look
 * keys up in an object; a missing key is read like null.
 */
#include "internal/macosnetwork/json_fields.h"

namespace nimbrel::macosnetwork::detail {

using base::Errorf;
using base::Json;
using base::Result;

Result<std::string> StringField(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::string();
  if (!it->is_string()) return Errorf("json: cannot unmarshal {} into field {} of type string", base::JsonKind(*it), key);
  return it->get<std::string>();
}

Result<bool> BoolField(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return false;
  if (!it->is_boolean()) return Errorf("json: cannot unmarshal {} into field {} of type bool", base::JsonKind(*it), key);
  return it->get<bool>();
}

Result<std::vector<std::string>> StringListField(const Json& j, const char* key) {
  std::vector<std::string> out;
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return out;
  if (!it->is_array()) {
    return Errorf("json: cannot unmarshal {} into field {} of type []string", base::JsonKind(*it), key);
  }
  for (const Json& v : *it) {
    if (!v.is_string()) return Errorf("json: cannot unmarshal {} into field {} of type string", base::JsonKind(v), key);
    out.push_back(v.get<std::string>());
  }
  return out;
}

base::Status RequireObject(const Json& j, const char* type) {
  if (j.is_object()) return {};
  return Errorf("json: cannot unmarshal {} into value of type {}", base::JsonKind(j), type);
}

}  // namespace nimbrel::macosnetwork::detail
