// Implicit tags of plain scalars, decided the way the Go YAML reader of the programs that read our
// documents decides them, so that a check here sees what that reader will see.
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/yaml/yaml_node.h"

namespace nimbrel::yaml {
namespace {

bool AllDigits(std::string_view s, int base) {
  if (s.empty()) return false;
  for (char c : s) {
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      v = c - 'A' + 10;
    } else {
      return false;
    }
    if (v >= base) return false;
  }
  return true;
}

// strconv.ParseInt(s, 0, 64) / ParseUint(s, 0, 64) syntax (range is irrelevant for the tag: an int that
// overflows int64 still parses as uint64 or falls through to float, and both are numbers; but a
// decimal beyond uint64 is not an int, which only matters for the float check that follows).
bool GoIntSyntax(std::string_view s, bool allow_sign, bool* fits) {
  *fits = true;
  if (s.empty()) return false;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    if (!allow_sign) return false;
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() >= 2 && s[0] == '0') {
    char p = static_cast<char>(std::tolower(static_cast<unsigned char>(s[1])));
    if (p == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else if (p == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (p == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  if (!AllDigits(s, base)) return false;
  // Range: parse as unsigned 64-bit.
  errno = 0;
  std::string digits(s);
  unsigned long long v = std::strtoull(digits.c_str(), nullptr, base);
  if (errno == ERANGE) {
    *fits = false;
    return true;
  }
  if (neg && v > (1ULL << 63)) *fits = false;
  return true;
}

// ^[-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?$
bool YamlStyleFloat(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
  auto digits = [&]() {
    size_t start = i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) i++;
    return i - start;
  };
  if (i < s.size() && s[i] == '.') {
    i++;
    if (digits() == 0) return false;
  } else {
    if (digits() == 0) return false;
    if (i < s.size() && s[i] == '.') {
      i++;
      digits();
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    i++;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
    if (digits() == 0) return false;
  }
  return i == s.size();
}

// strconv.ParseFloat syntax for the texts that start with '.', as the reader tries them.
bool DotFloat(std::string_view s) {
  // ".5", ".5e3", ".e"-less forms; "." alone is not a number.
  size_t i = 1;
  size_t start = i;
  while (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '_')) i++;
  if (i == start) return false;
  if (s[i - 1] == '_') return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    i++;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
    size_t es = i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) i++;
    if (i == es) return false;
  }
  return i == s.size();
}

}  // namespace

std::string_view resolvePlainScalarTag(std::string_view in) {
  if (in.empty()) return kNullTag;
  // Every other tag than !!str needs one of these first characters; most texts have none of them.
  switch (in[0]) {
    case '~':
    case 'n':
    case 'N':
    case 't':
    case 'T':
    case 'f':
    case 'F':
    case '.':
    case '+':
    case '-':
    case '<':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
      break;
    default:
      return kStrTag;
  }
  if (in == "~" || in == "null" || in == "Null" || in == "NULL") return kNullTag;
  if (in == "true" || in == "True" || in == "TRUE" || in == "false" || in == "False" || in == "FALSE") {
    return kBoolTag;
  }
  if (in == ".nan" || in == ".NaN" || in == ".NAN" || in == ".inf" || in == ".Inf" || in == ".INF" ||
      in == "+.inf" || in == "+.Inf" || in == "+.INF" || in == "-.inf" || in == "-.Inf" || in == "-.INF") {
    return kFloatTag;
  }
  if (in == "<<") return kMergeTag;
  char c = in[0];
  if (c == '.') return DotFloat(in) ? kFloatTag : kStrTag;
  if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-')) return kStrTag;

  std::string plain;
  plain.reserve(in.size());
  for (char ch : in) {
    if (ch != '_') plain.push_back(ch);
  }
  bool fits = true;
  if (GoIntSyntax(plain, true, &fits) && fits) return kIntTag;
  if (GoIntSyntax(plain, false, &fits) && fits) return kIntTag;
  if (YamlStyleFloat(plain)) return kFloatTag;
  std::string_view p = plain;
  bool neg = false;
  if (!p.empty() && p[0] == '-') {
    neg = true;
    p.remove_prefix(1);
  }
  (void)neg;
  if (p.size() > 2 && p[0] == '0' && (p[1] == 'b' || p[1] == 'o')) {
    if (AllDigits(p.substr(2), p[1] == 'b' ? 2 : 8)) return kIntTag;
  }
  return kStrTag;
}

}  // namespace nimbrel::yaml
