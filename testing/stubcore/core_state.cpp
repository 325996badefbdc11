/*
 * Answers the REST requests of a mihomo-style core from memory, so tests can run against it
 * without a real one. The constructor builds the table of proxies and groups from the
 * configuration, and OpenCache then lays saved group choices over it. Each request enters at
 * Handle, which authenticates and splits the target, and goes on to Route, which picks the
 * endpoint. Switches, fetched afresh per request, script delays, failures and connection records
 * on top of the configuration. The proxies, live and closed connections, saved choices and TUN
 * flag are shared between threads under mu_, and the methods ending in Locked expect the caller to
 * hold it.
 */
#include "testing/stubcore/core_state.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

#include "internal/base/files.h"
#include "internal/base/netaddr.h"
#include "internal/base/text.h"
#include "internal/mihomo/api/cache_db.h"
#include "testing/stubcore/logger.h"

namespace nimbrel::stubcore {
namespace {

using base::Json;

constexpr const char* kVersion = "v1.19.0-stubcore";

Reply Message(int status, std::string_view msg) {
  return {status, base::Marshal(Json{{"message", msg}})};
}

Reply JsonReply(const Json& j) { return {200, base::Marshal(j)}; }

// Gives the value of one hex digit in either case, or -1, which Unescape takes as a malformed
// escape.
int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes percent escapes, so "a%2Fb" becomes "a/b". A '+' turns into a space only when the caller
// asks, since that convention belongs to query strings and not to paths. One bad escape rejects
// the whole text with nullopt.
std::optional<std::string> Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // Two more characters must follow the '%': in "%4" i is 0 and the size 2, so 2 >= 2 stops
      // before reading past the end, while "%41" passes with 2 < 3.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = Hex(s[i + 1]);
      int lo = Hex(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (s[i] == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

// Gathers the differences of all bytes before deciding, so the time taken does not tell where the
// first mismatch lies. Only texts of unequal length return early.
bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// Maps a provider's configured type to the spelling used in the vehicleType field; whatever is not
// http, file or inline is reported as "Compatible".
std::string VehicleType(std::string_view type) {
  if (type == "http") return "HTTP";
  if (type == "file") return "File";
  if (type == "inline") return "Inline";
  return "Compatible";
}

}  // namespace

// Turns a configured type into the one shown by the API. Types outside the table get only their
// first letter raised, so "foo" becomes "Foo", and an empty type stays empty. The transparent
// comparator lets the map be searched with a string_view without building a string.
std::string DisplayType(std::string_view type) {
  static const std::map<std::string, std::string, std::less<>> kTypes = {
      {"ss", "Shadowsocks"}, {"ssr", "ShadowsocksR"}, {"vmess", "Vmess"}, {"vless", "Vless"},
      {"trojan", "Trojan"}, {"socks5", "Socks5"}, {"http", "Http"}, {"snell", "Snell"},
      {"hysteria", "Hysteria"}, {"hysteria2", "Hysteria2"}, {"tuic", "Tuic"}, {"wireguard", "WireGuard"},
      {"direct", "Direct"}, {"dns", "Dns"}, {"reject", "Reject"}, {"select", "Selector"},
      {"url-test", "URLTest"}, {"fallback", "Fallback"}, {"load-balance", "LoadBalance"}, {"relay", "Relay"},
      {"tailscale", "Tailscale"}};
  auto it = kTypes.find(type);
  if (it != kTypes.end()) return it->second;
  std::string t(type);
  if (!t.empty()) t[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(t[0])));
  return t;
}

// Fills proxies_ and order_ in a fixed order: built-ins, configured proxies, provider members,
// groups, then GLOBAL. Because add skips names it already holds, that order also decides who wins
// when two entries share a name.
CoreState::CoreState(CoreConfig config, std::string home_dir)
    : config_(std::move(config)), home_dir_(std::move(home_dir)) {
  Switches sw = LoadSwitches();
  // The first entry of a name wins, so a configured proxy called "DIRECT" cannot replace the
  // built-in. order_ keeps the order of insertion for listings, which the name-sorted map cannot
  // give, and takes its copy of the name before p is moved away.
  auto add = [&](Proxy p) {
    if (proxies_.contains(p.name)) return;
    order_.push_back(p.name);
    proxies_[p.name] = std::move(p);
  };
  add({"DIRECT", "Direct", true, "", false, false, {}, "", {}});
  add({"REJECT", "Reject", true, "", false, false, {}, "", {}});
  add({"REJECT-DROP", "RejectDrop", true, "", false, false, {}, "", {}});
  add({"PASS", "Pass", true, "", false, false, {}, "", {}});
  add({"COMPATIBLE", "Compatible", true, "", false, false, {}, "", {}});
  for (const auto& p : config_.proxies) add({p.name, DisplayType(p.type), p.udp, "", false, false, {}, "", {}});
  std::map<std::string, std::vector<std::string>> provider_members;
  for (const auto& prov : config_.proxy_providers) {
    std::vector<ProxyDef> members = prov.payload;
    // A scripted member list replaces the provider's payload entirely. An empty array therefore
    // leaves the provider without members, and an entry without a type counts as "ss".
    if (sw.provider_proxies.contains(prov.name) && sw.provider_proxies[prov.name].is_array()) {
      members.clear();
      for (const auto& x : sw.provider_proxies[prov.name]) {
        members.push_back({x.value("name", ""), x.value("type", "ss"), x.value("udp", false)});
      }
    }
    for (const auto& m : members) {
      // The name is recorded even when add then skips it as a duplicate, so groups using this
      // provider still list the member.
      provider_members[prov.name].push_back(m.name);
      add({m.name, DisplayType(m.type), m.udp, prov.name, false, false, {}, "", {}});
    }
  }
  // GLOBAL offers DIRECT, REJECT, the configured proxies and the groups, in that order. Members
  // that come only from providers are not put in this list.
  std::vector<std::string> global = {"DIRECT", "REJECT"};
  for (const auto& p : config_.proxies) global.push_back(p.name);
  for (const auto& g : config_.groups) {
    // Starts from the members named in the configuration and leaves the current one empty until
    // the list is complete. Only a "select" group is marked as a selector, which is what Select
    // demands before it changes a choice.
    Proxy p{g.name, DisplayType(g.type), true, "", true, g.type == "select", g.proxies, "", {}};
    // "include-all" groups take every proxy; their name filters are not applied by the stand-in.
    if (g.include_all_proxies) {
      for (const auto& x : config_.proxies) {
        if (std::find(p.all.begin(), p.all.end(), x.name) == p.all.end()) p.all.push_back(x.name);
      }
    }
    // Works on a copy because include-all adds every provider's name. A provider may then appear
    // twice, which does no harm, as the search below keeps each member once.
    std::vector<std::string> use = g.use;
    if (g.include_all_providers) {
      for (const auto& prov : config_.proxy_providers) use.push_back(prov.name);
    }
    for (const auto& u : use) {
      for (const auto& m : provider_members[u]) {
        if (std::find(p.all.begin(), p.all.end(), m) == p.all.end()) p.all.push_back(m);
      }
    }
    // Groups start on their first member. Load-balance and relay groups have no single current
    // member, so now stays empty and RouteLocked ends its chain at the group itself.
    if (g.type != "load-balance" && g.type != "relay" && !p.all.empty()) p.now = p.all.front();
    add(std::move(p));
    // Takes the name from g, as p has been moved into add by now.
    global.push_back(g.name);
  }
  // Added after all groups because its member list must be complete. It starts on DIRECT and can
  // be changed through Select like any other selector.
  add({"GLOBAL", "Selector", true, "", true, true, global, "DIRECT", {}});
  for (const auto& prov : config_.proxy_providers) provider_updated_[prov.name] = base::FormatRFC3339Nano(base::Now());
  // The "rule:" prefix keeps a rule provider apart from a proxy provider of the same name in the
  // shared map; RuleProviders looks it up with the same prefix.
  for (const auto& prov : config_.rule_providers) provider_updated_["rule:" + prov.name] = base::FormatRFC3339Nano(base::Now());
}

CoreState::~CoreState() {
  // Closing the descriptor also gives up the lock taken in OpenCache, so another process can then
  // open the cache.
  if (cache_fd_ >= 0) ::close(cache_fd_);
}

// Opens and locks cache.db, loads the saved choices and applies those that still fit. Every
// failure is logged and leaves cache_fd_ unset, after which the core goes on without saving
// anything.
void CoreState::OpenCache() {
  if (!config_.store_selected) return;
  std::string path = base::JoinPath({home_dir_, "cache.db"});
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    LogLine("warning", "[CacheFile] can't open cache file: " + base::PathError("open", path, errno).Message());
    return;
  }
  // The lock is asked for without waiting: if another holder has the file, flock fails at once and
  // this instance runs without a cache. The lock lives as long as the descriptor, so fd has to
  // stay open.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    LogLine("warning", "[CacheFile] can't open cache file: timeout");
    ::close(fd);
    return;
  }
  off_t size = ::lseek(fd, 0, SEEK_END);
  // A size of zero means the file was just created or is empty. It gets a valid image without
  // entries, so that a later start finds something it can parse.
  if (size == 0) {
    auto st = mihomo::WriteCacheFd(fd, mihomo::BuildCacheImage({}));
    if (!st.ok()) {
      LogLine("warning", "[CacheFile] can't open cache file: " + st.error().Message());
      ::close(fd);
      return;
    }
  } else {
    auto image = base::ReadFile(path);
    auto entries = image.ok() ? mihomo::ReadCacheImageBucket(*image, "selected")
                              : base::Result<std::optional<std::vector<mihomo::CacheEntry>>>(image.error());
    if (!entries.ok()) {
      LogLine("warning", "[CacheFile] can't open cache file: " + entries.error().Message());
      ::close(fd);
      return;
    }
    // A cache without a "selected" bucket is valid and simply restores nothing.
    if (*entries) {
      for (const auto& e : **entries) {
        // Only plain key and value pairs are choices, with the group as key and the member as
        // value; nested buckets are passed over.
        if (!e.bucket) stored_[e.key] = e.value;
      }
    }
  }
  // Set only after the file was locked and read or initialised, because PersistLocked takes a
  // descriptor of zero or more as leave to overwrite the file.
  cache_fd_ = fd;
  std::lock_guard lk(mu_);
  // A saved choice counts only if its group is still a selector that has that member; otherwise
  // the group keeps its default. The unused entry stays in stored_ and is written back with the
  // next save.
  for (const auto& [group, member] : stored_) {
    auto it = proxies_.find(group);
    if (it != proxies_.end() && it->second.selector &&
        std::find(it->second.all.begin(), it->second.all.end(), member) != it->second.all.end()) {
      it->second.now = member;
    }
  }
}

// Rewrites the whole cache image from stored_ rather than one entry, so stored_ must hold every
// choice worth keeping. The caller holds mu_. A failed write is logged only, and the choice in
// memory stands.
void CoreState::PersistLocked() {
  if (cache_fd_ < 0) return;
  std::vector<mihomo::CacheEntry> entries;
  for (const auto& [k, v] : stored_) entries.push_back({k, v, false});
  auto st = mihomo::WriteCacheFd(cache_fd_, mihomo::BuildCacheImage({{"selected", entries}}));
  if (!st.ok()) LogLine("warning", "[CacheFile] write cache failed: " + st.error().Message());
}

void CoreState::SetTUNRunning(bool running) {
  std::lock_guard lk(mu_);
  tun_running_ = running;
}

Reply CoreState::Handle(std::string_view method, std::string_view target, std::string_view authorization,
                        std::string_view body) {
  // Holding the shared pointer keeps this one set of switches alive and the same for the whole
  // request, even if a new set is loaded meanwhile.
  std::shared_ptr<const Switches> current = CurrentSwitches();
  const Switches& sw = *current;
  LogLine("debug", "[API] " + std::string(method) + " " + std::string(target));
  // The scripted delay comes before the check of the secret, so refused requests are slowed as
  // well. No lock is held here, so other requests go on.
  if (sw.api_delay.count() > 0) std::this_thread::sleep_for(sw.api_delay);
  // An empty secret in the configuration turns authentication off.
  if (!config_.secret.empty()) {
    constexpr std::string_view kBearer = "Bearer ";
    if (!authorization.starts_with(kBearer) || !ConstantTimeEqual(authorization.substr(kBearer.size()), config_.secret)) {
      return Message(401, "Unauthorized");
    }
  }
  std::string_view path = target.substr(0, target.find('?'));
  // Skips the '?' itself: "/proxies/a/delay?timeout=5" gives the path "/proxies/a/delay" and the
  // query "timeout=5". With no '?' the path is the whole target and the query is empty.
  std::string_view raw_query = target.size() > path.size() ? target.substr(path.size() + 1) : "";
  std::vector<std::string> segs;
  size_t start = 1;
  if (!path.starts_with("/")) return Message(400, "Body invalid");
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    // Splitting comes before decoding, so an escaped slash stays inside its segment:
    // "/proxies/a%2Fb/delay" yields "proxies", "a/b" and "delay". Decoding first would make four
    // segments and miss the route.
    auto seg = Unescape(path.substr(start, end - start), false);
    if (!seg) return Message(400, "Body invalid");
    segs.push_back(*seg);
    start = end + 1;
  }
  while (!segs.empty() && segs.back().empty()) segs.pop_back();
  std::map<std::string, std::string> query;
  size_t qs = 0;
  while (qs < raw_query.size()) {
    size_t amp = raw_query.find('&', qs);
    if (amp == std::string_view::npos) amp = raw_query.size();
    std::string_view pair = raw_query.substr(qs, amp - qs);
    size_t eq = pair.find('=');
    auto k = Unescape(pair.substr(0, eq), true);
    auto v = eq == std::string_view::npos ? std::optional<std::string>("") : Unescape(pair.substr(eq + 1), true);
    // The first value of a repeated key wins. A pair that cannot be decoded is dropped, unlike a
    // bad path, which fails the request.
    if (k && v && !query.contains(*k)) query[*k] = *v;
    qs = amp + 1;
  }
  return Route(method, segs, query, body, sw);
}

Reply CoreState::Route(std::string_view method, const std::vector<std::string>& segs,
                       const std::map<std::string, std::string>& query, std::string_view body, const Switches& sw) {
  // Matches the path against a pattern of the same length, where "*" stands for exactly one
  // segment of any content. {"proxies", "*"} thus fits "/proxies/a" but not "/proxies/a/delay".
  auto is = [&](std::initializer_list<std::string_view> want) {
    if (segs.size() != want.size()) return false;
    size_t i = 0;
    for (auto w : want) {
      if (w != "*" && segs[i] != w) return false;
      ++i;
    }
    return true;
  };
  if (method == "GET" && is({"version"})) {
    return JsonReply({{"meta", true}, {"version", sw.empty_version ? "" : kVersion}});
  }
  if (method == "GET" && is({"configs"})) return JsonReply(Configs(sw));
  if (method == "GET" && is({"proxies"})) {
    std::lock_guard lk(mu_);
    Json all = Json::object();
    // Walks order_ to reach every entry; each name in it has a matching one in proxies_, so at()
    // does not throw.
    for (const auto& name : order_) all[name] = ProxyJson(proxies_.at(name));
    return JsonReply({{"proxies", all}});
  }
  if (method == "GET" && is({"proxies", "*"})) {
    std::lock_guard lk(mu_);
    auto it = proxies_.find(segs[1]);
    if (it == proxies_.end()) return Message(404, "Resource not found");
    return JsonReply(ProxyJson(it->second));
  }
  if (method == "GET" && is({"proxies", "*", "delay"})) return Delay(segs[1], query, sw);
  if (method == "PUT" && is({"proxies", "*"})) return Select(segs[1], body, sw);
  if (method == "GET" && is({"connections"})) {
    std::lock_guard lk(mu_);
    // A busy core's long list is written once while nothing about it can change.
    bool fixed = sw.generation != 0 && closed_.empty() && live_.empty() && sw.upload_total < 0 && sw.download_total < 0;
    // The records need no second look here: the generation is stored only after the loop below has
    // accepted them all, and a matching generation means the same records.
    if (fixed && fixedConnectionsGeneration_ == sw.generation) return {200, fixedConnectionsBody_};
    for (const auto& c : sw.connections) {
      if (!fixed) break;
      // A record without chains depends on the groups' current choices, and one with "grow" on the
      // clock, so a single such record keeps the reply from being cached.
      fixed = c.is_object() && c.contains("chains") && !c.contains("grow");
    }
    Json list = Json::array();
    int64_t up = 0, down = 0;
    auto now = std::chrono::steady_clock::now();
    for (const auto& c : sw.connections) {
      if (!c.is_object()) continue;
      std::string id = c.value("id", "");
      if (closed_.contains(id)) continue;
      // The changes below go to a copy, since the switches are shared and constant.
      Json out = c;
      // A record without its chain is routed by the configuration's rules, as the core routes what
      // it carries, so a test sees a changed policy reach its connections.
      if (!out.contains("chains")) {
        const Json meta = out.value("metadata", Json::object());
        // A missing or non-string field reads as empty, and rules on an empty field do not match.
        // A port written as a number is therefore not seen by DST-PORT.
        auto text = [&](const char* key) { return meta.contains(key) && meta[key].is_string() ? meta[key].get<std::string>() : ""; };
        RuleRoute route = RouteLocked(Flow{text("host"), text("sourceIP"), text("destinationIP"),
                                           text("destinationPort"), text("network")});
        out["chains"] = route.chains;
        out["rule"] = route.rule;
        out["rulePayload"] = route.payload;
      }
      // "grow" (bytes per second, never sent) makes the counters grow from the moment the core
      // first listed the connection, as a live transfer's do.
      if (auto g = out.find("grow"); g != out.end()) {
        if (g->is_object()) {
          // try_emplace keeps the time of the first listing and ignores later ones, so that
          // listing shows the starting counters. With "upload" 500 and a growth of 1000 per
          // second, a listing three seconds later shows 500 + 1000 * 3 = 3500.
          double secs = std::chrono::duration<double>(now - first_listed_.try_emplace(id, now).first->second).count();
          auto grown = [&](const char* key) {
            return c.value(key, int64_t{0}) + static_cast<int64_t>((*g).value(key, 0.0) * secs);
          };
          out["upload"] = grown("upload");
          out["download"] = grown("download");
        }
        out.erase("grow");
      }
      up += out.value("upload", int64_t{0});
      down += out.value("download", int64_t{0});
      list.push_back(std::move(out));
    }
    // Live connections carry real counters kept by CountLiveTraffic and are listed after the
    // scripted ones, adding to the same totals.
    for (const auto& [id, l] : live_) {
      up += l.record.value("upload", int64_t{0});
      down += l.record.value("download", int64_t{0});
      list.push_back(l.record);
    }
    // A scripted total of zero or more replaces the computed sum; a negative one leaves the sum
    // over the listed connections.
    Reply reply = JsonReply({{"downloadTotal", sw.download_total >= 0 ? sw.download_total : down},
                             {"uploadTotal", sw.upload_total >= 0 ? sw.upload_total : up},
                             {"connections", list},
                             {"memory", 0}});
    if (fixed) {
      fixedConnectionsGeneration_ = sw.generation;
      fixedConnectionsBody_ = reply.body;
    }
    return reply;
  }
  if (method == "DELETE" && is({"connections"})) {
    std::lock_guard lk(mu_);
    // Scripted records stay in the switches, so closing one means remembering its id in closed_,
    // which the listing filters by.
    for (const auto& c : sw.connections) {
      if (c.is_object()) closed_.insert(c.value("id", ""));
    }
    return {204, ""};
  }
  if (method == "DELETE" && is({"connections", "*"})) {
    std::lock_guard lk(mu_);
    for (const auto& c : sw.connections) {
      // A scripted connection already closed is not found a second time, so repeating the request
      // ends in 404 unless a live one has the same id.
      if (c.is_object() && c.value("id", "") == segs[1] && !closed_.contains(segs[1])) {
        closed_.insert(segs[1]);
        return {204, ""};
      }
    }
    for (const auto& [id, l] : live_) {
      if (id == segs[1]) {
        // Runs with mu_ held and while live_ is being walked, so the callback must not itself call
        // RemoveLiveConnection or another method that takes mu_. The entry stays listed until its
        // owner removes it.
        if (l.close) l.close();
        return {204, ""};
      }
    }
    return Message(404, "Resource not found");
  }
  if (method == "GET" && is({"providers", "proxies"})) return JsonReply({{"providers", ProxyProviders(sw)}});
  if (method == "PUT" && is({"providers", "proxies", "*"})) {
    std::lock_guard lk(mu_);
    // The built-in "default" provider holds the inline proxies; updating it succeeds and changes nothing.
    if (segs[2] == "default") return {204, ""};
    if (!provider_updated_.contains(segs[2])) return Message(404, "Resource not found");
    provider_updated_[segs[2]] = base::FormatRFC3339Nano(base::Now());
    return {204, ""};
  }
  if (method == "GET" && is({"providers", "rules"})) return JsonReply({{"providers", RuleProviders(sw)}});
  if (method == "GET" && is({"rules"})) return JsonReply({{"rules", Rules()}});
  return Message(404, "Resource not found");
}

namespace {

// An empty or unparsable address or network counts as no match, so a flow known only by host name
// passes over address rules.
bool InCIDR(const std::string& cidr, const std::string& address) {
  if (address.empty()) return false;
  auto net = base::ParseCIDR(cidr);
  auto ip = base::ParseIP(address);
  return net && ip && net->Contains(*ip);
}

// A line of a rule set of behavior "domain": "+.x" is x and every name below it, ".x" only the
// names below it, "*.x" one label below it, anything else the name itself.
bool DomainLineMatches(std::string_view line, const std::string& host) {
  // Expects host in lower case, as RouteLocked prepares it; only the line is lowered here.
  if (host.empty()) return false;
  std::string l = base::ToLowerASCII(base::TrimSpace(line));
  if (l.starts_with("+.")) {
    std::string base = l.substr(2);
    return host == base || host.ends_with("." + base);
  }
  if (l.starts_with(".")) return host.ends_with(l);
  if (l.starts_with("*.")) {
    // Keeps the dot: for "*.x.com" rest is ".x.com". The host "a.x.com" leaves "a" in front and
    // matches, while "a.b.x.com" leaves "a.b", whose dot rules it out.
    std::string rest = l.substr(1);
    return host.ends_with(rest) && host.size() > rest.size() &&
           host.substr(0, host.size() - rest.size()).find('.') == std::string::npos;
  }
  return host == l;
}

// The parts of a logic rule's payload "((A,x),(B,y))", each without its parentheses.
std::vector<std::string> LogicParts(std::string_view payload) {
  std::vector<std::string> out;
  std::string_view p = base::TrimSpace(payload);
  if (p.size() < 2 || p.front() != '(' || p.back() != ')') return out;
  p = p.substr(1, p.size() - 2);
  // With the outer pair removed, "((A,x),(B,y))" is "(A,x),(B,y)", and the fields give "A,x" and
  // "B,y". A field without its own parentheses is skipped.
  for (const std::string& part : RuleFields(p)) {
    if (part.size() >= 2 && part.front() == '(' && part.back() == ')') out.push_back(part.substr(1, part.size() - 2));
  }
  return out;
}

}  // namespace

// Tests one rule's type and payload against a flow, calling itself for logic rules and classical
// rule sets. The type must be in upper case and the flow's host in lower case. A field the flow
// does not have makes a plain rule fail rather than match.
bool CoreState::RuleMatches(const std::string& type, const std::string& payload, const Flow& flow, int depth) const {
  // Bounds the recursion, which a classical rule set that names itself would otherwise never
  // leave.
  if (depth > 8) return false;
  const std::string& host = flow.host;  // lowered once by RouteLocked
  const std::string p = base::ToLowerASCII(payload);
  if (type == "DOMAIN") return !host.empty() && host == p;
  // The added dot makes the match end at a label: "example.com" covers "a.example.com" but not
  // "myexample.com".
  if (type == "DOMAIN-SUFFIX") return !host.empty() && (host == p || host.ends_with("." + p));
  if (type == "DOMAIN-KEYWORD") return !host.empty() && host.find(p) != std::string::npos;
  if (type == "SRC-IP-CIDR") return InCIDR(payload, flow.source_ip);
  if (type == "IP-CIDR" || type == "IP-CIDR6") return InCIDR(payload, flow.destination_ip);
  // Ports are compared as text, so only a single port written the same way matches.
  if (type == "DST-PORT") return !flow.destination_port.empty() && flow.destination_port == payload;
  if (type == "NETWORK") return !flow.network.empty() && base::ToLowerASCII(flow.network) == p;
  if (type == "AND" || type == "OR" || type == "NOT") {
    std::vector<std::string> parts = LogicParts(payload);
    // Without this, an AND with no readable parts would match everything, because all_of is true
    // for an empty list.
    if (parts.empty()) return false;
    auto one = [&](const std::string& part) {
      std::vector<std::string> f = RuleFields(part);
      return f.size() >= 2 && RuleMatches(base::ToUpperASCII(f[0]), f[1], flow, depth + 1);
    };
    if (type == "AND") return std::all_of(parts.begin(), parts.end(), one);
    if (type == "OR") return std::any_of(parts.begin(), parts.end(), one);
    // NOT looks at its first part only.
    return !one(parts.front());
  }
  if (type == "RULE-SET") {
    // Only inline sets have their lines here; a remote set never matches, as if not yet fetched.
    for (const ProviderDef& set : config_.rule_providers) {
      // Set names are compared exactly, case included. The first set with the name settles the
      // result, and its behavior decides how each line is read.
      if (set.name != payload) continue;
      for (const std::string& line : set.rules) {
        if (set.behavior == "domain" && DomainLineMatches(line, host)) return true;
        if (set.behavior == "ipcidr" && InCIDR(std::string(base::TrimSpace(line)), flow.destination_ip)) return true;
        if (set.behavior == "classical") {
          std::vector<std::string> f = RuleFields(line);
          if (f.size() >= 2 && RuleMatches(base::ToUpperASCII(f[0]), f[1], flow, depth + 1)) return true;
        }
      }
      return false;
    }
  }
  // Rules on processes, inbounds, geodata and the like never match what the stand-in sees.
  return false;
}

CoreState::RuleRoute CoreState::RouteFor(const Flow& flow) const {
  std::lock_guard lk(mu_);
  return RouteLocked(flow);
}

// Picks the target by mode or by the first matching rule, then follows group choices to build the
// chain. The caller holds mu_, since the groups' current members are read; RouteFor is the entry
// that takes the lock.
CoreState::RuleRoute CoreState::RouteLocked(const Flow& flow) const {
  // The core's own names of the rule types, as it lists them on a connection.
  static const std::map<std::string, std::string> kNames = {
      {"DOMAIN", "Domain"},           {"DOMAIN-SUFFIX", "DomainSuffix"}, {"DOMAIN-KEYWORD", "DomainKeyword"},
      {"SRC-IP-CIDR", "SrcIPCIDR"},   {"IP-CIDR", "IPCIDR"},             {"IP-CIDR6", "IPCIDR"},
      {"DST-PORT", "DstPort"},        {"NETWORK", "Network"},            {"RULE-SET", "RuleSet"},
      {"AND", "AND"},                 {"OR", "OR"},                      {"NOT", "NOT"}};
  RuleRoute route;
  std::string target;
  // Names match in any case; lowering the host here spares every rule and rule-set line doing it.
  Flow lowered = flow;
  lowered.host = base::ToLowerASCII(flow.host);
  if (config_.mode == "direct") {
    target = "DIRECT";
  } else if (config_.mode == "global") {
    target = "GLOBAL";
  } else {
    for (const std::string& rule : config_.rules) {
      // A rule reads as type, payload and target, so "DOMAIN,a.com,Proxy" sends a.com to Proxy.
      // MATCH and FINAL have no payload and carry the target second. Rules too short for their
      // type are skipped.
      std::vector<std::string> f = RuleFields(rule);
      if (f.empty()) continue;
      std::string type = base::ToUpperASCII(f[0]);
      if ((type == "MATCH" || type == "FINAL") && f.size() >= 2) {
        target = f[1];
        route.rule = "Match";
        break;
      }
      if (f.size() < 3 || !RuleMatches(type, f[1], lowered, 0)) continue;
      target = f[2];
      auto name = kNames.find(type);
      route.rule = name == kNames.end() ? type : name->second;
      route.payload = f[1];
      break;
    }
  }
  // With no matching rule the flow goes direct, and the rule name and payload stay empty.
  if (target.empty()) target = "DIRECT";
  // Follow the groups' selections down to the proxy; the core lists the proxy first.
  std::vector<std::string> path = {target};
  // The limit on hops ends the walk when groups select each other in a circle. It stops earlier at
  // a plain proxy, an unknown name or a group without a current member.
  for (int hops = 0; hops < 16; ++hops) {
    auto it = proxies_.find(path.back());
    if (it == proxies_.end() || !it->second.group || it->second.now.empty()) break;
    path.push_back(it->second.now);
  }
  // The path runs from target to proxy and is reversed here: with "Main" set to "Auto" and "Auto"
  // to "hk", the chain is "hk", "Auto", "Main".
  route.chains.assign(path.rbegin(), path.rend());
  return route;
}

// Registers a connection for listing and closing. The record's counters are later raised in place,
// and close is what a DELETE on this id calls.
void CoreState::AddLiveConnection(const std::string& id, Json record, std::function<void()> close) {
  std::lock_guard lk(mu_);
  live_.emplace_back(id, Live{std::move(record), std::move(close)});
}

// up and down are amounts to add, not new totals. An id no longer in the list is ignored, so late
// counts after a removal do nothing.
void CoreState::CountLiveTraffic(const std::string& id, int64_t up, int64_t down) {
  std::lock_guard lk(mu_);
  for (auto& [lid, l] : live_) {
    if (lid != id) continue;
    l.record["upload"] = l.record.value("upload", int64_t{0}) + up;
    l.record["download"] = l.record.value("download", int64_t{0}) + down;
  }
}

void CoreState::RemoveLiveConnection(const std::string& id) {
  std::lock_guard lk(mu_);
  std::erase_if(live_, [&](const auto& e) { return e.first == id; });
}

// Reads the proxy's history and current member, so callers hold mu_.
Json CoreState::ProxyJson(const Proxy& p) const {
  Json j = Json::object();
  j["name"] = p.name;
  j["type"] = p.type;
  j["udp"] = p.udp;
  j["xudp"] = false;
  Json history = Json::array();
  for (const auto& [time, delay] : p.history) history.push_back({{"time", time}, {"delay", delay}});
  j["history"] = history;
  // Until a proxy has been tested the stand-in reports no liveness at all, so callers meet the
  // "never tested" state too.
  if (!p.history.empty()) j["alive"] = p.history.back().second > 0;
  j["extra"] = Json::object();
  if (!p.provider.empty()) j["provider"] = p.provider;
  if (p.group) {
    j["all"] = p.all;
    j["now"] = p.now;
    j["hidden"] = false;
    j["icon"] = "";
  }
  return j;
}

Json CoreState::Configs(const Switches& sw) const {
  std::lock_guard lk(mu_);
  Json j = {{"port", 0},          {"socks-port", 0},        {"redir-port", 0},
            {"tproxy-port", 0},   {"mixed-port", config_.mixed_port}, {"allow-lan", config_.allow_lan},
            {"bind-address", "*"}, {"mode", config_.mode},  {"log-level", config_.log_level},
            {"ipv6", config_.ipv6}};
  if (!sw.configs_without_tun) {
    j["tun"] = {{"enable", tun_running_},
                {"device", config_.tun_device.empty() ? "utun9" : config_.tun_device},
                {"stack", config_.tun_stack.empty() ? "gVisor" : config_.tun_stack},
                {"dns-hijack", Json::array({"any:53", "tcp://any:53"})},
                {"auto-route", config_.tun_auto_route},
                {"auto-detect-interface", config_.tun_auto_detect_interface},
                {"inet4-address", Json::array({"198.18.0.1/30"})},
                {"inet6-address", config_.tun_inet6}};
    // TUN is reported as enabled only when it is both running and enabled in the configuration.
    if (!config_.tun_enable) j["tun"]["enable"] = false;
  }
  return j;
}

Json CoreState::ProxyProviders(const Switches& sw) const {
  std::lock_guard lk(mu_);
  Json all = Json::object();
  // History is looked up by name in proxies_, so a delay test shows up here too. An untested
  // member counts as alive, whereas ProxyJson leaves the field out for it.
  auto member = [&](const std::string& name, const std::string& type, bool udp) {
    bool alive = true;
    Json history = Json::array();
    if (auto it = proxies_.find(name); it != proxies_.end()) {
      for (const auto& [time, delay] : it->second.history) history.push_back({{"time", time}, {"delay", delay}});
      if (!it->second.history.empty()) alive = it->second.history.back().second > 0;
    }
    return Json{{"name", name}, {"type", type}, {"udp", udp}, {"alive", alive}, {"history", history}};
  };
  Json def = Json::array();
  for (const auto& p : config_.proxies) def.push_back(member(p.name, DisplayType(p.type), p.udp));
  all["default"] = {{"name", "default"}, {"type", "Proxy"}, {"vehicleType", "Compatible"}, {"proxies", def},
                    {"testUrl", ""}, {"expectedStatus", "*"}};
  for (const auto& prov : config_.proxy_providers) {
    Json list = Json::array();
    // Uses the same replacement of the payload as the constructor, but with this request's
    // switches. Members scripted after the start are therefore listed here without having an entry
    // in proxies_.
    if (sw.provider_proxies.contains(prov.name) && sw.provider_proxies[prov.name].is_array()) {
      for (const auto& x : sw.provider_proxies[prov.name]) {
        list.push_back(member(x.value("name", ""), DisplayType(x.value("type", "ss")), x.value("udp", false)));
      }
    } else {
      for (const auto& p : prov.payload) list.push_back(member(p.name, DisplayType(p.type), p.udp));
    }
    all[prov.name] = {{"name", prov.name},
                      {"type", "Proxy"},
                      {"vehicleType", VehicleType(prov.type)},
                      {"updatedAt", provider_updated_.at(prov.name)},
                      {"testUrl", prov.test_url},
                      {"expectedStatus", "*"},
                      {"proxies", list}};
  }
  return all;
}

Json CoreState::RuleProviders(const Switches& sw) const {
  std::lock_guard lk(mu_);
  Json all = Json::object();
  for (const auto& prov : config_.rule_providers) {
    int count = prov.rule_count;
    // A scripted count overrides the configured one only if it is a whole number.
    if (sw.rule_counts.contains(prov.name) && sw.rule_counts[prov.name].is_number_integer()) {
      count = sw.rule_counts[prov.name].get<int>();
    }
    all[prov.name] = {{"name", prov.name},
                      {"type", "Rule"},
                      {"vehicleType", VehicleType(prov.type)},
                      {"behavior", prov.behavior},
                      {"format", "yaml"},
                      {"updatedAt", provider_updated_.at("rule:" + prov.name)},
                      {"ruleCount", count}};
  }
  return all;
}

Json CoreState::Rules() const {
  // The core names rule types in its own spelling; the common ones are spelled as it spells them.
  static const std::map<std::string, std::string, std::less<>> kTypeNames = {
      {"DOMAIN", "Domain"},          {"DOMAIN-SUFFIX", "DomainSuffix"}, {"DOMAIN-KEYWORD", "DomainKeyword"},
      {"GEOSITE", "GeoSite"},        {"GEOIP", "GeoIP"},                {"IP-CIDR", "IPCIDR"},
      {"IP-CIDR6", "IPCIDR"},        {"SRC-IP-CIDR", "SrcIPCIDR"},      {"DST-PORT", "DstPort"},
      {"RULE-SET", "RuleSet"},       {"MATCH", "Match"},                {"FINAL", "Match"},
      {"AND", "AND"},                {"OR", "OR"},                      {"NOT", "NOT"},
      {"SUB-RULE", "SubRules"},      {"PROCESS-NAME", "ProcessName"},   {"NETWORK", "Network"}};
  std::lock_guard lk(mu_);
  Json list = Json::array();
  for (const auto& rule : config_.rules) {
    auto f = RuleFields(rule);
    std::string type = f[0];
    for (char& ch : type) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    const bool match = type == "MATCH" || type == "FINAL";
    auto name = kTypeNames.find(type);
    // A type outside the table is shown as the configuration spells it.
    list.push_back({{"type", name == kTypeNames.end() ? f[0] : name->second},
                    {"payload", match ? "" : f[1]},
                    {"proxy", match ? f[1] : (f.size() > 2 ? f[2] : "")},
                    {"size", -1}});
  }
  return list;
}

// Plays a delay test: finds a scripted or default result, waits as long as the test would take,
// and adds it to the history. Negative delays stand for kinds of failure. The lock is held for the
// lookups and the recording but not for the waits, so other requests are served meanwhile.
Reply CoreState::Delay(const std::string& name, const std::map<std::string, std::string>& query, const Switches& sw) {
  auto timeout_text = query.find("timeout");
  auto url = query.find("url");
  if (timeout_text == query.end() || url == query.end() || url->second.empty()) return Message(400, "Body invalid");
  auto timeout = base::ParseInt(timeout_text->second);
  if (!timeout.ok() || *timeout <= 0) return Message(400, "Body invalid");
  // Logged before the name is looked up, so requests for unknown proxies appear too, but those
  // with bad parameters do not.
  if (!sw.delay_log.empty()) {
    std::lock_guard lk(mu_);
    std::ofstream(sw.delay_log, std::ios::app) << name << "\n";
  }
  int delay = 0;
  {
    std::lock_guard lk(mu_);
    auto it = proxies_.find(name);
    if (it == proxies_.end()) return Message(404, "Resource not found");
    // A group is tested through its current member, as far as that is a proxy.
    std::string probe = name;
    for (int hops = 0; hops < 8; ++hops) {
      // A delay scripted for a group itself takes precedence over its member's, so the walk ends
      // at the first name that has one.
      if (sw.delays.contains(probe)) break;
      auto p = proxies_.find(probe);
      if (p == proxies_.end() || !p->second.group || p->second.now.empty()) break;
      probe = p->second.now;
    }
    if (sw.delays.contains(probe) && sw.delays[probe].is_number_integer()) {
      delay = sw.delays[probe].get<int>();
    } else {
      auto p = proxies_.find(probe);
      std::string type = p == proxies_.end() ? "" : p->second.type;
      // Without a script, the built-in types that carry no traffic fail with -2 and everything
      // else answers in 5 ms.
      delay = (type == "Reject" || type == "RejectDrop" || type == "Pass" || type == "Compatible") ? -2 : 5;
    }
  }
  // Files the result under the requested name, so testing a group marks the group and not the
  // member probed. Zero means failure and makes ProxyJson report alive as false. Only the last ten
  // results are kept.
  auto record = [&](int d) {
    std::lock_guard lk(mu_);
    auto& h = proxies_[name].history;
    h.emplace_back(base::FormatRFC3339Nano(base::Now()), d);
    if (h.size() > 10) h.erase(h.begin());
  };
  // Hangs for a minute whatever timeout was asked for, and leaves no history.
  if (delay == -3) {
    std::this_thread::sleep_for(std::chrono::seconds(60));
    return Message(504, "Timeout");
  }
  // A delay above the timeout fails once the timeout has passed: 300 with a timeout of 200 waits
  // 200 ms and answers 504. A scripted -1 does the same, while -4 gives the 504 at once.
  if (delay == -1 || delay == -4 || delay > *timeout) {
    if (delay != -4) std::this_thread::sleep_for(std::chrono::milliseconds(*timeout));
    record(0);
    return Message(504, "Timeout");
  }
  if (delay == -2 || delay < 0) {
    record(0);
    return Message(503, "An error occurred in the delay test");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  record(delay);
  return JsonReply({{"delay", delay}});
}

// Changes a selector's current member. The checks run from the body through the group to the
// member, and nothing is changed until all have passed.
Reply CoreState::Select(const std::string& name, std::string_view body, const Switches& sw) {
  auto doc = base::DecodeStrict(body, 1 << 20);
  if (!doc.ok() || !doc->is_object() || !(*doc).contains("name") || !(*doc)["name"].is_string()) {
    return Message(400, "Body invalid");
  }
  std::string member = (*doc)["name"].get<std::string>();
  std::lock_guard lk(mu_);
  auto it = proxies_.find(name);
  if (it == proxies_.end()) return Message(404, "Resource not found");
  if (!it->second.selector) return Message(400, "Must be a Selector");
  if (sw.select_fail.contains(name)) return Message(500, "stand-in refused the selection");
  // Reports success yet keeps the old member, so a caller notices only by reading the group again.
  if (sw.select_ignore.contains(name)) return {204, ""};
  if (std::find(it->second.all.begin(), it->second.all.end(), member) == it->second.all.end()) {
    return Message(400, "Selector update error: proxy not exist");
  }
  it->second.now = member;
  // GLOBAL's choice is kept in memory only and is not written to the cache.
  if (name != "GLOBAL") {
    stored_[name] = member;
    PersistLocked();
  }
  return {204, ""};
}

}  // namespace nimbrel::stubcore
