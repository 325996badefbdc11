// Who may use the loopback listener: programs of the user with the control token as a bearer
// token, and browsers with a web session obtained through a one-time bootstrap link. The browser
// sends the session cookie to every port of 127.0.0.1, so a web session is only proven by the cookie
// together with the session's proof, which the bootstrap redirect hands to the landing page alone.
// Session identifiers, proofs and bootstrap codes are secrets presented by the client, so they are
// found by comparing against every entry in constant time rather than by a keyed lookup whose timing
// depends on the presented text.
#include <ctime>

#include "internal/base/text.h"
#include "internal/controlapi/server/jsonio.h"
#include "internal/controlapi/server/link_page.h"
#include "internal/controlapi/server/server.h"

namespace nimbrel::controlapi {
namespace {

using namespace std::chrono_literals;

constexpr auto kSessionLifetime = 12h;
constexpr auto kBootstrapLifetime = 30s;
constexpr size_t kSessionBootstrapLimit = 16384;

std::string bootstrapPage(std::string_view page) {
  if (page == "recovery") return "network";
  for (std::string_view known : {"dashboard", "devices", "network", "sources", "policies", "diagnostics", "connectivity"})
    if (page == known) return std::string(page);
  return "dashboard";
}

// "Mon, 02 Jan 2006 15:04:05 GMT", the cookie date form.
std::string httpDate(base::Time t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(std::chrono::sys_time<std::chrono::seconds>(
          std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()))));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

std::string_view bearerValue(const Request& r) {
  std::string_view v = r.Header.Get("Authorization");
  if (v.starts_with("Bearer ")) v.remove_prefix(7);
  return v;
}

struct sessionBootstrapRequest {
  std::string Path;
};

base::Status DecodeRecord(const base::Json& j, sessionBootstrapRequest& r) {
  if (j.is_null()) return {};
  NIMBREL_TRY(base::ObjectFields(j, {"path"}, "Go value of type controlapi.sessionBootstrapRequest"));
  return stringField(j, "path", "sessionBootstrapRequest", r.Path);
}

}  // namespace

// Exposed for the request-decoding fuzz target.
base::Status decodeSessionBootstrapRequest(std::string_view body, std::string& path);
base::Status decodeSessionBootstrapRequest(std::string_view body, std::string& path) {
  sessionBootstrapRequest req;
  NIMBREL_TRY(decodeJSONBytes(body, req, kSessionBootstrapLimit));
  path = req.Path;
  return {};
}

void setWebSessionCookie(ResponseWriter& w, std::string_view id, base::Time now) {
  w.Header().Add("Set-Cookie", fmt::format("nimbrel_session={}; Path=/; Expires={}; Max-Age=43200; HttpOnly; "
                                           "SameSite=Strict",
                                           id, httpDate(now + kSessionLifetime)));
}

base::Result<std::string> Server::BootstrapURL() { return bootstrapURLFor("dashboard"); }

base::Result<std::string> Server::bootstrapURLFor(std::string_view page) {
  std::string path = bootstrapPage(page);
  std::string code = NIMBREL_TRY(randomToken(24));
  base::Time expires = now() + kBootstrapLifetime;
  {
    std::lock_guard lock(mu);
    bootstraps[code] = bootstrapGrant{expires, path};
  }
  return baseURL + "/bootstrap?code=" + code;
}

HttpHandler Server::auth(HttpHandler next) {
  return [this, next = std::move(next)](ResponseWriter& w, Request& r) {
    bool bearer = secureEqual(bearerValue(r), token);
    bool session = false;
    std::string sessionID;
    if (auto cookie = r.Cookie("nimbrel_session")) {
      std::string proof = sessionProof(r);
      base::Time t = now();
      {
        std::lock_guard lock(mu);
        for (auto it = sessions.begin(); it != sessions.end();) {
          bool match = secureEqual(it->first, *cookie);
          // Both values are compared whatever the first gives, so the timing tells nothing.
          bool proven = secureEqual(it->second.proof, proof);
          if (match && it->second.expires > t) {
            // Without the proof the cookie may have come from any port of this host: it neither
            // authenticates nor keeps the session alive.
            if (proven) {
              session = true;
              sessionID = it->first;
              it->second.expires = t + kSessionLifetime;
            }
          } else if (match || it->second.expires <= t) {
            // Expired sessions go for good, the presented one among them.
            it = sessions.erase(it);
            continue;
          }
          ++it;
        }
      }
      if (session) setWebSessionCookie(w, sessionID, t);
    }
    if (bearer) {
      next(w, r);
      return;
    }
    if (!session) {
      writeError(w, 401, "authentication_required", "open the Web GUI using an authenticated launcher link");
      return;
    }
    if (r.Method != "GET" && r.Method != "HEAD") {
      // A cookie rides along with any request the browser makes, also one a foreign page triggers.
      if (r.Header.Get("Origin") != baseURL) {
        writeError(w, 403, "origin_rejected", "mutation origin is not allowed");
        return;
      }
    }
    next(w, r);
  };
}

// A browser that opened the link shows a page; the user is told how to get a new link, in the GUI's
// language when they chose one, else in the browser's.
void Server::writeDeadLink(ResponseWriter& w, Request& r) {
  w.Header().Set("Vary", "Accept, Accept-Language");
  if (!acceptsHTML(r.Header.Get("Accept"))) {
    writeText(w, 401, kDeadLinkText);
    return;
  }
  auto prefs = store->UIPreferences();
  std::string language = linkPageLanguage(prefs ? prefs->Language : "", r.Header.Get("Accept-Language"));
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.Header().Set("Content-Language", language);
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(401);
  w.Write(deadLinkPage(language, newLinkHint));
}

void Server::exchangeBootstrap(ResponseWriter& w, Request& r) {
  std::string code = r.QueryValue("code");
  base::Time t = now();
  std::optional<bootstrapGrant> grant;
  {
    std::lock_guard lock(mu);
    for (auto it = bootstraps.begin(); it != bootstraps.end();) {
      // Used up by its first presentation, valid or expired; expired ones go as well.
      if (secureEqual(it->first, code)) {
        grant = it->second;
        it = bootstraps.erase(it);
      } else if (it->second.expires < t) {
        it = bootstraps.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (!grant || t > grant->expires) {
    writeDeadLink(w, r);
    return;
  }
  auto id = randomToken(32);
  auto proof = id ? randomToken(32) : id;
  if (!proof) {
    writeText(w, 500, "Sign-in failed: " + proof.error().Message());
    return;
  }
  t = now();
  {
    std::lock_guard lock(mu);
    sessions[*id] = webSession{t + kSessionLifetime, *proof};
  }
  setWebSessionCookie(w, *id, t);
  // A fragment never travels to any server: only the page that lands here reads it.
  std::string location = "/" + grant->path + "#session_proof=" + *proof;
  w.Header().Set("Location", location);
  if (r.Method == "GET" || r.Method == "HEAD") w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(302);
  if (r.Method == "GET") w.Write("<a href=\"" + location + "\">Found</a>.\n\n");
}

void Server::handleSessionBootstrap(ResponseWriter& w, Request& r) {
  if (!secureEqual(bearerValue(r), token)) {
    writeError(w, 401, "authentication_required", "native launcher token is invalid");
    return;
  }
  sessionBootstrapRequest req;
  if (r.ContentLength > 0) {
    if (base::Status st = decodeJSON(r, req, kSessionBootstrapLimit); !st) {
      writeError(w, 400, "invalid_request", st.error().Message());
      return;
    }
  }
  auto url = bootstrapURLFor(req.Path.empty() ? "dashboard" : req.Path);
  if (!url) {
    writeError(w, 500, "bootstrap_failed", url.error().Message());
    return;
  }
  base::Json body = base::Json::object();
  body["schema_version"] = 1;
  body["url"] = *url;
  body["expires_at"] = base::FormatRFC3339Nano(base::Now() + kBootstrapLifetime);
  writeJSON(w, 201, body);
}

void Server::handleLocalSession(ResponseWriter& w, Request&) {
  w.Header().Set("Cache-Control", "no-store");
  base::Json body = base::Json::object();
  body["mode"] = "local";
  writeJSON(w, 200, body);
}

}  // namespace nimbrel::controlapi
