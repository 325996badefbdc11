// The control service program's body, shared by the product's main and by test equipment that
// serves more than the product (the desktop's smoke fixtures), so the two never drift apart.
#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include "internal/base/flags.h"
#include "internal/controlapi/server/server.h"

namespace nimbrel::controlprogram {

// What a program adds to the control service. Both parts may be empty.
struct Extension {
  // Declares the program's own flags before the command line is read.
  std::function<void(base::FlagSet&)> flags;
  // Runs after the command line is read and before the store folder is touched; adds routes to the
  // options or refuses to start: a value is the exit status, its reason already written to `err`.
  std::function<std::optional<int>(controlapi::Options&, std::ostream& err)> configure;
};

// Parses the command line, builds the server and serves until SIGINT or SIGTERM; returns the exit
// status.
int Run(const std::string& name, int argc, char** argv, const Extension& extension = {});

}  // namespace nimbrel::controlprogram
