// Package webui: the web GUI's files built into the program (FS, fs.h) and the control service's
// handler for them, mounted without authentication on "/" of the loopback and LAN listeners.
// Answers are those of ServeStatic (static_handler.h): the shell page for every page path, the
// files themselves, a 503 "Web UI is unavailable" without a shell page.
#pragma once

#include "internal/controlapi/server/http.h"
#include "internal/webui/fs.h"
#include "internal/webui/static_handler.h"

namespace nimbrel::webui {

// The tree must outlive the handler (EmbeddedFS() lives for the program).
controlapi::HttpHandler Handler(const FS& fs = EmbeddedFS());

}  // namespace nimbrel::webui
