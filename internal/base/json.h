// JSON in the forms the system writes and reads.
//
// Writing: Marshal (compact) and MarshalIndent (two spaces) produce exactly what Go's encoding/json
// produces for the same ordered document: "<", ">", "&", U+2028 and U+2029 escaped as \u003c ...,
// invalid UTF-8 replaced by U+FFFD. EncodeFile adds the trailing newline of files; EncodeLine the one of
// API bodies. Reading: DecodeStrict takes exactly one document within a byte limit; ObjectFields
// refuses unknown keys the way Go's DisallowUnknownFields does.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/base/result.h"

namespace nimbrel::base {

using Json = nlohmann::ordered_json;

std::string Marshal(const Json& j);        // compact, no newline (canonical form for digests)
std::string MarshalIndent(const Json& j);  // two-space indent, no newline
std::string EncodeFile(const Json& j);     // two-space indent + "\n"
std::string EncodeLine(const Json& j);     // compact + "\n"

// Appends the text as a JSON string, quotes included, byte for byte as Marshal writes it; for writers
// that serialise records straight into a body without building a tree.
void AppendJsonString(std::string& out, std::string_view text);
// Appends a number as Marshal writes it.
void AppendJsonInt(std::string& out, int64_t v);

// Exactly one JSON document of at most `limit` bytes; anything after it (other than white space) is
// refused with "expected one JSON document".
Result<Json> DecodeStrict(std::string_view data, size_t limit = 64 << 20);

// Checks that `obj` is an object whose keys are all in `known`; the first unknown key fails with
// `json: unknown field "<key>"`. A non-object fails with "json: cannot unmarshal <kind> into <what>".
Status ObjectFields(const Json& obj, std::initializer_list<std::string_view> known, std::string_view what);

// Go's name of a JSON value's kind in unmarshal errors: "string", "number", "bool", "array", "object".
std::string_view JsonKind(const Json& j);

}  // namespace nimbrel::base
