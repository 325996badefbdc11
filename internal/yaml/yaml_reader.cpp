// The reader: libyaml's event parser feeding our own tree builder.
//
// libyaml resolves no implicit tags, keeps no comments, and checks neither duplicate keys nor limits;
// so the builder resolves tags itself, bounds depth and node count, checks aliases, and takes comments
// straight from the source text between the events' marks.
#include <yaml.h>

#include <sanitizer/asan_interface.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/yaml/yaml_chars.h"
#include "internal/yaml/yaml_keys.h"
#include "internal/yaml/yaml_node.h"

namespace nimbrel::yaml {

using base::Error;
using base::Errorf;
using base::Result;

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

constexpr std::string_view kNEL = "\xc2\x85", kLS = "\xe2\x80\xa8", kPS = "\xe2\x80\xa9";

// libyaml ends a line at CR LF, CR, LF, NEL, LS and PS alike; reading only CR and LF as breaks, the
// text after one of the others would be taken for the same line. These give a break's length in
// bytes, 0 where there is none.
size_t BreakAt(std::string_view in, size_t pos) {
  if (pos >= in.size()) return 0;
  unsigned char c = static_cast<unsigned char>(in[pos]);
  if (c == '\r') return pos + 1 < in.size() && in[pos + 1] == '\n' ? 2 : 1;
  if (c == '\n') return 1;
  if (c != 0xC2 && c != 0xE2) return 0;
  std::string_view rest = in.substr(pos);
  if (rest.starts_with(kNEL)) return 2;
  if (rest.starts_with(kLS) || rest.starts_with(kPS)) return 3;
  return 0;
}

size_t BreakBefore(std::string_view in, size_t pos) {
  std::string_view head = in.substr(0, std::min(pos, in.size()));
  if (head.ends_with("\r\n")) return 2;
  if (head.ends_with('\n') || head.ends_with('\r')) return 1;
  if (head.ends_with(kNEL)) return 2;
  if (head.ends_with(kLS) || head.ends_with(kPS)) return 3;
  return 0;
}

// Where the line holding `pos` ends: a comment ends there too, at whichever kind of break, since
// libyaml reads what follows as content (kept in the comment, it would be written twice).
size_t LineEnd(std::string_view in, size_t pos) {
  while (pos < in.size() && !BreakAt(in, pos)) pos++;
  return pos;
}

bool HasBreak(std::string_view s) { return LineEnd(s, 0) < s.size(); }

// libyaml hands out tags resolved against the document's handles; the standard ones are kept short.
std::string ShortTag(const unsigned char* tag) {
  std::string_view t = reinterpret_cast<const char*>(tag);
  constexpr std::string_view kLong = "tag:yaml.org,2002:";
  if (t.starts_with(kLong)) return "!!" + std::string(t.substr(kLong.size()));
  return std::string(t);
}

std::string_view Text(const unsigned char* s) { return s ? reinterpret_cast<const char*>(s) : ""; }

// The nodes of one read are carved out of blocks: a large profile has hundreds of thousands, and
// taking each from the heap and giving each back cost more than reading the text. A block goes back
// to the heap when the last node in it is released, so a node kept after its tree is dropped holds
// its block (at most about 128 nodes' worth) until then. A short text's first block is sized to it:
// many reads are of a few lines, and a full block each would be most of what they cost.
class NodeBlock {
 public:
  static constexpr size_t kBytes = size_t{16} << 10;
  static constexpr size_t kSmallestBytes = size_t{1} << 10;

  // Held once by its creator until Release().
  static NodeBlock* Create(size_t bytes) { return new NodeBlock(bytes); }

  bool HasRoom(size_t bytes) const { return used_ + bytes <= size_; }

  void* Take(size_t bytes) {
    // On a cache line, so that a node (128 bytes with its count) spans two lines, not three.
    constexpr uintptr_t kLine = 64;
    auto base = reinterpret_cast<uintptr_t>(data_);
    size_t at = static_cast<size_t>(((base + used_ + kLine - 1) & ~(kLine - 1)) - base);
    if (at + bytes > size_) return nullptr;
    used_ = at + bytes;
    live_.fetch_add(1, std::memory_order_relaxed);
    ASAN_UNPOISON_MEMORY_REGION(data_ + at, bytes);
    return data_ + at;
  }

  bool Holds(const void* p) const {
    auto at = reinterpret_cast<uintptr_t>(p);
    auto begin = reinterpret_cast<uintptr_t>(data_);
    return at >= begin && at < begin + size_;
  }

  void Give(void* p, size_t bytes) {
    ASAN_POISON_MEMORY_REGION(p, bytes);
    Release();
  }

  void Release() {
    if (live_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

 private:
  explicit NodeBlock(size_t bytes) : size_(bytes), data_(new std::byte[bytes]) {
    ASAN_POISON_MEMORY_REGION(data_, size_);
  }
  ~NodeBlock() {
    ASAN_UNPOISON_MEMORY_REGION(data_, size_);
    delete[] data_;
  }

  std::atomic<size_t> live_{1};
  size_t used_ = 0;
  size_t size_;
  std::byte* data_;
};

// Allocates from one block, and from the heap should the block be full.
template <class T>
struct BlockAllocator {
  using value_type = T;

  explicit BlockAllocator(NodeBlock* b) : block(b) {}
  template <class U>
  BlockAllocator(const BlockAllocator<U>& o) noexcept : block(o.block) {}  // NOLINT: rebinding

  T* allocate(size_t n) {
    if (void* p = block->Take(n * sizeof(T))) return static_cast<T*>(p);
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }
  void deallocate(T* p, size_t n) noexcept {
    if (block->Holds(p)) {
      block->Give(p, n * sizeof(T));
    } else {
      ::operator delete(p);
    }
  }
  template <class U>
  bool operator==(const BlockAllocator<U>& o) const {
    return block == o.block;
  }

  NodeBlock* block;
};

class Builder {
 public:
  Builder(std::string_view input, bool with_checks, YAMLSectionSink* sink = nullptr)
      : input_(input), with_checks_(with_checks), sink_(sink) {}
  ~Builder() {
    if (block_) block_->Release();
    if (kept_block_) kept_block_->Release();
  }
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;

  Result<std::vector<YAMLNodePtr>> Run(size_t max_documents);
  // With with_checks, validateMappingKeys of the first document's root as found while reading.
  base::Status Keys() const { return keys_; }
  // With with_checks, what collectYAMLAnchors finds below each content node of the first document's
  // root collection.
  std::vector<YAMLAnchorNames> ContentAnchors() const;

 private:
  // An open collection or document; its children wait in items_ from `first` on, so that each
  // gets a content vector of exactly its size when it closes.
  struct Frame {
    YAMLNode* node;
    size_t first;
    size_t order;  // place of the node in document order
    bool streamed = false;  // a top-level sequence whose items go to the sink
    bool anchored = false;  // with a sink, a collection with an anchor: its nodes are kept
  };
  // A finished item of a streamed sequence (second empty), or a finished top-level pair, waiting
  // until nothing read later can still change it: a comment on the line where it ended belongs to its
  // last node, and is found only when the next node starts.
  struct Settling {
    YAMLNodePtr first;
    YAMLNodePtr second;
  };

  static Error ReaderError(const yaml_parser_t& parser);
  Error Fail(std::string message) {
    if (!failure_) failure_ = base::New("yaml: " + std::move(message));
    return failure_;
  }
  bool Add(YAMLNode& node, const yaml_mark_t& mark);
  void Attach(YAMLNodePtr node);
  void Close(const Frame& frame);
  void FinishDocument(size_t until);
  void ScanGap(size_t until, YAMLNode* next);
  // A block scalar's indicator line, from the scalar's start on.
  struct BlockHeader {
    bool found = false;
    bool keeps_breaks = false;                 // "+"
    size_t comment = std::string_view::npos;   // where a comment after the indicator starts
    size_t line_end = std::string_view::npos;  // the line break that ends the indicator's line
  };
  BlockHeader ReadBlockHeader(size_t start) const;
  // A comment after a block scalar's indicator, which lies inside the scalar's own marks.
  void HeaderComment(YAMLNode& node, const BlockHeader& header) const;
  // Where the text a block scalar owns ends, the blank lines after it left to the next node.
  size_t BlockScalarEnd(const YAMLNode& node, const BlockHeader& header, size_t start, size_t end) const;
  // The byte offset of a mark: libyaml counts characters.
  size_t Offset(const yaml_mark_t& mark) const;
  // Checks that the input is printable UTF-8 and notes where its characters start.
  base::Status CheckText();

  // With a sink, nodes that will outlive their items (anchored ones and what they hold) come from
  // blocks of their own: kept among dropped nodes, each would hold a whole block.
  YAMLNodePtr NewNode(YAMLKind kind, bool kept = false);
  bool Kept(const unsigned char* anchor) const { return sink_ && (anchored_open_ > 0 || anchor); }
  // With a sink: whether a collection starting now is the value of a top-level pair.
  bool AtTopLevelValue() const;
  // With a sink: hands over what just finished once it has settled.
  void Finished();
  // Sets the node whose source text ended last; what waits to settle cannot change from then on.
  void Owner(YAMLNode* node);
  void Settle();

  NodeBlock* block_ = nullptr;
  NodeBlock* kept_block_ = nullptr;
  size_t anchored_open_ = 0;  // open collections that are kept
  std::string_view input_;
  // Byte offsets of every kOffsetStep-th character; empty for text that is all ASCII.
  static constexpr size_t kOffsetStep = 64;
  std::vector<size_t> char_offsets_;
  // validateMappingKeys reports the first mapping in document order with a duplicate key; mappings
  // close children first, so the earliest failure seen so far is kept.
  bool with_checks_;
  yamlkeys::MappingKeyCheck key_check_;
  size_t keys_order_ = SIZE_MAX;
  base::Status keys_;
  // Places in document order: of the root collection's content nodes (each one's subtree runs up to
  // the next), and of the anchors and aliases met, with their names.
  std::vector<size_t> root_content_order_;
  std::vector<std::pair<size_t, std::string>> anchor_marks_;
  std::vector<std::pair<size_t, std::string>> alias_marks_;
  std::vector<Frame> stack_;
  std::vector<YAMLNodePtr> items_;
  std::vector<YAMLNodePtr> documents_;
  std::unordered_map<std::string, YAMLNodePtr> anchors_;
  size_t nodes_ = 0;
  size_t last_end_ = 0;
  YAMLNode* prev_owner_ = nullptr;  // node whose source text ended last
  bool owner_line_open_ = false;     // no line break read since it ended
  std::vector<std::string> pending_;  // comment lines ("" for a blank line) waiting for the next node
  std::string TakePending();
  Error failure_;
  YAMLSectionSink* sink_;
  std::vector<Settling> settling_;
  // With a sink, every anchored node: an alias anywhere later may need it after its item is dropped.
  std::vector<YAMLNodePtr> anchored_;

 public:
  std::vector<YAMLNodePtr> TakeAnchored() { return std::move(anchored_); }
};

bool Builder::AtTopLevelValue() const {
  return sink_ && documents_.empty() && stack_.size() == 2 && stack_[1].node->kind == YAMLKind::kMapping &&
         (items_.size() - stack_[1].first) % 2 == 1;
}

void Builder::Finished() {
  if (!sink_ || !documents_.empty() || stack_.empty()) return;
  const Frame& f = stack_.back();
  if (f.streamed) {
    settling_.push_back({std::move(items_.back()), nullptr});
    items_.pop_back();
    return;
  }
  if (stack_.size() == 2 && f.node->kind == YAMLKind::kMapping && items_.size() > f.first &&
      (items_.size() - f.first) % 2 == 0) {
    settling_.push_back({items_[items_.size() - 2], items_.back()});
  }
}

void Builder::Owner(YAMLNode* node) {
  prev_owner_ = node;
  owner_line_open_ = true;
  if (!settling_.empty()) Settle();
}

void Builder::Settle() {
  for (auto& s : settling_) {
    if (failure_) break;
    base::Status st = s.second ? sink_->Pair(s.first, s.second) : sink_->Item(std::move(s.first));
    if (!st.ok()) failure_ = st.error();
  }
  settling_.clear();
}

// Reads the source between the last token and `until`: a comment on the line where the last token
// ended belongs to that token's node; other comment lines and blank lines go to the next node's head.
// Anchors and tags in the gap are skipped, since their names may hold '#'.
void Builder::ScanGap(size_t until, YAMLNode* next) {
  if (until > input_.size()) until = input_.size();
  size_t pos = last_end_;
  bool on_prev_line = prev_owner_ != nullptr && owner_line_open_ && pos > 0;
  bool line_has_text = false;
  bool line_has_comment = false;
  // The text starts after a byte order mark, if any.
  const size_t text_start = input_.starts_with("\xef\xbb\xbf") ? 3 : 0;
  auto after_space = [&](size_t at) { return at <= text_start || IsSpace(input_[at - 1]) || BreakBefore(input_, at); };
  // a whole line is in view
  bool line_started = !on_prev_line && (pos <= text_start || BreakBefore(input_, pos));
  while (pos < until) {
    char c = input_[pos];
    if (size_t n = BreakAt(input_, pos)) {
      if (!on_prev_line && line_started && !line_has_text && !line_has_comment) pending_.emplace_back();
      on_prev_line = false;
      line_started = true;
      line_has_text = false;
      line_has_comment = false;
      pos = std::min(pos + n, until);
      continue;
    }
    if (c == '#' && after_space(pos)) {
      size_t eol = LineEnd(input_, pos);
      std::string_view text = input_.substr(pos, eol - pos);
      if (on_prev_line) {
        std::string line = prev_owner_->comments.line();
        // A flow collection over several lines may have one after its opening bracket and one after
        // its closing one: both are on its lines, so they stay on one, as they would read back.
        if (!line.empty()) line += (prev_owner_->style & yamlstyle::kFlow) ? " " : "\n";
        line += text;
        prev_owner_->comments.set_line(std::move(line));
      } else {
        pending_.emplace_back(text);
      }
      line_has_comment = true;
      pos = eol;
      continue;
    }
    if ((c == '&' || c == '!') && (after_space(pos) || std::strchr("[{,-?:", input_[pos - 1]))) {
      if (c == '!' && pos + 1 < until && input_[pos + 1] == '<') {
        while (pos < until && input_[pos] != '>') pos++;
      } else {
        while (pos < until && !IsSpace(input_[pos])) pos++;
      }
      line_has_text = true;
      continue;
    }
    if (c != ' ' && c != '\t') line_has_text = true;
    pos++;
  }
  if (pos > last_end_) last_end_ = pos;
  owner_line_open_ = on_prev_line;
  if (next && !pending_.empty()) {
    std::string head = TakePending();
    if (!next->comments.head().empty()) head = next->comments.head() + "\n" + head;
    next->comments.set_head(std::move(head));
  }
}

Builder::BlockHeader Builder::ReadBlockHeader(size_t start) const {
  BlockHeader h;
  size_t i = start;
  auto skip_blanks = [&] {
    while (i < input_.size()) {
      if (input_[i] == ' ' || input_[i] == '\t') {
        i++;
      } else if (size_t n = BreakAt(input_, i)) {
        i += n;
      } else {
        break;
      }
    }
  };
  // The anchor and tag before the indicator; their names may hold '|', '>' or '#'.
  skip_blanks();
  while (i < input_.size() && (input_[i] == '&' || input_[i] == '!')) {
    while (i < input_.size() && !IsSpace(input_[i])) i++;
    skip_blanks();
  }
  if (i >= input_.size() || (input_[i] != '|' && input_[i] != '>')) return h;
  h.found = true;
  i++;
  for (; i < input_.size() && (input_[i] == '-' || input_[i] == '+' || (input_[i] >= '1' && input_[i] <= '9')); i++) {
    if (input_[i] == '+') h.keeps_breaks = true;
  }
  size_t gap = i;
  while (i < input_.size() && (input_[i] == ' ' || input_[i] == '\t')) i++;
  if (i > gap && i < input_.size() && input_[i] == '#') h.comment = i;
  h.line_end = LineEnd(input_, i);
  return h;
}

void Builder::HeaderComment(YAMLNode& node, const BlockHeader& header) const {
  if (header.comment == std::string_view::npos) return;
  node.comments.set_line(std::string(input_.substr(header.comment, header.line_end - header.comment)));
}

// libyaml's end mark of a block scalar runs over the blank lines after its text and into the next
// line's indentation. Unless the scalar keeps its trailing breaks ("+"), those lines are no part of
// its value: they are blank lines above the next node, and are kept as such. Where its last line of
// text cannot be told for certain, the blank lines stay the scalar's, and the text from the last line
// break on belongs to the next node (a comment there is no comment on the scalar's line).
size_t Builder::BlockScalarEnd(const YAMLNode& node, const BlockHeader& header, size_t start, size_t end) const {
  while (end > start && (input_[end - 1] == ' ' || input_[end - 1] == '\t')) end--;
  end -= std::min(end - start, BreakBefore(input_, end));
  const std::string& v = node.value;
  if (!header.found || header.keeps_breaks || v.empty() || header.line_end >= end) return end;
  size_t body = header.line_end + BreakAt(input_, header.line_end);
  if (node.style & yamlstyle::kLiteral) {
    // A literal's value holds one line break for each of its lines (LS and PS as they are, every
    // other kind as LF), the last one's left out when it is stripped ("-").
    size_t breaks = 0;
    for (size_t i = LineEnd(v, 0); i < v.size(); i = LineEnd(v, i + BreakAt(v, i))) breaks++;
    size_t lines = BreakBefore(v, v.size()) ? breaks : breaks + 1;
    size_t pos = body;
    for (size_t line = 1;; line++) {
      pos = std::min(LineEnd(input_, pos), end);
      if (line == lines) return pos;
      if (pos >= end) return end;
      pos += BreakAt(input_, pos);
    }
  }
  // A folded text's lines are joined, so they cannot be counted from its value; its last line ends
  // at the last character that is no space, if the value ends in one too.
  std::string_view text = v;
  while (size_t n = BreakBefore(text, text.size())) text.remove_suffix(n);
  if (text.empty() || text.back() == ' ' || text.back() == '\t') return end;
  size_t pos = end;
  while (pos > body) {
    if (input_[pos - 1] == ' ' || input_[pos - 1] == '\t') {
      pos--;
    } else if (size_t n = BreakBefore(input_, pos)) {
      pos -= std::min(pos - body, n);
    } else {
      break;
    }
  }
  return pos;
}

// Comment lines joined by line breaks, blank lines as empty lines; blank lines alone are kept as that
// many line breaks.
std::string Builder::TakePending() {
  std::string out;
  bool only_blank = true;
  for (const auto& l : pending_) only_blank = only_blank && l.empty();
  if (only_blank) {
    out.assign(pending_.size(), '\n');
  } else {
    for (size_t i = 0; i < pending_.size(); i++) {
      if (i) out += "\n";
      out += pending_[i];
    }
  }
  pending_.clear();
  return out;
}

// Comments after the last node of a document become the foot comment of its root.
void Builder::FinishDocument(size_t until) {
  if (documents_.empty() || documents_.back()->content.empty() || !documents_.back()->content[0]) return;
  ScanGap(until, nullptr);
  if (!settling_.empty()) Settle();
  std::string foot = TakePending();
  size_t first = foot.find_first_not_of('\n');
  size_t last = foot.find_last_not_of('\n');
  documents_.back()->content[0]->comments.set_foot(first == std::string::npos ? "" : foot.substr(first, last - first + 1));
}

YAMLNodePtr Builder::NewNode(YAMLKind kind, bool kept) {
  // Room for a node with its shared pointer's count and allocator, whatever their layout.
  constexpr size_t kRoom = 4 * sizeof(YAMLNode);
  NodeBlock*& block = kept ? kept_block_ : block_;
  if (!block || !block->HasRoom(kRoom)) {
    // A node takes about 128 bytes and comes of some 20 bytes of text; the first block of a short text
    // holds what its text makes, with room for the allocator's slack.
    size_t bytes = NodeBlock::kBytes;
    if (!block) bytes = std::clamp(input_.size() * 8 + 2 * kRoom, NodeBlock::kSmallestBytes, NodeBlock::kBytes);
    if (block) block->Release();
    block = NodeBlock::Create(bytes);
  }
  auto node = std::allocate_shared<YAMLNode>(BlockAllocator<YAMLNode>(block));
  node->kind = kind;
  return node;
}

bool Builder::Add(YAMLNode& node, const yaml_mark_t& mark) {
  if (++nodes_ > kMaxYAMLNodes) {
    Fail(fmt::format("document exceeds the limit of {} nodes", kMaxYAMLNodes));
    return false;
  }
  node.line = static_cast<int>(mark.line) + 1;
  node.column = static_cast<int>(mark.column) + 1;
  if (with_checks_ && documents_.empty()) {
    if (stack_.size() == 2) root_content_order_.push_back(nodes_);
    if (!node.anchor.empty()) anchor_marks_.emplace_back(nodes_, node.anchor.str());
    if (node.kind == YAMLKind::kAlias) alias_marks_.emplace_back(nodes_, node.value);
  }
  return true;
}

std::vector<YAMLAnchorNames> Builder::ContentAnchors() const {
  std::vector<YAMLAnchorNames> out(root_content_order_.size());
  auto owner = [&](size_t order) -> YAMLAnchorNames* {
    auto next = std::upper_bound(root_content_order_.begin(), root_content_order_.end(), order);
    if (next == root_content_order_.begin()) return nullptr;  // the root itself
    return &out[static_cast<size_t>(next - root_content_order_.begin()) - 1];
  };
  for (const auto& [order, name] : anchor_marks_) {
    if (YAMLAnchorNames* names = owner(order)) names->anchors.insert(name);
  }
  for (const auto& [order, name] : alias_marks_) {
    if (YAMLAnchorNames* names = owner(order)) names->aliases.insert(name);
  }
  return out;
}

// Hands a node to the innermost open collection; outside any, nothing holds it.
void Builder::Attach(YAMLNodePtr node) {
  if (!stack_.empty()) items_.push_back(std::move(node));
}

void Builder::Close(const Frame& frame) {
  auto first = items_.begin() + static_cast<std::ptrdiff_t>(frame.first);
  frame.node->content.reserve(static_cast<size_t>(items_.end() - first));
  frame.node->content.insert(frame.node->content.end(), std::make_move_iterator(first),
                             std::make_move_iterator(items_.end()));
  items_.erase(first, items_.end());
}

// The problem as libyaml words it. A construct that fails on a later line than it began (an unclosed
// quote, say) is reported where it began, as the proxy core reports it, with where it failed after.
Error Builder::ReaderError(const yaml_parser_t& parser) {
  if (parser.error == YAML_MEMORY_ERROR) return base::New("yaml: out of memory");
  std::string problem = parser.problem ? parser.problem : "syntax error";
  const yaml_mark_t& at = parser.problem_mark;
  if (parser.context && parser.context_mark.line != at.line) {
    const yaml_mark_t& from = parser.context_mark;
    return Errorf("yaml: line {}, column {}: {} {} (at line {}, column {})", from.line + 1, from.column + 1, problem,
                  parser.context, at.line + 1, at.column + 1);
  }
  if (parser.context) return Errorf("yaml: line {}, column {}: {} {}", at.line + 1, at.column + 1, problem, parser.context);
  return Errorf("yaml: line {}, column {}: {}", at.line + 1, at.column + 1, problem);
}

size_t Builder::Offset(const yaml_mark_t& mark) const {
  // libyaml takes a byte order mark off before it counts.
  size_t index = mark.index + (input_.starts_with("\xef\xbb\xbf") ? 1 : 0);
  if (char_offsets_.empty()) return std::min(index, input_.size());
  size_t k = index / kOffsetStep;
  if (k >= char_offsets_.size()) return input_.size();
  size_t at = char_offsets_[k];
  for (size_t n = index % kOffsetStep; n > 0 && at < input_.size(); n--) {
    at++;
    while (at < input_.size() && (static_cast<unsigned char>(input_[at]) & 0xC0) == 0x80) at++;
  }
  return at;
}

// YAML is printable Unicode text. Refusing anything else here names the line, which libyaml's own
// check does not, and lets the marks be mapped to bytes without further checks.
base::Status Builder::CheckText() {
  int line = 1;
  bool ascii = true;
  for (size_t i = 0; i < input_.size();) {
    // Printable ASCII is nearly all of a profile; only other bytes need decoding. Eight bytes are
    // passed at once when none is below 0x20 or above 0x7E.
    constexpr uint64_t kOnes = 0x0101010101010101ULL, kHighs = 0x8080808080808080ULL;
    if (i + 8 <= input_.size()) {
      uint64_t w;
      std::memcpy(&w, input_.data() + i, 8);
      uint64_t below = (w - kOnes * 0x20) & ~w & kHighs;
      uint64_t above = ((w + kOnes * (127 - 0x7E)) | w) & kHighs;
      if ((below | above) == 0) {
        i += 8;
        continue;
      }
    }
    unsigned char c = static_cast<unsigned char>(input_[i]);
    if (c >= 0x20 && c < 0x7F) {
      i++;
      continue;
    }
    char32_t r;
    size_t n = yamlchars::DecodeRune(input_, i, &r);
    if (n == 0) return Errorf("yaml: line {}: invalid UTF-8 byte sequence", line);
    if (!yamlchars::Printable(r) && !(r == 0xFEFF && i == 0)) {
      return Errorf("yaml: line {}: control characters are not allowed", line);
    }
    if (r == '\n') line++;
    ascii = ascii && n == 1;
    i += n;
  }
  if (ascii) return {};
  size_t chars = 0;
  for (size_t i = 0; i < input_.size(); i++) {
    if ((static_cast<unsigned char>(input_[i]) & 0xC0) == 0x80) continue;
    if (chars % kOffsetStep == 0) char_offsets_.push_back(i);
    chars++;
  }
  return {};
}

Result<std::vector<YAMLNodePtr>> Builder::Run(size_t max_documents) {
  if (input_.size() > kMaxYAMLInputBytes) {
    return Errorf("yaml: input of {} bytes exceeds the limit of {} bytes", input_.size(), kMaxYAMLInputBytes);
  }
  if (base::Status st = CheckText(); !st.ok()) return st.error();

  yaml_parser_t parser;
  if (!yaml_parser_initialize(&parser)) return base::New("yaml: cannot create the reader");
  struct ParserGuard {
    yaml_parser_t* p;
    ~ParserGuard() { yaml_parser_delete(p); }
  } parser_guard{&parser};
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(input_.data()), input_.size());

  if (input_.starts_with("\xef\xbb\xbf")) last_end_ = 3;  // the byte order mark is no text
  YAMLNodePtr doc;
  bool done = false;
  while (!done) {
    yaml_event_t ev;
    if (!yaml_parser_parse(&parser, &ev)) return ReaderError(parser);
    struct EventGuard {
      yaml_event_t* e;
      ~EventGuard() { yaml_event_delete(e); }
    } guard{&ev};
    const yaml_mark_t& start = ev.start_mark;
    switch (ev.type) {
      case YAML_NO_EVENT:
      case YAML_STREAM_START_EVENT:
        break;
      case YAML_STREAM_END_EVENT:
        FinishDocument(input_.size());
        done = true;
        break;
      case YAML_DOCUMENT_START_EVENT: {
        if (!documents_.empty()) {
          FinishDocument(Offset(start));
          if (documents_.size() >= max_documents) {
            done = true;
            break;
          }
        }
        doc = NewNode(YAMLKind::kDocument);
        doc->line = static_cast<int>(start.line) + 1;
        anchors_.clear();
        anchored_open_ = 0;
        prev_owner_ = nullptr;
        if (!ev.data.document_start.implicit) last_end_ = Offset(ev.end_mark);
        stack_.push_back({doc.get(), items_.size(), nodes_});
        break;
      }
      case YAML_DOCUMENT_END_EVENT:
        while (!stack_.empty()) {
          Close(stack_.back());
          stack_.pop_back();
        }
        documents_.push_back(doc);
        doc.reset();
        break;
      case YAML_MAPPING_START_EVENT:
      case YAML_SEQUENCE_START_EVENT: {
        bool mapping = ev.type == YAML_MAPPING_START_EVENT;
        if (stack_.size() > static_cast<size_t>(kMaxYAMLDepth)) {
          return Fail(fmt::format("line {}: nesting exceeds the limit of {} levels", start.line + 1, kMaxYAMLDepth));
        }
        const unsigned char* anchor = mapping ? ev.data.mapping_start.anchor : ev.data.sequence_start.anchor;
        const unsigned char* tag = mapping ? ev.data.mapping_start.tag : ev.data.sequence_start.tag;
        bool flow = mapping ? ev.data.mapping_start.style == YAML_FLOW_MAPPING_STYLE
                            : ev.data.sequence_start.style == YAML_FLOW_SEQUENCE_STYLE;
        auto node = NewNode(mapping ? YAMLKind::kMapping : YAMLKind::kSequence, Kept(anchor));
        node->tag = mapping ? kMapTag : kSeqTag;
        if (flow) node->style |= yamlstyle::kFlow;
        if (tag) {
          node->tag = ShortTag(tag);
          node->style |= yamlstyle::kTagged;
        }
        ScanGap(Offset(start), node.get());
        if (anchor) {
          node->anchor = Text(anchor);
          anchors_[node->anchor] = node;
          if (sink_) anchored_.push_back(node);
        }
        if (!Add(*node, start)) return failure_;
        if (flow) {
          // The event starts at the node's anchor or tag, if any; the text up to its bracket holds
          // no comment.
          last_end_ = std::max(last_end_, Offset(ev.end_mark));
          Owner(node.get());
        }
        // A top-level block sequence may go to the sink an item at a time; one with an anchor or a tag
        // is kept whole, since an alias to it must find its items.
        bool streamed = !mapping && !(node->style & (yamlstyle::kFlow | yamlstyle::kTagged)) &&
                        node->anchor.empty() && AtTopLevelValue() && sink_->Stream(items_.back(), node);
        YAMLNode* open = node.get();
        bool anchored = sink_ && !open->anchor.empty();
        if (anchored) anchored_open_++;
        Attach(std::move(node));
        stack_.push_back({open, items_.size(), nodes_, streamed, anchored});
        break;
      }
      case YAML_MAPPING_END_EVENT:
      case YAML_SEQUENCE_END_EVENT: {
        if (stack_.empty()) break;
        YAMLNode* node = stack_.back().node;
        size_t order = stack_.back().order;
        if (stack_.back().anchored) anchored_open_--;
        // libyaml gives every key a value, an empty scalar where none is written; a key left
        // without one would be a fault of ours, named at the key.
        if (node->kind == YAMLKind::kMapping && (items_.size() - stack_.back().first) % 2 != 0) {
          const YAMLNodePtr& key = items_.back();
          return Fail(fmt::format("line {}: mapping with a key and no value", key ? key->line : node->line));
        }
        Close(stack_.back());
        stack_.pop_back();
        if (with_checks_ && node->kind == YAMLKind::kMapping && documents_.empty() && order < keys_order_) {
          if (base::Status st = key_check_.Check(*node); !st.ok()) {
            keys_order_ = order;
            keys_ = std::move(st);
          }
        }
        if (node->style & yamlstyle::kFlow) {
          ScanGap(Offset(start), nullptr);
          pending_.clear();  // comments inside a flow collection before its end are not kept
          last_end_ = std::max(last_end_, Offset(ev.end_mark));
          Owner(node);
        }
        Finished();
        break;
      }
      case YAML_SCALAR_EVENT: {
        const auto& sc = ev.data.scalar;
        auto node = NewNode(YAMLKind::kScalar, Kept(sc.anchor));
        node->value.assign(reinterpret_cast<const char*>(sc.value), sc.length);
        switch (sc.style) {
          case YAML_SINGLE_QUOTED_SCALAR_STYLE:
            node->style |= yamlstyle::kSingleQuoted;
            break;
          case YAML_DOUBLE_QUOTED_SCALAR_STYLE:
            node->style |= yamlstyle::kDoubleQuoted;
            break;
          case YAML_LITERAL_SCALAR_STYLE:
            node->style |= yamlstyle::kLiteral;
            break;
          case YAML_FOLDED_SCALAR_STYLE:
            node->style |= yamlstyle::kFolded;
            break;
          default:
            break;
        }
        bool plain = sc.style == YAML_PLAIN_SCALAR_STYLE || sc.style == YAML_ANY_SCALAR_STYLE;
        bool block = sc.style == YAML_LITERAL_SCALAR_STYLE || sc.style == YAML_FOLDED_SCALAR_STYLE;
        if (sc.tag) {
          node->tag = ShortTag(sc.tag);
          node->style |= yamlstyle::kTagged;
        } else if (plain) {
          node->tag = resolvePlainScalarTag(node->value);
        } else {
          node->tag = kStrTag;
        }
        // A value left out is an empty scalar at the end of what came before it (the ':' of a block
        // mapping or the '-' of an item, for one); an explicit key with no ':' would put it on a
        // later line. It stands where its key stands. On the line where the text before it ended, it
        // takes the comment after it, as any node does; elsewhere the text around it is left to the
        // nodes around it. A sequence's item left out stands right after its '-', which is its own:
        // it takes the lines above and the comment after it, as a written item does.
        bool absent = plain && !sc.tag && !sc.anchor && sc.length == 0 && start.index == ev.end_mark.index;
        size_t at = Offset(start);
        bool item = !stack_.empty() && stack_.back().node->kind == YAMLKind::kSequence;
        bool owns = !absent || item || (at >= last_end_ && !HasBreak(input_.substr(last_end_, at - last_end_)));
        if (owns) ScanGap(at, node.get());
        if (sc.anchor) {
          node->anchor = Text(sc.anchor);
          anchors_[node->anchor] = node;
          if (sink_) anchored_.push_back(node);
        }
        if (!Add(*node, start)) return failure_;
        if (absent && !stack_.empty() && stack_.back().node->kind == YAMLKind::kMapping &&
            (items_.size() - stack_.back().first) % 2 == 1 && items_.back() && items_.back()->line < node->line) {
          node->line = items_.back()->line;
          node->column = items_.back()->column;
        }
        size_t end = Offset(ev.end_mark);
        if (block) {
          BlockHeader header = ReadBlockHeader(Offset(start));
          HeaderComment(*node, header);
          end = BlockScalarEnd(*node, header, Offset(start), end);
        }
        if (owns) {
          last_end_ = std::max(last_end_, end);
          Owner(node.get());
        }
        Attach(std::move(node));
        Finished();
        break;
      }
      case YAML_ALIAS_EVENT: {
        auto node = NewNode(YAMLKind::kAlias, Kept(nullptr));
        node->value = Text(ev.data.alias.anchor);
        auto it = anchors_.find(node->value);
        if (it == anchors_.end()) {
          return Fail(fmt::format("line {}: unknown anchor '{}' referenced", start.line + 1, node->value));
        }
        node->alias = it->second;
        ScanGap(Offset(start), node.get());
        if (!Add(*node, start)) return failure_;
        last_end_ = std::max(last_end_, Offset(ev.end_mark));
        Owner(node.get());
        Attach(std::move(node));
        Finished();
        break;
      }
    }
    if (failure_) return failure_;
  }
  return std::move(documents_);
}

}  // namespace

Result<std::vector<YAMLNodePtr>> decodeYAMLDocuments(std::string_view bytes, size_t max_documents) {
  Builder b(bytes, false);
  return b.Run(max_documents);
}

namespace {

Result<YAMLMappingRead> ReadSingleMapping(std::string_view bytes, bool with_checks, YAMLSectionSink* sink = nullptr) {
  Builder b(bytes, with_checks, sink);
  auto docs = b.Run(2);
  if (!docs.ok()) return docs.error();
  if (docs->empty()) return base::New("profile is empty");
  if (docs->size() > 1) return base::New("multiple YAML documents are not supported");
  const YAMLNodePtr& doc = (*docs)[0];
  if (doc->content.size() != 1 || !doc->content[0] || doc->content[0]->kind != YAMLKind::kMapping) {
    return base::New("top-level YAML must be a mapping");
  }
  return YAMLMappingRead{doc->content[0], b.Keys(),
                         with_checks && !sink ? b.ContentAnchors() : std::vector<YAMLAnchorNames>{},
                         b.TakeAnchored()};
}

}  // namespace

Result<YAMLNodePtr> decodeSingleYAMLMapping(std::string_view bytes) {
  auto read = ReadSingleMapping(bytes, false);
  if (!read.ok()) return read.error();
  return std::move(read->root);
}

Result<YAMLMappingRead> decodeSingleYAMLMappingCheckingKeys(std::string_view bytes) {
  return ReadSingleMapping(bytes, true);
}

Result<YAMLMappingRead> decodeSingleYAMLMappingStreaming(std::string_view bytes, YAMLSectionSink& sink) {
  return ReadSingleMapping(bytes, true, &sink);
}

}  // namespace nimbrel::yaml
