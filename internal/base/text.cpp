/*
 * Turns raw bytes into readable text and parses text back: quoting, durations, timestamps, paths,
 * numbers, whitespace, and HTML and URL escaping. DecodeRune carries the UTF-8 work: Quote,
 * Unquote, ValidUTF8 and TrimSpace advance by the width it returns and treat a negative rune as
 * one ill-formed byte. The parsers report bad input through Result, mostly with the input passed
 * through Quote so that the message stays printable. TrimSpace, Fields and Split return views into
 * the caller's text, which must outlive them.
 */
#include "internal/base/text.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace nimbrel::base {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Go's strconv.IsPrint: letters, marks, numbers, punctuation, symbols and the ASCII space. glibc's
// classification supplies "assigned and graphic"; the space separators, format characters and private
// use areas that glibc counts as printable but Go does not are taken out here.
bool IsPrint(int32_t r) {
  if (r < 0x80) return r >= 0x20 && r != 0x7F;
  if (r < 0xA0) return false;
  switch (r) {
    case 0x00A0: case 0x1680: case 0x202F: case 0x205F: case 0x3000: case 0x2028: case 0x2029:
    case 0x00AD: case 0x061C: case 0x06DD: case 0x070F: case 0x08E2: case 0x180E: case 0xFEFF:
    case 0x110BD: case 0x110CD: case 0xE0001:
      return false;
    default:
      break;
  }
  if ((r >= 0x2000 && r <= 0x200F) || (r >= 0x202A && r <= 0x202E) || (r >= 0x2060 && r <= 0x206F) ||
      (r >= 0x0600 && r <= 0x0605) || (r >= 0xFFF9 && r <= 0xFFFB) || (r >= 0x13430 && r <= 0x1343F) ||
      (r >= 0x1BCA0 && r <= 0x1BCA3) || (r >= 0x1D173 && r <= 0x1D17A) || (r >= 0xE0020 && r <= 0xE007F) ||
      (r >= 0xE000 && r <= 0xF8FF) || r >= 0xF0000 || (r >= 0xD800 && r <= 0xDFFF)) {
    return false;
  }
  // Created on first use and kept for the life of the process. The explicit locale makes the
  // answer independent of the one the program runs in; where it cannot be created, what passed the
  // tables above counts as printable.
  static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  if (!utf8) return true;
  return iswprint_l(static_cast<wint_t>(r), utf8) != 0;
}

// Writes exactly `digits` hex digits, highest first, zero-padded: v = 0x1B with 2 digits takes
// shifts 4 and 0 and gives \x1b.
void AppendHexEscape(std::string& out, char kind, uint32_t v, int digits) {
  out.push_back('\\');
  out.push_back(kind);
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(v >> shift) & 0xF]);
}

}  // namespace

// Needs i < s.size(). Returns the rune and its width in bytes, or {-1, 1} for an ill-formed
// sequence, so a caller that steps over one byte can pick up again at the next valid start.
std::pair<int32_t, int> DecodeRune(std::string_view s, size_t i) {
  auto b0 = static_cast<uint8_t>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  auto cont = [&](size_t k) -> int {
    // A sequence cut off by the end of the text counts as ill-formed instead of being read past
    // the end.
    if (i + k >= s.size()) return -1;
    auto b = static_cast<uint8_t>(s[i + k]);
    return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
  };
  // C0 and C1 are left out because they could only encode ASCII in two bytes. C3 A9 gives (3 << 6)
  // | 0x29 = 0xE9.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    int c1 = cont(1);
    if (c1 < 0) return {-1, 1};
    return {((b0 & 0x1F) << 6) | c1, 2};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    int c1 = cont(1), c2 = cont(2);
    if (c1 < 0 || c2 < 0) return {-1, 1};
    int32_t r = ((b0 & 0x0F) << 12) | (c1 << 6) | c2;
    // Rejects values that fit in fewer bytes, and the surrogate range, which UTF-8 does not allow.
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return {-1, 1};
    return {r, 3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    int c1 = cont(1), c2 = cont(2), c3 = cont(3);
    if (c1 < 0 || c2 < 0 || c3 < 0) return {-1, 1};
    int32_t r = ((b0 & 0x07) << 18) | (c1 << 12) | (c2 << 6) | c3;
    // The lead byte alone does not settle the range: F0 80 80 80 would decode to 0, and F4 90 80
    // 80 to 0x110000.
    if (r < 0x10000 || r > 0x10FFFF) return {-1, 1};
    return {r, 4};
  }
  return {-1, 1};
}

// Does not check r: a surrogate would be encoded as it is, and a negative value would take the
// one-byte branch. Quote and Unquote rule both out before they call.
void AppendRune(std::string& out, int32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto [r, w] = DecodeRune(s, i);
    if (r < 0) return false;
    i += w;
  }
  return true;
}

std::string QuoteUnprintable(std::string_view s) {
  // Quote also escapes these two printable characters; stand-ins of the same width leave the rest
  // of the text (and its UTF-8 sequences) as it is for the check.
  std::string probe(s);
  for (char& c : probe) {
    if (c == '"' || c == '\\') c = '_';
  }
  std::string q = Quote(probe);
  // Each escape is longer than the bytes it replaces, so a result that grew only by the two quotes
  // means nothing was escaped, and the text can be returned bare.
  if (q.size() == probe.size() + 2) return std::string(s);
  return Quote(s);
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    auto [r, w] = DecodeRune(s, i);
    if (r < 0) {
      // Takes the byte from the input, since r is -1 here. Only this one byte is consumed; the
      // next is decoded afresh.
      AppendHexEscape(out, 'x', static_cast<uint8_t>(s[i]), 2);
      i += 1;
      continue;
    }
    i += w;
    // Tested before IsPrint, which accepts both characters and would let them through unescaped.
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
      continue;
    }
    if (IsPrint(r)) {
      AppendRune(out, r);
      continue;
    }
    switch (r) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (r < ' ' || r == 0x7F) {
          AppendHexEscape(out, 'x', static_cast<uint32_t>(r), 2);
        } else if (r < 0x10000) {
          AppendHexEscape(out, 'u', static_cast<uint32_t>(r), 4);
        } else {
          AppendHexEscape(out, 'U', static_cast<uint32_t>(r), 8);
        }
    }
  }
  out.push_back('"');
  return out;
}

namespace {
int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

// Accepts one literal in double quotes, single quotes or backquotes, with the same mark at both
// ends. Backquoted text has no escapes and loses its carriage returns; the other two kinds may not
// hold a raw newline; single quotes must hold exactly one character. Anything else gives the same
// "invalid syntax" error.
Result<std::string> Unquote(std::string_view s) {
  const Error syntax = New("invalid syntax");
  if (s.size() < 2) return syntax;
  char q = s.front();
  if (q != s.back() || (q != '"' && q != '\'' && q != '`')) return syntax;
  std::string_view body = s.substr(1, s.size() - 2);
  if (q == '`') {
    if (body.find('`') != std::string_view::npos) return syntax;
    std::string out;
    for (char c : body)
      if (c != '\r') out.push_back(c);
    return out;
  }
  if (body.find('\n') != std::string_view::npos) return syntax;
  std::string out;
  size_t runes = 0;
  for (size_t i = 0; i < body.size();) {
    char c = body[i];
    if (c == q && q == '"') return syntax;
    if (c != '\\') {
      auto [r, w] = DecodeRune(body, i);
      if (r < 0 && q == '\'') return syntax;
      // In double quotes an ill-formed byte has width 1 and is copied unchanged.
      out.append(body.substr(i, w));
      i += w;
      ++runes;
      continue;
    }
    if (i + 1 >= body.size()) return syntax;
    char e = body[i + 1];
    i += 2;
    ++runes;
    switch (e) {
      case 'a': out.push_back('\a'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'v': out.push_back('\v'); break;
      case '\\': out.push_back('\\'); break;
      case '\'':
      case '"':
        // Only the literal's own quote may be escaped: \' is an error inside double quotes, and \"
        // inside single ones.
        if (e != q) return syntax;
        out.push_back(e);
        break;
      case 'x':
      case 'u':
      case 'U': {
        int n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
        // i already stands behind the escape letter, so this makes sure all n digits exist before
        // the loop reads them.
        if (i + n > body.size()) return syntax;
        uint32_t v = 0;
        for (int k = 0; k < n; ++k) {
          int h = HexVal(body[i + k]);
          if (h < 0) return syntax;
          v = v * 16 + static_cast<uint32_t>(h);
        }
        i += n;
        if (e == 'x') {
          out.push_back(static_cast<char>(v));
        } else {
          if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return syntax;
          AppendRune(out, static_cast<int32_t>(v));
        }
        break;
      }
      case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': {
        // The first octal digit is already in e, and exactly two more must follow. \101 gives 65,
        // the letter A; \400 would be 256 and is refused below as too large for a byte.
        if (i + 2 > body.size()) return syntax;
        uint32_t v = static_cast<uint32_t>(e - '0');
        for (int k = 0; k < 2; ++k) {
          char d = body[i + k];
          if (d < '0' || d > '7') return syntax;
          v = v * 8 + static_cast<uint32_t>(d - '0');
        }
        if (v > 255) return syntax;
        i += 2;
        out.push_back(static_cast<char>(v));
        break;
      }
      default:
        return syntax;
    }
  }
  if (q == '\'' && runes != 1) return syntax;
  return out;
}

// Port of Go's time.Duration.String.
std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t v = d.count();
  if (v == 0) return "0s";
  bool neg = v < 0;
  // Negating INT64_MIN directly would overflow. Adding 1 before the negation and again after it,
  // in unsigned arithmetic, gives its magnitude of 2^63.
  uint64_t u = neg ? static_cast<uint64_t>(-(v + 1)) + 1 : static_cast<uint64_t>(v);
  char buf[32];
  // The buffer is filled from its end towards the front, so units and low digits are written
  // first; w is the index of the first used byte.
  int w = sizeof(buf);

  // Writes the lowest `prec` decimal digits as a fraction without trailing zeros, and the point
  // only if a digit was written. Returns the whole part: 1500000 with prec 6 writes ".5" and
  // returns 1.
  auto fmt_frac = [&](uint64_t value, int prec) {
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      uint64_t digit = value % 10;
      print = print || digit != 0;
      if (print) buf[--w] = static_cast<char>('0' + digit);
      value /= 10;
    }
    if (print) buf[--w] = '.';
    return value;
  };
  auto fmt_int = [&](uint64_t value) {
    if (value == 0) {
      buf[--w] = '0';
      return;
    }
    while (value > 0) {
      buf[--w] = static_cast<char>('0' + value % 10);
      value /= 10;
    }
  };

  // Below one second a single unit is used, chosen so that the whole part is at least 1: 1500 ns
  // prints as 1.5µs.
  if (u < 1000000000ULL) {
    int prec = 0;
    const char* unit;
    buf[--w] = 's';
    if (u < 1000ULL) {
      prec = 0;
      buf[--w] = 'n';
      unit = nullptr;
    } else if (u < 1000000ULL) {
      prec = 3;
      // "µ" is two bytes in UTF-8.
      buf[--w] = static_cast<char>(0xB5);
      // The lead byte goes in second because writing runs backwards.
      buf[--w] = static_cast<char>(0xC2);
      unit = nullptr;
    } else {
      prec = 6;
      buf[--w] = 'm';
      unit = nullptr;
    }
    (void)unit;
    u = fmt_frac(u, prec);
    fmt_int(u);
  } else {
    buf[--w] = 's';
    // For 90 minutes the fraction is empty and u becomes 5400: seconds 0, then 90 minutes split
    // into 30 and 1 hour, giving "1h30m0s". Zero lower units are kept once a higher one is
    // present.
    u = fmt_frac(u, 9);
    fmt_int(u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      fmt_int(u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        fmt_int(u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof(buf) - w);
}

Time Now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

namespace {
std::string FormatTime(Time t, bool nanos) {
  if (IsZeroTime(t)) return "0001-01-01T00:00:00Z";
  using namespace std::chrono;
  // floor rounds towards the past, so the time within the day is not negative even before 1970,
  // where a plain cast would round up to the next day.
  auto day = floor<days>(t);
  year_month_day ymd{day};
  auto since = t - day;
  auto h = duration_cast<hours>(since);
  since -= h;
  auto m = duration_cast<minutes>(since);
  since -= m;
  auto s = duration_cast<seconds>(since);
  since -= s;
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                h.count(), m.count(), s.count());
  if (nanos && since.count() > 0) {
    // Padding to nine digits keeps leading zeros: 5000000 ns becomes "005000000", then "005" once
    // the trailing zeros are gone.
    std::string frac = fmt::format("{:09d}", since.count());
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  out += "Z";
  return out;
}
}  // namespace

std::string FormatRFC3339Nano(Time t) { return FormatTime(t, true); }
std::string FormatRFC3339(Time t) { return FormatTime(t, false); }

Result<Time> ParseRFC3339(std::string_view s) {
  using namespace std::chrono;
  auto bad = [&] { return Errorf("parsing time {}: cannot parse as RFC 3339", Quote(s)); };
  // Reads exactly n digits at pos, or gives -1 when one is missing or not a digit, so the range
  // checks below also catch malformed fields.
  auto num = [&](size_t pos, size_t n) -> int {
    if (pos + n > s.size()) return -1;
    int v = 0;
    for (size_t i = pos; i < pos + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return -1;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  // Nineteen characters of date and time plus at least one for the zone; the fixed positions
  // checked below rely on this length.
  if (s.size() < 20) return bad();
  int Y = num(0, 4), M = num(5, 2), D = num(8, 2), h = num(11, 2), mi = num(14, 2), sec = num(17, 2);
  if (Y < 0 || M < 1 || M > 12 || D < 1 || D > 31 || h < 0 || h > 23 || mi < 0 || mi > 59 || sec < 0 ||
      sec > 59 || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') || s[13] != ':' ||
      s[16] != ':') {
    return bad();
  }
  year_month_day ymd{year{Y}, month{static_cast<unsigned>(M)}, day{static_cast<unsigned>(D)}};
  // The day check above stops at 31; this one refuses days the month lacks, such as 30 February.
  if (!ymd.ok()) return bad();
  size_t i = 19;
  int64_t frac = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t start = i;
    int64_t scale = 100000000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // The first digit counts 100000000 ns, the next a tenth of that. After nine digits scale is
      // 0, and further digits are accepted but dropped.
      if (scale > 0) frac += (s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) return bad();
  }
  int offset_min = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z') && i + 1 == s.size()) {
  } else if (i + 6 == s.size() && (s[i] == '+' || s[i] == '-') && s[i + 3] == ':') {
    int oh = num(i + 1, 2), om = num(i + 4, 2);
    if (oh < 0 || om < 0 || oh > 23 || om > 59) return bad();
    // Minutes east of UTC, subtracted below to reach UTC: 12:00 at +02:00 gives 120 and becomes
    // 10:00.
    offset_min = (oh * 60 + om) * (s[i] == '-' ? -1 : 1);
  } else {
    return bad();
  }
  Time t = time_point_cast<nanoseconds>(sys_days{ymd}) + hours{h} + minutes{mi} + seconds{sec} +
           nanoseconds{frac} - minutes{offset_min};
  return t;
}

// Port of Go's path/filepath.Clean for Unix paths.
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  size_t n = path.size();
  std::string out;
  out.reserve(n);
  // dotdot is the length of the prefix that a later \"..\" may not remove: the root slash, or the
  // leading \"..\" elements of a relative path.
  size_t r = 0, dotdot = 0;
  if (rooted) {
    out.push_back('/');
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      // Drops the last element: \"a/b/../c\" gives \"a/c\". At the barrier a rooted path ignores
      // the \"..\", so \"/../a\" is \"/a\", while a relative one keeps it, so \"a/../../b\" is
      // \"../b\".
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && path[r] != '/'; ++r) out.push_back(path[r]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

// Empty parts are skipped and add no slash. If nothing is left the result is empty, not the \".\"
// that CleanPath would give.
std::string JoinPath(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (std::string_view p : parts) {
    if (p.empty()) continue;
    if (!joined.empty()) joined.push_back('/');
    joined.append(p);
  }
  if (joined.empty()) return "";
  return CleanPath(joined);
}

bool IsAbsPath(std::string_view path) { return !path.empty() && path[0] == '/'; }

std::string DirName(std::string_view path) {
  size_t i = path.rfind('/');
  // Keeps the final slash so that \"/a\" yields \"/\" and not an empty text; CleanPath removes it
  // from longer paths and turns a missing directory into \".\".
  std::string_view dir = i == std::string_view::npos ? std::string_view() : path.substr(0, i + 1);
  return CleanPath(dir);
}

std::string BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t i = path.rfind('/');
  // The length test keeps a path that is only slashes as \"/\".
  if (i != std::string_view::npos && path.size() > 1) path = path.substr(i + 1);
  return std::string(path);
}

// Reads a decimal int64 with an optional sign; spaces, prefixes and separators are refused. fn
// only names the function shown in the error.
Result<int64_t> ParseInt(std::string_view s, std::string_view fn) {
  auto fail = [&](std::string_view why) {
    return Errorf("strconv.{}: parsing {}: {}", fn, Quote(s), why);
  };
  if (s.empty()) return fail("invalid syntax");
  size_t i = 0;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return fail("invalid syntax");
  uint64_t v = 0;
  bool overflow = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c < '0' || c > '9') return fail("invalid syntax");
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests v * 10 + d > UINT64_MAX without computing it. The loop goes on after an overflow, so a
    // stray character further along is still reported as a syntax error and not as out of range.
    if (v > (UINT64_MAX - d) / 10) {
      overflow = true;
      v = UINT64_MAX;
    } else if (!overflow) {
      v = v * 10 + d;
    }
  }
  uint64_t limit = neg ? (1ULL << 63) : (1ULL << 63) - 1;
  if (overflow || v > limit) return fail("value out of range");
  // The magnitude 2^63 does not fit in int64_t, so the minimum is returned directly and not by
  // negation.
  if (neg) return v == (1ULL << 63) ? INT64_MIN : -static_cast<int64_t>(v);
  return static_cast<int64_t>(v);
}

Result<bool> ParseBool(std::string_view s) {
  static constexpr std::array<std::string_view, 6> kTrue = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::array<std::string_view, 6> kFalse = {"0", "f", "F", "FALSE", "false", "False"};
  for (auto t : kTrue)
    if (s == t) return true;
  for (auto f : kFalse)
    if (s == f) return false;
  return Errorf("strconv.ParseBool: parsing {}: invalid syntax", Quote(s));
}

// Takes -1 from DecodeRune as well, and answers false for it.
bool IsUnicodeSpace(int32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    auto [r, w] = DecodeRune(s, 0);
    if (!IsUnicodeSpace(r)) break;
    s.remove_prefix(static_cast<size_t>(w));
  }
  while (!s.empty()) {
    // Step back to the start of the last rune (at most four bytes); a stray continuation byte is
    // no space.
    size_t i = s.size() - 1;
    size_t lowest = s.size() >= 4 ? s.size() - 4 : 0;
    while (i > lowest && (static_cast<uint8_t>(s[i]) & 0xC0) == 0x80) --i;
    auto [r, w] = DecodeRune(s, i);
    // The rune must end exactly at the end of the text. For a space followed by a stray 0x80, the
    // step back lands on the space, whose width falls one byte short, so trimming stops.
    if (r < 0 || i + static_cast<size_t>(w) != s.size() || !IsUnicodeSpace(r)) break;
    s.remove_suffix(static_cast<size_t>(w));
  }
  return s;
}

bool IsBlank(std::string_view s) { return TrimSpace(s).empty(); }

// Splits on runs of ASCII whitespace only, so a no-break space stays inside a field. No empty
// fields are produced; blank input gives an empty vector.
std::vector<std::string_view> Fields(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; };
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && space(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !space(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// Keeps empty pieces: \"a,,b\" gives three, and an empty text gives one empty piece.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t at = s.find(sep); at != std::string_view::npos; at = s.find(sep, start)) {
    out.push_back(s.substr(start, at - start));
    start = at + 1;
  }
  out.push_back(s.substr(start));
  return out;
}

namespace {
// Bytes from 0x80 up pass unchanged, so UTF-8 sequences survive the case conversions.
char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char upperASCII(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
}  // namespace

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lowerASCII(c);
  return out;
}

std::string ToUpperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = upperASCII(c);
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lowerASCII(a[i]) != lowerASCII(b[i])) return false;
  }
  return true;
}

std::string EscapeHTML(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, because a negative char would give a negative index into kHex. Each byte of a
  // multibyte character is escaped by itself: C3 A9 becomes %C3%A9.
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string EncodeQuery(std::vector<std::pair<std::string, std::string>> pairs) {
  // Sorted by key for a repeatable result; the stable sort leaves values of a repeated key in the
  // order given. pairs is a copy, so the caller's order is untouched.
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out.push_back('&');
    out += QueryEscape(k) + "=" + QueryEscape(v);
  }
  return out;
}

std::vector<std::string> SplitLines(std::string_view s) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= s.size()) {
    size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) {
      // A final newline ends the last line and does not start an empty one: \"a\\n\" gives one
      // line, while \"a\\n\\n\" gives \"a\" and an empty line.
      if (start < s.size()) lines.emplace_back(s.substr(start));
      break;
    }
    std::string_view line = s.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    start = nl + 1;
  }
  return lines;
}

}  // namespace nimbrel::base
