// The connections answer read as a stream of parser events, straight into compact records.
//
// A busy core lists tens of thousands of connections in one answer of tens of megabytes; a tree of
// it costs many times its size in small nodes. Here each connection's plain fields are taken as they
// come and its metadata object is written out at once as compact text. What the tree reading decides
// is kept: a repeated key counts with its last value, a value of the wrong kind fails only when it is
// the one that counts, and of several faults the one the field-by-field reading meets first is
// reported (the answer's totals before its list, the list's connections in order, each connection's
// fields in a fixed order).
#include <array>
#include <deque>
#include <iterator>
#include <functional>
#include <optional>

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/mihomo/api/api_request.h"
#include "internal/mihomo/api/connections_client.h"

namespace nimbrel::mihomo {

using base::Json;

namespace {

std::string Mismatch(std::string_view kind, std::string_view key, std::string_view type) {
  return fmt::format("json: cannot unmarshal {} into field \"{}\" of type {}", kind, key, type);
}

std::string NotObject(std::string_view kind, std::string_view what) {
  return fmt::format("json: cannot unmarshal {} into Go value of type {}", kind, what);
}

}  // namespace

// Writes a metadata object from parser events as the compact text base::Marshal makes of its tree,
// noting where the members the classifiers read lie. Keys repeated within one object would, in a
// tree, keep their first place and their last value: such an object is written as it came and made
// canonical through a tree at the end (rare: a core never repeats a key).
class metadataWriter {
 public:
  // `scratch` is where the text grows; the metadata gets a copy of exactly its size.
  metadataWriter(ConnectionMetadata& out, std::string& scratch) : out_(out), text_(scratch) {
    text_.clear();
    out_.text_.clear();
    out_.exact_ = true;
    for (auto& s : out_.spans_) s = {};
  }

  // Each returns true while the object is still open (false once its closing brace is written).
  bool StartContainer(bool object) {
    Separate();
    text_.push_back(object ? '{' : '[');
    levels_.push_back({object, true, hashes_.size()});
    return true;
  }
  bool EndContainer() {
    text_.push_back(levels_.back().object ? '}' : ']');
    hashes_.resize(levels_.back().hashesAt);
    levels_.pop_back();
    if (levels_.empty()) {
      Finish();
      return false;
    }
    return true;
  }
  void Key(const std::string& key) {
    Level& l = levels_.back();
    if (!l.first) text_.push_back(',');
    l.first = false;
    uint64_t h = std::hash<std::string_view>{}(key);
    for (size_t i = l.hashesAt; i < hashes_.size(); ++i) {
      if (hashes_[i] == h) repeated_ = true;
    }
    hashes_.push_back(h);
    base::AppendJsonString(text_, key);
    text_.push_back(':');
    afterKey_ = true;
    noted_ = -1;
    if (levels_.size() == 1) {
      for (size_t i = 0; i < std::size(ConnectionMetadata::kNoted); ++i) {
        if (key == ConnectionMetadata::kNoted[i]) noted_ = static_cast<int>(i);
      }
    }
  }
  void String(const std::string& v) {
    Separate();
    size_t at = text_.size() + 1;
    base::AppendJsonString(text_, v);
    if (noted_ >= 0) {
      size_t len = text_.size() - 1 - at;
      if (len != v.size()) out_.exact_ = false;  // escaped: the span is not the value
      out_.spans_[noted_] = {static_cast<uint32_t>(at), static_cast<uint32_t>(len)};
    }
  }
  void Raw(std::string_view v) {
    Separate();
    text_.append(v);
  }

 private:
  struct Level {
    bool object;
    bool first;
    size_t hashesAt;
  };
  // A value inside an array is preceded by a comma unless it is the first; a member's value follows
  // its key directly.
  void Separate() {
    if (afterKey_) {
      afterKey_ = false;
      return;
    }
    if (levels_.empty()) return;
    Level& l = levels_.back();
    if (!l.first) text_.push_back(',');
    l.first = false;
    noted_ = -1;
  }
  void Finish() {
    if (repeated_ || text_.size() > UINT32_MAX) {
      text_ = base::Marshal(Json::parse(text_));
      out_.exact_ = false;
      for (auto& s : out_.spans_) s = {};
    }
    out_.text_ = std::string(text_);
  }

  ConnectionMetadata& out_;
  std::string& text_;
  std::vector<Level> levels_;
  std::vector<uint64_t> hashes_;  // of the keys met so far in each open object
  bool afterKey_ = false;
  bool repeated_ = false;
  int noted_ = -1;  // the noted member whose value comes next, at the top level
};

namespace {

// Forwards every event to a metadata writer: the index of a metadata object made from a tree.
class metadataIndexer {
 public:
  explicit metadataIndexer(ConnectionMetadata& out) : w_(out, scratch_) {}
  bool null() { return w_.Raw("null"), true; }
  bool boolean(bool v) { return w_.Raw(v ? "true" : "false"), true; }
  bool number_integer(int64_t v) { return w_.Raw(std::to_string(v)), true; }
  bool number_unsigned(uint64_t v) { return w_.Raw(std::to_string(v)), true; }
  bool number_float(double v, const std::string&) { return w_.Raw(Json(v).dump()), true; }
  bool string(std::string& v) { return w_.String(v), true; }
  bool binary(Json::binary_t&) { return true; }
  bool start_object(size_t) { return w_.StartContainer(true); }
  bool key(std::string& k) { return w_.Key(k), true; }
  bool end_object() { return w_.EndContainer(), true; }
  bool start_array(size_t) { return w_.StartContainer(false); }
  bool end_array() { return w_.EndContainer(), true; }
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  std::string scratch_;
  metadataWriter w_;
};

// The fields of one connection record, in the order the tree reading takes them.
enum Field : int { kID, kUpload, kDownload, kStart, kChains, kRule, kRulePayload, kMetadata, kFields, kOther = -1 };

Field FieldOf(std::string_view key) {
  static constexpr std::array<std::string_view, kFields> kNames = {"id",    "upload", "download",    "start",
                                                                   "chains", "rule",   "rulePayload", "metadata"};
  for (int i = 0; i < kFields; ++i) {
    if (key == kNames[static_cast<size_t>(i)]) return static_cast<Field>(i);
  }
  return kOther;
}

class connectionsHandler {
 public:
  // Where the parser is: what the value that comes next (or the open container) belongs to.
  enum class At { kTop, kAnswer, kList, kRecord, kChains, kMetadata, kSkip };

  bool null() { return Scalar(Value::Null()); }
  bool boolean(bool v) { return Scalar(Value::Of("bool", v ? "true" : "false")); }
  bool number_integer(int64_t v) {
    Value x = Value::Of("number", "");
    x.integer = v;
    x.isInt = true;
    return Scalar(x);
  }
  bool number_unsigned(uint64_t v) {
    Value x = Value::Of("number", "");
    x.integer = static_cast<int64_t>(v);  // as the tree reading's get<int64_t>
    x.isInt = true;
    x.unsignedValue = v;
    x.isUnsigned = true;
    return Scalar(x);
  }
  bool number_float(double v, const std::string&) {
    Value x = Value::Of("number", "");
    x.isFloat = true;
    x.floating = v;
    return Scalar(x);
  }
  bool string(std::string& v) {
    Value x = Value::Of("string", "");
    x.text = &v;
    return Scalar(x);
  }
  bool binary(Json::binary_t&) { return true; }
  bool start_object(size_t) { return Open(true); }
  bool start_array(size_t) { return Open(false); }
  bool end_object() { return Close(); }
  bool end_array() { return Close(); }
  bool key(std::string& k) {
    switch (stack_.back()) {
      case At::kAnswer:
        answerKey_ = k == "uploadTotal" ? 1 : k == "downloadTotal" ? 2 : k == "connections" ? 3 : 0;
        break;
      case At::kRecord: field_ = FieldOf(k); break;
      case At::kMetadata: meta_->Key(k); break;
      default: break;
    }
    return true;
  }
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception& ex) {
    parseError_ = ex.what();
    return false;
  }

  // The outcome once the whole first value was read.
  base::Result<ConnectionsSnapshot> Take() {
    if (!parseError_.empty()) return base::New(parseError_);
    if (!topKind_.empty()) return base::New(NotObject(topKind_, "mihomo.connectionsResponse"));
    if (!totalErr_[0].empty()) return base::New(totalErr_[0]);
    if (!totalErr_[1].empty()) return base::New(totalErr_[1]);
    if (!listErr_.empty()) return base::New(listErr_);
    return std::move(snapshot_);
  }

 private:
  // A scalar value as the tree would hold it, enough to judge it as each field does.
  struct Value {
    std::string_view kind;  // the kind's name in unmarshal errors; "" for null
    std::string_view literal;
    int64_t integer = 0;
    uint64_t unsignedValue = 0;
    double floating = 0;
    bool isInt = false, isUnsigned = false, isFloat = false;
    std::string* text = nullptr;
    static Value Null() { return {}; }
    static Value Of(std::string_view kind, std::string_view literal) {
      Value v;
      v.kind = kind;
      v.literal = literal;
      return v;
    }
    bool null() const { return kind.empty(); }
    std::string_view Kind() const { return null() ? "null" : kind; }
  };

  // WireInt of one value: the number, or the error text.
  static bool IntOf(const Value& v, std::string_view key, int64_t& out, std::string& err) {
    err.clear();
    out = 0;
    if (v.null()) return true;
    if (v.isInt) {
      out = v.integer;
      return true;
    }
    if (v.isFloat) {
      if (auto i = IntegralInt64(v.floating)) {
        out = *i;
        return true;
      }
      err = fmt::format("json: cannot unmarshal number {} into field \"{}\" of type int64", Json(v.floating).dump(), key);
      return false;
    }
    err = Mismatch(v.kind, key, "int64");
    return false;
  }

  // WireString of one value.
  static void StringOf(const Value& v, std::string_view key, std::string& out, std::string& err) {
    err.clear();
    out.clear();
    if (v.null()) return;
    if (v.text == nullptr) {
      err = Mismatch(v.kind, key, "string");
      return;
    }
    out = std::string(*v.text);  // of its own size: the parser's buffer may be far larger
  }

  bool Scalar(const Value& v) {
    switch (stack_.back()) {
      case At::kTop:
        topKind_ = v.Kind();
        break;
      case At::kAnswer:
        if (answerKey_ == 1 || answerKey_ == 2) {
          int64_t& total = answerKey_ == 1 ? snapshot_.UploadTotal : snapshot_.DownloadTotal;
          IntOf(v, answerKey_ == 1 ? "uploadTotal" : "downloadTotal", total, totalErr_[answerKey_ - 1]);
        } else if (answerKey_ == 3) {
          NewList();
          if (!v.null()) listErr_ = Mismatch(v.kind, "connections", "array");
        }
        break;
      case At::kList:
        ListItemNotObject(v.Kind());
        break;
      case At::kRecord:
        RecordScalar(v);
        break;
      case At::kChains:
        if (v.text != nullptr) {
          record_.Chains.push_back(std::string(*v.text));
        } else if (v.null()) {
          record_.Chains.emplace_back();
        } else {
          ChainsItemError(v.kind);
        }
        break;
      case At::kMetadata:
        if (v.text != nullptr) {
          meta_->String(*v.text);
        } else if (v.isFloat) {
          meta_->Raw(Json(v.floating).dump());
        } else if (v.isUnsigned) {
          meta_->Raw(std::to_string(v.unsignedValue));
        } else if (v.isInt) {
          meta_->Raw(std::to_string(v.integer));
        } else {
          meta_->Raw(v.null() ? "null" : v.literal);
        }
        break;
      case At::kSkip:
        break;
    }
    return true;
  }

  void RecordScalar(const Value& v) {
    std::string& err = fieldErr_[static_cast<size_t>(field_ < 0 ? 0 : field_)];
    switch (field_) {
      case kID: StringOf(v, "id", record_.ID, err); break;
      case kStart: StringOf(v, "start", record_.Start, err); break;
      case kRule: StringOf(v, "rule", record_.Rule, err); break;
      case kRulePayload: StringOf(v, "rulePayload", record_.RulePayload, err); break;
      case kUpload: IntOf(v, "upload", record_.Upload, err); break;
      case kDownload: IntOf(v, "download", record_.Download, err); break;
      case kChains:
        record_.Chains.clear();
        err.clear();
        if (!v.null()) err = Mismatch(v.kind, "chains", "[]string");
        break;
      case kMetadata:
        record_.Metadata = {};
        err.clear();
        if (!v.null()) err = Mismatch(v.kind, "metadata", "object");
        break;
      default: break;
    }
  }

  bool Open(bool object) {
    std::string_view kind = object ? "object" : "array";
    At at = stack_.back();
    At next = At::kSkip;
    switch (at) {
      case At::kTop:
        if (object) {
          next = At::kAnswer;
        } else {
          topKind_ = kind;
        }
        break;
      case At::kAnswer:
        if (answerKey_ == 1 || answerKey_ == 2) {
          totalErr_[answerKey_ - 1] = Mismatch(kind, answerKey_ == 1 ? "uploadTotal" : "downloadTotal", "int64");
        } else if (answerKey_ == 3) {
          NewList();
          if (object) {
            listErr_ = Mismatch(kind, "connections", "array");
          } else {
            next = At::kList;
          }
        }
        break;
      case At::kList:
        if (object && listErr_.empty()) {
          record_ = Connection();
          for (auto& e : fieldErr_) e.clear();
          next = At::kRecord;
        } else {
          ListItemNotObject(kind);
        }
        break;
      case At::kRecord: {
        std::string& err = fieldErr_[static_cast<size_t>(field_ < 0 ? 0 : field_)];
        switch (field_) {
          case kID: case kStart: case kRule: case kRulePayload:
            err = Mismatch(kind, FieldName(field_), "string");
            break;
          case kUpload: case kDownload:
            err = Mismatch(kind, FieldName(field_), "int64");
            break;
          case kChains:
            record_.Chains.clear();
            err.clear();
            if (object) {
              err = Mismatch(kind, "chains", "[]string");
            } else {
              next = At::kChains;
            }
            break;
          case kMetadata:
            record_.Metadata = {};
            err.clear();
            if (object) {
              meta_.emplace(record_.Metadata, metaScratch_);
              meta_->StartContainer(true);
              next = At::kMetadata;
            } else {
              err = Mismatch(kind, "metadata", "object");
            }
            break;
          default: break;
        }
        break;
      }
      case At::kChains:
        ChainsItemError(kind);
        break;
      case At::kMetadata:
        meta_->StartContainer(object);
        next = At::kMetadata;
        break;
      case At::kSkip:
        break;
    }
    stack_.push_back(next);
    return true;
  }

  bool Close() {
    At closing = stack_.back();
    stack_.pop_back();
    switch (closing) {
      case At::kRecord: FinishRecord(); break;
      case At::kMetadata:
        if (!meta_->EndContainer()) meta_.reset();
        break;
      default: break;
    }
    return true;
  }

  static std::string_view FieldName(Field f) {
    switch (f) {
      case kID: return "id";
      case kUpload: return "upload";
      case kDownload: return "download";
      case kStart: return "start";
      case kRule: return "rule";
      default: return "rulePayload";
    }
  }

  // A later "connections" replaces an earlier one, as in a tree.
  void NewList() {
    snapshot_.Connections.clear();
    listErr_.clear();
  }
  void ListItemNotObject(std::string_view kind) {
    if (listErr_.empty()) listErr_ = NotObject(kind, "mihomo.connectionRecord");
  }
  // The first element that is not a text (or null) decides the chain list's error.
  void ChainsItemError(std::string_view kind) {
    std::string& err = fieldErr_[kChains];
    if (err.empty()) err = Mismatch(kind, "chains", "string");
  }
  void FinishRecord() {
    if (!listErr_.empty()) return;
    for (const std::string& e : fieldErr_) {
      if (!e.empty()) {
        listErr_ = e;
        return;
      }
    }
    snapshot_.Connections.push_back(std::move(record_));
  }

  std::vector<At> stack_{At::kTop};
  ConnectionsSnapshot snapshot_;
  Connection record_;
  std::optional<metadataWriter> meta_;
  std::string metaScratch_;
  std::array<std::string, kFields> fieldErr_;
  std::array<std::string, 2> totalErr_;
  std::string listErr_;
  std::string topKind_;
  std::string parseError_;
  int answerKey_ = 0;
  Field field_ = kOther;
};

}  // namespace

ConnectionMetadata::ConnectionMetadata(const Json& object) {
  if (!object.is_object()) return;
  std::string text = base::Marshal(object);
  metadataIndexer indexer(*this);
  Json::sax_parse(text, &indexer);
}

Json ConnectionMetadata::Tree() const {
  if (text_.empty()) return nullptr;
  return Json::parse(text_);
}

std::string ConnectionMetadata::String(std::string_view key) const {
  if (exact_) {
    for (size_t i = 0; i < std::size(kNoted); ++i) {
      if (key != kNoted[i]) continue;
      if (spans_[i].at == 0) return "";
      return text_.substr(spans_[i].at, spans_[i].len);
    }
  }
  if (text_.empty()) return "";
  Json tree = Json::parse(text_);
  auto it = tree.find(key);
  if (it == tree.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

namespace {

// Walks a body's blocks for the parser, letting each block go once the parser has read past it.
class blockCursor {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  blockCursor() = default;  // the end
  explicit blockCursor(std::deque<std::string>* blocks) : blocks_(blocks) { Load(); }

  const char& operator*() const { return *cur_; }
  blockCursor& operator++() {
    if (++cur_ == end_) {
      blocks_->pop_front();
      Load();
    }
    return *this;
  }
  blockCursor operator++(int) {
    blockCursor before = *this;
    ++*this;
    return before;
  }
  // Only the end is ever compared with.
  bool operator==(const blockCursor& o) const { return (cur_ == nullptr) == (o.cur_ == nullptr); }

 private:
  void Load() {
    while (!blocks_->empty() && blocks_->front().empty()) blocks_->pop_front();
    if (blocks_->empty()) {
      cur_ = end_ = nullptr;
    } else {
      cur_ = blocks_->front().data();
      end_ = cur_ + blocks_->front().size();
    }
  }

  std::deque<std::string>* blocks_ = nullptr;
  const char* cur_ = nullptr;
  const char* end_ = nullptr;
};

// Blank as the whole text would be: an answer begins with an ASCII character that is no space
// (settled at once); one that begins with a wider space is judged joined, as a rune may span blocks.
bool BlankBlocks(const std::deque<std::string>& blocks) {
  for (const std::string& block : blocks) {
    for (char ch : block) {
      auto c = static_cast<unsigned char>(ch);
      if (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r') continue;
      if (c < 0x80) return false;
      std::string joined;
      for (const std::string& b : blocks) joined += b;
      return base::IsBlank(joined);
    }
  }
  return true;
}

}  // namespace

base::Result<ConnectionsSnapshot> DecodeConnectionsBody(std::string_view body) {
  if (base::IsBlank(body)) return base::New("empty mihomo API response");
  connectionsHandler handler;
  // Only the first value counts, as a streaming decoder reads it.
  Json::sax_parse(body, &handler, Json::input_format_t::json, /*strict=*/false);
  return handler.Take();
}

base::Result<ConnectionsSnapshot> DecodeConnectionsBody(BodyBlocks&& body) {
  if (BlankBlocks(body.blocks)) return base::New("empty mihomo API response");
  connectionsHandler handler;
  Json::sax_parse(blockCursor(&body.blocks), blockCursor(), &handler, Json::input_format_t::json, /*strict=*/false);
  body.blocks.clear();
  body.size = 0;
  return handler.Take();
}

}  // namespace nimbrel::mihomo
