// Small helpers shared by the lifecycle actions of this package.
#pragma once

#include <string_view>

#include <fmt/format.h>

#include "internal/gateway/gateway.h"

namespace nimbrel::gateway {

// One line (or more) on standard output / standard error, flushed at once so the order against a
// child's output and the caller's own lines stays as written.
void printOut(std::string_view text);
void printErr(std::string_view text);

// A clean-up context: the request's own while it is live; once it has ended, a fresh one that keeps
// its values (the progress reporter) under a 30 s limit. Release with the returned cancel function.
std::pair<Context, base::CancelFunc> cleanupContext(const Context& ctx);

}  // namespace nimbrel::gateway
