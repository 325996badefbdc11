/*
 * Builds, copies, searches, merges and checks trees of YAML nodes, and turns them into Json values
 * and back. Parents share ownership of their children, while an alias holds its target weakly, so
 * something else must keep the target alive. Lookups that miss give null, -1 or a false flag;
 * checks and conversions that fail give an Error. Aliases and trees built in code can share nodes
 * or form cycles, so the walks are bounded by depth, by the nodes already met or by a budget.
 */
#include "internal/yaml/yaml_node.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/yaml/yaml_keys.h"

namespace nimbrel::yaml {

using base::Error;
using base::Errorf;
using base::Json;
using base::Result;
using base::Status;

namespace {

// Created once and never destroyed, so that tags in objects destroyed at exit stay valid.
constexpr size_t kSharedTagCount = 8;
const std::string* SharedTags() {
  // YAMLTag::Make picks entries 0, 1, 6 and 7 by number, so the order here and the numbers there
  // must change together, as must kSharedTagCount.
  static const std::string* const kTags = new std::string[kSharedTagCount]{
      std::string(kStrTag),  std::string(kIntTag),   std::string(kBoolTag), std::string(kFloatTag),
      std::string(kNullTag), std::string(kMergeTag), std::string(kMapTag),  std::string(kSeqTag)};
  return kTags;
}

}  // namespace

// An empty tag is a null pointer, a tag of the table is a pointer into it, and any other text gets
// a heap string of its own. Shared() tells the last two apart, so a heap string must never be
// taken for a table entry.
const std::string* YAMLTag::Make(std::string_view s) {
  if (s.empty()) return nullptr;
  const std::string* shared = SharedTags();
  // The resolver hands out the constants themselves; their texts need no comparing.
  auto same = [&](std::string_view k) { return s.data() == k.data() && s.size() == k.size(); };
  if (same(kStrTag)) return &shared[0];
  if (same(kIntTag)) return &shared[1];
  if (same(kMapTag)) return &shared[6];
  if (same(kSeqTag)) return &shared[7];
  // The same text may come from another buffer, for instance one cut from a document; it still
  // gets the shared entry instead of a new string.
  for (size_t i = 0; i < kSharedTagCount; i++) {
    if (shared[i] == s) return &shared[i];
  }
  return new std::string(s);
}

const std::string& YAMLTag::Empty() {
  static const std::string kEmpty;
  return kEmpty;
}

// Tests whether p_ lies within the table. The std comparison objects order unrelated pointers too,
// which the built-in operators do not promise for a heap string against the table.
bool YAMLTag::Shared() const {
  const std::string* shared = SharedTags();
  return std::less_equal<>()(shared, p_) && std::less<>()(p_, shared + kSharedTagCount);
}

namespace {

YAMLNodePtr Scalar(std::string_view tag, std::string_view text, uint8_t style) {
  auto n = std::make_shared<YAMLNode>();
  n->kind = YAMLKind::kScalar;
  n->tag = tag;
  n->value = text;
  n->style = style;
  return n;
}

// These names open the identity texts of mapping keys, so two kinds must not share a name.
std::string_view KindName(YAMLKind k) {
  switch (k) {
    case YAMLKind::kDocument:
      return "document";
    case YAMLKind::kSequence:
      return "sequence";
    case YAMLKind::kMapping:
      return "mapping";
    case YAMLKind::kScalar:
      return "scalar";
    case YAMLKind::kAlias:
      return "alias";
  }
  return "unknown";
}

}  // namespace

// ---- Constructors ----

YAMLNodePtr stringNode(std::string_view text) { return Scalar(kStrTag, text, 0); }
YAMLNodePtr quotedStringNode(std::string_view text) { return Scalar(kStrTag, text, yamlstyle::kDoubleQuoted); }
// Takes its style from EncodeString, so a text such as "true" or "yes" is quoted and stays a
// string, while stringNode leaves the style plain whatever the text is.
YAMLNodePtr textNode(std::string_view text) {
  auto n = encodeYAMLValue(base::Json(std::string(text)));
  return n.ok() ? *n : stringNode(text);
}
YAMLNodePtr intNode(int64_t value) { return Scalar(kIntTag, std::to_string(value), 0); }
YAMLNodePtr boolNode(bool value) { return Scalar(kBoolTag, value ? "true" : "false", 0); }

YAMLNodePtr sequenceNode(std::vector<YAMLNodePtr> items) {
  auto n = std::make_shared<YAMLNode>();
  n->kind = YAMLKind::kSequence;
  n->tag = kSeqTag;
  n->content = std::move(items);
  return n;
}

YAMLNodePtr mappingNode(std::vector<YAMLNodePtr> content) {
  auto n = std::make_shared<YAMLNode>();
  n->kind = YAMLKind::kMapping;
  n->tag = kMapTag;
  n->content = std::move(content);
  return n;
}

// The anchor's name is copied now, so the target needs its anchor first; renaming the anchor later
// does not reach the alias. The new node does not keep the target alive. A null target gives an
// alias without name or target.
YAMLNodePtr aliasNode(const YAMLNodePtr& target) {
  auto n = std::make_shared<YAMLNode>();
  n->kind = YAMLKind::kAlias;
  if (target) n->value = target->anchor;
  n->alias = target;
  return n;
}

YAMLNodePtr emptyNode(YAMLKind kind, std::string_view tag) {
  auto n = std::make_shared<YAMLNode>();
  n->kind = kind;
  n->tag = tag;
  return n;
}

namespace {

// Copies each node once: a node reached a second time gives the copy made before, so sharing in
// the source is sharing in the copy. Aliases are only gathered here, because their targets may not
// be copied yet.
YAMLNodePtr CloneInto(const YAMLNodePtr& node, std::unordered_map<const YAMLNode*, YAMLNodePtr>& copies,
                      std::vector<YAMLNode*>& aliases) {
  if (!node) return nullptr;
  auto found = copies.find(node.get());
  if (found != copies.end()) return found->second;
  auto copy = std::make_shared<YAMLNode>();
  // Entered before the children are copied, so that a child leading back to this node finds the
  // copy instead of recursing forever.
  copies.emplace(node.get(), copy);
  copy->kind = node->kind;
  copy->style = node->style;
  copy->tag = node->tag;
  copy->value = node->value;
  copy->anchor = node->anchor;
  // Still the original's target; cloneYAMLNodes redirects it once all copies exist.
  copy->alias = node->alias;
  copy->line = node->line;
  copy->column = node->column;
  copy->comments = node->comments;
  copy->content.reserve(node->content.size());
  for (const auto& c : node->content) copy->content.push_back(CloneInto(c, copies, aliases));
  if (copy->kind == YAMLKind::kAlias) aliases.push_back(copy.get());
  return copy;
}

}  // namespace

YAMLNodePtr cloneYAMLNode(const YAMLNodePtr& node) { return cloneYAMLNodes({node}).front(); }

// All nodes share one table of copies, so an alias in one of them whose anchor is in another
// points at the copied anchor. Cloning the same nodes one by one would leave such an alias
// pointing into the source tree.
std::vector<YAMLNodePtr> cloneYAMLNodes(const std::vector<YAMLNodePtr>& nodes) {
  std::unordered_map<const YAMLNode*, YAMLNodePtr> copies;
  std::vector<YAMLNode*> aliases;
  std::vector<YAMLNodePtr> out;
  out.reserve(nodes.size());
  for (const YAMLNodePtr& node : nodes) out.push_back(CloneInto(node, copies, aliases));
  for (YAMLNode* a : aliases) {
    YAMLNodePtr target = a->alias.lock();
    if (!target) continue;
    auto it = copies.find(target.get());
    // A target outside the cloned nodes has no copy, and the alias keeps pointing at the original.
    if (it != copies.end()) a->alias = it->second;
  }
  return out;
}

// ---- Queries ----

YAMLNodePtr resolveAlias(const YAMLNodePtr& node) {
  // Anything but an alias, null included, comes back as it is.
  if (!node || node->kind != YAMLKind::kAlias) return node;
  YAMLNodePtr cur = node;
  // Stops a ring of aliases: with a pointing at b and b at a, the walk meets a again and returns
  // it. The result is then still an alias, as it is for a target that is gone, so callers must
  // check the kind.
  std::unordered_set<const YAMLNode*> passed;
  while (cur && cur->kind == YAMLKind::kAlias) {
    YAMLNodePtr target = cur->alias.lock();
    if (!target) break;
    if (!passed.insert(cur.get()).second) break;
    cur = std::move(target);
  }
  return cur;
}

// An empty tag counts as a string here without a look at the text, unlike in ValueDecoder, which
// resolves untagged plain text.
bool isStringScalar(const YAMLNodePtr& node) {
  return node && node->kind == YAMLKind::kScalar && (node->tag.empty() || node->tag == kStrTag);
}

// The flag tells an empty string from a node that is no string; aliases are followed first.
std::pair<std::string, bool> scalarStringValue(const YAMLNodePtr& node) {
  YAMLNodePtr r = resolveAlias(node);
  if (!isStringScalar(r)) return {"", false};
  return {r->value, true};
}

// Gives the index of the value, not of its key: in content [a, 1, b, 2] the name "b" gives 3. The
// first match wins, only string keys match, and neither the mapping nor its keys are looked up
// through aliases.
int mappingValueIndex(const YAMLNodePtr& mapping, std::string_view name) {
  if (!mapping || mapping->kind != YAMLKind::kMapping) return -1;
  const auto& c = mapping->content;
  for (size_t i = 0; i + 1 < c.size(); i += 2) {
    if (isStringScalar(c[i]) && c[i]->value == name) return static_cast<int>(i + 1);
  }
  return -1;
}

YAMLNodePtr mappingValue(const YAMLNodePtr& mapping, std::string_view name) {
  int i = mappingValueIndex(mapping, name);
  return i < 0 ? nullptr : mapping->content[static_cast<size_t>(i)];
}

std::pair<std::string, bool> mappingScalar(const YAMLNodePtr& mapping, std::string_view name) {
  int i = mappingValueIndex(mapping, name);
  if (i < 0) return {"", false};
  return scalarStringValue(mapping->content[static_cast<size_t>(i)]);
}

// Items are followed through aliases, and those that are no mapping or have no string "name" are
// passed over. The index counts them all the same: in [x, {name: a}] the name "a" gives 1.
int namedSequenceIndex(const YAMLNodePtr& sequence, std::string_view name) {
  if (!sequence || sequence->kind != YAMLKind::kSequence) return -1;
  for (size_t i = 0; i < sequence->content.size(); i++) {
    auto [n, ok] = mappingScalar(resolveAlias(sequence->content[i]), "name");
    if (ok && n == name) return static_cast<int>(i);
  }
  return -1;
}

// ---- Key identity, duplicate keys, anchors ----

Result<std::string> mappingKeyIdentity(const YAMLNodePtr& key) {
  if (!key) return base::New("mapping key is empty");
  // The identity is kind, tag and text with a NUL between them, so that tag "a" with text "bc"
  // does not run together with tag "ab" and text "c".
  std::string id(KindName(key->kind));
  id.push_back('\0');
  if (key->kind == YAMLKind::kScalar) {
    id += key->tag;
    id.push_back('\0');
    id += key->value;
    return id;
  }
  // A collection or alias key is identified by the YAML it is written as, so a key that cannot be
  // written has no identity and the error goes up.
  auto text = encodeYAMLNode(key);
  if (!text.ok()) return base::Wrap(text.error(), "encode mapping key");
  id += *text;
  return id;
}

namespace {

// Trees read from text are at most kMaxYAMLDepth deep; this only stops walks of cyclic trees built in
// code.
constexpr int kMaxWalkDepth = 1000;

Error DuplicateKey(const YAMLNode& key) {
  // Only a scalar has a text to show; for other keys the message names "" and the line.
  std::string text = key.kind == YAMLKind::kScalar ? key.value : "";
  return Errorf("duplicate mapping key {} at line {}", base::Quote(text), key.line);
}

}  // namespace

// Scalar keys compare by tag and text without building identity texts; other keys by identity.
Status yamlkeys::MappingKeyCheck::Check(const YAMLNode& map) {
  const auto& c = map.content;
  size_t pairs = c.size() / 2;
  // One pair cannot repeat a key, so only a missing key is left to report.
  if (pairs < 2) {
    if (!c.empty() && !c[0]) return base::New("mapping key is empty");
    return {};
  }
  // Most mappings are small and keyed by scalars: comparing each key with the ones before it is
  // cheaper than hashing and finds the same first duplicate.
  constexpr size_t kLinearPairs = 16;
  if (pairs <= kLinearPairs) {
    bool scalar_keys = true;
    // One missing or non-scalar key sends the whole mapping to the sets below, which handle both;
    // the comparison loop dereferences its keys unchecked and relies on this.
    for (size_t i = 0; i < c.size() && scalar_keys; i += 2) scalar_keys = c[i] && c[i]->kind == YAMLKind::kScalar;
    if (scalar_keys) {
      // At the limit of 16 pairs this makes at most 120 comparisons. The outer loop runs in
      // document order, so the key reported is the first that repeats an earlier one.
      for (size_t i = 2; i < c.size(); i += 2) {
        const YAMLNode& k = *c[i];
        for (size_t j = 0; j < i; j += 2) {
          if (c[j]->value == k.value && c[j]->tag == k.tag) return DuplicateKey(k);
        }
      }
      return {};
    }
  }
  // The sets outlive the call. Without clearing, a key of the mapping checked before would count
  // as a duplicate here, and scalars_ would compare against views into nodes that may be gone.
  scalars_.clear();
  others_.clear();
  for (size_t i = 0; i < c.size(); i += 2) {
    const YAMLNodePtr& k = c[i];
    if (!k) return base::New("mapping key is empty");
    if (k->kind == YAMLKind::kScalar) {
      if (!scalars_.insert({k->tag, k->value}).second) return DuplicateKey(*k);
      continue;
    }
    auto id = mappingKeyIdentity(k);
    if (!id.ok()) return id.error();
    if (!others_.insert(*id).second) return DuplicateKey(*k);
  }
  return {};
}

// Walks with a stack of its own instead of recursion and returns the first error. Mappings used as
// keys are checked too, since keys and values lie in the same content list.
Status validateMappingKeys(const YAMLNodePtr& node) {
  if (!node) return {};
  // Only anchored nodes are reached twice in a tree that was read; trees built in code are bounded
  // by depth, so that a cycle cannot make the walk run forever.
  std::unordered_set<const YAMLNode*> seen;
  std::vector<std::pair<const YAMLNode*, int>> stack{{node.get(), 0}};
  yamlkeys::MappingKeyCheck keys;
  while (!stack.empty()) {
    auto [n, depth] = stack.back();
    stack.pop_back();
    if (!n->anchor.empty() && !seen.insert(n).second) continue;
    if (depth > kMaxWalkDepth) continue;
    if (n->kind == YAMLKind::kMapping) NIMBREL_TRY(keys.Check(*n));
    // Depth first, in document order.
    for (auto it = n->content.rbegin(); it != n->content.rend(); ++it) {
      const YAMLNode* c = it->get();
      // An alias without an anchor is not pushed and its target is not followed: the target is
      // checked at the place where it stands in the tree.
      if (c && (c->kind == YAMLKind::kMapping || c->kind == YAMLKind::kSequence || !c->anchor.empty())) {
        stack.emplace_back(c, depth + 1);
      }
    }
  }
  return {};
}

// Gathers names only. An alias adds the name it refers to, and its target is not visited through
// it, so a section whose anchor lies elsewhere shows up as a name in aliases that is not in
// anchors.
void collectYAMLAnchors(const YAMLNodePtr& node, std::set<std::string>& anchors, std::set<std::string>& aliases) {
  if (!node) return;
  std::vector<std::pair<const YAMLNode*, int>> stack{{node.get(), 0}};
  std::unordered_set<const YAMLNode*> seen;
  while (!stack.empty()) {
    auto [n, depth] = stack.back();
    stack.pop_back();
    if (!n->anchor.empty()) {
      // An anchored node may hang in several places; its subtree is walked once.
      if (!seen.insert(n).second) continue;
      anchors.insert(n->anchor);
    }
    if (n->kind == YAMLKind::kAlias) aliases.insert(n->value);
    // Tested after the node's own names are taken, so the limit cuts off only its children.
    if (depth > kMaxWalkDepth) continue;
    for (auto it = n->content.rbegin(); it != n->content.rend(); ++it) {
      const YAMLNode* c = it->get();
      // A scalar without an anchor adds nothing; most nodes are such scalars.
      if (!c || (c->kind == YAMLKind::kScalar && c->anchor.empty() && c->content.empty())) continue;
      stack.emplace_back(c, depth + 1);
    }
  }
}

// Compares names, not targets. With several names missing, the error gives the first in the set's
// sorted order, so the message does not depend on their place in the tree.
Status validateNodeAliases(const YAMLNodePtr& node) {
  std::set<std::string> anchors, aliases;
  collectYAMLAnchors(node, anchors, aliases);
  for (const auto& a : aliases) {
    if (!anchors.contains(a)) {
      return Errorf("references YAML anchor {} outside the retained section", base::Quote(a));
    }
  }
  return {};
}

// ---- Deep merge ----

namespace {
// Merges patch into target in place. Target {a: {x: 1}, b: 2} with patch {a: {y: 3}, b: 4} becomes
// {a: {x: 1, y: 3}, b: 4}: mappings on both sides are merged, anything else, sequences included,
// is replaced whole.
void DeepMerge(const YAMLNodePtr& target, const YAMLNodePtr& patch, int depth) {
  if (!target || !patch || target->kind != YAMLKind::kMapping || patch->kind != YAMLKind::kMapping) return;
  // Shared anchored mappings could make a merge revisit itself; the depth bound stops that.
  if (depth > kMaxYAMLDepth) return;
  // Take a copy: the patch may be the target itself through an alias.
  std::vector<YAMLNodePtr> pairs = patch->content;
  for (size_t i = 0; i + 1 < pairs.size(); i += 2) {
    const YAMLNodePtr& key = pairs[i];
    const YAMLNodePtr& value = pairs[i + 1];
    int idx = -1;
    if (key) {
      const auto& c = target->content;
      for (size_t j = 0; j + 1 < c.size(); j += 2) {
        if (isStringScalar(c[j]) && c[j]->value == key->value) {
          idx = static_cast<int>(j + 1);
          break;
        }
      }
    }
    if (idx < 0) {
      // The patch's own nodes are put in, not copies, so both trees share them afterwards and a
      // later change through one shows in the other. Callers who need them apart clone the patch
      // first.
      target->content.push_back(key);
      target->content.push_back(value);
      continue;
    }
    // Resolved so that an alias to a mapping merges like the mapping itself. The merge then
    // changes the anchored mapping, and with it what its other aliases show.
    YAMLNodePtr existing = resolveAlias(target->content[static_cast<size_t>(idx)]);
    YAMLNodePtr incoming = resolveAlias(value);
    if (existing && incoming && existing->kind == YAMLKind::kMapping && incoming->kind == YAMLKind::kMapping) {
      DeepMerge(existing, incoming, depth + 1);
    } else {
      // Replaces the entry, not the resolved node: where an alias stood, the anchored node keeps
      // its content.
      target->content[static_cast<size_t>(idx)] = value;
    }
  }
}
}  // namespace

void deepMergeYAMLMapping(const YAMLNodePtr& target, const YAMLNodePtr& patch) { DeepMerge(target, patch, 0); }

// ---- setPreparedField ----

void setPreparedField(const YAMLNodePtr& mapping, std::string_view key, YAMLNodePtr value) {
  if (!mapping) return;
  // Content must hold a node for each value, so null is stored as an untagged empty scalar.
  if (!value) value = emptyNode(YAMLKind::kScalar, "");
  auto& c = mapping->content;
  for (size_t i = 0; i + 1 < c.size(); i += 2) {
    if (isStringScalar(c[i]) && c[i]->value == key) {
      // The pair keeps its place and its key node; only a new key goes to the end.
      c[i + 1] = std::move(value);
      return;
    }
  }
  c.push_back(stringNode(key));
  c.push_back(std::move(value));
}

// There is no way to return an error here: a value that cannot be encoded, such as one nested too
// deep, is stored as an empty scalar. Callers who must know call encodeYAMLValue themselves.
void setPreparedField(const YAMLNodePtr& mapping, std::string_view key, const Json& value, YAMLKeyOrder order) {
  auto node = encodeYAMLValue(value, order);
  setPreparedField(mapping, key, node.ok() ? *node : emptyNode(YAMLKind::kScalar, ""));
}

// ---- Free-form values ----

namespace {

// Texts that a YAML 1.1 reader takes for booleans or sexagesimal numbers.
bool IsOldBool(std::string_view s) {
  static const char* const kWords[] = {"y", "Y", "yes", "Yes", "YES", "on", "On", "ON",
                                       "n", "N", "no", "No", "NO", "off", "Off", "OFF"};
  for (const char* w : kWords) {
    if (s == w) return true;
  }
  return false;
}

// Accepts "1:30" and "12:30:45.5"; refuses "12" for want of a colon group, and "1:75" because a
// group of two digits may not pass 59.
bool IsBase60Float(std::string_view s) {
  // [-+]?[0-9][0-9_]*(?::[0-5]?[0-9])+(?:\.[0-9_]*)?
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
  if (i >= s.size() || !std::isdigit(static_cast<unsigned char>(s[i]))) return false;
  i++;
  while (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '_')) i++;
  int groups = 0;
  while (i < s.size() && s[i] == ':') {
    i++;
    size_t start = i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])) && i - start < 2) i++;
    size_t n = i - start;
    if (n == 0) return false;
    if (n == 2 && s[start] > '5') return false;
    groups++;
  }
  if (groups == 0) return false;
  if (i < s.size() && s[i] == '.') {
    i++;
    while (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '_')) i++;
  }
  // A group takes at most two digits, so "1:234" stops before the 4 and fails here.
  return i == s.size();
}

YAMLNodePtr EncodeString(const std::string& s) {
  uint8_t style = 0;
  // Quoting comes before the literal style. A plain "true", "yes" or "1:30" could be read back as
  // something other than a string, by this reader or by a YAML 1.1 one.
  if (resolvePlainScalarTag(s) != kStrTag || IsOldBool(s) || IsBase60Float(s)) {
    style = yamlstyle::kDoubleQuoted;
  } else if (s.find('\n') != std::string::npos) {
    style = yamlstyle::kLiteral;
  }
  return Scalar(kStrTag, s, style);
}

// NaN and the infinities are spelled the way ValueDecoder reads them. For finite numbers fmt gives
// the shortest text that reads back to the same double.
std::string FormatFloat(double d) {
  if (std::isnan(d)) return ".nan";
  if (std::isinf(d)) return d > 0 ? ".inf" : "-.inf";
  std::string s = fmt::format("{}", d);
  // Keep the text a float to the reader ("1" would read back as an int).
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

// Recurses into arrays and objects, and the first failure ends the whole encoding, so no partial
// tree is returned.
Result<YAMLNodePtr> EncodeValue(const Json& v, YAMLKeyOrder order, int depth) {
  if (depth > kMaxYAMLDepth) return base::New("yaml: value nesting exceeds the supported depth");
  switch (v.type()) {
    case Json::value_t::null:
      return Scalar(kNullTag, "null", 0);
    case Json::value_t::boolean:
      return boolNode(v.get<bool>());
    case Json::value_t::number_integer:
      return intNode(v.get<int64_t>());
    case Json::value_t::number_unsigned:
      // Kept apart from the signed case because values above the int64_t maximum do not fit
      // intNode.
      return Scalar(kIntTag, std::to_string(v.get<uint64_t>()), 0);
    case Json::value_t::number_float:
      return Scalar(kFloatTag, FormatFloat(v.get<double>()), 0);
    case Json::value_t::string:
      return EncodeString(v.get<std::string>());
    case Json::value_t::array: {
      std::vector<YAMLNodePtr> items;
      items.reserve(v.size());
      for (const auto& item : v) {
        auto n = EncodeValue(item, order, depth + 1);
        if (!n.ok()) return n.error();
        items.push_back(*n);
      }
      return sequenceNode(std::move(items));
    }
    case Json::value_t::object: {
      std::vector<const std::string*> keys;
      // Pointers to the object's own keys, so sorting copies no strings; v must not change while
      // they are in use. Without kSorted the keys keep the order in which Json iterates.
      for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(&it.key());
      if (order == YAMLKeyOrder::kSorted) {
        std::sort(keys.begin(), keys.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
      }
      std::vector<YAMLNodePtr> content;
      content.reserve(keys.size() * 2);
      for (const std::string* k : keys) {
        auto n = EncodeValue(v.at(*k), order, depth + 1);
        if (!n.ok()) return n.error();
        // Keys follow the rules of string values, so a key "yes" or "12" is quoted and stays a
        // string.
        content.push_back(EncodeString(*k));
        content.push_back(*n);
      }
      return mappingNode(std::move(content));
    }
    case Json::value_t::binary:
    case Json::value_t::discarded:
      break;
  }
  return base::New("yaml: cannot encode value");
}

// Turns a node tree into Json, with aliases expanded and merge keys applied. Decode is the entry
// and calls itself for children; budget is shared by the whole run, and path holds the nodes now
// being decoded, outermost first.
struct ValueDecoder {
  size_t budget = kMaxYAMLExpandedNodes;
  std::vector<const YAMLNode*> path;

  Error Limit() { return base::New("yaml: document contains excessive aliasing"); }

  Result<Json> Scalar(const YAMLNode& n) {
    std::string_view tag = n.tag;
    // Without a tag the style decides: quoted and block texts are strings, plain ones are resolved
    // by their text. So "12" in quotes stays a string and a plain 12 becomes an int.
    if (tag.empty()) tag = (n.style & (yamlstyle::kDoubleQuoted | yamlstyle::kSingleQuoted | yamlstyle::kLiteral |
                                       yamlstyle::kFolded))
                               ? kStrTag
                               : resolvePlainScalarTag(n.value);
    if (tag == kNullTag) return Json(nullptr);
    if (tag == kBoolTag) {
      if (n.value == "true" || n.value == "True" || n.value == "TRUE") return Json(true);
      if (n.value == "false" || n.value == "False" || n.value == "FALSE") return Json(false);
      // Reached when the tag says bool but the text is another word, as in !!bool yes.
      return Errorf("yaml: line {}: cannot decode {} `{}` as a bool", n.line, n.tag.str(), n.value);
    }
    if (tag == kIntTag) {
      std::string plain;
      for (char c : n.value) {
        // Underscores only group digits: 1_000 is read as 1000.
        if (c != '_') plain.push_back(c);
      }
      std::string_view p = plain;
      bool neg = false;
      // The sign comes off before the prefix is looked at, so -0x1F gives base 16, digits 1F and
      // the value -31.
      if (!p.empty() && (p[0] == '+' || p[0] == '-')) {
        neg = p[0] == '-';
        p.remove_prefix(1);
      }
      int base = 10;
      // A leading zero alone means octal: 010 is 8, as is 0o10, and 08 fails because 8 is no octal
      // digit. A single 0 is too short for this branch and stays decimal.
      if (p.size() >= 2 && p[0] == '0') {
        char c = static_cast<char>(std::tolower(static_cast<unsigned char>(p[1])));
        if (c == 'x') base = 16, p.remove_prefix(2);
        else if (c == 'b') base = 2, p.remove_prefix(2);
        else if (c == 'o') base = 8, p.remove_prefix(2);
        else base = 8, p.remove_prefix(1);
      }
      std::string digits(p);
      // strtoull sets errno on overflow but does not clear it on success, so an old ERANGE would
      // fail a good number.
      errno = 0;
      char* end = nullptr;
      unsigned long long u = std::strtoull(digits.c_str(), &end, base);
      // Refuses a bare prefix such as 0x, leftover characters, overflow, and a second sign as in
      // +-5, which strtoull would accept.
      if (digits.empty() || errno == ERANGE || (end && *end != '\0') || digits[0] == '-' || digits[0] == '+') {
        return Errorf("yaml: line {}: cannot decode {} `{}` as an int", n.line, n.tag.str(), n.value);
      }
      if (neg) {
        // The magnitude may reach 2^63, one more than the int64_t maximum, because the minimum is
        // -2^63.
        if (u > (1ULL << 63)) return Errorf("yaml: line {}: cannot decode {} `{}` as an int", n.line, n.tag.str(), n.value);
        // Negated while unsigned, since negating the minimum as a signed number would overflow.
        // For 5 the subtraction wraps to 2^64 - 5, which the cast turns into -5.
        return Json(static_cast<int64_t>(0 - u));
      }
      // Signed where it fits, so 9223372036854775807 is an int64_t and 9223372036854775808 a
      // uint64_t.
      if (u <= static_cast<unsigned long long>(std::numeric_limits<int64_t>::max())) {
        return Json(static_cast<int64_t>(u));
      }
      return Json(static_cast<uint64_t>(u));
    }
    if (tag == kFloatTag) {
      std::string_view v = n.value;
      if (v == ".nan" || v == ".NaN" || v == ".NAN") return Json(std::nan(""));
      if (v == ".inf" || v == ".Inf" || v == ".INF" || v == "+.inf" || v == "+.Inf" || v == "+.INF") {
        return Json(std::numeric_limits<double>::infinity());
      }
      if (v == "-.inf" || v == "-.Inf" || v == "-.INF") return Json(-std::numeric_limits<double>::infinity());
      std::string plain;
      for (char c : v) {
        if (c != '_') plain.push_back(c);
      }
      char* end = nullptr;
      double d = std::strtod(plain.c_str(), &end);
      // The whole text must be used up, so 1.5x is an error and not 1.5.
      if (plain.empty() || (end && *end != '\0')) {
        return Errorf("yaml: line {}: cannot decode {} `{}` as a float", n.line, n.tag.str(), n.value);
      }
      return Json(d);
    }
    // Strings and tags without a rule above give their text as it is.
    return Json(n.value);
  }

  // Adds only keys that obj lacks, so earlier sources win over later ones. With obj {a: 1} and
  // sources [{a: 2, b: 3}, {b: 4, c: 5}] the result is {a: 1, b: 3, c: 5}.
  Status MergeInto(Json& obj, const YAMLNodePtr& value) {
    YAMLNodePtr v = resolveAlias(value);
    std::vector<YAMLNodePtr> sources;
    if (v && v->kind == YAMLKind::kMapping) {
      sources.push_back(v);
    } else if (v && v->kind == YAMLKind::kSequence) {
      for (const auto& item : v->content) sources.push_back(resolveAlias(item));
    } else {
      return Errorf("yaml: line {}: map merge requires map or sequence of maps as the value",
                    value ? value->line : 0);
    }
    for (const auto& s : sources) {
      if (!s || s->kind != YAMLKind::kMapping) {
        return Errorf("yaml: line {}: map merge requires map or sequence of maps as the value",
                      value ? value->line : 0);
      }
      // Decoding the source first applies the merge keys inside it, and goes through the same
      // budget and cycle check as other values.
      auto merged = Decode(s);
      if (!merged.ok()) return merged.error();
      for (auto it = merged->begin(); it != merged->end(); ++it) {
        if (!obj.contains(it.key())) obj[it.key()] = it.value();
      }
    }
    return {};
  }

  Result<Json> Decode(const YAMLNodePtr& node) {
    if (!node) return Json(nullptr);
    // Counts visits, not nodes: an anchored subtree costs its full size again at each alias, which
    // bounds documents whose aliases multiply.
    if (budget == 0) return Limit();
    budget--;
    if (path.size() > static_cast<size_t>(kMaxYAMLDepth)) return Limit();
    // A node met again below itself is a cycle, as in &a [*a]. The same node under two siblings is
    // fine, because the first visit has left path by then.
    if (std::find(path.begin(), path.end(), node.get()) != path.end()) {
      return Errorf("yaml: line {}: anchor {} value contains itself", node->line, base::Quote(node->anchor));
    }
    path.push_back(node.get());
    // Takes the node off path on each way out, early error returns included; a node left behind
    // would make a later alias to it look like a cycle.
    struct Pop {
      std::vector<const YAMLNode*>& p;
      ~Pop() { p.pop_back(); }
    } pop{path};
    switch (node->kind) {
      case YAMLKind::kDocument:
        return node->content.empty() ? Result<Json>(Json(nullptr)) : Decode(node->content[0]);
      case YAMLKind::kAlias: {
        YAMLNodePtr target = node->AliasTarget();
        if (!target) return Errorf("yaml: unknown anchor {} referenced", base::Quote(node->value));
        return Decode(target);
      }
      case YAMLKind::kScalar:
        return Scalar(*node);
      case YAMLKind::kSequence: {
        Json arr = Json::array();
        for (const auto& item : node->content) {
          auto v = Decode(item);
          if (!v.ok()) return v.error();
          arr.push_back(std::move(*v));
        }
        return arr;
      }
      case YAMLKind::kMapping: {
        Json obj = Json::object();
        const auto& c = node->content;
        // Explicit keys win over merged ones, whatever their order.
        std::vector<YAMLNodePtr> merges;
        for (size_t i = 0; i + 1 < c.size(); i += 2) {
          YAMLNodePtr key = resolveAlias(c[i]);
          // The resolved tag decides, not the text "<<". The value is kept for after the loop.
          if (key && key->kind == YAMLKind::kScalar && key->tag == kMergeTag) {
            merges.push_back(c[i + 1]);
            continue;
          }
          std::string name;
          if (isStringScalar(key)) {
            name = key->value;
          } else if (key && key->kind == YAMLKind::kScalar) {
            // Other scalar keys by their value, so that 0x1F and 31 are one key, as are ~ and null.
            auto k = Scalar(*key);
            if (!k.ok()) return k.error();
            // The name is the JSON text of the value, so true becomes "true"; a value that is
            // already a string is used without quotes.
            name = k->is_string() ? k->get<std::string>() : base::Marshal(*k);
          } else {
            // Decodes the entry itself, not the resolved key, so an alias used as a key is charged
            // and checked like one used as a value.
            auto k = Decode(c[i]);
            if (!k.ok()) return k.error();
            name = base::Marshal(*k);
            // The JSON text of a collection key escapes that of a collection key inside it again, so
            // each level of such nesting doubles it: sixty bytes of "{{…}}" would name a key of a
            // gigabyte.
            if (name.size() > kMaxYAMLKeyBytes) {
              return Errorf("yaml: line {}: mapping key of more than {} bytes", key ? key->line : node->line,
                            kMaxYAMLKeyBytes);
            }
          }
          auto v = Decode(c[i + 1]);
          if (!v.ok()) return v.error();
          // Keys that differ as text can meet in one name, as 0x1F and 31 do in "31"; the later
          // value then replaces the earlier one.
          obj[name] = std::move(*v);
        }
        // Must follow the loop above, since MergeInto leaves existing keys alone and so relies on
        // the explicit ones being there already.
        for (const auto& m : merges) {
          NIMBREL_TRY(MergeInto(obj, m));
        }
        return obj;
      }
    }
    return Json(nullptr);
  }
};

}  // namespace

Result<YAMLNodePtr> encodeYAMLValue(const Json& value, YAMLKeyOrder order) { return EncodeValue(value, order, 0); }

Result<Json> decodeYAMLValue(const YAMLNodePtr& node) {
  // A new decoder for each call, so each starts with the full budget and an empty path.
  ValueDecoder d;
  return d.Decode(node);
}

}  // namespace nimbrel::yaml
