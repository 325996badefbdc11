/*
 * Copies parsed JSON values into typed C++ fields, checking kinds and ranges on the way. Object
 * walks a JSON object, finds the Field entry for each key and calls its reader with the extended
 * path, so nested readers can report exactly where a value went wrong. The first error ends the
 * walk, and fields already read keep their new values. Null is accepted everywhere: scalars and
 * objects leave the target as it was, while a map is cleared.
 */
#include "internal/device/json_read.h"

#include <limits>

#include <fmt/format.h>

#include "internal/base/text.h"

namespace nimbrel::device::jsonread {
namespace {

// Keys match field names the way Go's decoder folds them: ASCII letters without regard to case, and
// the two non-ASCII letters that fold onto ASCII ones (U+017F long s, U+212A Kelvin sign).
std::string FoldKey(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (size_t i = 0; i < key.size(); ++i) {
    auto c = static_cast<unsigned char>(key[i]);
    // The long s is the byte pair C5 BF in UTF-8 and the Kelvin sign is E2 84 AA. The length
    // checks keep a truncated sequence at the end from being read past; such bytes are copied
    // unchanged.
    if (c == 0xC5 && i + 1 < key.size() && static_cast<unsigned char>(key[i + 1]) == 0xBF) {
      out.push_back('s');
      i += 1;
      continue;
    }
    if (c == 0xE2 && i + 2 < key.size() && static_cast<unsigned char>(key[i + 1]) == 0x84 &&
        static_cast<unsigned char>(key[i + 2]) == 0xAA) {
      out.push_back('k');
      i += 2;
      continue;
    }
    out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c));
  }
  return out;
}

}  // namespace

std::string Member(const std::string& path, std::string_view name) {
  // At the root there is no parent, so the name stands alone without a leading dot; below it,
  // "devices[0]" and "mac" give "devices[0].mac".
  if (path.empty()) return std::string(name);
  std::string out;
  out.reserve(path.size() + 1 + name.size());
  out += path;
  out += '.';
  out += name;
  return out;
}

std::string Index(const std::string& path, size_t i) { return fmt::format("{}[{}]", path, i); }

base::Error TypeError(const base::Json& v, const std::string& path, std::string_view type) {
  std::string kind(base::JsonKind(v));
  // Numbers show their value, since the kind alone would not explain a range or fraction error
  // such as "number 1.5" for an int64.
  if (v.is_number()) kind = "number " + v.dump();
  if (path.empty()) return base::Errorf("json: cannot unmarshal {} into a value of type {}", kind, type);
  return base::Errorf("json: cannot unmarshal {} into {} of type {}", kind, path, type);
}

base::Status Object(const base::Json& v, const std::string& path, bool strict, const std::vector<Field>& fields) {
  if (v.is_null()) return {};
  if (!v.is_object()) return TypeError(v, path, "object");
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& key = it.key();
    const Field* match = nullptr;
    for (const Field& f : fields) {
      if (f.name == key) {
        match = &f;
        break;
      }
    }
    // Folding is tried only after no exact name matched. Just the key is folded, so a field name
    // containing capitals can be matched by its exact spelling alone.
    if (match == nullptr) {
      std::string folded = FoldKey(key);
      for (const Field& f : fields) {
        if (f.name == folded) {
          match = &f;
          break;
        }
      }
    }
    if (match == nullptr) {
      if (!strict) continue;
      if (path.empty()) return base::Errorf("json: unknown field {}", base::Quote(key));
      return base::Errorf("json: unknown field {} in {}", base::Quote(key), path);
    }
    // The path uses the declared name, not the key's spelling. Keys such as "ID" and "id" may
    // reach the same field, in which case its reader runs once for each.
    NIMBREL_TRY(match->read(it.value(), Member(path, match->name)));
  }
  return {};
}

base::Status String(const base::Json& v, std::string& out, const std::string& path) {
  if (v.is_null()) return {};
  if (!v.is_string()) return TypeError(v, path, "string");
  out = v.get_ref<const std::string&>();
  return {};
}

base::Status Int64(const base::Json& v, int64_t& out, const std::string& path) {
  if (v.is_null()) return {};
  // The library counts unsigned values as integers too, so they are excluded here and
  // range-checked below: 9223372036854775807 fits, one more is a type error. Floats are refused,
  // even 1.0.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<int64_t>();
    return {};
  }
  if (v.is_number_unsigned() && v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    out = static_cast<int64_t>(v.get<uint64_t>());
    return {};
  }
  return TypeError(v, path, "int64");
}

base::Status Int(const base::Json& v, int& out, const std::string& path) {
  if (v.is_null()) return {};
  int64_t wide = 0;
  // The inner error is replaced so that the message names int, the type really wanted. 2147483648
  // passes Int64 but fails here where int has 32 bits.
  if (!Int64(v, wide, path) || wide < std::numeric_limits<int>::min() || wide > std::numeric_limits<int>::max()) {
    return TypeError(v, path, "int");
  }
  out = static_cast<int>(wide);
  return {};
}

base::Status Bool(const base::Json& v, bool& out, const std::string& path) {
  if (v.is_null()) return {};
  if (!v.is_boolean()) return TypeError(v, path, "bool");
  out = v.get<bool>();
  return {};
}

base::Status StringMap(const base::Json& v, std::map<std::string, std::string>& out, const std::string& path) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_object()) return TypeError(v, path, "map");
  // Entries are gathered aside and replace the old map only once all have been read, so a bad
  // value leaves out untouched. A null entry becomes an empty string, as value starts empty each
  // time.
  std::map<std::string, std::string> result;
  for (auto it = v.begin(); it != v.end(); ++it) {
    std::string value;
    NIMBREL_TRY(String(it.value(), value, Member(path, it.key())));
    result[it.key()] = std::move(value);
  }
  out = std::move(result);
  return {};
}

}  // namespace nimbrel::device::jsonread
