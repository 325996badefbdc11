/*
 * Picks a subcommand by the first argument, parses its options, and runs the network operation
 * through replaceable function objects. The subcommands share one order: options, then required
 * values, then the root test where there is one, and only then the work. Results go to out and
 * messages to err, and the exit status tells a bad command line from a failed operation and from a
 * probe whose answer was not the expected one.
 */
#include "cmd/nimbrel-network/run.h"

#include <unistd.h>

#include "internal/base/flags.h"
#include "internal/base/text.h"
#include "internal/macosnetwork/dhcp_probe.h"
#include "internal/macosnetwork/ipv4.h"

namespace nimbrel::networkcmd {

using namespace std::chrono_literals;

// This and the four objects below are the outside calls of the subcommands, held in variables so
// that a test can put its own in. They are shared by the whole process and have no lock, so
// replace them before runContext starts and restore them afterwards.
std::function<base::Result<macosnetwork::Snapshot>(const base::Context&, const std::string&, const std::string&)>
    discoverNetwork = [](const base::Context& ctx, const std::string& service, const std::string& iface) {
      return macosnetwork::Discover(ctx, service, iface);
    };
std::function<base::Result<std::vector<std::string>>(const base::Context&, const std::string&,
                                                     std::chrono::nanoseconds)>
    probeDHCP = [](const base::Context& ctx, const std::string& iface, std::chrono::nanoseconds timeout) {
      return macosnetwork::ProbeDHCPServers(ctx, iface, timeout);
    };
std::function<base::Status(const base::Context&, const std::string&)> restoreDHCP =
    [](const base::Context& ctx, const std::string& service) { return macosnetwork::SetDHCP(ctx, service); };
std::function<base::Status(const base::Context&, const ipv6packet::BrokerConfig&)> runIPv6Broker =
    ipv6packet::RunBroker;
std::function<uid_t()> effectiveUID = [] { return ::geteuid(); };

namespace {

// kExpectation means the probe itself worked but found the wrong thing, so a script can tell "a
// server answered" from "could not probe".
enum ExitCode { kOK = 0, kFailed = 1, kUsage = 2, kExpectation = 3 };

// Parses a subcommand's options the way every subcommand does: the parser's message and the option
// list on standard error, and usage as the outcome of any parse error or help request.
bool parseOptions(base::FlagSet& flags, const std::vector<std::string>& args, std::ostream& err) {
  base::Status st = flags.Parse(args);
  if (st) return true;
  // A help request prints the options without an error line but still returns false, so "discover
  // -h" ends with 2.
  if (!base::FlagSet::IsHelp(st.error())) err << st.error().Message() << "\n";
  flags.PrintUsage(err);
  return false;
}

// Returns the status as well, so a caller can report and leave in one statement.
int fail(std::ostream& err, const std::string& message) {
  err << message << "\n";
  return kFailed;
}

// The one subcommand here without a root test. The service defaults to Wi-Fi, but the interface
// has to be named.
int discover(const base::Context& ctx, const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  base::FlagSet flags("discover");
  std::string service, iface;
  flags.String("service", &service, "Wi-Fi", "macOS network service");
  flags.String("interface", &iface, "", "BSD interface");
  if (!parseOptions(flags, args, err)) return kUsage;
  if (iface.empty()) return kUsage;
  auto snapshot = discoverNetwork(ctx, service, iface);
  if (!snapshot) return fail(err, snapshot.error().Message());
  out << base::EncodeLine(macosnetwork::ToJson(*snapshot));
  return kOK;
}

int probeDHCPCommand(const base::Context& ctx, const std::vector<std::string>& args, std::ostream& out,
                     std::ostream& err) {
  base::FlagSet flags("probe-dhcp");
  std::string iface, expect;
  std::chrono::nanoseconds timeout{};
  flags.String("interface", &iface, "", "BSD interface");
  flags.String("expect", &expect, "", "required expectation: none or any");
  flags.Duration("timeout", &timeout, 3s, "probe duration");
  if (!parseOptions(flags, args, err)) return kUsage;
  // expect defaults to empty, which is neither word, so leaving it out is a usage error just like
  // a misspelt value.
  if (iface.empty() || (expect != "none" && expect != "any")) return kUsage;
  // Tested after the options, so a bad command line gives 2 whoever runs it.
  if (effectiveUID() != 0) return fail(err, "probe-dhcp requires root");
  auto servers = probeDHCP(ctx, iface, timeout);
  if (!servers) return fail(err, servers.error().Message());
  base::Json doc = base::Json::object();
  doc["interface"] = iface;
  // Created before the loop so that an empty result still prints "servers":[] and readers find an
  // array every time.
  doc["servers"] = base::Json::array();
  for (const auto& s : *servers) doc["servers"].push_back(s);
  out << base::EncodeLine(doc);
  // The JSON line is already out, so the caller sees the servers even when the expectation fails.
  // The comma expression writes the message and then yields the status: "none" with one server
  // gives 3, "none" with an empty list falls through to 0.
  if (expect == "none" && !servers->empty()) return err << "unexpected DHCP OFFER detected\n", kExpectation;
  if (expect == "any" && servers->empty()) return err << "no DHCP OFFER detected\n", kExpectation;
  return kOK;
}

int restoreDHCPCommand(const base::Context& ctx, const std::vector<std::string>& args, std::ostream& out,
                       std::ostream& err) {
  base::FlagSet flags("restore-dhcp");
  std::string service;
  flags.String("service", &service, "Wi-Fi", "macOS network service");
  if (!parseOptions(flags, args, err)) return kUsage;
  if (effectiveUID() != 0) return fail(err, "restore-dhcp requires root");
  if (base::Status st = restoreDHCP(ctx, service); !st) return fail(err, st.error().Message());
  // Printed only after the restore reported success.
  out << "restored " << service << " to DHCP and automatic DNS\n";
  return kOK;
}

// The options are parsed straight into the broker's configuration. All but the MTU must be given,
// since their defaults are empty and an empty one is refused.
int ipv6Packet(const base::Context& ctx, const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  base::FlagSet flags("ipv6-packet");
  ipv6packet::BrokerConfig cfg;
  flags.String("interface", &cfg.Interface, "", "downstream Ethernet interface");
  flags.String("socket", &cfg.Socket, "", "mihomo Nimbrel packet listener socket");
  flags.String("ready-file", &cfg.ReadyFile, "", "readiness marker path");
  flags.Int("mtu", &cfg.MTU, 1500, "IPv6 packet MTU");
  if (!parseOptions(flags, args, err)) return kUsage;
  if (cfg.Interface.empty() || cfg.Socket.empty() || cfg.ReadyFile.empty()) return kUsage;
  if (effectiveUID() != 0) return fail(err, "ipv6-packet requires root");
  // Done before the attach line, so a failure here ends with 1 and nothing on standard output.
  if (base::Status st = ipv6packet::EnsureSocketParent(cfg.Socket); !st) return fail(err, st.error().Message());
  // Flushed because the next call lasts as long as the broker runs; with output sent to a file or
  // pipe the line could otherwise stay in the buffer until the end.
  out << "Nimbrel IPv6 packet broker attaching to " << cfg.Interface << "\n" << std::flush;
  if (base::Status st = runIPv6Broker(ctx, cfg); !st) return fail(err, st.error().Message());
  return kOK;
}

}  // namespace

// The context is passed on to whichever operation runs, so cancelling it is how the caller stops a
// running broker.
int runContext(const base::Context& ctx, const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.empty()) {
    err << "usage: nimbrel-network <discover|probe-dhcp|restore-dhcp|ipv6-packet>\n";
    return kUsage;
  }
  // The check above guarantees a first element. {"discover", "--interface", "en0"} leaves
  // {"--interface", "en0"} for the subcommand's own parser.
  std::vector<std::string> rest(args.begin() + 1, args.end());
  const std::string& command = args[0];
  if (command == "discover") return discover(ctx, rest, out, err);
  if (command == "probe-dhcp") return probeDHCPCommand(ctx, rest, out, err);
  if (command == "restore-dhcp") return restoreDHCPCommand(ctx, rest, out, err);
  if (command == "ipv6-packet") return ipv6Packet(ctx, rest, out, err);
  // Quoting keeps an empty or blank command name visible in the message.
  err << "unknown command " << base::Quote(command) << "\n";
  return kUsage;
}

}  // namespace nimbrel::networkcmd
