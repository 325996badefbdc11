// Reading and writing the control service's stored JSON records.
//
// Stored records are read the way Go's encoding/json fills a struct, because the files may have been
// written by an older or newer service: keys match without regard to letter case, unknown keys are
// skipped, a missing or null key leaves the field as it was, and a value of the wrong kind fails naming
// the field while the other fields are still read (the first failure is the one reported). Times are
// RFC 3339 with fractional seconds, in UTC.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/result.h"
#include "internal/base/text.h"

namespace nimbrel::controlapi::detail {

base::Json TimeJson(base::Time t);
// RFC 3339; Go's zero time reads as kZeroTime; years the nanosecond clock cannot hold are refused.
base::Result<base::Time> ParseTime(std::string_view s);
base::Json TextsJson(const std::vector<std::string>& texts);

// "json: cannot unmarshal <kind> into Go value of type <type>".
base::Error NotA(const base::Json& j, std::string_view type);

class RecordReader {
 public:
  // `type` names the record in failures ("controlapi.Operation").
  RecordReader(const base::Json& obj, std::string_view type);

  void Int(std::string_view key, int64_t& dst);
  void Bool(std::string_view key, bool& dst);
  void Text(std::string_view key, std::string& dst);
  void Texts(std::string_view key, std::vector<std::string>& dst);
  void Time(std::string_view key, base::Time& dst);
  void Time(std::string_view key, std::optional<base::Time>& dst);

  // A nested record decoded over `dst` by `decode` (an object expected).
  template <class T>
  void Record(std::string_view key, T& dst, base::Status (*decode)(const base::Json&, T&)) {
    if (const base::Json* v = Find(key)) Keep(decode(*v, dst));
  }
  template <class T>
  void Record(std::string_view key, std::optional<T>& dst, base::Status (*decode)(const base::Json&, T&)) {
    const base::Json* v = Find(key);
    if (!v) return;
    if (!dst) dst.emplace();
    Keep(decode(*v, *dst));
  }
  // `listType` names the list in failures ("[]controlapi.SourceVersion").
  template <class T>
  void Records(std::string_view key, std::vector<T>& dst, base::Status (*decode)(const base::Json&, T&),
               std::string_view listType) {
    const base::Json* v = Find(key);
    if (!v) return;
    if (!v->is_array()) return Fail(*v, key, listType);
    dst.clear();
    for (const base::Json& e : *v) {
      T item{};
      if (!e.is_null()) Keep(decode(e, item));
      dst.push_back(std::move(item));
    }
  }

  // The first failure, or no error.
  const base::Error& err() const { return err_; }
  base::Status status() const { return err_; }

 private:
  const base::Json* Find(std::string_view key) const;
  void Fail(const base::Json& v, std::string_view key, std::string_view want);
  void Keep(const base::Status& st);

  const base::Json& obj_;
  std::string type_;
  base::Error err_;
};

}  // namespace nimbrel::controlapi::detail
