// A reader of one JSON object's known keys, for the helper socket records: a missing key or null
// leaves the field as it was, a value of the wrong kind is refused with encoding/json's wording, and
// keys not asked for are ignored. The first failure is kept; later reads do nothing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/result.h"

namespace nimbrel::controlapi::detail {

class Field {
 public:
  Field(const base::Json& obj, std::string_view type);

  void String(const char* key, std::string& out);
  void Bool(const char* key, bool& out);
  void Int(const char* key, int64_t& out);
  void StringList(const char* key, std::vector<std::string>& out);
  void Bytes(const char* key, std::string& out);  // padded base64 text
  // The value when it is an object (an array), nullptr when missing or null; a failure otherwise.
  const base::Json* Object(const char* key);
  const base::Json* Array(const char* key);

  base::Error Err() const { return err_; }

 private:
  const base::Json* find(const char* key);
  void fail(const char* key, const base::Json& v, std::string_view want);

  const base::Json& obj_;
  std::string type_;
  base::Error err_;
};

}  // namespace nimbrel::controlapi::detail
