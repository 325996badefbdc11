/*
 * Runs nimctl commands through the fixture and checks the exit code, standard output and standard
 * error, mostly as exact text. The backend calls are replaceable function variables, so a test
 * assigns lambdas to them before it calls Run, and those lambdas return fixed data or record what
 * reached them. Many tests run the same word in text and in JSON to hold both outputs in place.
 * Status goes through the fixture's manager_ instead, and the last test calls an output writer
 * directly.
 */
#include <gmock/gmock.h>

#include "cmd/nimctl/test_util.h"
#include "internal/base/json.h"

namespace nimbrel::nimctl {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST_F(NimctlTest, UsageAndExitTwo) {
  struct Case {
    std::vector<std::string> args;
    // False for the empty argument list, because an added --config would become the command word
    // and the empty case would no longer be tested.
    bool withConfig;
    std::string errStart;
  };
  const std::vector<Case> cases = {
      {{}, false, "Nimbrel for Mac\n\nUsage:\n  nimctl <command> --config <path>\n\nCommands:\n"},
      {{"status", "--bogus"}, true, "flag provided but not defined: -bogus\n"},
      {{"logs", "--tail", "x"}, true, "invalid value \"x\" for flag -tail"},
      {{"status", "--format", "yaml"}, true, "format: must be text or json\n"},
  };
  for (const auto& c : cases) {
    Outcome o = Run(c.args, c.withConfig);
    EXPECT_EQ(o.code, 2) << ::testing::PrintToString(c.args);
    // Compares the start of the text, since the usage follows the error line when an option fails
    // to parse.
    EXPECT_THAT(o.err, StartsWith(c.errStart));
    // Usage goes to err even when no command was given, so a pipe reading the output gets nothing.
    EXPECT_EQ(o.out, "");
  }
}

TEST_F(NimctlTest, UsageTextLayout) {
  std::string u = usageText();
  // The leading newline and two spaces pin the start of the line. "start" is padded to nine
  // columns, which gives four spaces before the description.
  EXPECT_THAT(u, HasSubstr("\n  start    prepare runtime state and start gateway services\n"));
  // The longest name in the one-line form: eight letters in nine columns leave a single space.
  EXPECT_THAT(u, HasSubstr("\n  snapshot collect status, doctor, leases, logs, policies, providers, and connections\n"));
  // Names too long for the column put the description on the next line behind 11 spaces, in line
  // with the short entries.
  EXPECT_THAT(u, HasSubstr("\n  restart-mihomo\n           validate and restart only mihomo, preserving DHCP/DNS, "
                           "PF, and forwarding\n"));
  // Also pins the end of the text: the last command, a blank line and the default path.
  EXPECT_THAT(u, HasSubstr("\n  validate-mihomo\n           render and validate the final mihomo config without "
                           "starting services\n\nDefault config: examples/config.example.yaml\n"));
}

// The same unknown word ends with 2 when the configuration loads and with 1 when it does not,
// which shows that loading comes first.
TEST_F(NimctlTest, UnknownCommandLoadsTheConfigFirst) {
  Outcome text = Run({"frobnicate"});
  EXPECT_EQ(text.code, 2);
  EXPECT_THAT(text.err, StartsWith("unknown command \"frobnicate\"\nNimbrel for Mac\n"));

  Outcome json = Run({"frobnicate", "--format", "json"});
  EXPECT_EQ(json.code, 2);
  // The whole of err is compared, so this also shows that no usage text follows the record.
  EXPECT_EQ(json.err, "{\n  \"command\": \"frobnicate\",\n  \"ok\": false,\n  \"error\": \"unknown command "
                      "\\\"frobnicate\\\"\"\n}\n");

  // An option before the word becomes the word; the default configuration path is then relative to a
  // folder without it.
  std::string cwd = std::filesystem::current_path();
  // The working directory belongs to the whole process, so it is put back straight after the run,
  // before the results are checked.
  std::filesystem::current_path(dir_);
  // Here "--format" is the command word and "json" is a plain argument after it, so the format
  // stays text and the error is a plain line, not a record.
  Outcome before = Run({"--format", "json", "status"}, false);
  std::filesystem::current_path(cwd);
  EXPECT_EQ(before.code, 1);
  EXPECT_EQ(before.err, "config: open examples/config.example.yaml: no such file or directory\n");

  // Points the next run at an absent file, so the unknown word is not reported and the load error
  // ends with 1.
  configPath_ = dir_ + "/missing.yaml";
  Outcome missing = Run({"frobnicate"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_THAT(missing.err, StartsWith("config: "));
  EXPECT_THAT(missing.err, HasSubstr("no such file or directory"));
}

TEST_F(NimctlTest, LifecycleCommands) {
  std::vector<std::string> calls;
  auto record = [&](std::string name) {
    // The inner lambda keeps its own copy of name, because it is called long after record has
    // returned. The calls vector is shared by reference and has to outlive the runs.
    return [&calls, name](const base::Context&, const std::string& path) -> base::Status {
      calls.push_back(name + " " + path);
      return {};
    };
  };
  // Takes effect even if an earlier run already built the command table, since the table holds the
  // addresses of these variables.
  startGatewayConfig = record("start");
  stopGatewayConfig = record("stop");
  reloadGatewayConfig = record("reload");
  restartMihomoConfig = record("restart-mihomo");

  for (std::string word : {"start", "stop", "reload", "restart-mihomo"}) {
    // Emptied for each word, so the comparison below proves exactly one call.
    calls.clear();
    Outcome text = Run({word});
    EXPECT_EQ(text.code, 0);
    EXPECT_EQ(text.out, "");
    // The entry joins the action's name and the path, so a word wired to the wrong action fails
    // here: "stop" must record "stop" and the test's configuration path.
    EXPECT_EQ(calls, std::vector<std::string>{word + " " + configPath_});

    Outcome json = Run({word, "--format", "json"});
    EXPECT_EQ(json.code, 0);
    EXPECT_EQ(json.out, "{\n  \"command\": \"" + word + "\",\n  \"ok\": true,\n  \"config_path\": \"" + configPath_ +
                            "\"\n}\n");
  }
}

// The failures an operator meets most: no root, another action holding the lock, no gateway running.
TEST_F(NimctlTest, LifecycleFailuresAreExitOneWithTheErrorRecord) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"start", "start requires sudo/root privileges"},
      {"reload", "another gateway lifecycle operation is already running"},
      {"restart-mihomo", "gateway is not running"},
  };
  for (const auto& [word, message] : cases) {
    // The lambda holds its own copy of the message, so the assigned actions do not depend on the
    // loop's variables.
    auto failing = [m = message](const base::Context&, const std::string&) -> base::Status { return base::New(m); };
    // All three actions fail with the same text, so the prefix in the output can come only from
    // the command word.
    startGatewayConfig = reloadGatewayConfig = restartMihomoConfig = failing;
    Outcome text = Run({word});
    EXPECT_EQ(text.code, 1);
    EXPECT_EQ(text.err, word + ": " + message + "\n");
    EXPECT_EQ(text.out, "");

    Outcome json = Run({word, "--format", "json"});
    EXPECT_EQ(json.code, 1);
    EXPECT_EQ(json.out, "");
    // Decoding the whole of err shows that it is one valid document. The assertion stops the test
    // before an absent result is dereferenced.
    auto doc = base::DecodeStrict(json.err);
    ASSERT_TRUE(doc) << json.err;
    EXPECT_EQ(*doc, (base::Json{{"command", word}, {"ok", false}, {"error", word + ": " + message}}));
  }
}

TEST_F(NimctlTest, StatusAndDoctor) {
  // The record and the text are separate values, and each format prints its own one unchanged.
  manager_->status = gatewayStatus{{{"gateway", "running"}, {"runtime_state", "present"}}, "Gateway: running\n"};
  EXPECT_EQ(Run({"status"}).out, "Gateway: running\n");
  EXPECT_EQ(Run({"status", "--format", "json"}).out,
            "{\n  \"gateway\": \"running\",\n  \"runtime_state\": \"present\"\n}\n");

  manager_->status = base::New("read runtime state: permission denied");
  Outcome failed = Run({"status"});
  EXPECT_EQ(failed.code, 1);
  EXPECT_EQ(failed.err, "status: read runtime state: permission denied\n");

  // Failed checks are findings, not a failure of the command.
  runDoctor = [](const config::Config&) {
    // The second check has an empty message, so the JSON expected below has no message key for
    // dnsmasq.
    return doctorReport{{{"root", false, "run as root"}, {"dnsmasq", true, ""}}, "FAIL root: run as root\n"};
  };
  Outcome doctor = Run({"doctor", "--format", "json"});
  EXPECT_EQ(doctor.code, 0);
  EXPECT_EQ(doctor.out,
            "{\n  \"healthy\": false,\n  \"checks\": [\n    {\n      \"name\": \"root\",\n      \"ok\": false,\n"
            "      \"message\": \"run as root\"\n    },\n    {\n      \"name\": \"dnsmasq\",\n      \"ok\": true\n"
            "    }\n  ]\n}\n");
  EXPECT_EQ(Run({"doctor"}).out, "FAIL root: run as root\n");
  // An empty report is healthy, and its checks are an empty array, not null.
  runDoctor = [](const config::Config&) { return doctorReport{}; };
  EXPECT_THAT(Run({"doctor", "--format", "json"}).out, StartsWith("{\n  \"healthy\": true,\n  \"checks\": []"));
}

TEST_F(NimctlTest, PolicySelection) {
  // The internal name appears both as a group and as a member of Proxy, so hiding is tested at
  // both levels.
  std::vector<mihomo::ProxyGroup> groups = {
      {"Proxy", "Selector", "HK", {"HK", "JP", "nimbrel/mac-global"}},
      {"nimbrel/mac-global", "Selector", "DIRECT", {"DIRECT", "Proxy"}},
  };
  fetchProxyGroups = [&](const base::Context&, const config::Config&) -> base::Result<std::vector<mihomo::ProxyGroup>> {
    return groups;
  };
  std::vector<std::string> selected;
  selectProxyGroup = [&](const base::Context&, const config::Config&, const std::string& g,
                         const std::string& p) -> base::Status {
    // Records what would be sent to the core, so the test can tell a refused selection from one
    // that went through.
    selected.push_back(g + "=" + p);
    return {};
  };

  // Neither the internal group nor the internal member is listed, and the star marks the current
  // choice.
  EXPECT_EQ(Run({"policies"}).out, "Proxy (Selector): HK\n  * HK\n    JP\n");

  Outcome ok = Run({"policy-select", "--group", "Proxy", "--policy", "JP"});
  EXPECT_EQ(ok.code, 0);
  EXPECT_EQ(ok.out, "Policy group \"Proxy\" selected \"JP\"\n");
  EXPECT_EQ(Run({"policy-select", "--group", "Proxy", "--policy", "JP", "--format", "json"}).out,
            "{\n  \"group\": \"Proxy\",\n  \"selected\": \"JP\"\n}\n");
  // One entry for the text run and one for the JSON run: the format does not affect whether the
  // selection is made.
  EXPECT_EQ(selected, (std::vector<std::string>{"Proxy=JP", "Proxy=JP"}));

  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The cases stop at different checks: the internal group name, then membership, then the group
  // lookup, then the internal provider name. Proxy really has three members, but the message
  // offers HK and JP, because the check works on the visible list.
  const std::vector<Case> failures = {
      {{"policy-select", "--group", "nimbrel/mac-global", "--policy", "Proxy"},
       "policy-select: use local-routing-set to change Nimbrel local Mac routing groups\n"},
      {{"policy-select", "--group", "Proxy", "--policy", "nimbrel/mac-global"},
       "policy-select: policy \"nimbrel/mac-global\" is not a member of group \"Proxy\" (available: HK, JP)\n"},
      {{"policy-select", "--group", "Nope", "--policy", "JP"},
       "policy-select: policy group \"Nope\" not found (available: Proxy)\n"},
      {{"provider-update", "--provider", "nimbrel/mac-x"},
       "provider-update: Nimbrel local Mac routing groups are internal and cannot be refreshed\n"},
  };
  // Drops the two successful selections, so the final check covers the failing cases alone.
  selected.clear();
  for (const auto& c : failures) {
    Outcome o = Run(c.args);
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.err, c.err);
  }
  EXPECT_TRUE(selected.empty());
}

TEST_F(NimctlTest, CoreUnreachable) {
  // No action is replaced in this test, so the error comes from what the fixture has in place.
  // Each word puts its own name in front of it.
  for (std::string word : {"policies", "connections", "providers"}) {
    Outcome o = Run({word});
    EXPECT_EQ(o.code, 1) << word;
    EXPECT_EQ(o.err, word + ": Get \"http://127.0.0.1:9090/proxies\": connection refused\n");
  }
  // Missing names are the operator's to fix, whatever the core's state: said before it is asked.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // A policy of two spaces counts as missing, just like an absent one. With both names absent the
  // group is reported first.
  const std::vector<Case> missing = {
      {{"policy-select"}, "policy-select: policy group is required\n"},
      {{"policy-select", "--policy", "JP"}, "policy-select: policy group is required\n"},
      {{"policy-select", "--group", "Proxy"}, "policy-select: selected policy is required\n"},
      {{"policy-select", "--group", "Proxy", "--policy", "  "}, "policy-select: selected policy is required\n"},
  };
  for (const auto& c : missing) {
    Outcome o = Run(c.args);
    EXPECT_EQ(o.code, 1) << c.err;
    EXPECT_EQ(o.err, c.err);
  }
}

TEST_F(NimctlTest, LocalRouting) {
  // Both lambdas below capture this one snapshot by reference, so a change made in the second
  // builds on the values set here.
  mihomo::LocalRoutingSnapshot snap;
  snap.Mode = "global";
  snap.AvailableModes = {"rule", "global", "direct"};
  snap.GlobalGroup = mihomo::ProxyGroup{"nimbrel/mac-global", "Selector", "HK", {"HK", "JP"}};
  snap.UDPBehavior = "proxied";
  snap.Transports = {"tun", "mixed"};
  snap.NewConnectionsOnly = true;
  snap.Consistent = true;
  std::string got;
  setLocalRouting = [&](const base::Context&, const config::Config&, const std::string& mode,
                        const std::string& policy) -> base::Result<mihomo::LocalRoutingSnapshot> {
    // Joining the two values shows that mode and policy arrive in the right order.
    got = mode + "/" + policy;
    return snap;
  };
  Outcome o = Run({"local-routing-set", "--mode", "global", "--policy", "HK"});
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(got, "global/HK");
  EXPECT_EQ(o.out,
            "Mac local traffic mode: global\nGlobal policy: HK\nUDP behavior: proxied\nTransports: tun, mixed\n"
            "Applies to: new connections\n");
  fetchLocalRouting = [&](const base::Context&, const config::Config&) -> base::Result<mihomo::LocalRoutingSnapshot> {
    // Covers the optional parts of the record: with the group cleared the JSON has no entry for
    // it, and the warning appears because it is now set.
    snap.GlobalGroup.reset();
    snap.Warning = "restart needed";
    return snap;
  };
  EXPECT_EQ(Run({"local-routing", "--format", "json"}).out,
            "{\n  \"mode\": \"global\",\n  \"available_modes\": [\n    \"rule\",\n    \"global\",\n    \"direct\"\n"
            "  ],\n  \"udp_behavior\": \"proxied\",\n  \"transports\": [\n    \"tun\",\n    \"mixed\"\n  ],\n"
            "  \"new_connections_only\": true,\n  \"consistent\": true,\n  \"warning\": \"restart needed\"\n}\n");
}

TEST_F(NimctlTest, ProvidersAndUpdate) {
  fetchProviders = [](const base::Context&, const config::Config&) -> base::Result<mihomo::ProvidersSnapshot> {
    mihomo::ProvidersSnapshot s;
    // The first provider reports 3 proxies, one of them internal, and is listed with 2. The second
    // is internal and drops out, so the heading counts 2 providers. The third has a year 1
    // timestamp, which is printed as no update time.
    s.ProxyProviders = {
        {"subs", "Proxy", "HTTP", "2026-12-16T10:00:00Z", "", "", 3,
         {{"HK", "Vmess", true}, {"JP", "Trojan", false}, {"nimbrel/mac-x", "Direct", true}}},
        {"nimbrel/mac-internal", "Proxy", "Inline", "", "", "", 1, {}},
        {"static", "Proxy", "Compatible", "0001-01-01T00:00:00Z", "", "", 0, {}},
    };
    s.RuleProviders = {{"ads", "Rule", "HTTP", "domain", "", 120}};
    return s;
  };
  EXPECT_EQ(Run({"providers"}).out,
            "Proxy providers: 2\nsubs (Proxy/HTTP): 2 proxies updated 2026-12-16T10:00:00Z\n  HK (Vmess): alive\n"
            "  JP (Trojan): dead\nstatic (Proxy/Compatible): 0 proxies\nRule providers: 1\nads (Rule/HTTP): 120 rules\n");

  updateProxyProvider = [](const base::Context&, const config::Config&,
                           const std::string& name) -> base::Result<mihomo::ProxyProvider> {
    // Returns the name it was given, and a count of 2 with an empty proxy list, so the printed
    // number must come from the count and not from the list.
    return mihomo::ProxyProvider{name, "Proxy", "HTTP", "", "", "", 2, {}};
  };
  EXPECT_EQ(Run({"provider-update", "--provider", "subs"}).out, "Provider \"subs\" updated (2 proxies)\n");
  auto doc = base::DecodeStrict(Run({"provider-update", "--provider", "subs", "--format", "json"}).out);
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["provider"], "subs");
  EXPECT_EQ((*doc)["updated"], true);
  EXPECT_EQ((*doc)["proxy_provider"]["proxy_count"], 2);
}

TEST_F(NimctlTest, RenderAndValidate) {
  renderMihomoConfig = [](const config::Config&) -> base::Result<std::string> { return std::string("mode: rule\n"); };
  // The configuration is printed raw even when json is asked for.
  EXPECT_EQ(Run({"render-mihomo", "--format", "json"}).out, "mode: rule\n");
  renderMihomoConfig = [](const config::Config&) -> base::Result<std::string> { return base::New("bad profile"); };
  Outcome failed = Run({"render-mihomo", "--format", "json"});
  EXPECT_EQ(failed.code, 1);
  EXPECT_EQ(failed.out, "");
  // Errors still follow the format, unlike the rendered text above.
  EXPECT_THAT(failed.err, HasSubstr("\"error\": \"render-mihomo: bad profile\""));

  std::string validated;
  validateMihomoConfig = [&](const config::Config&, const runtime::Paths& p) -> base::Status {
    // Keeps the path handed to the validator, so the test can show that it is the same one the
    // command prints.
    validated = p.MihomoConfig;
    return {};
  };
  EXPECT_EQ(Run({"validate-mihomo"}).out, "mihomo config valid: " + runtimeDir_ + "/mihomo.yaml\n");
  EXPECT_EQ(validated, runtimeDir_ + "/mihomo.yaml");
  EXPECT_EQ(Run({"validate-mihomo", "--format", "json"}).out,
            "{\n  \"valid\": true,\n  \"mihomo_config\": \"" + runtimeDir_ + "/mihomo.yaml\"\n}\n");
}

TEST_F(NimctlTest, JSONEscapesMarkupCharacters) {
  std::ostringstream out, err;
  EXPECT_EQ(writeJSONExit(base::Json{{"a", "<b>&"}}, out, err), 0);
  EXPECT_EQ(out.str(), "{\n  \"a\": \"\\u003cb\\u003e\\u0026\"\n}\n");
}

}  // namespace
}  // namespace nimbrel::nimctl
