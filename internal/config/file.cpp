/*
 * Converts between the configuration text and Config in both directions through one table of keys.
 * Reading starts from Default(), cuts the input into lines, strips comments, finds the key in the
 * current section and stores the value through the table's accessor; Finish then makes
 * file-relative paths absolute. Render walks the same table and quotes text so that the reader
 * gets it back. LoadEditable and ParseEditable differ only in where the bytes come from, and
 * neither checks number ranges.
 */
#include "internal/config/file.h"

#include <fcntl.h>
#include <locale.h>
#include <unistd.h>
#include <wctype.h>

#include <array>
#include <cerrno>
#include <climits>

#include "internal/base/files.h"
#include "internal/base/text.h"

namespace nimbrel::config {

using base::Error;
using base::Result;
using base::Status;

namespace {

// Selects which accessor of a KeyDef may be called; the others are null. A new kind needs a case
// in both Parser::Apply and Render.
enum class Kind { kText, kInt, kBool, kList };

// One key of the file. Exactly one accessor is set, matching the kind.
struct KeyDef {
  // The views refer to string literals in Keys(), so they stay valid for the whole run.
  std::string_view section;
  std::string_view key;
  Kind kind;
  bool lower = false;          // value converted to lower case when read
  bool file_relative = false;  // joined to the configuration file's folder when read
  // The accessors return a pointer into the Config passed in, which lets one entry serve for
  // reading and writing. They take a mutable Config, so a const one has to be copied first.
  std::string* (*text)(Config&) = nullptr;
  int64_t* (*integer)(Config&) = nullptr;
  bool* (*boolean)(Config&) = nullptr;
  TextList* (*list)(Config&) = nullptr;
};

// The four builders fill in the one accessor that fits the kind, which keeps the rule stated at
// KeyDef out of the table rows.
KeyDef Text(std::string_view s, std::string_view k, std::string* (*f)(Config&), bool lower = false,
            bool rel = false) {
  return KeyDef{s, k, Kind::kText, lower, rel, f, nullptr, nullptr, nullptr};
}
KeyDef Int(std::string_view s, std::string_view k, int64_t* (*f)(Config&)) {
  return KeyDef{s, k, Kind::kInt, false, false, nullptr, f, nullptr, nullptr};
}
KeyDef Bool(std::string_view s, std::string_view k, bool* (*f)(Config&)) {
  return KeyDef{s, k, Kind::kBool, false, false, nullptr, nullptr, f, nullptr};
}
KeyDef List(std::string_view s, std::string_view k, TextList* (*f)(Config&), bool lower = false) {
  return KeyDef{s, k, Kind::kList, lower, false, nullptr, nullptr, nullptr, f};
}

constexpr bool kLower = true;
constexpr bool kRelative = true;

// The 71 keys in file order; the reader and the writer both work from this table.
const std::vector<KeyDef>& Keys() {
  // Keep the keys of a section together: Render starts a new header whenever the section changes,
  // so a stray entry would print its header twice. Fields without an entry, such as
  // DevicePolicy.Bundle and SelectionCachePath, are neither read nor written.
  static const std::vector<KeyDef> keys = {
      Text("gateway", "mode", [](Config& c) { return &c.Gateway.Mode; }, kLower),
      Text("gateway", "interface", [](Config& c) { return &c.Gateway.Interface; }),
      Text("gateway", "lan_ip", [](Config& c) { return &c.Gateway.LANIP; }),
      Int("gateway", "lan_prefix_len", [](Config& c) { return &c.Gateway.LANPrefixLen; }),
      Text("gateway", "upstream_interface", [](Config& c) { return &c.Gateway.UpstreamInterface; }),

      Text("dhcp", "binary", [](Config& c) { return &c.DHCP.Binary; }),
      Bool("dhcp", "enabled", [](Config& c) { return &c.DHCP.Enabled; }),
      Text("dhcp", "range_start", [](Config& c) { return &c.DHCP.RangeStart; }),
      Text("dhcp", "range_end", [](Config& c) { return &c.DHCP.RangeEnd; }),
      Text("dhcp", "lease_time", [](Config& c) { return &c.DHCP.LeaseTime; }),
      Text("dhcp", "domain", [](Config& c) { return &c.DHCP.Domain; }),
      Text("dhcp", "bypass_gateway", [](Config& c) { return &c.DHCP.BypassGateway; }),
      List("dhcp", "bypass_dns", [](Config& c) { return &c.DHCP.BypassDNS; }),

      Text("device_policy", "file", [](Config& c) { return &c.DevicePolicy.File; }, false, kRelative),
      List("device_policy", "protected_ipv4", [](Config& c) { return &c.DevicePolicy.ProtectedIPv4; }),

      Text("dns", "listen", [](Config& c) { return &c.DNS.Listen; }),
      Int("dns", "port", [](Config& c) { return &c.DNS.Port; }),
      Text("dns", "upstream", [](Config& c) { return &c.DNS.Upstream; }),
      Bool("dns", "ipv6", [](Config& c) { return &c.DNS.IPv6; }),

      Text("mihomo", "binary", [](Config& c) { return &c.Mihomo.Binary; }),
      Text("mihomo", "config", [](Config& c) { return &c.Mihomo.Config; }),
      Text("mihomo", "profile_mode", [](Config& c) { return &c.Mihomo.ProfileMode; }, kLower),
      Text("mihomo", "profile", [](Config& c) { return &c.Mihomo.Profile; }, false, kRelative),
      Text("mihomo", "profile_source_digest", [](Config& c) { return &c.Mihomo.ProfileSourceDigest; }),
      Text("mihomo", "profile_overlay_digest", [](Config& c) { return &c.Mihomo.ProfileOverlayDigest; }),
      Text("mihomo", "profile_custom_dns_digest", [](Config& c) { return &c.Mihomo.ProfileCustomDNSDigest; }),
      Bool("mihomo", "store_fake_ip", [](Config& c) { return &c.Mihomo.StoreFakeIP; }),
      Bool("mihomo", "sniffer_enabled", [](Config& c) { return &c.Mihomo.SnifferEnabled; }),
      Int("mihomo", "mixed_port", [](Config& c) { return &c.Mihomo.MixedPort; }),
      Int("mihomo", "redir_port", [](Config& c) { return &c.Mihomo.RedirPort; }),
      Text("mihomo", "api_addr", [](Config& c) { return &c.Mihomo.APIAddr; }),
      Text("mihomo", "secret", [](Config& c) { return &c.Mihomo.Secret; }),

      Bool("tailscale", "enabled", [](Config& c) { return &c.Tailscale.Enabled; }),
      Text("tailscale", "display_name", [](Config& c) { return &c.Tailscale.DisplayName; }),
      Text("tailscale", "hostname", [](Config& c) { return &c.Tailscale.Hostname; }, kLower),
      Text("tailscale", "control_url", [](Config& c) { return &c.Tailscale.ControlURL; }),
      Text("tailscale", "auth_key_file", [](Config& c) { return &c.Tailscale.AuthKeyFile; }, false, kRelative),
      Text("tailscale", "state_dir", [](Config& c) { return &c.Tailscale.StateDir; }, false, kRelative),
      Bool("tailscale", "accept_routes", [](Config& c) { return &c.Tailscale.AcceptRoutes; }),
      List("tailscale", "magic_dns_suffixes", [](Config& c) { return &c.Tailscale.MagicDNSSuffixes; }, kLower),
      List("tailscale", "peer_cidrs", [](Config& c) { return &c.Tailscale.PeerCIDRs; }),
      List("tailscale", "subnet_routes", [](Config& c) { return &c.Tailscale.SubnetRoutes; }),
      Bool("tailscale", "allow_mac", [](Config& c) { return &c.Tailscale.AllowMac; }),
      Bool("tailscale", "allow_all_devices", [](Config& c) { return &c.Tailscale.AllowAllDevices; }),
      List("tailscale", "allowed_devices", [](Config& c) { return &c.Tailscale.AllowedDevices; }),
      Text("tailscale", "exit_node", [](Config& c) { return &c.Tailscale.ExitNode; }),
      Bool("tailscale", "exit_node_allow_lan_access", [](Config& c) { return &c.Tailscale.ExitNodeAllowLANAccess; }),

      Text("pf", "anchor_name", [](Config& c) { return &c.PF.AnchorName; }),
      Int("pf", "redirect_tcp_to", [](Config& c) { return &c.PF.RedirectTCPTo; }),

      Text("transparent", "mode", [](Config& c) { return &c.Transparent.Mode; }, kLower),
      Text("transparent", "tun_device", [](Config& c) { return &c.Transparent.TUNDevice; }),
      Text("transparent", "tun_stack", [](Config& c) { return &c.Transparent.TUNStack; }, kLower),
      Bool("transparent", "tun_auto_route", [](Config& c) { return &c.Transparent.TUNAutoRoute; }),
      Bool("transparent", "tun_auto_detect_interface", [](Config& c) { return &c.Transparent.TUNAutoDetectInterface; }),
      Bool("transparent", "tun_strict_route", [](Config& c) { return &c.Transparent.TUNStrictRoute; }),
      Bool("transparent", "mac_tun_ipv6", [](Config& c) { return &c.Transparent.MacTUNIPv6; }),
      Text("transparent", "tun_ipv6", [](Config& c) { return &c.Transparent.TUNIPv6; }, kLower),
      Bool("transparent", "ipv6_shared_l2_ready", [](Config& c) { return &c.Transparent.IPv6SharedL2Ready; }),
      Text("transparent", "ipv6_packet_broker_binary",
           [](Config& c) { return &c.Transparent.IPv6PacketBrokerBinary; }),
      Int("transparent", "ipv6_packet_mtu", [](Config& c) { return &c.Transparent.IPv6PacketMTU; }),

      Bool("local_system_proxy", "enabled", [](Config& c) { return &c.LocalSystemProxy.Enabled; }),

      Bool("local_system_dns", "enabled", [](Config& c) { return &c.LocalSystemDNS.Enabled; }),

      Bool("upstream_proxy", "enabled", [](Config& c) { return &c.UpstreamProxy.Enabled; }),
      Text("upstream_proxy", "name", [](Config& c) { return &c.UpstreamProxy.Name; }),
      Text("upstream_proxy", "type", [](Config& c) { return &c.UpstreamProxy.Type; }, kLower),
      Text("upstream_proxy", "server", [](Config& c) { return &c.UpstreamProxy.Server; }),
      Int("upstream_proxy", "port", [](Config& c) { return &c.UpstreamProxy.Port; }),
      Text("upstream_proxy", "username", [](Config& c) { return &c.UpstreamProxy.Username; }),
      Text("upstream_proxy", "password", [](Config& c) { return &c.UpstreamProxy.Password; }),
      Text("upstream_proxy", "match_domain", [](Config& c) { return &c.UpstreamProxy.MatchDomain; }, kLower),

      Text("runtime", "dir", [](Config& c) { return &c.Runtime.Dir; }),
  };
  return keys;
}

// Section and key must match exactly, case included. The pointer stays valid because the table is
// static and never changed.
const KeyDef* FindKey(std::string_view section, std::string_view key) {
  for (const KeyDef& k : Keys()) {
    if (k.section == section && k.key == key) return &k;
  }
  return nullptr;
}

using base::AppendRune;
using base::DecodeRune;

// Unicode case mapping comes from the C library's UTF-8 locale data; without one only ASCII maps.
locale_t Utf8Locale() {
  // Looked up once, on first use, and kept for the whole run. Only the character class category is
  // loaded, and the process's own locale is not switched.
  static locale_t loc = [] {
    for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8"}) {
      if (locale_t l = ::newlocale(LC_CTYPE_MASK, name, static_cast<locale_t>(nullptr))) return l;
    }
    return static_cast<locale_t>(nullptr);
  }();
  return loc;
}

// Removes a "#" comment that starts outside quotes. Inside a double-quoted run a backslash escapes the
// next character, so an escaped quote written by Render does not end the run.
std::string_view StripComment(std::string_view line) {
  // For example, name: "a#b" # note keeps the first # and is cut at the second. In a run of single
  // quotes a backslash is an ordinary character. If a quote is never closed, a later # stays part
  // of the value.
  bool in_double = false, in_single = false;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (in_double && c == '\\') {
      // Skips the escaped character so that \" does not close the run. A backslash at the very end
      // simply ends the loop.
      ++i;
      continue;
    }
    if (c == '"' && !in_single) {
      in_double = !in_double;
    } else if (c == '\'' && !in_double) {
      in_single = !in_single;
    } else if (c == '#' && !in_double && !in_single) {
      return line.substr(0, i);
    }
  }
  return line;
}

// A value in one pair of double quotes takes Go's escapes; where those do not parse (a hand-written
// path such as "C:\x"), the quotes alone are removed and the backslashes kept. Single quotes are
// removed as they are.
std::string UnquoteValue(std::string_view v) {
  // A lone quote character is both first and last; without this test, size() - 2 would wrap
  // around.
  if (v.size() < 2) return std::string(v);
  char q = v.front();
  // Ends that differ, as in "abc', are not a pair, and the value is kept whole.
  if (q != v.back() || (q != '"' && q != '\'')) return std::string(v);
  if (q == '"') {
    auto un = base::Unquote(v);
    if (un.ok()) return std::move(*un);
  }
  return std::string(v.substr(1, v.size() - 2));
}

// Holds the state between lines: the Config being built and the current section. Call Line for the
// lines in order, then Finish once, which moves the Config out. The path is kept as a view, so the
// caller's string must outlive the parser.
class Parser {
 public:
  Parser(std::string_view path, std::string dir) : path_(path), dir_(std::move(dir)), cfg_(Default()) {}

  Status Line(std::string_view raw, int lineno) {
    // Comments go first, so a line that holds only a comment becomes empty and is skipped like a
    // blank one.
    std::string_view line = TrimUnicodeSpace(StripComment(raw));
    if (line.empty()) return {};
    // A header is recognised by its trailing colon; indentation has no meaning. The section stays
    // in force until the next header, and keys ahead of the first header have no section and are
    // reported as unknown.
    if (line.back() == ':') {
      section_ = std::string(line.substr(0, line.size() - 1));
      return {};
    }
    // Split at the first colon only, so api_addr: host:9090 gives the key api_addr and the value
    // host:9090.
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return base::Errorf("{}:{}: expected key: value", path_, lineno);
    std::string_view key = TrimUnicodeSpace(line.substr(0, colon));
    std::string value = UnquoteValue(TrimUnicodeSpace(line.substr(colon + 1)));
    Status st = Apply(key, std::move(value));
    // Adds the position, giving for example "gw.yaml:7: dns.port must be a number".
    if (!st) return base::Wrap(st.error(), fmt::format("{}:{}", path_, lineno));
    return {};
  }

  Config Finish() {
    // Done after the last line so that it also covers defaults that no line has set. An empty path
    // stays empty, since joining it would turn "not set" into the folder itself. With the folder
    // /etc/gw, policy.json becomes /etc/gw/policy.json. Rendering the result therefore writes the
    // absolute path.
    for (const KeyDef& k : Keys()) {
      if (!k.file_relative) continue;
      std::string* v = k.text(cfg_);
      if (!v->empty() && (*v)[0] != '/') *v = base::JoinPath({dir_, *v});
    }
    return std::move(cfg_);
  }

 private:
  Status Apply(std::string_view key, std::string value) {
    // An unknown key is an error, so a misspelt setting cannot be passed over. A key given twice
    // is accepted and the later value wins.
    const KeyDef* def = FindKey(section_, key);
    if (!def) return base::Errorf("unknown config key {}.{}", section_, key);
    switch (def->kind) {
      case Kind::kText:
        *def->text(cfg_) = def->lower ? ToLowerUnicode(value) : std::move(value);
        return {};
      case Kind::kBool: {
        auto b = base::ParseBool(value);
        if (!b) return base::Errorf("{}.{} must be a boolean", def->section, def->key);
        *def->boolean(cfg_) = *b;
        return {};
      }
      case Kind::kInt: {
        // Only the syntax is checked here; a port of 0 is stored and left for the validator to
        // refuse.
        auto n = base::ParseInt(value, "ParseInt");
        if (!n) return base::Errorf("{}.{} must be a number", def->section, def->key);
        *def->integer(cfg_) = *n;
        return {};
      }
      case Kind::kList: {
        TextList& list = *def->list(cfg_);
        // The line replaces the list instead of adding to it. Clearing first also makes a blank
        // value mean an absent list, even where the default is a present one.
        list.clear_to_absent();
        if (TrimUnicodeSpace(value).empty()) return {};
        if (def->lower) value = ToLowerUnicode(value);
        std::vector<std::string> items;
        std::string_view rest = value;
        while (true) {
          size_t comma = rest.find(',');
          // When no comma is left, substr takes the whole remainder, so the last item goes through
          // the same code. Empty items are dropped: "a, ,b" gives a and b.
          std::string_view item = TrimUnicodeSpace(rest.substr(0, comma));
          if (!item.empty()) items.emplace_back(item);
          if (comma == std::string_view::npos) break;
          rest.remove_prefix(comma + 1);
        }
        list = TextList(std::move(items));
        return {};
      }
    }
    return {};
  }

  std::string_view path_;
  std::string dir_;
  Config cfg_;
  std::string section_;
};

// The text names kMaxLineBytes - 1 because the limit includes the line end.
Error TooLong(std::string_view path, int lineno) {
  return base::Errorf("read {}: line {} is longer than {} bytes", path, lineno, kMaxLineBytes - 1);
}

// Feeds complete lines of `chunk` (plus what was carried over) to the parser; keeps an unfinished
// last line in `carry`. A line and its line end must fit in kMaxLineBytes.
Status FeedLines(Parser& parser, std::string& carry, std::string_view chunk, bool eof, int& lineno,
                 std::string_view path) {
  // Chunks may end anywhere. After "a: 1\nb:" the rest "b:" waits in carry until " 2\n" makes it
  // "b: 2"; parsed at once, it would pass for a section header.
  carry.append(chunk);
  size_t start = 0;
  while (true) {
    size_t nl = carry.find('\n', start);
    if (nl == std::string::npos) break;
    ++lineno;
    // The +1 counts the newline. A carriage return counts too, as it is removed only afterwards.
    if (nl - start + 1 > kMaxLineBytes) return TooLong(path, lineno);
    std::string_view line(carry.data() + start, nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    NIMBREL_TRY(parser.Line(line, lineno));
    start = nl + 1;
  }
  // Erase only after the loop: the line views handed to the parser point into carry.
  carry.erase(0, start);
  // Refuses a line that is already too long before its end has arrived, so input without newlines
  // cannot make carry grow without limit. The line number is one ahead because this line has not
  // been counted yet.
  if (carry.size() + 1 > kMaxLineBytes) return TooLong(path, lineno + 1);
  // The last line may lack a newline. Text ending in one leaves carry empty, so no extra line is
  // counted.
  if (eof && !carry.empty()) {
    ++lineno;
    std::string_view line = carry;
    if (line.back() == '\r') line.remove_suffix(1);
    NIMBREL_TRY(parser.Line(line, lineno));
    carry.clear();
  }
  return {};
}

Result<std::string> ConfigDir(std::string_view path) {
  // A relative path is resolved against the working directory: conf/gw.yaml read from /srv gives
  // /srv/conf. The path itself is not looked up, so it need not exist.
  if (base::IsAbsPath(path)) return base::DirName(path);
  std::array<char, PATH_MAX> buf{};
  if (::getcwd(buf.data(), buf.size()) == nullptr) return base::PathError("getwd", ".", errno);
  return base::DirName(base::JoinPath({buf.data(), path}));
}

std::string RenderText(std::string_view s) { return base::Quote(s); }

// The inverse of the split in Parser::Apply. An absent list and an empty one both give empty text,
// which reads back as absent.
std::string JoinList(const TextList& l) {
  std::string out;
  for (size_t i = 0; i < l.size(); ++i) {
    if (i) out.push_back(',');
    out.append(l[i]);
  }
  return out;
}

}  // namespace

std::string_view TrimUnicodeSpace(std::string_view s) { return base::TrimSpace(s); }

std::string ToLowerUnicode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  locale_t loc = Utf8Locale();
  for (size_t i = 0; i < s.size();) {
    // The width has to advance i for invalid bytes as well, or the loop would not end.
    auto [r, w] = DecodeRune(s, i);
    i += static_cast<size_t>(w);
    if (r < 0) {
      // Invalid UTF-8 is replaced by U+FFFD, so the output can be longer than the input.
      AppendRune(out, 0xFFFD);
      continue;
    }
    // ASCII is mapped without the locale, so keywords such as gateway.mode are lowered the same
    // way on each system: 'A' is 65, and adding 32 gives 'a', 97.
    if (r < 0x80) {
      out.push_back(static_cast<char>(r >= 'A' && r <= 'Z' ? r + ('a' - 'A') : r));
      continue;
    }
    int32_t lower = r;
    if (loc) {
      wint_t l = ::towlower_l(static_cast<wint_t>(r), loc);
      // A result that is a surrogate or above 0x10FFFF cannot be encoded as UTF-8, so the original
      // character is kept instead.
      if (l <= 0x10FFFF && !(l >= 0xD800 && l <= 0xDFFF)) lower = static_cast<int32_t>(l);
    }
    AppendRune(out, lower);
  }
  return out;
}

// path is not opened; it serves for error positions and as the base of file-relative paths. Empty
// text gives the defaults, with their relative paths joined to that folder.
Result<Config> ParseEditable(std::string_view text, std::string_view path) {
  std::string dir = NIMBREL_TRY(ConfigDir(path));
  Parser parser(path, std::move(dir));
  std::string carry;
  int lineno = 0;
  // The same line splitting as the file reader, given the whole text as its only chunk.
  NIMBREL_TRY(FeedLines(parser, carry, text, true, lineno, path));
  return parser.Finish();
}

Result<Config> LoadEditable(const std::string& path) {
  // Resolved before the file is opened, so an early return here leaves no descriptor open.
  std::string dir = NIMBREL_TRY(ConfigDir(path));
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::PathError("open", path, errno);
  Parser parser(path, std::move(dir));
  std::string carry;
  std::array<char, 16 * 1024> buf{};
  int lineno = 0;
  Status st;
  while (st) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      // A read interrupted by a signal has consumed nothing and is repeated.
      if (errno == EINTR) continue;
      st = base::PathError("read", path, errno);
      break;
    }
    // The zero-byte read at the end is passed on as well: its eof flag makes FeedLines parse a
    // last line without a newline. An error ends the loop through st, and each way out of the loop
    // reaches the close below.
    st = FeedLines(parser, carry, std::string_view(buf.data(), static_cast<size_t>(n)), n == 0, lineno, path);
    if (n == 0) break;
  }
  ::close(fd);
  if (!st) return st.error();
  return parser.Finish();
}

std::string Render(const Config& cfg) {
  // Copied only because the accessors need a mutable Config; no field is changed.
  Config c = cfg;
  std::string out;
  out.reserve(4096);
  std::string_view section;
  for (const KeyDef& k : Keys()) {
    // Sections after the first are set off by a blank line, which the reader skips.
    if (k.section != section) {
      if (!section.empty()) out.push_back('\n');
      section = k.section;
      out.append(section);
      out.append(":\n");
    }
    out.append("  ");
    out.append(k.key);
    out.append(": ");
    switch (k.kind) {
      case Kind::kText:
        // Always quoted: an empty value appears as "", so its line does not end in a colon and
        // cannot be taken for a section header. A # inside the quotes survives too.
        out.append(RenderText(*k.text(c)));
        break;
      case Kind::kInt: {
        int64_t v = *k.integer(c);
        // A prefix length of 0 means the default wherever a prefix is derived; write it out.
        if (k.section == "gateway" && k.key == "lan_prefix_len" && v == 0) v = lan::kDefaultPrefixLen;
        out.append(std::to_string(v));
        break;
      }
      case Kind::kBool:
        out.append(*k.boolean(c) ? "true" : "false");
        break;
      case Kind::kList:
        // The whole list goes into one quoted string, such as "a,b"; the reader removes the quotes
        // before it splits at the commas.
        out.append(RenderText(JoinList(*k.list(c))));
        break;
    }
    out.push_back('\n');
  }
  return out;
}

}  // namespace nimbrel::config
