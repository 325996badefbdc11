/*
 * Exercises how live proxy connections are attributed to LAN devices, to the gateway machine
 * itself or to an unclassified remainder, and how rates and the JSON answer follow from that.
 * Small builders make leases, policy devices and snapshots, which pass through an identity of the
 * gateway into the aggregation. The result keeps an owner for each connection by its position in
 * the snapshot, so the rate sampler and the encoder must be given the same snapshot, in the same
 * order. The sampler also carries state from one reading to the next, which makes the order of
 * calls in its test significant.
 */
#include "internal/controlapi/devices/traffic.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/controlapi/devices/devices.h"
#include "internal/controlapi/devices/devices_test_util.h"

namespace nimbrel::controlapi {
namespace {

using namespace std::chrono_literals;
using testutil::Conn;
using ::testing::ElementsAre;

const std::string kGateway = "192.168.50.1";

device::Client Lease(std::string ip, std::string mac, std::string host, bool online = true, int64_t expiry = 2000000000) {
  device::Client c;
  c.IP = std::move(ip);
  c.MAC = std::move(mac);
  c.Hostname = std::move(host);
  c.Online = online;
  c.ExpiresAt = base::Time(std::chrono::seconds(expiry));
  return c;
}

// An empty target is a valid policy: the aggregation reports it as "nimbrel". Passing
// "upstream_router" instead changes the egress shown for the row.
device::ManagedDevice Device(std::string id, std::string mac, std::string ip, std::string target = "") {
  device::ManagedDevice d;
  d.ID = std::move(id);
  d.MAC = std::move(mac);
  d.IPv4 = std::move(ip);
  d.GatewayTarget = std::move(target);
  d.Profile = "family";
  return d;
}

device::PolicySet Devices(std::vector<device::ManagedDevice> list) {
  device::PolicySet set;
  set.Devices = std::move(list);
  return set;
}

mihomo::ConnectionsSnapshot Snapshot(std::vector<mihomo::Connection> list) {
  mihomo::ConnectionsSnapshot s;
  s.Connections = std::move(list);
  return s;
}

// The pointer refers into r.Devices, so it is valid only while the response lives and its list is
// unchanged. A missing key gives nullptr, which some tests expect and others must rule out before
// they read fields.
const DeviceTraffic* Row(const DeviceTrafficResponse& r, std::string_view key) {
  for (const DeviceTraffic& d : r.Devices)
    if (d.Key == key) return &d;
  return nullptr;
}

// Addresses are compared as text elsewhere, so each has to reach one spelling: blanks, port,
// brackets and zone go, an IPv4-mapped address becomes plain IPv4, and IPv6 is lower-cased and
// compressed. Text that is no address gives an empty string, not an error.
TEST(TrafficAddress, Normalize) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"192.168.50.20", "192.168.50.20"},
      {" 192.168.50.20:5353 ", "192.168.50.20"},
      {"[fe80::1%en0]:443", "fe80::1"},
      {"fe80::1%en0", "fe80::1"},
      {"::ffff:192.168.50.7", "192.168.50.7"},
      {"2001:DB8::0001", "2001:db8::1"},
      {"[2001:db8::2]", "2001:db8::2"},
      {"not-an-address", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(normalizeTrafficIP(c.in), c.want) << c.in;
}

TEST(TrafficAddress, SameLANHost) {
  EXPECT_TRUE(sameLANSourceIPv4("192.168.50.20", kGateway, 24));
  EXPECT_TRUE(sameLANSourceIPv4("::ffff:192.168.50.20", kGateway, 0));  // 0 means /24
  EXPECT_FALSE(sameLANSourceIPv4("192.168.50.1", kGateway, 24));        // the gateway itself
  // For /24 the host part must be neither all zeros nor all ones: .0 is the network address and
  // .255 the broadcast address, so neither can be a device.
  EXPECT_FALSE(sameLANSourceIPv4("192.168.50.0", kGateway, 24));
  EXPECT_FALSE(sameLANSourceIPv4("192.168.50.255", kGateway, 24));
  EXPECT_FALSE(sameLANSourceIPv4("192.168.51.20", kGateway, 24));
  // IPv6 sources fail this check whatever their prefix, and an empty gateway address leaves no
  // network to compare with, so the answer is false there too.
  EXPECT_FALSE(sameLANSourceIPv4("fd00::20", kGateway, 24));
  EXPECT_FALSE(sameLANSourceIPv4("192.168.50.20", "", 24));
}

// Explicit proxy traffic from loopback or the gateway address is local whether or not the TUN is
// on. TUN traffic is local only when the system TUN is on, it came through that TUN's own inbound,
// and its source is a TUN address or the gateway address. A "device:" user overrules a matching
// source.
TEST(GatewayLocalIdentity, TellsTheMacFromForwardedTraffic) {
  gatewayLocalIdentity off = newGatewayLocalIdentity(kGateway, {});
  mihomo::TUNRuntimeState tun{true, "utun9", {"198.18.0.1/30", "bogus", "0.0.0.0/0"}, {"fdfe:dcba:9876::1/126", "ff02::1/128"}};
  gatewayLocalIdentity on = newGatewayLocalIdentity(kGateway, tun);
  EXPECT_EQ(on.tunSources, (std::unordered_set<std::string>{"198.18.0.1", "fdfe:dcba:9876::1"}));

  struct Case {
    std::string name;
    mihomo::Connection c;
    bool withTUNOff, withTUNOn;
  } cases[] = {
      {"explicit proxy from loopback", Conn("1", "127.0.0.1", "Mixed", "DEFAULT-MIXED"), true, true},
      {"explicit proxy from the gateway address", Conn("2", "192.168.50.1", "HTTP", "DEFAULT-HTTP"), true, true},
      {"TUN from the TUN address", Conn("3", "198.18.0.1"), false, true},
      {"TUN from a LAN device", Conn("4", "192.168.50.20"), false, false},
      {"TUN of another inbound from the TUN address", Conn("5", "198.18.0.1", "TUN", "other-tun"), false, false},
      {"TUN of another inbound from loopback", Conn("6", "127.0.0.1", "TUN", "other-tun"), false, false},
      {"system TUN from the gateway address", Conn("7", "192.168.50.1"), false, true},
      {"packet path", Conn("8", "fdfe:dcba:9876::1", "TUN", "nimbrel-ipv6", "device:tv"), false, false},
      {"device user on the proxy port", Conn("9", "127.0.0.1", "Mixed", "DEFAULT-MIXED", "device:tv"), false, false},
      {"no source", Conn("10", "", "Mixed", "DEFAULT-MIXED"), false, false},
      {"redirected LAN traffic", Conn("11", "192.168.50.30", "Redir", "DEFAULT-REDIR"), false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(off.matches(c.c), c.withTUNOff) << c.name;
    EXPECT_EQ(on.matches(c.c), c.withTUNOn) << c.name;
  }
}

TEST(GatewayLocalIdentity, ConnectionClasses) {
  // The device id is the text after "device:", accepted here because the inbound is the packet
  // path's and the source is IPv6. The checks below break one of these conditions at a time.
  auto packet = Conn("p", "fdfe::20", "TUN", "nimbrel-ipv6", "device:tv");
  EXPECT_EQ(packetTrafficDevice(packet), "tv");
  EXPECT_EQ(connectionSourceFamily(packet), "ipv6");
  EXPECT_EQ(packetTrafficDevice(Conn("p", "fdfe::20", "TUN", "nimbrel-ipv6", "device:")), "");
  // The "device:" prefix alone marks a connection as coming from downstream, even with no id after
  // it and another inbound name. This test is therefore wider than packetTrafficDevice, which
  // gives an empty id for the same user.
  EXPECT_TRUE(hasDownstreamInboundIdentity(Conn("p", "fdfe::20", "TUN", "x", "device:")));
  // An IPv4 source on the packet path's inbound names no device, although the user text is
  // complete.
  EXPECT_EQ(packetTrafficDevice(Conn("p", "192.168.50.2", "TUN", "nimbrel-ipv6", "device:tv")), "");
  EXPECT_EQ(localConnectionTransport(Conn("s", "127.0.0.1", "Socks5", "x")), "explicit_proxy");
  EXPECT_EQ(localConnectionTransport(Conn("s", "127.0.0.1", "", "x")), "other");
  mihomo::Connection odd = Conn("o", "x");
  // The tree is edited as a separate value, so the number reaches the connection only when the
  // metadata is assigned back below.
  base::Json oddMetadata = odd.Metadata.Tree();
  oddMetadata["sourceIP"] = 42;  // not a text: no source
  odd.Metadata = oddMetadata;
  EXPECT_EQ(connectionSourceFamily(odd), "unknown");
}

TEST(GatewayLocalIdentity, ReadsTheTUNStateOnlyWhenNeeded) {
  config::Config cfg;
  cfg.Gateway.LANIP = kGateway;
  int reads = 0;
  mihomo::TUNRuntimeState state{true, "utun9", {"198.18.0.1"}, {}};  // no prefix length: unusable
  // The lambda captures by reference, so `reads` counts the calls made inside
  // fetchGatewayLocalIdentity.
  FetchTUNRuntimeFunc fetch = [&](const base::Context&, const config::Config&) -> base::Result<mihomo::TUNRuntimeState> {
    ++reads;
    return state;
  };
  auto lanOnly = Snapshot({Conn("1", "192.168.50.20"), Conn("2", "fdfe::2", "TUN", "DEFAULT-TUN", "device:tv")});
  // Explicit proxy traffic from loopback is recognised without any TUN address, so a snapshot
  // holding nothing else must not cost a runtime read.
  identityResult none = fetchGatewayLocalIdentity(base::Background(), cfg, Snapshot({Conn("1", "127.0.0.1", "Mixed", "m")}), fetch);
  EXPECT_EQ(reads, 0);
  EXPECT_FALSE(none.err);
  // An enabled TUN without a usable source address is an error, yet the identity is still returned
  // with tunEnabled set. Callers get both parts and must look at err themselves.
  identityResult bad = fetchGatewayLocalIdentity(base::Background(), cfg, lanOnly, fetch);
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(bad.err.Message(), "mihomo runtime did not report system TUN source addresses");
  EXPECT_TRUE(bad.identity.tunEnabled);
  fetch = [](const base::Context&, const config::Config&) -> base::Result<mihomo::TUNRuntimeState> {
    return base::New("mihomo API returned 503 Service Unavailable");
  };
  // A failed read is wrapped with its context and leaves the TUN off, but the gateway address is
  // kept, so explicit proxy traffic can still be matched.
  identityResult failed = fetchGatewayLocalIdentity(base::Background(), cfg, lanOnly, fetch);
  EXPECT_EQ(failed.err.Message(), "read Mac system TUN identity: mihomo API returned 503 Service Unavailable");
  EXPECT_EQ(failed.identity.gatewayIP, kGateway);
  EXPECT_FALSE(failed.identity.tunEnabled);
}

// A realistic mix: leases, policy devices, the Mac, the packet path, strangers and junk.
TEST(DeviceTrafficAggregation, CountsEveryConnectionOnExactlyOneRow) {
  std::vector<device::Client> leases = {
      Lease("192.168.50.20", "AA:BB:CC:DD:EE:01", "phone"),
      Lease("192.168.50.20", "aa:bb:cc:dd:ee:01", "phone-old", false),  // same client, older lease
      Lease("192.168.50.21", "aa:bb:cc:dd:ee:02", "laptop"),
      Lease("192.168.60.5", "aa:bb:cc:dd:ee:03", "elsewhere"),  // outside the LAN
  };
  // These cover the ways a policy device gets its row: tv has no lease and stands on its
  // registered address, phone has no MAC and joins the lease at its address, and printer has
  // neither lease nor traffic. The gateway and network addresses at the end must produce no row.
  auto policy = Devices({Device("tv", "AA-BB-CC-DD-EE-10", "192.168.50.10"),
                         Device("phone", "", "192.168.50.20"),
                         Device("printer", "aa:bb:cc:dd:ee:30", "192.168.50.30", "upstream_router"),
                         Device("gw", "", "192.168.50.1"), Device("net", "", "192.168.50.0")});
  gatewayLocalIdentity id = newGatewayLocalIdentity(kGateway, {true, "utun9", {"198.18.0.1/30"}, {}});
  // Each letter is one route to an owner. For instance, "b" matches phone only after its port is
  // stripped, "c" finds tv through the user, "d" finds it through the IPv4 address, and "j" names
  // a device the policy does not hold.
  auto snap = Snapshot({
      Conn("a", "192.168.50.20", "TUN", "DEFAULT-TUN", "", 100, 1000, {"HK-01", "Proxy"}),
      Conn("b", "192.168.50.20:5000", "TUN", "DEFAULT-TUN", "", 50, 10, {"DIRECT"}),
      Conn("c", "fdfe::10", "TUN", "nimbrel-ipv6", "device:tv", 7, 70, {"JP-02"}),
      Conn("d", "192.168.50.10", "TUN", "DEFAULT-TUN", "", 3, 30),
      Conn("e", "198.18.0.1", "TUN", "DEFAULT-TUN", "", 11, 110, {"DIRECT"}),
      Conn("f", "127.0.0.1", "Mixed", "DEFAULT-MIXED", "", 5, 5),
      Conn("g", "192.168.50.77", "TUN", "DEFAULT-TUN", "", 1, 2),   // seen only in traffic
      Conn("h", "10.9.9.9", "TUN", "DEFAULT-TUN", "", 4, 4),        // nowhere
      Conn("i", "", "TUN", "DEFAULT-TUN", "", -9, 8),                // no source, bad counter
      Conn("j", "fdfe::99", "TUN", "nimbrel-ipv6", "device:ghost", 1, 1),
  });
  auto r = aggregateDeviceTrafficWithPolicy(leases, policy, snap, id, 24, true);

  // Device rows hold 2 + 2 + 1 connections, the gateway 2 and the unclassified row 3, which makes
  // 10. A connection counted twice or dropped would break this sum even if single rows looked
  // right.
  int64_t counted = r.GatewayLocal.ActiveConnections + r.Unclassified.ActiveConnections;
  int64_t up = r.GatewayLocal.Upload + r.Unclassified.Upload;
  for (const DeviceTraffic& d : r.Devices) {
    counted += d.ActiveConnections;
    up += d.Upload;
  }
  EXPECT_EQ(counted, 10);
  EXPECT_EQ(r.GatewayTotals.ActiveConnections, 10);
  // Uploads add up the same way: phone 150, tv 10, the observed address 1, the gateway 16 and
  // unclassified 5 give 182.
  EXPECT_EQ(up, r.GatewayTotals.Upload);
  EXPECT_EQ(r.GatewayTotals.Upload, 182);  // the negative counter counts as 0
  // The gateway-wide totals carry traffic only; the number of device rows is reported in Totals.
  EXPECT_EQ(r.GatewayTotals.Devices, 0);

  std::vector<std::string> owners;
  // ownerKey takes the position in the snapshot, so the expected list below reads in the order of
  // connections "a" to "j".
  for (size_t i = 0; i < snap.Connections.size(); ++i) owners.emplace_back(r.ownerKey(i));
  EXPECT_THAT(owners, ElementsAre("device:phone", "device:phone", "device:tv", "device:tv", "gateway-local",
                                  "gateway-local", "ip:192.168.50.77", "unclassified", "unclassified", "unclassified"));

  const DeviceTraffic* phone = Row(r, "device:phone");
  ASSERT_NE(phone, nullptr);
  EXPECT_EQ(phone->IdentitySource, "dhcp_lease");  // the policy device took over the lease row
  EXPECT_EQ(phone->Hostname, "phone");
  EXPECT_EQ(phone->MAC, "aa:bb:cc:dd:ee:01");
  EXPECT_EQ(phone->ConfigurationState, "applied");
  EXPECT_EQ(phone->GatewayTarget, "nimbrel");
  // Each egress has one connection here, and HK-01 → Proxy moved 1100 bytes against 60 for DIRECT.
  // The chain is joined in its stored order.
  EXPECT_EQ(phone->PrimaryEgress, "HK-01 → Proxy");
  EXPECT_EQ(phone->Upload, 150);

  const DeviceTraffic* tv = Row(r, "device:tv");
  ASSERT_NE(tv, nullptr);
  EXPECT_EQ(tv->IdentitySource, "registered_static");
  // One row collects both the registered IPv4 address and the IPv6 source seen on the packet path,
  // so a dual-stack device is not split in two.
  EXPECT_THAT(tv->Addresses, ElementsAre("192.168.50.10", "fdfe::10"));
  EXPECT_EQ(tv->ActiveConnections, 2);

  const DeviceTraffic* printer = Row(r, "device:printer");
  ASSERT_NE(printer, nullptr);
  EXPECT_FALSE(printer->Online);
  // With no connection to derive an egress from, the row takes it from the device's
  // "upstream_router" target.
  EXPECT_EQ(printer->PrimaryEgress, kUpstreamRouterEgress);

  EXPECT_EQ(Row(r, "device:gw"), nullptr);
  EXPECT_EQ(Row(r, "device:net"), nullptr);
  EXPECT_EQ(Row(r, "lease:aa:bb:cc:dd:ee:03"), nullptr);
  // Only "g" is unidentified: it has a LAN address but no lease or policy entry, so it earns a row
  // of its own. "h", "i" and "j" have no usable LAN identity and are the three unclassified ones.
  EXPECT_EQ(r.UnidentifiedDeviceConnections, 1);
  EXPECT_EQ(r.UnclassifiedConnections, 3);
  EXPECT_EQ(r.UnmatchedConnections, 5);
  // "e" arrived through the TUN and "f" through the mixed proxy port, so the single gateway row
  // reports the combined transport.
  EXPECT_EQ(r.GatewayLocal.Transport, "tun_and_explicit_proxy");
  EXPECT_THAT(r.GatewayLocal.Addresses, ElementsAre("198.18.0.1", "127.0.0.1"));

  // Busiest first, then online, then host name (none sorts first).
  std::vector<std::string> order;
  // Busiest means connections, not bytes: tv and phone both have 2, and tv comes first although it
  // moved 110 bytes against phone's 1160. Among the idle rows, the online lease precedes the
  // offline printer.
  for (const DeviceTraffic& d : r.Devices) order.push_back(d.Key);
  EXPECT_THAT(order, ElementsAre("device:tv", "device:phone", "ip:192.168.50.77", "lease:aa:bb:cc:dd:ee:02",
                                 "device:printer"));
  // Idle rows count as devices, so laptop and printer are included here while adding nothing to
  // the active connections.
  EXPECT_EQ(r.Totals.Devices, 5);
  EXPECT_EQ(r.Totals.ActiveConnections, 5);
}

// Two MACs hold one address, so the address proves nothing. The policy device without a MAC cannot
// choose between them, and the other's MAC fits neither; both leases keep rows without a device
// id, and the connection stays unclassified.
TEST(DeviceTrafficAggregation, AmbiguousAddressesMatchNothing) {
  std::vector<device::Client> leases = {Lease("192.168.50.40", "aa:bb:cc:dd:ee:41", "one"),
                                        Lease("192.168.50.40", "aa:bb:cc:dd:ee:42", "two")};
  auto policy = Devices({Device("dup", "", "192.168.50.40"), Device("mac-mismatch", "aa:bb:cc:dd:ee:99", "192.168.50.40")});
  auto r = aggregateDeviceTrafficWithPolicy(leases, policy, Snapshot({Conn("x", "192.168.50.40")}),
                                            newGatewayLocalIdentity(kGateway, {}), 24, true);
  EXPECT_EQ(r.Unclassified.ActiveConnections, 1);
  EXPECT_EQ(r.Devices.size(), 2u);
  for (const DeviceTraffic& d : r.Devices) EXPECT_TRUE(d.DeviceID.empty()) << d.Key;
}

// The user text names a registered device in both connections, but that is not enough: a missing
// or unparsable MAC sends the traffic to the unclassified row.
TEST(DeviceTrafficAggregation, PacketPathNeedsADeviceWithAValidMAC) {
  auto policy = Devices({Device("nomac", "", "192.168.50.50"), Device("badmac", "zz", "192.168.50.51")});
  auto r = aggregateDeviceTrafficWithPolicy({}, policy,
                                            Snapshot({Conn("1", "fdfe::50", "TUN", "nimbrel-ipv6", "device:nomac"),
                                                      Conn("2", "fdfe::51", "TUN", "nimbrel-ipv6", "device:badmac")}),
                                            newGatewayLocalIdentity(kGateway, {}), 24, true);
  EXPECT_EQ(r.Unclassified.ActiveConnections, 2);
}

// A device registered with its MAC in any common writing is the device that holds the lease, not a
// second row beside an "unknown" one.
TEST(DeviceTrafficAggregation, ARegisteredMACMatchesItsLeaseInAnyWriting) {
  for (const char* written : {"AA-BB-CC-DD-EE-10", "aa:bb:cc:dd:ee:10", " AA:BB:CC:DD:EE:10", "aabb.ccdd.ee10"}) {
    SCOPED_TRACE(written);
    std::vector<device::Client> leases = {Lease("192.168.50.10", "aa:bb:cc:dd:ee:10", "tv")};
    auto r = aggregateDeviceTrafficWithPolicy(leases, Devices({Device("tv", written, "192.168.50.10")}),
                                              Snapshot({Conn("1", "192.168.50.10")}),
                                              newGatewayLocalIdentity(kGateway, {}), 24, true);
    // Asserted, not merely expected, because the lines below index the first row. A second row
    // would mean the written MAC failed to match its lease.
    ASSERT_EQ(r.Devices.size(), 1u);
    EXPECT_EQ(r.Devices[0].Key, "device:tv");
    EXPECT_EQ(r.Devices[0].IdentitySource, "dhcp_lease");
    // Whichever form was registered, the row reports lower-case hex with colons, the same form
    // that appears in lease keys.
    EXPECT_EQ(r.Devices[0].MAC, "aa:bb:cc:dd:ee:10");
    EXPECT_EQ(r.Devices[0].ActiveConnections, 1);
  }
}

TEST(DeviceTrafficAggregation, WithoutAGatewayAddressNothingIsFiltered) {
  std::vector<device::Client> leases = {Lease("10.1.2.3", "aa:bb:cc:dd:ee:01", "far")};
  auto r = aggregateDeviceTrafficWithPolicy(
      leases, {}, Snapshot({Conn("1", "10.9.9.9"), Conn("2", "127.0.0.1", "Mixed", "m"), Conn("3", "10.1.2.3")}),
      newGatewayLocalIdentity("", {}), 24, true);
  ASSERT_EQ(r.Devices.size(), 1u);  // the lease, no observed row
  EXPECT_EQ(r.Devices[0].ActiveConnections, 1);
  EXPECT_EQ(r.GatewayLocal.ActiveConnections, 1);
  EXPECT_EQ(r.Unclassified.ActiveConnections, 1);
}

TEST(DeviceTrafficAggregation, EmptySnapshotAndEgressTies) {
  auto empty = aggregateDeviceTrafficWithPolicy({}, {}, {}, newGatewayLocalIdentity(kGateway, {}), 24, true);
  EXPECT_EQ(empty.GatewayLocal.Transport, "none");
  EXPECT_FALSE(empty.GatewayLocal.Online);
  base::Json j = ToJson(empty);
  // Empty address lists must be written as arrays, not null, so a reader can iterate over them
  // without a check. The connection_error field, by contrast, is left out altogether when there is
  // no error.
  EXPECT_EQ(j["gateway_local"]["addresses"], base::Json::array());
  EXPECT_EQ(j["unclassified"]["addresses"], base::Json::array());
  EXPECT_EQ(j["totals"], ToJson(DeviceTrafficTotals{}));
  EXPECT_FALSE(j.contains("connection_error"));

  // Equal bytes and connections: the egress that sorts first wins, whatever the table order.
  for (auto [first, second] : {std::pair{"Zeta", "Alpha"}, std::pair{"Alpha", "Zeta"}}) {
    auto r = aggregateDeviceTrafficWithPolicy(
        {}, {}, Snapshot({Conn("1", "192.168.50.9", "TUN", "DEFAULT-TUN", "", 5, 5, {first}),
                          Conn("2", "192.168.50.9", "TUN", "DEFAULT-TUN", "", 5, 5, {second})}),
        newGatewayLocalIdentity(kGateway, {}), 24, true);
    ASSERT_EQ(r.Devices.size(), 1u);
    EXPECT_EQ(r.Devices[0].PrimaryEgress, "Alpha");
  }
}

// A rate is the growth of a connection's counter since the previous reading, divided by the
// seconds between them. Each call replaces the baseline for the next, so these readings cannot be
// reordered or removed on their own.
TEST(TrafficRateSampler, RatesFollowTheCounters) {
  // Times are offsets in milliseconds from a fixed instant, which keeps the results independent of
  // the clock.
  auto at = [](int64_t ms) { return base::Time(std::chrono::milliseconds(1'800'000'000'000 + ms)); };
  auto snap = [](int64_t up, int64_t down) {
    return Snapshot({Conn("c1", "192.168.50.9", "TUN", "DEFAULT-TUN", "", up, down),
                     Conn("c2", "127.0.0.1", "Mixed", "m", "", up, down)});
  };
  // Aggregation must come first: annotate adds the rates to rows that already exist, using the
  // same snapshot.
  auto reading = [&](trafficRateSampler& s, const mihomo::ConnectionsSnapshot& sn, base::Time t) {
    auto r = aggregateDeviceTrafficWithPolicy({}, {}, sn, newGatewayLocalIdentity(kGateway, {}), 24, true);
    s.annotate(r, sn, t);
    return r;
  };
  trafficRateSampler s;
  auto first = reading(s, snap(1000, 1000), at(0));
  EXPECT_EQ(first.GatewayRates.Upload, 0);  // nothing to compare with yet
  auto second = reading(s, snap(3000, 1000), at(2000));
  // Each connection grew by 2000 bytes in 2 s, which is 1000 per second. One belongs to a device
  // and one to the gateway, so Totals shows 1000 while the gateway-wide figures show 2000.
  EXPECT_EQ(second.Devices[0].UploadRate, 1000);
  EXPECT_EQ(second.GatewayLocal.UploadRate, 1000);
  EXPECT_EQ(second.Totals.UploadRate, 1000);
  EXPECT_EQ(second.GatewayRates.Upload, 2000);
  EXPECT_EQ(second.GatewayTotals.UploadRate, 2000);
  // Per-connection rates follow snapshot order, so index 1 is "c2".
  EXPECT_EQ(second.connectionRates[1].Upload, 1000);
  auto shrunk = reading(s, snap(10, 4000), at(3000));  // an id the core reused
  // The upload counter fell from 3000 to 10, and a drop gives 0, never a negative rate. Download
  // is judged separately: 3000 more bytes in 1 s.
  EXPECT_EQ(shrunk.Devices[0].UploadRate, 0);
  EXPECT_EQ(shrunk.Devices[0].DownloadRate, 3000);
  auto edge = reading(s, snap(1510, 4000), at(18000));  // exactly 15 s later
  // A gap of exactly 15 s is still accepted: 1510 - 10 = 1500 bytes over 15 s gives 100.
  EXPECT_EQ(edge.Devices[0].UploadRate, 100);
  auto late = reading(s, snap(9999, 4000), at(33001));
  // One millisecond past 15 s makes the earlier reading too old to compare with, so the rate is 0
  // although the counter grew by 8489.
  EXPECT_EQ(late.GatewayRates.Upload, 0);
  // Dropping the baseline makes the next reading a first one again. Without this, the 10001 bytes
  // gained in the 999 ms since the last reading would show as a rate.
  s.reset();
  auto afterReset = reading(s, snap(20000, 4000), at(34000));
  EXPECT_EQ(afterReset.GatewayRates.Upload, 0);
  auto rearmed = reading(s, snap(20500, 4000), at(34500));
  // The reading after the reset served as the new baseline: 500 bytes in 0.5 s is 1000 per second.
  EXPECT_EQ(rearmed.Devices[0].UploadRate, 1000);
}

// The connections answer is written straight from the records; it must be the tree form's bytes,
// whatever the texts hold and however the owners and rates line up with the connections.
TEST(ConnectionsAnswer, WrittenFromTheRecordsAsTheTreeWritesIt) {
  // The texts include quotes, a backslash, markup and control characters, and a byte that is not
  // valid UTF-8, next to negative counters. Each is a spot where a hand-written encoder could
  // differ from the tree form.
  std::vector<mihomo::Connection> list = {
      Conn("plain", "192.168.50.10", "TUN", "DEFAULT-TUN", "", 10, 20, {"HK", "Proxy"}),
      Conn("<odd&id>\xe2\x80\xa8\x01\"\\", "fd00::1", "TUN", "nimbrel-ipv6", "device:tv", -5, -1),
      Conn("x\xffy", "not an address"),
      Conn("bare", "1.2.3.4"),
      Conn("nested", "10.0.0.1"),
  };
  list[0].Start = "2026-12-17T07:00:00Z";
  list[0].Rule = "RuleSet";
  list[0].RulePayload = "中文 → ✓";
  list[1].Chains = {"", " spaced ", "\t"};
  // An empty object and metadata that was never set are distinct inputs, so both are covered. The
  // last entry adds nesting, a fraction, null and a negative number.
  list[2].Metadata = base::Json::object();
  list[3].Metadata = {};
  list[4].Metadata = base::Json::parse(R"({"a":{"b":[1,2.5,null,true,"<"]},"sourceIP":"10.0.0.1","uid":-7})");
  ConnectionsResponse r;
  r.snapshot = std::make_shared<const mihomo::ConnectionsSnapshot>(Snapshot(list));
  r.traffic.SchemaVersion = 1;
  r.traffic.Revision = "abc";
  // Owners are indexes into this list: 2 gives "device:tv" and 0 gives "gateway-local", while 7
  // lies beyond its three keys.
  r.traffic.ownerKeys = {"gateway-local", "unclassified", "device:tv"};
  r.traffic.connectionOwners = {2, 0, 1, 7};         // the last one names no row, one has none
  r.traffic.connectionRates = {{5, 6}, {0, 9000000000}};  // rates for the first two only
  EXPECT_EQ(EncodeConnectionsBody(r), base::EncodeLine(ToJson(r)));

  // The owners and rates stay filled while the connections are gone, so this covers lists longer
  // than the snapshot as well as the empty answer.
  r.snapshot = std::make_shared<const mihomo::ConnectionsSnapshot>();
  EXPECT_EQ(EncodeConnectionsBody(r), base::EncodeLine(ToJson(r)));
}

TEST(ObservedLANDevices, NeighboursAndTraffic) {
  std::vector<macosnetwork::Neighbor> neighbors = {
      {"192.168.50.20", "AA:BB:CC:DD:EE:01", "en7"}, {"192.168.50.30", "aa:bb:cc:dd:ee:03", "en7"},
      {"192.168.50.30", "aa:bb:cc:dd:ee:04", "en7"}, {"192.168.50.30", "aa:bb:cc:dd:ee:03", "en7"},
      {"192.168.50.40", "aa:bb:cc:dd:ee:05", "en7"}, {"192.168.50.41", "aa:bb:cc:dd:ee:06", "en7"},
      {"192.168.50.42", "(incomplete)", "en7"}};
  auto snap = Snapshot({Conn("1", "192.168.50.30"), Conn("2", "192.168.50.30"), Conn("3", "192.168.50.20"),
                        Conn("4", "192.168.50.1", "Mixed", "m"), Conn("5", "127.0.0.1", "Mixed", "m")});
  auto managed = Devices({Device("static", "", "192.168.50.40"), Device("withmac", "aa:bb:cc:dd:ee:06", "192.168.50.41")});
  auto got = observedLANDevices(snap, neighbors, kGateway, 24, managed.Devices);
  // Connections from the gateway and from loopback add no device. The rest are sorted by
  // connection count, here 2, 1 and 0.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], (ObservedDevice{"192.168.50.30", "", 2, false}));  // two MACs: none trusted
  EXPECT_EQ(got[1], (ObservedDevice{"192.168.50.20", "aa:bb:cc:dd:ee:01", 1, true}));
  EXPECT_EQ(got[2], (ObservedDevice{"192.168.50.40", "aa:bb:cc:dd:ee:05", 0, true}));
}

TEST(RegisteredNames, ByMAC) {
  // The first MAC differs from its lease only in case and must still match. The second is blank
  // and so identifies no lease.
  auto policy = Devices({Device("tv", "AA:BB:CC:DD:EE:10", "192.168.50.10"), Device("x", " ", "192.168.50.11")});
  policy.Devices[0].Name = "Living room";
  std::vector<device::Client> leases = {Lease("192.168.50.10", "aa:bb:cc:dd:ee:10", "tv"),
                                        Lease("192.168.50.12", "aa:bb:cc:dd:ee:12", "other")};
  leases[1].RegisteredName = "stale";
  // The leases are changed in place, and a name is cleared when no policy device has that MAC;
  // otherwise "stale" would outlive its registration.
  annotateRegisteredLeaseNames(leases, policy);
  EXPECT_EQ(leases[0].RegisteredName, "Living room");
  EXPECT_EQ(leases[1].RegisteredName, "");
}

}  // namespace
}  // namespace nimbrel::controlapi
