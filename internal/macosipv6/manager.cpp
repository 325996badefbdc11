/*
 * Puts the downstream IPv6 gateway address on the LAN interface and takes it off again with
 * ifconfig, judges whether the upstream has native IPv6, and multicasts advertisements that
 * withdraw the router, prefix and DNS server. System access goes through function members of
 * Manager, which New fills with the real implementations. Whether the address is present is read
 * from the interface every time, not remembered. A vanished interface counts as success when
 * removing the address, while Withdraw reports it as ErrWithdrawalUnavailable, so callers can tell
 * it from a real failure.
 */
#include "internal/macosipv6/manager.h"

#include <net/if.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/base/text.h"
#include "internal/process/command.h"

namespace nimbrel::macosipv6 {
namespace {

using base::Error;
using base::Errorf;
using base::Result;
using base::Status;
using namespace std::chrono_literals;

constexpr const char* kIfconfig = "/sbin/ifconfig";
constexpr const char* kNetstat = "/usr/sbin/netstat";

// Strips the prefix length and, if asked, the zone: "fe80::1%en0/64" becomes "fe80::1%en0" and
// then "fe80::1". Text that is no address gives an empty result.
std::optional<base::IP> ParseCut(std::string_view text, bool cut_zone) {
  if (size_t slash = text.find('/'); slash != std::string_view::npos) text = text.substr(0, slash);
  if (cut_zone) {
    if (size_t pct = text.find('%'); pct != std::string_view::npos) text = text.substr(0, pct);
  }
  return base::ParseIP(text);
}

// Carries both the sentinel and the cause, so a caller can test for either.
Error Unavailable(std::string_view iface, const Error& cause) {
  return base::Error::Make(fmt::format("{} on {}: {}", ErrWithdrawalUnavailable().Message(), iface, cause.Message()),
                           {ErrWithdrawalUnavailable(), cause});
}

// Closes the descriptor on every return path of sendRouterWithdrawal.
struct Socket {
  int fd = -1;
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::chrono::milliseconds gatewayReadyLimit = 5s;

// Built on first call, so it is ready even for code that runs during static initialization.
const Error& ErrWithdrawalUnavailable() {
  static const Error kErr = base::New("downstream IPv6 withdrawal unavailable");
  return kErr;
}

// Both output streams go into one string, so a failure message ends with what the tool printed.
// The original error stays wrapped inside, which interfaceMissing needs when it looks for an
// errno.
Status run(const base::Context& ctx, const std::string& program, const std::vector<std::string>& args) {
  std::string output;
  process::Exec exec{program, args, {}, &output, &output};
  Status st = process::RunExec(ctx, exec);
  if (st) return {};
  std::string joined;
  for (size_t i = 0; i < args.size(); ++i) joined += (i ? " " : "") + args[i];
  return base::WrapWithMessage(
      st.error(), fmt::format("{} {}: {}: {}", program, joined, st.error().Message(), base::TrimSpace(output)));
}

bool interfaceMissing(const Error& err) {
  return base::HasErrno(err, ENODEV) || base::HasErrno(err, ENXIO) || base::Is(err, base::ErrNoSuchInterface());
}

// The interface is normally the last column, but netstat can print an expiry after it, so the last
// two fields are tried. The minimum of four fields also keeps that indexing in bounds.
bool hasDefaultRouteOnInterface(std::string_view output, std::string_view name) {
  for (const std::string& line : base::SplitLines(output)) {
    auto f = base::Fields(line);
    if (f.size() < 4 || (f[0] != "default" && f[0] != "::/0")) continue;
    if (f[f.size() - 1] == name || f[f.size() - 2] == name) return true;
  }
  return false;
}

// Returns (ready, duplicated). Both are false when the address is tentative and also when it is
// not listed, so waitGatewayReady keeps polling in either case.
std::pair<bool, bool> gatewayAddressState(std::string_view output, std::string_view target) {
  for (const std::string& line : base::SplitLines(output)) {
    auto f = base::Fields(line);
    if (f.size() < 2 || f[0] != "inet6") continue;
    // Without a zone, find returns npos and substr keeps the whole field. The comparison is
    // textual, so target must be spelled the way ifconfig prints it.
    std::string_view addr = f[1].substr(0, f[1].find('%'));
    if (addr != target) continue;
    for (size_t i = 2; i < f.size(); ++i) {
      if (f[i] == "tentative") return {false, false};
      if (f[i] == "duplicated") return {false, true};
    }
    return {true, false};
  }
  return {false, false};
}

// Lays out a 16-byte header followed by three options at offsets 16, 24 and 56. Option lengths
// count units of 8 bytes, so 1, 4 and 3 mean 8, 32 and 24 bytes, ending at byte 80. Moving an
// option means changing its offsets and the total size together.
Result<std::vector<uint8_t>> routerWithdrawalPayload(const std::vector<uint8_t>& hw, const base::IP& prefix,
                                                     const base::IP& dns) {
  if (hw.size() != 6) return base::New("router advertisement requires a 6-byte Ethernet MAC");
  std::vector<uint8_t> p(kRouterWithdrawalSize, 0);
  p[0] = 134;  // router advertisement; checksum, flags, lifetimes and timers stay zero
  p[4] = 64;
  p[16] = 1;  // source link-layer address
  p[17] = 1;
  std::copy(hw.begin(), hw.end(), p.begin() + 18);
  p[24] = 3;  // prefix information
  p[25] = 4;
  p[26] = 64;
  // The on-link and autonomous flags make the zero lifetimes apply to both uses of the prefix.
  p[27] = 0xC0;
  std::copy(prefix.bytes.begin(), prefix.bytes.end(), p.begin() + 40);
  p[56] = 25;  // recursive DNS server
  p[57] = 3;
  // The lifetime at bytes 60 to 63 stays zero, which tells hosts to stop using this DNS server.
  std::copy(dns.bytes.begin(), dns.bytes.end(), p.begin() + 64);
  return p;
}

// The payload is built first, so a bad MAC fails before any socket is opened.
Status sendRouterWithdrawal(const std::string& iface, const std::vector<uint8_t>& hw, const base::IP& prefix,
                            const base::IP& dns) {
  auto payload = routerWithdrawalPayload(hw, prefix, dns);
  if (!payload) return payload.error();
  auto found = base::InterfaceByName(iface);
  if (!found) return found.error();
  Socket sock;
  sock.fd = ::socket(AF_INET6, SOCK_RAW, IPPROTO_ICMPV6);
  if (sock.fd < 0) return base::SyscallError("socket", errno);
  unsigned index = static_cast<unsigned>(found->index);
  // Hosts discard router advertisements whose hop limit is not 255, and the multicast default is
  // 1.
  int hops = 255;
  if (::setsockopt(sock.fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof index) != 0 ||
      ::setsockopt(sock.fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof hops) != 0 ||
      ::setsockopt(sock.fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &hops, sizeof hops) != 0) {
    return base::SyscallError("setsockopt", errno);
  }
#if defined(__APPLE__)
  // Linux always fills in ICMPv6 checksums and refuses this option on ICMPv6 sockets; the Mac needs it.
  int offset = 2;
  // The checksum field sits at byte 2 of the ICMPv6 message.
  if (::setsockopt(sock.fd, IPPROTO_IPV6, IPV6_CHECKSUM, &offset, sizeof offset) != 0) {
    return base::SyscallError("setsockopt", errno);
  }
#endif
  sockaddr_in6 dst{};
  dst.sin6_family = AF_INET6;
  auto all_nodes = base::ParseIP("ff02::1");
  std::memcpy(&dst.sin6_addr, all_nodes->bytes.data(), 16);
  // ff02::1 exists on every link, so the scope names the one that is meant.
  dst.sin6_scope_id = index;
  // Multicast is not acknowledged, so repeats cover a lost packet. The first failed send ends the
  // loop with an error.
  for (int i = 0; i < 3; ++i) {
    if (::sendto(sock.fd, payload->data(), payload->size(), 0, reinterpret_cast<sockaddr*>(&dst), sizeof dst) < 0) {
      return base::Wrap(base::SyscallError("sendto", errno), fmt::format("send router lifetime zero on {}", iface));
    }
  }
  return {};
}

Manager New(const config::Config& cfg) {
  Manager m;
  m.cfg = cfg;
  m.runCommand = run;
  m.output = [](const std::string& program, const std::vector<std::string>& args) { return process::Output(program, args); };
  m.byName = [](std::string_view name) { return base::InterfaceByName(name); };
  m.addrs = [](const base::NetInterface& iface) { return base::InterfaceAddrs(iface); };
  m.withdraw = sendRouterWithdrawal;
  return m;
}

// An empty function member falls back to the real implementation, here and in the three wrappers
// below. Only withdraw has no fallback; Withdraw returns an error without it.
Status Manager::command(const base::Context& ctx, const std::string& program, const std::vector<std::string>& args) const {
  return runCommand ? runCommand(ctx, program, args) : run(ctx, program, args);
}

Result<std::string> Manager::readOutput(const std::string& program, const std::vector<std::string>& args) const {
  return output ? output(program, args) : process::Output(program, args);
}

Result<base::NetInterface> Manager::lookup(std::string_view name) const {
  return byName ? byName(name) : base::InterfaceByName(name);
}

Result<std::vector<std::string>> Manager::listAddrs(const base::NetInterface& iface) const {
  return addrs ? addrs(iface) : base::InterfaceAddrs(iface);
}

// Needs both a global, non-private IPv6 address and an IPv6 default route on the upstream
// interface. The first such address settles the matter: the route answer does not depend on which
// address it was, so netstat runs at most once.
Result<bool> Manager::NativeAvailable() const {
  auto iface = lookup(cfg.Gateway.UpstreamInterface);
  if (!iface) return iface.error();
  auto list = listAddrs(*iface);
  if (!list) return list.error();
  for (const auto& a : *list) {
    auto ip = ParseCut(a, false);
    if (!ip || ip->IsV4()) continue;
    bool global = !ip->IsUnspecified() && !ip->IsLoopback() && ip->bytes[0] != 0xff && !ip->IsLinkLocalUnicast();
    if (!global || ip->IsPrivate()) continue;
    auto out = readOutput(kNetstat, {"-rn", "-f", "inet6"});
    if (!out) return out.error();
    return hasDefaultRouteOnInterface(*out, iface->name);
  }
  return false;
}

// Compares parsed addresses, so different spellings of the same address match. An entry that
// cannot be parsed is empty and does not match.
Result<bool> Manager::gatewayAddressPresent() const {
  auto iface = lookup(cfg.Gateway.Interface);
  if (!iface) return iface.error();
  auto list = listAddrs(*iface);
  if (!list) return list.error();
  auto want = base::ParseIP(kGatewayAddress);
  for (const auto& a : *list) {
    if (ParseCut(a, true) == want) return true;
  }
  return false;
}

// Call this before AddGateway; afterwards it refuses the address just added.
Status Manager::CheckGatewayAvailable() const {
  auto present = gatewayAddressPresent();
  if (!present) return present.error();
  if (*present) {
    return Errorf("downstream IPv6 gateway {} already exists on {} without Nimbrel runtime ownership", kGatewayAddress,
                  cfg.Gateway.Interface);
  }
  return {};
}

// A new address stays tentative while duplicate address detection runs. The state is read before
// the deadline is tested, so the address is inspected at least once even with a limit of zero.
Status Manager::waitGatewayReady(const base::Context& ctx) const {
  const auto deadline = base::Clock::now() + gatewayReadyLimit;
  const std::string& lan = cfg.Gateway.Interface;
  for (;;) {
    auto out = readOutput(kIfconfig, {lan, "inet6"});
    if (!out) return base::Wrap(out.error(), "inspect downstream IPv6 gateway readiness");
    auto [ready, duplicated] = gatewayAddressState(*out, kGatewayAddress);
    if (duplicated) return Errorf("downstream IPv6 gateway {} is duplicated on {}", kGatewayAddress, lan);
    if (ready) return {};
    auto left = deadline - base::Clock::now();
    if (left <= base::Clock::duration::zero()) {
      return Errorf("downstream IPv6 gateway {} remained tentative on {} after {}", kGatewayAddress, lan,
                    base::FormatDuration(gatewayReadyLimit));
    }
    // The sleep never runs past the deadline, and a cancelled context ends the wait with its
    // error.
    if (Error e = ctx.Sleep(std::min<base::Clock::duration>(50ms, left))) return e;
  }
}

Status Manager::AddGateway(const base::Context& ctx) const {
  const std::string& lan = cfg.Gateway.Interface;
  if (Status st = command(ctx, kIfconfig, {lan, "inet6", kGatewayAddress, "prefixlen", "64", "alias"}); !st) return st;
  Status wait = waitGatewayReady(ctx);
  if (wait) return {};
  // The wait may have failed because ctx was cancelled, which would stop the clean-up too. The
  // rollback therefore runs detached from that cancellation, with two seconds of its own.
  auto [fresh, cancel] = base::WithTimeout(base::WithoutCancel(ctx), 2s);
  Status removed = RemoveGateway(fresh);
  cancel();
  return base::Join({wait.error(), removed.error()});
}

// Can be repeated: an address or interface that is already gone counts as removed.
Status Manager::RemoveGateway(const base::Context& ctx) const {
  auto present = gatewayAddressPresent();
  if (!present) return interfaceMissing(present.error()) ? Status() : Status(present.error());
  if (!*present) return {};
  const std::string& lan = cfg.Gateway.Interface;
  Status st = command(ctx, kIfconfig, {lan, "inet6", kGatewayAddress, "-alias"});
  if (st) return {};
  // The address may have vanished between the first look and the command, so a failed command is
  // judged by the state it left. Its error is returned only if the address is still there.
  auto again = gatewayAddressPresent();
  if (!again) {
    if (interfaceMissing(again.error())) return {};
    return base::Join({st.error(), again.error()});
  }
  if (!*again) return {};
  return st;
}

// Returns the first link-local address, with its zone cut off because the advertisement has room
// for only 16 address bytes.
Result<base::IP> Manager::linkLocalAddress(const base::NetInterface& iface) const {
  auto list = listAddrs(iface);
  if (!list) return list.error();
  for (const auto& a : *list) {
    auto ip = ParseCut(a, true);
    if (ip && !ip->IsV4() && ip->IsLinkLocalUnicast()) return *ip;
  }
  return base::Error::Make(fmt::format("{}: interface {} has no IPv6 link-local address for RDNSS withdrawal",
                                       ErrWithdrawalUnavailable().Message(), iface.name),
                           {ErrWithdrawalUnavailable()});
}

// Needs the interface to be present with a link-local address, so it has to run before either is
// taken away.
Status Manager::Withdraw(const base::Context& ctx) const {
  auto iface = lookup(cfg.Gateway.Interface);
  if (!iface) {
    if (interfaceMissing(iface.error())) return Unavailable(cfg.Gateway.Interface, iface.error());
    return iface.error();
  }
  auto dns = linkLocalAddress(*iface);
  if (!dns) {
    if (interfaceMissing(dns.error())) return Unavailable(iface->name, dns.error());
    return dns.error();
  }
  if (!withdraw) return base::New("send IPv6 router withdrawal: no sender configured");
  auto prefix = base::ParseCIDR(kGatewayPrefix);
  Status sent = withdraw(iface->name, iface->hardware_addr, prefix->Network(), *dns);
  if (!sent) {
    const Error& e = sent.error();
    // These errors mean the link or its address went away while sending, so they count as
    // unavailable like a missing interface.
    if (interfaceMissing(e) || base::HasErrno(e, ENETDOWN) || base::HasErrno(e, ENETUNREACH) ||
        base::HasErrno(e, EHOSTUNREACH) || base::HasErrno(e, EADDRNOTAVAIL)) {
      return Unavailable(iface->name, e);
    }
    return base::Wrap(e, "send IPv6 router withdrawal");
  }
  // Leaves the advertisements a moment to go out before the caller carries on. If ctx is cancelled
  // here, its error is returned although they have already been handed to the kernel.
  if (Error e = ctx.Sleep(200ms)) return e;
  return {};
}

}  // namespace nimbrel::macosipv6
