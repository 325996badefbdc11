// The stand-in's log: one line per event on standard output, in the key=value form of the real
// core ("time=... level=info msg=..."), written with a single write so lines from threads never mix.
#pragma once

#include <string_view>

namespace nimbrel::stubcore {

void LogLine(std::string_view level, std::string_view msg);

// Lines below this level ("debug" < "info" < "warning" < "error" < "silent") are dropped, as the
// real core drops them at its configured "log-level"; "info" until told otherwise. A fatal line is
// always written: it is the only word of a core that ends.
void SetLogLevel(std::string_view level);

}  // namespace nimbrel::stubcore
