// The text of the connection table and the provider lists of the running proxy core.
#include <fmt/format.h>

#include "cmd/nimctl/nimctl.h"
#include "internal/base/text.h"

namespace nimbrel::nimctl {

namespace {

// What the core reports (host names of connections, provider and proxy names) as a text view shows it.
std::string text(const std::string& s) { return base::QuoteUnprintable(s); }

}  // namespace

// A missing key and a null differ: the first gives an empty string, which callers treat as absent,
// the second the visible text "<nil>".
std::string stringMetadata(const base::Json& metadata, const std::string& key) {
  if (!metadata.is_object()) return "";
  auto it = metadata.find(key);
  if (it == metadata.end()) return "";
  if (it->is_string()) return it->get<std::string>();
  // Printed without decimals, so a port sent as the number 443 reads "443". The value passes
  // through a double, which is exact for whole numbers up to 2^53.
  if (it->is_number()) return fmt::format("{:.0f}", it->get<double>());
  if (it->is_boolean()) return it->get<bool>() ? "true" : "false";
  if (it->is_null()) return "<nil>";
  // Lists and objects have no plain text form of their own; their compact JSON stands in.
  return base::Marshal(*it);
}

std::string connectionTarget(const base::Json& metadata) {
  if (!metadata.is_object() || metadata.empty()) return "-";
  std::string host = stringMetadata(metadata, "host");
  if (host.empty()) host = stringMetadata(metadata, "destinationIP");
  std::string port = stringMetadata(metadata, "destinationPort");
  if (host.empty()) return "-";
  if (!port.empty()) return host + ":" + port;
  return host;
}

// The totals come from the caller and are not summed from the connections listed. Empty chains and
// rules become "-", so those columns stay filled.
std::string formatConnections(int64_t uploadTotal, int64_t downloadTotal,
                              const std::vector<mihomo::Connection>& connections) {
  std::string out = fmt::format("Connections: {}\nUpload total: {} bytes\nDownload total: {} bytes\n",
                                connections.size(), uploadTotal, downloadTotal);
  for (const auto& c : connections) {
    std::string chains;
    // Each hop is quoted by itself and keeps the order of the list: B, Proxy becomes "B -> Proxy".
    for (size_t i = 0; i < c.Chains.size(); ++i) chains += (i ? " -> " : "") + text(c.Chains[i]);
    if (chains.empty()) chains = "-";
    std::string rule = c.Rule;
    // DOMAIN with payload example.com becomes "DOMAIN(example.com)", while MATCH with no payload
    // stays "MATCH".
    if (!c.RulePayload.empty()) rule += "(" + c.RulePayload + ")";
    if (rule.empty()) rule = "-";
    out += fmt::format("{} {} {} {}\n", text(c.ID), text(connectionTarget(c.Metadata.Tree())), chains, text(rule));
  }
  return out;
}

// Both headings appear even when their count is 0. Proxy providers list their members; rule
// providers show just a count.
std::string formatProviders(const std::vector<mihomo::ProxyProvider>& proxies,
                            const std::vector<mihomo::RuleProvider>& rules) {
  std::string out = fmt::format("Proxy providers: {}\n", proxies.size());
  for (const auto& p : proxies) {
    out += fmt::format("{} ({}/{}): {} proxies", text(p.Name), text(p.Type), text(p.VehicleType), p.ProxyCount);
    // A date in year 1 is a zero time and not a real update, so it is left out like an empty one.
    // Searching backwards from position 0 tests only the start of the string.
    if (!p.UpdatedAt.empty() && p.UpdatedAt.rfind("0001-01-01", 0) != 0) out += " updated " + text(p.UpdatedAt);
    out += "\n";
    for (const auto& m : p.Proxies) {
      out += fmt::format("  {} ({}): {}\n", text(m.Name), text(m.Type), m.Alive ? "alive" : "dead");
    }
  }
  out += fmt::format("Rule providers: {}\n", rules.size());
  for (const auto& r : rules) {
    out += fmt::format("{} ({}/{}): {} rules\n", text(r.Name), text(r.Type), text(r.VehicleType), r.RuleCount);
  }
  return out;
}

}  // namespace nimbrel::nimctl
