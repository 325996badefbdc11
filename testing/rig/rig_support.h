// Support for end-to-end tests that run on the simulated Mac (testing/rig).
//
// An e2e test program defines its main as
//     int main(int argc, char** argv) { return nimbrel::rig::RunTestsInRig(argc, argv, {.net = true}); }
// and starts each test with NIMBREL_REQUIRE_RIG(). Run as root outside the rig, the program re-runs
// itself inside a fresh rig (its own mount namespace, and with `net` its own network namespaces);
// without root the tests skip. Inside, /sbin/pfctl and the other macOS commands are the simmac
// stand-ins over $SIMMAC_STATE, and the LAN device's namespace is DeviceNetns().
#pragma once

#include <chrono>
#include <string>

#include <gtest/gtest.h>

namespace nimbrel::rig {

struct Options {
  bool net = false;  // en0 in the test's namespace, eth0 in the device namespace
};

// True inside a rig: NIMBREL_RIG is set and /usr/sbin/sysctl is the simmac stand-in.
bool InRig();

// The device namespace of a --net rig, "" without one.
std::string DeviceNetns();

// The simmac program the rig installs (for tests that call it by name: "simmac --defaults").
std::string SimmacBinary();

int RunTestsInRig(int argc, char** argv, Options options);

// Replaces this program with itself, with the same arguments, run inside a fresh rig; returns only
// when that could not be done. For programs other than tests (benchmarks) that need the rig.
void ReexecInRig(int argc, char** argv, Options options);

// A TCP socket listening on every address of the test's namespace, on `port` (0: any free one).
class TCPListener {
 public:
  explicit TCPListener(int port = 0);
  ~TCPListener();
  TCPListener(const TCPListener&) = delete;
  TCPListener& operator=(const TCPListener&) = delete;
  // 0 when it could not listen.
  int port() const;

 private:
  int fd_ = -1;
};

// Probes of what a host sees, asked from network namespace `netns` ("" for the test's own). A
// filter that drops (as pf's block does) lets a probe run into its limit, so a probe expected to
// fail wants a short one.
// Whether a TCP connection to ip:port opens within `limit`.
bool TCPOpens(const std::string& netns, const std::string& ip, int port,
              std::chrono::milliseconds limit = std::chrono::seconds(2));
// Whether a DNS query for "example.com" over UDP to ip:port gets an answer within `limit`.
bool DNSAnswers(const std::string& netns, const std::string& ip, int port,
                std::chrono::milliseconds limit = std::chrono::seconds(2));
// What comes back within `limit` on a TCP connection to ip:port after sending `request`, up to
// `until` (read stops once it has appeared) or the peer's close; "" when it does not open.
std::string Exchange(const std::string& netns, const std::string& ip, int port, const std::string& request,
                     const std::string& until, std::chrono::milliseconds limit = std::chrono::seconds(2));

}  // namespace nimbrel::rig

#define NIMBREL_REQUIRE_RIG()                                                        \
  do {                                                                               \
    if (!::nimbrel::rig::InRig()) GTEST_SKIP() << "needs root and the rig (testing/rig)"; \
  } while (0)
