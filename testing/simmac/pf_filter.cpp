#include "testing/simmac/pf_filter.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <set>

#include "internal/base/text.h"
#include "internal/process/command.h"
#include "testing/simmac/rig_netns.h"

namespace nimbrel::simmac {
namespace {

constexpr std::string_view kTablePrefix = "simmac_pf/";

// pf's words, with list braces apart and commas dropped: "{7890,1053}" reads as "{ 7890 1053 }".
std::vector<std::string> Words(std::string_view rule) {
  std::vector<std::string> words;
  std::string cur;
  auto flush = [&] {
    if (!cur.empty()) words.push_back(std::move(cur));
    cur.clear();
  };
  for (char c : rule) {
    if (c == ' ' || c == '\t' || c == ',') {
      flush();
    } else if (c == '{' || c == '}') {
      flush();
      words.emplace_back(1, c);
    } else {
      cur += c;
    }
  }
  flush();
  return words;
}

bool InterfaceName(std::string_view s) {
  return !s.empty() && s.size() < 16 &&
         std::all_of(s.begin(), s.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.'; });
}

bool PortNumber(std::string_view s) {
  auto n = base::ParseInt(s);
  return n.ok() && s.find_first_not_of("0123456789") == std::string_view::npos && *n <= 65535;
}

// One filter rule, as netfilter says it.
struct Rule {
  bool block = false;
  bool quick = false;
  std::string dir;    // "in", "out", or "" for both
  std::string iface;  // "" for every interface
  std::string family;
  std::vector<std::string> protos, ports;
};

class Reader {
 public:
  explicit Reader(std::vector<std::string> words) : words_(std::move(words)) {}
  bool Take(std::string_view w) {
    if (i_ >= words_.size() || words_[i_] != w) return false;
    ++i_;
    return true;
  }
  std::optional<std::string> Next() {
    if (i_ >= words_.size()) return std::nullopt;
    return words_[i_++];
  }
  // One value, or a braced list of them; nullopt when one fails `ok` or the list is empty.
  template <class F>
  std::optional<std::vector<std::string>> Values(F ok) {
    std::vector<std::string> out;
    if (!Take("{")) {
      auto v = Next();
      if (!v || !ok(*v)) return std::nullopt;
      return std::vector<std::string>{*v};
    }
    while (!Take("}")) {
      auto v = Next();
      if (!v || !ok(*v)) return std::nullopt;
      if (std::find(out.begin(), out.end(), *v) == out.end()) out.push_back(*v);
    }
    if (out.empty()) return std::nullopt;
    return out;
  }
  bool AtEnd() const { return i_ == words_.size(); }

 private:
  std::vector<std::string> words_;
  size_t i_ = 0;
};

// pass|block [drop] [in|out] [quick] [on IF] [inet|inet6] [proto P|{P..}]
//   (all | from any to any [port N|{N..}])
std::optional<Rule> Parse(std::string_view text) {
  Reader r(Words(text));
  Rule rule;
  if (r.Take("block")) {
    rule.block = true;
    (void)r.Take("drop");  // the Mac's block policy: drop, never answer
  } else if (!r.Take("pass")) {
    return std::nullopt;
  }
  if (r.Take("in")) rule.dir = "in";
  else if (r.Take("out")) rule.dir = "out";
  rule.quick = r.Take("quick");
  if (r.Take("on")) {
    auto iface = r.Next();
    if (!iface || !InterfaceName(*iface)) return std::nullopt;
    rule.iface = *iface;
  }
  if (r.Take("inet")) rule.family = "ipv4";
  else if (r.Take("inet6")) rule.family = "ipv6";
  if (r.Take("proto")) {
    auto protos = r.Values([](std::string_view p) { return p == "tcp" || p == "udp"; });
    if (!protos) return std::nullopt;
    rule.protos = *protos;
  }
  if (r.Take("all")) return r.AtEnd() ? std::optional(rule) : std::nullopt;
  if (!r.Take("from") || !r.Take("any") || !r.Take("to") || !r.Take("any")) return std::nullopt;
  if (r.Take("port")) {
    // pf refuses a port without tcp or udp; nothing to translate then.
    auto ports = r.Values(PortNumber);
    if (!ports || rule.protos.empty()) return std::nullopt;
    rule.ports = *ports;
  }
  return r.AtEnd() ? std::optional(rule) : std::nullopt;
}

std::string Set(const std::vector<std::string>& values) {
  if (values.size() == 1) return values[0];
  std::string s = "{ ";
  for (size_t i = 0; i < values.size(); ++i) s += (i ? ", " : "") + values[i];
  return s + " }";
}

std::string NftRule(const Rule& r, const std::string& dir) {
  std::string s;
  if (!r.iface.empty()) s += (dir == "in" ? "iifname \"" : "oifname \"") + r.iface + "\" ";
  if (!r.family.empty()) s += "meta nfproto " + r.family + " ";
  if (!r.protos.empty()) s += "meta l4proto " + Set(r.protos) + " ";
  if (!r.ports.empty()) s += "th dport " + Set(r.ports) + " ";
  return s + (r.block ? "drop" : "accept");
}

bool TableName(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '/' || c == '-';
  });
}

}  // namespace

std::optional<std::string> NftTable(const std::string& name, const std::vector<std::string>& rules) {
  std::vector<Rule> parsed;
  for (const auto& text : rules) {
    auto r = Parse(text);
    if (!r) return std::nullopt;
    parsed.push_back(*r);
  }
  // netfilter stops at the first verdict: pf's quick rules in their order, then the others from the
  // last, since the last of them to match is the one pf follows.
  std::stable_partition(parsed.begin(), parsed.end(), [](const Rule& r) { return r.quick; });
  auto firstPlain = std::find_if(parsed.begin(), parsed.end(), [](const Rule& r) { return !r.quick; });
  std::reverse(firstPlain, parsed.end());

  std::string table = "table inet " + name + " {\n";
  for (const auto& [dir, hook] : {std::pair{"in", "prerouting"}, std::pair{"out", "postrouting"}}) {
    table += std::string("  chain ") + dir + " {\n    type filter hook " + hook +
             " priority filter; policy accept;\n    ct state established,related accept\n";
    for (const Rule& r : parsed) {
      if (r.dir.empty() || r.dir == dir) table += "    " + NftRule(r, dir) + "\n";
    }
    table += "  }\n";
  }
  return table + "}\n";
}

std::map<std::string, std::string> WantedNftTables(const Json& pf) {
  std::map<std::string, std::string> wanted;
  if (!pf.is_object() || !pf.value("enabled", false) || !pf.contains("anchors") || !pf["anchors"].is_object()) {
    return wanted;
  }
  for (const auto& [path, anchor] : pf["anchors"].items()) {
    // The Mac's main ruleset holds `anchor "com.apple/*"`: its direct children are evaluated, and
    // no other anchor is.
    if (!path.starts_with("com.apple/") || path.find('/', 10) != std::string::npos || path.size() == 10 ||
        !TableName(path) || !anchor.is_object()) {
      continue;
    }
    std::vector<std::string> rules;
    for (const Json& r : anchor.value("rules", Json::array())) {
      if (r.is_string()) rules.push_back(r.get<std::string>());
    }
    if (rules.empty()) continue;
    std::string name = std::string(kTablePrefix) + path;
    if (auto table = NftTable(name, rules)) wanted[name] = *table;
  }
  return wanted;
}

std::string ApplyNftTables(const std::map<std::string, std::string>& wanted) {
  if (!InRigGatewayNetns()) return "";
  using namespace std::chrono_literals;
  std::string listed;
  if (auto st = process::RunBufferedContext(base::Background(), 5s, &listed, "nft", {"list", "tables", "inet"}); !st) {
    return std::string(base::TrimSpace(listed.empty() ? st.error().Message() : listed));
  }
  std::string script;
  for (const auto& line : base::SplitLines(listed)) {
    auto f = base::Fields(line);
    if (f.size() == 3 && f[0] == "table" && f[1] == "inet" && f[2].starts_with(kTablePrefix) &&
        !wanted.contains(std::string(f[2]))) {
      script += "delete table inet " + std::string(f[2]) + "\n";
    }
  }
  // Adding first makes the delete valid for a table that is not there yet; the whole script is
  // one transaction, so no packet sees the anchor half replaced.
  for (const auto& [name, table] : wanted) {
    script += "add table inet " + name + "\ndelete table inet " + name + "\n" + table;
  }
  if (script.empty()) return "";
  std::string out;
  if (auto st = process::RunBufferedContext(base::Background(), 5s, &out, "nft", {script}); !st) {
    return std::string(base::TrimSpace(out.empty() ? st.error().Message() : out));
  }
  return "";
}

}  // namespace nimbrel::simmac
