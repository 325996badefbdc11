// Request decoding takes bytes from any local program: the strict decoder on the API's request
// records and the reading of targets, queries and cookies must never crash, and a record it accepts
// must decode the same again once re-encoded.
#include <cstdint>
#include <cstdlib>

#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/controlapi/server/http.h"
#include "internal/controlapi/server/server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace controlapi = nimbrel::controlapi;
  namespace base = nimbrel::base;
  std::string_view in(reinterpret_cast<const char*>(data), size);

  std::string path;
  if (controlapi::decodeSessionBootstrapRequest(in, path).ok() && base::ValidUTF8(path)) {
    base::Json again = base::Json::object();
    again["path"] = path;
    std::string decoded;
    if (!controlapi::decodeSessionBootstrapRequest(base::Marshal(again), decoded).ok() || decoded != path) std::abort();
  }

  controlapi::Request r;
  size_t q = in.find('?');
  r.RawPath = std::string(in.substr(0, q));
  if (q != std::string_view::npos) r.RawQuery = std::string(in.substr(q + 1));
  (void)controlapi::PathUnescape(r.RawPath);
  (void)r.QueryValue("code");
  r.Header.Add("Cookie", std::string(in));
  (void)r.Cookie("nimbrel_session");
  return 0;
}
