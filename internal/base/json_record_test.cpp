/*
 * Reads JSON objects into a sample struct through RecordReader and compares the stored fields and
 * the exact error texts. A shared helper makes the same sequence of reads for the table of
 * documents, the key-matching test and the stored-value test, then returns the reader's status.
 * The last test works with two readers directly: the nested one gets its own path prefix, and its
 * status has to be handed to the parent before the parent reports the failure.
 */
#include "internal/base/json_record.h"

#include <gtest/gtest.h>

namespace nimbrel::base {
namespace {

// The defaults 7 and "kept" differ from zero and from an empty list, so a test can tell a field
// the reader left alone from one it cleared.
struct Sample {
  std::string name;
  bool on = false;
  int64_t count = 7;
  std::vector<std::string> tags{"kept"};
  Time at = kZeroTime;
};

// The reads run one after another with no check in between, because the reader holds on to its
// first failure and status() reports it at the end.
Status readSample(const Json& j, Sample& s, RecordReader::Keys keys, bool strict) {
  RecordReader r(j, "pkg.Sample", keys);
  // The key check comes before the reads, so a strict reader refuses an unknown key while the
  // sample still has its defaults.
  if (strict && r.Known({"name", "on", "count", "tags", "at"}).err()) return r.status();
  r.Text("name", s.name);
  r.Bool("on", s.on);
  r.Int("count", s.count);
  r.Texts("tags", s.tags);
  r.Time("at", s.at);
  return r.status();
}

TEST(RecordReader, ReadsFieldsAndFailsWithGoWording) {
  struct Case {
    const char* name;
    const char* json;
    RecordReader::Keys keys;
    bool strict;
    const char* error;  // empty: accepted
  };
  // The messages treat the type name in two ways: a mismatch of the whole record prints
  // "pkg.Sample", while one in a field drops the package and prints "Sample.name". The integer
  // 9223372036854775808 is one more than int64 can hold.
  const Case cases[] = {
      {"all fields", R"({"name":"a","on":true,"count":3,"tags":["x",null],"at":"2026-01-02T03:04:05Z"})",
       RecordReader::Keys::Exact, true, ""},
      {"null and missing leave fields", R"({"name":null})", RecordReader::Keys::Exact, true, ""},
      {"null record", "null", RecordReader::Keys::Exact, true, ""},
      {"not an object", "[1]", RecordReader::Keys::Exact, false,
       "json: cannot unmarshal array into Go value of type pkg.Sample"},
      {"wrong kind names the field without the package", R"({"name":5})", RecordReader::Keys::Exact, false,
       "json: cannot unmarshal number into Go struct field Sample.name of type string"},
      {"fraction in an integer quotes the number", R"({"count":1.5})", RecordReader::Keys::Exact, false,
       "json: cannot unmarshal number 1.5 into Go struct field Sample.count of type int64"},
      {"integer beyond int64", R"({"count":9223372036854775808})", RecordReader::Keys::Exact, false,
       "json: cannot unmarshal number 9223372036854775808 into Go struct field Sample.count of type int64"},
      {"element of the wrong kind", R"({"tags":["a",1]})", RecordReader::Keys::Exact, false,
       "json: cannot unmarshal number into Go struct field Sample.tags of type string"},
      {"unknown key refused when strict", R"({"name":"a","extra":1})", RecordReader::Keys::Exact, true,
       "json: unknown field \"extra\""},
      {"unknown key skipped otherwise", R"({"name":"a","extra":1})", RecordReader::Keys::Exact, false, ""},
      {"year the clock cannot hold", R"({"at":"3000-01-01T00:00:00Z"})", RecordReader::Keys::Exact, false,
       "parsing time \"3000-01-01T00:00:00Z\": year out of range"},
      {"first failure is kept", R"({"name":1,"on":"x"})", RecordReader::Keys::Exact, false,
       "json: cannot unmarshal number into Go struct field Sample.name of type string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sample s;
    Status st = readSample(Json::parse(c.json), s, c.keys, c.strict);
    if (*c.error == '\0') {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      // ASSERT leaves the whole test, so error() is not read from a successful status. A wrong
      // message is checked with EXPECT, which lets the remaining rows run.
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.error);
    }
  }
}

TEST(RecordReader, KeysMatchAsConfigured) {
  // "NAME" stands before "name", so a reader that took the first key matching without regard to
  // case would store "folded".
  Json doc = Json::parse(R"({"NAME":"folded","name":"exact","Count":4,"TAGS":["t"]})");
  Sample folded;
  ASSERT_TRUE(readSample(doc, folded, RecordReader::Keys::FoldCase, false));
  EXPECT_EQ(folded.name, "exact");  // an exact key wins over a folded one
  EXPECT_EQ(folded.count, 4);
  EXPECT_EQ(folded.tags, std::vector<std::string>{"t"});

  Sample exact;
  ASSERT_TRUE(readSample(doc, exact, RecordReader::Keys::Exact, false));
  // With exact keys "Count" and "TAGS" match nothing, and the defaults stay.
  EXPECT_EQ(exact.count, 7);
  EXPECT_EQ(exact.tags, std::vector<std::string>{"kept"});

  // A strict reader that folds accepts a key in another case.
  Sample strict;
  EXPECT_TRUE(readSample(Json::parse(R"({"Name":"x"})"), strict, RecordReader::Keys::FoldCase, true));
}

TEST(RecordReader, ValuesAreKeptAsRead) {
  Sample s;
  ASSERT_TRUE(readSample(Json::parse(R"({"tags":["a",null],"at":"0001-01-01T00:00:00Z","count":-2})"), s,
                         RecordReader::Keys::Exact, true));
  // A null element becomes an empty string and keeps its place, so the list still has two entries.
  EXPECT_EQ(s.tags, (std::vector<std::string>{"a", ""}));
  EXPECT_TRUE(IsZeroTime(s.at));
  EXPECT_EQ(s.count, -2);
}

TEST(RecordReader, NestedRecordsNameTheirKeyPath) {
  Json doc = Json::parse(R"({"gateway":{"lan_ip":5}})");
  RecordReader top(doc, "pkg.Config");
  const Json* gateway = top.Object("gateway", "pkg.Gateway");
  ASSERT_NE(gateway, nullptr);
  // The last argument is the path put between the type and the key, which gives
  // Gateway.gateway.lan_ip in the message.
  RecordReader nested(*gateway, "pkg.Gateway", RecordReader::Keys::Exact, "gateway");
  std::string ip;
  nested.Text("lan_ip", ip);
  // Reading "gateway" as an object succeeded, so the parent learns of the bad lan_ip through this
  // call.
  top.Keep(nested.status());
  ASSERT_FALSE(top.status());
  EXPECT_EQ(top.err().Message(), "json: cannot unmarshal number into Go struct field Gateway.gateway.lan_ip of type string");

  Json list = Json::parse(R"({"gateway":[]})");
  RecordReader wrong(list, "pkg.Config");
  // A value of the wrong kind gives a null pointer, and the reader records the error with the type
  // name passed here.
  EXPECT_EQ(wrong.Object("gateway", "pkg.Gateway"), nullptr);
  EXPECT_EQ(wrong.err().Message(), "json: cannot unmarshal array into Go struct field Config.gateway of type pkg.Gateway");
}

}  // namespace
}  // namespace nimbrel::base
