#include "internal/controlapi/server/router.h"

#include <algorithm>

#include "internal/base/text.h"
#include "internal/controlapi/server/jsonio.h"

namespace nimbrel::controlapi {
namespace {

// True when cleaning would give the path back unchanged: rooted, with no empty, "." or ".." segment
// (a trailing slash is kept by the cleaning), which is what nearly every request asks for.
bool alreadyClean(std::string_view p) {
  if (p.empty() || p.front() != '/') return false;
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] != '/') continue;
    std::string_view seg = p.substr(i + 1, p.find('/', i + 1) - (i + 1));
    bool last = i + 1 + seg.size() >= p.size();
    if ((seg.empty() && !last) || seg == "." || seg == "..") return false;
  }
  return true;
}

// path.Clean, keeping a trailing slash (the standard multiplexer's cleanPath).
std::string cleanURLPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string in = p.front() == '/' ? std::string(p) : "/" + std::string(p);
  std::string out = base::CleanPath(in);
  if (in.back() == '/' && out != "/") out.push_back('/');
  return out;
}

std::vector<std::string_view> splitSegments(std::string_view path) {
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return base::Split(path, '/');
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace

void Router::Handle(std::string_view method, std::string_view pattern, HttpHandler handler) {
  Route route;
  route.method = std::string(method);
  for (std::string_view seg : splitSegments(pattern)) {
    Segment s;
    if (seg.size() >= 2 && seg.front() == '{' && seg.back() == '}') {
      s.wildcard = true;
      s.text = std::string(seg.substr(1, seg.size() - 2));
    } else {
      s.text = std::string(seg);
      ++route.literals;
    }
    route.segments.push_back(std::move(s));
  }
  route.handler = std::move(handler);
  if (by_count_.size() <= route.segments.size()) by_count_.resize(route.segments.size() + 1);
  by_count_[route.segments.size()].push_back(routes_.size());
  routes_.push_back(std::move(route));
}

void Router::HandlePrefix(std::string_view prefix, HttpHandler handler) {
  prefixes_.push_back({std::string(prefix), std::move(handler)});
  std::sort(prefixes_.begin(), prefixes_.end(),
            [](const Prefix& a, const Prefix& b) { return a.prefix.size() > b.prefix.size(); });
}

void Router::Serve(ResponseWriter& w, Request& r) const {
  if (r.Method != "CONNECT" && !alreadyClean(r.Path)) {
    std::string clean = cleanURLPath(r.Path);
    if (clean != r.Path) {
      std::string location = clean;
      if (!r.RawQuery.empty()) location += "?" + r.RawQuery;
      w.Header().Set("Location", location);
      if (r.Method == "GET" || r.Method == "HEAD") w.Header().Set("Content-Type", "text/html; charset=utf-8");
      w.WriteHeader(301);
      if (r.Method == "GET") w.Write("<a href=\"" + htmlEscape(location) + "\">Moved Permanently</a>.\n\n");
      return;
    }
  }

  // Segments are views of the raw path; a segment that holds an escape is unescaped into `unescaped`.
  std::vector<std::string_view> segments = splitSegments(r.RawPath);
  std::vector<std::string> unescaped;
  for (std::string_view& seg : segments) {
    if (seg.find('%') == std::string_view::npos) continue;
    auto plain = PathUnescape(seg);
    if (!plain) {
      writeText(w, 400, "400 Bad Request");
      return;
    }
    // Reserved for every segment at once: the views into it must not move as it grows.
    if (unescaped.empty()) unescaped.reserve(segments.size());
    seg = unescaped.emplace_back(std::move(*plain));
  }

  const Route* best = nullptr;
  if (segments.size() < by_count_.size()) {
    for (size_t index : by_count_[segments.size()]) {
      const Route& route = routes_[index];
      if (route.method != r.Method && !(route.method == "GET" && r.Method == "HEAD")) continue;
      bool match = true;
      for (size_t i = 0; i < segments.size() && match; ++i) {
        const Segment& s = route.segments[i];
        if (s.wildcard ? segments[i].empty() : s.text != segments[i]) match = false;
      }
      if (match && (best == nullptr || route.literals > best->literals)) best = &route;
    }
  }
  if (best != nullptr) {
    for (size_t i = 0; i < segments.size(); ++i)
      if (best->segments[i].wildcard) r.PathValues[best->segments[i].text] = std::string(segments[i]);
    best->handler(w, r);
    return;
  }
  for (const Prefix& p : prefixes_) {
    if (r.Path.starts_with(p.prefix)) {
      p.handler(w, r);
      return;
    }
  }
  writeText(w, 404, "404 page not found");
}

}  // namespace nimbrel::controlapi
