// The writer, our own, so that the layout is the one people write by hand:
//
//   key: value            scalars, aliases, flow and empty collections stay on the key's line
//   key:                  block collections go below, two spaces deeper;
//     - item              a sequence under a key is indented before its dash
//     - name: x           a mapping in a sequence starts on the dash's line
//       type: y
//
// Scalars keep their style unless it cannot carry the text: a plain scalar that would read back as
// another type or would not parse as plain is double-quoted; single quotes fall back to double quotes
// for texts with line breaks or control characters; a folded scalar is written literally (same text).
#include <cctype>
#include <string>
#include <string_view>
#include <unordered_set>

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/yaml/yaml_chars.h"
#include "internal/yaml/yaml_node.h"

namespace nimbrel::yaml {

using base::Error;
using base::Result;

using yamlchars::DecodeRune;
using yamlchars::Printable;

namespace {

bool IsBlockCollection(const YAMLNode& n) {
  return (n.kind == YAMLKind::kMapping || n.kind == YAMLKind::kSequence) && !(n.style & yamlstyle::kFlow) &&
         !n.content.empty();
}

// Whether the text can be written as it is (quoted styles, literal blocks): valid UTF-8, printable,
// and no line-break characters other than LF when `allow_breaks`.
bool PrintableText(std::string_view s, bool allow_breaks) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x7F) {
      i++;
      continue;
    }
    char32_t r;
    size_t n = DecodeRune(s, i, &r);
    if (n == 0 || !Printable(r)) return false;
    if (r == '\r' || r == 0x85 || r == 0x2028 || r == 0x2029) return false;
    if (r == '\n' && !allow_breaks) return false;
    if (r == '\t' && !allow_breaks) return false;
    i += n;
  }
  return true;
}

void DoubleQuote(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    // Printable ASCII other than the quote and the backslash goes out as it is, a run at a time.
    size_t run = i;
    while (run < s.size()) {
      unsigned char c = static_cast<unsigned char>(s[run]);
      if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') break;
      run++;
    }
    if (run > i) {
      out.append(s.substr(i, run - i));
      i = run;
      continue;
    }
    char32_t r;
    size_t n = DecodeRune(s, i, &r);
    if (n == 0) {
      out += fmt::format("\\x{:02X}", static_cast<unsigned char>(s[i]));
      i++;
      continue;
    }
    switch (r) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\0':
        out += "\\0";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\v':
        out += "\\v";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      case 0x1B:
        out += "\\e";
        break;
      case 0x85:
        out += "\\N";
        break;
      case 0xA0:
        out += "\\_";
        break;
      case 0x2028:
        out += "\\L";
        break;
      case 0x2029:
        out += "\\P";
        break;
      default:
        if (!Printable(r)) {
          if (r <= 0xFF) {
            out += fmt::format("\\x{:02X}", static_cast<unsigned>(r));
          } else if (r <= 0xFFFF) {
            out += fmt::format("\\u{:04X}", static_cast<unsigned>(r));
          } else {
            out += fmt::format("\\U{:08X}", static_cast<unsigned>(r));
          }
        } else {
          out.append(s.substr(i, n));
        }
    }
    i += n;
  }
  out += '"';
}

void SingleQuote(std::string& out, std::string_view s) {
  out += '\'';
  for (char c : s) {
    if (c == '\'') out += "''";
    else out.push_back(c);
  }
  out += '\'';
}

bool IsFlowIndicator(char c) { return c == ',' || c == '[' || c == ']' || c == '{' || c == '}'; }

// Whether the text reads back unchanged as a plain scalar in this context.
bool PlainSafe(std::string_view s, bool flow, bool key) {
  if (s.empty()) return false;
  if (s.front() == ' ' || s.back() == ' ' || s.front() == '\t' || s.back() == '\t') return false;
  if (!PrintableText(s, false)) return false;
  if (s.starts_with("---") || s.starts_with("...")) return false;
  char c = s[0];
  switch (c) {
    case '#':
    case ',':
    case '[':
    case ']':
    case '{':
    case '}':
    case '&':
    case '*':
    case '!':
    case '|':
    case '>':
    case '\'':
    case '"':
    case '%':
    case '@':
    case '`':
      return false;
    case '?':
    case ':':
      // libyaml starts no plain scalar with these inside a flow collection.
      if (flow) return false;
      [[fallthrough]];
    case '-':
      if (s.size() == 1) return false;
      if (s[1] == ' ' || s[1] == '\t' || (flow && IsFlowIndicator(s[1]))) return false;
      break;
    default:
      break;
  }
  for (size_t i = 0; i < s.size(); i++) {
    char ch = s[i];
    if (ch == ':') {
      if (i + 1 == s.size()) return false;
      char next = s[i + 1];
      if (next == ' ' || next == '\t') return false;
      if (flow && (IsFlowIndicator(next) || next == '?')) return false;
    }
    if (ch == '#' && i > 0 && (s[i - 1] == ' ' || s[i - 1] == '\t')) return false;
    if (flow && IsFlowIndicator(ch)) return false;
  }
  if (key && s.size() > 1000) return false;
  return true;
}

// A tag as written in a document: every byte outside the characters the reader takes in a tag as
// they are (no flow indicator, '#', other byte of UTF-8, or '%', which starts an escape) is
// percent-encoded, so the tag ends where it should and reads back as it was.
std::string TagText(std::string_view tag) {
  static constexpr std::string_view kAllowed = "-_.~!*'();/?:@&=+$";
  std::string out;
  for (char c : tag) {
    unsigned char u = static_cast<unsigned char>(c);
    if ((u < 0x80 && std::isalnum(u)) || kAllowed.find(c) != std::string_view::npos) {
      out.push_back(c);
    } else {
      out += fmt::format("%{:02X}", u);
    }
  }
  return out;
}

class Writer {
 public:
  explicit Writer(size_t expected_bytes) { out_.reserve(expected_bytes); }
  Result<std::string> Run(const YAMLNodePtr& node);

  // One pair of a block mapping, or one item of a block sequence. With `open`, a value written as a
  // block collection (whatever its content) stops before its content; ClosePair ends it.
  void Pair(const YAMLNodePtr& k, const YAMLNodePtr& v, int indent, bool inline_start, int depth, bool open = false);
  void ClosePair(const YAMLNodePtr& k, const YAMLNodePtr& v, int indent);
  void Item(const YAMLNodePtr& item, int indent, bool inline_start, int depth);
  // The text written so far as a document: the reader's errors, or the text with exactly one final
  // line break and no blank lines in front.
  Result<std::string> Finish();
  std::string& out() { return out_; }
  const Error& err() const { return err_; }

 private:
  void Fail(std::string message) {
    if (!err_) err_ = base::New("yaml: " + std::move(message));
  }
  void Indent(int n) { out_.append(static_cast<size_t>(n), ' '); }
  void CommentLines(const std::string& text, int indent);
  void LineComment(const std::string& text, int indent);
  // How a scalar's text is written.
  enum class TextForm { kPlain, kDoubleQuoted, kSingleQuoted, kNull, kNone };
  static bool HasProps(const YAMLNode& n, bool tag_needed) {
    return !n.anchor.empty() || (tag_needed && !n.tag.empty());
  }
  void AppendProps(std::string& out, const YAMLNode& n, bool tag_needed);
  std::string Props(const YAMLNode& n, bool tag_needed);
  TextForm ScalarForm(const YAMLNode& n, bool flow, bool key, bool* tag_needed);
  // Inline forms are written straight into the output; a caller that must know the length (long
  // keys) or the emptiness of one looks at how far the output grew.
  void Inline(const YAMLNodePtr& n, bool flow, bool key, int depth);
  void SpacedInline(const YAMLNodePtr& n, bool flow, int depth);
  void Block(const YAMLNodePtr& n, int indent, bool first_inline, int depth);
  void Pairs(const YAMLNode& map, int indent, bool first_inline, int depth);
  void Items(const YAMLNode& seq, int indent, bool first_inline, int depth);
  void AfterColon(const YAMLNodePtr& value, const YAMLNode* key, int indent, int depth, bool open = false);
  void Literal(const YAMLNode& n, const std::string& comment, int indent);
  bool WritesLiteral(const YAMLNode& n) const;

  std::string out_;
  Error err_;
  // First items whose comment above went up to the sequence that holds them (see Item).
  std::unordered_set<const YAMLNode*> hoisted_;
};

void Writer::CommentLines(const std::string& text, int indent) {
  if (text.empty()) return;
  if (text.find_first_not_of('\n') == std::string::npos) {
    out_.append(text);  // blank lines alone
    return;
  }
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line = std::string_view(text).substr(start, end - start);
    if (line.empty()) {
      out_ += "\n";
    } else {
      Indent(indent);
      if (line[0] != '#') out_ += "# ";
      out_.append(line);
      out_ += "\n";
    }
    start = end + 1;
  }
}

// A comment on the current line; further lines of it go below at `indent`.
void Writer::LineComment(const std::string& text, int indent) {
  if (text.empty()) return;
  size_t nl = text.find('\n');
  std::string_view first = std::string_view(text).substr(0, nl);
  out_ += " ";
  if (first.empty() || first[0] != '#') out_ += "# ";
  out_.append(first);
  if (nl != std::string::npos) {
    out_ += "\n";
    std::string rest = text.substr(nl + 1);
    CommentLines(rest, indent);
    if (!out_.empty() && out_.back() == '\n') out_.pop_back();
  }
}

Writer::TextForm Writer::ScalarForm(const YAMLNode& n, bool flow, bool key, bool* tag_needed) {
  const std::string& v = n.value;
  std::string_view tag = n.tag;
  bool str_tag = tag.empty() || tag == kStrTag;
  bool block_style = n.style & (yamlstyle::kLiteral | yamlstyle::kFolded);
  *tag_needed = (n.style & yamlstyle::kTagged) != 0 && !tag.empty();
  if (!str_tag && !tag.starts_with("!!")) *tag_needed = true;  // local tags are always written

  if (n.style & yamlstyle::kDoubleQuoted) return TextForm::kDoubleQuoted;
  if (n.style & yamlstyle::kSingleQuoted) {
    return PrintableText(v, false) ? TextForm::kSingleQuoted : TextForm::kDoubleQuoted;
  }
  if (block_style) return TextForm::kDoubleQuoted;  // block scalars out of block context
  // Plain.
  std::string_view resolved = resolvePlainScalarTag(v);
  if (str_tag) {
    // An explicit tag keeps a plain text a string whatever it looks like.
    if ((resolved == kStrTag || *tag_needed) && PlainSafe(v, flow, key)) return TextForm::kPlain;
    return TextForm::kDoubleQuoted;
  }
  if (v.empty() && tag == kNullTag) return flow || key ? TextForm::kNull : TextForm::kNone;
  bool safe = PlainSafe(v, flow, key);
  if (resolved != tag) *tag_needed = true;
  return safe ? TextForm::kPlain : TextForm::kDoubleQuoted;
}

void Writer::AppendProps(std::string& out, const YAMLNode& n, bool tag_needed) {
  size_t start = out.size();
  if (!n.anchor.empty()) {
    out += '&';
    out += n.anchor.str();
  }
  if (tag_needed && !n.tag.empty()) {
    if (out.size() > start) out += ' ';
    // The short forms "!", "!suffix" and "!!suffix"; anything else ("!!" alone, or a '!' later on,
    // which would name a handle never declared) is written verbatim.
    std::string_view t = n.tag;
    std::string_view suffix = t.starts_with("!!") ? t.substr(2) : t.substr(t.empty() ? 0 : 1);
    bool short_form = t == "!" || (t.starts_with("!") && !suffix.empty() && suffix.find('!') == std::string_view::npos);
    if (short_form) {
      out += TagText(n.tag);
    } else {
      out += "!<" + TagText(n.tag) + ">";
    }
  }
}

std::string Writer::Props(const YAMLNode& n, bool tag_needed) {
  std::string p;
  AppendProps(p, n, tag_needed);
  return p;
}

void Writer::Inline(const YAMLNodePtr& np, bool flow, bool key, int depth) {
  if (!np) {
    if (flow || key) out_ += "null";
    return;
  }
  if (depth > kMaxYAMLDepth * 2) {
    Fail("node nesting exceeds the supported depth");
    return;
  }
  const YAMLNode& n = *np;
  switch (n.kind) {
    case YAMLKind::kAlias:
      if (n.value.empty()) Fail("alias node without an anchor name");
      out_ += '*';
      out_ += n.value;
      return;
    case YAMLKind::kScalar: {
      bool tag_needed = false;
      TextForm form = ScalarForm(n, flow, key, &tag_needed);
      if (HasProps(n, tag_needed)) {
        AppendProps(out_, n, tag_needed);
        if (form != TextForm::kNone) out_ += ' ';
      }
      switch (form) {
        case TextForm::kPlain:
          out_ += n.value;
          break;
        case TextForm::kDoubleQuoted:
          DoubleQuote(out_, n.value);
          break;
        case TextForm::kSingleQuoted:
          SingleQuote(out_, n.value);
          break;
        case TextForm::kNull:
          out_ += "null";
          break;
        case TextForm::kNone:
          break;
      }
      return;
    }
    case YAMLKind::kSequence:
    case YAMLKind::kMapping: {
      bool tag_needed = (n.style & yamlstyle::kTagged) && !n.tag.empty();
      if (HasProps(n, tag_needed)) {
        AppendProps(out_, n, tag_needed);
        out_ += ' ';
      }
      if (n.kind == YAMLKind::kSequence) {
        out_ += '[';
        for (size_t i = 0; i < n.content.size(); i++) {
          if (i) out_ += ", ";
          Inline(n.content[i], true, false, depth + 1);
        }
        out_ += ']';
      } else {
        if (n.content.size() % 2 != 0) Fail("mapping node has an odd number of content nodes");
        out_ += '{';
        for (size_t i = 0; i + 1 < n.content.size(); i += 2) {
          if (i) out_ += ", ";
          const YAMLNodePtr& k = n.content[i];
          size_t mark = out_.size();
          Inline(k, true, true, depth + 1);
          // A reader looks at most 1024 characters ahead for an implicit key's colon, in a flow
          // mapping as on a block line: a longer key is written explicitly, as Pair does.
          if (out_.size() - mark > 1000) {
            out_.insert(mark, "? ");
            out_ += ' ';
          } else if (k && k->kind == YAMLKind::kAlias) {
            out_ += ' ';
          }
          out_ += ':';
          SpacedInline(n.content[i + 1], true, depth + 1);
        }
        out_ += '}';
      }
      return;
    }
    case YAMLKind::kDocument:
      Fail("a document node cannot be nested");
      return;
  }
}

// A space and the inline form of a value, or nothing when that form is empty.
void Writer::SpacedInline(const YAMLNodePtr& n, bool flow, int depth) {
  size_t mark = out_.size();
  out_ += ' ';
  Inline(n, flow, false, depth);
  if (out_.size() == mark + 1) out_.pop_back();
}

bool Writer::WritesLiteral(const YAMLNode& n) const {
  if (n.kind != YAMLKind::kScalar || !(n.style & (yamlstyle::kLiteral | yamlstyle::kFolded))) return false;
  if (!(n.tag.empty() || n.tag == kStrTag) && !(n.style & yamlstyle::kTagged)) return false;
  if (!PrintableText(n.value, true)) return false;
  // Trailing spaces on the last line or a text of only breaks need quoting to survive.
  if (n.value.empty()) return false;
  if (n.value.find_first_not_of('\n') == std::string::npos) return false;
  // Trailing blank lines ("|+") would be lost at the end of a document, which ends in one line break.
  if (n.value.size() >= 2 && n.value.ends_with("\n\n")) return false;
  return true;
}

// `|` (or `|-` without a final line break) and, when the first line starts with a space, an indentation indicator.
void Writer::Literal(const YAMLNode& n, const std::string& comment, int indent) {
  const std::string& v = n.value;
  out_ += "|";
  size_t first_char = v.find_first_not_of('\n');
  if (first_char != std::string::npos && (v[first_char] == ' ' || v[first_char] == '\t')) out_ += "2";
  if (v.back() != '\n') out_ += "-";
  // Only the first line of a comment fits after the indicator: the body starts on the next line.
  // Further lines follow the body, less indented than it so that they end it.
  size_t comment_break = comment.find('\n');
  LineComment(comment.substr(0, comment_break), indent);
  out_ += "\n";
  std::string_view body = v;
  if (body.back() == '\n') body.remove_suffix(1);
  size_t start = 0;
  while (start <= body.size()) {
    size_t end = body.find('\n', start);
    if (end == std::string_view::npos) end = body.size();
    std::string_view line = body.substr(start, end - start);
    if (!line.empty()) {
      Indent(indent + 2);
      out_.append(line);
    }
    out_ += "\n";
    start = end + 1;
  }
  if (comment_break != std::string::npos) CommentLines(comment.substr(comment_break + 1), indent);
}

// Writes what follows "key" (or "?"-form key) in a block mapping: ":" and the value.
void Writer::AfterColon(const YAMLNodePtr& value, const YAMLNode* key, int indent, int depth, bool open) {
  static const std::string kNone;
  out_ += ":";
  const std::string& key_comment = key ? key->comments.line() : kNone;
  if (value && (open || IsBlockCollection(*value))) {
    bool tag_needed = (value->style & yamlstyle::kTagged) && !value->tag.empty();
    std::string props = Props(*value, tag_needed);
    if (!props.empty()) out_ += " " + props;
    LineComment(!key_comment.empty() ? key_comment : value->comments.line(), indent + 2);
    out_ += "\n";
    if (!key_comment.empty() && !value->comments.line().empty()) CommentLines(value->comments.line(), indent + 2);
    CommentLines(value->comments.head(), indent + 2);
    if (open) return;
    if (value->kind == YAMLKind::kMapping) {
      Pairs(*value, indent + 2, false, depth + 1);
    } else {
      Items(*value, indent + 2, false, depth + 1);
    }
    CommentLines(value->comments.foot(), indent + 2);
    return;
  }
  if (value && WritesLiteral(*value)) {
    std::string props = Props(*value, (value->style & yamlstyle::kTagged) && !value->tag.empty());
    out_ += " ";
    if (!props.empty()) out_ += props + " ";
    Literal(*value, value->comments.line().empty() ? key_comment : value->comments.line(), indent);
    CommentLines(value->comments.foot(), indent);
    return;
  }
  size_t mark = out_.size();
  SpacedInline(value, false, depth + 1);
  const std::string& value_comment = value ? value->comments.line() : kNone;
  const std::string& comment = value_comment.empty() ? key_comment : value_comment;
  // After the ":" of an explicit key, a comment with nothing before it reads back as one of the lines
  // below: the empty null is spelt out, so that the comment keeps its line.
  if (!key && out_.size() == mark && !comment.empty()) out_ += " null";
  LineComment(comment, indent);
  out_ += "\n";
  if (value) CommentLines(value->comments.foot(), indent);
}

void Writer::Pair(const YAMLNodePtr& k, const YAMLNodePtr& v, int indent, bool inline_start, int depth, bool open) {
  if (k && !inline_start) CommentLines(k->comments.head(), indent);
  if (!inline_start) Indent(indent);
  bool simple_key = !k || k->kind == YAMLKind::kScalar || k->kind == YAMLKind::kAlias;
  if (simple_key) {
    size_t mark = out_.size();
    Inline(k, false, true, depth + 1);
    if (out_.size() - mark > 1000) {
      simple_key = false;
      out_.resize(mark);
    }
  }
  if (simple_key) {
    if (k && k->kind == YAMLKind::kAlias) out_ += ' ';
    AfterColon(v, k.get(), indent, depth, open);
  } else {
    // Complex or long keys use the explicit form.
    out_ += "? ";
    Inline(k, true, true, depth + 1);
    out_ += "\n";
    Indent(indent);
    AfterColon(v, nullptr, indent, depth, open);
  }
  if (!open && k) CommentLines(k->comments.foot(), indent);
}

void Writer::ClosePair(const YAMLNodePtr& k, const YAMLNodePtr& v, int indent) {
  if (v) CommentLines(v->comments.foot(), indent + 2);
  if (k) CommentLines(k->comments.foot(), indent);
}

void Writer::Pairs(const YAMLNode& map, int indent, bool first_inline, int depth) {
  if (depth > kMaxYAMLDepth * 2) return Fail("node nesting exceeds the supported depth");
  if (map.content.size() % 2 != 0) return Fail("mapping node has an odd number of content nodes");
  for (size_t i = 0; i + 1 < map.content.size(); i += 2) {
    Pair(map.content[i], map.content[i + 1], indent, first_inline && i == 0, depth);
  }
}

void Writer::Item(const YAMLNodePtr& item, int indent, bool inline_start, int depth) {
  auto has_head = [](const YAMLNodePtr& n) {
    return n && n->comments.head().find_first_not_of('\n') != std::string::npos;
  };
  if (item && !inline_start) {
    CommentLines(item->comments.head(), indent);
    // A comment above the first entry of a collection that is itself an item reads back as that
    // collection's own, whatever line it stands on: it is written where the collection's own goes,
    // above the dash, so that the text reads back to itself. The same holds down a chain of
    // sequences written on the dash's line, each the first item of the one before.
    auto on_the_dash_line = [](const YAMLNode& n) {
      bool tag_needed = (n.style & yamlstyle::kTagged) && !n.tag.empty();
      return IsBlockCollection(n) && !HasProps(n, tag_needed) && n.comments.line().empty();
    };
    for (const YAMLNode* coll = item.get(); on_the_dash_line(*coll) && coll->content[0];) {
      const YAMLNodePtr& first = coll->content[0];
      if (has_head(first)) {
        CommentLines(first->comments.head(), indent);
        hoisted_.insert(first.get());
      }
      if (coll->kind != YAMLKind::kSequence) break;
      coll = first.get();
    }
  }
  if (!inline_start) Indent(indent);
  out_ += "-";
  if (!item) {
    out_ += "\n";
    return;
  }
  if (IsBlockCollection(*item)) {
    bool tag_needed = (item->style & yamlstyle::kTagged) && !item->tag.empty();
    std::string props = Props(*item, tag_needed);
    // A comment above the first entry needs the entry on a line of its own; blank lines alone do not.
    bool first_has_head = has_head(item->content[0]) && !hoisted_.contains(item->content[0].get());
    if (props.empty() && item->comments.line().empty() && !first_has_head) {
      out_ += " ";
      Block(item, indent + 2, true, depth + 1);
    } else {
      if (!props.empty()) out_ += " " + props;
      LineComment(item->comments.line(), indent + 2);
      out_ += "\n";
      Block(item, indent + 2, false, depth + 1);
    }
    CommentLines(item->comments.foot(), indent + 2);
    return;
  }
  if (WritesLiteral(*item)) {
    std::string props = Props(*item, (item->style & yamlstyle::kTagged) && !item->tag.empty());
    out_ += " ";
    if (!props.empty()) out_ += props + " ";
    Literal(*item, item->comments.line(), indent);
    CommentLines(item->comments.foot(), indent);
    return;
  }
  SpacedInline(item, false, depth + 1);
  LineComment(item->comments.line(), indent);
  out_ += "\n";
  CommentLines(item->comments.foot(), indent);
}

void Writer::Items(const YAMLNode& seq, int indent, bool first_inline, int depth) {
  if (depth > kMaxYAMLDepth * 2) return Fail("node nesting exceeds the supported depth");
  for (size_t i = 0; i < seq.content.size(); i++) Item(seq.content[i], indent, first_inline && i == 0, depth);
}

void Writer::Block(const YAMLNodePtr& n, int indent, bool first_inline, int depth) {
  if (n->kind == YAMLKind::kMapping) {
    Pairs(*n, indent, first_inline, depth);
  } else {
    Items(*n, indent, first_inline, depth);
  }
}

Result<std::string> Writer::Run(const YAMLNodePtr& node) {
  YAMLNodePtr root = node;
  std::string doc_foot;
  if (root && root->kind == YAMLKind::kDocument) {
    if (root->content.size() > 1) return base::New("yaml: a document holds more than one root node");
    doc_foot = root->comments.foot();
    CommentLines(root->comments.head(), 0);
    root = root->content.empty() ? nullptr : root->content[0];
  }
  if (!root) {
    out_ += "null\n";
  } else {
    CommentLines(root->comments.head(), 0);
    if (IsBlockCollection(*root)) {
      bool tag_needed = (root->style & yamlstyle::kTagged) && !root->tag.empty();
      std::string props = Props(*root, tag_needed);
      if (!props.empty() || !root->comments.line().empty()) {
        out_ += props.empty() ? "" : props;
        LineComment(root->comments.line(), 0);
        out_ += "\n";
      }
      Block(root, 0, false, 0);
    } else {
      size_t mark = out_.size();
      Inline(root, false, false, 0);
      if (out_.size() == mark) out_ += "null";  // an empty document would read back as no document
      LineComment(root->comments.line(), 0);
      out_ += "\n";
    }
    CommentLines(root->comments.foot(), 0);
  }
  CommentLines(doc_foot, 0);
  return Finish();
}

Result<std::string> Writer::Finish() {
  if (err_) return err_;
  // Blank lines carried in front of the first node are not worth keeping; exactly one final break.
  // Trimmed in place: a large profile's text is not worth copying.
  size_t lead = out_.find_first_not_of('\n');
  if (lead == std::string::npos) return std::string("\n");
  size_t last = out_.find_last_not_of('\n');
  out_.resize(last + 1);
  out_.erase(0, lead);
  out_.push_back('\n');
  return std::move(out_);
}

}  // namespace

Result<std::string> encodeYAMLNode(const YAMLNodePtr& node, size_t expected_bytes) {
  Writer w(expected_bytes);
  return w.Run(node);
}

// The pairs of the top-level mapping are written as Run writes them: Block(root, 0, false, 0) gives
// each pair indent 0 and depth 0, and each item of a block sequence under it indent 2 and depth 1.
struct YAMLMappingWriter::Impl {
  explicit Impl(size_t expected_bytes) : w(expected_bytes) {}
  Writer w;
};

YAMLMappingWriter::YAMLMappingWriter(size_t expected_bytes) : impl_(std::make_unique<Impl>(expected_bytes)) {}
YAMLMappingWriter::~YAMLMappingWriter() = default;
void YAMLMappingWriter::Pair(const YAMLNodePtr& key, const YAMLNodePtr& value) { impl_->w.Pair(key, value, 0, false, 0); }
void YAMLMappingWriter::Open(const YAMLNodePtr& key, const YAMLNodePtr& sequence) {
  impl_->w.Pair(key, sequence, 0, false, 0, true);
}
void YAMLMappingWriter::Item(const YAMLNodePtr& item) { impl_->w.Item(item, 2, false, 1); }
void YAMLMappingWriter::Close(const YAMLNodePtr& key, const YAMLNodePtr& sequence) {
  impl_->w.ClosePair(key, sequence, 0);
}
size_t YAMLMappingWriter::size() const { return impl_->w.out().size(); }
base::Status YAMLMappingWriter::Insert(size_t at, YAMLMappingWriter& other) {
  if (other.impl_->w.err()) return other.impl_->w.err();
  impl_->w.out().insert(std::min(at, size()), other.impl_->w.out());
  return {};
}
Result<std::string> YAMLMappingWriter::Finish() { return impl_->w.Finish(); }

}  // namespace nimbrel::yaml
