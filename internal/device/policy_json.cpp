// JSON forms of the policy records: the writer gives the canonical key order and omissions, the reader
// the strict decoding of the policy file.
#include <string>

#include "internal/base/text.h"
#include "internal/device/json_read.h"
#include "internal/device/policy.h"
#include "internal/device/policy_json.h"

namespace nimbrel::device {
namespace {

using base::Json;
using base::Status;
namespace jr = jsonread;

Json Strings(const std::vector<std::string>& list) {
  Json out = Json::array();
  for (const std::string& s : list) out.push_back(s);
  return out;
}

Json NullableStrings(const List<std::string>& list) { return list.IsNull() ? Json(nullptr) : Strings(list); }

template <class T>
Json Records(const std::vector<T>& list) {
  Json out = Json::array();
  for (const T& item : list) out.push_back(ToJson(item));
  return out;
}

template <class T>
Json NullableRecords(const List<T>& list) {
  return list.IsNull() ? Json(nullptr) : Records(list);
}

void PutText(Json& obj, const char* key, const std::string& v) {
  if (!v.empty()) obj[key] = v;
}
void PutList(Json& obj, const char* key, const std::vector<std::string>& v) {
  if (!v.empty()) obj[key] = Strings(v);
}

Status ReadStrings(const Json& v, std::vector<std::string>& out, const std::string& path) {
  return jr::Array(v, out, path, jr::StringElem);
}
Status ReadStrings(const Json& v, List<std::string>& out, const std::string& path) {
  return jr::Array(v, out, path, jr::StringElem);
}

}  // namespace

Json ToJson(const RuleMatch& m) {
  Json out = Json::object();
  PutList(out, "domains", m.Domains);
  PutList(out, "ip_cidrs", m.IPCIDRs);
  PutList(out, "protocols", m.Protocols);
  PutList(out, "ports", m.Ports);
  PutList(out, "rule_sets", m.RuleSets);
  PutText(out, "template", m.Template);
  return out;
}

Json ToJson(const Rule& r) {
  Json out = Json::object();
  out["id"] = r.ID;
  out["match"] = ToJson(r.Match);
  PutText(out, "action", r.Action);
  PutList(out, "policies", r.Policies);
  PutText(out, "on_unsupported", r.OnUnsupported);
  return out;
}

Json ToJson(const Profile& p) {
  Json out = Json::object();
  out["id"] = p.ID;
  PutText(out, "template", p.Template);
  PutList(out, "default_policies", p.DefaultPolicies);
  PutText(out, "on_unsupported", p.OnUnsupported);
  if (!p.Rules.empty()) out["rules"] = Records(p.Rules);
  return out;
}

Json ToJson(const Template& t) {
  Json out = Json::object();
  out["id"] = t.ID;
  out["default_policies"] = NullableStrings(t.DefaultPolicies);
  PutText(out, "on_unsupported", t.OnUnsupported);
  if (!t.Rules.empty()) out["rules"] = Records(t.Rules);
  PutList(out, "rule_sets", t.RuleSets);
  return out;
}

Json ToJson(const RuleSet& s) {
  Json out = Json::object();
  out["id"] = s.ID;
  PutText(out, "type", s.Type);
  out["behavior"] = s.Behavior;
  PutText(out, "format", s.Format);
  PutText(out, "url", s.URL);
  if (s.Interval != 0) out["interval"] = s.Interval;
  PutList(out, "payload", s.Payload);
  return out;
}

Json ToJson(const ManagedDevice& d) {
  Json out = Json::object();
  out["id"] = d.ID;
  PutText(out, "name", d.Name);
  out["mac"] = d.MAC;
  out["ipv4"] = d.IPv4;
  out["profile"] = d.Profile;
  PutText(out, "gateway_target", d.GatewayTarget);
  PutText(out, "egress_mode", d.EgressMode);
  return out;
}

Json ToJson(const PolicySet& set) {
  Json out = Json::object();
  out["devices"] = NullableRecords(set.Devices);
  out["profiles"] = NullableRecords(set.Profiles);
  out["rule_sets"] = NullableRecords(set.RuleSets);
  out["templates"] = NullableRecords(set.Templates);
  return out;
}

std::string CanonicalJSON(const PolicySet& set) { return base::Marshal(ToJson(set)); }

namespace jsonread {

Status ReadRuleMatch(const Json& v, RuleMatch& m, const std::string& path, bool strict) {
  return Object(v, path, strict,
                {
                    {"domains", [&](const Json& x, const std::string& p) { return ReadStrings(x, m.Domains, p); }},
                    {"ip_cidrs", [&](const Json& x, const std::string& p) { return ReadStrings(x, m.IPCIDRs, p); }},
                    {"protocols", [&](const Json& x, const std::string& p) { return ReadStrings(x, m.Protocols, p); }},
                    {"ports", [&](const Json& x, const std::string& p) { return ReadStrings(x, m.Ports, p); }},
                    {"rule_sets", [&](const Json& x, const std::string& p) { return ReadStrings(x, m.RuleSets, p); }},
                    {"template", [&](const Json& x, const std::string& p) { return String(x, m.Template, p); }},
                });
}

Status ReadRule(const Json& v, Rule& r, const std::string& path, bool strict) {
  return Object(v, path, strict,
                {
                    {"id", [&](const Json& x, const std::string& p) { return String(x, r.ID, p); }},
                    {"match", [&](const Json& x, const std::string& p) { return ReadRuleMatch(x, r.Match, p, strict); }},
                    {"action", [&](const Json& x, const std::string& p) { return String(x, r.Action, p); }},
                    {"policies", [&](const Json& x, const std::string& p) { return ReadStrings(x, r.Policies, p); }},
                    {"on_unsupported", [&](const Json& x, const std::string& p) { return String(x, r.OnUnsupported, p); }},
                });
}

Status ReadRules(const Json& v, std::vector<Rule>& out, const std::string& path, bool strict) {
  return Array(v, out, path,
               [strict](const Json& x, Rule& r, const std::string& p) { return ReadRule(x, r, p, strict); });
}

Status ReadProfile(const Json& v, Profile& o, const std::string& path, bool strict) {
  return Object(
      v, path, strict,
      {
          {"id", [&](const Json& x, const std::string& p) { return String(x, o.ID, p); }},
          {"template", [&](const Json& x, const std::string& p) { return String(x, o.Template, p); }},
          {"default_policies", [&](const Json& x, const std::string& p) { return ReadStrings(x, o.DefaultPolicies, p); }},
          {"on_unsupported", [&](const Json& x, const std::string& p) { return String(x, o.OnUnsupported, p); }},
          {"rules", [&](const Json& x, const std::string& p) { return ReadRules(x, o.Rules, p, strict); }},
      });
}

Status ReadTemplate(const Json& v, Template& o, const std::string& path, bool strict) {
  return Object(
      v, path, strict,
      {
          {"id", [&](const Json& x, const std::string& p) { return String(x, o.ID, p); }},
          {"default_policies", [&](const Json& x, const std::string& p) { return ReadStrings(x, o.DefaultPolicies, p); }},
          {"on_unsupported", [&](const Json& x, const std::string& p) { return String(x, o.OnUnsupported, p); }},
          {"rules", [&](const Json& x, const std::string& p) { return ReadRules(x, o.Rules, p, strict); }},
          {"rule_sets", [&](const Json& x, const std::string& p) { return ReadStrings(x, o.RuleSets, p); }},
      });
}

Status ReadRuleSet(const Json& v, RuleSet& o, const std::string& path, bool strict) {
  return Object(v, path, strict,
                {
                    {"id", [&](const Json& x, const std::string& p) { return String(x, o.ID, p); }},
                    {"type", [&](const Json& x, const std::string& p) { return String(x, o.Type, p); }},
                    {"behavior", [&](const Json& x, const std::string& p) { return String(x, o.Behavior, p); }},
                    {"format", [&](const Json& x, const std::string& p) { return String(x, o.Format, p); }},
                    {"url", [&](const Json& x, const std::string& p) { return String(x, o.URL, p); }},
                    {"interval", [&](const Json& x, const std::string& p) { return Int64(x, o.Interval, p); }},
                    {"payload", [&](const Json& x, const std::string& p) { return ReadStrings(x, o.Payload, p); }},
                });
}

Status ReadDevice(const Json& v, ManagedDevice& o, const std::string& path, bool strict) {
  return Object(v, path, strict,
                {
                    {"id", [&](const Json& x, const std::string& p) { return String(x, o.ID, p); }},
                    {"name", [&](const Json& x, const std::string& p) { return String(x, o.Name, p); }},
                    {"mac", [&](const Json& x, const std::string& p) { return String(x, o.MAC, p); }},
                    {"ipv4", [&](const Json& x, const std::string& p) { return String(x, o.IPv4, p); }},
                    {"profile", [&](const Json& x, const std::string& p) { return String(x, o.Profile, p); }},
                    {"gateway_target", [&](const Json& x, const std::string& p) { return String(x, o.GatewayTarget, p); }},
                    {"egress_mode", [&](const Json& x, const std::string& p) { return String(x, o.EgressMode, p); }},
                });
}

Status ReadPolicySet(const Json& v, PolicySet& set, const std::string& path, bool strict) {
  auto each = [strict](auto reader) {
    return [strict, reader](const Json& x, auto& item, const std::string& p) { return reader(x, item, p, strict); };
  };
  return Object(v, path, strict,
                {
                    {"devices", [&](const Json& x, const std::string& p) { return Array(x, set.Devices, p, each(ReadDevice)); }},
                    {"profiles", [&](const Json& x, const std::string& p) { return Array(x, set.Profiles, p, each(ReadProfile)); }},
                    {"rule_sets", [&](const Json& x, const std::string& p) { return Array(x, set.RuleSets, p, each(ReadRuleSet)); }},
                    {"templates", [&](const Json& x, const std::string& p) { return Array(x, set.Templates, p, each(ReadTemplate)); }},
                });
}

}  // namespace jsonread

namespace {

// Where the first JSON value of `data` ends, given that it is known to be a complete value.
size_t EndOfFirstValue(std::string_view data) {
  size_t i = 0;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (i < data.size() && space(data[i])) ++i;
  if (i >= data.size()) return i;
  char c = data[i];
  if (c == '"' || c == '{' || c == '[') {
    int depth = 0;
    bool in_string = false;
    for (; i < data.size(); ++i) {
      char d = data[i];
      if (in_string) {
        if (d == '\\') {
          ++i;
        } else if (d == '"') {
          in_string = false;
          if (depth == 0) return i + 1;
        }
        continue;
      }
      if (d == '"') {
        in_string = true;
      } else if (d == '{' || d == '[') {
        ++depth;
      } else if (d == '}' || d == ']') {
        if (--depth == 0) return i + 1;
      }
    }
    return data.size();
  }
  // A number or a literal.
  while (i < data.size()) {
    char d = data[i];
    bool part = (d >= '0' && d <= '9') || (d >= 'a' && d <= 'z') || (d >= 'A' && d <= 'Z') || d == '+' || d == '-' ||
                d == '.';
    if (!part) break;
    ++i;
  }
  return i;
}

std::string ReadableParseError(const std::string& what) {
  size_t pos = what.find("] ");
  return "invalid JSON: " + (pos == std::string::npos ? what : what.substr(pos + 2));
}

base::Error ParseFailure(const std::string& what) { return base::New(ReadableParseError(what)); }

// Checks syntax only; keeps the first failure's text.
struct CheckSax : nlohmann::json_sax<Json> {
  bool failed = false;
  std::string message;
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    failed = true;
    message = ReadableParseError(e.what());
    return false;
  }
};

}  // namespace

base::Result<Json> ParseOneDocument(std::string_view data) {
  try {
    return Json::parse(data.begin(), data.end(), nullptr, true, false);
  } catch (const Json::exception& whole) {
    // Tell a second document apart from trailing text that is no JSON at all: the first needs its own
    // message, the second the parser's.
    CheckSax first;
    Json::sax_parse(data.begin(), data.end(), &first, nlohmann::detail::input_format_t::json, /*strict=*/false);
    if (first.failed) return base::New(first.message);
    std::string_view rest = data.substr(EndOfFirstValue(data));
    if (base::TrimSpace(rest).empty()) return ParseFailure(whole.what());
    CheckSax second;
    Json::sax_parse(rest.begin(), rest.end(), &second, nlohmann::detail::input_format_t::json, /*strict=*/false);
    // Trailing text that is no JSON: the whole text's error names where it stands.
    if (second.failed) return ParseFailure(whole.what());
    return base::New("expected one JSON document");
  }
}

base::Result<PolicySet> PolicySetFromJson(const Json& doc) {
  PolicySet set;
  NIMBREL_TRY(jsonread::ReadPolicySet(doc, set, "", true));
  return set;
}

base::Result<PolicySet> DecodePolicySet(std::string_view data) {
  if (base::TrimSpace(data).empty()) return base::New("unexpected end of JSON input");
  Json doc = NIMBREL_TRY(ParseOneDocument(data));
  return PolicySetFromJson(doc);
}

}  // namespace nimbrel::device
