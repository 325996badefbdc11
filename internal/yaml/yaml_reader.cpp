// The reader: libfyaml's event parser feeding our own tree builder.
//
// libfyaml resolves no implicit tags, checks neither duplicate keys nor limits we can rely on, and its
// comment support attaches comments only partly; so the builder resolves tags itself, bounds depth and
// node count, checks aliases, and takes comments straight from the source text between tokens.
#include <libfyaml.h>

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

struct ParserDeleter {
  void operator()(fy_parser* p) const { fy_parser_destroy(p); }
};
struct DiagDeleter {
  void operator()(fy_diag* d) const { fy_diag_unref(d); }
};

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string ShortTag(fy_token* tag_token) {
  const char* handle = fy_tag_token_handle0(tag_token);
  const char* suffix = fy_tag_token_suffix0(tag_token);
  std::string h = handle ? handle : "";
  std::string s = suffix ? suffix : "";
  constexpr std::string_view kLong = "tag:yaml.org,2002:";
  if (h == "!!") return "!!" + s;
  if (h.empty() && s.starts_with(kLong)) return "!!" + s.substr(kLong.size());
  return h + s;
}

// The value of a single-quoted scalar from its source between the quotes: '' is a quote; a line
// break folds into a space, or into as many line breaks as there are empty lines after it; white space
// around breaks is dropped.
std::string SingleQuotedValue(std::string_view body) {
  std::vector<std::string_view> lines;
  size_t begin = 0;
  while (true) {
    size_t nl = body.find('\n', begin);
    std::string_view line = body.substr(begin, nl == std::string_view::npos ? std::string_view::npos : nl - begin);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    begin = nl + 1;
  }
  auto trim_right = [](std::string_view s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
  };
  auto trim_left = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    return s;
  };
  std::string folded;
  size_t empties = 0;
  for (size_t i = 0; i < lines.size(); i++) {
    std::string_view line = lines[i];
    bool first = i == 0, last = i + 1 == lines.size();
    if (!first) line = trim_left(line);
    if (!last) line = trim_right(line);
    if (first) {
      folded.append(line);
      continue;
    }
    if (line.empty() && !last) {
      empties++;
      continue;
    }
    if (empties == 0) {
      folded.push_back(' ');
    } else {
      folded.append(empties, '\n');
    }
    empties = 0;
    folded.append(line);
  }
  std::string out;
  out.reserve(folded.size());
  for (size_t i = 0; i < folded.size(); i++) {
    out.push_back(folded[i]);
    if (folded[i] == '\'' && i + 1 < folded.size() && folded[i + 1] == '\'') i++;
  }
  return out;
}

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

  Error ReaderError();
  static void DiagOutput(fy_diag*, void* user, const char* buf, size_t len);
  std::string diag_text_;
  Error Fail(std::string message) {
    if (!failure_) failure_ = base::New("yaml: " + std::move(message));
    return failure_;
  }
  bool Add(YAMLNode& node, const fy_mark* mark);
  void Attach(YAMLNodePtr node);
  void Close(const Frame& frame);
  void FinishDocument(size_t until);
  void ScanGap(size_t until, YAMLNode* next);
  size_t QuotedEnd(size_t start, bool double_quoted) const;
  bool BlockTextFromSource(std::string_view value, size_t start) const;

  // With a sink, nodes that will outlive their items (anchored ones and what they hold) come from
  // blocks of their own: kept among dropped nodes, each would hold a whole block.
  YAMLNodePtr NewNode(YAMLKind kind, bool kept = false);
  bool Kept(fy_event* ev) const { return sink_ && (anchored_open_ > 0 || fy_event_get_anchor_token(ev)); }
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

// The end of a quoted scalar that starts at `start` (libfyaml's end marks of quoted scalars do not
// always cover the closing quote).
size_t Builder::QuotedEnd(size_t start, bool double_quoted) const {
  size_t i = start + 1;
  while (i < input_.size()) {
    char c = input_[i];
    if (double_quoted) {
      if (c == '\\') {
        i += 2;
        continue;
      }
      if (c == '"') return i + 1;
    } else if (c == '\'') {
      if (i + 1 < input_.size() && input_[i + 1] == '\'') {
        i += 2;
        continue;
      }
      return i + 1;
    }
    i++;
  }
  return input_.size();
}

// libfyaml 0.7 can hand out unwritten memory as the text of a folded scalar whose lines are oddly
// indented. Every word of a block scalar's text must therefore appear, in order, in the source after
// the scalar's start; anything else is refused rather than passed on.
bool Builder::BlockTextFromSource(std::string_view value, size_t start) const {
  size_t at = start;
  size_t i = 0;
  while (i < value.size()) {
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t' || value[i] == '\n')) i++;
    size_t j = i;
    while (j < value.size() && value[j] != ' ' && value[j] != '\t' && value[j] != '\n') j++;
    if (j == i) break;
    size_t found = input_.find(value.substr(i, j - i), at);
    if (found == std::string_view::npos) return false;
    at = found + (j - i);
    i = j;
  }
  return true;
}

// Reads the source between the last token and `until`: a comment on the line where the last token
// ended belongs to that token's node; other comment lines and blank lines go to the next node's head.
// Anchors and tags in the gap are skipped, since their names may hold '#'.
void Builder::ScanGap(size_t until, YAMLNode* next) {
  if (until > input_.size()) until = input_.size();
  size_t pos = last_end_;
  bool on_prev_line = prev_owner_ != nullptr && pos > 0;
  bool line_has_text = false;
  bool line_has_comment = false;
  bool line_started = !on_prev_line;  // a whole line is in view
  while (pos < until) {
    char c = input_[pos];
    if (c == '\n' || c == '\r') {
      if (c == '\r' && pos + 1 < until && input_[pos + 1] == '\n') pos++;
      if (!on_prev_line && line_started && !line_has_text && !line_has_comment) pending_.emplace_back();
      on_prev_line = false;
      line_started = true;
      line_has_text = false;
      line_has_comment = false;
      pos++;
      continue;
    }
    if (c == '#' && (pos == 0 || IsSpace(input_[pos - 1]))) {
      size_t eol = pos;
      while (eol < input_.size() && input_[eol] != '\n' && input_[eol] != '\r') eol++;
      std::string_view text = input_.substr(pos, eol - pos);
      if (on_prev_line) {
        std::string line = prev_owner_->comments.line();
        if (!line.empty()) line += "\n";
        line += text;
        prev_owner_->comments.set_line(std::move(line));
      } else {
        pending_.emplace_back(text);
      }
      line_has_comment = true;
      pos = eol;
      continue;
    }
    if ((c == '&' || c == '!') && (pos == 0 || IsSpace(input_[pos - 1]) || std::strchr("[{,-?:", input_[pos - 1]))) {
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
  if (next && !pending_.empty()) {
    std::string head = TakePending();
    if (!next->comments.head().empty()) head = next->comments.head() + "\n" + head;
    next->comments.set_head(std::move(head));
  }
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

bool Builder::Add(YAMLNode& node, const fy_mark* mark) {
  if (++nodes_ > kMaxYAMLNodes) {
    Fail(fmt::format("document exceeds the limit of {} nodes", kMaxYAMLNodes));
    return false;
  }
  if (mark) {
    node.line = mark->line + 1;
    node.column = mark->column + 1;
  }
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

// libfyaml reports "<input>:<line>:<column>: error: <message>" through the diagnostic output (its
// collected-error list leaks on release, so it is not used); the first error line is kept.
void Builder::DiagOutput(fy_diag*, void* user, const char* buf, size_t len) {
  auto* self = static_cast<Builder*>(user);
  if (!self->diag_text_.empty()) return;
  std::string_view chunk(buf, len);
  size_t at = chunk.find(": error: ");
  if (at == std::string_view::npos) return;
  std::string_view msg = chunk.substr(at + 9);
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r')) msg.remove_suffix(1);
  // Position: the two numbers before ": error: ".
  std::string_view head = chunk.substr(0, at);
  size_t c2 = head.rfind(':');
  size_t c1 = c2 == std::string_view::npos ? std::string_view::npos : head.rfind(':', c2 - 1);
  if (c1 != std::string_view::npos) {
    self->diag_text_ = fmt::format("yaml: line {}, column {}: {}", head.substr(c1 + 1, c2 - c1 - 1),
                                   head.substr(c2 + 1), msg);
  } else {
    self->diag_text_ = fmt::format("yaml: {}", msg);
  }
}

Error Builder::ReaderError() {
  if (!diag_text_.empty()) return base::New(diag_text_);
  return base::New("yaml: syntax error");
}

Result<std::vector<YAMLNodePtr>> Builder::Run(size_t max_documents) {
  if (input_.size() > kMaxYAMLInputBytes) {
    return Errorf("yaml: input of {} bytes exceeds the limit of {} bytes", input_.size(), kMaxYAMLInputBytes);
  }
  // YAML is printable Unicode text. libfyaml loops forever on some invalid sequences and misreads
  // NUL, so both are refused before it sees them.
  {
    int line = 1;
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
      i += n;
    }
  }
  fy_diag_cfg dcfg;
  fy_diag_cfg_default(&dcfg);
  dcfg.fp = nullptr;
  dcfg.output_fn = &Builder::DiagOutput;
  dcfg.user = this;
  dcfg.level = FYET_ERROR;
  dcfg.colorize = false;
  dcfg.show_source = false;
  dcfg.show_position = true;
  dcfg.show_type = false;
  dcfg.show_module = false;
  std::unique_ptr<fy_diag, DiagDeleter> diag(fy_diag_create(&dcfg));
  if (!diag) return base::New("yaml: cannot create the reader");

  fy_parse_cfg cfg{};
  cfg.flags = static_cast<fy_parse_cfg_flags>(FYPCF_QUIET | FYPCF_DEFAULT_VERSION_1_2 | FYPCF_JSON_NONE);
  cfg.diag = diag.get();
  std::unique_ptr<fy_parser, ParserDeleter> parser(fy_parser_create(&cfg));
  if (!parser) return base::New("yaml: cannot create the reader");
  // An empty string is a valid (empty) stream; libfyaml wants a non-null buffer.
  static const char kEmpty[] = "";
  if (fy_parser_set_string(parser.get(), input_.empty() ? kEmpty : input_.data(), input_.size()) != 0) {
    return base::New("yaml: cannot read the input");
  }

  YAMLNodePtr doc;
  bool done = false;
  while (!done) {
    fy_event* ev = fy_parser_parse(parser.get());
    if (!ev) {
      if (fy_parser_get_stream_error(parser.get())) return ReaderError();
      break;
    }
    struct EventGuard {
      fy_parser* p;
      fy_event* e;
      ~EventGuard() { fy_parser_event_free(p, e); }
    } guard{parser.get(), ev};
    const fy_mark* start = fy_event_start_mark(ev);
    switch (ev->type) {
      case FYET_NONE:
      case FYET_STREAM_START:
        break;
      case FYET_STREAM_END:
        FinishDocument(input_.size());
        done = true;
        break;
      case FYET_DOCUMENT_START: {
        if (!documents_.empty()) {
          FinishDocument(start ? start->input_pos : last_end_);
          if (documents_.size() >= max_documents) {
            done = true;
            break;
          }
        }
        doc = NewNode(YAMLKind::kDocument);
        if (start) doc->line = start->line + 1;
        anchors_.clear();
        anchored_open_ = 0;
        prev_owner_ = nullptr;
        if (const fy_mark* end = fy_event_end_mark(ev); end && !ev->document_start.implicit) {
          last_end_ = end->input_pos;
        }
        stack_.push_back({doc.get(), items_.size(), nodes_});
        break;
      }
      case FYET_DOCUMENT_END:
        while (!stack_.empty()) {
          Close(stack_.back());
          stack_.pop_back();
        }
        documents_.push_back(doc);
        doc.reset();
        break;
      case FYET_MAPPING_START:
      case FYET_SEQUENCE_START: {
        bool mapping = ev->type == FYET_MAPPING_START;
        if (stack_.size() > static_cast<size_t>(kMaxYAMLDepth)) {
          return Fail(fmt::format("line {}: nesting exceeds the limit of {} levels", start ? start->line + 1 : 0,
                                  kMaxYAMLDepth));
        }
        bool kept = Kept(ev);
        auto node = NewNode(mapping ? YAMLKind::kMapping : YAMLKind::kSequence, kept);
        node->tag = mapping ? kMapTag : kSeqTag;
        if (fy_event_get_node_style(ev) == FYNS_FLOW) node->style |= yamlstyle::kFlow;
        if (fy_token* t = fy_event_get_tag_token(ev)) {
          node->tag = ShortTag(t);
          node->style |= yamlstyle::kTagged;
        }
        if (start) ScanGap(start->input_pos, node.get());
        if (fy_token* a = fy_event_get_anchor_token(ev)) {
          size_t len = 0;
          const char* text = fy_token_get_text(a, &len);
          node->anchor = std::string_view(text ? text : "", text ? len : 0);
          anchors_[node->anchor] = node;
          if (sink_) anchored_.push_back(node);
        }
        if (!Add(*node, start)) return failure_;
        if (node->style & yamlstyle::kFlow) {
          if (start) last_end_ = std::max(last_end_, start->input_pos + 1);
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
      case FYET_MAPPING_END:
      case FYET_SEQUENCE_END: {
        if (stack_.empty()) break;
        YAMLNode* node = stack_.back().node;
        size_t order = stack_.back().order;
        if (stack_.back().anchored) anchored_open_--;
        Close(stack_.back());
        stack_.pop_back();
        if (node->kind == YAMLKind::kMapping && node->content.size() % 2 != 0) {
          return Fail("mapping with a key and no value");
        }
        if (with_checks_ && node->kind == YAMLKind::kMapping && documents_.empty() && order < keys_order_) {
          if (base::Status st = key_check_.Check(*node); !st.ok()) {
            keys_order_ = order;
            keys_ = std::move(st);
          }
        }
        if ((node->style & yamlstyle::kFlow) && start) {
          ScanGap(start->input_pos, nullptr);
          pending_.clear();  // comments inside a flow collection before its end are not kept
          last_end_ = std::max(last_end_, start->input_pos + 1);
          Owner(node);
        }
        Finished();
        break;
      }
      case FYET_SCALAR: {
        auto node = NewNode(YAMLKind::kScalar, Kept(ev));
        fy_token* value = fy_event_get_token(ev);
        size_t len = 0;
        const char* text = value ? fy_token_get_text(value, &len) : nullptr;
        node->value.assign(text ? text : "", text ? len : 0);
        enum fy_scalar_style ss = value ? fy_token_scalar_style(value) : FYSS_PLAIN;
        switch (ss) {
          case FYSS_SINGLE_QUOTED:
            node->style |= yamlstyle::kSingleQuoted;
            break;
          case FYSS_DOUBLE_QUOTED:
            node->style |= yamlstyle::kDoubleQuoted;
            break;
          case FYSS_LITERAL:
            node->style |= yamlstyle::kLiteral;
            break;
          case FYSS_FOLDED:
            node->style |= yamlstyle::kFolded;
            break;
          default:
            break;
        }
        if ((ss == FYSS_LITERAL || ss == FYSS_FOLDED) && start && !BlockTextFromSource(node->value, start->input_pos)) {
          return Fail(fmt::format("line {}: block scalar cannot be read", start->line + 1));
        }
        if (fy_token* t = fy_event_get_tag_token(ev)) {
          node->tag = ShortTag(t);
          node->style |= yamlstyle::kTagged;
        } else if (ss == FYSS_PLAIN || ss == FYSS_ANY) {
          node->tag = resolvePlainScalarTag(node->value);
        } else {
          node->tag = kStrTag;
        }
        // The start mark of a quoted scalar is inside its opening quote.
        size_t token_start = start ? start->input_pos : 0;
        bool quoted = ss == FYSS_DOUBLE_QUOTED || ss == FYSS_SINGLE_QUOTED;
        char quote = ss == FYSS_DOUBLE_QUOTED ? '"' : '\'';
        if (start && quoted && token_start > 0 && input_[token_start - 1] == quote) token_start--;
        if (start) ScanGap(token_start, node.get());
        if (fy_token* a = fy_event_get_anchor_token(ev)) {
          size_t alen = 0;
          const char* atext = fy_token_get_text(a, &alen);
          node->anchor = std::string_view(atext ? atext : "", atext ? alen : 0);
          anchors_[node->anchor] = node;
          if (sink_) anchored_.push_back(node);
        }
        if (!Add(*node, start)) return failure_;
        if (start && quoted && token_start < start->input_pos && node->column > 1) node->column--;
        // libfyaml 0.7 misreads runs of escaped quotes ('a''''b') and can then hand out text past
        // what it wrote; single-quoted scalars are simple enough to read from the source directly.
        if (start && ss == FYSS_SINGLE_QUOTED && input_[token_start] == '\'') {
          size_t end = QuotedEnd(token_start, false);
          std::string_view span = input_.substr(token_start, end - token_start);
          if (span.size() >= 2 && span.back() == '\'') node->value = SingleQuotedValue(span.substr(1, span.size() - 2));
        }
        if (start && value) {
          size_t end = start->input_pos;
          if (quoted) {
            end = QuotedEnd(token_start, ss == FYSS_DOUBLE_QUOTED);
          } else if (const fy_mark* em = fy_event_end_mark(ev)) {
            end = em->input_pos;
            // A plain scalar's end mark can run over the white space and line breaks after it.
            if (ss == FYSS_PLAIN || ss == FYSS_ANY) {
              while (end > start->input_pos && end <= input_.size() && IsSpace(input_[end - 1])) end--;
            }
          }
          last_end_ = std::max(last_end_, end);
          Owner(node.get());
        }
        Attach(std::move(node));
        Finished();
        break;
      }
      case FYET_ALIAS: {
        auto node = NewNode(YAMLKind::kAlias, Kept(ev));
        fy_token* a = fy_event_get_token(ev);
        size_t len = 0;
        const char* text = a ? fy_token_get_text(a, &len) : nullptr;
        node->value.assign(text ? text : "", text ? len : 0);
        auto it = anchors_.find(node->value);
        if (it == anchors_.end()) {
          return Fail(fmt::format("line {}: unknown anchor '{}' referenced", start ? start->line + 1 : 0, node->value));
        }
        node->alias = it->second;
        if (start) ScanGap(start->input_pos, node.get());
        if (!Add(*node, start)) return failure_;
        if (start) {
          const fy_mark* em = fy_event_end_mark(ev);
          last_end_ = std::max(last_end_, em ? em->input_pos : start->input_pos + 1 + len);
          Owner(node.get());
        }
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
