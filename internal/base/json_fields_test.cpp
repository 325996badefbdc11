/*
 * Checks that field lists drive both the writing of records to JSON and the reading back, with
 * Go's failure wording. Each listed record pairs a struct with a JsonFields overload; Stamp
 * instead comes with a pair of plain functions. Sample holds the members that are read and
 * written, and Sparse repeats many of them with OmitEmpty. Exact texts are compared, so key order,
 * escaping and error wording are all fixed by these tests.
 */
#include "internal/base/json_fields.h"

#include <gtest/gtest.h>

namespace nimbrel::base {
namespace {

struct Part {
  std::string name;
  int64_t n = 0;
  friend bool operator==(const Part&, const Part&) = default;
};

// Only n may be left out, so a zero Part writes {"name":""} and Part{"p", 3} writes
// {"name":"p","n":3}. Failures show the type in two forms: pkg.Part when the whole value is of the
// wrong kind, and Part.n when one field is.
constexpr auto JsonFields(std::type_identity<Part>) {
  return RecordFields("pkg.Part", Field("name", &Part::name), Field("n", &Part::n).OmitEmpty());
}

// Bytes written as hexadecimal text: a member whose form is not its type's.
Json HexJson(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // The unsigned type keeps both indexes within 0 to 15. Byte 0xff gives 15 and 15, so "ff"; as a
  // negative signed char, the shift would index before the table.
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Decodes into a local text and assigns it only once the whole value has passed, so a refused
// value leaves dst as it was.
void ReadHex(RecordReader& in, std::string_view key, std::string& dst) {
  const Json* v = in.Find(key);
  if (!v) return;
  auto nibble = [](char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1; };
  std::string out;
  // A value that is not a string becomes empty text here, so the loop is skipped and the kind
  // check after it reports the failure.
  const std::string text = v->is_string() ? v->get<std::string>() : "";
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    if (nibble(text[i]) < 0 || nibble(text[i + 1]) < 0) break;
    out += char(nibble(text[i]) * 16 + nibble(text[i + 1]));
  }
  // One length check catches both a bad digit and an odd length: "abc" decodes only "ab", and 1 *
  // 2 is not 3. Empty text passes, as 0 equals 0, and clears dst.
  if (!v->is_string() || out.size() * 2 != text.size()) return in.Fail(*v, key, "hex");
  dst = std::move(out);
}

// A record that another package writes and reads with functions of its own.
struct Stamp {
  std::string label;
  friend bool operator==(const Stamp&, const Stamp&) = default;
};

Json StampJson(const Stamp& s) { return Json{{"label", s.label}}; }

// On a value that is not an object, find gives end(), so such input gets the same error as a
// missing label. In Sample, Object() refuses it earlier with a failure that names the field.
Result<Stamp> StampFromJson(const Json& j) {
  auto it = j.find("label");
  if (it == j.end() || !it->is_string()) return Errorf("a stamp needs a label");
  return Stamp{it->get<std::string>()};
}

// The defaults matter, because the zero record's text is checked in full: raw starts as null,
// while object and list start as {} and []. The equality operator covers every member, so one
// comparison checks a round trip.
struct Sample {
  std::string text;
  bool flag = false;
  std::optional<bool> maybe;
  int64_t count = 0;
  int64_t pid = 0;
  uint16_t port = 0;
  std::vector<std::string> tags;
  Time at = kZeroTime;
  std::optional<Time> seen;
  Json raw;
  Json object = Json::object();
  Json list = Json::array();
  Part part;
  std::optional<Part> extra;
  // Same type as part, but its field adds Object(). A text given to part fails as "Go value of
  // type pkg.Part", while one given here fails as "Sample.checked of type object".
  Part checked;
  std::vector<Part> parts;
  std::string bytes;
  std::optional<Stamp> stamp;
  friend bool operator==(const Sample&, const Sample&) = default;
};

// The order here is that of the written keys and also decides which failure is reported: with flag
// and port both wrong, flag wins even when port comes first in the text. GoType makes pid's
// failures name int, though the member is an int64_t.
constexpr auto JsonFields(std::type_identity<Sample>) {
  return RecordFields("pkg.Sample",
                      Field("text", &Sample::text),
                      Field("flag", &Sample::flag),
                      Field("maybe", &Sample::maybe),
                      Field("count", &Sample::count),
                      Field("pid", &Sample::pid).GoType("int"),
                      Field("port", &Sample::port),
                      Field("tags", &Sample::tags),
                      Field("at", &Sample::at),
                      Field("seen", &Sample::seen),
                      Field("raw", &Sample::raw),
                      Field("object", &Sample::object).Object(),
                      Field("list", &Sample::list).Array(),
                      Field("part", &Sample::part),
                      Field("extra", &Sample::extra),
                      Field("checked", &Sample::checked).Object(),
                      Field("parts", &Sample::parts),
                      Field("bytes", &Sample::bytes, &HexJson, &ReadHex),
                      RecordField("stamp", &Sample::stamp, &StampJson, &StampFromJson).Object());
}

// The same members, each left out when empty.
struct Sparse {
  std::string text;
  bool flag = false;
  std::optional<bool> maybe;
  int64_t count = 0;
  uint16_t port = 0;
  std::vector<std::string> tags;
  std::optional<Time> seen;
  Json raw;
  std::optional<Part> extra;
  std::vector<Part> parts;
  std::string bytes;
  std::optional<Stamp> stamp;
};

constexpr auto JsonFields(std::type_identity<Sparse>) {
  return RecordFields("pkg.Sparse",
                      Field("text", &Sparse::text).OmitEmpty(),
                      Field("flag", &Sparse::flag).OmitEmpty(),
                      Field("maybe", &Sparse::maybe).OmitEmpty(),
                      Field("count", &Sparse::count).OmitEmpty(),
                      Field("port", &Sparse::port).OmitEmpty(),
                      Field("tags", &Sparse::tags).OmitEmpty(),
                      Field("seen", &Sparse::seen).OmitEmpty(),
                      Field("raw", &Sparse::raw).OmitEmpty(),
                      Field("extra", &Sparse::extra).OmitEmpty(),
                      Field("parts", &Sparse::parts).OmitEmpty(),
                      Field("bytes", &Sparse::bytes, &HexJson, &ReadHex).OmitEmpty(),
                      RecordField("stamp", &Sparse::stamp, &StampJson, &StampFromJson).OmitEmpty());
}

Time At(std::string_view text) { return *ParseRFC3339(text); }

TEST(JsonFields, WritesEveryMemberInListedOrder) {
  Sample zero;
  EXPECT_EQ(Marshal(WriteRecord(zero)),
            R"({"text":"","flag":false,"maybe":null,"count":0,"pid":0,"port":0,"tags":[],)"
            R"("at":"0001-01-01T00:00:00Z","seen":null,"raw":null,"object":{},"list":[],)"
            R"("part":{"name":""},"extra":null,"checked":{"name":""},"parts":[],"bytes":"","stamp":null})");

  Sample full;
  full.text = "a<b";
  full.flag = true;
  full.maybe = false;
  // This is -(2^53 + 1), which a double cannot hold, so the number survives only if it stays an
  // integer in both directions.
  full.count = -9007199254740993;
  full.pid = 42;
  full.port = 65535;
  full.tags = {"x", ""};
  full.at = At("2026-01-02T03:04:05.5Z");
  full.seen = At("2026-01-02T03:04:05Z");
  // With z before a, the expected text holds only if raw values keep their key order and are not
  // sorted.
  full.raw = Json::parse(R"({"z":1,"a":[true]})");
  full.object = Json::parse(R"({"k":"v"})");
  full.list = Json::parse("[1,2]");
  full.part = {"p", 3};
  full.extra = Part{"e", 0};
  full.checked = {"c", 1};
  full.parts = {{"one", 1}, {}};
  // The length is given because the text starts with a zero byte; without it the string would be
  // empty.
  full.bytes = std::string("\x00\xff", 2);
  full.stamp = Stamp{"s"};
  const std::string written =
      R"({"text":"a\u003cb","flag":true,"maybe":false,"count":-9007199254740993,"pid":42,"port":65535,)"
      R"("tags":["x",""],"at":"2026-01-02T03:04:05.5Z","seen":"2026-01-02T03:04:05Z","raw":{"z":1,"a":[true]},)"
      R"("object":{"k":"v"},"list":[1,2],"part":{"name":"p","n":3},"extra":{"name":"e"},)"
      R"("checked":{"name":"c","n":1},"parts":[{"name":"one","n":1},{"name":""}],"bytes":"00ff",)"
      R"("stamp":{"label":"s"}})";
  EXPECT_EQ(Marshal(WriteRecord(full)), written);

  Sample back;
  ASSERT_TRUE(ReadRecord(Json::parse(written), back).ok());
  EXPECT_EQ(back, full);
}

TEST(JsonFields, OmitEmptyLeavesOutWhatGoLeavesOut) {
  EXPECT_EQ(Marshal(WriteRecord(Sparse{})), "{}");

  struct Case {
    const char* name;
    void (*set)(Sparse&);
    const char* written;
  };
  // Each case sets one member to a value that counts as present. An optional is empty only when
  // unset, so false, the zero time and a default record are written. A list with one empty element
  // is not empty. For bytes, the member decides and not its written form: one zero byte gives
  // "00".
  const Case cases[] = {
      {"text", [](Sparse& s) { s.text = "t"; }, R"({"text":"t"})"},
      {"true", [](Sparse& s) { s.flag = true; }, R"({"flag":true})"},
      {"a set false optional is kept", [](Sparse& s) { s.maybe = false; }, R"({"maybe":false})"},
      {"negative number", [](Sparse& s) { s.count = -1; }, R"({"count":-1})"},
      {"narrow number", [](Sparse& s) { s.port = 1; }, R"({"port":1})"},
      {"a list of one empty text", [](Sparse& s) { s.tags = {""}; }, R"({"tags":[""]})"},
      {"the zero time, when set", [](Sparse& s) { s.seen = kZeroTime; }, R"({"seen":"0001-01-01T00:00:00Z"})"},
      {"an empty raw object is not null", [](Sparse& s) { s.raw = Json::object(); }, R"({"raw":{}})"},
      {"a set empty record", [](Sparse& s) { s.extra = Part{}; }, R"({"extra":{"name":""}})"},
      {"a list of one empty record", [](Sparse& s) { s.parts = {Part{}}; }, R"({"parts":[{"name":""}]})"},
      {"own form: emptiness is the member's", [](Sparse& s) { s.bytes = std::string(1, '\0'); }, R"({"bytes":"00"})"},
      {"a set record of another package", [](Sparse& s) { s.stamp = Stamp{}; }, R"({"stamp":{"label":""}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sparse s;
    c.set(s);
    EXPECT_EQ(Marshal(WriteRecord(s)), c.written);
  }
}

TEST(JsonFields, ReadsEachMemberTypeStrictly) {
  struct Case {
    const char* name;
    const char* json;
    const char* error;     // empty: accepted
    const char* rewritten;  // the member's key as written back after reading, when accepted
  };
  // A wrong kind is named without its value, while a number that does not fit is quoted:
  // 9223372036854775808 is one above the int64 maximum, and 65536 one above that of uint16. A time
  // with an offset is written back in UTC, so 03:04:05+01:00 becomes 02:04:05Z. A null inside a
  // list keeps its place as an empty element.
  const Case cases[] = {
      {"text", R"({"text":"é"})", "", R"("é")"},
      {"text of another kind", R"({"text":1})",
       "json: cannot unmarshal number into Go struct field Sample.text of type string", ""},
      {"bool", R"({"flag":true})", "", "true"},
      {"bool of another kind", R"({"flag":"true"})",
       "json: cannot unmarshal string into Go struct field Sample.flag of type bool", ""},
      {"optional bool set false", R"({"maybe":false})", "", "false"},
      {"optional bool left unset by null", R"({"maybe":null})", "", "null"},
      {"optional bool of another kind", R"({"maybe":0})",
       "json: cannot unmarshal number into Go struct field Sample.maybe of type bool", ""},
      {"int64", R"({"count":9223372036854775807})", "", "9223372036854775807"},
      {"int64 beyond its range", R"({"count":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into Go struct field Sample.count of type int64", ""},
      {"int64 fraction", R"({"count":2.5})",
       "json: cannot unmarshal number 2.5 into Go struct field Sample.count of type int64", ""},
      {"Go type named by the list", R"({"pid":"7"})",
       "json: cannot unmarshal string into Go struct field Sample.pid of type int", ""},
      {"narrow integer", R"({"port":443})", "", "443"},
      {"narrow integer beyond its range", R"({"port":65536})",
       "json: cannot unmarshal number 65536 into Go struct field Sample.port of type uint16", ""},
      {"narrow unsigned below zero", R"({"port":-1})",
       "json: cannot unmarshal number -1 into Go struct field Sample.port of type uint16", ""},
      {"list of texts, null element read as empty", R"({"tags":["a",null]})", "", R"(["a",""])"},
      {"list of texts of another kind", R"({"tags":"a"})",
       "json: cannot unmarshal string into Go struct field Sample.tags of type []string", ""},
      {"time", R"({"at":"2026-01-02T03:04:05.000000001+01:00"})", "", R"("2026-01-02T02:04:05.000000001Z")"},
      {"time of another kind", R"({"at":5})",
       "json: cannot unmarshal number into Go struct field Sample.at of type time.Time", ""},
      {"optional time", R"({"seen":"0001-01-01T00:00:00Z"})", "", R"("0001-01-01T00:00:00Z")"},
      {"raw value of any kind", R"({"raw":[1,"x"]})", "", R"([1,"x"])"},
      {"object", R"({"object":{"a":null}})", "", R"({"a":null})"},
      {"object of another kind", R"({"object":[]})",
       "json: cannot unmarshal array into Go struct field Sample.object of type object", ""},
      {"array of another kind", R"({"list":{}})",
       "json: cannot unmarshal object into Go struct field Sample.list of type array", ""},
      {"record", R"({"part":{"name":"p","n":2}})", "", R"({"name":"p","n":2})"},
      {"record of another kind names the record's type", R"({"part":"p"})",
       "json: cannot unmarshal string into Go value of type pkg.Part", ""},
      {"record's own field fails as the record's", R"({"part":{"n":"2"}})",
       "json: cannot unmarshal string into Go struct field Part.n of type int64", ""},
      {"optional record", R"({"extra":{}})", "", R"({"name":""})"},
      {"record demanded as an object fails as the field", R"({"checked":"p"})",
       "json: cannot unmarshal string into Go struct field Sample.checked of type object", ""},
      {"list of records, null element left zero", R"({"parts":[{"name":"a"},null]})", "",
       R"([{"name":"a"},{"name":""}])"},
      {"list of records of another kind", R"({"parts":{}})",
       "json: cannot unmarshal object into Go struct field Sample.parts of type []pkg.Part", ""},
      {"element of another kind", R"({"parts":[1]})", "json: cannot unmarshal number into Go value of type pkg.Part",
       ""},
      {"own form", R"({"bytes":"6869"})", "", R"("6869")"},
      {"own form refusing a value", R"({"bytes":"abc"})",
       "json: cannot unmarshal string into Go struct field Sample.bytes of type hex", ""},
      {"record of another package", R"({"stamp":{"label":"x"}})", "", R"({"label":"x"})"},
      {"record of another package demanded as an object", R"({"stamp":"x"})",
       "json: cannot unmarshal string into Go struct field Sample.stamp of type object", ""},
      {"record of another package refused by its reader", R"({"stamp":{}})", "a stamp needs a label", ""},
      {"first listed failure wins, whatever the key order", R"({"port":-1,"flag":1})",
       "json: cannot unmarshal number into Go struct field Sample.flag of type bool", ""},
      {"not an object", "[]", "json: cannot unmarshal array into Go value of type pkg.Sample", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json in = Json::parse(c.json);
    Sample s;
    Status st = ReadRecord(in, s);
    if (*c.error) {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().Message(), c.error);
      // A refused row stops here, which also keeps the key lookup below away from the row whose
      // document is an array and has no keys.
      continue;
    }
    ASSERT_TRUE(st.ok()) << st.error().Message();
    Json out = WriteRecord(s);
    // Only the row's first key is compared, so an accepted row must put the member under test
    // first. Sample writes each listed key, so the lookup finds it even when its value is null.
    EXPECT_EQ(out[in.begin().key()].dump(), c.rewritten);
  }
}

TEST(JsonFields, MissingAndNullKeysLeaveMembersAlone) {
  Sample s;
  s.text = "kept";
  s.maybe = true;
  s.object = Json::parse(R"({"k":1})");
  s.extra = Part{"kept", 1};
  s.parts = {Part{"kept", 1}};
  const Sample before = s;
  ASSERT_TRUE(ReadRecord(Json::parse(R"({"text":null,"maybe":null,"object":null,"extra":null,"parts":null})"), s).ok());
  EXPECT_EQ(s, before);
  // A document that is null as a whole counts as one with no keys, not as a value of the wrong
  // kind.
  ASSERT_TRUE(ReadRecord(Json(nullptr), s).ok());
  EXPECT_EQ(s, before);
  // A record read over a set one keeps what the document leaves out, as Go fills a struct.
  ASSERT_TRUE(ReadRecord(Json::parse(R"({"extra":{"n":5}})"), s).ok());
  // The inner parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ(s.extra, (Part{"kept", 5}));
}

TEST(JsonFields, KeyRulesReachNestedRecords) {
  // None of these keys matches exactly, at the top or in the nested record, so text and part.name
  // are both set only if case folding is passed down into the nested read.
  const Json folded = Json::parse(R"({"TEXT":"t","Part":{"NAME":"p"}})");
  Sample exact;
  ASSERT_TRUE(ReadRecord(folded, exact).ok());
  // Keys that match nothing are ignored here, since refuseUnknown is not set.
  EXPECT_EQ(exact.text, "");
  Sample fold;
  ASSERT_TRUE(ReadRecord(folded, fold, {.keys = RecordReader::Keys::FoldCase}).ok());
  EXPECT_EQ(fold.text, "t");
  EXPECT_EQ(fold.part.name, "p");

  struct Case {
    const char* name;
    const char* json;
    const char* error;
  };
  // The last row fixes a priority: a wrong text alone would fail as Sample.text, but the unknown
  // key is reported instead, although it comes later. A nested record's keys are held against its
  // own list.
  const Case cases[] = {
      {"listed keys", R"({"text":"t","bytes":"00","part":{"n":1}})", ""},
      {"unknown key", R"({"text":"t","other":1})", "json: unknown field \"other\""},
      {"unknown key of a nested record", R"({"part":{"name":"p","other":1}})", "json: unknown field \"other\""},
      {"unknown key wins over an earlier failing field", R"({"text":1,"other":1})", "json: unknown field \"other\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sample s;
    Status st = ReadRecord(Json::parse(c.json), s, {.refuseUnknown = true});
    EXPECT_EQ(st.ok() ? "" : st.error().Message(), c.error);
  }
}

TEST(JsonFields, ReadRecordAsStartsFromTheZeroRecord) {
  auto part = ReadRecordAs<Part>(Json::parse(R"({"name":"p"})"));
  ASSERT_TRUE(part.ok());
  // The text has no n, so it keeps its default of 0.
  EXPECT_EQ(*part, (Part{"p", 0}));
  auto bad = ReadRecordAs<Part>(Json::parse(R"({"n":true})"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "json: cannot unmarshal bool into Go struct field Part.n of type int64");
}

}  // namespace
}  // namespace nimbrel::base
