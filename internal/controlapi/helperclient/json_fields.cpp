#include "internal/controlapi/helperclient/json_fields.h"

#include "internal/controlapi/helperclient/runners.h"

namespace nimbrel::controlapi::detail {

Field::Field(const base::Json& obj, std::string_view type) : obj_(obj), type_(type) {
  if (!obj.is_object() && !obj.is_null())
    err_ = base::Errorf("json: cannot unmarshal {} into Go value of type controlapi.{}", base::JsonKind(obj), type_);
}

const base::Json* Field::find(const char* key) {
  if (err_ || !obj_.is_object()) return nullptr;
  auto it = obj_.find(key);
  if (it == obj_.end() || it->is_null()) return nullptr;
  return &*it;
}

void Field::fail(const char* key, const base::Json& v, std::string_view want) {
  err_ = base::Errorf("json: cannot unmarshal {} into Go struct field {}.{} of type {}", base::JsonKind(v), type_, key,
                      want);
}

void Field::String(const char* key, std::string& out) {
  const base::Json* v = find(key);
  if (!v) return;
  if (!v->is_string()) return fail(key, *v, "string");
  out = v->get<std::string>();
}

void Field::Bool(const char* key, bool& out) {
  const base::Json* v = find(key);
  if (!v) return;
  if (!v->is_boolean()) return fail(key, *v, "bool");
  out = v->get<bool>();
}

void Field::Int(const char* key, int64_t& out) {
  const base::Json* v = find(key);
  if (!v) return;
  if (v->is_number_integer()) {
    if (v->is_number_unsigned() && v->get<uint64_t>() > uint64_t(INT64_MAX)) {
      err_ = base::Errorf("json: cannot unmarshal number {} into Go struct field {}.{} of type int64",
                          v->dump(), type_, key);
      return;
    }
    out = v->get<int64_t>();
    return;
  }
  if (v->is_number_float()) {
    err_ = base::Errorf("json: cannot unmarshal number {} into Go struct field {}.{} of type int64", v->dump(), type_,
                        key);
    return;
  }
  fail(key, *v, "int64");
}

void Field::StringList(const char* key, std::vector<std::string>& out) {
  const base::Json* v = find(key);
  if (!v) return;
  if (!v->is_array()) return fail(key, *v, "[]string");
  std::vector<std::string> list;
  for (const auto& x : *v) {
    if (!x.is_string()) return fail(key, x, "string");
    list.push_back(x.get<std::string>());
  }
  out = std::move(list);
}

void Field::Bytes(const char* key, std::string& out) {
  const base::Json* v = find(key);
  if (!v) return;
  if (!v->is_string()) return fail(key, *v, "[]uint8");
  auto bytes = DecodeBase64(v->get_ref<const std::string&>());
  if (!bytes) {
    err_ = bytes.error();
    return;
  }
  out = std::move(*bytes);
}

const base::Json* Field::Object(const char* key) {
  const base::Json* v = find(key);
  if (!v) return nullptr;
  if (!v->is_object()) {
    fail(key, *v, "object");
    return nullptr;
  }
  return v;
}

const base::Json* Field::Array(const char* key) {
  const base::Json* v = find(key);
  if (!v) return nullptr;
  if (!v->is_array()) {
    fail(key, *v, "array");
    return nullptr;
  }
  return v;
}

}  // namespace nimbrel::controlapi::detail
