/*
 * Strict decoding of parsed YAML nodes into typed C++ values. The typed decoders first pass a node
 * through one gate that follows aliases, filters nulls and charges a shared budget, then check its
 * kind and write the result or record an error. They return nothing, so decoding carries on after
 * a bad field and one pass can gather several errors. Call Finish last: only there do the
 * collected errors, or an exhausted budget, become a status.
 */
#include "internal/yaml/yaml_record.h"

#include <cmath>
#include <unordered_map>

#include <fmt/format.h>

#include "internal/base/text.h"

namespace nimbrel::yaml {

using base::Json;

namespace {

// An explicit tag wins over the node's kind. The view can point into n.tag, so it must not outlive
// the node.
std::string_view TagOf(const YAMLNode& n) {
  if (!n.tag.empty()) return n.tag;
  switch (n.kind) {
    case YAMLKind::kMapping:
      return kMapTag;
    case YAMLKind::kSequence:
      return kSeqTag;
    default:
      return resolvePlainScalarTag(n.value);
  }
}

bool IsNull(const YAMLNode& n) { return n.kind == YAMLKind::kScalar && TagOf(n) == kNullTag; }

}  // namespace

// A nullptr result means there is nothing to decode: absent node, null scalar, empty document,
// unresolved alias or spent budget. Callers then return without writing, which is how defaults
// already in the output survive.
YAMLNodePtr YAMLRecordDecoder::Enter(const YAMLNodePtr& node) {
  if (!node) return nullptr;
  // The charge is per visit, not per distinct node, so an anchor reached through a hundred aliases
  // costs a hundred units.
  if (budget_ == 0) {
    over_budget_ = true;
    return nullptr;
  }
  budget_--;
  YAMLNodePtr n = resolveAlias(node);
  if (!n || n->kind == YAMLKind::kAlias) return nullptr;
  if (n->kind == YAMLKind::kDocument) return n->content.empty() ? nullptr : Enter(n->content[0]);
  if (IsNull(*n)) return nullptr;
  return n;
}

void YAMLRecordDecoder::TypeError(const YAMLNode& n, std::string_view into) {
  if (n.kind == YAMLKind::kScalar) {
    errors_.push_back(fmt::format("line {}: cannot unmarshal {} `{}` into {}", n.line, TagOf(n), n.value, into));
  } else {
    errors_.push_back(fmt::format("line {}: cannot unmarshal {} into {}", n.line, TagOf(n), into));
  }
}

// Flattens `<<` merges. Explicit entries come first in document order, then merged ones whose key
// is not yet present, so explicit keys beat merged ones and earlier merge sources beat later ones.
// With a = {x: 2, y: 3}, the mapping {<<: *a, x: 1} yields x: 1, y: 3.
std::vector<std::pair<YAMLNodePtr, YAMLNodePtr>> YAMLRecordDecoder::Pairs(const YAMLNodePtr& mapping, int depth) {
  std::vector<std::pair<YAMLNodePtr, YAMLNodePtr>> out;
  std::vector<YAMLNodePtr> merges;
  const auto& c = mapping->content;
  for (size_t i = 0; i + 1 < c.size(); i += 2) {
    YAMLNodePtr key = resolveAlias(c[i]);
    if (key && key->kind == YAMLKind::kScalar && TagOf(*key) == kMergeTag) {
      // Held back until all explicit keys are in `out`; otherwise a `<<` written first would
      // override the keys after it.
      merges.push_back(c[i + 1]);
      continue;
    }
    out.emplace_back(c[i], c[i + 1]);
  }
  // The depth limit ends the recursion when a mapping merges itself through an alias.
  if (merges.empty() || depth > kMaxYAMLDepth) return out;
  auto has = [&](const YAMLNodePtr& key) {
    for (const auto& [k, v] : out) {
      if (k && key && k->kind == YAMLKind::kScalar && key->kind == YAMLKind::kScalar && k->value == key->value) {
        return true;
      }
    }
    return false;
  };
  for (const auto& m : merges) {
    YAMLNodePtr v = Enter(m);
    std::vector<YAMLNodePtr> sources;
    if (v && v->kind == YAMLKind::kMapping) {
      sources.push_back(v);
    } else if (v && v->kind == YAMLKind::kSequence) {
      // Enter may give nullptr for an item; the loop below reports that as a bad merge source,
      // using the line of the whole merge value.
      for (const auto& item : v->content) sources.push_back(Enter(item));
    } else {
      errors_.push_back(fmt::format("line {}: map merge requires map or sequence of maps as the value", m ? m->line : 0));
      continue;
    }
    for (const auto& s : sources) {
      if (!s || s->kind != YAMLKind::kMapping) {
        errors_.push_back(
            fmt::format("line {}: map merge requires map or sequence of maps as the value", m ? m->line : 0));
        continue;
      }
      for (auto& [k, val] : Pairs(s, depth + 1)) {
        if (!has(resolveAlias(k))) out.emplace_back(k, val);
      }
    }
  }
  return out;
}

void YAMLRecordDecoder::Record(const YAMLNodePtr& node, std::string_view type, const std::vector<Field>& fields) {
  YAMLNodePtr n = Enter(node);
  if (!n) return;
  if (n->kind != YAMLKind::kMapping) return TypeError(*n, type);
  std::unordered_map<std::string, int> seen;
  for (const auto& [k, v] : Pairs(n, 0)) {
    YAMLNodePtr key = resolveAlias(k);
    if (!key || key->kind != YAMLKind::kScalar) {
      if (key) TypeError(*key, "string");
      continue;
    }
    // The first occurrence is the one decoded; later ones only produce an error naming both lines.
    auto [it, inserted] = seen.emplace(key->value, key->line);
    if (!inserted) {
      errors_.push_back(fmt::format("line {}: mapping key {} already defined at line {}", key->line,
                                    base::Quote(key->value), it->second));
      continue;
    }
    const Field* field = nullptr;
    for (const auto& f : fields) {
      if (f.key == key->value) {
        field = &f;
        break;
      }
    }
    if (!field) {
      errors_.push_back(fmt::format("line {}: field {} not found in type {}", key->line, key->value, type));
      continue;
    }
    field->decode(v);
  }
}

// Accepts a scalar of any non-null tag and copies its text, so an unquoted 8080 becomes "8080".
void YAMLRecordDecoder::String(const YAMLNodePtr& node, std::string* out) {
  YAMLNodePtr n = Enter(node);
  if (!n) return;
  if (n->kind != YAMLKind::kScalar) return TypeError(*n, "string");
  *out = n->value;
}

void YAMLRecordDecoder::Int(const YAMLNodePtr& node, int64_t* out) {
  YAMLNodePtr n = Enter(node);
  if (!n) return;
  std::string_view tag = TagOf(*n);
  if (n->kind == YAMLKind::kScalar && (tag == kIntTag || tag == kFloatTag)) {
    auto v = decodeYAMLValue(n);
    if (v.ok() && v->is_number_integer()) {
      *out = v->get<int64_t>();
      return;
    }
    if (v.ok() && v->is_number_float()) {
      double d = v->get<double>();
      // Only a whole number inside int64's range converts; anything else (1e20, .inf, .nan) would
      // be undefined behaviour to cast. 2^63 itself is just out of range.
      constexpr double kLimit = 9223372036854775808.0;
      // NaN fails these comparisons, and the trunc test rejects fractions: 3.0 is stored as 3,
      // while 2.5 truncates to 2, differs, and ends as a type error.
      if (d >= -kLimit && d < kLimit && d == std::trunc(d)) {
        *out = static_cast<int64_t>(d);
        return;
      }
    }
  }
  TypeError(*n, "int");
}

void YAMLRecordDecoder::Bool(const YAMLNodePtr& node, bool* out) {
  YAMLNodePtr n = Enter(node);
  if (!n) return;
  if (n->kind == YAMLKind::kScalar) {
    std::string_view v = n->value;
    std::string_view tag = TagOf(*n);
    if (tag == kBoolTag) {
      if (v == "true" || v == "True" || v == "TRUE") return void(*out = true);
      if (v == "false" || v == "False" || v == "FALSE") return void(*out = false);
    }
    // These words count as booleans only when they resolve to the string tag, and only in the
    // listed spellings; "yEs" is a type error.
    if (tag == kStrTag) {
      for (std::string_view w : {"y", "Y", "yes", "Yes", "YES", "on", "On", "ON"}) {
        if (v == w) return void(*out = true);
      }
      for (std::string_view w : {"n", "N", "no", "No", "NO", "off", "Off", "OFF"}) {
        if (v == w) return void(*out = false);
      }
    }
  }
  TypeError(*n, "bool");
}

// Skips Enter, so an explicit null reaches decodeYAMLValue instead of being filtered out. `out` is
// replaced only on success.
void YAMLRecordDecoder::Value(const YAMLNodePtr& node, Json* out) {
  if (!node) return;
  if (budget_ == 0) {
    over_budget_ = true;
    return;
  }
  auto v = decodeYAMLValue(node);
  if (!v.ok()) {
    // Matched by text, so this literal must stay identical to the message decodeYAMLValue
    // produces.
    if (v.error().Message() == "yaml: document contains excessive aliasing") {
      over_budget_ = true;
    } else {
      errors_.push_back(v.error().Message());
    }
    return;
  }
  *out = std::move(*v);
}

// Going through Enter first means null leaves `out` untouched, unlike a direct call to Value.
void YAMLRecordDecoder::Mapping(const YAMLNodePtr& node, Json* out) {
  YAMLNodePtr n = Enter(node);
  if (!n) return;
  if (n->kind != YAMLKind::kMapping) return TypeError(*n, "mapping");
  Value(n, out);
}

void YAMLRecordDecoder::Strings(const YAMLNodePtr& node, std::vector<std::string>* out) {
  YAMLNodePtr n = Enter(node);
  if (!n) return;
  if (n->kind != YAMLKind::kSequence) return TypeError(*n, "[]string");
  // Cleared only once the node is known to be a sequence: null keeps the existing list, while []
  // empties it.
  out->clear();
  for (const auto& item : n->content) {
    // A fresh string per item keeps positions aligned: [a, null, b] gives "a", "", "b".
    std::string s;
    String(item, &s);
    out->push_back(std::move(s));
  }
}

void YAMLRecordDecoder::Sequence(const YAMLNodePtr& node, const std::function<void(const YAMLNodePtr&)>& each) {
  YAMLNodePtr n = Enter(node);
  if (!n) return;
  if (n->kind != YAMLKind::kSequence) return TypeError(*n, "list");
  for (const auto& item : n->content) each(item);
}

void YAMLRecordDecoder::Map(const YAMLNodePtr& node, std::string_view type,
                            const std::function<void(const std::string&, const YAMLNodePtr&)>& each) {
  YAMLNodePtr n = Enter(node);
  if (!n) return;
  if (n->kind != YAMLKind::kMapping) return TypeError(*n, type);
  for (const auto& [k, v] : Pairs(n, 0)) {
    // A null key yields nullptr here and is passed on as the empty name.
    YAMLNodePtr key = Enter(k);
    std::string name;
    if (key && key->kind == YAMLKind::kScalar) {
      name = key->value;
    } else if (key) {
      TypeError(*key, "string");
      continue;
    }
    each(name, v);
  }
}

base::Status YAMLRecordDecoder::Finish() const {
  // Checked first because a spent budget makes Enter return nullptr just as null does, so output
  // can be incomplete with no error recorded.
  if (over_budget_) return base::New("yaml: document contains excessive aliasing");
  if (errors_.empty()) return {};
  std::string text = "yaml: unmarshal errors:";
  for (const auto& e : errors_) text += "\n  " + e;
  return base::New(std::move(text));
}

// Round-trips the node through text, giving a freshly parsed tree. Empty output is a success
// holding a null pointer, which the decoders treat as absent.
base::Result<YAMLNodePtr> rereadYAMLNode(const YAMLNodePtr& node) {
  std::string text = NIMBREL_TRY(encodeYAMLNode(node));
  std::vector<YAMLNodePtr> docs = NIMBREL_TRY(decodeYAMLDocuments(text, 1));
  if (docs.empty() || docs[0]->content.empty()) return YAMLNodePtr();
  return docs[0]->content[0];
}

}  // namespace nimbrel::yaml
