/*
 * Runs std::regex patterns over string views, either against the whole text or anywhere in it;
 * each call compiles its pattern anew, and an invalid one throws std::regex_error.
 */
#include "testing/textmatch/text_match.h"

#include <regex>

namespace nimbrel::textmatch {
namespace {

using ViewMatch = std::match_results<std::string_view::const_iterator>;

// Copies the groups, so the result does not depend on the searched text. Index 0 is the whole
// match, and a group that took no part is empty: (a)|(b) on "b" gives "b", "", "b".
std::vector<std::string> Groups(const ViewMatch& m) {
  std::vector<std::string> out;
  out.reserve(m.size());
  for (const auto& group : m) out.emplace_back(group.str());
  return out;
}

}  // namespace

bool Matches(std::string_view text, const std::string& pattern) {
  return std::regex_match(text.begin(), text.end(), std::regex(pattern));
}

bool Contains(std::string_view text, const std::string& pattern) {
  return std::regex_search(text.begin(), text.end(), std::regex(pattern));
}

std::optional<std::vector<std::string>> Search(std::string_view text, const std::string& pattern) {
  ViewMatch m;
  if (!std::regex_search(text.begin(), text.end(), m, std::regex(pattern))) return std::nullopt;
  return Groups(m);
}

std::optional<std::vector<std::string>> Match(std::string_view text, const std::string& pattern) {
  ViewMatch m;
  if (!std::regex_match(text.begin(), text.end(), m, std::regex(pattern))) return std::nullopt;
  return Groups(m);
}

// Replaces every match, not just the first: "a1b2" with [0-9] and "#" gives "a#b#".
std::string Replace(std::string_view text, const std::string& pattern, const std::string& format) {
  std::string out;
  std::regex_replace(std::back_inserter(out), text.begin(), text.end(), std::regex(pattern), format);
  return out;
}

}  // namespace nimbrel::textmatch
