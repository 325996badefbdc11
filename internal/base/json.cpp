/*
 * Writes JSON text with Go's extra escapes and reads it back strictly. Tree output goes through
 * Dump, which lets nlohmann serialise and then has GoEscapes rewrite the result; AppendJsonString
 * produces the same string form directly, without a tree, so a change to the escapes in one must
 * be made in the other. On the reading side, DecodeStrict turns parser exceptions into errors, and
 * ObjectFields checks the keys of a decoded object.
 */
#include "internal/base/json.h"

#include <algorithm>
#include <charconv>

#include "internal/base/text.h"

namespace nimbrel::base {
namespace {

// nlohmann already writes the short escapes and \u00XX for other control characters, as Go does; these
// are the escapes Go adds on top.
std::string GoEscapes(std::string s) {
  // Counts the growth first, so text without these characters returns uncopied and other text
  // needs one allocation. An escape has 6 characters: it adds 5 to a one-byte character and 3 to a
  // three-byte one.
  size_t extra = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '<' || c == '>' || c == '&') extra += 5;
    if (static_cast<unsigned char>(c) == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      extra += 3;
    }
  }
  if (extra == 0) return s;
  std::string out;
  out.reserve(s.size() + extra);
  // Works on the whole document, not on single strings: in valid JSON these characters occur only
  // inside strings, so the structure is untouched.
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    switch (c) {
      case '<': out += "\\u003c"; continue;
      case '>': out += "\\u003e"; continue;
      case '&': out += "\\u0026"; continue;
      default: break;
    }
    if (static_cast<unsigned char>(c) == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80) {
      auto c2 = static_cast<unsigned char>(s[i + 2]);
      if (c2 == 0xA8 || c2 == 0xA9) {
        out += c2 == 0xA8 ? "\\u2028" : "\\u2029";
        i += 2;
        continue;
      }
    }
    out.push_back(c);
  }
  return out;
}

std::string Dump(const Json& j, int indent) {
  // The replace handler matters: nlohmann's default is to throw on invalid UTF-8. The false keeps
  // other non-ASCII characters as they are.
  return GoEscapes(j.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace));
}


}  // namespace

// Picks one of three routes after a single scan: a plain copy, the Marshal fallback for invalid
// UTF-8, or the escaping loop. All append, so what the buffer already holds stays.
void AppendJsonString(std::string& out, std::string_view text) {
  // Most texts are plain ASCII that needs no escape: copied as they are.
  bool plain = true, ascii = true;
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80) {
      ascii = false;
    } else if (c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') {
      plain = false;
    }
  }
  if (plain && ascii) {
    out.push_back('"');
    out.append(text);
    out.push_back('"');
    return;
  }
  if (!ascii && !ValidUTF8(text)) {
    // Replacement of broken sequences follows nlohmann's rules: let it write them.
    out += Marshal(Json(std::string(text)));
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  size_t run = 0;  // start of the bytes not yet copied
  // Copies the pending bytes but does not move run; each caller sets it past the escaped
  // character. For "a<b", flush(1) copies "a", run becomes 2, and the last flush copies "b".
  auto flush = [&](size_t i) { out.append(text.data() + run, i - run); };
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    const char* esc = nullptr;
    switch (c) {
      case '"': esc = "\\\""; break;
      case '\\': esc = "\\\\"; break;
      case '\b': esc = "\\b"; break;
      case '\t': esc = "\\t"; break;
      case '\n': esc = "\\n"; break;
      case '\f': esc = "\\f"; break;
      case '\r': esc = "\\r"; break;
      case '<': esc = "\\u003c"; break;
      case '>': esc = "\\u003e"; break;
      case '&': esc = "\\u0026"; break;
      default: break;
    }
    if (esc != nullptr) {
      flush(i);
      out += esc;
      run = i + 1;
    } else if (c < 0x20) {
      flush(i);
      out += "\\u00";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
      run = i + 1;
    } else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      flush(i);
      out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      // Skips the sequence's other two bytes; run is set afterwards so that they are not copied as
      // well.
      i += 2;
      run = i + 1;
    }
  }
  flush(text.size());
  out.push_back('"');
}

void AppendJsonInt(std::string& out, int64_t v) {
  // The longest int64_t, the minimum, takes 20 characters. to_chars writes no terminator, so the
  // end pointer gives the length.
  char buf[24];
  auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
  out.append(buf, end);
}

// Indent -1 means one line without spaces; 0 would still put in line breaks.
std::string Marshal(const Json& j) { return Dump(j, -1); }
std::string MarshalIndent(const Json& j) { return Dump(j, 2); }
std::string EncodeFile(const Json& j) { return Dump(j, 2) + "\n"; }
std::string EncodeLine(const Json& j) { return Dump(j, -1) + "\n"; }

Result<Json> DecodeStrict(std::string_view data, size_t limit) {
  // The size is checked before parsing, so an oversized document never gets a tree built for it.
  if (data.size() > limit) return Errorf("JSON document is larger than {} bytes", limit);
  if (TrimSpace(data).empty()) return New("unexpected end of JSON input");
  try {
    // The flags keep exceptions on, which the handler below relies on, and make comments a syntax
    // error.
    return Json::parse(data.begin(), data.end(), nullptr, true, false);
  } catch (const Json::exception& e) {
    std::string what = e.what();
    // A valid first document followed by anything but white space.
    if (what.find("expected end of input") != std::string::npos) return New("expected one JSON document");
    // nlohmann's texts start with "[json.exception.parse_error.101] "; keep the readable part.
    size_t pos = what.find("] ");
    return New("invalid JSON: " + (pos == std::string::npos ? what : what.substr(pos + 2)));
  }
}

std::string_view JsonKind(const Json& j) {
  switch (j.type()) {
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    case Json::value_t::null: return "null";
    // Integers, signed or unsigned, and floating-point values are separate types in nlohmann but
    // share one name here.
    default: return "number";
  }
}

Status ObjectFields(const Json& obj, std::initializer_list<std::string_view> known, std::string_view what) {
  if (!obj.is_object()) return Errorf("json: cannot unmarshal {} into {}", JsonKind(obj), what);
  // Keys come in document order, so the first unknown one in the text is reported. Known keys that
  // are absent are not an error.
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const std::string& key = it.key();
    if (std::find(known.begin(), known.end(), key) == known.end()) {
      return Errorf("json: unknown field {}", Quote(key));
    }
  }
  return {};
}

}  // namespace nimbrel::base
