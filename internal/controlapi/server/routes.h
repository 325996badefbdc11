// The control API's route table: every endpoint of both listeners, with its method, path, listener,
// whether it sits behind the listener's authentication and whether it is a source mutation (one at
// a time). The table is the one place that names the endpoints; the rooms that serve them bind their
// handlers to it through a RouteBinder, and an endpoint no room has bound yet answers 501
// "not_available". The server room itself knows none of those handlers.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"
#include "internal/controlapi/server/http.h"

namespace nimbrel::controlapi {

enum class Listener { kBoth, kLoopback, kLAN };

struct RouteSpec {
  std::string_view method;
  std::string_view path;
  Listener listener = Listener::kBoth;
  bool auth = true;
  bool source_mutation = false;
};

// The whole table, in a fixed order.
const std::vector<RouteSpec>& controlRouteTable();

// Collects the handlers of the table's routes. A later binding of the same route replaces an
// earlier one, so a room can take over a route from a placeholder.
class RouteBinder {
 public:
  // Routes served beside the table by a program built on the service (test equipment), so the
  // production table names only what the product answers. Given before any binding.
  void AddRoutes(std::vector<RouteSpec> extra) { extra_ = std::move(extra); }

  // The table followed by the added routes, in that order.
  std::vector<const RouteSpec*> Specs() const;

  // Binds `method path` on every listener the table gives it, or only on `only` (for the one path
  // that both listeners serve with different handlers). A route the table lacks is an error.
  void Bind(std::string_view method, std::string_view path, HttpHandler handler,
            std::optional<Listener> only = std::nullopt);

  // The handler bound to this entry of the table, or an empty function.
  const HttpHandler* Find(const RouteSpec& spec) const;

  // The first binding error (a route outside the table).
  const base::Error& Err() const { return err_; }

 private:
  struct Bound {
    const RouteSpec* spec;
    HttpHandler handler;
  };
  std::vector<RouteSpec> extra_;
  std::vector<Bound> bound_;
  base::Error err_;
};

// The answer of a route whose room is not part of this build yet.
void notAvailable(ResponseWriter& w, Request& r);

}  // namespace nimbrel::controlapi
