/*
 * Reads and changes the DNS servers of a macOS network service through scutil and networksetup.
 * Preparing finds the service's identifier from its name and device and records servers, resolvers
 * and search domains in a snapshot. Enabling, verifying and restoring start from that identifier
 * and look up the current name, because networksetup addresses services by name. Writes go through
 * one helper that reads the servers back and compares them. The text parsers work without running
 * commands.
 */
#include "internal/macosnetwork/system_dns.h"

#include <algorithm>
#include <cctype>

#include "internal/base/netaddr.h"
#include "internal/base/text.h"
#include "internal/macosnetwork/command.h"
#include "internal/macosnetwork/discovery.h"

namespace nimbrel::macosnetwork {
namespace {

using base::Errorf;
using base::Quote;
using base::Result;
using base::TrimSpace;
using runtime::SystemDNSSnapshot;

constexpr std::string_view kServicePrefix = "Setup:/Network/Service/";

bool ServiceIDChar(char c) { return std::isxdigit(static_cast<unsigned char>(c)) || c == '-'; }
// The vertical tab is left out on purpose of matching the \s of the documented pattern, which
// std::isspace would not do.
bool REWhiteSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Checks length and characters, not where the dashes stand. The identifier is pasted into a scutil
// script in which a newline starts another command, so this has to run before the script is built.
bool ValidServiceID(std::string_view id) { return id.size() == 36 && std::all_of(id.begin(), id.end(), ServiceIDChar); }

// An address that may carry a zone.
bool ParsesAsAddress(std::string_view text) {
  if (size_t pct = text.find('%'); pct != std::string_view::npos) {
    if (text.find(':') == std::string_view::npos || pct + 1 == text.size()) return false;
    text = text.substr(0, pct);
  }
  return base::ParseIP(text).has_value();
}

struct ServiceIdentity {
  std::string name;
  std::string device;
};

// Fetches both records in one scutil run. A service that does not exist is no error here: it
// yields an empty name, which Enable and Verify turn into an error and Restore into nothing to do.
Result<ServiceIdentity> readDNSService(const base::Context& ctx, std::string_view id) {
  if (!ValidServiceID(id)) return base::New("invalid DNS service ID");
  std::string sid(id);
  auto out = runSCQuery(ctx, "show Setup:/Network/Service/" + sid + "\nshow Setup:/Network/Service/" + sid + "/Interface");
  if (!out) return out.error();
  // The service's own record comes first, so its user-defined name wins over the interface record's.
  return ServiceIdentity{scScalar(*out, "UserDefinedName"), scScalar(*out, "DeviceName")};
}

Result<std::string> verifyDNSService(const base::Context& ctx, const SystemDNSSnapshot& snap) {
  auto svc = readDNSService(ctx, snap.ServiceID);
  if (!svc) return svc.error();
  if (svc->name.empty()) return Errorf("DNS service {} does not exist", snap.ServiceID);
  return svc->name;
}

Result<std::vector<std::string>> readSystemDNS(const base::Context& ctx, const std::string& service) {
  auto out = runCommand(ctx, kNetworksetup, {"-getdnsservers", service});
  if (!out) return out.error();
  return parseSystemDNS(*out, service);
}

base::Status writeAndVerifyDNS(const base::Context& ctx, const std::string& service,
                               const std::vector<std::string>& servers) {
  std::vector<std::string> args = {"-setdnsservers", service};
  // networksetup takes the word Empty to clear the list; the readback then has to parse as no
  // servers.
  if (servers.empty()) args.emplace_back("Empty");
  args.insert(args.end(), servers.begin(), servers.end());
  auto set = runCommand(ctx, kNetworksetup, args);
  if (!set) return set.error();
  auto read = readSystemDNS(ctx, service);
  if (!read) return read.error();
  // Compares text and order, so the same servers in another order or spelling count as a
  // difference. The written servers stay in place.
  if (*read != servers) return Errorf("DNS readback differs after setting {}", service);
  return {};
}

std::string NormalizeDomain(std::string_view value) {
  std::string out;
  for (char c : value) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Trims dots and spaces at both ends only: " Home.Lan. " becomes "home.lan". Text made of
  // nothing else gives an empty string, which Prepare skips.
  size_t b = out.find_first_not_of(". ");
  if (b == std::string::npos) return "";
  size_t e = out.find_last_not_of(". ");
  return out.substr(b, e - b + 1);
}

}  // namespace

// Returns the value of the first line whose whole key matches, at whatever nesting depth, so with
// several records in the output the earlier one wins. A missing key and an empty result look the
// same to the caller.
std::string scScalar(std::string_view output, std::string_view key) {
  for (const std::string& line : base::SplitLines(output)) {
    std::string_view t = TrimSpace(line);
    size_t sep = t.find(" : ");
    if (sep == std::string_view::npos) continue;
    if (t.substr(0, sep) == key) return std::string(t.substr(sep + 3));
  }
  return "";
}

std::vector<std::string> scArray(std::string_view output, std::string_view key) {
  std::vector<std::string> out;
  std::string header = std::string(key) + " : <array> {";
  auto lines = base::SplitLines(output);
  size_t i = 0;
  while (i < lines.size() && TrimSpace(lines[i]) != header) ++i;
  // Steps past the header. If it was not found, i is already at the end and the result is empty.
  for (++i; i < lines.size(); ++i) {
    std::string_view t = TrimSpace(lines[i]);
    if (t == "}") break;
    size_t sep = t.find(" : ");
    if (sep != std::string_view::npos) out.emplace_back(t.substr(sep + 3));
  }
  return out;
}

std::vector<std::string> serviceIDPattern(std::string_view listing) {
  std::vector<std::string> ids;
  size_t pos = 0;
  while ((pos = listing.find(kServicePrefix, pos)) != std::string_view::npos) {
    size_t start = pos + kServicePrefix.size();
    size_t end = start;
    while (end < listing.size() && end - start < 36 && ServiceIDChar(listing[end])) ++end;
    // What follows the 36 characters decides: a sub-key such as ".../IPv4" goes on with a slash
    // and is no service, and a 37th hex digit fails too.
    bool matched = end - start == 36 && (end == listing.size() || REWhiteSpace(listing[end]));
    if (matched) {
      ids.emplace_back(listing.substr(start, 36));
      // The whitespace after the identifier belongs to the match, so the search resumes behind it.
      pos = end == listing.size() ? end : end + 1;
    } else {
      ++pos;
    }
  }
  return ids;
}

Result<std::vector<std::string>> parseSystemDNS(std::string_view output, std::string_view service) {
  std::string_view t = TrimSpace(output);
  // The sentence must name this very service; the same words about another one fall through and
  // fail as a non-address.
  if (t == "There aren't any DNS Servers set on " + std::string(service) + ".") return std::vector<std::string>{};
  std::vector<std::string> servers;
  std::vector<std::string> lines = base::SplitLines(t);
  // Empty output must not pass as "no servers"; one blank line makes the address check below
  // reject it.
  if (lines.empty()) lines.emplace_back();
  for (const std::string& line : lines) {
    std::string_view v = TrimSpace(line);
    if (!ParsesAsAddress(v)) return Errorf("unrecognized DNS settings for {}: {}", service, Quote(v));
    servers.emplace_back(v);
  }
  return servers;
}

Result<SystemDNSSnapshot> SystemDNS::Prepare(const base::Context& ctx, std::string_view iface) const {
  auto service = NetworkServiceForInterface(ctx, iface);
  if (!service) return service.error();
  auto listing = runSCQuery(ctx, "list Setup:/Network/Service/[^/]*$");
  if (!listing) return listing.error();
  std::string id;
  for (const std::string& candidate : serviceIDPattern(*listing)) {
    auto svc = readDNSService(ctx, candidate);
    if (!svc) return svc.error();
    // Names can repeat across devices, so both must match.
    if (svc->name != *service || svc->device != iface) continue;
    // A second match is an error rather than a choice, since a later restore would write to
    // whichever was picked.
    if (!id.empty()) return Errorf("ambiguous DNS service identity for {}", *service);
    id = candidate;
  }
  if (id.empty()) return Errorf("cannot determine stable DNS service identity for {}", *service);

  auto servers = readSystemDNS(ctx, *service);
  if (!servers) return servers.error();
  auto state = runSCQuery(ctx, "show State:/Network/Service/" + id + "/DNS");
  if (!state) return state.error();
  auto setup = runSCQuery(ctx, "show Setup:/Network/Service/" + id + "/DNS");
  if (!setup) return setup.error();

  SystemDNSSnapshot snap;
  snap.NetworkService = *service;
  snap.ServiceID = id;
  snap.Interface = std::string(iface);
  snap.Servers = *servers;
  snap.Resolvers = *servers;
  // Configured servers take precedence; only without them do the resolvers in the State record
  // count, and one bad address there fails the whole snapshot.
  if (snap.Resolvers.empty()) {
    for (const std::string& addr : scArray(*state, "ServerAddresses")) {
      if (!ParsesAsAddress(addr)) return Errorf("invalid discovered DNS address {}", Quote(addr));
      snap.Resolvers.push_back(addr);
    }
  }
  // Setup goes before State, and search domains before the domain name, so the first occurrence
  // sets the order. Setup "Corp.Example." and State "corp.example" end up as one entry.
  for (const std::string* out : {&*setup, &*state}) {
    std::vector<std::string> values = scArray(*out, "SearchDomains");
    values.push_back(scScalar(*out, "DomainName"));
    for (const std::string& v : values) {
      std::string d = NormalizeDomain(v);
      if (!d.empty() && std::find(snap.Domains.begin(), snap.Domains.end(), d) == snap.Domains.end()) {
        snap.Domains.push_back(d);
      }
    }
  }
  return snap;
}

base::Status SystemDNS::Enable(const base::Context& ctx, const SystemDNSSnapshot& snapshot) const {
  auto name = verifyDNSService(ctx, snapshot);
  if (!name) return name.error();
  return writeAndVerifyDNS(ctx, *name, {kTakeOverDNSServer});
}

base::Status SystemDNS::Verify(const base::Context& ctx, const SystemDNSSnapshot& snapshot) const {
  auto name = verifyDNSService(ctx, snapshot);
  if (!name) return name.error();
  auto servers = readSystemDNS(ctx, *name);
  if (!servers) return servers.error();
  // An additional server next to the take-over one already counts as lost control.
  if (servers->size() != 1 || (*servers)[0] != kTakeOverDNSServer) {
    return Errorf("DNS for {} is no longer managed by Nimbrel", *name);
  }
  return {};
}

DNSRestoreResult SystemDNS::Restore(const base::Context& ctx, const SystemDNSSnapshot& snapshot) const {
  if (!snapshot.Owned) return {};
  auto svc = readDNSService(ctx, snapshot.ServiceID);
  // A failed lookup is reported as attempted together with its error, so it differs from the empty
  // result for a service that is gone.
  if (!svc) return {true, svc.error()};
  if (svc->name.empty()) return {};
  // Uses the name just read, not the recorded one, and an empty recorded list clears the servers
  // again.
  auto st = writeAndVerifyDNS(ctx, svc->name, snapshot.Servers);
  return {true, st.error()};
}

}  // namespace nimbrel::macosnetwork
