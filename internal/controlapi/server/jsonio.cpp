#include "internal/controlapi/server/jsonio.h"

#include <openssl/crypto.h>

#include "internal/base/files.h"

namespace nimbrel::controlapi {

base::Error fieldTypeError(const base::Json& value, std::string_view record, std::string_view field,
                           std::string_view type) {
  return base::Errorf("json: cannot unmarshal {} into Go struct field {}.{} of type {}", base::JsonKind(value),
                      record, field, type);
}

base::Status stringField(const base::Json& obj, std::string_view key, std::string_view record, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return fieldTypeError(*it, record, key, "string");
  out = it->get<std::string>();
  return {};
}

void writeJSON(ResponseWriter& w, int status, const base::Json& value) { writeJSONLine(w, status, base::EncodeLine(value)); }

void writeJSONLine(ResponseWriter& w, int status, std::string_view line) {
  w.Header().Set(HeaderText::Constant("Content-Type"), HeaderText::Constant("application/json"));
  w.WriteHeader(status);
  w.Write(line);
}

void writeError(ResponseWriter& w, int status, std::string_view code, std::string_view message) {
  base::Json body = base::Json::object();
  body["schema_version"] = 1;
  body["error"] = base::Json::object();
  body["error"]["code"] = std::string(code);
  body["error"]["message"] = std::string(message);
  writeJSON(w, status, body);
}

void writeText(ResponseWriter& w, int status, std::string_view text) {
  w.Header().Set(HeaderText::Constant("Content-Type"), HeaderText::Constant("text/plain; charset=utf-8"));
  w.Header().Set(HeaderText::Constant("X-Content-Type-Options"), HeaderText::Constant("nosniff"));
  w.WriteHeader(status);
  w.Write(text);
  w.Write("\n");
}

base::Result<std::string> randomToken(size_t n) { return base::RandomHex(n); }

bool secureEqual(std::string_view a, std::string_view b) {
  if (a.empty() || a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string sessionProof(const Request& r) {
  std::string_view header = r.Header.Get(kSessionProofHeader);
  if (header.empty() && r.Method == "GET" && r.Path == "/api/v1/events") return r.QueryValue("session_proof");
  return std::string(header);
}

void setControlSecurityHeaders(ResponseWriter& w) {
  using C = HeaderText;
  Headers& h = w.Header();
  h.Set(C::Constant("X-Content-Type-Options"), C::Constant("nosniff"));
  h.Set(C::Constant("X-Frame-Options"), C::Constant("DENY"));
  h.Set(C::Constant("Referrer-Policy"), C::Constant("no-referrer"));
  h.Set(C::Constant("Content-Security-Policy"),
        C::Constant("default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src 'self'"));
}

base::Result<std::pair<std::string, std::string>> splitHostPort(std::string_view hostport) {
  auto addrErr = [&](std::string_view why) {
    return base::Errorf("address {}: {}", hostport, why);
  };
  size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return addrErr("missing port in address");
  std::string_view host;
  if (!hostport.empty() && hostport.front() == '[') {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos) return addrErr("missing ']' in address");
    if (end + 1 == hostport.size()) return addrErr("missing port in address");
    if (end + 1 != colon) return addrErr("too many colons in address");
    host = hostport.substr(1, end - 1);
    if (hostport.find('[', 1) != std::string_view::npos) return addrErr("unexpected '[' in address");
  } else {
    host = hostport.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return addrErr("too many colons in address");
    if (host.find('[') != std::string_view::npos || host.find(']') != std::string_view::npos)
      return addrErr("unexpected '[' in address");
  }
  return std::pair{std::string(host), std::string(hostport.substr(colon + 1))};
}

std::string ifMatchRevision(const Request& r) {
  std::string_view v = r.Header.Get("If-Match");
  while (!v.empty() && v.front() == '"') v.remove_prefix(1);
  while (!v.empty() && v.back() == '"') v.remove_suffix(1);
  return std::string(v);
}

}  // namespace nimbrel::controlapi
