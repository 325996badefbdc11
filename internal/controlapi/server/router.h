// Method-and-path routing for the control API.
//
// A pattern is a path whose segments are literal or "{name}" (exactly one segment, read back with
// Request::PathValue). A GET route also answers HEAD. Prefix routes ("/api/", "/") take any method
// and only what no pattern matched, so a known path asked with a method it does not serve falls to
// its prefix route: nothing is ever answered 405. A path that is not clean ("//", "." or "..") is
// redirected to its clean form, as browsers and the standard library's multiplexer expect.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/controlapi/server/http.h"

namespace nimbrel::controlapi {

class Router {
 public:
  void Handle(std::string_view method, std::string_view pattern, HttpHandler handler);
  void HandlePrefix(std::string_view prefix, HttpHandler handler);
  void Serve(ResponseWriter& w, Request& r) const;

 private:
  struct Segment {
    std::string text;
    bool wildcard = false;
  };
  struct Route {
    std::string method;
    std::vector<Segment> segments;
    int literals = 0;
    HttpHandler handler;
  };
  struct Prefix {
    std::string prefix;
    HttpHandler handler;
  };
  // Indexes into routes_ by segment count, in the order the routes were added.
  using ByCount = std::vector<std::vector<size_t>>;
  struct MethodRoutes {
    std::string method;
    ByCount by_count;
  };
  std::vector<Route> routes_;
  ByCount by_count_;  // every method's, for HEAD, which GET routes answer too
  std::vector<MethodRoutes> by_method_;
  std::vector<Prefix> prefixes_;
};

}  // namespace nimbrel::controlapi
