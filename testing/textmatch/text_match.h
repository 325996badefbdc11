// Regular expressions for tests and the stand-ins, as std::regex reads them (ECMAScript grammar),
// behind plain functions so that their units do not instantiate <regex> themselves. A malformed
// pattern throws std::regex_error, which fails the test that wrote it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel::textmatch {

// Whether the whole text matches the pattern (std::regex_match).
bool Matches(std::string_view text, const std::string& pattern);

// Whether some part of the text matches the pattern (std::regex_search).
bool Contains(std::string_view text, const std::string& pattern);

// The whole match and each group of the first match in the text, or nothing without a match. A
// group that took no part is empty.
std::optional<std::vector<std::string>> Search(std::string_view text, const std::string& pattern);

// The same for a match of the whole text.
std::optional<std::vector<std::string>> Match(std::string_view text, const std::string& pattern);

// The text with every match replaced by format, in which $1, $2 ... name the groups
// (std::regex_replace).
std::string Replace(std::string_view text, const std::string& pattern, const std::string& format);

}  // namespace nimbrel::textmatch
