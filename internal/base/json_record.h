// Reading one JSON object into a record field by field, the way Go's encoding/json fills a struct,
// for every record the system reads: stored files, runtime records, helper socket messages and
// request bodies.
//
// A missing or null key leaves the field as it was. A value of the wrong kind fails with Go's
// wording ("json: cannot unmarshal string into Go struct field Operation.state of type int64") and the
// reader goes on with the other fields, keeping the first failure. Records written by another version
// of the system read with `FoldKeys` (keys match without regard to ASCII case, as Go matches them);
// request bodies name their keys with `Known`, which refuses any other key the way Go's
// DisallowUnknownFields does. Not thread-safe; one reader per object read.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/result.h"
#include "internal/base/text.h"

namespace nimbrel::base {

// RFC 3339 with fractional seconds; Go's zero time ("0001-01-01T00:00:00Z") reads as kZeroTime, and
// years the nanosecond clock cannot hold are refused rather than wrapped around.
Result<Time> ParseRecordTime(std::string_view text);

// "json: cannot unmarshal <kind> into Go value of type <type>".
Error NotA(const Json& j, std::string_view type);

class RecordReader {
 public:
  enum class Keys { Exact, FoldCase };

  // `type` is the record's Go type with its package ("controlapi.Operation"); failures name it. A
  // value that is neither an object nor null fails at once with NotA. `path` is the key path of a
  // nested record within the record read first ("gateway"), which Go puts before the field's key.
  RecordReader(const Json& obj, std::string_view type, Keys keys = Keys::Exact, std::string_view path = {});

  // Refuses every key of the object outside `known`: `json: unknown field "<key>"`.
  RecordReader& Known(std::initializer_list<std::string_view> known);
  RecordReader& Known(std::span<const std::string_view> known);

  void Text(std::string_view key, std::string& dst);
  void Bool(std::string_view key, bool& dst);
  void Bool(std::string_view key, std::optional<bool>& dst);
  // `type` is the field's Go type in failures ("int64", "int", "uint16"); values outside the int64
  // range and non-integers fail.
  void Int(std::string_view key, int64_t& dst, std::string_view type = "int64");
  // The same for a Go type narrower than int64: a value outside [min, max] fails as an overflow.
  void Int(std::string_view key, int64_t& dst, std::string_view type, int64_t min, int64_t max);
  // A null element reads as an empty text, as Go reads it.
  void Texts(std::string_view key, std::vector<std::string>& dst);
  void Time(std::string_view key, base::Time& dst);
  void Time(std::string_view key, std::optional<base::Time>& dst);
  // The value of a key that must be an object (an array); nullptr when missing, null or failed.
  // `type` names the field's Go type in the failure.
  const Json* Object(std::string_view key, std::string_view type = "object");
  const Json* Array(std::string_view key, std::string_view type = "array");

  // A nested record decoded over `dst` by `decode`.
  template <class T>
  void Record(std::string_view key, T& dst, Status (*decode)(const Json&, T&)) {
    if (const Json* v = Find(key)) Keep(decode(*v, dst));
  }
  template <class T>
  void Record(std::string_view key, std::optional<T>& dst, Status (*decode)(const Json&, T&)) {
    const Json* v = Find(key);
    if (!v) return;
    if (!dst) dst.emplace();
    Keep(decode(*v, *dst));
  }
  // The same with a decoder that makes the record; `dst` is the record or an optional one.
  template <class D, class T>
  void Record(std::string_view key, D& dst, Result<T> (*decode)(const Json&)) {
    const Json* v = Find(key);
    if (!v) return;
    auto r = decode(*v);
    if (!r) return KeepError(r.error());
    dst = std::move(*r);
  }
  // A list of nested records; `listType` names the list in failures ("[]controlapi.SourceVersion").
  template <class T>
  void Records(std::string_view key, std::vector<T>& dst, Status (*decode)(const Json&, T&),
               std::string_view listType) {
    const Json* v = Find(key);
    if (!v) return;
    if (!v->is_array()) return Fail(*v, key, listType);
    dst.clear();
    for (const Json& e : *v) {
      T item{};
      if (!e.is_null()) Keep(decode(e, item));
      dst.push_back(std::move(item));
    }
  }

  // The value of `key` as the matching rule finds it; nullptr when missing or null.
  const Json* Find(std::string_view key) const;
  // Records a failure for `key` whose value `v` is not of the Go type `want`.
  void Fail(const Json& v, std::string_view key, std::string_view want);
  // Records `err` when it is the first failure.
  void KeepError(Error err);
  // Keeps `st` when it is the first failure.
  void Keep(const Status& st);

 private:
  // "Operation.state", "GatewayConfigInput.gateway.mode": how Go names a field in a failure.
  std::string FieldName(std::string_view key) const;

 public:

  // The first failure, or no error.
  const Error& err() const { return err_; }
  Status status() const { return err_; }

 private:
  const Json& obj_;
  std::string type_;
  std::string path_;
  Keys keys_;
  Error err_;
};

}  // namespace nimbrel::base
