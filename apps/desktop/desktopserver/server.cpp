/*
 * Routes each request by its path. Paths under "/desktop/" and "/api/" go to their handler once
 * proven accepts them; the rest must be GET or HEAD, and a dot in the last segment then selects a
 * file from the assets while any other path gets the page in index_. New prepares that page and
 * the secret once, and serving only reads them. The protective headers are set before the first
 * branch, so refusals and errors carry them too.
 */
#include "apps/desktop/desktopserver/server.h"

#include "internal/base/files.h"
#include "internal/controlapi/server/jsonio.h"
#include "internal/webui/static_handler.h"

namespace nimbrel::desktop::desktopserver {
namespace {

constexpr std::string_view kCSP =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "connect-src 'self'; frame-src 'none'; frame-ancestors 'none'; form-action 'none'; base-uri 'none'";

void plain(ResponseWriter& w, int status, std::string_view text) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(status);
  w.Write(text);
}

// Looks at the last segment only: "/assets/app.js" counts as a file, "/v1.2/page" does not.
bool hasExtension(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return last.find('.') != std::string_view::npos;
}

}  // namespace

std::string InsertSession(std::string_view page, std::string_view secret, std::string_view runtime_script) {
  size_t at = page.find("</head>");
  if (at == std::string_view::npos) return std::string(page);
  std::string out(page.substr(0, at));
  out += "<meta name=\"nimbrel-desktop-session\" content=\"";
  // Goes in unescaped, which works because the secret is plain hexadecimal.
  out += secret;
  out += "\"><script type=\"module\" src=\"";
  out += runtime_script;
  out += "\"></script>";
  out += page.substr(at);
  return out;
}

base::Result<std::unique_ptr<Server>> Server::New(const webui::FS& assets, HttpHandler api, HttpHandler desktop,
                                                  Shell shell) {
  auto page = assets.ReadFile("index.html");
  if (!page) return base::New("open index.html: file does not exist");
  std::unique_ptr<Server> s(new Server());
  s->secret_ = NIMBREL_TRY(base::RandomHex(32));
  // Must come before shell is moved into shell_ below, since it still reads runtime_script from
  // it.
  s->index_ = InsertSession(*page, s->secret_, shell.runtime_script);
  s->assets_ = &assets;
  s->api_ = std::move(api);
  s->desktop_ = std::move(desktop);
  s->shell_ = std::move(shell);
  return s;
}

HttpHandler Server::Handler() const {
  return [this](ResponseWriter& w, Request& r) { ServeHTTP(w, r); };
}

bool Server::proven(const Request& r) const {
  std::string proof;
  if (r.Method == "GET" && r.Path == "/api/v1/events") {
    proof = r.QueryValue("desktop_session");
  } else {
    proof = std::string(r.Header.Get("X-Nimbrel-Desktop"));
  }
  bool secretOK = controlapi::secureEqual(proof, secret_);
  // The value is empty when the request has no Origin header, and such a request passes on the
  // secret alone.
  std::string_view origin = r.Header.Get("Origin");
  bool originOK = origin.empty() || origin == "null" || origin == shell_.origin;
  return secretOK && originOK;
}

void Server::ServeHTTP(ResponseWriter& w, Request& r) const {
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.Header().Set("Referrer-Policy", "no-referrer");
  w.Header().Set("Content-Security-Policy", std::string(kCSP));

  // The closing slash matters: "/desktop-tray" is a page and needs no proof.
  const bool toDesktop = r.Path.starts_with("/desktop/");
  if (toDesktop || r.Path.starts_with("/api/")) {
    if (!proven(r)) {
      plain(w, 403, "desktop request rejected\n");
      return;
    }
    if (toDesktop) {
      if (desktop_) {
        desktop_(w, r);
      } else {
        plain(w, 404, "404 page not found\n");
      }
      return;
    }
    api_(w, r);
    return;
  }

  if (r.Method != "GET" && r.Method != "HEAD") {
    w.WriteHeader(405);
    return;
  }
  if (hasExtension(r.Path)) {
    // Names in the tree have no leading slash: "/assets/app.js" is looked up as "assets/app.js".
    std::string_view rel = std::string_view(r.Path).substr(1);
    if (!assets_->Exists(rel)) {
      plain(w, 404, "404 page not found\n");
      return;
    }
    webui::StaticResponse answer = webui::ServeStatic(*assets_, r.Method, r.Path, r.RawQuery);
    for (auto& [k, v] : answer.headers) w.Header().Set(k, v);
    w.WriteHeader(answer.status);
    if (!answer.body.empty()) w.Write(answer.body);
    return;
  }
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  // HEAD gets the same status and headers as GET, without the page.
  if (r.Method != "HEAD") w.Write(index_);
}

}  // namespace nimbrel::desktop::desktopserver
