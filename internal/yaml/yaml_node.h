// YAML node trees: the generic YAML layer, which knows no document kinds of its own.
//
// Every YAML document this system takes in or hands on is read and edited as a tree of YAMLNode,
// never as plain values, so that key order, scalar styles, anchors, aliases and comments written by
// others survive a round trip. The reader (libyaml's event parser) builds the tree with our own tag
// resolver; the writer is our own and always produces the block layout people write by hand:
// two-space indentation, sequences under a key indented by two spaces before their dash, flow
// collections kept on one line, no document start marker and exactly one final line break.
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

namespace nimbrel::yaml {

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

// A tag in short form. Nearly every node carries one of the few tags the resolver hands out, so those
// are shared constants and a node holds only a pointer; any other tag is an owned copy.
class YAMLTag {
 public:
  YAMLTag() = default;
  YAMLTag(std::string_view s) : p_(Make(s)) {}  // NOLINT: used like a string
  YAMLTag(const char* s) : YAMLTag(std::string_view(s)) {}  // NOLINT
  YAMLTag(const std::string& s) : YAMLTag(std::string_view(s)) {}  // NOLINT
  YAMLTag(const YAMLTag& o) : p_(o.Shared() ? o.p_ : Make(o.str())) {}
  YAMLTag(YAMLTag&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  ~YAMLTag() { Release(); }
  YAMLTag& operator=(const YAMLTag& o) {
    if (this != &o) Set(o.Shared() ? o.p_ : Make(o.str()));
    return *this;
  }
  YAMLTag& operator=(YAMLTag&& o) noexcept {
    if (this != &o) {
      Release();
      p_ = o.p_;
      o.p_ = nullptr;
    }
    return *this;
  }
  YAMLTag& operator=(std::string_view s) {
    Set(Make(s));
    return *this;
  }
  YAMLTag& operator=(const char* s) { return *this = std::string_view(s); }
  YAMLTag& operator=(const std::string& s) { return *this = std::string_view(s); }

  bool empty() const { return p_ == nullptr; }
  size_t size() const { return p_ ? p_->size() : 0; }
  bool starts_with(std::string_view prefix) const { return std::string_view(str()).starts_with(prefix); }
  const std::string& str() const { return p_ ? *p_ : Empty(); }
  operator const std::string&() const { return str(); }  // NOLINT
  operator std::string_view() const { return str(); }    // NOLINT
  friend bool operator==(const YAMLTag& a, std::string_view b) { return std::string_view(a.str()) == b; }
  friend bool operator==(const YAMLTag& a, const char* b) { return a == std::string_view(b); }
  friend bool operator==(const YAMLTag& a, const std::string& b) { return a == std::string_view(b); }
  friend bool operator==(const YAMLTag& a, const YAMLTag& b) { return a.p_ == b.p_ || a == std::string_view(b.str()); }

 private:
  // nullptr for the empty tag, a shared constant, or an owned copy.
  static const std::string* Make(std::string_view s);
  static const std::string& Empty();
  bool Shared() const;
  void Set(const std::string* p) {
    Release();
    p_ = p;
  }
  void Release() {
    if (p_ && !Shared()) delete p_;
    p_ = nullptr;
  }
  const std::string* p_ = nullptr;
};

// The target of an alias node, held weakly so that recursive aliases do not leak. Only alias nodes
// have one, so it sits behind a pointer that is null on every other node.
class YAMLAliasRef {
 public:
  YAMLAliasRef() = default;
  YAMLAliasRef(const YAMLAliasRef& o) : p_(o.p_ ? std::make_unique<std::weak_ptr<YAMLNode>>(*o.p_) : nullptr) {}
  YAMLAliasRef(YAMLAliasRef&&) noexcept = default;
  YAMLAliasRef& operator=(const YAMLAliasRef& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<std::weak_ptr<YAMLNode>>(*o.p_) : nullptr;
    return *this;
  }
  YAMLAliasRef& operator=(YAMLAliasRef&&) noexcept = default;
  YAMLAliasRef& operator=(const YAMLNodePtr& target) {
    if (!target) {
      p_.reset();
    } else if (p_) {
      *p_ = target;
    } else {
      p_ = std::make_unique<std::weak_ptr<YAMLNode>>(target);
    }
    return *this;
  }
  YAMLNodePtr lock() const { return p_ ? p_->lock() : nullptr; }
  void reset() { p_.reset(); }

 private:
  std::unique_ptr<std::weak_ptr<YAMLNode>> p_;
};

// Comments as written, each line starting with "#", lines joined by "\n". In head an empty line stands
// for a blank line, and a text of only line breaks for that many blank lines. head: lines above the
// node; line: at the end of its line; foot: lines after it. Few nodes have any, so the three texts
// share one allocation, made when the first is set.
class YAMLComments {
 public:
  YAMLComments() = default;
  YAMLComments(const YAMLComments& o) : p_(o.p_ ? std::make_unique<Texts>(*o.p_) : nullptr) {}
  YAMLComments(YAMLComments&&) noexcept = default;
  YAMLComments& operator=(const YAMLComments& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<Texts>(*o.p_) : nullptr;
    return *this;
  }
  YAMLComments& operator=(YAMLComments&&) noexcept = default;

  const std::string& head() const { return p_ ? p_->head : Empty(); }
  const std::string& line() const { return p_ ? p_->line : Empty(); }
  const std::string& foot() const { return p_ ? p_->foot : Empty(); }
  void set_head(std::string text) { Set(&Texts::head, std::move(text)); }
  void set_line(std::string text) { Set(&Texts::line, std::move(text)); }
  void set_foot(std::string text) { Set(&Texts::foot, std::move(text)); }

 private:
  struct Texts {
    std::string head;
    std::string line;
    std::string foot;
  };
  static const std::string& Empty() {
    static const std::string kEmpty;
    return kEmpty;
  }
  void Set(std::string Texts::*field, std::string text) {
    if (!p_) {
      if (text.empty()) return;
      p_ = std::make_unique<Texts>();
    }
    (*p_).*field = std::move(text);
    if (p_->head.empty() && p_->line.empty() && p_->foot.empty()) p_.reset();
  }
  std::unique_ptr<Texts> p_;
};

// A large profile has hundreds of thousands of nodes: the fields pack into 104 bytes, and what a walk
// over a tree looks at (kind, anchor, content) comes first, to share a cache line with the shared
// pointer's count.
struct YAMLNode {
  YAMLKind kind = YAMLKind::kScalar;
  uint8_t style = 0;
  int line = 0;  // 1-based source position; 0 for nodes built in code
  YAMLText anchor;  // anchor defined on this node, empty when none
  // A document holds its one root; a sequence its items; a mapping keys and values alternating.
  std::vector<YAMLNodePtr> content;
  int column = 0;
  YAMLTag tag;         // short form; may be empty on nodes built in code
  std::string value;   // scalar text; for an alias, the anchor name it refers to
  YAMLAliasRef alias;  // alias target (alias nodes only)
  YAMLComments comments;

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
// Deep copies of several nodes at once, in their order: a node reachable from more than one of them
// is copied once and shared by the copies as by the originals, and aliases point at copied anchors.
std::vector<YAMLNodePtr> cloneYAMLNodes(const std::vector<YAMLNodePtr>& nodes);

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
// A collection used as a mapping key is named by its JSON text when read as a value.
inline constexpr size_t kMaxYAMLKeyBytes = size_t{64} << 10;

// Reads at most `max_documents` documents (document nodes, each holding its root). An input with
// more documents is read only as far as the limit; errors of the reader come as "yaml: ..." texts.
base::Result<std::vector<YAMLNodePtr>> decodeYAMLDocuments(std::string_view bytes, size_t max_documents);
// Exactly one document whose root is a mapping: "profile is empty", "multiple YAML documents are not
// supported", "top-level YAML must be a mapping", or the reader's error.
base::Result<YAMLNodePtr> decodeSingleYAMLMapping(std::string_view bytes);
// decodeSingleYAMLMapping, with what two walks over the tree would find worked out during the read
// instead: `keys` is validateMappingKeys(root), and content_anchors[i] is what collectYAMLAnchors
// finds at and below root->content[i].
struct YAMLAnchorNames {
  std::set<std::string> anchors;
  std::set<std::string> aliases;
};
struct YAMLMappingRead {
  YAMLNodePtr root;
  base::Status keys;
  std::vector<YAMLAnchorNames> content_anchors;
  // Of a read with a sink: every anchored node, kept alive for the aliases of what the sink kept.
  std::vector<YAMLNodePtr> anchored;
};
base::Result<YAMLMappingRead> decodeSingleYAMLMappingCheckingKeys(std::string_view bytes);
// Told of the root mapping's pairs while a document is read, so that a large one need not be held
// whole. Its calls come in document order, each once nothing read later can change what it is given
// (comments included); the first failure it returns ends the read with that error.
class YAMLSectionSink {
 public:
  virtual ~YAMLSectionSink() = default;
  // A top-level value that is a block sequence without anchor or tag starts: true to have its items
  // handed to Item one at a time instead of kept (the sequence stays in the tree, empty).
  virtual bool Stream(const YAMLNodePtr& key, const YAMLNodePtr& sequence) = 0;
  virtual base::Status Item(YAMLNodePtr item) = 0;
  // A top-level pair is complete; a streamed value comes after its last item.
  virtual base::Status Pair(const YAMLNodePtr& key, const YAMLNodePtr& value) = 0;
};
// decodeSingleYAMLMappingCheckingKeys telling the sink as it reads (content_anchors stays empty). The
// sink hears of the first document only, and may have heard of part of it when the read fails.
base::Result<YAMLMappingRead> decodeSingleYAMLMappingStreaming(std::string_view bytes, YAMLSectionSink& sink);
// One YAML document in the block layout described above, ending with exactly one line break.
// expected_bytes, an estimate of the text's size, lets a large text be written into one buffer
// instead of one that grows by doubling (and holds up to three times the text while it does).
base::Result<std::string> encodeYAMLNode(const YAMLNodePtr& node, size_t expected_bytes = 0);

// Writes a document whose root is a block mapping a pair at a time, so that a large one need not be
// held whole: the text is what encodeYAMLNode writes for a mapping node (no anchor, tag or comments
// of its own) holding the same pairs.
class YAMLMappingWriter {
 public:
  explicit YAMLMappingWriter(size_t expected_bytes = 0);
  ~YAMLMappingWriter();
  YAMLMappingWriter(const YAMLMappingWriter&) = delete;
  YAMLMappingWriter& operator=(const YAMLMappingWriter&) = delete;

  void Pair(const YAMLNodePtr& key, const YAMLNodePtr& value);
  // A pair whose value is a block sequence that will have items, given one at a time: the key and
  // the sequence's own node (whose content is not written), each item, then the end.
  void Open(const YAMLNodePtr& key, const YAMLNodePtr& sequence);
  void Item(const YAMLNodePtr& item);
  void Close(const YAMLNodePtr& key, const YAMLNodePtr& sequence);
  // Bytes written so far; a place to Insert what another writer wrote, as if written there.
  size_t size() const;
  base::Status Insert(size_t at, YAMLMappingWriter& other);
  // The text, as encodeYAMLNode ends it, or the first failure.
  base::Result<std::string> Finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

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

}  // namespace nimbrel::yaml
