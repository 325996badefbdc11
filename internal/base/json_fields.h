// One list of a record's JSON fields that both writes and reads the record, so each key's name, its
// place among the keys and whether it is left out when empty are said once.
//
// A record lists its fields in a `JsonFields` function of its own namespace, found the way nlohmann
// finds to_json (by argument-dependent lookup):
//
//   constexpr auto JsonFields(std::type_identity<Operation>) {
//     return base::RecordFields("controlapi.Operation",
//                               base::Field("id", &Operation::ID),
//                               base::Field("error", &Operation::Error).OmitEmpty(),
//                               base::Field("created_at", &Operation::CreatedAt));
//   }
//
// WriteRecord writes the fields in the listed order; base::Json keeps keys in insertion order, so the
// list is also the order of the written bytes. ReadRecord reads them with RecordReader in the same
// order: a missing or null key leaves the member alone, and the first listed field that fails is the
// failure returned.
//
// The member's type picks its form:
//   std::string                        string                       RecordReader::Text
//   bool, std::optional<bool>          true / false (unset: null)   Bool
//   int64_t or a narrower integer      number                       Int, naming Go's "int64", "uint16" ...
//                                                                   (GoType("int") where Go's type differs)
//   std::vector<std::string>           array of strings             Texts
//   base::Time, std::optional<Time>    RFC 3339 with nanoseconds    Time
//   base::Json                         as it is                     any value; .Object() / .Array() demand one
//   a record with its own JsonFields   object                       ReadRecord with the same options
//   std::optional<that record>         object (unset: null)         read over the one held, else a new one
//   std::vector<that record>           array of objects             null elements stay zero; "[]<type>"
// A record whose JSON functions belong to another package is named with them:
// RecordField(key, &R::Member, write, decode). A member of any other type, or one whose JSON form is
// not its type's (bytes as base64), names its own functions: Field(key, &R::Member, write, read).
//
// OmitEmpty() is Go's omitempty: the key is left out for "", false, 0, an empty list, an unset optional
// or a null Json. As in Go it never leaves out a time or a record, and asking for it does not compile.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/json_record.h"
#include "internal/base/result.h"
#include "internal/base/text.h"

namespace nimbrel::base {

// What a raw Json member, or a nested record, must be when read; a value of another kind fails as
// the field ("... of type object").
enum class JsonShape { Any, Object, Array };

struct ReadOptions {
  RecordReader::Keys keys = RecordReader::Keys::Exact;
  // Go's DisallowUnknownFields: a key outside the list fails with `json: unknown field "<key>"`,
  // checked before any field is read.
  bool refuseUnknown = false;
};

// A record type whose fields are listed: `JsonFields(std::type_identity<T>{})` is found for it.
template <class T>
concept ListedRecord = requires { JsonFields(std::type_identity<T>{}); };

namespace json_fields_detail {

template <class T>
struct OptionalOf : std::false_type {};
template <class T>
struct OptionalOf<std::optional<T>> : std::true_type {
  using Value = T;
};

template <class T>
struct VectorOf : std::false_type {};
template <class T>
struct VectorOf<std::vector<T>> : std::true_type {
  using Value = T;
};

template <class T>
inline constexpr bool kIsNarrowInt = std::is_same_v<T, int8_t> || std::is_same_v<T, int16_t> ||
                                     std::is_same_v<T, int32_t> || std::is_same_v<T, uint8_t> ||
                                     std::is_same_v<T, uint16_t> || std::is_same_v<T, uint32_t>;

// Go's name of an integer type, as failures name it.
template <class T>
constexpr std::string_view GoIntName() {
  if constexpr (std::is_same_v<T, int8_t>) return "int8";
  else if constexpr (std::is_same_v<T, int16_t>) return "int16";
  else if constexpr (std::is_same_v<T, int32_t>) return "int32";
  else if constexpr (std::is_same_v<T, uint8_t>) return "uint8";
  else if constexpr (std::is_same_v<T, uint16_t>) return "uint16";
  else if constexpr (std::is_same_v<T, uint32_t>) return "uint32";
  else return "int64";
}

// Whether the member's type alone gives its JSON form.
template <class M>
constexpr bool HasForm() {
  if constexpr (std::is_same_v<M, std::string> || std::is_same_v<M, bool> || std::is_same_v<M, int64_t> ||
                kIsNarrowInt<M> || std::is_same_v<M, std::vector<std::string>> || std::is_same_v<M, Time> ||
                std::is_same_v<M, Json> || ListedRecord<M>)
    return true;
  else if constexpr (OptionalOf<M>::value)
    return std::is_same_v<typename OptionalOf<M>::Value, bool> ||
           std::is_same_v<typename OptionalOf<M>::Value, Time> || ListedRecord<typename OptionalOf<M>::Value>;
  else if constexpr (VectorOf<M>::value)
    return ListedRecord<typename VectorOf<M>::Value>;
  else
    return false;
}

template <class M>
constexpr bool IsRecordList() {
  if constexpr (VectorOf<M>::value) return ListedRecord<typename VectorOf<M>::Value>;
  else return false;
}

// The member's type, or the one an optional holds.
template <class M>
struct InnerOf {
  using type = M;
};
template <class T>
struct InnerOf<std::optional<T>> {
  using type = T;
};

// Members that may be required to be objects: raw Json and records, or optional ones.
template <class M>
constexpr bool CanBeObject() {
  using Inner = typename InnerOf<M>::type;
  return std::is_same_v<Inner, Json> || (std::is_class_v<Inner> && !std::is_same_v<Inner, std::string> &&
                                         !std::is_same_v<Inner, Time> && !VectorOf<Inner>::value);
}

template <class M>
inline constexpr bool kCanBeEmpty = std::is_same_v<M, std::string> || std::is_integral_v<M> ||
                                    VectorOf<M>::value || OptionalOf<M>::value || std::is_same_v<M, Json>;

template <class M>
bool IsEmpty(const M& v) {
  if constexpr (std::is_same_v<M, Json>) return v.is_null();
  else if constexpr (OptionalOf<M>::value) return !v.has_value();
  else if constexpr (std::is_same_v<M, bool>) return !v;
  else if constexpr (std::is_integral_v<M>) return v == 0;
  else return v.empty();
}

}  // namespace json_fields_detail

// One field: its key, its member and how it is written and read. Made by Field() below.
template <class R, class M>
struct FieldOf {
  using Record = R;
  using Member = M;
  using Inner = typename json_fields_detail::InnerOf<M>::type;
  using WriteFn = Json (*)(const M&);
  using ReadFn = void (*)(RecordReader& in, std::string_view key, M& dst);
  using WriteRecordFn = Json (*)(const Inner&);
  using DecodeRecordFn = Result<Inner> (*)(const Json&);

  std::string_view key;
  M R::*member;
  WriteFn write = nullptr;  // set (with `read`) when the field has a form of its own
  ReadFn read = nullptr;
  WriteRecordFn writeRecord = nullptr;  // set (with `decodeRecord`) for a record another package writes
  DecodeRecordFn decodeRecord = nullptr;
  bool omitEmpty = false;
  JsonShape shape = JsonShape::Any;
  std::string_view goType = {};  // the type failures name, where it is not the member's own

  constexpr FieldOf OmitEmpty() const {
    static_assert(json_fields_detail::kCanBeEmpty<M>,
                  "OmitEmpty: Go's omitempty never leaves out a time or a record; use a std::optional member");
    FieldOf f = *this;
    f.omitEmpty = true;
    return f;
  }
  // The Go type that failures name: an integer's ("int" for Go's int), or the kind demanded by
  // Object() or Array() ("object" and "array" otherwise).
  constexpr FieldOf GoType(std::string_view type) const {
    static_assert((std::is_integral_v<M> && !std::is_same_v<M, bool>) || json_fields_detail::CanBeObject<M>(),
                  "GoType: only integers, raw Json and records name a type of their own in failures");
    FieldOf f = *this;
    f.goType = type;
    return f;
  }
  // The value must be an object; for a record, checked before the record is read, so a value of
  // another kind fails as this field rather than as the record's type. (A field with read and write
  // functions of its own checks kinds itself.)
  constexpr FieldOf Object() const {
    static_assert(json_fields_detail::CanBeObject<M>(),
                  "Object: only a raw Json member or a record can be required to be an object");
    FieldOf f = *this;
    f.shape = JsonShape::Object;
    return f;
  }
  constexpr FieldOf Array() const {
    static_assert(std::is_same_v<M, Json>, "Array: only a raw Json member can be required to be an array");
    FieldOf f = *this;
    f.shape = JsonShape::Array;
    return f;
  }
};

// A field whose form its member's type gives (see the table at the top).
template <class R, class M>
constexpr FieldOf<R, M> Field(std::string_view key, M R::*member) {
  static_assert(json_fields_detail::HasForm<M>(),
                "Field: this member's type has no JSON form of its own (is the record's JsonFields declared "
                "before this list?); otherwise name the form: Field(key, member, write, read)");
  return FieldOf<R, M>{.key = key, .member = member};
}

// A field with a form of its own: `write` makes the JSON value, `read` reads `key` through the reader
// (a missing or null key should leave the member alone, as every field does).
template <class R, class M>
constexpr FieldOf<R, M> Field(std::string_view key, M R::*member,
                              std::type_identity_t<Json (*)(const M&)> write,
                              std::type_identity_t<void (*)(RecordReader&, std::string_view, M&)> read) {
  return FieldOf<R, M>{.key = key, .member = member, .write = write, .read = read};
}

// A record (or an optional one) whose JSON form another package writes and reads: `write` makes its
// JSON value, `decode` makes the record from the field's value. An unset optional is written as null.
template <class R, class M>
constexpr FieldOf<R, M> RecordField(std::string_view key, M R::*member,
                                    typename FieldOf<R, M>::WriteRecordFn write,
                                    typename FieldOf<R, M>::DecodeRecordFn decode) {
  return FieldOf<R, M>{.key = key, .member = member, .writeRecord = write, .decodeRecord = decode};
}

// A record's Go type (with its package: "controlapi.Operation") and its fields in written order.
template <class R, class... Fs>
struct FieldList {
  std::string_view type;
  std::tuple<Fs...> fields;

  constexpr std::array<std::string_view, sizeof...(Fs)> Keys() const {
    return std::apply([](const Fs&... f) { return std::array<std::string_view, sizeof...(Fs)>{f.key...}; }, fields);
  }
};

template <class F, class... Fs>
constexpr auto RecordFields(std::string_view type, F first, Fs... rest) {
  using R = typename F::Record;
  static_assert((std::is_same_v<typename Fs::Record, R> && ...),
                "RecordFields: every field must be a member of the same record");
  return FieldList<R, F, Fs...>{type, std::tuple<F, Fs...>(first, rest...)};
}

template <class R>
Json WriteRecord(const R& r);
template <class R>
Status ReadRecord(const Json& j, R& r, ReadOptions opts = {});

namespace json_fields_detail {

template <class M>
Json WriteValue(const M& v) {
  if constexpr (std::is_same_v<M, Time>) {
    return FormatRFC3339Nano(v);
  } else if constexpr (OptionalOf<M>::value) {
    return v ? WriteValue(*v) : Json(nullptr);
  } else if constexpr (ListedRecord<M>) {
    return WriteRecord(v);
  } else if constexpr (IsRecordList<M>()) {
    Json out = Json::array();
    for (const auto& item : v) out.push_back(WriteRecord(item));
    return out;
  } else {
    return Json(v);  // text, bool, integer, list of texts, raw Json
  }
}

template <class R, class M>
Json WriteMember(const FieldOf<R, M>& f, const M& v) {
  if (f.writeRecord) {
    if constexpr (OptionalOf<M>::value) return v ? f.writeRecord(*v) : Json(nullptr);
    else return f.writeRecord(v);
  }
  if (f.write) return f.write(v);
  if constexpr (HasForm<M>()) return WriteValue(v);
  else return Json();  // not reached: Field() takes such a member only with its functions
}

template <class R, class M>
void WriteField(Json& out, const R& r, const FieldOf<R, M>& f) {
  const M& v = r.*f.member;
  if constexpr (kCanBeEmpty<M>) {
    if (f.omitEmpty && IsEmpty(v)) return;
  }
  out[std::string(f.key)] = WriteMember(f, v);
}

// The field's value as its shape demands it; nullptr when missing, null or of the wrong kind.
template <class R, class M>
const Json* Lookup(RecordReader& in, const FieldOf<R, M>& f) {
  switch (f.shape) {
    case JsonShape::Object:
      return in.Object(f.key, f.goType.empty() ? "object" : f.goType);
    case JsonShape::Array:
      return in.Array(f.key, f.goType.empty() ? "array" : f.goType);
    case JsonShape::Any:
      break;
  }
  return in.Find(f.key);
}

template <class R, class M>
void ReadValue(RecordReader& in, const FieldOf<R, M>& f, M& dst, const ReadOptions& opts) {
  if constexpr (std::is_same_v<M, std::string>) {
    in.Text(f.key, dst);
  } else if constexpr (std::is_same_v<M, bool> || std::is_same_v<M, std::optional<bool>>) {
    in.Bool(f.key, dst);
  } else if constexpr (std::is_same_v<M, int64_t>) {
    in.Int(f.key, dst, f.goType.empty() ? GoIntName<M>() : f.goType);
  } else if constexpr (kIsNarrowInt<M>) {
    int64_t n = dst;
    in.Int(f.key, n, f.goType.empty() ? GoIntName<M>() : f.goType, std::numeric_limits<M>::min(),
           std::numeric_limits<M>::max());
    dst = static_cast<M>(n);
  } else if constexpr (std::is_same_v<M, std::vector<std::string>>) {
    in.Texts(f.key, dst);
  } else if constexpr (std::is_same_v<M, Time> || std::is_same_v<M, std::optional<Time>>) {
    in.Time(f.key, dst);
  } else if constexpr (std::is_same_v<M, Json>) {
    if (const Json* v = Lookup(in, f)) dst = *v;
  } else if constexpr (ListedRecord<M>) {
    if (const Json* v = Lookup(in, f)) in.Keep(ReadRecord(*v, dst, opts));
  } else if constexpr (OptionalOf<M>::value) {
    const Json* v = Lookup(in, f);
    if (!v) return;
    if (!dst) dst.emplace();
    in.Keep(ReadRecord(*v, *dst, opts));
  } else {
    using Item = typename VectorOf<M>::Value;
    const Json* v = in.Find(f.key);
    if (!v) return;
    if (!v->is_array()) return in.Fail(*v, f.key, std::string("[]").append(JsonFields(std::type_identity<Item>{}).type));
    dst.clear();
    for (const Json& e : *v) {
      Item item{};
      if (!e.is_null()) in.Keep(ReadRecord(e, item, opts));
      dst.push_back(std::move(item));
    }
  }
}

// A record read by its own package's function; an optional one is set before it is read, as a
// listed record is.
template <class R, class M>
void ReadByDecoder(RecordReader& in, const FieldOf<R, M>& f, M& dst) {
  const Json* v = Lookup(in, f);
  if (!v) return;
  auto decoded = f.decodeRecord(*v);
  if constexpr (OptionalOf<M>::value) {
    if (!dst) dst.emplace();
    if (!decoded) return in.KeepError(decoded.error());
    *dst = std::move(*decoded);
  } else {
    if (!decoded) return in.KeepError(decoded.error());
    dst = std::move(*decoded);
  }
}

template <class R, class M>
void ReadField(RecordReader& in, R& r, const FieldOf<R, M>& f, const ReadOptions& opts) {
  M& dst = r.*f.member;
  if (f.decodeRecord) return ReadByDecoder(in, f, dst);
  if (f.read) return f.read(in, f.key, dst);
  if constexpr (HasForm<M>()) ReadValue(in, f, dst, opts);
}

}  // namespace json_fields_detail

// The record as a JSON object, its keys in the listed order.
template <class R>
Json WriteRecord(const R& r) {
  static_assert(ListedRecord<R>, "WriteRecord: the record has no JsonFields(std::type_identity<R>) in its namespace");
  Json out = Json::object();
  std::apply([&](const auto&... f) { (json_fields_detail::WriteField(out, r, f), ...); },
             JsonFields(std::type_identity<R>{}).fields);
  return out;
}

// Reads `j` over `r` field by field; a null `j` leaves `r` alone, anything but an object fails with
// NotA. Nested records are read with the same options.
template <class R>
Status ReadRecord(const Json& j, R& r, ReadOptions opts) {
  static_assert(ListedRecord<R>, "ReadRecord: the record has no JsonFields(std::type_identity<R>) in its namespace");
  const auto list = JsonFields(std::type_identity<R>{});
  RecordReader in(j, list.type, opts.keys);
  if (opts.refuseUnknown) {
    const auto keys = list.Keys();
    in.Known(keys);
  }
  std::apply([&](const auto&... f) { (json_fields_detail::ReadField(in, r, f, opts), ...); }, list.fields);
  return in.status();
}

// ReadRecord over a fresh record.
template <class R>
Result<R> ReadRecordAs(const Json& j, ReadOptions opts = {}) {
  R r{};
  if (Status st = ReadRecord(j, r, opts); !st) return st.error();
  return r;
}

}  // namespace nimbrel::base
