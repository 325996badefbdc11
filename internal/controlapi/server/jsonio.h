// The control API's conventions for bodies, shared by every handler of the service: strict request
// decoding with a per-route byte limit, compact JSON answers with a trailing newline, the error
// record, plain-text answers, random identifiers, constant-time comparison of secrets and the
// security headers.
#pragma once

#include <concepts>
#include <cstddef>
#include <string>
#include <string_view>

#include "internal/base/json.h"
#include "internal/base/result.h"
#include "internal/controlapi/server/http.h"

namespace nimbrel::controlapi {

// Request records decode themselves from a parsed document: `base::Status DecodeRecord(const
// base::Json&, T&)`, found by argument-dependent lookup, refusing unknown keys and wrong types.
template <class T>
concept DecodableRecord = requires(const base::Json& j, T& v) {
  { DecodeRecord(j, v) } -> std::same_as<base::Status>;
};

// Exactly one JSON document of at most `limit` bytes decoded into `value`; a second document gives
// "expected one JSON document". Used by decodeJSON and by the fuzz target on the same records.
template <DecodableRecord T>
base::Status decodeJSONBytes(std::string_view body, T& value, size_t limit) {
  auto doc = base::DecodeStrict(body, limit);
  if (!doc) return doc.error();
  return DecodeRecord(*doc, value);
}

// Reads the request body through `limit` (a larger body is refused before it is read whole) and
// decodes it as above. Nothing is answered: the caller turns the error into its own 400.
template <DecodableRecord T>
base::Status decodeJSON(Request& r, T& value, size_t limit) {
  auto body = r.ReadBody(limit);
  if (!body) return body.error();
  return decodeJSONBytes(*body, value, limit);
}

// Go's message for a field of the wrong type, e.g.
// "json: cannot unmarshal number into Go struct field sessionBootstrapRequest.path of type string".
base::Error fieldTypeError(const base::Json& value, std::string_view record, std::string_view field,
                           std::string_view type);
// Reads an optional string field; null or absent leaves `out` unchanged.
base::Status stringField(const base::Json& obj, std::string_view key, std::string_view record, std::string& out);

void writeJSON(ResponseWriter& w, int status, const base::Json& value);
// The same answer for a value encoded already (base::EncodeLine).
void writeJSONLine(ResponseWriter& w, int status, std::string_view line);
void writeError(ResponseWriter& w, int status, std::string_view code, std::string_view message);
// A plain-text answer: the text and a newline, "text/plain; charset=utf-8", nosniff.
void writeText(ResponseWriter& w, int status, std::string_view text);

// `n` bytes of the cryptographic random source as 2n lowercase hexadecimal characters. A failing
// random source is an error: the caller abandons the work that needed the identifier (no identifier
// is ever made from weaker randomness), and the rest of the service goes on.
base::Result<std::string> randomToken(size_t n);

// True only for two texts of the same non-zero length and the same bytes; every byte is compared.
bool secureEqual(std::string_view a, std::string_view b);

// A session cookie reaches every server on the cookie's host, whatever its port, so a browser
// session is proven by a second value the browser keeps in its origin's own storage and sends
// itself: this header on every request, or the query value "session_proof" on the events stream,
// which cannot carry headers. Empty when the request has neither.
inline constexpr std::string_view kSessionProofHeader = "X-Nimbrel-Session-Proof";
std::string sessionProof(const Request& r);

void setControlSecurityHeaders(ResponseWriter& w);

// The revision a save was edited from: "If-Match" with every leading and trailing double quote
// removed, so the quoted "ETag" comes back as it was sent, bare or quoted more than once. A weak
// validator ("W/") is left as it is and so never matches a revision.
std::string ifMatchRevision(const Request& r);

// Go's net.SplitHostPort: "host:port", "[v6]:port".
base::Result<std::pair<std::string, std::string>> splitHostPort(std::string_view hostport);

}  // namespace nimbrel::controlapi
