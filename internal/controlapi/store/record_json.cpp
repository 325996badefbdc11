#include "internal/controlapi/store/record_json.h"

#include <algorithm>
#include <cctype>

namespace nimbrel::controlapi::detail {

using base::Json;

namespace {
constexpr std::string_view kZeroTimeText = "0001-01-01T00:00:00Z";
}

Json TimeJson(base::Time t) { return base::FormatRFC3339Nano(t); }

base::Result<base::Time> ParseTime(std::string_view s) {
  if (s == kZeroTimeText) return base::kZeroTime;
  if (s.size() >= 4 && std::all_of(s.begin(), s.begin() + 4, [](char c) { return c >= '0' && c <= '9'; })) {
    int year = (s[0] - '0') * 1000 + (s[1] - '0') * 100 + (s[2] - '0') * 10 + (s[3] - '0');
    // Outside these years the nanosecond clock would wrap around silently.
    if (year < 1678 || year > 2261) return base::Errorf("parsing time {}: year out of range", base::Quote(s));
  }
  return base::ParseRFC3339(s);
}

Json TextsJson(const std::vector<std::string>& texts) {
  Json out = Json::array();
  for (const std::string& t : texts) out.push_back(t);
  return out;
}

base::Error NotA(const Json& j, std::string_view type) {
  return base::Errorf("json: cannot unmarshal {} into Go value of type {}", base::JsonKind(j), type);
}

RecordReader::RecordReader(const Json& obj, std::string_view type) : obj_(obj), type_(type) {}

const Json* RecordReader::Find(std::string_view key) const {
  if (!obj_.is_object()) return nullptr;
  const Json* folded = nullptr;
  for (auto it = obj_.begin(); it != obj_.end(); ++it) {
    const std::string& k = it.key();
    if (k == key) {
      folded = &*it;
      break;
    }
    if (!folded && base::EqualFoldASCII(k, key)) folded = &*it;
  }
  if (folded && folded->is_null()) return nullptr;
  return folded;
}

void RecordReader::Fail(const Json& v, std::string_view key, std::string_view want) {
  if (err_) return;
  // Go names the struct without its package in this message.
  std::string_view type = type_;
  if (auto dot = type.rfind('.'); dot != std::string_view::npos) type.remove_prefix(dot + 1);
  err_ = base::Errorf("json: cannot unmarshal {} into Go struct field {}.{} of type {}", base::JsonKind(v), type, key,
                      want);
}

void RecordReader::Keep(const base::Status& st) {
  if (!st && !err_) err_ = st.error();
}

void RecordReader::Int(std::string_view key, int64_t& dst) {
  const Json* v = Find(key);
  if (!v) return;
  if (v->is_number_integer() && !(v->is_number_unsigned() && v->get<uint64_t>() > INT64_MAX)) {
    dst = v->get<int64_t>();
    return;
  }
  Fail(*v, key, "int64");
}

void RecordReader::Bool(std::string_view key, bool& dst) {
  const Json* v = Find(key);
  if (!v) return;
  if (v->is_boolean()) {
    dst = v->get<bool>();
    return;
  }
  Fail(*v, key, "bool");
}

void RecordReader::Text(std::string_view key, std::string& dst) {
  const Json* v = Find(key);
  if (!v) return;
  if (v->is_string()) {
    dst = v->get<std::string>();
    return;
  }
  Fail(*v, key, "string");
}

void RecordReader::Texts(std::string_view key, std::vector<std::string>& dst) {
  const Json* v = Find(key);
  if (!v) return;
  if (!v->is_array()) return Fail(*v, key, "[]string");
  dst.clear();
  for (const Json& e : *v) {
    if (e.is_null()) {
      dst.emplace_back();
      continue;
    }
    if (!e.is_string()) {
      Fail(e, key, "string");
      continue;
    }
    dst.push_back(e.get<std::string>());
  }
}

void RecordReader::Time(std::string_view key, base::Time& dst) {
  const Json* v = Find(key);
  if (!v) return;
  if (!v->is_string()) return Fail(*v, key, "time.Time");
  auto t = ParseTime(v->get_ref<const std::string&>());
  if (!t) return Keep(t.error());
  dst = *t;
}

void RecordReader::Time(std::string_view key, std::optional<base::Time>& dst) {
  const Json* v = Find(key);
  if (!v) return;
  if (!v->is_string()) return Fail(*v, key, "time.Time");
  auto t = ParseTime(v->get_ref<const std::string&>());
  if (!t) return Keep(t.error());
  dst = *t;
}

}  // namespace nimbrel::controlapi::detail
