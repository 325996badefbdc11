/*
 * Gets a test program into the rig and supplies network probes to use once there. RunTestsInRig
 * may replace the process through the rig script before GoogleTest starts. TCPOpens, DNSAnswers
 * and Exchange share one path: InNetns runs the probe on a thread in the requested namespace,
 * Connect opens a socket there, and Talk sends and reads for the two that exchange data. One
 * deadline covers connecting and reading together. A namespace that can't be entered or a
 * connection that doesn't open comes back as false or an empty string.
 */
#include "testing/rig/rig_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include <gmock/gmock.h>

namespace nimbrel::rig {

bool InRig() {
  const char* flag = std::getenv("NIMBREL_RIG");
  if (!flag || std::strcmp(flag, "1") != 0) return false;
  std::error_code ec;
  // On a host where sysctl is a regular file or absent, read_symlink sets ec and the answer is
  // false. Just the last path component is compared, so the link may point into any directory.
  auto target = std::filesystem::read_symlink("/usr/sbin/sysctl", ec);
  return !ec && target.filename() == "simmac";
}

std::string DeviceNetns() {
  const char* ns = std::getenv("NIMBREL_RIG_DEVICE_NETNS");
  return ns ? ns : "";
}

std::string SimmacBinary() { return SIMMAC_BIN; }

namespace {

// Runs `f` on a thread inside network namespace `ns` ("" for this one) and gives its result; the
// default value when the namespace cannot be entered.
template <class F>
auto InNetns(const std::string& ns, F f) {
  // Value-initialised, so a namespace that can't be entered reads as false or "", the same as a
  // failed probe.
  decltype(f()) out{};
  // setns moves just the calling thread, so a separate thread leaves the caller in its own
  // namespace. The join comes before the return, which keeps the by-reference captures alive while
  // `f` runs.
  std::thread([&] {
    if (!ns.empty()) {
      int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
      bool entered = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
      if (fd >= 0) ::close(fd);
      if (!entered) return;
    }
    out = f();
  }).join();
  return out;
}

// A socket connected to ip:port within the time left until `deadline`, or -1.
int Connect(int type, const std::string& ip, int port, std::chrono::steady_clock::time_point deadline) {
  // Non-blocking, so a TCP connect returns at once with EINPROGRESS and the poll below bounds the
  // wait. A UDP connect just records the peer and sends nothing.
  int fd = ::socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
  bool open = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  if (!open && errno == EINPROGRESS) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    // A negative timeout would make poll wait forever, hence the check on `left` first. A refused
    // connection also polls as ready, so SO_ERROR decides whether it really opened.
    open = left.count() > 0 && ::poll(&p, 1, static_cast<int>(left.count())) == 1 &&
           ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
  }
  if (!open) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends `request`, then reads until `until` has come ("": anything), the peer closes or the deadline
// passes.
std::string Talk(int fd, const std::string& request, const std::string& until,
                 std::chrono::steady_clock::time_point deadline) {
  std::string got;
  // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
  // would kill the test program.
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return got;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) break;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
    // Searches everything read so far, so a marker split across two reads is still found. Bytes
    // that arrived after the marker in the same read stay in the result.
    if (until.empty() || got.find(until) != std::string::npos) break;
  }
  return got;
}

}  // namespace

TCPListener::TCPListener(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  int one = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  // The address is left zero, which means every local address. On failure fd_ becomes -1, which
  // port() and the destructor check.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd_, 16) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

TCPListener::~TCPListener() {
  if (fd_ >= 0) ::close(fd_);
}

int TCPListener::port() const {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  // Asks the kernel, because with port 0 the number is chosen at bind time.
  if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
  return ntohs(sa.sin_port);
}

bool TCPOpens(const std::string& netns, const std::string& ip, int port, std::chrono::milliseconds limit) {
  return InNetns(netns, [&] {
    int fd = Connect(SOCK_STREAM, ip, port, std::chrono::steady_clock::now() + limit);
    if (fd >= 0) ::close(fd);
    return fd >= 0;
  });
}

bool DNSAnswers(const std::string& netns, const std::string& ip, int port, std::chrono::milliseconds limit) {
  static const char kQuery[] = {0x4e, 0x42, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 7,
                                'e',  'x',  'a',  'm',  'p',  'l',  'e',  3,    'c',  'o',  'm',  0,    0x00,
                                0x01, 0x00, 0x01};
  return InNetns(netns, [&] {
    auto deadline = std::chrono::steady_clock::now() + limit;
    int fd = Connect(SOCK_DGRAM, ip, port, deadline);
    if (fd < 0) return false;
    // The length is passed explicitly because the query contains zero bytes. The empty `until`
    // ends the read after one datagram.
    std::string reply = Talk(fd, std::string(kQuery, sizeof kQuery), "", deadline);
    ::close(fd);
    // A reply needs a full 12-byte DNS header and the query's ID in its first two bytes. The
    // response code isn't examined, so an error reply counts as an answer too.
    return reply.size() >= 12 && reply[0] == kQuery[0] && reply[1] == kQuery[1];
  });
}

std::string Exchange(const std::string& netns, const std::string& ip, int port, const std::string& request,
                     const std::string& until, std::chrono::milliseconds limit) {
  return InNetns(netns, [&] {
    auto deadline = std::chrono::steady_clock::now() + limit;
    int fd = Connect(SOCK_STREAM, ip, port, deadline);
    if (fd < 0) return std::string();
    std::string got = Talk(fd, request, until, deadline);
    ::close(fd);
    // On a timeout this is whatever had arrived, so callers must look for `until` themselves.
    return got;
  });
}

void ReexecInRig(int argc, char** argv, Options options) {
  std::error_code ec;
  std::string self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return;
  std::vector<std::string> args = {"bash", NIMBREL_RIG_SCRIPT};
  if (options.net) args.push_back("--net");
  args.insert(args.end(), {"--simmac", SIMMAC_BIN, "--", self});
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  std::vector<char*> cargs;
  // Pointers are taken after `args` is complete, since a later insertion could move the strings.
  for (auto& a : args) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  ::execv("/bin/bash", cargs.data());
  std::perror("rig: exec bash");
}

int RunTestsInRig(int argc, char** argv, Options options) {
  // Without the rig the tests skip.
  if (!InRig() && ::geteuid() == 0 && !std::getenv("NIMBREL_RIG")) ReexecInRig(argc, argv, options);
  ::testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}

}  // namespace nimbrel::rig
