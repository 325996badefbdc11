// The option set, the dispatch over the command words and the output writers.
#include <fmt/format.h>

#include <map>
#include <sstream>

#include "cmd/nimctl/nimctl.h"
#include "internal/base/error.h"
#include "internal/base/flags.h"
#include "internal/base/text.h"
#include "internal/config/load.h"
#include "internal/device/clients_format.h"
#include "internal/device/compile.h"
#include "internal/mihomo/compose/local_routing.h"

namespace nimbrel::nimctl {

namespace {

// One struct serves all command words, and each word reads just the fields it needs. An option
// that a word has no use for is still parsed, so status with --group X runs and ignores the group.
struct options {
  std::string config;
  std::string format;
  std::string group;
  std::string policy;
  std::string mode;
  std::string device;
  std::string slot;
  std::string provider;
  int64_t tail = 0;
};

// Registers pointers to the fields of o, which Parse fills in later, so o has to stay alive and in
// place as long as fs is in use. run declares o before fs for that.
void defineOptions(base::FlagSet& fs, options& o) {
  fs.String("config", &o.config, std::string(kDefaultConfigPath), "path to gateway config");
  fs.String("format", &o.format, "text", "output format: text or json");
  fs.String("group", &o.group, "", "mihomo policy group name");
  fs.String("policy", &o.policy, "", "mihomo policy name to select");
  fs.String("mode", &o.mode, "", "local Mac routing mode: rule, global, or direct");
  fs.String("device", &o.device, "", "configured device id");
  // The default lets device-policy-select work without --slot. The other selectors default to an
  // empty string, which is passed on as given when the option is left out.
  fs.String("slot", &o.slot, "default", "device policy slot: default or a rule id");
  fs.String("provider", &o.provider, "", "mihomo proxy provider name");
  // The value is signed, so a negative number parses here and is refused later in runCommand. Zero
  // stands for no log lines.
  fs.Int("tail", &o.tail, 0, "number of recent log lines to include");
}

// Which loader a command word's configuration goes through; unknown words load at runtime strength.
base::Result<config::Config> loadFor(const std::string& command, const std::string& path) {
  // Words are matched by name, so a new command goes through LoadRuntime unless it is added to one
  // of these two lists.
  if (command == "status" || command == "logs" || command == "snapshot") return config::LoadRecovery(path);
  if (command == "doctor" || command == "render-mihomo" || command == "validate-mihomo") return config::Load(path);
  return config::LoadRuntime(path);
}

// Maps a word to the address of its action variable, not to a copy of the action. The pointer is
// followed at the moment of the call, so an action assigned after the map was built, as the tests
// do, still takes effect.
const std::map<std::string, ConfigAction*>& lifecycleCommands() {
  static const std::map<std::string, ConfigAction*> commands = {
      {"start", &startGatewayConfig},
      {"stop", &stopGatewayConfig},
      {"reload", &reloadGatewayConfig},
      {"restart-mihomo", &restartMihomoConfig},
  };
  return commands;
}

// Runs a command word other than the lifecycle four. Returns nullopt for a word that names none.
std::optional<int> runCommand(const std::string& command, const options& o, bool json, const config::Config& cfg,
                              gatewayManager& manager, std::ostream& out, std::ostream& err) {
  const base::Context ctx = base::Background();
  // The command word doubles as the label, so a failed status reads "status: <cause>" and ends
  // with exit code 1.
  auto fail = [&](const base::Error& e) { return writeErrorExit(err, command, json, 1, command, e); };
  // Both forms are built by the caller before the format is looked at, so the text formatter also
  // runs for JSON output. The text is written unchanged and must bring its own final newline,
  // while writeJSONExit adds one to the record.
  auto emit = [&](const base::Json& record, const std::string& text) {
    if (json) return writeJSONExit(record, out, err);
    out << text;
    return 0;
  };

  if (command == "status") {
    auto status = manager.Status(ctx);
    if (!status) return fail(status.error());
    return emit(status->record, status->text);
  }
  if (command == "doctor") {
    // Failed checks do not change the exit code. A script has to read the healthy field, since the
    // command ends with 0 as long as the report can be written.
    doctorReport report = runDoctor(cfg);
    return emit(doctorJSON(report), report.text);
  }
  if (command == "leases") {
    runtime::Paths paths = runtime::NewPaths(cfg);
    device::Leases leases = device::LoadLeases(paths.LeaseFile);
    // LoadLeases returns the clients and the error in one struct, so the error has to be looked at
    // before the list is used.
    if (leases.error) return fail(leases.error);
    // Without leases the record holds "clients": null, not an empty array. The devices command
    // below differs: its list starts as an array and stays [] when empty.
    base::Json clients = nullptr;
    if (!leases.clients.empty()) {
      clients = base::Json::array();
      for (const auto& c : leases.clients) clients.push_back(device::ToJson(c));
    }
    return emit(base::Json{{"clients", clients}}, device::FormatClients(leases.clients));
  }
  if (command == "devices") {
    auto devices = configuredDevices(cfg);
    if (!devices) return fail(devices.error());
    base::Json list = base::Json::array();
    for (const auto& d : *devices) list.push_back(d);
    return emit(base::Json{{"devices", list}}, formatConfiguredDevices(*devices));
  }
  if (command == "logs" || command == "snapshot") {
    // This check comes after the configuration has loaded, so a broken configuration is reported
    // first with exit code 1. A negative tail is a usage error and ends with 2.
    if (o.tail < 0) {
      return writeErrorMessageExit(err, command, json, 2, command + ": tail must be greater than or equal to 0");
    }
    if (command == "snapshot") {
      snapshotRecord s = buildSnapshot(ctx, manager, o.tail, cfg);
      return emit(snapshotJSON(s), formatSnapshot(s));
    }
    runtime::Paths paths = runtime::NewPaths(cfg);
    // The files are collected for a tail of 0 too, because the JSON record carries them either
    // way. The text shows the log directory for 0 and the recent lines for a positive tail.
    std::vector<logFile> recent = recentLogFiles(o.tail, paths);
    std::string text = o.tail > 0 ? formatRecentLogs(recent) : "Logs directory: " + paths.LogDir + "\n";
    return emit(logsJSON(paths, recent), text);
  }
  if (command == "policies") {
    auto groups = fetchProxyGroups(ctx, cfg);
    if (!groups) return fail(groups.error());
    // The filter runs before both outputs are built, so text and JSON list the same groups.
    auto visible = mihomo::VisibleProxyGroups(*groups);
    base::Json list = base::Json::array();
    for (const auto& g : visible) list.push_back(mihomo::ToJson(g));
    return emit(base::Json{{"groups", list}}, formatProxyGroups(visible));
  }
  if (command == "policy-select") {
    // Refused before the arguments are validated or the groups are fetched, so these groups can be
    // changed through local-routing-set but not from here.
    if (mihomo::IsLocalRoutingGroup(o.group)) {
      return writeErrorMessageExit(err, command, json, 1,
                                   "policy-select: use local-routing-set to change Nimbrel local Mac routing groups");
    }
    // Needs no groups, so a missing name is reported even when they cannot be fetched.
    if (auto st = validateSelectionArguments(o.group, o.policy); !st) return fail(st.error());
    auto groups = fetchProxyGroups(ctx, cfg);
    if (!groups) return fail(groups.error());
    // Checks against the visible groups, so a hidden group or member is rejected as if it did not
    // exist. The selection is sent only after this passes.
    if (auto st = validatePolicySelection(mihomo::VisibleProxyGroups(*groups), o.group, o.policy); !st) {
      return fail(st.error());
    }
    if (auto st = selectProxyGroup(ctx, cfg, o.group, o.policy); !st) return fail(st.error());
    // Echoes the requested names. The selection is not read back after the change.
    return emit(base::Json{{"group", o.group}, {"selected", o.policy}},
                fmt::format("Policy group {} selected {}\n", base::Quote(o.group), base::Quote(o.policy)));
  }
  if (command == "local-routing" || command == "local-routing-set") {
    auto snapshot = command == "local-routing" ? fetchLocalRouting(ctx, cfg)
                                                : setLocalRouting(ctx, cfg, o.mode, o.policy);
    if (!snapshot) return fail(snapshot.error());
    return emit(snapshot->ToJson(), formatLocalRouting(*snapshot));
  }
  if (command == "device-policy-select") {
    auto bundle = loadAppliedPolicyBundle(cfg);
    if (!bundle) return fail(bundle.error());
    // Turns the device id and slot into a group name using the applied bundle. An unknown device
    // therefore fails here, before any groups are fetched.
    auto group = device::DeviceGroupFromCompiled(bundle->Compiled, o.device, o.slot);
    if (!group) return fail(group.error());
    auto groups = fetchProxyGroups(ctx, cfg);
    if (!groups) return fail(groups.error());
    // Takes the full group list, where policy-select passes the filtered one.
    if (auto st = validatePolicySelection(*groups, *group, o.policy); !st) return fail(st.error());
    if (auto st = selectProxyGroup(ctx, cfg, *group, o.policy); !st) return fail(st.error());
    return emit(base::Json{{"device", o.device}, {"slot", o.slot}, {"group", *group}, {"selected", o.policy}},
                fmt::format("Device {} slot {} selected {} in policy group {}\n", base::Quote(o.device),
                            base::Quote(o.slot), base::Quote(o.policy), base::Quote(*group)));
  }
  if (command == "connections") {
    auto snapshot = fetchConnections(ctx, cfg);
    if (!snapshot) return fail(snapshot.error());
    return emit(mihomo::ToJson(*snapshot),
                formatConnections(snapshot->UploadTotal, snapshot->DownloadTotal, snapshot->Connections));
  }
  if (command == "providers") {
    auto snapshot = fetchProviders(ctx, cfg);
    if (!snapshot) return fail(snapshot.error());
    // Filtering also adjusts the counts: in the tests a provider of three proxies, one of them
    // internal, is listed with 2.
    mihomo::ProvidersSnapshot visible = mihomo::VisibleProviders(*snapshot);
    return emit(mihomo::ToJson(visible), formatProviders(visible.ProxyProviders, visible.RuleProviders));
  }
  if (command == "provider-update") {
    if (mihomo::IsLocalRoutingGroup(o.provider)) {
      return writeErrorMessageExit(
          err, command, json, 1,
          "provider-update: Nimbrel local Mac routing groups are internal and cannot be refreshed");
    }
    auto provider = updateProxyProvider(ctx, cfg, o.provider);
    if (!provider) return fail(provider.error());
    // The name and proxy count come from the returned provider, not from the option. The updated
    // field can be a constant because a failure has returned already.
    return emit(base::Json{{"provider", provider->Name}, {"updated", true}, {"proxy_provider", mihomo::ToJson(*provider)}},
                fmt::format("Provider {} updated ({} proxies)\n", base::Quote(provider->Name), provider->ProxyCount));
  }
  if (command == "render-mihomo") {
    auto text = renderMihomoConfig(cfg);
    // A failure does follow the format: with json the error record goes to err and out stays
    // empty.
    if (!text) return fail(text.error());
    // The configuration itself is the output in both formats.
    out << *text;
    return 0;
  }
  if (command == "validate-mihomo") {
    runtime::Paths paths = runtime::NewPaths(cfg);
    if (auto st = validateMihomoConfig(cfg, paths); !st) return fail(st.error());
    return emit(base::Json{{"valid", true}, {"mihomo_config", paths.MihomoConfig}},
                "mihomo config valid: " + paths.MihomoConfig + "\n");
  }
  // Tells run that the word is unknown. Each branch above must return an exit code itself, or a
  // known command would end up here and be reported as unknown.
  return std::nullopt;
}

}  // namespace

std::string usageText() {
  std::string u = "Nimbrel for Mac\n\nUsage:\n  nimctl <command> --config <path>\n\nCommands:\n";
  // Pads the name to nine columns after a two-space indent, so descriptions start after 11
  // characters: "start" gets four spaces, "snapshot" one. Longer names go through two, which puts
  // the description on its own line behind the same 11 spaces.
  auto one = [&](std::string_view name, std::string_view desc) { u += fmt::format("  {:<9}{}\n", name, desc); };
  auto two = [&](std::string_view name, std::string_view desc) {
    u += fmt::format("  {}\n           {}\n", name, desc);
  };
  one("start", "prepare runtime state and start gateway services");
  one("stop", "stop gateway services and clean runtime state");
  one("reload", "validate desired configuration, then stop and restart gateway services");
  two("restart-mihomo", "validate and restart only mihomo, preserving DHCP/DNS, PF, and forwarding");
  one("status", "print gateway status");
  one("doctor", "run environment checks");
  one("leases", "print DHCP leases");
  one("devices", "print configured device identities, DHCP state, and policy slots");
  one("logs", "print runtime log location or recent log lines with --tail");
  one("snapshot", "collect status, doctor, leases, logs, policies, providers, and connections");
  two("policies", "list mihomo policy groups from the external-controller API");
  two("policy-select --group <name> --policy <name>", "switch the selected policy in a mihomo policy group");
  two("local-routing", "print the Mac-only rule/global/direct routing mode");
  two("local-routing-set --mode <rule|global|direct> [--policy <name>]",
      "switch only Mac TUN and loopback explicit-proxy traffic");
  two("device-policy-select --device <id> --slot <default|rule-id> --policy <name>",
      "switch one configured device's independent policy selector");
  two("connections", "print current mihomo connections from the external-controller API");
  two("providers", "print mihomo proxy/rule providers from the external-controller API");
  two("provider-update --provider <name>", "refresh a mihomo proxy provider through the external-controller API");
  two("render-mihomo", "print the final mihomo config without starting services");
  two("validate-mihomo", "render and validate the final mihomo config without starting services");
  u += fmt::format("\nDefault config: {}\n", kDefaultConfigPath);
  return u;
}

// Encodes into a string before touching out, so a record that cannot be encoded leaves out empty
// and gives exit code 1 with a plain line on err.
int writeJSONExit(const base::Json& value, std::ostream& out, std::ostream& err) {
  std::string text;
  try {
    text = base::MarshalIndent(value);
  } catch (const std::exception& e) {
    err << "json: " << e.what() << "\n";
    return 1;
  }
  out << text << "\n";
  return 0;
}

// The label is separate from the command because they can differ: a failed configuration load is
// labelled "config", while the command field of the record still holds the word.
int writeErrorExit(std::ostream& err, const std::string& command, bool json, int code, const std::string& label,
                   const base::Error& cause) {
  return writeErrorMessageExit(err, command, json, code, label + ": " + cause.Message());
}

// Both formats write to err, so out stays empty on failure and a JSON caller has to read the error
// record from err.
int writeErrorMessageExit(std::ostream& err, const std::string& command, bool json, int code,
                          const std::string& message) {
  if (!json) {
    err << message << "\n";
    return code;
  }
  base::Json record = {{"command", command}, {"ok", false}, {"error", message}};
  // An encoding failure is reported as a plain line, but the caller's exit code is kept.
  try {
    err << base::MarshalIndent(record) << "\n";
  } catch (const std::exception& e) {
    err << "json: " << e.what() << "\n";
  }
  return code;
}

base::Json doctorJSON(const doctorReport& report) {
  base::Json checks = base::Json::array();
  for (const auto& c : report.checks) {
    base::Json j = {{"name", c.name}, {"ok", c.ok}};
    // The message key is left out when empty, so readers must treat it as optional.
    if (!c.message.empty()) j["message"] = c.message;
    checks.push_back(std::move(j));
  }
  return base::Json{{"healthy", doctorHealthy(report)}, {"checks", checks}};
}

// A report without checks counts as healthy, since nothing in it failed.
bool doctorHealthy(const doctorReport& report) {
  for (const auto& c : report.checks) {
    if (!c.ok) return false;
  }
  return true;
}

// Expects the command word first in args, without the program name. Usage errors end with 2 and
// failed commands with 1. The order of the steps matters: options, then format, then the lifecycle
// words, then the configuration load and the remaining words.
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.empty()) {
    err << usageText();
    return 2;
  }
  const std::string& command = args[0];
  options o;
  base::FlagSet fs(command);
  defineOptions(fs, o);
  // Parsing starts after the word, so options have to follow it. An option placed first is itself
  // taken as the command.
  if (auto st = fs.Parse(std::vector<std::string>(args.begin() + 1, args.end())); !st) {
    // A help request prints the usage without an error line above it, and also ends with 2.
    if (!base::FlagSet::IsHelp(st.error())) err << st.error().Message() << "\n";
    fs.PrintUsage(err);
    return 2;
  }
  bool json = false;
  // The match is exact, so "JSON" is refused. That error is plain text, because no valid format
  // has been chosen yet.
  if (o.format == "json") {
    json = true;
  } else if (o.format != "text") {
    err << "format: must be text or json\n";
    return 2;
  }

  // Handled before loadFor because these actions take the path, not a loaded configuration.
  if (auto it = lifecycleCommands().find(command); it != lifecycleCommands().end()) {
    if (auto st = (*it->second)(base::Background(), o.config); !st) {
      return writeErrorExit(err, command, json, 1, command, st.error());
    }
    // Success is silent in text format; the exit code is the answer.
    if (!json) return 0;
    return writeJSONExit(base::Json{{"command", command}, {"ok", true}, {"config_path", o.config}}, out, err);
  }

  auto cfg = loadFor(command, o.config);
  // The word has not been checked yet, so an unknown word with an unreadable configuration reports
  // the configuration and ends with 1, not 2.
  if (!cfg) return writeErrorExit(err, command, json, 1, "config", cfg.error());
  // Held here for the whole call, since runCommand receives a plain reference.
  std::shared_ptr<gatewayManager> manager = newGatewayManager(*cfg);
  // The condition tests whether a code is present, not whether it is nonzero, so a successful 0
  // also returns here.
  if (auto code = runCommand(command, o, json, *cfg, *manager, out, err)) return *code;

  std::string message = "unknown command " + base::Quote(command);
  // The JSON form leaves the usage text out, so err holds a single document that can be parsed.
  if (json) return writeErrorMessageExit(err, command, json, 2, message);
  err << message << "\n" << usageText();
  return 2;
}

}  // namespace nimbrel::nimctl
