// Reading parsed JSON into device records the way the system reads its JSON files: keys match field
// names without regard to case, a value of the wrong kind fails with a message naming where it stood
// (devices[2].ipv4), null leaves a text or number as it was and makes a list absent, and a strict read
// refuses unknown keys. Used only inside package device.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/result.h"
#include "internal/device/policy.h"

namespace nimbrel::device::jsonread {

struct Field {
  std::string_view name;
  std::function<base::Status(const base::Json& value, const std::string& path)> read;
};

std::string Member(const std::string& path, std::string_view name);
std::string Index(const std::string& path, size_t i);

// Reads an object's members in document order; null leaves the record as it was.
base::Status Object(const base::Json& v, const std::string& path, bool strict, const std::vector<Field>& fields);

base::Status String(const base::Json& v, std::string& out, const std::string& path);
base::Status Int64(const base::Json& v, int64_t& out, const std::string& path);
base::Status Int(const base::Json& v, int& out, const std::string& path);
base::Status Bool(const base::Json& v, bool& out, const std::string& path);
base::Status StringMap(const base::Json& v, std::map<std::string, std::string>& out, const std::string& path);

base::Error TypeError(const base::Json& v, const std::string& path, std::string_view type);

// A list of records or texts; `elem` reads one element into a fresh value.
template <class T, class F>
base::Status Array(const base::Json& v, std::vector<T>& out, bool& present, const std::string& path, F elem) {
  if (v.is_null()) {
    out.clear();
    present = false;
    return {};
  }
  if (!v.is_array()) return TypeError(v, path, "list");
  std::vector<T> items;
  items.reserve(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    T item{};
    if (base::Status st = elem(v[i], item, Index(path, i)); !st) return st.error();
    items.push_back(std::move(item));
  }
  out = std::move(items);
  present = true;
  return {};
}

template <class T, class F>
base::Status Array(const base::Json& v, List<T>& out, const std::string& path, F elem) {
  bool present = false;
  std::vector<T>& base_vec = out;
  NIMBREL_TRY(Array(v, base_vec, present, path, elem));
  out.SetPresent(present);
  return {};
}

template <class T, class F>
base::Status Array(const base::Json& v, std::vector<T>& out, const std::string& path, F elem) {
  bool present = false;
  return Array(v, out, present, path, elem);
}

inline base::Status StringElem(const base::Json& v, std::string& out, const std::string& path) {
  return String(v, out, path);
}

}  // namespace nimbrel::device::jsonread
