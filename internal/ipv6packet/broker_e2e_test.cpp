// The broker end to end: a LAN device in its own network namespace pings a global address; the
// echo request crosses a veth pair into the gateway namespace, where the real nimbrel-network program
// relays it to the proxy core's packet listener (the stand-in proxy core in echo mode, or an echo peer
// in this process where a test needs to send the broker datagrams itself), and the reply comes back
// the same way. Needs root (network namespaces, raw sockets); skips otherwise.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netpacket/packet.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "internal/base/files.h"
#include "internal/base/netaddr.h"
#include "internal/ipv6packet/echo_peer.h"
#include "internal/ipv6packet/packet_device_linux.h"
#include "internal/ipv6packet/protocol.h"
#include "testing/textmatch/text_match.h"

extern char** environ;

namespace nimbrel::ipv6packet {
namespace {

using namespace std::chrono_literals;

struct CommandResult {
  int code;
  std::string output;
};

// The shell merges stderr into the output here, and the redirection binds to the last command of a
// compound line only. A code of -1 covers both a failed popen and a shell that did not exit by
// itself, so callers need only compare with 0.
CommandResult sh(const std::string& command) {
  CommandResult r{-1, ""};
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  int status = ::pclose(p);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// Polls about every 20 ms against the steady clock, so a wall-clock change cannot stretch or cut
// the wait. The extra check after the deadline counts a condition that came true during the last
// sleep.
bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

// Two network namespaces joined by a veth pair: "en0" on the gateway side, "eth0" on the device side.
class NamespacePair {
 public:
  NamespacePair() {
    // The process id keeps test processes running side by side from colliding. Fixtures within one
    // process share the names, so each must delete its namespaces before the next one is set up.
    std::string tag = std::to_string(::getpid());
    gw = "nbk" + tag + "gw";
    dev = "nbk" + tag + "dev";
  }
  // Results are ignored because a skipped test gets here without ever having created the
  // namespaces. Deleting them takes the veth pair along.
  ~NamespacePair() {
    sh("ip netns del " + gw);
    sh("ip netns del " + dev);
  }
  // Returns "" on success, otherwise the failing command with its output. It stops at the first
  // failure, as later steps build on earlier ones.
  std::string Setup() {
    // Both namespaces must exist before the veth pair can span them. With nodad the addresses are
    // usable at once instead of staying tentative during duplicate address detection, so the first
    // ping does not race it. The device's default route sends packets for 2001:db8::1 to en0's
    // MAC, which is where the broker picks them up.
    const std::vector<std::string> steps = {
        "ip netns add " + gw,
        "ip netns add " + dev,
        "ip -n " + gw + " link add en0 type veth peer name eth0 netns " + dev,
        "ip -n " + gw + " link set lo up",
        "ip -n " + dev + " link set lo up",
        // Room above the broker's 1500-byte MTU, so an oversized frame can reach it.
        "ip -n " + gw + " link set en0 mtu 1600 up",
        "ip -n " + dev + " link set eth0 mtu 1600 up",
        "ip -n " + gw + " addr add fdfe:dcba:9878::1/64 dev en0 nodad",
        "ip -n " + dev + " addr add fdfe:dcba:9878::10/64 dev eth0 nodad",
        "ip -n " + dev + " -6 route add default via fdfe:dcba:9878::1",
        // The gateway's own stack must neither forward nor answer the LAN's global traffic: the broker
        // carries it.
        "ip -n " + gw + " -6 route add blackhole default",
    };
    for (const auto& s : steps) {
      auto r = sh(s);
      if (r.code != 0) return s + ": " + r.output;
    }
    return "";
  }
  // Gives "" when the interface is missing or prints no address; parseMAC turns that into an empty
  // vector, which the caller's size check catches.
  std::string MAC(const std::string& ns, const std::string& iface) {
    auto r = sh("ip -n " + ns + " -br link show " + iface);
    if (auto m = textmatch::Search(r.output, "([0-9a-f]{2}(:[0-9a-f]{2}){5})")) return (*m)[1];
    return "";
  }
  std::string gw, dev;
};

pid_t spawn(const std::vector<std::string>& argv, const std::string& log) {
  posix_spawn_file_actions_t actions;
  // File actions run in the order they were added: descriptor 1 must be the log before it is
  // duplicated onto 2. Append mode keeps earlier output of the same log.
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // The pointers refer to the strings in argv, which outlive the spawn call; the list must end
  // with a null pointer.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawnp reports failure through its return value, so every failure is mapped to the -1
  // that callers test for. A bare name such as "ip" is looked up in PATH, while a name with a
  // slash is used as it stands.
  if (::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Sends raw Ethernet frames out of an interface of another network namespace.
bool injectFrames(const std::string& ns, const std::string& iface, const std::vector<std::vector<uint8_t>>& frames) {
  // Stays false on each early return in the thread below, so a failed namespace switch or socket
  // shows up as a failed injection.
  bool ok = false;
  // setns moves only the calling thread into the other namespace. A short-lived thread does it, so
  // the test's own thread stays where it was, and the join makes reading ok afterwards free of
  // races.
  std::thread([&] {
    int nsfd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (nsfd < 0 || ::setns(nsfd, CLONE_NEWNET) != 0) return;
    ::close(nsfd);
    int fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    sockaddr_ll sll{};
    sll.sll_family = AF_PACKET;
    // Interface indexes belong to a namespace, so this lookup has to come after setns. An unknown
    // name gives 0, which the check on ok below turns into a failure.
    sll.sll_ifindex = static_cast<int>(::if_nametoindex(iface.c_str()));
    sll.sll_halen = 6;
    ok = sll.sll_ifindex > 0;
    for (const auto& f : frames) {
      // A raw packet socket sends the bytes as given, Ethernet header included, which is what lets
      // a test forge the source MAC. One failed send marks the whole call as failed, but the
      // remaining frames still go out.
      if (::sendto(fd, f.data(), f.size(), 0, reinterpret_cast<sockaddr*>(&sll), sizeof sll) !=
          static_cast<ssize_t>(f.size())) {
        ok = false;
      }
    }
    ::close(fd);
  }).join();
  return ok;
}

// Each step of 3 skips two hex digits and a colon: "02:de:ad:be:ef:01" has 17 characters, so i
// runs 0, 3, up to 15 and yields six bytes. Empty text yields an empty vector.
std::vector<uint8_t> parseMAC(const std::string& text) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < text.size(); i += 3) out.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
  return out;
}

// Builds an Ethernet frame of the given total size, header included, padded with zeros. From 54
// bytes up (14 Ethernet plus 40 IPv6) it also gets an IPv6 header, and then both addresses must be
// valid literals because the parse results are dereferenced unchecked. Below that they are not
// looked at, so "" will do.
std::vector<uint8_t> frame(const std::vector<uint8_t>& dst, const std::vector<uint8_t>& src, const char* from,
                           const char* to, size_t bytes) {
  std::vector<uint8_t> f(dst);
  f.insert(f.end(), src.begin(), src.end());
  f.push_back(0x86);
  f.push_back(0xDD);
  f.resize(std::max<size_t>(bytes, 14), 0);
  if (bytes >= 54) {
    f[14] = 0x60;
    // The payload length is big-endian and excludes both headers: a 200-byte frame gives 146,
    // stored as 0x00 0x92.
    f[18] = static_cast<uint8_t>((bytes - 54) >> 8);
    f[19] = static_cast<uint8_t>(bytes - 54);
    // 59 means no next header, so the zero payload need not form a valid upper-layer packet.
    f[20] = 59;
    f[21] = 64;
    auto s = base::ParseIP(from)->bytes, d = base::ParseIP(to)->bytes;
    std::copy(s.begin(), s.end(), f.begin() + 22);
    std::copy(d.begin(), d.end(), f.begin() + 38);
  }
  return f;
}

// A counter of the broker's closing log line.
uint64_t counter(const std::string& log, const std::string& name) {
  // The line is written as the broker stops, so this gives 0 for a broker that is still running or
  // was killed, just as for a name that is absent.
  size_t at = log.find("Nimbrel IPv6 packet broker stopped");
  if (at == std::string::npos) return 0;
  std::string line = log.substr(at, log.find('\n', at) - at);
  // The leading space makes the name match only at the start of a field, not as the tail of a
  // longer one.
  auto m = textmatch::Search(line, " " + name + "=([0-9]+)");
  if (!m) return 0;
  return std::stoull((*m)[1]);
}

// Gives each test a fresh namespace pair and scratch folder, and kills a broker the test left
// behind. A test that reaps the broker itself must set broker_ back to -1.
class BrokerE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    // googletest runs TearDown even after a skip or a fatal failure here, so TearDown has to cope
    // with members that were never set.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    if (sh("ip -V").code != 0 || sh("ping -V").code != 0) GTEST_SKIP() << "needs ip and ping";
    const char* bin_dir = std::getenv("NIMBREL_BINARY_DIR");
    ASSERT_NE(bin_dir, nullptr) << "run through ctest";
    binary_ = std::string(bin_dir) + "/cmd/nimbrel-network/nimbrel-network";
    ASSERT_TRUE(std::filesystem::exists(binary_)) << binary_;
    char tmpl[] = "/tmp/nbk-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::string failed = ns_.Setup();
    ASSERT_EQ(failed, "");
  }
  void TearDown() override {
    // The guard matters: kill with pid -1 would signal every process root can reach. The broker is
    // gone before the fixture's members are destroyed, so its namespace is deleted only
    // afterwards.
    if (broker_ > 0) {
      ::kill(broker_, SIGKILL);
      ::waitpid(broker_, nullptr, 0);
    }
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  NamespacePair ns_;
  std::string binary_;
  std::string dir_;
  pid_t broker_ = -1;
};

TEST_F(BrokerE2ETest, PingCrossesTheBrokerAndTheBrokerStopsCleanly) {
  const std::string sock = dir_ + "/runtime/ipv6-packet.sock";
  const std::string ready = dir_ + "/runtime/ipv6-packet.ready";
  const std::string log = dir_ + "/ipv6-packet.log";
  ASSERT_TRUE(base::MkdirAll(dir_ + "/runtime", 0755).ok());
  // The peer listens first because the broker does not report ready without a listener. Sockets
  // bound to a path are reached through the file system, so the broker can talk to this process
  // from another network namespace.
  auto peer = EchoPeer::Listen(sock);
  ASSERT_TRUE(peer.ok()) << peer.error().Message();

  // "ip netns exec" replaces itself with the command, so this pid becomes the broker's own and
  // signals and exit status need no detour.
  broker_ = spawn({"ip", "netns", "exec", ns_.gw, binary_, "ipv6-packet", "--interface", "en0", "--socket", sock,
                   "--ready-file", ready, "--mtu", "1500"},
                  log);
  ASSERT_GT(broker_, 0);
  ASSERT_TRUE(waitFor([&] { return base::FileExists(ready); }, 5s)) << base::ReadFile(log).value_or("");
  EXPECT_EQ(base::ReadFile(ready).value_or(""), "ready\n");
  EXPECT_TRUE(waitFor([&] { return (*peer)->Hellos() >= 1; }, 2s));

  auto ping = sh("ip netns exec " + ns_.dev + " ping -6 -c 3 -i 0.2 -W 3 2001:db8::1");
  EXPECT_EQ(ping.code, 0) << ping.output << base::ReadFile(log).value_or("");
  EXPECT_NE(ping.output.find("3 received"), std::string::npos) << ping.output;
  EXPECT_GE((*peer)->Answered(), 3u);

  // Malformed and forged traffic is dropped and the broker keeps relaying.
  auto gw_mac = parseMAC(ns_.MAC(ns_.gw, "en0"));
  ASSERT_EQ(gw_mac.size(), 6u);
  const std::vector<uint8_t> forged{0x02, 0xde, 0xad, 0xbe, 0xef, 0x01};
  // Only the 200-byte frame is meant to reach the neighbour table's conflict check: it is well
  // formed, but ::10 already belongs to the real device's MAC. The 1515-byte frame carries 1501
  // bytes behind its Ethernet header, one more than the MTU.
  std::vector<std::vector<uint8_t>> bad_frames = {
      frame(gw_mac, forged, "", "", 20),                                          // no IPv6 header
      frame(gw_mac, forged, "", "", 53),                                          // one byte short
      frame(gw_mac, forged, "fdfe:dcba:9878::10", "2001:db8::1", 200),            // forged MAC for a known address
      frame(gw_mac, forged, "fdfe:dcba:9878::10", "2001:db8::1", 1515),           // over the MTU
      frame(gw_mac, forged, "2001:db8:bad::1", "2001:db8::1", 100),               // source outside the LAN prefix
  };
  // The address ::77 lies in the LAN prefix and has not been seen before, so the version nibble of
  // 4 under an IPv6 EtherType is what must get this frame dropped.
  auto version4 = frame(gw_mac, forged, "fdfe:dcba:9878::77", "2001:db8::1", 100);
  version4[14] = 0x45;
  bad_frames.push_back(version4);
  ASSERT_TRUE(injectFrames(ns_.dev, "eth0", bad_frames));
  const std::string broker_sock = sock + ".broker";
  // Apart from the empty and the three-byte ones, these vary a single 12-byte form in one place
  // each: the first, fifth or sixth byte, or one extra byte at the end.
  std::vector<std::vector<uint8_t>> bad_datagrams = {
      {},
      {'N', 'V', '6'},
      {'X', 'V', '6', 'P', 1, 3, 0, 0, 0, 0, 0, 0},
      {'N', 'V', '6', 'P', 9, 3, 0, 0, 0, 0, 0, 0},
      {'N', 'V', '6', 'P', 1, 7, 0, 0, 0, 0, 0, 0},
      {'N', 'V', '6', 'P', 1, 3, 0, 0, 0, 0, 0, 0, 0x60},
  };
  for (const auto& d : bad_datagrams) EXPECT_TRUE((*peer)->Send(broker_sock, d).ok());
  // 1452 data bytes plus 8 of ICMPv6 and 40 of IPv6 make exactly 1500, so this also checks that a
  // packet of full MTU size passes. It succeeds only if the forged frame did not take over the
  // device's entry.
  auto again = sh("ip netns exec " + ns_.dev + " ping -6 -c 2 -i 0.2 -W 3 -s 1452 2001:db8::1");
  EXPECT_EQ(again.code, 0) << again.output;
  EXPECT_NE(again.output.find("2 received"), std::string::npos) << again.output;

  // A termination signal ends the broker with status 0 and takes its socket and ready file along.
  ASSERT_EQ(::kill(broker_, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(broker_, &status, 0), broker_);
  broker_ = -1;
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(base::FileExists(ready));
  EXPECT_FALSE(base::FileExists(broker_sock));
  EXPECT_TRUE(base::FileExists(sock)) << "the core's socket belongs to the core";

  // Read only after waitpid, since the counters come in the broker's closing line.
  std::string text = base::ReadFile(log).value_or("");
  EXPECT_NE(text.find("Nimbrel IPv6 packet broker attaching to en0"), std::string::npos) << text;
  EXPECT_NE(text.find("Nimbrel IPv6 packet ingress accepted=1 source=fdfe:dcba:9878::10"), std::string::npos) << text;
  EXPECT_NE(text.find("Nimbrel IPv6 packet egress written=1 destination=fdfe:dcba:9878::10"), std::string::npos)
      << text;
  // Lower bounds, because the kernels' own traffic on the link, such as neighbour discovery, may
  // be counted as dropped too.
  EXPECT_GE(counter(text, "dropped-frames"), bad_frames.size()) << text;
  EXPECT_GE(counter(text, "dropped-datagrams"), bad_datagrams.size()) << text;
  // Three pings and then two make exactly five each way; a higher number would mean that a bad
  // frame or datagram got through.
  EXPECT_EQ(counter(text, "accepted"), 5u) << text;
  EXPECT_EQ(counter(text, "written"), 5u) << text;
  EXPECT_EQ(counter(text, "neighbor-conflicts"), 1u) << text;
}

TEST_F(BrokerE2ETest, PingThroughTheStandInCore) {
  const std::string core_binary = std::string(std::getenv("NIMBREL_BINARY_DIR")) + "/testing/stubcore/mihomo";
  if (!std::filesystem::exists(core_binary)) GTEST_SKIP() << "stand-in core not built: " << core_binary;
  const std::string sock = dir_ + "/ipv6-packet.sock";
  const std::string ready = dir_ + "/ipv6-packet.ready";
  const std::string core_log = dir_ + "/mihomo.log";
  ASSERT_TRUE(base::WriteFileAtomic(dir_ + "/config.yaml",
                                    "listeners:\n  - {name: nimbrel-ipv6, type: nimbrel-packet, socket: \"" + sock +
                                        "\", mtu: 1500}\n",
                                    0640)
                  .ok());
  pid_t core = spawn({core_binary, "-d", dir_, "-f", dir_ + "/config.yaml"}, core_log);
  ASSERT_GT(core, 0);
  // Each failed ASSERT returns from the test body, so a destructor is what ends the core on every
  // path, before TearDown removes the folder it works in.
  struct Reap {
    pid_t pid;
    ~Reap() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{core};
  ASSERT_TRUE(waitFor([&] { return base::ReadFile(core_log).value_or("").find("Nimbrel packet listener ready: ") !=
                                   std::string::npos; },
                      5s))
      << base::ReadFile(core_log).value_or("");

  const std::string log = dir_ + "/ipv6-packet.log";
  // Leaves out --mtu, unlike the first test, so the broker runs with its default.
  broker_ = spawn({"ip", "netns", "exec", ns_.gw, binary_, "ipv6-packet", "--interface", "en0", "--socket", sock,
                   "--ready-file", ready},
                  log);
  ASSERT_GT(broker_, 0);
  ASSERT_TRUE(waitFor([&] { return base::FileExists(ready); }, 5s)) << base::ReadFile(log).value_or("");
  auto ping = sh("ip netns exec " + ns_.dev + " ping -6 -c 3 -i 0.2 -W 3 2001:db8::1");
  EXPECT_EQ(ping.code, 0) << ping.output << base::ReadFile(log).value_or("");
  EXPECT_NE(ping.output.find("3 received"), std::string::npos) << ping.output;

  ASSERT_EQ(::kill(broker_, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(broker_, &status, 0), broker_);
  broker_ = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(base::FileExists(ready));
  EXPECT_FALSE(base::FileExists(sock + ".broker"));
}

TEST_F(BrokerE2ETest, WaitsForTheCoreListenerBeforeBecomingReady) {
  const std::string sock = dir_ + "/ipv6-packet.sock";
  const std::string ready = dir_ + "/ipv6-packet.ready";
  const std::string log = dir_ + "/ipv6-packet.log";
  broker_ = spawn({"ip", "netns", "exec", ns_.gw, binary_, "ipv6-packet", "--interface", "en0", "--socket", sock,
                   "--ready-file", ready},
                  log);
  ASSERT_GT(broker_, 0);
  // The broker binds its own socket before it looks for the core, so this file shows that it is up
  // and waiting. Without this step the missing ready file below could just mean a slow start.
  ASSERT_TRUE(waitFor([&] { return base::FileExists(sock + ".broker"); }, 5s)) << base::ReadFile(log).value_or("");
  // Gives a wrongly early ready file time to appear; the check after it would prove little if made
  // at once.
  std::this_thread::sleep_for(400ms);
  EXPECT_FALSE(base::FileExists(ready));
  auto peer = EchoPeer::Listen(sock);
  ASSERT_TRUE(peer.ok());
  EXPECT_TRUE(waitFor([&] { return base::FileExists(ready); }, 3s));

  // An interrupt stops it just as cleanly.
  ASSERT_EQ(::kill(broker_, SIGINT), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(broker_, &status, 0), broker_);
  broker_ = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(base::FileExists(ready));
  EXPECT_FALSE(base::FileExists(sock + ".broker"));
}

TEST(PacketSocketDeviceTest, RefusesInterfacesThatAreNotEthernet) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for packet sockets";
  auto lo = openLinuxPacketDevice("lo", 1500);
  ASSERT_FALSE(lo.ok());
  EXPECT_EQ(lo.error().Message(), "interface lo link type is 772, expected Ethernet");
  // The name has 13 characters, within Linux's limit of 15, so the error comes from the missing
  // device and not from an overlong name.
  auto missing = openLinuxPacketDevice("nimbrel-none0", 1500);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "attach packet socket to nimbrel-none0: no such device");
}

}  // namespace
}  // namespace nimbrel::ipv6packet
