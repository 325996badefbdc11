// The page a browser gets for a sign-in link that is used up or too old. Programs keep the one-line
// text; a browser gets the same words as a page in the GUI's colours and in the user's language,
// saying where a new link comes from: the menu bar on a Mac and, where the service was started by
// other means (a development rig), the way its launcher named.
#pragma once

#include <string>
#include <string_view>

namespace nimbrel::controlapi {

inline constexpr std::string_view kDeadLinkText = "Bootstrap link is invalid or expired";

// "zh-Hans" or "en": the stored UI language when it names one ("zh-Hans", "en"), else the first
// language of the Accept-Language header, as the GUI's "system" choice reads the browser's list.
std::string linkPageLanguage(std::string_view preference, std::string_view acceptLanguage);

// Whether the request's Accept header asks for a page (a browser's navigation), not a program's text.
bool acceptsHTML(std::string_view accept);

// The whole page. `newLinkHint`, when not empty, is the launcher's own way to a new link, shown as
// code after the Mac's way.
std::string deadLinkPage(std::string_view language, std::string_view newLinkHint);

}  // namespace nimbrel::controlapi
