#include "internal/yaml/yaml_node.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "internal/base/files.h"
#include "internal/base/golden_test.h"

namespace nimbrel::yaml {
namespace {

using ::testing::HasSubstr;
using base::Json;

YAMLNodePtr MustDecode(std::string_view text) {
  auto r = decodeSingleYAMLMapping(text);
  EXPECT_TRUE(r.ok()) << r.error().Message();
  return r.ok() ? *r : nullptr;
}

std::string MustEncode(const YAMLNodePtr& n) {
  auto r = encodeYAMLNode(n);
  EXPECT_TRUE(r.ok()) << r.error().Message();
  return r.ok() ? *r : "";
}

// The first document of the text, read and written again.
YAMLNodePtr MustRead(std::string_view text) {
  auto docs = decodeYAMLDocuments(text, 1);
  EXPECT_TRUE(docs.ok() && docs->size() == 1) << (docs.ok() ? "no document" : docs.error().Message());
  return docs.ok() && docs->size() == 1 ? (*docs)[0] : nullptr;
}

// ---- Round trip corpus ----

class RoundTrip : public ::testing::TestWithParam<std::string> {};

TEST_P(RoundTrip, KeepsEveryNodeAsWritten) {
  const char* src = std::getenv("NIMBREL_SOURCE_DIR");
  std::string dir = std::string(src ? src : ".") + "/internal/yaml/testdata/roundtrip/";
  auto input = base::ReadFile(dir + GetParam() + ".yaml");
  ASSERT_TRUE(input.ok()) << input.error().Message();
  auto docs = decodeYAMLDocuments(*input, 1);
  ASSERT_TRUE(docs.ok()) << docs.error().Message();
  ASSERT_EQ(docs->size(), 1u);
  std::string out = MustEncode((*docs)[0]);
  base::ExpectGolden(dir + GetParam() + ".golden", out);

  // The output reads back to the same values and writes out identically.
  auto again = decodeYAMLDocuments(out, 1);
  ASSERT_TRUE(again.ok()) << again.error().Message() << "\n" << out;
  EXPECT_EQ(MustEncode((*again)[0]), out);
  auto before = decodeYAMLValue((*docs)[0]);
  auto after = decodeYAMLValue((*again)[0]);
  ASSERT_TRUE(before.ok()) << before.error().Message();
  ASSERT_TRUE(after.ok()) << after.error().Message();
  EXPECT_EQ(base::Marshal(*before), base::Marshal(*after));
}

INSTANTIATE_TEST_SUITE_P(Corpus, RoundTrip,
                         ::testing::Values("features", "comments", "anchors-flow-rulesets", "providers-tun"));

// Reads with a sink that takes the items of every top-level block sequence one at a time and drops
// them, writing as it goes; what it writes must be what the whole tree writes.
class StreamingCopy : public YAMLSectionSink {
 public:
  bool Stream(const YAMLNodePtr& key, const YAMLNodePtr& sequence) override {
    key_ = key;
    sequence_ = sequence;
    opened_ = false;
    return true;
  }
  base::Status Item(YAMLNodePtr item) override {
    if (!opened_) out_.Open(key_, sequence_);
    opened_ = true;
    out_.Item(item);
    items_++;
    return {};
  }
  base::Status Pair(const YAMLNodePtr& key, const YAMLNodePtr& value) override {
    if (key == key_) {
      out_.Close(key, value);
      key_.reset();
    } else {
      out_.Pair(key, value);
    }
    return {};
  }
  YAMLMappingWriter out_;
  YAMLNodePtr key_, sequence_;
  bool opened_ = false;
  int items_ = 0;
};

TEST(YAMLReader, StreamedSectionsWriteAsTheWholeTree) {
  const char* src = std::getenv("NIMBREL_SOURCE_DIR");
  std::string dir = std::string(src ? src : ".") + "/internal/yaml/testdata/roundtrip/";
  std::vector<std::string> texts;
  for (const char* name : {"features", "comments", "anchors-flow-rulesets", "providers-tun"}) {
    auto input = base::ReadFile(dir + name + ".yaml");
    ASSERT_TRUE(input.ok()) << input.error().Message();
    texts.push_back(*input);
  }
  // Where a comment or a line break decides which item it belongs to.
  texts.push_back("a: # on a\n  # head of 1\n  - 1 # on 1\n\n  - 2\n  # after 2\nb:\n- x: 1 # on x\n  y: [2] # on y\n"
                  "- # on the dash\n  z: 3\nc: {k: v} # on c\nd:\n  - |\n    text\n  - &x e # anchored\n  - *x\n"
                  "# the end\n");
  texts.push_back("a:\n  - 1\n...\n");
  for (const auto& text : texts) {
    SCOPED_TRACE(text.substr(0, 60));
    auto whole = decodeSingleYAMLMapping(text);
    ASSERT_TRUE(whole.ok()) << whole.error().Message();
    std::string expected = MustEncode(mappingNode((*whole)->content));
    StreamingCopy copy;
    auto read = decodeSingleYAMLMappingStreaming(text, copy);
    ASSERT_TRUE(read.ok()) << read.error().Message();
    EXPECT_GT(copy.items_, 0);
    auto written = copy.out_.Finish();
    ASSERT_TRUE(written.ok()) << written.error().Message();
    EXPECT_EQ(*written, expected);
  }
}

TEST(YAMLReader, ResolvesTagsAndKeepsStyles) {
  auto root = MustDecode(R"(a: 1
b: "1"
c: yes
d: ~
e: <<
f: 0x1F
g: 1.5
h: .5
i: 2001-12-14
j: !!str 7
k: 'x'
l: +12
m: 1_000
n: 99999999999999999999
o: 0o17
)");
  ASSERT_TRUE(root);
  struct Case {
    const char* key;
    const char* tag;
    uint8_t style;
  } cases[] = {
      {"a", "!!int", 0},
      {"b", "!!str", yamlstyle::kDoubleQuoted},
      {"c", "!!str", 0},
      {"d", "!!null", 0},
      {"e", "!!merge", 0},
      {"f", "!!int", 0},
      {"g", "!!float", 0},
      {"h", "!!float", 0},
      {"i", "!!str", 0},
      {"j", "!!str", yamlstyle::kTagged},
      {"k", "!!str", yamlstyle::kSingleQuoted},
      {"l", "!!int", 0},
      {"m", "!!int", 0},
      {"n", "!!float", 0},
      {"o", "!!int", 0},
  };
  for (const auto& c : cases) {
    YAMLNodePtr v = mappingValue(root, c.key);
    ASSERT_TRUE(v) << c.key;
    EXPECT_EQ(v->tag, c.tag) << c.key;
    EXPECT_EQ(v->style, c.style) << c.key;
  }
  EXPECT_EQ(mappingValue(root, "b")->line, 2);
  EXPECT_EQ(mappingValue(root, "b")->column, 4);
}

TEST(YAMLReader, DocumentMessages) {
  struct Case {
    const char* input;
    const char* error;
  } cases[] = {
      {"", "profile is empty"},
      {"   \n\n", "profile is empty"},
      {"# only a comment\n", "profile is empty"},
      {"---\n", "top-level YAML must be a mapping"},
      {"- a\n", "top-level YAML must be a mapping"},
      {"a: 1\n---\nb: 2\n", "multiple YAML documents are not supported"},
      {"- a\n---\nb: 2\n", "multiple YAML documents are not supported"},
      {"a: *missing\n", "yaml: line 1: unknown anchor 'missing' referenced"},
  };
  for (const auto& c : cases) {
    auto r = decodeSingleYAMLMapping(c.input);
    ASSERT_FALSE(r.ok()) << c.input;
    EXPECT_EQ(r.error().Message(), c.error) << c.input;
  }
  // Syntax errors are the reader's own, with a 1-based position.
  auto r = decodeSingleYAMLMapping("a: \"unclosed\n");
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().Message(), HasSubstr("yaml: line 1"));
}

TEST(YAMLReader, BoundsDepthNodesAndSize) {
  std::string deep;
  for (int i = 0; i < 150; i++) deep += "[";
  for (int i = 0; i < 150; i++) deep += "]";
  auto r = decodeYAMLDocuments("a: " + deep + "\n", 1);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().Message(), HasSubstr("nesting exceeds the limit of 100 levels"));

  std::string big(kMaxYAMLInputBytes + 1, ' ');
  r = decodeYAMLDocuments(big, 1);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().Message(), HasSubstr("exceeds the limit"));

  // 99 levels of nesting are fine.
  std::string ok;
  for (int i = 0; i < 98; i++) ok += "[";
  for (int i = 0; i < 98; i++) ok += "]";
  EXPECT_TRUE(decodeYAMLDocuments("a: " + ok + "\n", 1).ok());
}

TEST(YAMLReader, RecursiveAliasIsReadAndResolvesWithoutLooping) {
  auto root = MustDecode("a: &x [1, *x]\n");
  ASSERT_TRUE(root);
  YAMLNodePtr seq = mappingValue(root, "a");
  ASSERT_EQ(seq->content.size(), 2u);
  EXPECT_EQ(resolveAlias(seq->content[1]), seq);
  EXPECT_EQ(MustEncode(root), "a: &x [1, *x]\n");
  auto v = decodeYAMLValue(root);
  ASSERT_FALSE(v.ok());
  EXPECT_THAT(v.error().Message(), HasSubstr("contains itself"));
}

TEST(YAMLReader, ReadsQuotedScalarsExactly) {
  struct Case {
    const char* input;
    const char* value;
  } cases[] = {
      {"a: 'it''s'\n", "it's"},
      {"a: 'a''''b'\n", "a''b"},
      {"a: ''''\n", "'"},
      {"a: 'x\n\n  y  \n z'\n", "x\ny z"},
      {"a: 'p\n  q'\n", "p q"},
      {"a: \"tab\\there\"\n", "tab\there"},
      {"a: \"\\u00e9\\x41\"\n", "\xc3\xa9" "A"},
  };
  for (const auto& c : cases) {
    auto root = decodeSingleYAMLMapping(c.input);
    ASSERT_TRUE(root.ok()) << c.input << root.error().Message();
    EXPECT_EQ(mappingValue(*root, "a")->value, c.value) << c.input;
  }
}

// A value left out reads as a null that stands on its key's line, so that a check refusing it can
// name that line.
TEST(YAMLReader, LeftOutValueStandsOnItsKeysLine) {
  struct Case {
    const char* input;
    const char* path;  // keys down to the null
    int line;
  } cases[] = {
      {"a:\nb: 1\n", "a", 1},
      {"a: 1\nb:\n", "b", 2},
      {"x:\n  a:\n  # comment\n\n  b: 2\n", "x.a", 2},
      {"x:\n  ? a\n", "x.a", 2},
      {"x:\n  ? a\n  ? b\n", "x.b", 3},
      {"x: {a, b: 1}\n", "x.a", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    YAMLNodePtr n = MustDecode(c.input);
    std::string_view path = c.path;
    while (n && !path.empty()) {
      size_t dot = path.find('.');
      n = mappingValue(n, std::string(path.substr(0, dot)));
      path = dot == std::string_view::npos ? "" : path.substr(dot + 1);
    }
    ASSERT_TRUE(n);
    EXPECT_EQ(n->tag, kNullTag);
    EXPECT_EQ(n->line, c.line);
  }
}

// A comment belongs to the node on whose line it stands, a left-out value included; one on a later
// line is no comment on an earlier node.
TEST(YAMLReader, CommentsStayOnTheirLines) {
  struct Case {
    const char* input;
    const char* written;
  } cases[] = {
      {"list:\n  - # nothing here\n  - b\nk: # none\nx: 1\n", "list:\n  - # nothing here\n  - b\nk: # none\nx: 1\n"},
      // The key is written in flow form, where its item's comment has no place; it is not a or b's.
      {"a:\n  - a # on a\n? - # on the key's item\n: b\n", "a:\n  - a # on a\n? [null]\n: b\n"},
      // Blank lines above a nested item's first entry would read back above the item: they go.
      {"- -\n\n   v\n", "- - v\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    YAMLNodePtr doc = MustRead(c.input);
    ASSERT_TRUE(doc);
    EXPECT_EQ(MustEncode(doc), c.written);
  }
}

TEST(YAMLReader, RefusesTextThatIsNotPrintableUnicode) {
  struct Case {
    std::string input;
    const char* error;
  } cases[] = {
      {"a: 1\nb: \xde\n", "yaml: line 2: invalid UTF-8 byte sequence"},
      {"%\xde", "yaml: line 1: invalid UTF-8 byte sequence"},
      {std::string("a: x\0y\n", 7), "yaml: line 1: control characters are not allowed"},
  };
  for (const auto& c : cases) {
    auto r = decodeYAMLDocuments(c.input, 1);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), c.error);
  }
  EXPECT_TRUE(decodeSingleYAMLMapping("\xef\xbb\xbf" "a: 1\n").ok());
}

// Positions and comments are those of the text: a byte order mark, a directive line and characters
// beyond ASCII shift nothing.
TEST(YAMLReader, PositionsAndCommentsAfterMarksDirectivesAndUnicode) {
  struct Case {
    const char* input;
    const char* written;
    int line, column;  // of the value of b
  } cases[] = {
      {"\xef\xbb\xbf# h\xc3\xa9" "ad\nb: \xc3\xa9 # \xc3\xbc\n", "# h\xc3\xa9" "ad\nb: \xc3\xa9 # \xc3\xbc\n", 2, 4},
      {"%YAML 1.1\n---\nb: 1 # c\n", "b: 1 # c\n", 3, 4},
      {"n: \"\xe6\x97\xa5\xe6\x9c\xac\" # \xe3\x82\xb3\nb: [\xc3\xa9, x] # x\n# end\n",
       "n: \"\xe6\x97\xa5\xe6\x9c\xac\" # \xe3\x82\xb3\nb: [\xc3\xa9, x] # x\n# end\n", 2, 4},
      {"a: 1 # c\r\nb: 2\r\n", "a: 1 # c\nb: 2\n", 2, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    YAMLNodePtr doc = MustRead(c.input);
    ASSERT_TRUE(doc);
    EXPECT_EQ(MustEncode(doc), c.written);
    YAMLNodePtr b = mappingValue(doc->content[0], "b");
    ASSERT_TRUE(b);
    EXPECT_EQ(b->line, c.line);
    EXPECT_EQ(b->column, c.column);
  }
}

// ---- Writer layout ----

TEST(YAMLWriter, BlockLayout) {
  YAMLNodePtr root = mappingNode({
      stringNode("proxies"),
      sequenceNode({mappingNode({stringNode("name"), stringNode("a"), stringNode("port"), intNode(1)}),
                    mappingNode({stringNode("name"), quotedStringNode("b")})}),
      stringNode("nested"),
      mappingNode({stringNode("list"), sequenceNode({stringNode("x"), sequenceNode({stringNode("y")})})}),
      stringNode("empty"),
      sequenceNode({}),
      stringNode("flag"),
      boolNode(true),
  });
  EXPECT_EQ(MustEncode(root),
            "proxies:\n"
            "  - name: a\n"
            "    port: 1\n"
            "  - name: \"b\"\n"
            "nested:\n"
            "  list:\n"
            "    - x\n"
            "    - - y\n"
            "empty: []\n"
            "flag: true\n");
}

// A reader finds an implicit key's colon only within 1024 characters, so a longer key (which can
// only have been read in the explicit form) must be written so again, block or flow.
TEST(YAMLWriter, LongKeysReadBack) {
  const std::string key(1100, 'k');
  for (const std::string& text : {
           "? " + key + "\n: v\n",
           "m: {? " + key + " : v, short: w}\n",
           "s: [{? \"" + key + "\" : v}]\n",
           "? {? " + key + " : v}\n: x\n",
       }) {
    SCOPED_TRACE(text.substr(0, 12));
    YAMLNodePtr doc = MustRead(text);
    ASSERT_NE(doc, nullptr);
    std::string out = MustEncode(doc);
    YAMLNodePtr again = MustRead(out);
    ASSERT_NE(again, nullptr) << out;
    EXPECT_EQ(MustEncode(again), out);
    auto before = decodeYAMLValue(doc);
    auto after = decodeYAMLValue(again);
    ASSERT_TRUE(before.ok() && after.ok());
    EXPECT_EQ(base::Marshal(*before), base::Marshal(*after));
  }
}

// A comment above the first entry of a collection nested in a sequence reads back as the nested
// collection's own, so the writer puts it where that one goes; written twice, the text must not move a comment again.
TEST(YAMLWriter, CommentsStayPutWhereTheReaderWouldMoveThem) {
  struct Case {
    const char* text;
    const char* written;
  } cases[] = {
      {"- -\n #\n   v", "#\n- - v\n"},
      {"- - -\n   #\n     v", "#\n- - - v\n"},
      {"k:\n  - -\n   # c\n     v\n", "k:\n  # c\n  - - v\n"},
      {"# a\n- -\n  # b\n   v\n- w\n", "# a\n# b\n- - v\n- w\n"},
      {"-\n  # c\n  - k: v\n", "# c\n- - k: v\n"},
      {"- ?\n #\n   v", "#\n- v:\n"},
      {"- &s\n  # c\n  - v\n", "- &s\n  # c\n  - v\n"},
      // Not a sequence, but the same drift: a comment after an explicit key's ":" with no value.
      {"[a]: # c\n", "? [a]\n: null # c\n"},
      {"? [a]\n: # c\nb: 1\n", "? [a]\n:\n# c\nb: 1\n"},
      // An item left out keeps the lines above it and the comment after its '-'.
      {"s:\n\n !\n-", "s: !\n\n  -\n"},
      {"-\n- # c\n-\n\n# d\n-\n", "-\n- # c\n-\n\n# d\n-\n"},
      // Comments after both brackets of a flow collection over several lines share its line.
      {"a: [ # servers\n  x, y] # end\n", "a: [x, y] # servers # end\n"},
      {"- a: [\t#\n]\t#", "- a: [] # #\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string out = MustEncode(MustRead(c.text));
    EXPECT_EQ(out, c.written);
    EXPECT_EQ(MustEncode(MustRead(out)), out);
  }
}

// libyaml ends a line at CR LF, CR, NEL, LS and PS as at LF. A reader that knew only CR and LF
// carried the content after one of the others in a comment (written twice on a rewrite) and put
// comments on the wrong line (moved again by the next rewrite). Each text reads as it does with LF.
TEST(YAMLReader, EveryLineBreakEndsALine) {
  const char* texts[] = {
      "k: 1 # c%j: 2\n",
      "# head%a: 1\nb: 2\n",
      "a:\n  - x # c%  - y\n",
      "-%- #\n",
      "- a%  # c%- b\n",
      "a: >- # f%  x%  y\n- z\n",
      "b:\n  - >- # fo%    x\n#\n",
      "a: !!str%  |%  x\n\nb: 1\n",
      "? x%: # c%  y\n",
  };
  for (const char* text : texts) {
    std::string lf = text;
    std::replace(lf.begin(), lf.end(), '%', '\n');
    auto with_lf = decodeYAMLDocuments(lf, 1);
    for (std::string_view brk : {"\r\n", "\r", "\xc2\x85", "\xe2\x80\xa8", "\xe2\x80\xa9"}) {
      std::string in;
      for (const char* c = text; *c; c++) {
        if (*c == '%') {
          in.append(brk);
        } else {
          in.push_back(*c);
        }
      }
      SCOPED_TRACE(testing::PrintToString(in));
      auto docs = decodeYAMLDocuments(in, 1);
      ASSERT_EQ(docs.ok(), with_lf.ok()) << (docs.ok() ? with_lf.error().Message() : docs.error().Message());
      if (!docs.ok()) continue;
      std::string out = MustEncode((*docs)[0]);
      EXPECT_EQ(out, MustEncode((*with_lf)[0]));
      EXPECT_EQ(MustEncode(MustRead(out)), out);
    }
  }
}

// Blank lines after a block scalar are no part of its value unless it keeps its trailing breaks ("+"):
// they stay above the next node, where a rewrite put them back.
TEST(YAMLWriter, BlankLinesAfterABlockScalarStay) {
  struct Case {
    const char* text;
    const char* written;
  } cases[] = {
      {"a: |\n  x\n\nb: 1\n", "a: |\n  x\n\nb: 1\n"},
      {"a: |-\n  x\n\n\nb: 1\n", "a: |-\n  x\n\n\nb: 1\n"},
      {"a: >\n  x\n  y\n  \n\nb: 1\n", "a: |\n  x y\n\n\nb: 1\n"},
      {"- |\n  x\n\n# c\n- y\n", "- |\n  x\n\n# c\n- y\n"},
      // A last line of spaces beyond the indentation is text.
      {"a: |\n  x\n     \n\nb: 1\n", "a: |\n  x\n     \n\nb: 1\n"},
      {"a: |2-\n    x\n  \n\nb: 1\n", "a: |2-\n    x\n\n\nb: 1\n"},
      {"a: |+\n  x\n\nb: 1\n", "a: \"x\\n\\n\"\nb: 1\n"},
      // A blank line read above a key that comes right after a block scalar.
      {"a: |\n ?\n?\r\r ?", "a: |\n  ?\n\n? {null: null}\n:\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string out = MustEncode(MustRead(c.text));
    EXPECT_EQ(out, c.written);
    EXPECT_EQ(MustEncode(MustRead(out)), out);
  }
}

TEST(YAMLWriter, QuotesStringsThatWouldReadAsAnotherType) {
  struct Case {
    const char* text;
    const char* written;
  } cases[] = {
      {"plain", "plain"},
      {"123", "\"123\""},
      {"0123", "\"0123\""},
      {"1_000", "\"1_000\""},
      {"~", "\"~\""},
      {"", "\"\""},
      {"true", "\"true\""},
      {"null", "\"null\""},
      {"1.5", "\"1.5\""},
      {"<<", "\"<<\""},
      {"a: b", "\"a: b\""},
      {"a #b", "\"a #b\""},
      {"- x", "\"- x\""},
      {"*x", "\"*x\""},
      {" lead", "\" lead\""},
      {"line\nbreak", "\"line\\nbreak\""},
      {"tab\there", "\"tab\\there\""},
      {"https://x.example/a", "https://x.example/a"},
      {"+.lan", "+.lan"},
      {"rule-set:cn", "rule-set:cn"},
      {"日本", "日本"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MustEncode(mappingNode({stringNode("k"), stringNode(c.text)})), std::string("k: ") + c.written + "\n")
        << c.text;
  }
  // In flow collections the flow indicators need quotes too, and so does a leading ':' or '?', which
  // libyaml takes as an indicator there.
  YAMLNodePtr flow = sequenceNode({stringNode("a,b"), stringNode("c]"), stringNode("https://x"), stringNode(":tr"),
                                   stringNode("?x"), stringNode("a:?b"), stringNode("-x")});
  flow->style = yamlstyle::kFlow;
  EXPECT_EQ(MustEncode(mappingNode({stringNode("f"), flow})),
            "f: [\"a,b\", \"c]\", https://x, \":tr\", \"?x\", \"a:?b\", -x]\n");
  // A tab is white space as much as a space is.
  EXPECT_EQ(MustEncode(mappingNode({stringNode("k"), stringNode("a:\tb")})), "k: \"a:\\tb\"\n");
}

TEST(YAMLWriter, EncodedValuesQuoteOldBooleansAndSortKeys) {
  Json v = Json::parse(R"({"b": ["yes", "on", "1:20", "x", 5, 1.0, null, true], "a": {"z": 1, "w": "multi\nline"}})");
  auto n = encodeYAMLValue(v);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(MustEncode(*n),
            "a:\n"
            "  w: |-\n"
            "    multi\n"
            "    line\n"
            "  z: 1\n"
            "b:\n"
            "  - \"yes\"\n"
            "  - \"on\"\n"
            "  - \"1:20\"\n"
            "  - x\n"
            "  - 5\n"
            "  - 1.0\n"
            "  - null\n"
            "  - true\n");
  auto back = decodeYAMLValue(*n);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ((*back)["b"][0], "yes");
  EXPECT_EQ((*back)["a"]["w"], "multi\nline");
}

TEST(YAMLWriter, EndsWithExactlyOneLineBreak) {
  YAMLNodePtr lit = stringNode("text\n\n\n");
  lit->style = yamlstyle::kLiteral;
  for (const YAMLNodePtr& n : {stringNode("x"), mappingNode({}), sequenceNode({}), YAMLNodePtr(),
                               mappingNode({stringNode("k"), lit})}) {
    std::string out = MustEncode(n);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), '\n');
    EXPECT_FALSE(out.size() >= 2 && out[out.size() - 2] == '\n') << out;
  }
}

// A comment on a block scalar's indicator line is the scalar's; written back, it stays there.
TEST(YAMLWriter, BlockScalarKeepsTheCommentOnItsIndicatorLine) {
  for (const char* text : {"a: | # on a\n  one\n  two\nb: x\n", "- |- # on the item\n  x\n- y\n",
                           "a: &t !!str | # tagged\n  x\n"}) {
    SCOPED_TRACE(text);
    YAMLNodePtr doc = MustRead(text);
    ASSERT_TRUE(doc);
    EXPECT_EQ(MustEncode(doc), text);
  }
}

// The body starts on the line after the indicator: a comment of several lines must not come between.
TEST(YAMLWriter, CommentOfSeveralLinesOnABlockScalarFollowsItsBody) {
  YAMLNodePtr lit = stringNode("one\ntwo\n");
  lit->style = yamlstyle::kLiteral;
  lit->comments.set_line("# first\n# second");
  YAMLNodePtr item = stringNode("x");
  item->style = yamlstyle::kLiteral;
  item->comments.set_line("# c1\n# c2");
  YAMLNodePtr root = mappingNode({stringNode("a"), lit, stringNode("b"), sequenceNode({item}), stringNode("c"),
                                  stringNode("z")});
  std::string out = MustEncode(root);
  EXPECT_EQ(out, "a: | # first\n  one\n  two\n# second\nb:\n  - |- # c1\n    x\n  # c2\nc: z\n");
  auto back = decodeSingleYAMLMapping(out);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  auto value = decodeYAMLValue(*back);
  ASSERT_TRUE(value.ok()) << value.error().Message();
  EXPECT_EQ(base::Marshal(*value), R"({"a":"one\ntwo\n","b":["x"],"c":"z"})");
  EXPECT_EQ(mappingValue(*back, "a")->comments.line(), "# first");
}

// Every tag the reader can hand out is written in a form that reads back as that tag.
TEST(YAMLWriter, TagsReadBackAsTheyWereRead) {
  for (const char* text : {"a: !<!!> x\n", "a: !<!a!b> x\n", "a: ! x\n", "a: !x y\n", "a: !!str 1\n",
                           "a: !<tag:example.test,2000:x> y\n", "a: !!x [1]\n", "a: !%25 x\n", "a: !<!a%25b> x\n",
                           "a: !%23 x\n", "a: !%C3%A9 x\n", "a: !<!a%2C%5B> x\n"}) {
    SCOPED_TRACE(text);
    YAMLNodePtr root = MustDecode(text);
    ASSERT_TRUE(root);
    std::string tag = mappingValue(root, "a")->tag.str();
    std::string out = MustEncode(root);
    auto back = decodeSingleYAMLMapping(out);
    ASSERT_TRUE(back.ok()) << out << back.error().Message();
    EXPECT_EQ(mappingValue(*back, "a")->tag.str(), tag) << out;
  }
}

// An empty verbatim tag names no tag at all; the reader refuses it rather than guess one that a write
// would then change.
TEST(YAMLReader, RefusesAnEmptyVerbatimTag) {
  for (const char* text : {"a: !<> ~\n", "a: !<>\n", "a: !<> [x]\n"}) {
    auto r = decodeSingleYAMLMapping(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().Message(), "yaml: line 1, column 6: did not find expected tag URI while parsing a tag") << text;
  }
}

// ---- Queries ----

TEST(YAMLQueries, AliasCycleEndsAtTheAliasMetTwice) {
  auto a = aliasNode(nullptr);
  auto b = aliasNode(nullptr);
  a->alias = b;
  b->alias = a;
  EXPECT_EQ(resolveAlias(a), a);
  EXPECT_EQ(resolveAlias(nullptr), nullptr);
  auto dangling = aliasNode(nullptr);
  EXPECT_EQ(resolveAlias(dangling), dangling);
}

TEST(YAMLQueries, LookupsByName) {
  auto root = MustDecode(R"(s: &s text
n: 123
q: "123"
first: a
first: b
list:
  - name: A
  - {name: B}
  - name: A
  - 5
  - {name: 1}
alias_item: *s
)");
  ASSERT_TRUE(root);
  EXPECT_EQ(mappingScalar(root, "s"), std::make_pair(std::string("text"), true));
  EXPECT_FALSE(mappingScalar(root, "n").second);
  EXPECT_EQ(mappingScalar(root, "q"), std::make_pair(std::string("123"), true));
  EXPECT_EQ(mappingScalar(root, "alias_item"), std::make_pair(std::string("text"), true));
  EXPECT_EQ(mappingScalar(root, "first").first, "a");
  EXPECT_EQ(mappingValueIndex(root, "first"), 7);
  EXPECT_EQ(mappingValueIndex(root, "missing"), -1);
  EXPECT_EQ(mappingValueIndex(nullptr, "s"), -1);

  YAMLNodePtr list = mappingValue(root, "list");
  EXPECT_EQ(namedSequenceIndex(list, "A"), 0);
  EXPECT_EQ(namedSequenceIndex(list, "B"), 1);
  EXPECT_EQ(namedSequenceIndex(list, "1"), -1);
  EXPECT_EQ(namedSequenceIndex(root, "A"), -1);
  EXPECT_EQ(namedSequenceIndex(nullptr, "A"), -1);
}

// ---- Checks ----

TEST(YAMLChecks, DuplicateKeys) {
  struct Case {
    const char* input;
    const char* error;  // empty: passes
  } cases[] = {
      {"a: 1\na: 2\n", "duplicate mapping key \"a\" at line 2"},
      {"a: 1\n\"a\": 2\n", "duplicate mapping key \"a\" at line 2"},
      {"1: x\n\"1\": y\n", ""},
      {"dropped:\n  x: 1\n  x: 2\nkept: 1\n", "duplicate mapping key \"x\" at line 3"},
      {"m:\n  <<: {a: 1}\n  <<: {b: 2}\n", "duplicate mapping key \"<<\" at line 3"},
      {"? [a]\n: 1\n? [a]\n: 2\n", "duplicate mapping key \"\" at line 3"},
      {"a: &x {k: 1, k: 2}\nb: *x\n", "duplicate mapping key \"k\" at line 1"},
  };
  for (const auto& c : cases) {
    auto root = decodeSingleYAMLMapping(c.input);
    ASSERT_TRUE(root.ok()) << c.input << root.error().Message();
    auto st = validateMappingKeys(*root);
    if (c.error[0] == '\0') {
      EXPECT_TRUE(st.ok()) << c.input << st.error().Message();
    } else {
      ASSERT_FALSE(st.ok()) << c.input;
      EXPECT_EQ(st.error().Message(), c.error) << c.input;
    }
  }
  EXPECT_EQ(mappingKeyIdentity(nullptr).error().Message(), "mapping key is empty");
}

TEST(YAMLChecks, AliasesOutsideTheNode) {
  auto root = MustDecode("shared: &s {a: 1}\nkept:\n  x: *s\n  y: &own 1\n  z: *own\n");
  ASSERT_TRUE(root);
  std::set<std::string> anchors, aliases;
  collectYAMLAnchors(mappingValue(root, "kept"), anchors, aliases);
  EXPECT_EQ(anchors, std::set<std::string>{"own"});
  EXPECT_EQ(aliases, (std::set<std::string>{"s", "own"}));
  auto st = validateNodeAliases(mappingValue(root, "kept"));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "references YAML anchor \"s\" outside the retained section");
  EXPECT_TRUE(validateNodeAliases(root).ok());
}

// ---- Deep merge and fields ----

TEST(YAMLMerge, MergesMappingsAndReplacesTheRest) {
  struct Case {
    const char* target;
    const char* patch;
    const char* result;
  } cases[] = {
      {"a: {c: 2}\n", "a: {b: 1}\n", "a: {c: 2, b: 1}\n"},
      {"a: [y]\n", "a: [x]\n", "a: [x]\n"},
      {"a: 1\n", "b: 2\n", "a: 1\nb: 2\n"},
      {"a:\n  c: 2\n", "a: 5\n", "a: 5\n"},
      {"a: 1\n", "a: {b: 1}\n", "a: {b: 1}\n"},
  };
  for (const auto& c : cases) {
    auto t = MustDecode(c.target);
    auto p = MustDecode(c.patch);
    deepMergeYAMLMapping(t, p);
    EXPECT_EQ(MustEncode(t), c.result) << c.target << " + " << c.patch;
  }
  // Merging through an alias changes the anchored mapping for all its users.
  auto t = MustDecode("base: &b {x: 1}\nuse: *b\n");
  deepMergeYAMLMapping(t, MustDecode("use: {y: 2}\n"));
  EXPECT_EQ(MustEncode(t), "base: &b {x: 1, y: 2}\nuse: *b\n");
  // Absent or non-mapping arguments change nothing.
  deepMergeYAMLMapping(nullptr, t);
  deepMergeYAMLMapping(t, stringNode("x"));
  EXPECT_EQ(MustEncode(t), "base: &b {x: 1, y: 2}\nuse: *b\n");
}

TEST(YAMLFields, SetPreparedFieldReplacesOrAppends) {
  auto root = MustDecode("a: 1\n\"b\": 2\n3: x\n");
  setPreparedField(root, "b", stringNode("two"));
  setPreparedField(root, "3", Json("three"));
  setPreparedField(root, "rec", Json::parse(R"({"version": 1, "alpha": "x"})"));
  EXPECT_EQ(MustEncode(root), "a: 1\n\"b\": two\n3: x\n\"3\": three\nrec:\n  version: 1\n  alpha: x\n");
}

}  // namespace
}  // namespace nimbrel::yaml
