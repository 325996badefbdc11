// The request handler behind the desktop's web views. It is never bound to a socket: the window
// shell's own URL scheme hands it every request of its pages.
//
// It serves the GUI files, and for every page path the shell page with a per-launch secret written
// into it. Only requests that prove that secret (the "X-Nimbrel-Desktop" header, or for the events
// stream, which cannot send headers, the "desktop_session" query value) and come from no foreign
// Origin reach the two sensitive handlers: "/api/..." (the control service proxy) and "/desktop/..."
// (the bridge actions). The secret is 32 random bytes drawn at construction; it is never stored or
// logged, so a relaunch locks out every page of the previous launch.
//
// Stateless after construction: ServeHTTP may run on any number of threads at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/result.h"
#include "internal/controlapi/server/http.h"
#include "internal/webui/fs.h"

namespace nimbrel::desktop::desktopserver {

using controlapi::HttpHandler;
using controlapi::Request;
using controlapi::ResponseWriter;

// The window shell's own values.
struct Shell {
  std::string origin;          // the origin its pages load under, "<scheme>://app"
  std::string runtime_script;  // the path of its runtime script, loaded by the shell page
};

class Server {
 public:
  // Fails when the tree has no readable "index.html" or the random source fails. `assets` must
  // outlive the server; `desktop` may be empty (its paths then answer 404).
  static base::Result<std::unique_ptr<Server>> New(const webui::FS& assets, HttpHandler api, HttpHandler desktop,
                                                   Shell shell);

  void ServeHTTP(ResponseWriter& w, Request& r) const;
  // ServeHTTP as a handler; the server must outlive it.
  HttpHandler Handler() const;

  // The shell page as served, with the session markup.
  std::string_view Index() const { return index_; }
  // The per-launch secret (64 lower-case hexadecimal characters); for the shell's own checks.
  const std::string& Secret() const { return secret_; }

 private:
  Server() = default;
  bool proven(const Request& r) const;

  const webui::FS* assets_ = nullptr;
  HttpHandler api_;
  HttpHandler desktop_;
  Shell shell_;
  std::string index_;
  std::string secret_;
};

// The shell page with the session markup inserted before its first "</head>" (unchanged without one).
std::string InsertSession(std::string_view page, std::string_view secret, std::string_view runtime_script);

}  // namespace nimbrel::desktop::desktopserver
