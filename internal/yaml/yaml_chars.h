// Character classes of YAML text shared by the reader and the writer (internal to this package).
#pragma once

#include <cstddef>
#include <string_view>

namespace nimbrel::yaml::yamlchars {

// Decodes one UTF-8 sequence; returns its length, or 0 for an invalid byte.
inline size_t DecodeRune(std::string_view s, size_t i, char32_t* out) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    *out = c;
    return 1;
  }
  size_t n;
  char32_t r;
  if ((c & 0xE0) == 0xC0) {
    n = 2;
    r = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    r = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    r = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; k++) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    r = (r << 6) | (cc & 0x3F);
  }
  if ((n == 2 && r < 0x80) || (n == 3 && r < 0x800) || (n == 4 && (r < 0x10000 || r > 0x10FFFF)) ||
      (r >= 0xD800 && r <= 0xDFFF)) {
    return 0;
  }
  *out = r;
  return n;
}

// Characters a YAML document may hold as they are (the printable set, without the BOM).
inline bool Printable(char32_t r) {
  if (r == 0x09 || r == 0x0A || r == 0x0D) return true;
  if (r >= 0x20 && r <= 0x7E) return true;
  if (r == 0x85) return true;
  if (r >= 0xA0 && r <= 0xD7FF) return true;
  if (r >= 0xE000 && r <= 0xFFFD && r != 0xFEFF) return true;
  if (r >= 0x10000 && r <= 0x10FFFF) return true;
  return false;
}

}  // namespace nimbrel::yaml::yamlchars
