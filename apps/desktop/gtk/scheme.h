// The bridge from WebKit's custom scheme requests to an HTTP-style handler.
//
// Called on the main thread for each request: the method, headers and body are read there, then the
// handler runs on a thread of its own. The answer goes back to WebKit on the main thread: whole when
// the handler returns, or as a stream from a pipe from the handler's first Flush on (the response
// opens at its first byte, which the flush supplies at once). A reader that goes away shows up as a
// failed Flush, which ends the handler's stream.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>

#include "apps/desktop/shell/window_shell.h"
#include "internal/base/context.h"

namespace nimbrel::desktop::gtk {

struct SchemeServer {
  shell::AssetHandler handler;
  base::Context lifetime;
  // Queues work on the main thread.
  std::function<void(std::function<void()>)> post;
};

void ServeSchemeRequest(const SchemeServer& server, WebKitURISchemeRequest* request);

}  // namespace nimbrel::desktop::gtk
