// The product on the simulated Mac, for e2e tests that run in the rig (rig_support.h): a private tree
// below /run holding the sample configuration pointed into it, the stand-in core and the real
// dnsmasq, the real nimbrel-helper behind its socket and the real nimbrel-control in front of it.
//
// A test fixture derives from ProductFixture and says what its tests need differently:
//     class GatewayE2E : public rig::ProductFixture {
//      protected:
//       GatewayE2E() : ProductFixture({.name = "gateway"}) {}
//     };
// Outside the rig SetUp does nothing and the tests skip at NIMBREL_REQUIRE_RIG().
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "internal/controlapi/server/http_test_client.h"
#include "testing/rig/rig_support.h"

namespace nimbrel::rig {

struct ProductOptions {
  // Names the tree: /run/nimbrel-<name>-e2e-XXXXXX.
  std::string name = "";
  // The Mac's "admin" group, holding the unprivileged user nobody: the helper socket's default group.
  // It lives in a copy of /etc/group bind-mounted inside the rig's mount namespace.
  bool admin_group = true;
  // The device policy beside the configuration: the sample one unless `device_policy_text` is given;
  // without one the configuration names none.
  bool device_policy = true;
  std::string device_policy_text = "";
  // The sample Mac's links: the rig's LAN link becomes the USB port en7; Wi-Fi en0 goes upstream.
  bool sample_links = true;
  // Stand-in cores started by the helper read their switches from StubcoreControlFile().
  bool stubcore_control = false;
  // Set for the test's processes (the helper passes them to the cores it starts), unset after it.
  std::vector<std::pair<std::string, std::string>> env = {};
  // Runs after the fixture has pointed the configuration into the tree, before it is written.
  std::function<void(std::string& yaml)> edit_config = nullptr;
  // Runs once the tree is in place, before the helper starts: files the configuration names, links.
  std::function<void()> prepare = nullptr;
  // Added to the helper's command line after its socket and allowed root.
  std::vector<std::string> helper_flags = {};
  // Whether SetUp starts the helper and the control service; a test may start them itself.
  bool start_helper = true;
  bool start_control = true;
};

// Sets `key` of the top-level `section` in a configuration laid out as the sample one is (two-space
// indented keys, one per line) to `value`, written as YAML ("\"text\"", "false").
void SetConfigValue(std::string& yaml, std::string_view section, std::string_view key, std::string_view value);

class ProductFixture : public ::testing::Test {
 protected:
  explicit ProductFixture(ProductOptions options);

  void SetUp() override;
  void TearDown() override;

  void Shell(const std::string& cmd);

  // Starts the helper and waits until it answers on its socket (a socket left by a killed helper
  // stays until the new one replaces it, so its presence proves nothing).
  void StartHelper();
  // Signals the helper and waits for it to go.
  void KillHelper(int sig);
  // Starts nimbrel-control and reads the token it writes once it serves.
  void StartControl();

  // The simulated Mac's state without its call record and faults: what the product changed. An
  // unreadable state file stands for a fresh Mac, in its defaults.
  base::Json MacState() const;
  // The whole state file, and a change to it.
  base::Json SimState() const;
  void SetSim(const std::function<void(base::Json&)>& edit);
  void SetFaults(base::Json faults);

  std::string StubcoreControlFile() const { return root_ + "/stubcore.json"; }
  void StubcoreControl(const base::Json& switches);

  // A file of the tree (a log) for failure messages; "" when it is missing.
  std::string ReadRoot(std::string_view name) const;

  // The control service over HTTP with its token.
  std::string url(std::string_view path) const;
  std::vector<std::string> auth() const;
  base::Json getJSON(std::string_view path);
  controlapi::testing::Reply post(std::string_view path, const std::string& key);
  // The operation's record once it is no longer running.
  base::Json finished(const std::string& id);

  ProductOptions options_;
  std::string bin_, root_, config_, socket_, token_;
  uint16_t port_ = 0;
  base::Json before_;  // MacState() before the product started
  int helper_ = 0, control_ = 0;
};

}  // namespace nimbrel::rig
