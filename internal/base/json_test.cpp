/*
 * Pins down the exact bytes the JSON writers produce and what the strict decoder and the field
 * check refuse. The compact, file and line forms are compared with literal text, and the direct
 * string and integer appenders are compared with the tree writer, so the two ways of writing
 * cannot drift apart unnoticed.
 */
#include "internal/base/json.h"

#include <gtest/gtest.h>

namespace nimbrel::base {
namespace {

TEST(Json, WriterMatchesGoEncoding) {
  Json j = Json::object();
  j["schema_version"] = 1;
  j["b"] = "<a&b>\xe2\x80\xa8\xe2\x80\xa9";
  j["a"] = Json::array();
  j["bad"] = "x\xffy";
  j["ctl"] = "\n\x01";
  // Keys come out in insertion order, "b" before "a". The stray byte 0xff becomes U+FFFD, written
  // as the raw bytes ef bf bd; the literal is split there because a raw string does not process
  // escapes.
  EXPECT_EQ(Marshal(j),
            R"({"schema_version":1,"b":"\u003ca\u0026b\u003e\u2028\u2029","a":[],"bad":"x)"
            "\xef\xbf\xbd"
            R"(y","ctl":"\n\u0001"})");
  EXPECT_EQ(EncodeFile(Json{{"k", Json::object()}, {"n", {1, 2}}}),
            "{\n  \"k\": {},\n  \"n\": [\n    1,\n    2\n  ]\n}\n");
  EXPECT_EQ(EncodeLine(Json{{"ok", true}}), "{\"ok\":true}\n");
}

// The record writers' string form must be the tree writer's, byte for byte, on every kind of text.
TEST(Json, StringWriterMatchesTreeWriter) {
  // The string with explicit length 10 holds nine characters and the literal's own terminator, so
  // it has a NUL at both ends.
  const std::string cases[] = {
      "",
      "plain host.example",
      "quote \" and \\ back",
      std::string("\0\x01\x1f\x7f\b\t\n\f\r", 10),
      "<a&b>",
      "\xe2\x80\xa8mid\xe2\x80\xa9",
      "end\xe2\x80\xa8",
      "\xe2\x80",                      // cut short
      "x\xffy",                        // not UTF-8
      "\xc0\xaf",                      // overlong
      "\xed\xa0\x80",                  // a surrogate
      "\xf4\x90\x80\x80",              // past U+10FFFF
      "中文 → ✓ \xf0\x9f\x98\x80",
  };
  for (const std::string& text : cases) {
    // Starting from "[" shows that the appender adds to the text and does not replace it.
    std::string out = "[";
    AppendJsonString(out, text);
    EXPECT_EQ(out, "[" + Marshal(Json(text))) << Marshal(Json(text));
  }
  std::string n;
  // The smallest int64 is written as a subtraction because 9223372036854775808 does not fit the
  // type before the minus applies.
  AppendJsonInt(n, -9223372036854775807 - 1);
  EXPECT_EQ(n, Marshal(Json(int64_t{-9223372036854775807 - 1})));
}

TEST(Json, StrictDecoder) {
  EXPECT_TRUE(DecodeStrict(" {\"a\": 1}\n"));
  EXPECT_EQ(DecodeStrict("{} {}").error().Message(), "expected one JSON document");
  EXPECT_EQ(DecodeStrict("[1]x").error().Message(), "expected one JSON document");
  EXPECT_EQ(DecodeStrict("").error().Message(), "unexpected end of JSON input");
  EXPECT_FALSE(DecodeStrict("{\"a\":"));
  // The text is 8 bytes long and decodes without the second argument; with 4 it is refused.
  EXPECT_FALSE(DecodeStrict("{\"a\": 1}", 4));
}

TEST(Json, UnknownFieldsRefused) {
  auto doc = DecodeStrict(R"({"name": "x", "extra": 2})");
  ASSERT_TRUE(doc);
  EXPECT_TRUE(ObjectFields(*doc, {"name", "extra"}, "Device"));
  EXPECT_EQ(ObjectFields(*doc, {"name"}, "Device").error().Message(), "json: unknown field \"extra\"");
  EXPECT_EQ(ObjectFields(Json(3), {"name"}, "Go value of type Device").error().Message(),
            "json: cannot unmarshal number into Go value of type Device");
}

}  // namespace
}  // namespace nimbrel::base
