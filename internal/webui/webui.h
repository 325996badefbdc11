// The web GUI's files and the handler that serves them, without authentication, on "/" of the
// control service's listeners. A path naming a file serves that file; every other path is the
// single-page application's entry, index.html; without index.html the answer is 503.
#pragma once

#include <map>
#include <string>

#include "internal/controlapi/server/http.h"

namespace nimbrel::webui {

// Path below the GUI's root ("index.html", "assets/app.js") to the file's bytes.
using Files = std::map<std::string, std::string, std::less<>>;

// The files built into this program; empty until the GUI is built into it.
const Files& EmbeddedFiles();

controlapi::HttpHandler Handler(const Files& files = EmbeddedFiles());

}  // namespace nimbrel::webui
