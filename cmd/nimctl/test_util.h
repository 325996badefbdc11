// Test equipment of the command line: a temporary runtime with a configuration file, fakes for the
// package-level operations (restored when the fixture ends) and a runner that captures both streams.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "cmd/nimctl/nimctl.h"
#include "internal/base/error.h"
#include "internal/base/files.h"

namespace nimbrel::nimctl {

struct Outcome {
  int code = -1;
  std::string out;
  std::string err;
};

class fakeManager : public gatewayManager {
 public:
  base::Result<gatewayStatus> status = gatewayStatus{{{"gateway", "stopped"}}, "Gateway: stopped\n"};
  base::Status Reload(const base::Context&) override { return {}; }
  base::Status RestartMihomo(const base::Context&) override { return {}; }
  base::Status Start(const base::Context&) override { return {}; }
  base::Result<gatewayStatus> Status(const base::Context&) override { return status; }
  base::Status Stop(const base::Context&) override { return {}; }
};

class NimctlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = {startGatewayConfig, stopGatewayConfig,   reloadGatewayConfig, restartMihomoConfig,
              newGatewayManager,  fetchProxyGroups,    selectProxyGroup,    fetchLocalRouting,
              setLocalRouting,    fetchConnections,    fetchProviders,      updateProxyProvider,
              runDoctor,          renderMihomoConfig,  validateMihomoConfig};
    char tmpl[] = "/tmp/nimctl-test-XXXXXX";
    dir_ = mkdtemp(tmpl);
    runtimeDir_ = dir_ + "/runtime";
    manager_ = std::make_shared<fakeManager>();
    newGatewayManager = [m = manager_](const config::Config&) { return m; };
    auto down = [](auto&&...) { return base::New("Get \"http://127.0.0.1:9090/proxies\": connection refused"); };
    fetchProxyGroups = [down](auto&&... a) -> base::Result<std::vector<mihomo::ProxyGroup>> { return down(a...); };
    fetchConnections = [down](auto&&... a) -> base::Result<mihomo::ConnectionsSnapshot> { return down(a...); };
    fetchProviders = [down](auto&&... a) -> base::Result<mihomo::ProvidersSnapshot> { return down(a...); };
    runDoctor = [](const config::Config&) { return doctorReport{{{"root", true, ""}}, "ok root\n"}; };
    WriteConfig("");
  }
  void TearDown() override {
    std::tie(startGatewayConfig, stopGatewayConfig, reloadGatewayConfig, restartMihomoConfig, newGatewayManager,
             fetchProxyGroups, selectProxyGroup, fetchLocalRouting, setLocalRouting, fetchConnections,
             fetchProviders, updateProxyProvider, runDoctor, renderMihomoConfig, validateMihomoConfig) = saved_;
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // A configuration whose runtime lives in the test's folder; extra lines are appended as written.
  void WriteConfig(const std::string& extra) {
    std::string text = "gateway:\n  mode: \"isolated_lan\"\n  interface: \"en0\"\n  lan_ip: \"192.168.50.1\"\n"
                       "  lan_prefix_len: 24\n  upstream_interface: \"en1\"\n"
                       "dhcp:\n  range_start: \"192.168.50.100\"\n  range_end: \"192.168.50.200\"\n"
                       "mihomo:\n  config: \"" + runtimeDir_ + "/mihomo.yaml\"\n"
                       "runtime:\n  dir: \"" + runtimeDir_ + "\"\n" + extra;
    configPath_ = dir_ + "/config.yaml";
    ASSERT_TRUE(base::WriteFileAtomic(configPath_, text, 0644));
  }

  void WriteRuntimeFile(const std::string& name, const std::string& data) {
    ASSERT_TRUE(base::MkdirAll(base::DirName(runtimeDir_ + "/" + name), 0755));
    ASSERT_TRUE(base::WriteFileAtomic(runtimeDir_ + "/" + name, data, 0644));
  }

  Outcome Run(std::vector<std::string> args, bool withConfig = true) {
    if (withConfig && !args.empty()) {
      args.insert(args.begin() + 1, "--config");
      args.insert(args.begin() + 2, configPath_);
    }
    std::ostringstream out, err;
    Outcome o;
    o.code = run(args, out, err);
    o.out = out.str();
    o.err = err.str();
    return o;
  }

  std::string dir_;
  std::string runtimeDir_;
  std::string configPath_;
  std::shared_ptr<fakeManager> manager_;

 private:
  std::tuple<ConfigAction, ConfigAction, ConfigAction, ConfigAction, decltype(newGatewayManager),
             decltype(fetchProxyGroups), decltype(selectProxyGroup), decltype(fetchLocalRouting),
             decltype(setLocalRouting), decltype(fetchConnections), decltype(fetchProviders),
             decltype(updateProxyProvider), decltype(runDoctor), decltype(renderMihomoConfig),
             decltype(validateMihomoConfig)>
      saved_;
};

}  // namespace nimbrel::nimctl
