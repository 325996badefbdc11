// The stand-in's log: one line per event on standard output, in the key=value form of the real
// core ("time=... level=info msg=..."), written with a single write so lines from threads never mix.
#pragma once

#include <string_view>

namespace nimbrel::stubcore {

void LogLine(std::string_view level, std::string_view msg);

}  // namespace nimbrel::stubcore
