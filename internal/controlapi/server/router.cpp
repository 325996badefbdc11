#include "internal/controlapi/server/router.h"

#include <algorithm>

#include <boost/container/small_vector.hpp>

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

// The segments of a path after its leading slash, split at every slash; a usual path needs no
// allocation.
using Segments = boost::container::small_vector<std::string_view, 16>;
void splitSegmentsInto(std::string_view path, Segments& out) {
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  for (size_t at = path.find('/'); at != std::string_view::npos; at = path.find('/')) {
    out.push_back(path.substr(0, at));
    path.remove_prefix(at + 1);
  }
  out.push_back(path);
}

void addIndex(std::vector<std::vector<size_t>>& byCount, size_t segments, size_t index) {
  if (byCount.size() <= segments) byCount.resize(segments + 1);
  byCount[segments].push_back(index);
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
  Segments pattern_segments;
  splitSegmentsInto(pattern, pattern_segments);
  for (std::string_view seg : pattern_segments) {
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
  auto same = std::find_if(by_method_.begin(), by_method_.end(), [&](const MethodRoutes& m) { return m.method == method; });
  if (same == by_method_.end()) same = by_method_.insert(by_method_.end(), MethodRoutes{route.method, {}});
  addIndex(same->by_count, route.segments.size(), routes_.size());
  addIndex(by_count_, route.segments.size(), routes_.size());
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
  Segments segments;
  splitSegmentsInto(r.RawPath, segments);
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

  // HEAD looks through every method's routes for its own and GET's; any other method only at its own.
  const ByCount* candidates = nullptr;
  bool head = r.Method == "HEAD";
  if (head) {
    candidates = &by_count_;
  } else {
    for (const MethodRoutes& m : by_method_)
      if (m.method == r.Method) candidates = &m.by_count;
  }
  const Route* best = nullptr;
  if (candidates != nullptr && segments.size() < candidates->size()) {
    for (size_t index : (*candidates)[segments.size()]) {
      const Route& route = routes_[index];
      if (head && route.method != "HEAD" && route.method != "GET") continue;
      // From the last segment back: the table's paths share their first segments.
      bool match = true;
      for (size_t i = segments.size(); i-- > 0 && match;) {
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
