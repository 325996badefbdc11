/*
 * Decodes one JSON object into typed members and keeps the first failure. Each typed method asks
 * Find for the value, returns early on nullptr, checks the kind and writes its target only when
 * the value fits. Their failures pass through Fail or KeepError into err_, which later ones cannot
 * replace, so the order of calls decides which one is reported. The reader refers to the caller's
 * JSON value without copying it, so that value must outlive the reader.
 */
#include "internal/base/json_record.h"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

namespace nimbrel::base {

namespace {
constexpr std::string_view kZeroTimeText = "0001-01-01T00:00:00Z";
}

Result<Time> ParseRecordTime(std::string_view text) {
  // The zero text must be tested first, because its year 1 would fail the range check below.
  if (text == kZeroTimeText) return kZeroTime;
  if (text.size() >= 4 && std::all_of(text.begin(), text.begin() + 4, [](char c) { return c >= '0' && c <= '9'; })) {
    int year = (text[0] - '0') * 1000 + (text[1] - '0') * 100 + (text[2] - '0') * 10 + (text[3] - '0');
    // These are the whole years that signed 64-bit nanoseconds since 1970 can hold; that range
    // starts within 1677 and ends within 2262.
    if (year < 1678 || year > 2261) return Errorf("parsing time {}: year out of range", Quote(text));
  }
  return ParseRFC3339(text);
}

Error NotA(const Json& j, std::string_view type) {
  return Errorf("json: cannot unmarshal {} into Go value of type {}", JsonKind(j), type);
}

RecordReader::RecordReader(const Json& obj, std::string_view type, Keys keys, std::string_view path)
    : obj_(obj), type_(type), path_(path), keys_(keys) {
  if (!obj.is_object() && !obj.is_null()) err_ = NotA(obj, type_);
}

RecordReader& RecordReader::Known(std::initializer_list<std::string_view> known) {
  return Known(std::span<const std::string_view>(known.begin(), known.size()));
}

RecordReader& RecordReader::Known(std::span<const std::string_view> known) {
  // An earlier failure stands, so an unknown key is reported ahead of a wrong field only when
  // Known runs before the field reads.
  if (err_ || !obj_.is_object()) return *this;
  for (auto it = obj_.begin(); it != obj_.end(); ++it) {
    const std::string& key = it.key();
    bool listed = std::any_of(known.begin(), known.end(), [&](std::string_view k) {
      return keys_ == Keys::FoldCase ? EqualFoldASCII(k, key) : k == key;
    });
    if (!listed) {
      err_ = Errorf("json: unknown field {}", Quote(key));
      break;
    }
  }
  return *this;
}

const Json* RecordReader::Find(std::string_view key) const {
  if (!obj_.is_object()) return nullptr;
  const Json* found = nullptr;
  if (keys_ == Keys::Exact) {
    auto it = obj_.find(key);
    if (it != obj_.end()) found = &*it;
  } else {
    // An exact match wins over a folded one, as in Go.
    for (auto it = obj_.begin(); it != obj_.end(); ++it) {
      const std::string& k = it.key();
      if (k == key) {
        found = &*it;
        break;
      }
      // Only the first folded match is kept, and the scan goes on in case an exact one follows:
      // for "text", {"TEXT":1,"text":2} gives 2.
      if (!found && EqualFoldASCII(k, key)) found = &*it;
    }
  }
  // Null is judged after the match is chosen, so an exact key holding null hides a folded one that
  // has a value.
  if (found && found->is_null()) return nullptr;
  return found;
}

std::string RecordReader::FieldName(std::string_view key) const {
  // Go names the struct without its package here.
  std::string_view type = type_;
  // The type is cut after its last dot, so "pkg.Sample" with the key "count" gives "Sample.count".
  if (auto dot = type.rfind('.'); dot != std::string_view::npos) type.remove_prefix(dot + 1);
  if (path_.empty()) return fmt::format("{}.{}", type, key);
  return fmt::format("{}.{}.{}", type, path_, key);
}

void RecordReader::Fail(const Json& v, std::string_view key, std::string_view want) {
  if (err_) return;
  err_ = Errorf("json: cannot unmarshal {} into Go struct field {} of type {}", JsonKind(v), FieldName(key), want);
}

void RecordReader::KeepError(Error err) {
  if (!err_) err_ = std::move(err);
}

void RecordReader::Keep(const Status& st) {
  if (!st) KeepError(st.error());
}

void RecordReader::Text(std::string_view key, std::string& dst) {
  const Json* v = Find(key);
  if (!v) return;
  if (!v->is_string()) return Fail(*v, key, "string");
  dst = v->get<std::string>();
}

void RecordReader::Bool(std::string_view key, bool& dst) {
  const Json* v = Find(key);
  if (!v) return;
  if (!v->is_boolean()) return Fail(*v, key, "bool");
  dst = v->get<bool>();
}

void RecordReader::Bool(std::string_view key, std::optional<bool>& dst) {
  const Json* v = Find(key);
  if (!v) return;
  if (!v->is_boolean()) return Fail(*v, key, "bool");
  dst = v->get<bool>();
}

void RecordReader::Int(std::string_view key, int64_t& dst, std::string_view type) {
  Int(key, dst, type, INT64_MIN, INT64_MAX);
}

void RecordReader::Int(std::string_view key, int64_t& dst, std::string_view type, int64_t min, int64_t max) {
  const Json* v = Find(key);
  if (!v) return;
  if (!v->is_number()) return Fail(*v, key, type);
  // The unsigned test must come before the conversion, since 9223372036854775808 would turn
  // negative as int64_t and could pass the range check. A fraction such as 2.5 is no integer and
  // falls through to the failure below.
  if (v->is_number_integer() && !(v->is_number_unsigned() && v->get<uint64_t>() > uint64_t(INT64_MAX))) {
    int64_t n = v->get<int64_t>();
    if (n >= min && n <= max) {
      dst = n;
      return;
    }
  }
  // A number that does not fit is quoted with its text, as Go quotes it.
  KeepError(Errorf("json: cannot unmarshal number {} into Go struct field {} of type {}", v->dump(), FieldName(key), type));
}

void RecordReader::Texts(std::string_view key, std::vector<std::string>& dst) {
  const Json* v = Find(key);
  if (!v) return;
  if (!v->is_array()) return Fail(*v, key, "[]string");
  // Filled apart and moved at the end, so a bad element leaves dst unchanged.
  std::vector<std::string> out;
  out.reserve(v->size());
  for (const Json& e : *v) {
    if (e.is_null()) {
      out.emplace_back();
      continue;
    }
    if (!e.is_string()) return Fail(e, key, "string");
    out.push_back(e.get<std::string>());
  }
  dst = std::move(out);
}

void RecordReader::Time(std::string_view key, base::Time& dst) {
  std::optional<base::Time> t;
  Time(key, t);
  // The local stays empty when the key is missing, null or refused, so dst changes only for a time
  // that was read.
  if (t) dst = *t;
}

void RecordReader::Time(std::string_view key, std::optional<base::Time>& dst) {
  const Json* v = Find(key);
  if (!v) return;
  if (!v->is_string()) return Fail(*v, key, "time.Time");
  auto t = ParseRecordTime(v->get_ref<const std::string&>());
  if (!t) return KeepError(t.error());
  dst = *t;
}

const Json* RecordReader::Object(std::string_view key, std::string_view type) {
  const Json* v = Find(key);
  if (!v) return nullptr;
  if (!v->is_object()) {
    Fail(*v, key, type);
    return nullptr;
  }
  return v;
}

const Json* RecordReader::Array(std::string_view key, std::string_view type) {
  const Json* v = Find(key);
  if (!v) return nullptr;
  if (!v->is_array()) {
    Fail(*v, key, type);
    return nullptr;
  }
  return v;
}

}  // namespace nimbrel::base
