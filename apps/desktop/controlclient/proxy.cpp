// The authenticated proxy: web-view requests to the control API, with the session cookie added and
// every credential the page might have sent taken out.
#include <algorithm>
#include <array>

#include "apps/desktop/controlclient/client.h"
#include "apps/desktop/controlclient/transport.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/controlapi/server/jsonio.h"

namespace nimbrel::desktop::controlclient {
namespace {

using base::Result;
using base::Status;

// The proxy keeps a request body whole so that a GET can be sent twice; the control service's own
// limits are far below this.
constexpr size_t kForwardBodyLimit = 64u << 20;

// Names are matched without regard to case. Cookie, Origin and the proof header are left out
// because forward adds its own, and a page's copy would stand beside them. Host and Content-Length
// are worked out by libcurl from the new URL and body, and the connection headers describe only
// the page's own connection.
constexpr std::array<std::string_view, 13> kDroppedHeaders = {
    "Authorization",       "Cookie",           "Origin",            "Referer", "X-Nimbrel-Desktop",
    "Connection",          "Proxy-Authorization", "Proxy-Connection", "Transfer-Encoding", "Upgrade",
    "Host",                "Content-Length",   controlapi::kSessionProofHeader};

// Anything else in the answer stays behind, Set-Cookie included, so a cookie the service sets does
// not reach the page.
constexpr std::array<std::string_view, 4> kCopiedHeaders = {"Content-Type", "Content-Disposition", "ETag",
                                                            "Cache-Control"};

void notFound(ResponseWriter& w) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(404);
  w.Write("404 page not found\n");
}

// The query without the events stream's proof, parsed and encoded again (keys sorted), so what
// reaches the service is a canonical form of what the page sent.
std::string forwardedQuery(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> pairs;
  // Each round cuts one piece off the front. From "b=2&&a=1;x&desktop_session=q&a=3" the empty
  // piece, the one with a semicolon and the session one are skipped, which leaves b=2 and a=3,
  // encoded as "a=3&b=2".
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view part = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (part.empty() || part.find(';') != std::string_view::npos) continue;
    size_t eq = part.find('=');
    // Without an "=" the whole piece is the key and the value is empty.
    auto key = controlapi::QueryUnescape(part.substr(0, eq));
    auto value = controlapi::QueryUnescape(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1));
    // The names are compared after unescaping, so "desktop%5Fsession" is dropped as well. A piece
    // with a bad escape is skipped and the rest of the query still goes out.
    if (!key.ok() || !value.ok() || *key == "desktop_session" || *key == "session_proof") continue;
    pairs.emplace_back(std::move(*key), std::move(*value));
  }
  return base::EncodeQuery(std::move(pairs));
}

bool dropped(std::string_view name) {
  return std::any_of(kDroppedHeaders.begin(), kDroppedHeaders.end(),
                     [&](std::string_view d) { return base::EqualFoldASCII(d, name); });
}

// kAnswered means a status has already gone to the page, so nothing may be answered after it. With
// the other two the response is still untouched, and a retry or a 503 is possible.
enum class Outcome { kAnswered, kUnauthorized, kUnavailable };

}  // namespace

void WriteUnavailable(ResponseWriter& w) {
  w.Header().Set("Content-Type", "application/json");
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(503);
  w.Write(base::EncodeLine(base::Json{
      {"error",
       {{"code", "desktop_service_unavailable"},
        {"message",
         "Nimbrel Control Service is reconnecting. Your current page is preserved; retry the action once "
         "connected."}}}}));
}

// Session paths get a local 404 before a session is even asked for. Everything else goes out
// through forward, at most twice, and each failure before the answer's header ends in
// WriteUnavailable.
void Client::ServeHTTP(ResponseWriter& w, Request& r) {
  if (!r.Path.starts_with("/api/v1/") || r.Path.starts_with("/api/v1/session/")) {
    notFound(w);
    return;
  }
  auto session = authenticatedSession(r.Ctx);
  if (!session.ok()) {
    WriteUnavailable(w);
    return;
  }
  // The body is read once, before the first exchange, because forward copies it into each request
  // it builds. GET and HEAD go out without one.
  std::optional<std::string> body;
  if (r.Body != nullptr && r.Method != "GET" && r.Method != "HEAD") {
    auto read = r.ReadBody(kForwardBodyLimit);
    if (!read.ok()) {
      WriteUnavailable(w);
      return;
    }
    body = std::move(*read);
  }
  // Decides both the lane and whether a 401 may lead to a second attempt.
  const bool safe = r.Method == "GET" || r.Method == "HEAD";

  auto forward = [&](const Session& s) -> Outcome {
    detail::Outgoing out;
    out.method = r.Method;
    out.port = s.discovery.port;
    out.url = s.discovery.base + (r.RawPath.empty() ? r.Path : r.RawPath);
    std::string query = forwardedQuery(r.RawQuery);
    if (!query.empty()) out.url += "?" + query;
    for (const auto& [k, v] : r.Header.All())
      if (!dropped(k)) out.headers.emplace_back(k, v);
    // These come after the filtered page headers, so each of the three appears once, with the
    // session's value.
    out.headers.emplace_back("Cookie", s.cookie.name + "=" + s.cookie.value);
    out.headers.emplace_back(std::string(controlapi::kSessionProofHeader), s.proof);
    out.headers.emplace_back("Origin", s.discovery.base);
    out.body = body;

    Outcome outcome = Outcome::kUnavailable;
    bool stream = false;
    Status st = detail::Perform(
        r.Ctx, safe ? detail::Lane::kAPI : detail::Lane::kMutation, out,
        [&](const detail::Head& h) {
          // Stopping here, before anything is written to w, is what keeps the response free for
          // the second attempt.
          if (h.status == 401) {
            outcome = Outcome::kUnauthorized;
            return false;
          }
          // A redirect leaves the outcome at kUnavailable and becomes a 503. A 304 passes, since
          // it answers a conditional request and carries no target.
          if (h.status >= 300 && h.status < 400 && h.status != 304) return false;
          for (std::string_view name : kCopiedHeaders) {
            std::string_view v = h.Get(name);
            if (!v.empty()) w.Header().Set(std::string(name), std::string(v));
          }
          w.WriteHeader(static_cast<int>(h.status));
          outcome = Outcome::kAnswered;
          // An event stream is flushed after the header and after each part, so events arrive as
          // they happen. A failed flush ends the exchange with the service.
          stream = h.Get("Content-Type").starts_with("text/event-stream");
          return !stream || w.Flush().ok();
        },
        [&](std::string_view part) {
          w.Write(part);
          return !stream || w.Flush().ok();
        });
    // Once the header is out, a broken transfer can no longer become a 503; the page just gets a
    // shorter body.
    if (!st.ok() && outcome != Outcome::kAnswered) return Outcome::kUnavailable;
    return outcome;
  };

  Outcome first = forward(*session);
  if (first == Outcome::kAnswered) return;
  if (first == Outcome::kUnavailable) {
    WriteUnavailable(w);
    return;
  }
  invalidate(*session);
  // A refused mutation is not sent again by the proxy. The page gets a 503 and must repeat the
  // action itself.
  if (!safe) {
    WriteUnavailable(w);
    return;
  }
  auto again = authenticatedSession(r.Ctx);
  if (!again.ok()) {
    WriteUnavailable(w);
    return;
  }
  Outcome second = forward(*again);
  if (second == Outcome::kAnswered) return;
  // There is no third attempt, but the refused session is still invalidated so that it is not kept
  // for later requests.
  if (second == Outcome::kUnauthorized) invalidate(*again);
  WriteUnavailable(w);
}

}  // namespace nimbrel::desktop::controlclient
