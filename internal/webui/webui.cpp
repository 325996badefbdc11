#include "internal/webui/webui.h"

#include "internal/controlapi/server/jsonio.h"

namespace nimbrel::webui {
namespace {

std::string contentType(std::string_view path) {
  auto ends = [&](std::string_view ext) { return path.ends_with(ext); };
  if (ends(".html")) return "text/html; charset=utf-8";
  if (ends(".js") || ends(".mjs")) return "text/javascript; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".png")) return "image/png";
  if (ends(".ico")) return "image/x-icon";
  if (ends(".json")) return "application/json";
  if (ends(".woff2")) return "font/woff2";
  return "application/octet-stream";
}

}  // namespace

const Files& EmbeddedFiles() {
  static const Files files;
  return files;
}

controlapi::HttpHandler Handler(const Files& files) {
  return [&files](controlapi::ResponseWriter& w, controlapi::Request& r) {
    std::string_view path = r.Path;
    while (path.starts_with("/")) path.remove_prefix(1);
    auto it = path.empty() ? files.end() : files.find(path);
    std::string_view name = path;
    if (it == files.end()) {
      it = files.find("index.html");
      name = "index.html";
    }
    if (it == files.end()) {
      controlapi::writeText(w, 503, "Web UI is unavailable");
      return;
    }
    w.Header().Set("Content-Type", contentType(name));
    w.WriteHeader(200);
    w.Write(it->second);
  };
}

}  // namespace nimbrel::webui
