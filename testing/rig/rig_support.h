// Support for end-to-end tests that run on the simulated Mac (testing/rig).
//
// An e2e test program defines its main as
//     int main(int argc, char** argv) { return nimbrel::rig::RunTestsInRig(argc, argv, {.net = true}); }
// and starts each test with NIMBREL_REQUIRE_RIG(). Run as root outside the rig, the program re-runs
// itself inside a fresh rig (its own mount namespace, and with `net` its own network namespaces);
// without root the tests skip. Inside, /sbin/pfctl and the other macOS commands are the simmac
// stand-ins over $SIMMAC_STATE, and the LAN device's namespace is DeviceNetns().
#pragma once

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

}  // namespace nimbrel::rig

#define NIMBREL_REQUIRE_RIG()                                                        \
  do {                                                                               \
    if (!::nimbrel::rig::InRig()) GTEST_SKIP() << "needs root and the rig (testing/rig)"; \
  } while (0)
