/*
 * Turns a request path into a complete response from the file tree. ServeStatic cleans the path
 * and decides between the shell page and ServeFile, which redirects, lists a folder or passes a
 * file on. Both routes to a file's bytes end in Content, where encoding, validator and caching
 * headers are settled together. The cleaned path is used for lookups, while the path as requested
 * decides redirects, since cleaning loses the trailing slash they depend on.
 */
#include "internal/webui/static_handler.h"

#include <algorithm>
#include <string>

#include "internal/base/text.h"

namespace nimbrel::webui {
namespace {

constexpr std::string_view kHTML = "text/html; charset=utf-8";

// Trailing slashes are dropped first, so "/assets/index-abc.js/" gives "index-abc.js" and not an
// empty name. A path of slashes alone gives an empty one.
std::string_view BaseName(std::string_view path) {
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Location headers stay relative, as a plain file server writes them, so they work behind any
// prefix the desktop or a proxy puts in front.
StaticResponse Redirect(std::string location, std::string_view raw_query) {
  StaticResponse r;
  r.status = 301;
  if (!raw_query.empty()) location += "?" + std::string(raw_query);
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

StaticResponse NotFound() {
  StaticResponse r;
  r.status = 404;
  r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  r.body = "404 page not found\n";
  return r;
}

// The dash is looked for at a fixed place, nine characters before the end of the stem, because the
// hash may hold dashes itself: in "index-Ab_3-x9Z.js" the stem has 14 characters, index 5 is the
// dash and "Ab_3-x9Z" is the hash. The minimum of 10 leaves at least one character for the name
// and keeps the index in range.
bool HashedAsset(std::string_view name) {
  if (!name.starts_with("assets/")) return false;
  std::string_view base = BaseName(name);
  size_t dot = base.find('.');
  std::string_view stem = base.substr(0, dot);
  if (stem.size() < 10 || stem[stem.size() - 9] != '-') return false;
  return std::all_of(stem.end() - 8, stem.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// Whether an If-None-Match value names `etag` (weak comparison, as the header asks).
bool NoneMatchHits(std::string_view header, std::string_view etag) {
  for (std::string_view item : base::Split(header, ',')) {
    item = base::TrimSpace(item);
    if (item == "*") return true;
    if (item.starts_with("W/")) item.remove_prefix(2);
    if (item == etag) return true;
  }
  return false;
}

// The answer of file `name` of the tree: its caching headers, the encoding the client takes, a 304
// for a validator it already holds.
StaticResponse Content(const FS& fs, std::string_view name, std::string_view data, bool head,
                       const StaticRequest& req) {
  StaticResponse r;
  std::string_view type = ContentTypeByExtension(name);
  const bool shell = name == "index.html";
  std::string_view encoding;
  if (fs.HasEncodings(name)) {
    encoding = ChooseEncoding(req.acceptEncoding, fs.ReadEncoded(name, "br").has_value(),
                              fs.ReadEncoded(name, "gzip").has_value());
  }
  // The encoding is part of the validator, as in "<digest>-br", so a client holding the gzip bytes
  // gets no 304 when brotli would be sent.
  std::string etag = "\"" + std::string(fs.Digest(name));
  if (!encoding.empty()) etag += "-" + std::string(encoding);
  etag += "\"";
  const char* cache = shell                ? "no-cache"
                      : HashedAsset(name) ? "public, max-age=31536000, immutable"
                                          : "public, max-age=86400";
  r.headers.emplace_back("Cache-Control", cache);
  r.headers.emplace_back("ETag", etag);
  // Set even when the plain bytes are sent: a shared cache must not hand that answer to a client
  // whose Accept-Encoding would have selected another copy.
  if (fs.HasEncodings(name)) r.headers.emplace_back("Vary", "Accept-Encoding");
  if (!req.ifNoneMatch.empty() && NoneMatchHits(req.ifNoneMatch, etag)) {
    r.status = 304;
    return r;
  }
  // The swap comes before Content-Length, which has to count the bytes sent. The dereference holds
  // because ChooseEncoding returns only an encoding reported as present above.
  if (!encoding.empty()) {
    data = *fs.ReadEncoded(name, encoding);
    r.headers.emplace_back("Content-Encoding", std::string(encoding));
  }
  r.headers.emplace_back("Content-Type", type.empty() ? "application/octet-stream" : std::string(type));
  r.headers.emplace_back("Content-Length", std::to_string(data.size()));
  if (!head) r.body.assign(data);
  return r;
}

std::string EscapeURLPath(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Bytes are read as unsigned so that those above 127 give table indexes from 0 to 15. A space
  // (0x20) becomes "%20".
  for (unsigned char c : s) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 std::string_view("-._~/!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos;
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

StaticResponse Listing(const FS& fs, std::string_view dir, bool head) {
  StaticResponse r;
  r.headers.emplace_back("Content-Type", std::string(kHTML));
  if (head) return r;
  r.body = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const auto& name : fs.ReadDir(dir)) {
    // The link is percent-encoded first and HTML-escaped second: "&" passes the first step as a
    // plain URL character and becomes "&amp;" in the second. The visible name needs only the HTML
    // step.
    r.body += "<a href=\"" + base::EscapeHTML(EscapeURLPath(name)) + "\">" + base::EscapeHTML(name) + "</a>\n";
  }
  r.body += "</pre>\n";
  return r;
}

// The plain file server for a path that names something in the tree.
StaticResponse ServeFile(const FS& fs, std::string_view url_path, bool head, std::string_view raw_query,
                         const StaticRequest& req) {
  std::string cleaned = base::CleanPath("/" + std::string(url_path.starts_with('/') ? url_path.substr(1) : url_path));
  std::string_view name = std::string_view(cleaned).substr(1);
  if (url_path.ends_with("/index.html")) return Redirect("./", raw_query);
  if (fs.IsDir(name)) {
    // Without the final slash a browser would resolve the listing's relative links against the
    // parent folder.
    if (!url_path.ends_with('/')) return Redirect(std::string(BaseName(url_path)) + "/", raw_query);
    std::string index = name.empty() ? "index.html" : std::string(name) + "/index.html";
    if (auto data = fs.ReadFile(index)) return Content(fs, index, *data, head, req);
    return Listing(fs, name, head);
  }
  auto data = fs.ReadFile(name);
  if (!data) return NotFound();
  // From "/assets/index-abc.js/" the target "../index-abc.js" resolves to "/assets/index-abc.js".
  if (url_path.ends_with('/')) return Redirect("../" + std::string(BaseName(url_path)), raw_query);
  return Content(fs, name, *data, head, req);
}

}  // namespace

std::string_view StaticResponse::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key.size() == name.size() &&
        std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) { return (a | 32) == (b | 32); })) {
      return value;
    }
  }
  return {};
}

std::string_view ContentTypeByExtension(std::string_view name) {
  size_t dot = name.rfind('.');
  // A slash after the last dot means the dot belongs to a folder name, so the file has no
  // extension.
  if (dot == std::string_view::npos || name.find('/', dot) != std::string_view::npos) return {};
  std::string ext;
  for (char c : name.substr(dot)) ext += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  if (ext == ".html" || ext == ".htm") return kHTML;
  if (ext == ".js" || ext == ".mjs") return "text/javascript; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".png") return "image/png";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".ico") return "image/vnd.microsoft.icon";
  if (ext == ".json") return "application/json";
  if (ext == ".woff2") return "font/woff2";
  if (ext == ".txt") return "text/plain; charset=utf-8";
  return {};
}

std::string_view ChooseEncoding(std::string_view accept, bool hasBrotli, bool hasGzip) {
  // q-values beyond "refused" (q=0) are not ranked: brotli is smaller whenever both are taken.
  bool br = false, gzip = false, any = false;
  for (std::string_view item : base::Split(accept, ',')) {
    std::string_view token = base::TrimSpace(item.substr(0, item.find(';')));
    bool refused = false;
    if (size_t semi = item.find(';'); semi != std::string_view::npos) {
      std::string_view params = base::TrimSpace(item.substr(semi + 1));
      if (params.starts_with("q=") || params.starts_with("Q=")) {
        std::string_view q = base::TrimSpace(params.substr(2));
        // A weight made only of zeros and dots, such as "0" or "0.000", is a refusal; "1.0" is
        // not. The check for empty is needed because an empty weight would pass the search too.
        refused = !q.empty() && q.find_first_not_of("0.") == std::string_view::npos;
      }
    }
    if (refused) continue;
    if (base::EqualFoldASCII(token, "br")) br = true;
    if (base::EqualFoldASCII(token, "gzip") || base::EqualFoldASCII(token, "x-gzip")) gzip = true;
    if (token == "*") any = true;
  }
  if (hasBrotli && br) return "br";
  // A "*" admits gzip but not brotli, so "*" alone gets gzip even when both copies exist.
  if (hasGzip && (gzip || any)) return "gzip";
  return {};
}

StaticResponse ServeStatic(const FS& fs, std::string_view method, std::string_view path, std::string_view raw_query,
                           const StaticRequest& req) {
  const bool head = method == "HEAD";
  std::string cleaned = base::CleanPath(path);
  std::string_view name = cleaned;
  if (name.starts_with('/')) name.remove_prefix(1);
  // An unknown path is answered with the shell and status 200, not 404, leaving the page to
  // interpret it. Methods other than HEAD are all answered like GET.
  if (name.empty() || name == "." || !fs.Exists(name)) {
    auto page = fs.ReadFile("index.html");
    if (!page) {
      StaticResponse r;
      r.status = 503;
      r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
      r.body = "Web UI is unavailable";
      return r;
    }
    return Content(fs, "index.html", *page, head, req);
  }
  return ServeFile(fs, path.empty() ? std::string_view("/") : path, head, raw_query, req);
}

}  // namespace nimbrel::webui
