// Test equipment of the devices room: connections as the core reports them, and a gateway folder
// (configuration, device policy, runtime files) built from the sample configuration.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/device/bundle.h"
#include "internal/mihomo/api/connections_client.h"
#include "internal/runtime/state.h"

namespace nimbrel::controlapi::testutil {

// A connection as the core lists it: LAN traffic on the system TUN inbound unless said otherwise.
inline mihomo::Connection Conn(std::string id, std::string source, std::string type = "TUN",
                               std::string inbound = "DEFAULT-TUN", std::string user = "", int64_t up = 0,
                               int64_t down = 0, std::vector<std::string> chains = {}) {
  mihomo::Connection c;
  c.ID = std::move(id);
  c.Upload = up;
  c.Download = down;
  c.Chains = std::move(chains);
  base::Json m = base::Json::object();
  m["network"] = "tcp";
  m["type"] = type;
  m["sourceIP"] = source;
  m["destinationIP"] = "203.0.113.9";
  m["sourcePort"] = "51234";
  m["destinationPort"] = "443";
  m["inboundName"] = inbound;
  m["inboundUser"] = user;
  m["host"] = "example.net";
  c.Metadata = m;
  return c;
}

// The connection as the core's REST API sends it.
inline base::Json CoreJson(const mihomo::Connection& c) {
  base::Json j = {{"id", c.ID}, {"metadata", c.Metadata.Tree()}, {"upload", c.Upload}, {"download", c.Download},
                  {"start", "2026-12-17T07:00:00.000000000Z"}, {"chains", c.Chains}, {"rule", "Match"},
                  {"rulePayload", ""}};
  return j;
}

inline std::string ReadSource(const std::string& rel) {
  std::ifstream in(std::string(std::getenv("NIMBREL_SOURCE_DIR")) + "/" + rel);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void Replace(std::string& text, const std::string& from, const std::string& to) {
  size_t at = text.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  text.replace(at, from.size(), to);
}

// A gateway folder: config.yaml from the sample (LAN 192.168.50.1/24), device-policy.json and runtime/.
class GatewayFolder {
 public:
  explicit GatewayFolder(const std::string& name) {
    dir_ = std::filesystem::temp_directory_path() / ("nimbrel-devices-" + std::to_string(::getpid()) + "-" + name);
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / "runtime");
  }
  ~GatewayFolder() { std::filesystem::remove_all(dir_); }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  std::string ConfigPath() const { return Path("config.yaml"); }

  // Writes the configuration; `edit` changes the sample's text first.
  void WriteConfig(const std::string& apiAddr, const std::function<void(std::string&)>& edit = {}) {
    std::string text = ReadSource("examples/config.example.yaml");
    Replace(text, "api_addr: \"127.0.0.1:9090\"", "api_addr: \"" + apiAddr + "\"");
    Replace(text, "secret: \"\"", "secret: \"s3cret\"");
    Replace(text, "file: \"device-policy.example.json\"", "file: \"" + Path("device-policy.json") + "\"");
    Replace(text, "dir: \"./runtime\"", "dir: \"" + Path("runtime") + "\"");
    Replace(text, "config: \"./runtime/mihomo.yaml\"", "config: \"" + Path("runtime/mihomo.yaml") + "\"");
    if (edit) edit(text);
    ASSERT_TRUE(base::WriteFileAtomic(ConfigPath(), text, 0600).ok());
  }

  void WritePolicy(const base::Json& policy) {
    ASSERT_TRUE(base::WriteFileAtomic(Path("device-policy.json"), base::EncodeFile(policy), 0640).ok());
  }

  // Records `policy` as applied by the running gateway (state record and verified snapshot).
  void Apply(const base::Json& policy) {
    auto set = device::PolicySetFromJson(policy);
    ASSERT_TRUE(set.ok()) << set.error().Message();
    auto scope = lan::NewScope("192.168.50.1", 24);
    auto bundle = device::CompilePolicyBundleForLAN(*set, *scope, false);
    ASSERT_TRUE(bundle.ok()) << bundle.error().Message();
    ASSERT_TRUE(device::WritePolicyBundleSnapshot(Path("runtime/device-policy.applied.json"), *bundle).ok());
    runtime::State state;
    state.DevicePolicyDigest = bundle->Digest;
    ASSERT_TRUE(runtime::SaveState(Path("runtime/state.json"), state).ok());
  }

  void WriteLeases(const std::string& lines) {
    ASSERT_TRUE(base::WriteFileAtomic(Path("runtime/dnsmasq.leases"), lines, 0640).ok());
  }

 private:
  std::filesystem::path dir_;
};

// A policy of devices {id, mac, ipv4[, gateway_target]} on one profile.
inline base::Json Policy(std::initializer_list<std::vector<std::string>> devices) {
  base::Json list = base::Json::array();
  for (const auto& d : devices) {
    base::Json dev = {{"id", d[0]}};
    if (!d[1].empty()) dev["mac"] = d[1];
    dev["ipv4"] = d[2];
    dev["profile"] = "family";
    if (d.size() > 3) dev["gateway_target"] = d[3];
    list.push_back(dev);
  }
  return {{"devices", list},
          {"profiles", base::Json::array({{{"id", "family"}, {"default_policies", {"DIRECT"}}, {"rules", base::Json::array()}}})},
          {"rule_sets", base::Json::array()},
          {"templates", base::Json::array()}};
}

}  // namespace nimbrel::controlapi::testutil
