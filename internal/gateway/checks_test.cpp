/*
 * Exercises the start's checks on a scripted machine, so no case needs real interfaces, ping or
 * arp. The IPv6 and preflight tables build a fresh World for each case, adjust it or the config,
 * and then let FakeManager tie the two together. Expected messages are compared in full, which
 * also pins the prefixes added on the way up. The reservation test swaps in its own probe to
 * observe threading, while address matching and arp parsing are called directly with text.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/device/bundle.h"
#include "internal/gateway/fake_world_test_util.h"
#include "internal/gateway/gateway.h"

namespace nimbrel::gateway {
namespace {

using testing::FakeManager;
using testing::TempFolder;
using testing::TestConfig;
using testing::World;

// Covers each mode with the detection outcomes that matter to it. Both the returned resolution and
// the mode left in the manager's config are checked, since later steps depend on the second.
TEST(ResolveIPv6Test, Table) {
  struct Case {
    std::string requested;
    bool native;
    Error err;
    bool wantNative, wantEffective;
    std::string wantReason, wantMode;
  };
  std::vector<Case> cases = {
      {"auto", true, {}, true, true, "native_ipv6_available", "auto"},
      {"auto", false, {}, false, false, "native_ipv6_unavailable", "off"},
      {"auto", false, base::New("netstat failed"), false, false, "native_detection_failed: netstat failed", "off"},
      {"always", true, {}, true, true, "forced_userspace_packet_path", "always"},
      {"always", false, base::New("netstat failed"), false, true,
       "forced_userspace_packet_path; native_detection_failed: netstat failed", "always"},
      {"off", true, {}, false, false, "disabled", "off"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.requested + " " + c.wantReason);
    World w;
    w.nativeIPv6 = c.native;
    // The fake host returns this error ahead of the native flag, so the flag has no effect in the
    // failing cases.
    w.nativeIPv6Err = c.err;
    config::Config cfg = config::Default();
    cfg.Transparent.TUNIPv6 = c.requested;
    Manager m = FakeManager(&w, cfg);
    ipv6Resolution r = m.resolveIPv6(m.deps);
    EXPECT_EQ(r.Requested, c.requested);
    EXPECT_EQ(r.NativeAvailable, c.wantNative);
    EXPECT_EQ(r.Effective, c.wantEffective);
    EXPECT_EQ(r.Reason, c.wantReason);
    // Reads the manager's copy, not the local cfg: "auto" without native IPv6 must have become
    // "off" there, while "always" stays even when detection fails.
    EXPECT_EQ(m.cfg.Transparent.TUNIPv6, c.wantMode);
    // The count is exact because the World is new in each case: "off" must not ask the host, and
    // the other modes ask once.
    EXPECT_EQ(w.callsOf({"host.NativeAvailable"}).size(), c.requested == "off" ? 0u : 1u);
  }
}

// Starts each case from a valid isolated-LAN config and changes one condition. As preflight stops
// at its first failure, the expected text also shows that the earlier checks passed.
TEST(PreflightTest, Errors) {
  TempFolder tmp;
  struct Case {
    std::string name;
    std::function<void(World&, config::Config&)> setup;
    std::string want;
  };
  // Two cases need tracing. " en1 " equals the gateway's "en1" after trimming, so it fails as a
  // single interface. The "addrs" failure matches on the call's first word and therefore hits the
  // first address read, that of en1, where the error is passed on without an interface prefix.
  std::vector<Case> cases = {
      {"dnsmasq check", [](World& w, config::Config&) { w.fail["dhcp.Check"] = base::New("dnsmasq not found in PATH"); },
       "dnsmasq not found in PATH"},
      {"broker", [](World& w, config::Config& c) {
         // The broker is checked only when the mode is not "off", so the case sets it explicitly
         // and does not rely on the default.
         c.Transparent.TUNIPv6 = "always";
         w.fail["broker.Check"] = base::New("nimbrel-network not found");
       },
       "IPv6 packet broker: nimbrel-network not found"},
      {"same lan with two interfaces", [](World&, config::Config& c) { c.Gateway.Mode = "same_lan"; },
       "gateway.mode same_lan requires gateway and upstream interfaces to match"},
      {"isolated with one", [](World&, config::Config& c) { c.Gateway.UpstreamInterface = " en1 "; },
       "gateway and upstream interfaces must differ"},
      {"missing gateway interface", [](World&, config::Config& c) { c.Gateway.Interface = "en7"; },
       "interface en7: route ip+net: no such network interface"},
      {"missing upstream", [](World&, config::Config& c) { c.Gateway.UpstreamInterface = "en8"; },
       "upstream interface en8: route ip+net: no such network interface"},
      {"LAN address not IPv4", [](World&, config::Config& c) { c.Gateway.LANIP = "fd00::1"; },
       "gateway LAN IP fd00::1 is not IPv4"},
      {"LAN address missing", [](World& w, config::Config&) { w.ifaceAddrs["en1"] = {"fe80::1/64"}; },
       "LAN IP 192.168.50.1 is not configured on interface en1"},
      {"LAN address twice", [](World& w, config::Config&) { w.ifaceAddrs["bridge0"] = {"192.168.50.1/24"}; },
       "LAN IP 192.168.50.1 is also configured on interface bridge0; remove the duplicate address before starting "
       "the gateway"},
      {"other interface unreadable", [](World& w, config::Config&) { w.fail["addrs"] = base::New("ioctl"); },
       "ioctl"},
      {"mapped LAN address", [](World& w, config::Config& c) {
         // The mapped form in the config has to match the plain one on the interface, which here
         // also lacks a prefix length.
         c.Gateway.LANIP = "::ffff:192.168.50.1";
         w.ifaceAddrs["en1"] = {"192.168.50.1"};
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    config::Config cfg = TestConfig(tmp.path);
    // Must run before FakeManager, which takes the config by value; a later change to cfg would
    // not reach the manager.
    c.setup(w, cfg);
    Manager m = FakeManager(&w, cfg);
    gatewayDeps d = m.deps;
    // The services come from the same operations record as the manager's. Their temporary pointers
    // live until the end of this statement, which is as long as preflight uses the references.
    base::Status s = m.preflight(*d.newDHCP(cfg, m.paths), *d.newMihomo(cfg, m.paths), *d.newPF(cfg, m.paths),
                                 *d.newSysctl(), d);
    // An empty expected text stands for success.
    EXPECT_EQ(s.ok() ? "" : s.error().Message(), c.want);
  }
}

// The target is the same throughout; what varies is the notation: with a prefix, bare,
// IPv4-mapped, another host, IPv6 and a link-level name.
TEST(AddrTest, HasIPv4) {
  base::IP t = *base::ParseIP("192.168.50.1");
  EXPECT_TRUE(addrHasIPv4("192.168.50.1/24", t));
  EXPECT_TRUE(addrHasIPv4("192.168.50.1", t));
  EXPECT_TRUE(addrHasIPv4("::ffff:192.168.50.1", t));
  EXPECT_FALSE(addrHasIPv4("192.168.50.2/24", t));
  EXPECT_FALSE(addrHasIPv4("fe80::1/64", t));
  EXPECT_FALSE(addrHasIPv4("link#4", t));
}

std::shared_ptr<device::PolicyBundle> Reservations(int n) {
  auto b = std::make_shared<device::PolicyBundle>();
  for (int i = 0; i < n; ++i) {
    b->Compiled.Reservations.push_back(device::Reservation{.ID = "d" + std::to_string(i),
                                                           .MAC = fmt::format("aa:bb:cc:dd:ee:{:02x}", i),
                                                           .IPv4 = fmt::format("192.168.50.{}", 10 + i),
                                                           .GatewayTarget = ""});
  }
  return b;
}

// Two of the ten reservations conflict, and the later one in the list finishes first. That
// separates reporting in list order from reporting in finishing order.
TEST(ReservationTest, ProbesAtMostFourAtOnceAndReportsInReservationOrder) {
  World w;
  config::Config cfg = config::Default();
  cfg.Gateway.Mode = "same_wifi_dhcp";
  cfg.DevicePolicy.Bundle = Reservations(10);
  Manager m = FakeManager(&w, cfg);
  // Atomic because the probe runs on several worker threads at once.
  std::atomic<int> active{0}, peak{0}, probed{0};
  m.deps.probeReservationIP = [&](const std::string& ip, const std::string&) -> base::Status {
    int now = ++active;
    int p = peak.load();
    // Raises peak to the number now running. A failed exchange reloads p, so the loop ends once
    // another thread has stored a value at least as high.
    while (now > p && !peak.compare_exchange_weak(p, now)) {
    }
    // Reservation 5 answers first, reservation 2 last.
    std::this_thread::sleep_for(std::chrono::milliseconds(ip == "192.168.50.12" ? 60 : 10));
    ++probed;
    --active;
    if (ip == "192.168.50.12" || ip == "192.168.50.15") return base::New("conflict at " + ip);
    return {};
  };
  base::Status s = m.checkReservationConflicts(m.deps);
  // The conflict at .15 is known well before the one at .12, yet the earlier reservation must be
  // the one reported.
  EXPECT_EQ(s.error().Message(), "conflict at 192.168.50.12");
  // A conflict does not cut the run short: the remaining reservations are still probed.
  EXPECT_EQ(probed.load(), 10);
  // Only the upper limit is asserted, so a slow machine that overlaps fewer probes does not fail
  // the test.
  EXPECT_LE(peak.load(), 4);

  // No probe outside same_wifi_dhcp or without a bundle.
  for (std::string mode : {"isolated_lan", "same_lan"}) {
    // The ten reservations are still attached, so the mode alone must keep the probe from running.
    m.cfg.Gateway.Mode = mode;
    probed = 0;
    EXPECT_TRUE(m.checkReservationConflicts(m.deps).ok());
    EXPECT_EQ(probed.load(), 0);
  }
  // The mode is set back so that the empty reservation list is what ends the check.
  m.cfg.Gateway.Mode = "same_wifi_dhcp";
  m.cfg.DevicePolicy.Bundle = Reservations(0);
  EXPECT_TRUE(m.checkReservationConflicts(m.deps).ok());
}

// Covers separators, short groups that need padding, and entries that must yield nothing:
// incomplete ones, those of five, seven or eight bytes, a missing entry, and a line cut off right
// after "at".
TEST(ReservationTest, ReadsTheMACOutOfArp) {
  struct Case {
    std::string output, want;
  };
  for (const Case& c : std::vector<Case>{
           {"? (192.168.50.10) at aa:bb:cc:dd:ee:0f on en0 ifscope [ethernet]\n", "aa:bb:cc:dd:ee:0f"},
           {"? (192.168.50.10) at AA-BB-CC-DD-EE-0F on en0\n", "aa:bb:cc:dd:ee:0f"},
           {"? (192.168.50.10) at aabb.ccdd.ee0f on en0\n", "aa:bb:cc:dd:ee:0f"},
           {"? (192.168.50.10) at (incomplete) on en0 ifscope [ethernet]\n", ""},
           {"? (192.168.50.10) at a:bb:cc:dd:ee:f on en0 ifscope [ethernet]\n", "0a:bb:cc:dd:ee:0f"},
           {"? (192.168.50.10) at 0:18:1:8f:23:ed on en0 ifscope [ethernet]\n", "00:18:01:8f:23:ed"},
           {"? (192.168.50.10) at 02:00:5e:10:00:00:00:01 on en0\n", ""},
           {"? (192.168.50.10) at 0:18:1:8f:23 on en0\n", ""},
           {"? (192.168.50.10) at 0:18:1:8f:23:ed:1 on en0\n", ""},
           {"192.168.50.10 (192.168.50.10) -- no entry\n", ""},
           {"? (192.168.50.10) at", ""},
       }) {
    EXPECT_EQ(arpObservedMAC(c.output), c.want) << c.output;
  }
}

}  // namespace
}  // namespace nimbrel::gateway
