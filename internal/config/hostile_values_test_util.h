// For tests of the writers of generated files: a valid value of a field turned into the forms that have
// broken such files (a NUL that a C parser stops at, line breaks with and without an option after
// them, a value far beyond any line limit, bytes that are not UTF-8, and every kind of Unicode white
// space before or after it).
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/text.h"
#include "internal/config/load.h"

namespace nimbrel::config::testing {

struct HostileValue {
  std::string label;
  std::string value;
};

// Every rune unicode.IsSpace accepts.
inline std::vector<int32_t> UnicodeSpaces() {
  std::vector<int32_t> out = {'\t', '\n', '\v', '\f', '\r', ' ', 0x85, 0xA0, 0x1680, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (int32_t r = 0x2000; r <= 0x200A; ++r) out.push_back(r);
  return out;
}

// `directive` is a line the file's reader would obey if it stood on a line of its own.
inline std::vector<HostileValue> HostileVariants(std::string_view valid, std::string_view directive) {
  std::string v(valid), d(directive);
  std::vector<HostileValue> out = {
      {"NUL then directive", v + std::string(1, '\0') + "\n" + d},
      {"NUL", v + std::string(1, '\0')},
      {"CR", v + "\r"},
      {"LF", v + "\n"},
      {"LF then directive", v + "\n" + d},
      {"CRLF then directive", v + "\r\n" + d},
      {"other C0", v + "\x1b"},
      {"DEL", v + "\x7f"},
      {"over-long", v + std::string(2000, 'a')},
      {"over-long then directive", v + std::string(1100, 'a') + d},
      {"not UTF-8", v + "\xff\xfe"},
      {"truncated UTF-8", v + "\xe3\x80"},
  };
  for (int32_t r : UnicodeSpaces()) {
    std::string sp;
    base::AppendRune(sp, r);
    char hex[16];
    std::snprintf(hex, sizeof hex, "U+%04X", static_cast<unsigned>(r));
    out.push_back({std::string("leading ") + hex, sp + v});
    out.push_back({std::string("trailing ") + hex, v + sp});
  }
  return out;
}

// Every variant of `valid` set into a copy of `base` and validated: a refusal must name `key`, and a
// variant with a control character must be refused; `accepted` gets each configuration the validator
// lets through, with its variant.
inline void ForEachValidatedVariant(const Config& base, const std::string& key, const std::string& valid,
                                    std::string_view directive,
                                    const std::function<void(Config&, const std::string&)>& set,
                                    const std::function<void(const Config&, const HostileValue&)>& accepted) {
  for (const auto& h : HostileVariants(valid, directive)) {
    SCOPED_TRACE(key + ", " + h.label);
    Config c = base;
    set(c, h.value);
    if (base::Status st = Validate(c); !st) {
      EXPECT_TRUE(st.error().Message().starts_with(key)) << st.error().Message();
      continue;
    }
    EXPECT_FALSE(hasControlChar(h.value)) << "a control character passed validation";
    accepted(c, h);
  }
}

}  // namespace nimbrel::config::testing
