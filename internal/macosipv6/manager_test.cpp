/*
 * Exercises the Manager and its pure helpers against scripted data, so no interface or address of
 * the host is touched. Fixture holds the interfaces, addresses and command replies, and Make wires
 * them into the Manager's replaceable operations. A test fills the fixture, calls an operation,
 * then checks the result or error text together with the commands or withdrawals that were
 * recorded. The closures read the fixture when they are called, so a test can alter a reply
 * between two calls on the same Manager. The last test is the exception: it runs a real shell to
 * pin down how a failure is worded.
 */
#include "internal/macosipv6/manager.h"

#include <cerrno>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace nimbrel::macosipv6 {
namespace {

using ::testing::ElementsAre;
using namespace std::chrono_literals;

// A Manager whose every seam is scripted.
struct Fixture {
  std::map<std::string, base::NetInterface> ifaces;
  std::map<std::string, std::vector<std::string>> addrs;
  std::vector<std::string> outputs;  // ifconfig inet6 replies in turn, the last repeating
  std::string netstat;
  std::vector<std::string> calls;
  // A default-constructed error stands for success, so the closures can return these two fields as
  // they are.
  base::Error command_error;
  base::Error withdraw_error;
  std::vector<std::string> withdrawn;
  // Counts the replies handed out from `outputs`; a test that scripts a new sequence sets it back
  // to 0 so that the first entry is served again.
  size_t reads = 0;

  // The closures capture `this`, so the Fixture must stay in place and outlive the Manager made
  // from it.
  Manager Make() {
    config::Config cfg;
    cfg.Gateway.Interface = "en1";
    cfg.Gateway.UpstreamInterface = "en0";
    Manager m = New(cfg);
    m.runCommand = [this](const base::Context&, const std::string& p, const std::vector<std::string>& a) -> base::Status {
      std::string line = p;
      for (const auto& x : a) line += " " + x;
      calls.push_back(line);
      // Removing the alias empties the address list even when `command_error` is set, which lets a
      // test script a command that fails although the address is gone. The adding command ends in
      // " alias" without the dash and does not match.
      if (line.ends_with("-alias")) addrs["en1"].clear();
      return command_error;
    };
    m.output = [this](const std::string& p, const std::vector<std::string>& a) -> base::Result<std::string> {
      // Only the first two arguments are recorded, so the reading commands scripted here must pass
      // at least two.
      calls.push_back(p + " " + a[0] + " " + a[1]);
      if (p == "/usr/sbin/netstat") return netstat;
      if (outputs.empty()) return std::string();
      // With two replies the reads yield entries 0, 1, 1 and so on. A single reply therefore lasts
      // through a polling loop of unknown length.
      return outputs[std::min(reads++, outputs.size() - 1)];
    };
    m.byName = [this](std::string_view n) -> base::Result<base::NetInterface> {
      auto it = ifaces.find(std::string(n));
      // The wrapped sentinel lets callers recognise a missing interface by identity, while the
      // message keeps the text that the tests compare.
      if (it == ifaces.end()) return base::WrapWithMessage(base::ErrNoSuchInterface(), "route ip+net: no such network interface");
      return it->second;
    };
    // An interface with no scripted addresses gets an empty list here, not an error.
    m.addrs = [this](const base::NetInterface& i) -> base::Result<std::vector<std::string>> { return addrs[i.name]; };
    m.withdraw = [this](const std::string& i, const std::vector<uint8_t>& hw, const base::IP& prefix,
                        const base::IP& dns) -> base::Status {
      withdrawn.push_back(i + " " + std::to_string(hw.size()) + " " + prefix.String() + " " + dns.String());
      return withdraw_error;
    };
    return m;
  }
};

// Native IPv6 needs both a global address on the upstream interface en0 and a default route
// through it. The first case has a fitting route but only link-local, fd00 and IPv4 addresses, so
// it must fail before netstat is run. The second has the address but routes through en1. The third
// adds a trailing column after the interface name, which must not hide the match.
TEST(IPv6Host, NativeAvailable) {
  struct Case {
    std::vector<std::string> addrs;
    std::string netstat;
    bool want;
    bool runs_netstat;
  } cases[] = {
      {{"fe80::1/64", "fd00::5/64", "192.168.1.2/24"}, "default fe80::1%en0 UGcg en0\n", false, false},
      {{"2001:db8::5/64"}, "default fe80::1%en1 UGcg en1\n", false, true},
      {{"2001:db8::5/64"}, "default fe80::1%en0 UGcg en0 3600\n", true, true},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.ifaces["en0"] = {1, "en0", {}};
    f.addrs["en0"] = c.addrs;
    f.netstat = c.netstat;
    auto got = f.Make().NativeAvailable();
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.netstat;
    // Address lookups are not recorded in `calls`, so a non-empty list means that netstat ran.
    EXPECT_EQ(!f.calls.empty(), c.runs_netstat);
  }
  // A failed lookup of the upstream interface comes back as an error and is not folded into "not
  // available".
  Fixture none;
  EXPECT_EQ(none.Make().NativeAvailable().error().Message(), "route ip+net: no such network interface");
}

TEST(IPv6Host, GatewayAddressState) {
  // The link-local line carries no tentative mark, so this also proves that another address being
  // ready does not make the gateway ready.
  const char* out = "inet6 fe80::1%en1 prefixlen 64 scopeid 0x5\n"
                    "inet6 fdfe:dcba:9878::1 prefixlen 64 tentative\n";
  EXPECT_EQ(gatewayAddressState(out, kGatewayAddress), std::make_pair(false, false));
  EXPECT_EQ(gatewayAddressState("inet6 fdfe:dcba:9878::1 prefixlen 64 duplicated\n", kGatewayAddress),
            std::make_pair(false, true));
  // Leading white space and a "%en1" scope suffix must not stop the address from matching.
  EXPECT_EQ(gatewayAddressState("\tinet6 fdfe:dcba:9878::1%en1 prefixlen 64\n", kGatewayAddress),
            std::make_pair(true, false));
  // An absent address gives the same pair as a tentative one: neither ready nor duplicated.
  EXPECT_EQ(gatewayAddressState("inet6 fe80::1%en1 prefixlen 64\n", kGatewayAddress), std::make_pair(false, false));
}

TEST(IPv6Host, CheckAndAddGateway) {
  Fixture f;
  f.ifaces["en1"] = {5, "en1", {2, 0, 0, 0, 0, 1}};
  f.addrs["en1"] = {"fe80::1/64"};
  Manager m = f.Make();
  EXPECT_TRUE(m.CheckGatewayAvailable());
  f.addrs["en1"].push_back("fdfe:dcba:9878::1/64");
  EXPECT_EQ(m.CheckGatewayAvailable().error().Message(),
            "downstream IPv6 gateway fdfe:dcba:9878::1 already exists on en1 without Nimbrel runtime ownership");

  f.calls.clear();
  // The first poll sees the address tentative and the second sees it ready, hence one alias
  // command followed by exactly two reads.
  f.outputs = {"inet6 fdfe:dcba:9878::1 prefixlen 64 tentative\n", "inet6 fdfe:dcba:9878::1 prefixlen 64\n"};
  EXPECT_TRUE(m.AddGateway(base::Background()));
  EXPECT_THAT(f.calls, ElementsAre("/sbin/ifconfig en1 inet6 fdfe:dcba:9878::1 prefixlen 64 alias",
                                   "/sbin/ifconfig en1 inet6", "/sbin/ifconfig en1 inet6"));

  f.calls.clear();
  f.reads = 0;
  // A duplicated address must end the wait with its own error instead of running into the time
  // limit.
  f.outputs = {"inet6 fdfe:dcba:9878::1 prefixlen 64 duplicated\n"};
  EXPECT_EQ(m.AddGateway(base::Background()).error().Message(),
            "downstream IPv6 gateway fdfe:dcba:9878::1 is duplicated on en1");
  EXPECT_EQ(f.calls.back(), "/sbin/ifconfig en1 inet6 fdfe:dcba:9878::1 -alias") << "the alias is removed again";
}

TEST(IPv6Host, AddGatewayGivesUpOnATentativeAddress) {
  // The limit is a process-wide variable, so it is put back at the end. The checks in between are
  // EXPECT, which carry on after a failure and so still reach the restoring line.
  auto saved = gatewayReadyLimit;
  gatewayReadyLimit = 200ms;
  Fixture f;
  f.ifaces["en1"] = {5, "en1", {}};
  f.addrs["en1"] = {"fdfe:dcba:9878::1/64"};
  // The lone reply repeats for as long as the wait polls, so only the 200 ms limit can end it.
  f.outputs = {"inet6 fdfe:dcba:9878::1 prefixlen 64 tentative\n"};
  f.command_error = {};
  Manager m = f.Make();
  EXPECT_EQ(m.AddGateway(base::Background()).error().Message(),
            "downstream IPv6 gateway fdfe:dcba:9878::1 remained tentative on en1 after 200ms");
  EXPECT_EQ(f.calls.back(), "/sbin/ifconfig en1 inet6 fdfe:dcba:9878::1 -alias");

  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  // A cancelled context must surface as its own error, not as the "remained tentative" text.
  EXPECT_EQ(m.AddGateway(ctx).error().Message(), "context canceled");
  gatewayReadyLimit = saved;
}

TEST(IPv6Host, RemoveGateway) {
  // Removal counts as done when the interface is missing, and no command may be run for it.
  Fixture gone;  // the interface no longer exists
  EXPECT_TRUE(gone.Make().RemoveGateway(base::Background()));
  EXPECT_TRUE(gone.calls.empty());

  Fixture f;
  f.ifaces["en1"] = {5, "en1", {}};
  f.addrs["en1"] = {"fe80::1/64"};
  EXPECT_TRUE(f.Make().RemoveGateway(base::Background()));
  EXPECT_TRUE(f.calls.empty()) << "an absent address needs no command";

  f.addrs["en1"] = {"fdfe:dcba:9878::1/64"};
  // The command reports failure, but the scripted runner has cleared the address by then.
  // RemoveGateway must judge by whether the address remains, not by the exit status alone.
  f.command_error = base::New("/sbin/ifconfig en1 inet6 fdfe:dcba:9878::1 -alias: exit status 1: busy");
  EXPECT_TRUE(f.Make().RemoveGateway(base::Background())) << "the address is gone after all";
}

TEST(IPv6Host, Withdraw) {
  Fixture f;
  f.ifaces["en1"] = {5, "en1", {2, 0, 0, 0, 0, 1}};
  f.addrs["en1"] = {"192.168.50.1/24", "fe80::abcd/64"};
  Manager m = f.Make();
  EXPECT_TRUE(m.Withdraw(base::Background()));
  // The link-local address is found behind an IPv4 one and passed on as the DNS server with its
  // "/64" removed; the 6 is the length of the hardware address.
  EXPECT_THAT(f.withdrawn, ElementsAre("en1 6 fdfe:dcba:9878:: fe80::abcd"));

  // An interface that is down makes the withdrawal unavailable, which callers treat as a notice;
  // the "message too long" error below must stay an ordinary failure.
  f.withdraw_error = base::Wrap(base::SyscallError("sendto", ENETDOWN), "send router lifetime zero on en1");
  base::Status down = m.Withdraw(base::Background());
  EXPECT_TRUE(base::Is(down.error(), ErrWithdrawalUnavailable()));
  EXPECT_EQ(down.error().Message(),
            "downstream IPv6 withdrawal unavailable on en1: send router lifetime zero on en1: sendto: network is down");
  f.withdraw_error = base::New("send router lifetime zero on en1: sendto: message too long");
  base::Status other = m.Withdraw(base::Background());
  EXPECT_FALSE(base::Is(other.error(), ErrWithdrawalUnavailable()));
  EXPECT_EQ(other.error().Message(), "send IPv6 router withdrawal: send router lifetime zero on en1: sendto: message too long");

  f.addrs["en1"] = {"192.168.50.1/24"};
  base::Status nolink = m.Withdraw(base::Background());
  EXPECT_TRUE(base::Is(nolink.error(), ErrWithdrawalUnavailable()));
  EXPECT_EQ(nolink.error().Message(),
            "downstream IPv6 withdrawal unavailable: interface en1 has no IPv6 link-local address for RDNSS withdrawal");

  Fixture missing;
  base::Status st = missing.Make().Withdraw(base::Background());
  EXPECT_TRUE(base::Is(st.error(), ErrWithdrawalUnavailable()));
  EXPECT_EQ(st.error().Message(), "downstream IPv6 withdrawal unavailable on en1: route ip+net: no such network interface");
}

TEST(IPv6Host, WithdrawalPayload) {
  auto p = routerWithdrawalPayload({2, 0, 0, 0, 0, 1}, *base::ParseIP("fdfe:dcba:9878::"), *base::ParseIP("fe80::1"));
  ASSERT_TRUE(p);
  // Starting from 80 zero bytes means that each byte not set below is checked to be zero too, the
  // zero lifetimes among them. The prefix begins at offset 40, and the DNS server address fe80::1
  // fills offsets 64 to 79.
  std::vector<uint8_t> want(80, 0);
  const uint8_t head[] = {134, 0, 0, 0, 64, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 2, 0, 0, 0, 0, 1, 3, 4, 64, 0xC0};
  std::copy(std::begin(head), std::end(head), want.begin());
  const uint8_t prefix[] = {0xfd, 0xfe, 0xdc, 0xba, 0x98, 0x78};
  std::copy(std::begin(prefix), std::end(prefix), want.begin() + 40);
  want[56] = 25;
  want[57] = 3;
  want[64] = 0xfe;
  want[65] = 0x80;
  want[79] = 1;
  EXPECT_EQ(*p, want);
  EXPECT_EQ(routerWithdrawalPayload(std::vector<uint8_t>(8, 1), {}, {}).error().Message(),
            "router advertisement requires a 6-byte Ethernet MAC");
  // The errno must be found through a wrapping error. ENETDOWN does not count as a missing
  // interface, although Withdraw reports it as unavailable.
  EXPECT_TRUE(interfaceMissing(base::Wrap(base::SyscallError("ioctl", ENXIO), "x")));
  EXPECT_FALSE(interfaceMissing(base::SyscallError("sendto", ENETDOWN)));
}

TEST(IPv6Host, RunFailureForm) {
  // The text proves that standard error is collected, that its final newline is trimmed and that
  // arguments are joined without quoting.
  auto st = run(base::Background(), "/bin/sh", {"-c", "echo nope >&2; exit 2"});
  EXPECT_EQ(st.error().Message(), "/bin/sh -c echo nope >&2; exit 2: exit status 2: nope");
}

}  // namespace
}  // namespace nimbrel::macosipv6
