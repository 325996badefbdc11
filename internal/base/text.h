// Text forms that outputs and messages depend on, matching the Go standard library byte for byte:
// strconv.Quote/Unquote, time.Duration.String, RFC 3339 with nanoseconds, filepath.Clean, and the
// integer and boolean parsing rules of strconv.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/result.h"

namespace nimbrel::base {

// Go's %q / strconv.Quote: double-quoted, \a\b\f\n\r\t\v\\\" escapes, non-printable runes as \xNN,
// \uNNNN or \UNNNNNNNN, invalid UTF-8 bytes as \xNN, printable Unicode kept as is.
std::string Quote(std::string_view s);

// Text from outside (a host name, a configuration value, a log line) as a text view prints it:
// unchanged when every rune prints, else in the Quote form, so that a control character or an
// escape sequence never reaches the operator's terminal raw.
std::string QuoteUnprintable(std::string_view s);

// strconv.Unquote for double-quoted, back-quoted and single-character forms.
Result<std::string> Unquote(std::string_view s);

// time.Duration.String: "0s", "1.5s", "1m30s", "250ms", "1µs", "2h0m0s".
std::string FormatDuration(std::chrono::nanoseconds d);

// Wall-clock time with nanosecond precision. Go's zero time (year 1) cannot be represented, so
// kZeroTime stands for it and formats as "0001-01-01T00:00:00Z".
using Time = std::chrono::sys_time<std::chrono::nanoseconds>;
inline constexpr Time kZeroTime = Time::min();
inline bool IsZeroTime(Time t) { return t == kZeroTime; }
Time Now();

// time.RFC3339Nano in UTC: "2026-01-02T03:04:05.123456789Z", trailing zeros of the fraction dropped.
std::string FormatRFC3339Nano(Time t);
// time.RFC3339 in UTC, whole seconds: "2026-01-02T03:04:05Z".
std::string FormatRFC3339(Time t);
// Parses RFC 3339 with an optional fraction and a "Z" or ±hh:mm offset.
Result<Time> ParseRFC3339(std::string_view s);

// filepath.Clean (Unix): lexical clean-up; "" becomes ".".
std::string CleanPath(std::string_view path);
// filepath.Join: joins the non-empty elements with "/" and cleans the result.
std::string JoinPath(std::initializer_list<std::string_view> parts);
bool IsAbsPath(std::string_view path);
// filepath.Dir and filepath.Base.
std::string DirName(std::string_view path);
std::string BaseName(std::string_view path);

// strconv.Atoi / ParseInt(s, 10, 64): optional sign, decimal digits, no spaces, range checked.
// Errors read as Go's: strconv.Atoi: parsing "x": invalid syntax / value out of range.
Result<int64_t> ParseInt(std::string_view s, std::string_view fn = "Atoi");
// strconv.ParseBool: 1 t T TRUE true True 0 f F FALSE false False.
Result<bool> ParseBool(std::string_view s);

// unicode.IsSpace: \t \n \v \f \r, space, U+0085, U+00A0 and the other runes of Unicode's
// White_Space property (U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool IsUnicodeSpace(int32_t r);
// strings.TrimSpace: every IsUnicodeSpace rune at both ends; invalid UTF-8 is no space.
std::string_view TrimSpace(std::string_view s);
bool IsBlank(std::string_view s);
std::vector<std::string> SplitLines(std::string_view s);
// strings.Fields over ASCII white space (space, \t, \n, \v, \f, \r), as tool output is split;
// the views point into s.
std::vector<std::string_view> Fields(std::string_view s);
// strings.Split: the pieces between the separators, empty ones included ("" gives one empty piece).
std::vector<std::string_view> Split(std::string_view s, char sep);
// Letter case of ASCII letters only; every other byte, UTF-8 included, stays as it is.
std::string ToLowerASCII(std::string_view s);
std::string ToUpperASCII(std::string_view s);
bool EqualFoldASCII(std::string_view a, std::string_view b);

// html.EscapeString: & ' < > " as &amp; &#39; &lt; &gt; &#34;, for text set into a page.
std::string EscapeHTML(std::string_view s);

// url.QueryEscape: ASCII letters, digits and -._~ stay, a space becomes "+", every other byte %XX.
std::string QueryEscape(std::string_view s);
// url.Values.Encode: key=value pairs sorted by key (one key's values keep their order), each side
// escaped by QueryEscape, joined by "&".
std::string EncodeQuery(std::vector<std::pair<std::string, std::string>> pairs);
bool ValidUTF8(std::string_view s);
// One UTF-8 rune at s[i]: {rune, width}, or {-1, 1} for an invalid byte (Go's utf8.DecodeRune).
std::pair<int32_t, int> DecodeRune(std::string_view s, size_t i);
void AppendRune(std::string& out, int32_t r);

}  // namespace nimbrel::base
