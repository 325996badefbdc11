/*
 * Builds requests to the proxy core's REST controller and turns its answers into JSON and typed
 * fields. GetAPIJson runs the whole path: build the request, send it, check the status, decode the
 * body. The Wire readers then pick members out of the decoded value, and failures come back as
 * results instead of exceptions.
 */
#include "internal/mihomo/api/api_request.h"

#include <algorithm>

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/mihomo/api/run_secret.h"

namespace nimbrel::mihomo {
namespace {

using base::Json;
using base::Result;

// Takes an unsigned char because std::isalnum is undefined for negative values, which a plain char
// can hold for bytes above 0x7F.
bool Unreserved(unsigned char c) { return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; }

base::Error Mismatch(const Json& v, std::string_view key, std::string_view type) {
  return base::Errorf("json: cannot unmarshal {} into field \"{}\" of type {}", base::JsonKind(v), key, type);
}

}  // namespace

std::string apiURL(const config::Config& cfg, std::string_view path) {
  std::string base = cfg.Mihomo.APIAddr;
  if (!base.starts_with("http://") && !base.starts_with("https://")) base = "http://" + base;
  while (base.ends_with("/")) base.pop_back();
  return base + std::string(path);
}

// Works on bytes, not characters, so "HK 1/2" becomes "HK%201%2F2" and a UTF-8 "é" becomes
// "%C3%A9". Escaping "/" keeps a name from splitting into two segments.
std::string EscapePathSegment(std::string_view name) {
  std::string out;
  for (unsigned char c : name) {
    if (Unreserved(c) || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

Result<HttpRequest> newAPIRequest(const config::Config& cfg, std::string_view method, std::string_view path,
                                  std::string body) {
  HttpRequest req;
  req.method = std::string(method);
  req.url = apiURL(cfg, path);
  // Runs on the finished URL, so the path is checked along with the configured address.
  for (unsigned char c : req.url) {
    // Control characters and spaces would let the configured address reshape the request line.
    if (c < 0x21 || c == 0x7f) {
      return base::Errorf("parse {}: net/url: invalid control character in URL", base::Quote(req.url));
    }
  }
  if (std::string secret = ControllerSecret(cfg); !secret.empty()) {
    // A line break in the secret would end the header early. Spaces are allowed here, unlike in
    // the URL, and the error text leaves the secret out.
    for (unsigned char c : secret) {
      if (c < 0x20 || c == 0x7f) return base::New("net/http: invalid header field value for \"Authorization\"");
    }
    req.headers.emplace_back("Authorization", "Bearer " + secret);
  }
  req.body = std::move(body);
  return req;
}

base::Status CheckAPIStatus(const HttpResponse& resp) {
  if (!resp.Success()) return base::Errorf("mihomo API returned {}", resp.StatusText());
  return base::Ok();
}

Result<Json> DecodeAPIBody(std::string_view body) {
  // Tested first so that an empty answer gets its own message instead of a parser error.
  if (base::IsBlank(body)) return base::New("empty mihomo API response");
  Json result;
  // Only the first value counts, as a streaming decoder reads it; errors throw from the parser.
  nlohmann::detail::json_sax_dom_parser<Json> sax(result, /*allow_exceptions=*/true);
  try {
    // With strict off, parsing stops after the first value: "{"a":1} tail" yields the object and
    // ignores the rest.
    if (!Json::sax_parse(body, &sax, Json::input_format_t::json, /*strict=*/false)) {
      return base::New("invalid JSON in mihomo API response");
    }
  } catch (const std::exception& e) {
    return base::New(e.what());
  }
  return result;
}

Result<Json> GetAPIJson(const base::Context& ctx, const config::Config& cfg, const HttpClient& client,
                        std::string_view path) {
  HttpRequest req = NIMBREL_TRY(newAPIRequest(cfg, "GET", path));
  HttpResponse resp = NIMBREL_TRY(client.Do(ctx, req));
  // Comes before decoding, so an error answer is reported by its status even when its body is not
  // JSON.
  NIMBREL_TRY(CheckAPIStatus(resp));
  return DecodeAPIBody(resp.body);
}

Result<std::string> WireString(const Json& obj, std::string_view key) {
  // On a value that is not an object, find returns end(), so the member counts as absent and no
  // error is raised.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::string();
  if (!it->is_string()) return Mismatch(*it, key, "string");
  return it->get<std::string>();
}

Result<bool> WireBool(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return false;
  if (!it->is_boolean()) return Mismatch(*it, key, "bool");
  return it->get<bool>();
}

std::optional<int64_t> IntegralInt64(double d) {
  // Only values inside the range are converted: a cast of one outside it is undefined.
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  // The upper bound is excluded because 2^63 is one more than the largest int64, while -2^63 fits.
  // Written as a negation so that NaN, which fails both comparisons, is refused too.
  if (!(d >= -kLimit && d < kLimit)) return std::nullopt;
  auto v = static_cast<int64_t>(d);
  // Converting back exposes a lost fraction: 1.5 becomes 1, and 1.0 is not 1.5.
  if (static_cast<double>(v) != d) return std::nullopt;
  return v;
}

Result<int64_t> WireInt(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return int64_t{0};
  if (it->is_number_integer()) return it->get<int64_t>();
  // A whole number may arrive in float form: 1e3 reads as 1000, while 2.5 fails with the number in
  // the message.
  if (it->is_number_float()) {
    if (auto v = IntegralInt64(it->get<double>())) return *v;
    return base::Errorf("json: cannot unmarshal number {} into field \"{}\" of type int64", it->dump(), key);
  }
  return Mismatch(*it, key, "int64");
}

Result<std::vector<std::string>> WireStrings(const Json& obj, std::string_view key) {
  std::vector<std::string> out;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return out;
  if (!it->is_array()) return Mismatch(*it, key, "[]string");
  out.reserve(it->size());
  for (const auto& v : *it) {
    // A null element becomes an empty string, so later elements keep their positions. An element
    // of another kind fails the whole list.
    if (v.is_null()) {
      out.emplace_back();
      continue;
    }
    if (!v.is_string()) return Mismatch(v, key, "string");
    out.push_back(v.get<std::string>());
  }
  return out;
}

// The pointer leads into obj and copies nothing, so it is valid only while obj lives and is not
// changed. Callers must test for nullptr before using it.
Result<const Json*> WireObject(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return static_cast<const Json*>(nullptr);
  if (!it->is_object()) return Mismatch(*it, key, "object");
  return &*it;
}

Result<const Json*> WireArray(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return static_cast<const Json*>(nullptr);
  if (!it->is_array()) return Mismatch(*it, key, "array");
  return &*it;
}

}  // namespace nimbrel::mihomo
