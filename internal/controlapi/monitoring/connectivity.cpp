/*
 * Probes each target in up to three rounds and folds them into one verdict. A round notes the ids
 * in the core's connection list, runs the exchange, and, while that is paused at the final
 * headers, polls the list for a new connection to the same host. That connection supplies the
 * chain and rule, from which the route is derived; the delays give the median and grade. The id
 * snapshot has to come before the exchange, or the probe's own connection would look old.
 */
#include "internal/controlapi/monitoring/connectivity.h"

#include <algorithm>

#include "internal/base/error.h"

namespace nimbrel::controlapi {
namespace {

using namespace std::chrono_literals;

// Covers a whole round: both kinds of list read and the exchange run under the context made with
// it.
constexpr auto kRoundLimit = 4s;
constexpr auto kIDsReadLimit = 250ms;
// The window is tested only before a read, so a read begun at 449 ms can still run for its own 180
// ms, to about 629 ms.
constexpr auto kCaptureWindow = 450ms;
constexpr auto kCaptureReadLimit = 180ms;
constexpr auto kCapturePause = 35ms;
constexpr int kRounds = 3;

std::string hostOf(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return "";
  std::string_view rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  // An IPv6 literal is full of colons, so it has to be taken out of its brackets before the port
  // cut below.
  if (rest.starts_with("[")) {
    size_t close = rest.find(']');
    return std::string(rest.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  return std::string(rest.substr(0, rest.find(':')));
}

}  // namespace

base::Json ToJson(const ConnectivityTarget& t) {
  return base::Json{{"id", t.ID},         {"name", t.Name}, {"category", t.Category},
                    {"symbol", t.Symbol}, {"url", t.URL},   {"expected_route", t.ExpectedRoute}};
}

// Zero numbers and an empty error are left out, so a reader must take a missing key as "no value".
// A failed sample thus has no delay_ms.
base::Json ToJson(const ConnectivitySample& s) {
  base::Json j = base::Json::object();
  j["status"] = s.Status;
  if (s.DelayMS != 0) j["delay_ms"] = s.DelayMS;
  if (s.HTTPStatus != 0) j["http_status"] = s.HTTPStatus;
  if (!s.Error.empty()) j["error"] = s.Error;
  return j;
}

base::Json ToJson(const ConnectivityResult& r) {
  base::Json j = base::Json::object();
  j["target_id"] = r.TargetID;
  j["status"] = r.Status;
  j["grade"] = r.Grade;
  if (r.MedianMS != 0) j["median_ms"] = r.MedianMS;
  if (r.HTTPStatus != 0) j["http_status"] = r.HTTPStatus;
  // Written even when empty, as an empty array, unlike the rule fields below.
  j["chain"] = r.Chain;
  if (!r.Rule.empty()) j["rule"] = r.Rule;
  if (!r.RulePayload.empty()) j["rule_payload"] = r.RulePayload;
  j["route"] = r.Route;
  // Absent when no comparison was made, which is different from false.
  if (r.RouteMatch) j["route_match"] = *r.RouteMatch;
  base::Json samples = base::Json::array();
  for (const ConnectivitySample& s : r.Samples) samples.push_back(ToJson(s));
  j["samples"] = std::move(samples);
  j["tested_at"] = base::FormatRFC3339Nano(r.TestedAt);
  return j;
}

// The order here is also the order of a selection and of its results, and the table's size is the
// limit on requested ids.
const std::vector<ConnectivityTarget>& defaultConnectivityTargets() {
  static const std::vector<ConnectivityTarget> kTargets = {
      {"deepseek", "DeepSeek", "china", "DS", "https://www.deepseek.com/favicon.ico", "direct"},
      {"bilibili", "哔哩哔哩", "china", "哔", "https://www.bilibili.com/favicon.ico", "direct"},
      {"baidu", "百度", "china", "百", "https://www.baidu.com/favicon.ico", "direct"},
      {"jd", "京东", "china", "JD", "https://www.jd.com/favicon.ico", "direct"},
      {"apple", "Apple", "global", "A", "https://www.apple.com/favicon.ico", "proxy"},
      {"google", "Google", "global", "G", "https://www.google.com/generate_204", "proxy"},
      {"youtube", "YouTube", "global", "YT", "https://www.youtube.com/favicon.ico", "proxy"},
      {"wikipedia", "Wikipedia", "global", "W", "https://www.wikipedia.org/favicon.ico", "proxy"},
      {"chatgpt", "ChatGPT", "ai", "AI", "https://chatgpt.com/favicon.ico", "proxy"},
      {"claude", "Claude", "ai", "C", "https://claude.ai/favicon.ico", "proxy"},
      {"gemini", "Gemini", "ai", "Gm", "https://gemini.google.com/favicon.ico", "proxy"},
      {"github", "GitHub", "developer", "GH", "https://github.com/favicon.ico", "proxy"},
      {"npm", "npm", "developer", "npm", "https://registry.npmjs.org/-/ping", "proxy"},
      {"cloudflare", "Cloudflare", "developer", "CF", "https://cp.cloudflare.com/generate_204", "proxy"},
  };
  return kTargets;
}

// No ids means the whole table. Otherwise ids are trimmed and repeats merge, so " npm" and "npm"
// select one target.
base::Result<std::vector<ConnectivityTarget>> selectedConnectivityTargets(const std::vector<std::string>& ids) {
  const auto& table = defaultConnectivityTargets();
  if (ids.empty()) return table;
  // Counts the ids as sent, before trimming and merging: fifteen copies of one id are refused
  // although they name a single target.
  if (ids.size() > table.size()) return base::New("too many connectivity targets");
  std::set<std::string> wanted;
  for (const std::string& id : ids) {
    std::string trimmed(base::TrimSpace(id));
    if (!trimmed.empty()) wanted.insert(std::move(trimmed));
  }
  std::vector<ConnectivityTarget> out;
  for (const ConnectivityTarget& t : table) {
    // Each known id is struck off as it is matched, so what remains in the set afterwards is
    // unknown.
    if (wanted.erase(t.ID) > 0) out.push_back(t);
  }
  // The second test catches a list of nothing but blanks: it leaves no unknown id, yet selects
  // nothing.
  if (!wanted.empty() || out.empty()) return base::New("one or more connectivity targets are unknown");
  return out;
}

// Upper bounds are inclusive: 200 is "excellent", 201 is "good" and 1501 is "very_slow".
std::string connectivityGrade(int64_t medianMS) {
  if (medianMS <= 200) return "excellent";
  if (medianMS <= 600) return "good";
  if (medianMS <= 1500) return "slow";
  return "very_slow";
}

// The first special entry decides, wherever it stands: {"node", "REJECT-DROP"} is "reject". A
// chain with only other names went through a proxy.
std::string connectivityRoute(const std::vector<std::string>& chain) {
  if (chain.empty()) return "unknown";
  for (const std::string& entry : chain) {
    std::string name = base::ToUpperASCII(base::TrimSpace(entry));
    if (name == "DIRECT") return "direct";
    if (name == "REJECT" || name == "REJECT-DROP") return "reject";
  }
  return "proxy";
}

// Typed causes are tried before the text, so a time-out whose message mentions TLS is still a
// "timeout". The text is the last resort because TLS failures arrive without a payload.
std::string connectivityErrorStatus(const base::Error& err) {
  if (base::Is(err, base::DeadlineExceeded())) return "timeout";
  if (base::As<connectivityDNSError>(err) != nullptr) return "dns_error";
  if (base::As<connectivityNetTimeout>(err) != nullptr) return "timeout";
  std::string text = base::ToLowerASCII(err.Message());
  if (text.find("tls") != std::string::npos || text.find("x509") != std::string::npos ||
      text.find("certificate") != std::string::npos)
    return "tls_error";
  return "connection_error";
}

// Examples: " GitHub.com:443 " becomes "GitHub.com", "[::1]:443" becomes "::1", and a bare
// "2001:db8::1" stays whole because the part before its last colon has colons too. The comparison
// ignores ASCII case.
bool sameConnectionHost(const mihomo::ConnectionMetadata& metadata, const std::string& host) {
  std::string value = metadata.String("host");
  std::string_view v = base::TrimSpace(value);
  std::string trimmed(v);
  // A host with a port: keep the host part (an IPv6 literal keeps its brackets for the next step).
  if (size_t colon = trimmed.rfind(':'); colon != std::string::npos) {
    // This view points into the string that is replaced two lines down, so a new string is built
    // from it first.
    std::string_view before(trimmed.data(), colon);
    bool bracketed = before.starts_with("[") && before.ends_with("]");
    if (bracketed || before.find(':') == std::string_view::npos) trimmed = std::string(before);
  }
  std::string_view h = trimmed;
  while (h.starts_with("[")) h.remove_prefix(1);
  while (h.ends_with("]")) h.remove_suffix(1);
  return base::EqualFoldASCII(h, host);
}

// A failed read gives an empty set instead of an error; the round goes on, and every listed
// connection then counts as new.
std::set<std::string> currentConnectionIDs(const base::Context& ctx, const config::Config& cfg,
                                           const connectivityDeps& deps) {
  auto [readCtx, cancel] = base::WithTimeout(ctx, kIDsReadLimit);
  auto snap = deps.fetchConnections(readCtx, cfg);
  cancel();
  std::set<std::string> ids;
  if (!snap) return ids;
  for (const mihomo::Connection& c : snap->Connections) ids.insert(c.ID);
  return ids;
}

// Polls because the core may list the connection slightly late. A failed read is not fatal: the
// loop pauses and tries again until the window or the context ends.
std::optional<mihomo::Connection> captureProbeConnection(const base::Context& ctx, const config::Config& cfg,
                                                         const std::set<std::string>& before,
                                                         const std::string& finalHost, const connectivityDeps& deps) {
  auto end = base::Clock::now() + kCaptureWindow;
  while (base::Clock::now() < end && !ctx.Done()) {
    auto [readCtx, cancel] = base::WithTimeout(ctx, kCaptureReadLimit);
    auto snap = deps.fetchConnections(readCtx, cfg);
    cancel();
    if (snap) {
      for (const mihomo::Connection& c : snap->Connections) {
        // Both tests are needed: the id rules out older connections to this host, the host rules
        // out new ones made by other clients.
        if (!before.contains(c.ID) && sameConnectionHost(c.Metadata, finalHost)) return c;
      }
    }
    if (ctx.Sleep(kCapturePause)) break;
  }
  return std::nullopt;
}

// A failed exchange returns its error status and drops any captured connection, so only reachable
// rounds contribute a route.
connectivityRound probeConnectivityRound(const base::Context& parent, const config::Config& cfg,
                                         const ConnectivityTarget& target, const connectivityDeps& deps) {
  auto [ctx, cancel] = base::WithTimeout(parent, kRoundLimit);
  connectivityRound round;
  std::string host = hostOf(target.URL);
  if (!target.URL.starts_with("https://") && !target.URL.starts_with("http://")) {
    cancel();
    round.sample = {"configuration_error", 0, 0, "parse \"" + target.URL + "\": unsupported URL"};
    return round;
  }
  std::set<std::string> before = currentConnectionIDs(ctx, cfg, deps);
  std::optional<mihomo::Connection> captured;
  // The capture runs inside the exchange, before the body is read, while the connection is still
  // open. After redirects the final host is the one to look for; the target's own host stands in
  // when that is empty.
  connectivityExchange ex = deps.exchange(ctx, cfg, target.URL, [&](const std::string& finalHost) {
    captured = captureProbeConnection(ctx, cfg, before, finalHost.empty() ? host : finalHost, deps);
  });
  cancel();
  if (ex.Err) {
    round.sample = {connectivityErrorStatus(ex.Err), 0, 0, ex.Err.Message()};
    return round;
  }
  int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(ex.Elapsed).count();
  // An answer in 300 microseconds rounds down to 0, which ToJson would omit, so 1 is the smallest
  // delay reported.
  round.sample = {"reachable", std::max<int64_t>(ms, 1), ex.HTTPStatus, ""};
  round.connection = std::move(captured);
  return round;
}

ConnectivityResult probeConnectivityTarget(const base::Context& ctx, const config::Config& cfg,
                                           const ConnectivityTarget& target, const connectivityDeps& deps) {
  ConnectivityResult r;
  r.TargetID = target.ID;
  r.Status = "unreachable";
  // This grade stays for every kind of failure, even a TLS error; only a measured delay replaces
  // it.
  r.Grade = "timeout";
  r.Route = "unknown";
  std::vector<int64_t> delays;
  for (int i = 0; i < kRounds; ++i) {
    connectivityRound round = probeConnectivityRound(ctx, cfg, target, deps);
    r.Samples.push_back(round.sample);
    if (round.sample.Status == "reachable") {
      delays.push_back(round.sample.DelayMS);
      r.HTTPStatus = round.sample.HTTPStatus;
    }
    // The first round with a non-empty chain wins, while the HTTP status above comes from the last
    // reachable round.
    if (round.connection && r.Chain.empty()) {
      r.Chain = round.connection->Chains;
      r.Rule = round.connection->Rule;
      r.RulePayload = round.connection->RulePayload;
    }
    // Checked after the sample is stored, so even a cancelled run has one sample.
    if (ctx.Done()) break;
  }
  if (!delays.empty()) {
    std::sort(delays.begin(), delays.end());
    // With two delays this takes the larger: {120, 900} gives index 1, so 900. With three it is
    // the middle one.
    r.MedianMS = delays[delays.size() / 2];
    // A run cut short by its context is "degraded" too, since fewer than three delays were
    // collected.
    r.Status = delays.size() == static_cast<size_t>(kRounds) ? "reachable" : "degraded";
    r.Grade = connectivityGrade(r.MedianMS);
  } else if (!r.Samples.empty()) {
    r.Status = r.Samples.back().Status;
  }
  r.Route = connectivityRoute(r.Chain);
  // Left unset when no route is known or when the target accepts "any" route.
  if (r.Route != "unknown" && target.ExpectedRoute != "any") r.RouteMatch = r.Route == target.ExpectedRoute;
  r.TestedAt = base::Now();
  return r;
}

}  // namespace nimbrel::controlapi
