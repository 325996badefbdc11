/*
 * Feeds short YAML texts through the parser and the record decoder and compares the resulting
 * fields or the whole error text. Decode is the shared path: it parses the text, hands the root
 * mapping to a decoder that routes each key to a field callback, then asks the decoder for its
 * collected errors. The last two tests skip the record and decode free-form values, to show that
 * small inputs which expand hugely are refused.
 */
#include "internal/yaml/yaml_record.h"

#include <gtest/gtest.h>

namespace nimbrel::yaml {
namespace {

// One field for each of the text, integer, boolean and text list conversions; the type's name also
// appears in the expected messages.
struct Sample {
  std::string name;
  int64_t port = 0;
  bool udp = false;
  std::vector<std::string> tags;
};

// A parse failure returns at once, so the decoder's own errors come only from texts that parsed.
// Fields decoded before an error may stay set in `s`.
base::Status Decode(std::string_view text, Sample* s) {
  auto root = decodeSingleYAMLMapping(text);
  if (!root.ok()) return root.error();
  YAMLRecordDecoder d;
  d.Record(*root, "Sample",
           {{"name", [&](const YAMLNodePtr& v) { d.String(v, &s->name); }},
            {"port", [&](const YAMLNodePtr& v) { d.Int(v, &s->port); }},
            {"udp", [&](const YAMLNodePtr& v) { d.Bool(v, &s->udp); }},
            {"tags", [&](const YAMLNodePtr& v) { d.Strings(v, &s->tags); }}});
  return d.Finish();
}

TEST(YAMLRecord, ConvertsLikeTheCoreReader) {
  Sample s;
  // `base` is no field of Sample, so the text is refused whatever the mapping below it holds.
  ASSERT_TRUE(Decode("base: &b {port: 0x10, udp: yes}\n", &s).ok() == false);
  s = {};
  // 8.0 is tagged a float but is whole, so it fits an int; `on` is tagged a string, yet reads as
  // true; 1 and true become text in a list of strings.
  auto st = Decode("name: 123\nport: 8.0\nudp: on\ntags: [a, 1, true]\n", &s);
  ASSERT_TRUE(st.ok()) << st.error().Message();
  EXPECT_EQ(s.name, "123");
  EXPECT_EQ(s.port, 8);
  EXPECT_TRUE(s.udp);
  EXPECT_EQ(s.tags, (std::vector<std::string>{"a", "1", "true"}));
  // The ends of int64's range still convert.
  for (auto [text, port] : {std::pair{"port: -9223372036854775808.0\n", INT64_MIN},
                            {"port: 9.2e18\n", int64_t{9200000000000000000}}}) {
    // Reset first, so that a port left by the previous case cannot pass for this one's.
    s = {};
    st = Decode(text, &s);
    ASSERT_TRUE(st.ok()) << text << st.error().Message();
    EXPECT_EQ(s.port, port) << text;
  }
  // Merge keys fill what the mapping does not set itself; null leaves a field alone.
  s = {};
  // Set beforehand to tell two outcomes apart: the explicit null must hide the merged name and
  // must not clear the old one.
  s.name = "kept";
  st = Decode("<<: {port: 7, name: merged}\nname: ~\n", &s);
  ASSERT_TRUE(st.ok()) << st.error().Message();
  EXPECT_EQ(s.name, "kept");
  EXPECT_EQ(s.port, 7);
}

// Whole messages are compared, so order and line numbers count. 99999999999999999999 exceeds even
// uint64, so it resolves as !!float, which is the tag its message shows.
TEST(YAMLRecord, CollectsEveryError) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"port: abc\nudp: maybe\nextra: 1\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `abc` into int\n  line 2: cannot unmarshal !!str "
       "`maybe` into bool\n  line 3: field extra not found in type Sample"},
      {"name: [a]\n", "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into string"},
      {"port: 1\nport: 2\n", "yaml: unmarshal errors:\n  line 2: mapping key \"port\" already defined at line 1"},
      {"tags: a\n", "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `a` into []string"},
      {"port: 1.5\n", "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!float `1.5` into int"},
      // Out of int64's range, or no number at all: refused, not converted.
      {"port: 99999999999999999999\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!float `99999999999999999999` into int"},
      {"port: 9223372036854775808.0\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!float `9223372036854775808.0` into int"},
      {"port: .inf\n", "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!float `.inf` into int"},
      {"port: -.inf\n", "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!float `-.inf` into int"},
      {"port: .nan\n", "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!float `.nan` into int"},
  };
  for (const auto& c : cases) {
    Sample s;
    auto st = Decode(c.text, &s);
    ASSERT_FALSE(st.ok()) << c.text;
    EXPECT_EQ(st.error().Message(), c.error) << c.text;
  }
}

TEST(YAMLRecord, AliasBombsStopAtTheBudget) {
  std::string text = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  char prev = 'a';
  // Each list names the previous one ten times: `a` has 10 scalars, `b` stands for 100, and `h`
  // for 10^8.
  for (char c = 'b'; c <= 'h'; c++) {
    text += std::string(1, c) + ": &" + c + " [";
    for (int i = 0; i < 10; i++) text += std::string(i ? ", *" : "*") + prev;
    text += "]\n";
    prev = c;
  }
  text += "tags: *h\n";
  auto root = decodeSingleYAMLMapping(text);
  // Parsing must succeed, which places the refusal in the decoding below.
  ASSERT_TRUE(root.ok());
  YAMLRecordDecoder d;
  base::Json out;
  d.Value(mappingValue(*root, "tags"), &out);
  auto st = d.Finish();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "yaml: document contains excessive aliasing");
}

// A collection key is named by its JSON text; nested ones escape each other's quotes, doubling the
// name at every level, so sixty bytes of input once asked for a key of a gigabyte.
TEST(YAMLRecord, NestedCollectionKeysStopAtTheKeyLimit) {
  // The quotes of {"a":1} gain one backslash when it becomes a key, and three when that key's
  // mapping becomes a key in turn.
  auto shallow = decodeSingleYAMLMapping("{{a: 1}: x}: y\n");
  ASSERT_TRUE(shallow.ok());
  auto value = decodeYAMLValue(*shallow);
  ASSERT_TRUE(value.ok()) << value.error().Message();
  EXPECT_EQ(base::Marshal(*value), R"({"{\"{\\\"a\\\":1}\":\"x\"}":"y"})");

  // Forty nested mappings, each the key of the one around it with a null value.
  auto deep = decodeSingleYAMLMapping(std::string(40, '{') + std::string(40, '}') + "\n");
  ASSERT_TRUE(deep.ok()) << deep.error().Message();
  auto refused = decodeYAMLValue(*deep);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "yaml: line 1: mapping key of more than 65536 bytes");
}

}  // namespace
}  // namespace nimbrel::yaml
