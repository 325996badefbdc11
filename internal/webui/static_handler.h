// How the GUI's files answer HTTP requests, free of any server type so that the control service and
// the desktop's request server give the same answers.
//
// Every path that names no file of the tree (and the root) gets the single-page application's
// shell, index.html, so "/dashboard" or "/devices" open the application at that page. A path that
// names a file or folder goes to a plain static file server: content type by extension, folder
// listings, and the redirects that keep one URL per file ("/index.html" -> "./", "/assets" ->
// "assets/").
//
// Caching: files whose names carry the build's content hash (assets/<name>-<hash>.<ext>) never change
// under their name and are cached for a year as immutable; the shell page is revalidated on every use
// (no-cache), so a new build is picked up at once; other files (the icon) are cached for a day. Every
// file answer carries an ETag and a matching If-None-Match gets 304. When the request accepts an
// encoding the build compressed the file in (brotli preferred, then gzip), that copy is sent.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/webui/fs.h"

namespace nimbrel::webui {

struct StaticResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // empty for HEAD

  std::string_view Header(std::string_view name) const;
};

// The request headers the answers depend on; empty when absent (a client that names no encoding gets
// the file as it is).
struct StaticRequest {
  std::string_view acceptEncoding;
  std::string_view ifNoneMatch;
};

// `path` is the request's unescaped URL path, `raw_query` its query (kept on redirects).
StaticResponse ServeStatic(const FS& fs, std::string_view method, std::string_view path,
                           std::string_view raw_query = {}, const StaticRequest& request = {});

// The encoding of `accept` (an Accept-Encoding value) to send among those the file has: "br", "gzip"
// or empty for the file as it is.
std::string_view ChooseEncoding(std::string_view accept, bool hasBrotli, bool hasGzip);

// The content type of a file name by its extension; empty when unknown.
std::string_view ContentTypeByExtension(std::string_view name);

}  // namespace nimbrel::webui
