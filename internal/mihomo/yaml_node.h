// YAML node trees for the proxy core's documents.
//
// Every proxy core document (imported profiles, the overlay's results, custom DNS, the rendered
// configuration) is read and edited as a tree of YAMLNode, never as plain values, so that key order,
// scalar styles, anchors, aliases and comments written by others survive a round trip. The reader
// (libfyaml's event parser) builds the tree with our own tag resolver; the writer is our own and
// always produces the block layout the proxy core's users expect: two-space indentation, sequences
// under a key indented by two spaces before their dash, flow collections kept on one line, no document
// start marker and exactly one final line break.
//
// Ownership: a node owns its content through shared pointers; an alias node refers to its target
// weakly, so recursive aliases do not leak. Keep the tree a section came from alive for as long as its
// aliases must resolve. An absent node is a null YAMLNodePtr. All functions are pure operations on
// trees that the caller owns; none keeps state between calls, none is safe to call on the same tree
// from two threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/result.h"

namespace nimbrel::mihomo {

enum class YAMLKind : uint8_t { kDocument, kSequence, kMapping, kScalar, kAlias };

// Style flags; a new node has none (plain scalar, block collection).
namespace yamlstyle {
inline constexpr uint8_t kTagged = 1;        // the tag is written explicitly
inline constexpr uint8_t kDoubleQuoted = 2;  // "text"
inline constexpr uint8_t kSingleQuoted = 4;  // 'text'
inline constexpr uint8_t kLiteral = 8;       // |
inline constexpr uint8_t kFolded = 16;       // >
inline constexpr uint8_t kFlow = 32;         // [a, b] / {a: b}
}  // namespace yamlstyle

// Short tags the resolver gives plain scalars; explicit tags are kept as written in short form
// ("!!str" for tag:yaml.org,2002:str, "!custom" as is).
inline constexpr std::string_view kStrTag = "!!str";
inline constexpr std::string_view kIntTag = "!!int";
inline constexpr std::string_view kBoolTag = "!!bool";
inline constexpr std::string_view kFloatTag = "!!float";
inline constexpr std::string_view kNullTag = "!!null";
inline constexpr std::string_view kMergeTag = "!!merge";
inline constexpr std::string_view kMapTag = "!!map";
inline constexpr std::string_view kSeqTag = "!!seq";

struct YAMLNode;
using YAMLNodePtr = std::shared_ptr<YAMLNode>;

// A text that is usually empty (anchors, comments), kept in one pointer so that the millions of nodes
// of a large profile do not each carry several empty strings.
class YAMLText {
 public:
  YAMLText() = default;
  YAMLText(std::string_view s) { assign(s); }  // NOLINT: used like a string
  YAMLText(const char* s) { assign(s); }        // NOLINT
  YAMLText(const std::string& s) { assign(s); }  // NOLINT
  YAMLText(const YAMLText& o) { assign(o.str()); }
  YAMLText(YAMLText&&) noexcept = default;
  YAMLText& operator=(const YAMLText& o) {
    if (this != &o) assign(o.str());
    return *this;
  }
  YAMLText& operator=(YAMLText&&) noexcept = default;
  YAMLText& operator=(std::string_view s) {
    assign(s);
    return *this;
  }
  YAMLText& operator=(const char* s) { return *this = std::string_view(s); }
  YAMLText& operator=(const std::string& s) { return *this = std::string_view(s); }
  YAMLText& operator+=(std::string_view s) {
    if (s.empty()) return *this;
    if (!p_) p_ = std::make_unique<std::string>();
    p_->append(s);
    return *this;
  }

  bool empty() const { return !p_ || p_->empty(); }
  size_t size() const { return p_ ? p_->size() : 0; }
  const std::string& str() const {
    static const std::string kEmpty;
    return p_ ? *p_ : kEmpty;
  }
  operator const std::string&() const { return str(); }  // NOLINT
  operator std::string_view() const { return str(); }    // NOLINT
  friend bool operator==(const YAMLText& a, std::string_view b) { return a.str() == b; }
  friend bool operator==(const YAMLText& a, const YAMLText& b) { return a.str() == b.str(); }
  friend std::string operator+(std::string_view a, const YAMLText& b) { return std::string(a) + b.str(); }
  friend std::string operator+(const YAMLText& a, std::string_view b) { return a.str() + std::string(b); }

 private:
  void assign(std::string_view s) {
    if (s.empty()) {
      p_.reset();
    } else {
      p_ = std::make_unique<std::string>(s);
    }
  }
  std::unique_ptr<std::string> p_;
};

struct YAMLNode {
  YAMLKind kind = YAMLKind::kScalar;
  uint8_t style = 0;
  std::string tag;     // short form; may be empty on nodes built in code
  std::string value;   // scalar text; for an alias, the anchor name it refers to
  YAMLText anchor;  // anchor defined on this node, empty when none
  std::weak_ptr<YAMLNode> alias;  // alias target (alias nodes only)
  // A document holds its one root; a sequence its items; a mapping keys and values alternating.
  std::vector<YAMLNodePtr> content;
  int line = 0;    // 1-based source position; 0 for nodes built in code
  int column = 0;
  // Comments as written, each line starting with "#", lines joined by "\n". In head_comment an empty
  // line stands for a blank line, and a text of only line breaks for that many blank lines.
  // head: lines above the node; line: at the end of its line; foot: lines after it.
  YAMLText head_comment;
  YAMLText line_comment;
  YAMLText foot_comment;

  bool IsMapping() const { return kind == YAMLKind::kMapping; }
  bool IsSequence() const { return kind == YAMLKind::kSequence; }
  bool IsScalar() const { return kind == YAMLKind::kScalar; }
  bool IsAlias() const { return kind == YAMLKind::kAlias; }
  YAMLNodePtr AliasTarget() const { return alias.lock(); }
};

// ---- Constructors: new nodes without anchor or comments, line 0. ----
YAMLNodePtr stringNode(std::string_view text);        // !!str, plain
YAMLNodePtr quotedStringNode(std::string_view text);  // !!str, double-quoted
// !!str, double-quoted only where a reader could take the plain form for another type ("true", "80").
YAMLNodePtr textNode(std::string_view text);
YAMLNodePtr intNode(int64_t value);                   // !!int, decimal
YAMLNodePtr boolNode(bool value);                     // !!bool, true/false
YAMLNodePtr sequenceNode(std::vector<YAMLNodePtr> items);    // !!seq, block
YAMLNodePtr mappingNode(std::vector<YAMLNodePtr> content);   // !!map, block, key/value alternating
YAMLNodePtr aliasNode(const YAMLNodePtr& target);  // alias to target (which must carry an anchor)
YAMLNodePtr emptyNode(YAMLKind kind, std::string_view tag);  // a collection of that kind, no content
// A deep copy keeping anchors; aliases inside the copy point at the copied anchors when those are
// inside, else at the original targets.
YAMLNodePtr cloneYAMLNode(const YAMLNodePtr& node);

// ---- Queries ----
// Follows aliases until a node that is not an alias with a target, stopping at an alias met twice.
YAMLNodePtr resolveAlias(const YAMLNodePtr& node);
// A present scalar whose tag is empty or exactly "!!str", whatever its quoting.
bool isStringScalar(const YAMLNodePtr& node);
// The text of the alias-resolved node when it is a plain-string scalar (as written, untrimmed).
std::pair<std::string, bool> scalarStringValue(const YAMLNodePtr& node);
// Content index of the value of the first plain-string key equal to name; -1 when none or not a mapping.
int mappingValueIndex(const YAMLNodePtr& mapping, std::string_view name);
// The value of the first plain-string key equal to name, alias-resolved, when it is a plain-string scalar.
std::pair<std::string, bool> mappingScalar(const YAMLNodePtr& mapping, std::string_view name);
// Index of the first item whose "name" (mappingScalar) equals name; -1 when none or not a sequence.
int namedSequenceIndex(const YAMLNodePtr& sequence, std::string_view name);
// The value node of the first plain-string key equal to name, not alias-resolved; nullptr when none.
YAMLNodePtr mappingValue(const YAMLNodePtr& mapping, std::string_view name);

// ---- Text conversion and checks ----
// Limits on what the reader accepts, so a hostile document cannot exhaust the stack or memory.
inline constexpr size_t kMaxYAMLInputBytes = size_t{64} << 20;
inline constexpr int kMaxYAMLDepth = 100;         // nesting of collections
inline constexpr size_t kMaxYAMLNodes = 2000000;  // nodes in one read
// Alias expansion budget of every operation that follows aliases into copies or values.
inline constexpr size_t kMaxYAMLExpandedNodes = 100000;

// Reads at most `max_documents` documents (document nodes, each holding its root). An input with
// more documents is read only as far as the limit; errors of the reader come as "yaml: ..." texts.
base::Result<std::vector<YAMLNodePtr>> decodeYAMLDocuments(std::string_view bytes, size_t max_documents);
// Exactly one document whose root is a mapping: "profile is empty", "multiple YAML documents are not
// supported", "top-level YAML must be a mapping", or the reader's error.
base::Result<YAMLNodePtr> decodeSingleYAMLMapping(std::string_view bytes);
// One YAML document in the block layout described above, ending with exactly one line break.
base::Result<std::string> encodeYAMLNode(const YAMLNodePtr& node);

// Duplicate keys anywhere below node (each node visited once, aliases not followed):
// "duplicate mapping key %q at line %d".
base::Status validateMappingKeys(const YAMLNodePtr& node);
// kind, tag and text of a scalar key joined by NUL; kind and encoded text otherwise.
base::Result<std::string> mappingKeyIdentity(const YAMLNodePtr& key);
// Anchor names defined and alias names used at or below node (aliases not followed).
void collectYAMLAnchors(const YAMLNodePtr& node, std::set<std::string>& anchors, std::set<std::string>& aliases);
// "references YAML anchor %q outside the retained section" for an alias to an anchor not inside node.
base::Status validateNodeAliases(const YAMLNodePtr& node);
// Merges patch into target key by key; nested mappings merge, everything else is replaced.
void deepMergeYAMLMapping(const YAMLNodePtr& target, const YAMLNodePtr& patch);

// ---- Tag resolution and scalar helpers ----
// The tag a plain scalar with this text resolves to: !!null, !!bool, !!int, !!float, !!merge or !!str.
std::string_view resolvePlainScalarTag(std::string_view text);

// ---- Free-form values ----
enum class YAMLKeyOrder { kSorted, kAsGiven };
// Encodes a JSON-like value into new nodes (strings that another reader could take for another type
// are double-quoted). Objects get their keys sorted (free-form maps) or in order (records).
base::Result<YAMLNodePtr> encodeYAMLValue(const base::Json& value, YAMLKeyOrder order = YAMLKeyOrder::kSorted);
// Decodes a node into a JSON-like value, following aliases and merge keys within the expansion
// budget; mapping keys become their text.
base::Result<base::Json> decodeYAMLValue(const YAMLNodePtr& node);

// Sets key to value in a mapping: replaces the value of the first plain-string key with that exact
// text, or appends a new plain key and the value at the end.
void setPreparedField(const YAMLNodePtr& mapping, std::string_view key, YAMLNodePtr value);
// As above with a value encoded by encodeYAMLValue (records in field order); an encoding failure
// leaves an empty node.
void setPreparedField(const YAMLNodePtr& mapping, std::string_view key, const base::Json& value,
                      YAMLKeyOrder order = YAMLKeyOrder::kAsGiven);

}  // namespace nimbrel::mihomo
