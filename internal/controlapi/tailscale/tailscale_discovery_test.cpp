// The discovery's reading of the local client: what its status output becomes, the client found
// and run for real (the simulated Mac's stand-in, linked under the client's name), and the limits
// on a client that fails, hangs or floods.
#include <unistd.h>

#include <filesystem>

#include <gmock/gmock.h>

#include "internal/base/files.h"
#include "internal/controlapi/store/store_test_util.h"
#include "internal/controlapi/tailscale/tailscale.h"
#include "testing/textmatch/text_match.h"

namespace nimbrel::controlapi {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

base::Json peer(std::string id, std::string host, std::string dns, base::Json ips, base::Json allowed, bool online) {
  return {{"ID", id}, {"HostName", host}, {"DNSName", dns}, {"TailscaleIPs", ips}, {"AllowedIPs", allowed},
          {"Online", online}, {"ExitNode", false}, {"ExitNodeOption", false}, {"Capabilities", {"x"}}};
}

TEST(TailscaleStatus, PeersBecomeSortedNodesWithPrivateSubnetsOnly) {
  base::Json status = {
      {"BackendState", " Running "},
      {"MagicDNSSuffix", "fallback.ts.net."},
      {"CurrentTailnet", {{"Name", "home"}, {"MagicDNSSuffix", "tail1.ts.net."}, {"MagicDNSEnabled", true}}},
      {"Self", peer("n0", "mac", "mac.tail1.ts.net.", {"100.64.0.1"}, base::Json::array(), true)},
      {"Peer",
       {{"k1", peer("n1", "charlie", "", {"100.64.0.3"}, base::Json::array(), true)},
        {"k2", peer("n2", "", "bravo.tail1.ts.net.",
                    {"fd7a::2", "100.64.0.2", "bogus", " 100.64.0.2 ", "10.0.0.9"},
                    {"100.64.0.2/32", "0.0.0.0/0", "100.64.0.0/10", "192.168.1.7/24", "8.8.8.0/24", "fd00:1::/64",
                     "10.0.0.0/8", "192.168.1.0/24"},
                    true)},
        {"k3", peer("n3", "alpha", "", base::Json::array(), base::Json::array(), true)},
        {"k4", peer("n4", "", "", base::Json::array(), base::Json::array(), false)},
        {"k5", peer("n5", "Able", "", base::Json::array(), base::Json::array(), false)}}},
      {"SomethingNew", {{"nested", 1}}}};
  auto d = parseLocalTailscaleStatus(base::Marshal(status));
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_TRUE(d->Available);
  EXPECT_EQ(d->BackendState, "Running");
  EXPECT_EQ(d->TailnetName, "home");
  EXPECT_TRUE(d->MagicDNS);
  EXPECT_EQ(d->MagicDNSSuffix, "tail1.ts.net");
  ASSERT_TRUE(d->Self);
  EXPECT_EQ(d->Self->Name, "mac");

  std::vector<std::string> names;
  for (const auto& p : d->Peers) names.push_back(p.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "bravo", "charlie", "Able", "Tailscale peer"}));
  const TailscaleDiscoveredNode& bravo = d->Peers[1];
  EXPECT_EQ(bravo.DNSName, "bravo.tail1.ts.net");
  EXPECT_EQ(bravo.TailscaleIPs, (std::vector<std::string>{"10.0.0.9", "100.64.0.2", "fd7a::2"}));
  EXPECT_EQ(bravo.SubnetRoutes, (std::vector<std::string>{"10.0.0.0/8", "192.168.1.0/24", "fd00:1::/64"}));

  // Without the tailnet's own suffix the top-level one stands in; a self record with nothing in it
  // is no node.
  auto bare = parseLocalTailscaleStatus(R"({"BackendState":"Stopped","MagicDNSSuffix":"x.ts.net.","Self":{"Online":true}})");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->MagicDNSSuffix, "x.ts.net");
  EXPECT_FALSE(bare->Self);
  EXPECT_TRUE(bare->Peers.empty());
}

TEST(TailscaleStatus, OutputThatIsNotTheStatusFailsToParse) {
  for (std::string bad : {"failed to connect", "[1,2]", R"({"Peer":{"k":{"HostName":5}}})", R"({"BackendState":true})"}) {
    auto d = parseLocalTailscaleStatus(bad);
    ASSERT_FALSE(d) << bad;
    EXPECT_THAT(d.error().Message(), StartsWith("parse local Tailscale status: ")) << bad;
  }
}

TEST(TailscaleStatus, ErrorTextsAreCompacted) {
  EXPECT_EQ(compactTailscaleDiscoveryError(base::New("  local Tailscale status failed:\n\tis  it\r\nrunning? ")),
            "local Tailscale status failed: is it running?");
  std::string cut = compactTailscaleDiscoveryError(base::New(std::string(300, 'x')));
  EXPECT_EQ(cut, std::string(240, 'x') + "…");
}

TEST(TailscaleClient, TheFirstExecutableCandidateIsUsed) {
  testutil::TempDir dir;
  testutil::Put(dir / "plain", "#!/bin/sh\n");
  ::chmod((dir / "plain").c_str(), 0644);
  fs::create_directories(dir / "folder");
  testutil::Put(dir / "run", "#!/bin/sh\n");
  ::chmod((dir / "run").c_str(), 0755);
  EXPECT_EQ(localTailscaleBinary({dir / "missing", dir / "plain", dir / "folder", dir / "run"}).value(), dir / "run");
  EXPECT_EQ(localTailscaleBinary({dir / "missing"}).error().Message(), "local Tailscale CLI was not found");

  auto withHome = localTailscaleCandidates("/Users/ann");
  EXPECT_EQ(withHome.front(), "/Applications/Tailscale.app/Contents/MacOS/Tailscale");
  EXPECT_EQ(withHome.back(), "/Users/ann/Applications/Tailscale.app/Contents/MacOS/Tailscale");
  EXPECT_EQ(localTailscaleCandidates("").size(), 3u);
}

// The simulated Mac's client under its own name, answering from a state file of the test's.
class TailscaleClientRun : public ::testing::Test {
 protected:
  void SetUp() override {
    client_ = dir_ / "tailscale";
    fs::create_symlink(SIMMAC_BIN, client_);
    ::setenv("SIMMAC_STATE", (dir_ / "state.json").c_str(), 1);
  }
  void TearDown() override { ::unsetenv("SIMMAC_STATE"); }
  void SetSection(base::Json section, base::Json faults = base::Json::array()) {
    testutil::Put(dir_ / "state.json", base::Marshal(base::Json{{"tailscale", section}, {"faults", faults}}));
  }
  // The size and failure cases get time to spare on a loaded machine; the hang keeps the real limit.
  base::Result<TailscaleDiscoveryResponse> Run(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    return discoverLocalTailscaleAt(base::Background(), client_, limit);
  }

  testutil::TempDir dir_;
  std::string client_;
};

TEST_F(TailscaleClientRun, TheStandInAnswersItsDefaultTailnet) {
  auto d = Run();
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->BackendState, "Running");
  EXPECT_EQ(d->TailnetName, "office@example.com");
  ASSERT_TRUE(d->Self);
  ASSERT_EQ(d->Peers.size(), 3u);
  EXPECT_EQ(d->Peers[0].Name, "exit-sg") << "named from its DNS name";
  EXPECT_TRUE(d->Peers[0].ExitNodeOption);
  EXPECT_TRUE(d->Peers[0].SubnetRoutes.empty()) << "default routes are no subnets";
  EXPECT_EQ(d->Peers[1].SubnetRoutes, (std::vector<std::string>{"10.20.0.0/16", "192.168.77.0/24"}));
  EXPECT_FALSE(d->Peers[2].Online);
}

TEST_F(TailscaleClientRun, FailuresAndLimits) {
  struct Case {
    std::string name;
    base::Json section;
    base::Json faults;
    std::string want;
  };
  base::Json fine = {{"status", {{"BackendState", "Running"}}}};
  std::vector<Case> cases = {
      {"service down", {{"running", false}}, base::Json::array(),
       "local Tailscale status failed: failed to connect to local Tailscale service; is Tailscale running?"},
      {"silent failure", fine, {{{"command", "tailscale"}, {"exit", 3}}}, "local Tailscale status failed: exit status 3"},
      {"not JSON", {{"output", "Logged out.\n"}}, base::Json::array(), "parse local Tailscale status: invalid JSON"},
      {"4 MiB + 1", {{"status", {{"BackendState", "Running"}}}, {"pad_to", 4194305}}, base::Json::array(),
       "local Tailscale status exceeded 4194304 bytes"},
  };
  for (const auto& c : cases) {
    SetSection(c.section, c.faults);
    auto d = Run();
    ASSERT_FALSE(d) << c.name;
    EXPECT_THAT(d.error().Message(), StartsWith(c.want)) << c.name;
  }

  // Exactly at the cap the answer is still read.
  SetSection({{"status", {{"BackendState", "Running"}}}, {"pad_to", 4194304}});
  auto atCap = Run();
  ASSERT_TRUE(atCap) << atCap.error().Message();
  EXPECT_EQ(atCap->BackendState, "Running");
}

TEST_F(TailscaleClientRun, AHangingClientIsCutOffAtItsLimit) {
  SetSection({{"status", base::Json::object()}}, {{{"command", "tailscale"}, {"hang", true}}});
  auto start = std::chrono::steady_clock::now();
  auto d = Run(kLocalTailscaleTimeLimit);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Message(), "local Tailscale status timed out");
  EXPECT_LT(took, std::chrono::seconds(10));
}

TEST_F(TailscaleClientRun, TheClientIsToldItRunsAsTheCommandLine) {
  // A client that prints its environment's switch as its backend state.
  testutil::Put(dir_ / "envclient", "#!/bin/sh\nprintf '{\"BackendState\":\"%s\"}' \"$TAILSCALE_BE_CLI\"\n");
  ::chmod((dir_ / "envclient").c_str(), 0755);
  auto d = discoverLocalTailscaleAt(base::Background(), dir_ / "envclient");
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->BackendState, "1");
}

// The conflict check against a routing table and core TUN state the test decides.
class TailscaleConflicts : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string src = std::getenv("NIMBREL_SOURCE_DIR");
    std::string cfg = base::ReadFile(src + "/examples/config.example.yaml").value();
    cfg = textmatch::Replace(cfg, "(\\n  file: )\"[^\"]*\"", "$1\"\"");
    cfg = textmatch::Replace(cfg, "(\\n  dir: )\"[^\"]*\"", "$1\"" + (dir_ / "runtime") + "\"");
    testutil::Put(dir_ / "config.yaml", cfg);
    fs::create_directories(dir_ / "runtime");
    check_.configPath = dir_ / "config.yaml";
    check_.fetchTUNRuntime = [this](const base::Context&, const config::Config&) -> base::Result<mihomo::TUNRuntimeState> {
      if (!tun_) return base::New("mihomo API returned 503 Service Unavailable");
      return *tun_;
    };
    check_.lookupRoute = [this](const base::Context&, std::string_view dst) -> base::Result<macosnetwork::RouteSelection> {
      auto it = routes_.find(std::string(dst));
      if (it == routes_.end()) return macosnetwork::RouteSelection{"en0", "192.168.1.1", ""};
      return it->second;
    };
  }
  std::vector<std::string> Found(const std::vector<tailscaleSubnetRouteCandidate>& c) {
    std::vector<std::string> out;
    for (const auto& x : tailscaleSubnetRouteConflicts(base::Background(), check_, c))
      out.push_back(x.Route + "@" + x.Interface + ":" + x.PeerName);
    return out;
  }

  testutil::TempDir dir_;
  tailscaleRouteCheck check_;
  std::optional<mihomo::TUNRuntimeState> tun_;
  std::map<std::string, macosnetwork::RouteSelection> routes_;
};

TEST_F(TailscaleConflicts, OnlyAnotherTunnelCarryingExactlyThatPrefixConflicts) {
  routes_["10.0.0.0"] = {"utun4", "", "10.0.0.0/24"};
  routes_["10.1.0.0"] = {"utun9", "", "10.1.0.0/24"};   // the gateway's own tunnel
  routes_["10.2.0.0"] = {"utun4", "", "10.2.0.0/16"};   // a wider route: not this prefix
  routes_["10.3.0.0"] = {"en0", "", "10.3.0.0/24"};     // not a tunnel
  tun_ = mihomo::TUNRuntimeState{true, "utun9", {}, {}};
  std::vector<tailscaleSubnetRouteCandidate> candidates = {
      {"10.0.0.7/24", "n1", "router"}, {"10.0.0.0/24", "n2", "backup"}, {"10.1.0.0/24", "n1", "router"},
      {"10.2.0.0/24", "n1", "router"}, {"10.3.0.0/24", "n1", "router"}, {"not a route", "n1", "router"}};
  EXPECT_EQ(Found(candidates), std::vector<std::string>{"10.0.0.0/24@utun4:router"}) << "one per prefix and interface";

  // Stopped gateway, core unreachable: no own tunnel, every utun counts.
  tun_.reset();
  EXPECT_EQ(Found({{"10.1.0.0/24", "", ""}}), std::vector<std::string>{"10.1.0.0/24@utun9:"});

  // Running gateway whose tunnel cannot be read: nothing is reported rather than a false conflict.
  testutil::Put(dir_ / "runtime/state.json", "{}");
  EXPECT_TRUE(Found(candidates).empty());
  tun_ = mihomo::TUNRuntimeState{true, "utun9", {}, {}};
  EXPECT_EQ(Found(candidates).size(), 1u);

  // A configuration that does not load: no conflicts.
  testutil::Put(dir_ / "config.yaml", "gateway:\n  mode: \"nonsense\"\n");
  EXPECT_TRUE(Found(candidates).empty());
}

}  // namespace
}  // namespace nimbrel::controlapi
