/*
 * Holds the text helpers to literal expected results, mostly through tables of an input and the
 * wanted output. The tests share no state and can run in any order. Some lean on a second helper:
 * quoted text is read back with Unquote, and AppendRune builds the inputs of the trimming checks.
 */
#include "internal/base/text.h"

#include <gtest/gtest.h>

namespace nimbrel::base {
namespace {

using namespace std::chrono_literals;

TEST(Text, QuoteMatchesGo) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x7f", 3), R"("\x00\x01\x7f")"},
      {"\xff\xfe", R"("\xff\xfe")"},
      {"caf\xc3\xa9 \xe4\xbd\xa0\xe5\xa5\xbd", "\"caf\xc3\xa9 \xe4\xbd\xa0\xe5\xa5\xbd\""},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xc2\xa0", R"("\u00a0")"},
      {"\xc2\x85", R"("\u0085")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.want) << c.want;
    auto back = Unquote(c.want);
    // ASSERT ends the test here on failure, since the next line dereferences the result and needs
    // a value.
    ASSERT_TRUE(back) << c.want;
    EXPECT_EQ(*back, c.in) << c.want;
  }
}

// One unprintable rune or invalid byte switches the whole text to the Quote form. Quotes and
// backslashes are therefore escaped only then: the case with "hi" stays bare, while the one with a
// quote and a tab gets both escaped.
TEST(Text, QuoteUnprintableKeepsPrintableTextAsItIs) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"living-room tv", "living-room tv"},
      {"say \"hi\" \\ bye", "say \"hi\" \\ bye"},
      {"caf\xc3\xa9 \xe4\xbd\xa0\xe5\xa5\xbd", "caf\xc3\xa9 \xe4\xbd\xa0\xe5\xa5\xbd"},
      {"\x1b[2Jtv", R"("\x1b[2Jtv")"},
      {"en0\n", R"("en0\n")"},
      {"a\"b\tc", R"("a\"b\tc")"},
      {"\xc2\x9b", R"("\u009b")"},
      {"\xff", R"("\xff")"},
      {"\xc3\"\xa9", R"("\xc3\"\xa9")"},
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteUnprintable(c.in), c.want) << c.want;
}

TEST(Text, UnquoteRefusesBadForms) {
  for (std::string bad : {"", "\"", "\"abc", "abc\"", "\"a\"b\"", "\"\\q\"", "\"\\u12\"", "'ab'", "\"a\nb\""}) {
    EXPECT_FALSE(Unquote(bad)) << bad;
  }
  EXPECT_EQ(*Unquote("`a\\nb`"), "a\\nb");
  EXPECT_EQ(*Unquote("'x'"), "x");
  // Octal 101 is 64 + 1 = 65, the same A as hex 41 and U+0041.
  EXPECT_EQ(*Unquote(R"("\101\x41\u0041")"), "AAA");
}

// Below one second a single unit with a fraction is used; from there on lower units stay even when
// zero, as in 1m0s. The lowest int64 has no positive counterpart, so its magnitude cannot come
// from plain negation: 9223372036 s less 2562047 h leaves 2836 s, which is 47m16s.
TEST(Text, DurationMatchesGo) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string want;
  } cases[] = {
      {0ns, "0s"},           {1ns, "1ns"},         {999ns, "999ns"},       {1us, "1\xc2\xb5s"},
      {1500ns, "1.5\xc2\xb5s"}, {250ms, "250ms"},  {999999999ns, "999.999999ms"}, {1s, "1s"},
      {1500ms, "1.5s"},      {2s, "2s"},           {90s, "1m30s"},         {60s, "1m0s"},
      {3600s, "1h0m0s"},     {3661s + 1ms, "1h1m1.001s"}, {-1500ms, "-1.5s"},
      {std::chrono::nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

TEST(Text, RFC3339) {
  EXPECT_EQ(FormatRFC3339Nano(kZeroTime), "0001-01-01T00:00:00Z");
  Time t = std::chrono::sys_days{std::chrono::year{2026} / 1 / 2} + 3h + 4min + 5s + 120ms;
  EXPECT_EQ(FormatRFC3339Nano(t), "2026-01-02T03:04:05.12Z");
  EXPECT_EQ(FormatRFC3339(t), "2026-01-02T03:04:05Z");
  EXPECT_EQ(FormatRFC3339Nano(t + 3ns), "2026-01-02T03:04:05.120000003Z");
  EXPECT_EQ(FormatRFC3339Nano(t - 120ms), "2026-01-02T03:04:05Z");
  // 05:04:05 at +02:00 is 03:04:05 UTC, so the offset must be subtracted to reach t.
  auto back = ParseRFC3339("2026-01-02T05:04:05.12+02:00");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, t);
  EXPECT_FALSE(ParseRFC3339("2026-13-02T03:04:05Z"));
  EXPECT_FALSE(ParseRFC3339("2026-01-02 03:04:05Z"));
}

// In the longest case abc/def and three .. leave one .. over, and ghi/jkl with three more leaves a
// second, which gives ../../mno. A rooted path drops such leftovers, as nothing lies above /.
TEST(Text, CleanPathMatchesGo) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "."},         {"abc", "abc"},       {"abc/def", "abc/def"}, {"a/b/c", "a/b/c"},
      {".", "."},        {"..", ".."},         {"../..", "../.."},     {"../../abc", "../../abc"},
      {"/abc", "/abc"},  {"/", "/"},           {"abc/", "abc"},        {"//abc", "/abc"},
      {"abc//def//ghi", "abc/def/ghi"},        {"abc/./def", "abc/def"}, {"/./abc/def", "/abc/def"},
      {"abc/def/..", "abc"}, {"abc/def/../..", "."}, {"/abc/def/../..", "/"}, {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"}, {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"abc/./../def", "def"}, {"/../abc", "/abc"}, {"gw/data/../x", "gw/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
  EXPECT_EQ(JoinPath({"/var/run", "", "nimbrel/../x.sock"}), "/var/run/x.sock");
  EXPECT_EQ(DirName("/a/b/c"), "/a/b");
  EXPECT_EQ(DirName("c"), ".");
  EXPECT_EQ(BaseName("/a/b/c/"), "c");
}

TEST(Text, ParseIntAndBoolFollowStrconv) {
  EXPECT_EQ(*ParseInt("+42"), 42);
  // The negative range reaches one further than the positive, so these digits pass with a minus
  // sign and overflow without it.
  EXPECT_EQ(*ParseInt("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(ParseInt("9223372036854775808").error().Message(),
            "strconv.Atoi: parsing \"9223372036854775808\": value out of range");
  for (std::string bad : {"", " 1", "1 ", "0x10", "1_000", "+", "1.0"}) {
    EXPECT_EQ(ParseInt(bad).error().Message(), "strconv.Atoi: parsing " + Quote(bad) + ": invalid syntax");
  }
  for (std::string t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(*ParseBool(t)) << t;
  for (std::string f : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_FALSE(*ParseBool(f)) << f;
  for (std::string bad : {"yes", "on", "tRUE", ""}) EXPECT_FALSE(ParseBool(bad)) << bad;
}

TEST(Text, TrimAndLines) {
  EXPECT_EQ(TrimSpace(" \t x y \r\n"), "x y");
  EXPECT_EQ(TrimSpace("\xc2\xa0x\xc2\xa0"), "x");
  // Every rune of unicode.IsSpace goes at either end; neighbours of the set stay.
  std::vector<int32_t> spaces = {'\t', '\n', '\v', '\f', '\r', ' ', 0x85, 0xA0, 0x1680, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (int32_t r = 0x2000; r <= 0x200A; ++r) spaces.push_back(r);
  for (int32_t r : spaces) {
    std::string sp;
    AppendRune(sp, r);
    // TrimSpace returns a view, here into a temporary string that lasts until the comparison is
    // done; storing the view in a variable first would leave it dangling.
    EXPECT_EQ(TrimSpace(sp + "x" + sp + sp), "x") << std::hex << r;
    EXPECT_TRUE(IsBlank(sp)) << std::hex << r;
  }
  for (int32_t r : {0x200B, 0x180E, 0xFEFF, 0x1F, 0x7F, 0x84, 0x2027, 0x3001}) {
    std::string other;
    AppendRune(other, r);
    EXPECT_EQ(TrimSpace(" " + other + " "), other) << std::hex << r;
  }
  // Invalid UTF-8 is no space, even when its bytes end like one (0x80 0x80 closes U+3000).
  EXPECT_EQ(TrimSpace("x\x80\x80 "), "x\x80\x80");
  EXPECT_EQ(TrimSpace("\xa0x\xc2"), "\xa0x\xc2");
  EXPECT_TRUE(IsBlank(" \n\t"));
  // \r\n counts as one line end, an empty line in the middle stays, and a final newline adds no
  // empty last line.
  EXPECT_EQ(SplitLines("a\r\nb\n\nc"), (std::vector<std::string>{"a", "b", "", "c"}));
  EXPECT_EQ(SplitLines("a\n"), (std::vector<std::string>{"a"}));
}

TEST(Text, FieldsAndASCIICase) {
  using Views = std::vector<std::string_view>;
  EXPECT_EQ(Fields("  en0\tflags=8863<UP>\r\n mtu 1500 "), (Views{"en0", "flags=8863<UP>", "mtu", "1500"}));
  EXPECT_EQ(Fields(" \v\f "), Views{});
  EXPECT_EQ(Fields("\xc2\xa0x"), Views{"\xc2\xa0x"});  // only ASCII white space splits
  // Unlike Fields, Split keeps empty pieces: three commas give four.
  EXPECT_EQ(Split("DOMAIN,,Proxy,", ','), (Views{"DOMAIN", "", "Proxy", ""}));
  EXPECT_EQ(Split("", ','), Views{""});
  EXPECT_EQ(ToLowerASCII("Wi-Fi ÄB"), "wi-fi Äb");
  EXPECT_EQ(ToUpperASCII("Proxy-é"), "PROXY-é");
  EXPECT_TRUE(EqualFoldASCII("LocalHost", "localhost"));
  EXPECT_FALSE(EqualFoldASCII("localhost.", "localhost"));
  EXPECT_FALSE(EqualFoldASCII("Ä", "ä"));
}

TEST(Text, QueryEscapeMatchesGo) {
  EXPECT_EQ(QueryEscape("Az09-._~"), "Az09-._~");
  // A literal plus must become %2B, since a bare + already stands for a space.
  EXPECT_EQ(QueryEscape("a b+c&d=e/f?"), "a+b%2Bc%26d%3De%2Ff%3F");
  EXPECT_EQ(QueryEscape("ü%\x01"), "%C3%BC%25%01");
  EXPECT_EQ(EncodeQuery({{"url", "https://x.example/a b?c=d"}, {"timeout", "5000"}}),
            "timeout=5000&url=https%3A%2F%2Fx.example%2Fa+b%3Fc%3Dd");
  // One key's values keep the order they came in.
  EXPECT_EQ(EncodeQuery({{"b", "2"}, {"a", "y"}, {"b", "1"}, {"a", "x"}}), "a=y&a=x&b=2&b=1");
  EXPECT_EQ(EncodeQuery({}), "");
}

}  // namespace
}  // namespace nimbrel::base
