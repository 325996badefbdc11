// The renderer's test fixture: a temporary folder, the configuration every golden starts from, and
// the imported profiles the renderer's tests and the core's readiness tests render.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "internal/base/files.h"
#include "internal/config/config.h"
#include "internal/mihomo/compose/renderer.h"

namespace nimbrel::mihomo {

// A device policy with two devices whose MACs sort the other way round than they are listed.
inline constexpr const char* kPolicy = R"({
  "devices": [
    {"id": "tv", "mac": "aa:bb:cc:dd:ee:02", "ipv4": "192.168.50.20", "profile": "home"},
    {"id": "pc", "mac": "aa:bb:cc:dd:ee:01", "ipv4": "192.168.50.10", "profile": "home"}
  ],
  "profiles": [{"id": "home", "default_policies": ["DIRECT"], "rules": []}],
  "rule_sets": [],
  "templates": []
}
)";

// An imported profile whose proxy-server resolver is its own DNS listener.
inline constexpr const char* kSelfDNSProfile = R"(mixed-port: 7890
dns:
  enable: true
  listen: 0.0.0.0:53
  nameserver:
    - 223.5.5.5
    - tls://1.1.1.1
  proxy-server-nameserver:
    - 127.0.0.1:53
proxies:
  - {name: A, type: ss, server: a.example, port: 8388, cipher: aes-128-gcm, password: pw, udp: true}
  - {name: B, type: trojan, server: b.example, port: 443, password: pw}
proxy-groups:
  - {name: Proxy, type: select, proxies: [A, B]}
rules:
  - DOMAIN-SUFFIX,example.org,Proxy
  - MATCH,DIRECT
)";

class RendererTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("renderer-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Write(const std::string& name, const std::string& text) {
    std::string path = (dir_ / name).string();
    EXPECT_TRUE(base::WriteFileAtomic(path, text, 0600).ok());
    return path;
  }

  // The configuration every golden starts from: defaults with fixed absolute folders, so the output
  // does not depend on where the test runs.
  config::Config Base() {
    auto cfg = config::Default();
    cfg.Runtime.Dir = "/var/run/nimbrel";
    cfg.Mihomo.Config = (dir_ / "mihomo" / "config.yaml").string();
    return cfg;
  }

  config::Config TUNIPv6() {
    auto cfg = Base();
    cfg.Transparent.Mode = "tun";
    cfg.Transparent.TUNAutoRoute = true;
    cfg.Transparent.MacTUNIPv6 = true;
    cfg.Transparent.TUNIPv6 = "auto";
    cfg.DNS.IPv6 = true;
    cfg.Mihomo.Secret = "s3cret";
    cfg.Mihomo.SnifferEnabled = true;
    cfg.DevicePolicy.File = Write("policy.json", kPolicy);
    return cfg;
  }

  config::Config Imported(const std::string& profile) {
    auto cfg = Base();
    cfg.Mihomo.ProfileMode = "imported";
    cfg.Mihomo.Profile = Write("profile.yaml", profile);
    return cfg;
  }

  std::string Render(const config::Config& cfg) {
    auto text = RenderConfig(cfg);
    EXPECT_TRUE(text.ok()) << text.error().Message();
    return text.ok() ? *text : "";
  }

  std::filesystem::path dir_;
};

}  // namespace nimbrel::mihomo
