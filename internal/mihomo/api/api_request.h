// How every call to the proxy core's REST controller is addressed, authorised and read.
//
// Addresses come from mihomo.api_addr ("http://" added unless a scheme is there, trailing "/"
// dropped), the secret from mihomo.secret (sent as "Authorization: Bearer ..." when not empty).
// Names placed in a path travel as one escaped segment; queries are sorted by key. Answers outside
// 200-299 fail with "mihomo API returned <status line>"; the body's first JSON value is decoded, an
// empty body fails with "empty mihomo API response". Shared by the REST, connections and providers
// calls; stateless and thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/result.h"
#include "internal/config/config.h"
#include "internal/mihomo/api/http_client.h"

namespace nimbrel::mihomo {

std::string apiURL(const config::Config& cfg, std::string_view path);

// Escapes a name as one path segment: letters, digits and -._~$&+:=@ stay, all else is %XX.
std::string EscapePathSegment(std::string_view name);

// A request for the path with the caller's method and body. Fails when the address makes no valid
// URL (control characters), so nothing reaches the wire in that case.
base::Result<HttpRequest> newAPIRequest(const config::Config& cfg, std::string_view method, std::string_view path,
                                        std::string body = "");

// The status check of every answer.
base::Status CheckAPIStatus(const HttpResponse& resp);

// The first JSON value of an answer body (what follows it is ignored).
base::Result<base::Json> DecodeAPIBody(std::string_view body);

// Sends a request and decodes its answer (status check, then DecodeAPIBody).
base::Result<base::Json> GetAPIJson(const base::Context& ctx, const config::Config& cfg, const HttpClient& client,
                                    std::string_view path);

// Typed reads of wire records: an absent or null member reads as the zero value, a member of the
// wrong kind fails the way a JSON decoder does.
base::Result<std::string> WireString(const base::Json& obj, std::string_view key);
base::Result<bool> WireBool(const base::Json& obj, std::string_view key);
// A number that JSON carried as a float, as an int64 when it is a whole number inside the range.
std::optional<int64_t> IntegralInt64(double d);
base::Result<int64_t> WireInt(const base::Json& obj, std::string_view key);
base::Result<std::vector<std::string>> WireStrings(const base::Json& obj, std::string_view key);
// An object member that may be absent (nullptr) but must be an object when present.
base::Result<const base::Json*> WireObject(const base::Json& obj, std::string_view key);
base::Result<const base::Json*> WireArray(const base::Json& obj, std::string_view key);

}  // namespace nimbrel::mihomo
