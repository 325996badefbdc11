#include "internal/webui/webui.h"

namespace nimbrel::webui {

controlapi::HttpHandler Handler(const FS& fs) {
  return [&fs](controlapi::ResponseWriter& w, controlapi::Request& r) {
    // The server drops the body of a HEAD answer itself and sets the length from the body, so HEAD
    // is served as GET here and keeps the length of the real answer.
    std::string_view method = r.Method == "HEAD" ? std::string_view("GET") : std::string_view(r.Method);
    StaticRequest conditions{r.Header.Get("Accept-Encoding"), r.Header.Get("If-None-Match")};
    StaticResponse answer = ServeStatic(fs, method, r.Path, r.RawQuery, conditions);
    for (auto& [name, value] : answer.headers) {
      if (name != "Content-Length") w.Header().Set(name, value);
    }
    w.WriteHeader(answer.status);
    if (!answer.body.empty()) w.Write(answer.body);
  };
}

}  // namespace nimbrel::webui
