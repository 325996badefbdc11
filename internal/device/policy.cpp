/*
 * Validates device policy sets, narrows them to a LAN, and loads or first creates their JSON file.
 * LoadPolicySet bounds the read, decodes and then calls ValidatePolicySet, which maps ids to the
 * set's own elements, checks templates and rule sets, checks each profile merged with its
 * template, and checks devices last. The first fault ends a check and is returned as its message.
 * ValidatePolicySetForLAN runs the full check before its own address rules. Text checks share one
 * UTF-8 decoder and one trimming function, so they agree on what counts as a space.
 */
#include "internal/device/policy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <unordered_set>

#include "internal/base/files.h"
#include "internal/base/text.h"

namespace nimbrel::device {
namespace {

using base::Errorf;
using base::Quote;
using base::Status;

// One UTF-8 sequence at s[i]: its code point and length; a byte that starts no valid sequence is
// U+FFFD of length 1, as Go's range loop over a string reads it.
std::pair<char32_t, size_t> DecodeRune(std::string_view s, size_t i) {
  // Read as unsigned: where char is signed, bytes from 0x80 up would be negative and fail the
  // range tests below.
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return {c, 1};
  auto cont = [&](size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  // Lead bytes start at 0xC2 because 0xC0 and 0xC1 could only encode values that fit in one byte.
  if (c >= 0xC2 && c <= 0xDF && cont(i + 1)) return {char32_t((c & 0x1F) << 6 | (b(i + 1) & 0x3F)), 2};
  if (c >= 0xE0 && c <= 0xEF && cont(i + 1) && cont(i + 2)) {
    char32_t r = (c & 0x0F) << 12 | (b(i + 1) & 0x3F) << 6 | (b(i + 2) & 0x3F);
    // Refuses values that fit a shorter form and the surrogate range. E2 80 83 gives 2 << 12 | 0
    // << 6 | 3 = 0x2003 and passes; E0 80 80 gives 0 and falls through to U+FFFD.
    if (r >= 0x800 && (r < 0xD800 || r > 0xDFFF)) return {r, 3};
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
    char32_t r = (c & 0x07) << 18 | (b(i + 1) & 0x3F) << 12 | (b(i + 2) & 0x3F) << 6 | (b(i + 3) & 0x3F);
    // The lead byte alone does not bound the value: F4 90 80 80 would be 0x110000, just past the
    // last code point.
    if (r >= 0x10000 && r <= 0x10FFFF) return {r, 4};
  }
  return {0xFFFD, 1};
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads s[i] and s[i + 1] without a bounds check, so callers must make sure both exist. out is
// written only on success: "4F" gives 4 << 4 | 15 = 79.
bool HexByte(std::string_view s, size_t i, uint8_t& out) {
  int hi = HexDigit(s[i]);
  int lo = HexDigit(s[i + 1]);
  if (hi < 0 || lo < 0) return false;
  out = static_cast<uint8_t>(hi << 4 | lo);
  return true;
}

// Changes only A to Z, whatever the locale, so bytes of multi-byte characters pass through
// untouched.
std::string LowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Leaves Template out on purpose of its callers: validateMatch needs to know whether direct lists
// stand beside a template or are missing without one.
bool EmptyLists(const RuleMatch& m) {
  return m.Domains.empty() && m.IPCIDRs.empty() && m.Protocols.empty() && m.Ports.empty() && m.RuleSets.empty();
}

bool IsSchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  if (first) return false;
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// A host (with optional port) as a URL parser accepts it: bracketed IPv6 or a name of the characters a
// host may hold, valid percent escapes, and a numeric port after the last colon.
bool ValidHostPort(std::string_view host) {
  std::string_view port;
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view after = host.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      port = after.substr(1);
    }
    // "[::1]:80" has its bracket at 4, which leaves ":80" behind it and "::1" as the host. The
    // brackets shield the address's own colons from the port split below.
    host = host.substr(1, close - 1);
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  for (char c : port) {
    if (c < '0' || c > '9') return false;
  }
  static constexpr std::string_view kHostExtra = "-_.~!$&'()*+,;=:[]<>\"";
  for (size_t i = 0; i < host.size(); ++i) {
    auto c = static_cast<unsigned char>(host[i]);
    if (c == '%') {
      uint8_t ignored = 0;
      // An escape needs two more characters inside the host, so "%4" at the end fails here before
      // HexByte could read past it.
      if (i + 2 >= host.size() || !HexByte(host, i + 1, ignored)) return false;
      i += 2;
      continue;
    }
    // isalnum needs a non-negative value, hence the unsigned copy. Bytes from 0x80 up pass, so
    // names in UTF-8 are accepted.
    if (c >= 0x80 || std::isalnum(c) || kHostExtra.find(static_cast<char>(c)) != std::string_view::npos) continue;
    return false;
  }
  return true;
}

bool ValidUserinfo(std::string_view s) {
  static constexpr std::string_view kExtra = "-._:~!$&'()*+,;=%@";
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || kExtra.find(c) != std::string_view::npos) continue;
    return false;
  }
  return true;
}

// An absolute http or https URL with a host, judged the way a standard URL parser would parse it.
bool ValidHTTPURL(std::string_view url) {
  // Control characters are refused anywhere in the URL, also in the path, query and fragment that
  // are cut off later without a look.
  for (char c : url) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return false;
  }
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  for (size_t i = 0; i < colon; ++i) {
    if (!IsSchemeChar(url[i], i == 0)) return false;
  }
  std::string scheme = LowerASCII(url.substr(0, colon));
  if (scheme != "http" && scheme != "https") return false;
  std::string_view rest = url.substr(colon + 1);
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  if (size_t q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  if (rest.substr(0, 2) != "//") return false;
  std::string_view authority = rest.substr(2);
  if (size_t slash = authority.find('/'); slash != std::string_view::npos) authority = authority.substr(0, slash);
  std::string_view host = authority;
  // The last '@' divides, so "a@b@host" has the userinfo "a@b" and the host "host".
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    if (!ValidUserinfo(authority.substr(0, at))) return false;
    host = authority.substr(at + 1);
  }
  if (host.empty()) return false;
  return ValidHostPort(host);
}

// Takes code points, not bytes: 0x85 and 0xA0 take two bytes each in UTF-8 and would be mistaken
// for parts of other characters if compared bytewise.
bool IsUnicodeSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

}  // namespace

// Returns a view into s, so the text behind s must outlive the result. Invalid bytes decode to
// U+FFFD, which is no space, and therefore stop the trimming.
std::string_view trimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    auto [r, width] = DecodeRune(s, start);
    if (!IsUnicodeSpace(r)) break;
    start += width;
  }
  size_t end = s.size();
  while (end > start) {
    // Step back over one UTF-8 sequence (at most four bytes) and see whether it is a space.
    size_t back = end - 1;
    while (back > start && end - back < 4 && (static_cast<unsigned char>(s[back]) & 0xC0) == 0x80) --back;
    // The sequence must end exactly at end, or the step back landed on something else. For "x"
    // followed by E2 80 83, end is 4 and back moves from 3 to 1; the width of 3 reaches 4, so end
    // becomes 1.
    auto [r, width] = DecodeRune(s, back);
    if (back + width != end || !IsUnicodeSpace(r)) break;
    end = back;
  }
  return s.substr(start, end - start);
}

bool isBlank(std::string_view s) { return trimSpace(s).empty(); }

// --- Small checks ---

bool validID(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// An empty name is allowed, and DisplayName then shows the ID. The limit counts code points, not
// bytes: 80 two-byte characters fill 160 bytes and pass. An invalid byte counts as one character.
Status validateDeviceName(std::string_view name) {
  if (name.empty()) return {};
  if (trimSpace(name) != name) return base::New("must not start or end with whitespace");
  size_t count = 0;
  bool control = false;
  for (size_t i = 0; i < name.size();) {
    auto [r, width] = DecodeRune(name, i);
    ++count;
    if (r <= 0x1F || (r >= 0x7F && r <= 0x9F)) control = true;
    i += width;
  }
  if (count > 80) return base::New("must be at most 80 characters");
  if (control) return base::New("must not contain control characters");
  return {};
}

// Accepts six pairs with colons or hyphens, or three groups of four digits with dots, and returns
// lower case with colons. "AA-BB-CC-DD-EE-02" becomes "aa:bb:cc:dd:ee:02". Nothing is trimmed, so
// surrounding spaces fail. The length is tested first because the fixed indexes below rely on it.
base::Result<std::string> normalizedMAC(std::string_view s) {
  auto bad = [] { return base::New("must be an IEEE 802 6-byte MAC address"); };
  uint8_t bytes[6];
  if (s.size() == 17 && (s[2] == ':' || s[2] == '-')) {
    char sep = s[2];
    for (size_t k = 0; k < 6; ++k) {
      size_t at = k * 3;
      if (!HexByte(s, at, bytes[k])) return bad();
      // Each separator must equal the first, so colons and hyphens cannot be mixed. The last pair
      // sits at 15 and 16 and has no separator after it, hence k < 5.
      if (k < 5 && s[at + 2] != sep) return bad();
    }
  } else if (s.size() == 14 && s[4] == '.') {
    for (size_t k = 0; k < 3; ++k) {
      // Groups start at 0, 5 and 10, with dots at 4 and 9.
      size_t at = k * 5;
      if (!HexByte(s, at, bytes[2 * k]) || !HexByte(s, at + 2, bytes[2 * k + 1])) return bad();
      if (k < 2 && s[at + 4] != '.') return bad();
    }
  } else {
    return bad();
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(17);
  for (size_t k = 0; k < 6; ++k) {
    if (k > 0) out.push_back(':');
    out.push_back(kHex[bytes[k] >> 4]);
    out.push_back(kHex[bytes[k] & 0xF]);
  }
  return out;
}

// Spaces inside a name are allowed; commas, tabs and line breaks are not.
bool validPolicy(std::string_view policy) {
  if (policy.empty() || trimSpace(policy) != policy) return false;
  return policy.find_first_of(",\t\r\n") == std::string_view::npos;
}

// An empty list is an error here, so callers for which the list is optional test for emptiness
// first. Duplicates are compared exactly, with case. The set holds views into the list, which
// stays unchanged meanwhile.
Status validatePolicyList(const std::vector<std::string>& list, std::string_view label) {
  if (list.empty()) return Errorf("{} must not be empty", label);
  std::unordered_set<std::string_view> seen;
  seen.reserve(list.size());
  for (const std::string& p : list) {
    if (!validPolicy(p)) return Errorf("{} contains invalid policy {}", label, Quote(p));
    if (!seen.insert(p).second) return Errorf("{} contains duplicate policy {}", label, Quote(p));
  }
  return {};
}

// Unlike a policy name, a domain may not hold inner spaces, slashes or colons, which rules out a
// whole URL or a host with a port.
bool validDomain(std::string_view domain) {
  if (domain.empty() || trimSpace(domain) != domain) return false;
  return domain.find_first_of(",\t\r\n/: ") == std::string_view::npos;
}

bool validPortRange(std::string_view port) {
  if (port.empty()) return false;
  size_t hyphen = port.find('-');
  // Without a hyphen, find gives npos and substr takes the whole text, so a single port and the
  // start of a range share this path.
  std::string_view first = port.substr(0, hyphen);
  auto lo = base::ParseInt(first);
  if (!lo || *lo < 1 || *lo > 65535) return false;
  if (hyphen == std::string_view::npos) return true;
  std::string_view second = port.substr(hyphen + 1);
  // A second hyphen is refused before parsing, so "1--5" does not reach ParseInt as a negative
  // number.
  if (second.find('-') != std::string_view::npos) return false;
  auto hi = base::ParseInt(second);
  // Both ends may be equal: "443-443" passes, "9000-8000" does not.
  return hi && *hi >= *lo && *hi <= 65535;
}

// Empty means not set and is valid at every level; resolveProfile lets a profile's empty value
// fall back to its template's.
Status validateUnsupported(std::string_view value, std::string_view label) {
  if (value.empty() || value == kUnsupportedReject || value == kUnsupportedFallthrough) return {};
  return Errorf("{} must be reject or fallthrough", label);
}

// Works on a copy: " HTTP " becomes "http", an empty type "inline" and an empty format "yaml".
// Behavior has no default, so leaving it empty fails in validateRuleSet.
RuleSet normalizedRuleSet(const RuleSet& set) {
  RuleSet out = set;
  out.Type = LowerASCII(trimSpace(set.Type));
  if (out.Type.empty()) out.Type = "inline";
  out.Behavior = LowerASCII(trimSpace(set.Behavior));
  out.Format = LowerASCII(trimSpace(set.Format));
  if (out.Format.empty()) out.Format = "yaml";
  return out;
}

// Judges the normalized copy and leaves raw as it was, so code that later compares these fields
// must normalize them itself. The type decides the source: http needs a URL and no payload, inline
// a payload and no URL.
Status validateRuleSet(const RuleSet& raw) {
  RuleSet s = normalizedRuleSet(raw);
  std::string id = Quote(s.ID);
  if (s.Type == "http") {
    if (!ValidHTTPURL(s.URL)) return Errorf("rule set {} http type requires an http or https url", id);
    if (!s.Payload.empty()) return Errorf("rule set {} http type must not set payload", id);
  } else if (s.Type == "inline") {
    if (s.Payload.empty()) return Errorf("rule set {} inline type requires payload", id);
    if (!s.URL.empty()) return Errorf("rule set {} inline type must not set url", id);
  } else {
    return Errorf("rule set {} type must be inline or http", id);
  }
  if (s.Behavior != "domain" && s.Behavior != "ipcidr" && s.Behavior != "classical") {
    return Errorf("rule set {} behavior must be domain, ipcidr, or classical", id);
  }
  // The format is checked for http sets alone; an inline set with another format is not refused.
  if (s.Type == "http") {
    if (s.Format != "yaml" && s.Format != "text" && s.Format != "mrs") {
      return Errorf("rule set {} format must be yaml, text, or mrs", id);
    }
    if (s.Format == "mrs" && s.Behavior == "classical") {
      return Errorf("rule set {} mrs format supports domain or ipcidr behavior only", id);
    }
  }
  if (s.Interval < 0) return Errorf("rule set {} interval must not be negative", id);
  return {};
}

// Counts the rules a match expands to: the template's rule sets, or the product of the lengths of
// the lists in use. Ten domains, two protocols and three ports give 60. An unknown template or a
// match without lists gives 0. Results stop at one above the limit, which is enough to tell that
// it was exceeded.
size_t combinationCount(const RuleMatch& match, const std::map<std::string, const Template*>& templates) {
  constexpr size_t kCap = kMaxRuleCombinations + 1;
  if (!match.Template.empty()) {
    auto it = templates.find(match.Template);
    if (it == templates.end()) return 0;
    return std::min(it->second->RuleSets.size(), kCap);
  }
  size_t count = 1;
  bool any = false;
  for (const auto* list : {&match.Domains, &match.IPCIDRs, &match.Protocols, &match.Ports, &match.RuleSets}) {
    // An empty list puts no condition on the match, so it is skipped instead of multiplying the
    // count by zero.
    if (list->empty()) continue;
    any = true;
    // Both factors are capped before multiplying, so the product cannot overflow. With a limit of
    // 256, twenty domains and twenty ports give 400, stored as 257.
    count = std::min(count * std::min(list->size(), kCap), kCap);
  }
  return any ? count : 0;
}

// A match uses either a template or direct lists, not both and not neither. Each entry is checked
// before the expansion is counted, so a malformed entry is reported ahead of an oversized match.
Status validateMatch(const RuleMatch& match, const std::map<std::string, const RuleSet*>& rule_sets,
                     const std::map<std::string, const Template*>& templates) {
  if (!match.Template.empty()) {
    if (!EmptyLists(match)) {
      return base::New("template cannot be combined with domains, ip_cidrs, protocols, ports, or rule_sets");
    }
    auto it = templates.find(match.Template);
    if (it == templates.end()) return Errorf("template references unknown template {}", Quote(match.Template));
    if (it->second->RuleSets.empty()) return Errorf("template {} does not contain rule sets", Quote(match.Template));
  } else if (EmptyLists(match)) {
    return base::New("match must include domains, ip_cidrs, protocols, ports, rule_sets, or template");
  }
  for (const std::string& d : match.Domains) {
    if (!validDomain(d)) {
      return Errorf("domain {} must be a domain suffix without whitespace, commas, scheme, or path", Quote(d));
    }
  }
  for (const std::string& c : match.IPCIDRs) {
    if (!base::ParseCIDR(c)) return Errorf("ip_cidr {} is invalid", Quote(c));
  }
  for (const std::string& p : match.Protocols) {
    // "TCP" is accepted too, but the match keeps its spelling; later readers must expect either
    // case.
    std::string lower = LowerASCII(p);
    if (lower != "tcp" && lower != "udp") return Errorf("protocol {} must be tcp or udp", Quote(p));
  }
  for (const std::string& p : match.Ports) {
    if (!validPortRange(p)) return Errorf("port {} must be a port number or inclusive range", Quote(p));
  }
  for (const std::string& id : match.RuleSets) {
    if (!rule_sets.contains(id)) return Errorf("rule_sets references unknown rule set {}", Quote(id));
  }
  if (combinationCount(match, templates) > kMaxRuleCombinations) {
    return base::New("match expands to more than 256 mihomo rules; split the rule or use a rule set");
  }
  return {};
}

// Serves templates and resolved profiles alike; label only names the owner in messages. The two
// maps must already hold every rule set and template of the set, or a valid reference would be
// called unknown.
Status validateRules(std::string_view label, const std::vector<Rule>& rules,
                     const std::map<std::string, const RuleSet*>& rule_sets,
                     const std::map<std::string, const Template*>& templates) {
  std::string qlabel = Quote(label);
  std::unordered_set<std::string_view> seen;
  seen.reserve(rules.size());
  for (const Rule& rule : rules) {
    std::string qid = Quote(rule.ID);
    if (!validID(rule.ID) || rule.ID == "default") {
      return Errorf(
          "profile {} rule id {} must contain only letters, numbers, underscores, or hyphens and must not be default",
          qlabel, qid);
    }
    // For a profile the list already includes its template's rules, so reusing a template's rule
    // id is a duplicate and does not override that rule.
    if (!seen.insert(rule.ID).second) return Errorf("profile {} has duplicate rule id {}", qlabel, qid);
    if (Status st = validateMatch(rule.Match, rule_sets, templates); !st) {
      return base::Wrap(st.error(), fmt::format("profile {} rule {}", qlabel, qid));
    }
    std::string prefix = fmt::format("profile {} rule {}", label, rule.ID);
    NIMBREL_TRY(validateUnsupported(rule.OnUnsupported, prefix + " on_unsupported"));
    // A rule has either a list of policies or one action. validPolicy refuses an empty action, so
    // a rule with neither fails in the second branch.
    if (!rule.Policies.empty()) {
      if (!rule.Action.empty()) {
        return Errorf("profile {} rule {} cannot set action when policies creates a selector group", qlabel, qid);
      }
      NIMBREL_TRY(validatePolicyList(rule.Policies, prefix + " policies"));
    } else if (!validPolicy(rule.Action)) {
      return Errorf("profile {} rule {} requires action or policies", qlabel, qid);
    }
  }
  return {};
}

// Merges a profile with its template into a new profile; without a template it returns a plain
// copy. Only the fields assigned here reach the merged result, so a field added to Profile needs a
// line here as well. The result's own Template stays empty, so resolving it again adds no rules
// twice.
base::Result<Profile> resolveProfile(const Profile& profile, const std::map<std::string, const Template*>& templates) {
  if (profile.Template.empty()) return profile;
  auto it = templates.find(profile.Template);
  if (it == templates.end()) {
    return Errorf("profile {} references unknown template {}", Quote(profile.ID), Quote(profile.Template));
  }
  const Template& tpl = *it->second;
  Profile out;
  out.ID = profile.ID;
  // A profile's list replaces the template's as a whole; the two are not joined.
  out.DefaultPolicies = profile.DefaultPolicies.empty() ? std::vector<std::string>(tpl.DefaultPolicies)
                                                        : profile.DefaultPolicies;
  out.OnUnsupported = profile.OnUnsupported.empty() ? tpl.OnUnsupported : profile.OnUnsupported;
  out.Rules.reserve(tpl.Rules.size() + profile.Rules.size());
  // Template rules come first, and the profile's own rules follow in their order.
  out.Rules.insert(out.Rules.end(), tpl.Rules.begin(), tpl.Rules.end());
  out.Rules.insert(out.Rules.end(), profile.Rules.begin(), profile.Rules.end());
  return out;
}

std::optional<base::IP> parseIPv4(std::string_view text) {
  auto ip = base::ParseIP(text);
  if (!ip || !ip->IsV4()) return std::nullopt;
  return ip;
}

// --- The whole set ---

Status ValidatePolicySet(const PolicySet& set) {
  // The maps hold pointers into set, so its vectors must not change while this function runs.
  std::map<std::string, const Profile*> profiles;
  for (const Profile& p : set.Profiles) {
    if (!validID(p.ID)) {
      return Errorf("profile id {} must contain only letters, numbers, underscores, or hyphens", Quote(p.ID));
    }
    if (!profiles.emplace(p.ID, &p).second) return Errorf("duplicate profile id {}", Quote(p.ID));
  }

  std::map<std::string, const Template*> templates;
  // This first pass only collects ids and checks fields that stand alone. Rules wait until all
  // templates and rule sets are known, because a rule may name one that appears later in the file.
  for (const Template& t : set.Templates) {
    if (!validID(t.ID)) {
      return Errorf("template id {} must contain only letters, numbers, underscores, or hyphens", Quote(t.ID));
    }
    if (!templates.emplace(t.ID, &t).second) return Errorf("duplicate template id {}", Quote(t.ID));
    if (!t.DefaultPolicies.empty()) {
      NIMBREL_TRY(validatePolicyList(t.DefaultPolicies, "template " + t.ID + " default_policies"));
    }
    NIMBREL_TRY(validateUnsupported(t.OnUnsupported, "template " + t.ID + " on_unsupported"));
  }

  std::map<std::string, const RuleSet*> rule_sets;
  for (const RuleSet& s : set.RuleSets) {
    if (!validID(s.ID)) {
      return Errorf("rule set id {} must contain only letters, numbers, underscores, or hyphens", Quote(s.ID));
    }
    if (!rule_sets.emplace(s.ID, &s).second) return Errorf("duplicate rule set id {}", Quote(s.ID));
    NIMBREL_TRY(validateRuleSet(s));
  }

  // The second pass over the templates needs both maps complete.
  for (const Template& t : set.Templates) {
    for (const std::string& id : t.RuleSets) {
      if (!rule_sets.contains(id)) {
        return Errorf("template {} references unknown rule set {}", Quote(t.ID), Quote(id));
      }
    }
    NIMBREL_TRY(validateRules("template " + t.ID, t.Rules, rule_sets, templates));
  }

  for (const Profile& p : set.Profiles) {
    if (!p.Template.empty() && !templates.contains(p.Template)) {
      return Errorf("profile {} references unknown template {}", Quote(p.ID), Quote(p.Template));
    }
    if (!p.DefaultPolicies.empty()) {
      NIMBREL_TRY(validatePolicyList(p.DefaultPolicies, "profile " + p.ID + " default_policies"));
    }
    NIMBREL_TRY(validateUnsupported(p.OnUnsupported, "profile " + p.ID + " on_unsupported"));
    // The merged copy is what counts: default policies may come from the template, and clashes
    // between template rules and own rules show up only after the merge.
    Profile effective = NIMBREL_TRY(resolveProfile(p, templates));
    if (effective.DefaultPolicies.empty()) {
      return Errorf("profile {} requires default_policies or a template with default_policies", Quote(p.ID));
    }
    NIMBREL_TRY(validateRules(p.ID, effective.Rules, rule_sets, templates));
  }

  std::unordered_set<std::string_view> device_ids;
  // Holds normalized MACs, so "AA-BB-CC-DD-EE-02" and "aa:bb:cc:dd:ee:02" collide. Addresses are
  // likewise compared in the form that String gives, not as typed.
  std::unordered_set<std::string> macs;
  std::unordered_set<std::string> addresses;
  for (const ManagedDevice& d : set.Devices) {
    std::string qid = Quote(d.ID);
    if (!validID(d.ID)) {
      return Errorf("device id {} must contain only letters, numbers, underscores, or hyphens", qid);
    }
    if (Status st = validateDeviceName(d.Name); !st) return base::Wrap(st.error(), "device " + qid + " name");
    if (!device_ids.insert(d.ID).second) return Errorf("duplicate device id {}", qid);
    // The MAC is optional, and several devices may lack one, since blanks are not entered in the
    // set.
    if (!isBlank(d.MAC)) {
      auto mac = normalizedMAC(d.MAC);
      if (!mac) return base::Wrap(mac.error(), "device " + qid + " mac");
      if (!macs.insert(*mac).second) return Errorf("duplicate device mac {}", Quote(*mac));
    }
    auto ip = parseIPv4(d.IPv4);
    if (!ip) return Errorf("device {} ipv4 must be a valid IPv4 address", qid);
    std::string canonical = ip->String();
    if (!addresses.insert(canonical).second) return Errorf("duplicate device ipv4 {}", Quote(canonical));
    if (!profiles.contains(d.Profile)) return Errorf("device {} references unknown profile {}", qid, Quote(d.Profile));
    if (!d.EgressMode.empty() && d.EgressMode != kEgressInheritGlobal && d.EgressMode != kEgressDedicated) {
      return Errorf("device {} egress_mode must be {} or {}", qid, Quote(kEgressInheritGlobal), Quote(kEgressDedicated));
    }
    if (!d.GatewayTarget.empty() && d.GatewayTarget != kGatewayTargetNimbrel &&
        d.GatewayTarget != kGatewayTargetUpstreamRouter) {
      return Errorf("device {} gateway_target must be {} or {}", qid, Quote(kGatewayTargetNimbrel),
                    Quote(kGatewayTargetUpstreamRouter));
    }
    // Runs after the value itself was checked. An empty target counts as the nimbrel one and needs
    // no MAC.
    if (EffectiveGatewayTarget(d.GatewayTarget) == kGatewayTargetUpstreamRouter && isBlank(d.MAC)) {
      return Errorf("device {} gateway_target {} requires a MAC address", qid, Quote(kGatewayTargetUpstreamRouter));
    }
  }
  return {};
}

Status ValidatePolicySetForLAN(const PolicySet& set, const lan::Scope& scope,
                               const std::vector<std::string>& protected_ipv4, bool ip_only_devices_active) {
  // Has to come first: the loop over devices below relies on each address being valid IPv4 and
  // does not test it again.
  NIMBREL_TRY(ValidatePolicySet(set));
  std::unordered_set<std::string> protected_set;
  for (const std::string& entry : protected_ipv4) {
    auto ip = parseIPv4(entry);
    if (!ip) return Errorf("protected IPv4 {} must be a valid IPv4 address", Quote(entry));
    // Protected addresses must parse even when they lie outside the LAN, but only those inside it
    // are compared with devices.
    if (scope.Contains(ip)) protected_set.insert(ip->String());
  }
  std::string gateway = lan::FormatIPv4(scope.Gateway);
  for (const ManagedDevice& d : set.Devices) {
    // Devices without a MAC are passed over while IP-only devices are inactive, so their addresses
    // may clash with the gateway here without an error.
    if (!ip_only_devices_active && isBlank(d.MAC)) continue;
    auto ip = parseIPv4(d.IPv4);
    // A device outside this LAN is no error; OutOfLANDevices lists such devices.
    if (!scope.Contains(ip)) continue;
    std::string addr = ip->String();
    if (!scope.UsableHost(ip)) {
      return Errorf("device {} ipv4 {} must not be the {} network or broadcast address", Quote(d.ID), addr,
                    scope.String());
    }
    // Tested before the protected set, so a gateway address that is also listed as protected gets
    // the more exact message.
    if (addr == gateway) return Errorf("device {} ipv4 must differ from gateway.lan_ip", Quote(d.ID));
    if (protected_set.contains(addr)) {
      return Errorf("device {} ipv4 {} conflicts with a protected IPv4 address", Quote(d.ID), addr);
    }
  }
  return {};
}

List<std::string> OutOfLANDevices(const PolicySet& set, const lan::Scope& scope) {
  List<std::string> out;
  for (const ManagedDevice& d : set.Devices) {
    if (!scope.Contains(parseIPv4(d.IPv4))) out.push_back(d.ID);
  }
  return out;
}

PolicySet activePolicySetForNetwork(const PolicySet& set, const lan::IPv4Net& network) {
  PolicySet out;
  out.Profiles = set.Profiles;
  out.RuleSets = set.RuleSets;
  out.Templates = set.Templates;
  // Starts as a present, empty list, so a LAN without matching devices does not look like a set
  // whose device list is absent.
  out.Devices = List<ManagedDevice>::Empty();
  for (const ManagedDevice& d : set.Devices) {
    auto ip = parseIPv4(d.IPv4);
    // Unreadable addresses are dropped without an error, so the result alone does not show that a
    // device was invalid.
    if (!ip) continue;
    auto v4 = *ip->To4();
    bool inside = true;
    for (size_t k = 0; k < 4; ++k) {
      if ((v4[k] & network.mask[k]) != (network.ip[k] & network.mask[k])) inside = false;
    }
    if (inside) out.Devices.push_back(d);
  }
  return out;
}

PolicySet ActivePolicySetForLAN(const PolicySet& set, const lan::Scope& scope) {
  return activePolicySetForNetwork(set, scope.Network);
}

// An empty target stands for the default, so comparisons should go through here; testing the raw
// field would miss devices that leave it unset.
std::string EffectiveGatewayTarget(std::string_view target) {
  return target.empty() ? std::string(kGatewayTargetNimbrel) : std::string(target);
}

bool UsesUpstreamRouter(const PolicySet& set) {
  for (const ManagedDevice& d : set.Devices) {
    if (EffectiveGatewayTarget(d.GatewayTarget) == kGatewayTargetUpstreamRouter) return true;
  }
  return false;
}

std::string DisplayName(const ManagedDevice& device) { return device.Name.empty() ? device.ID : device.Name; }

// --- Loading and creating the file ---

base::Result<PolicySet> LoadPolicySet(const std::string& path) {
  // A blank path means that no policy file is configured and gives an empty set, not an error.
  if (isBlank(path)) return PolicySet{};
  struct stat st {};
  // Refuses an oversized regular file before reading it. A failed stat is not reported at this
  // point; the code goes on to ReadFile.
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > kMaxPolicySetBytes) {
    return base::Errorf("device policy file {} is larger than {} bytes", path, kMaxPolicySetBytes);
  }
  // The size can change between the look and the read; the read keeps to the bound as well.
  std::string data = NIMBREL_TRY(base::ReadFile(path, kMaxPolicySetBytes));
  PolicySet set = NIMBREL_TRY_WRAP(DecodePolicySet(data), "decode device policy file");
  // Callers receive a set only after it passed the whole check.
  NIMBREL_TRY(ValidatePolicySet(set));
  return set;
}

// Returns true when this call created the file and false when a regular file was already there,
// whose content is neither read nor changed. The text is written under a temporary name and then
// linked to path, so path does not appear half-written, and an existing file is not replaced as a
// rename would do.
base::Result<bool> CreateEmptyPolicyFile(const std::string& path) {
  static constexpr std::string_view kEmpty =
      "{\n  \"devices\": [],\n  \"profiles\": [],\n  \"templates\": [],\n  \"rule_sets\": []\n}\n";
  // Ties the text to its length, 2 + 17 + 18 + 19 + 18 + 2 bytes, so an edit to it does not
  // compile until this number is changed too.
  static_assert(kEmpty.size() == 76);
  std::string dir = base::DirName(path);
  NIMBREL_TRY(base::MkdirAll(dir, 0750));
  std::string suffix = NIMBREL_TRY(base::RandomHex(8));
  // The temporary file sits in the target's directory because a hard link cannot cross file
  // systems.
  std::string tmp = base::JoinPath({dir, ".device-policy-" + suffix});
  // O_EXCL makes the open fail if the name exists, even as a symbolic link, so no other file is
  // written to.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return base::PathError("open", tmp, errno);
  // Removes the temporary name on every return from here on. After a successful link the file
  // lives on under path. It is set up only after the open succeeded, so a file of the same name
  // made by someone else is not deleted.
  struct Cleanup {
    std::string path;
    ~Cleanup() { ::unlink(path.c_str()); }
  } cleanup{tmp};
  auto fail = [&](std::string_view op) {
    // close may change errno, so the value of the failed call is taken first.
    int e = errno;
    ::close(fd);
    return base::PathError(op, tmp, e);
  };
  // The mode given to open is reduced by the umask; fchmod sets exactly 0640.
  if (::fchmod(fd, 0640) != 0) return fail("chmod");
  size_t done = 0;
  while (done < kEmpty.size()) {
    // write may take only part of the bytes, so done moves the start forward. A signal that
    // interrupts it leads to another try.
    ssize_t n = ::write(fd, kEmpty.data() + done, kEmpty.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("write");
    done += static_cast<size_t>(n);
  }
  // Once linked the file is the policy; make sure its bytes are on disk before that.
  if (::fsync(fd) != 0) return fail("sync");
  // Does not go through fail, which would close the descriptor a second time.
  if (::close(fd) != 0) return base::PathError("close", tmp, errno);
  int rc = 0;
  do {
    // link fails with EEXIST if path exists, in one step with the creation. Of two processes
    // starting together, one gets true and the other false.
    rc = ::link(tmp.c_str(), path.c_str());
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return true;
  int err = errno;
  if (err == EEXIST) {
    struct stat st {};
    // lstat does not follow links, so a symbolic link at path is refused even if it points to a
    // regular file.
    if (::lstat(path.c_str(), &st) != 0) return base::PathError("lstat", path, errno);
    if (S_ISREG(st.st_mode)) return false;
    return Errorf("device policy must be a regular file: {}", path);
  }
  return base::PathError("link", tmp + " " + path, err);
}

}  // namespace nimbrel::device
