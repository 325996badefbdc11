// The gateway configuration: twelve plain section records, their defaults and the values derived
// from them.
//
// A Config is a value; copy it freely. Copies share only the attached device policy bundle, which is
// read-only once attached (a recompiled bundle replaces the reference, it never changes in place).
// Nothing here checks the values: a Config that did not pass Validate (load.h) may hold any text.
// Reading and writing the file is file.h; loading at the four strengths and validation is load.h.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/netaddr.h"
#include "internal/base/result.h"
#include "internal/lan/scope.h"

namespace nimbrel::device {
struct PolicyBundle;
}  // namespace nimbrel::device

namespace nimbrel::config {

// An ordered list of texts that may also be absent. Absent and empty behave alike (and compare equal)
// everywhere except where the list is written as JSON: an absent list is null, a present empty one [].
class TextList {
 public:
  TextList() = default;  // absent
  TextList(std::initializer_list<std::string> items) : items_(items), present_(true) {}
  explicit TextList(std::vector<std::string> items) : items_(std::move(items)), present_(true) {}

  static TextList Empty() { return TextList(std::vector<std::string>{}); }
  static TextList Absent() { return TextList(); }

  bool present() const { return present_; }
  bool empty() const { return items_.empty(); }
  size_t size() const { return items_.size(); }
  const std::string& operator[](size_t i) const { return items_[i]; }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }
  const std::vector<std::string>& items() const { return items_; }

  // Appending makes an absent list present.
  void push_back(std::string item) {
    present_ = true;
    items_.push_back(std::move(item));
  }
  void clear_to_absent() {
    items_.clear();
    present_ = false;
  }

  // null for an absent list, an array otherwise.
  base::Json ToJson() const;
  // null or missing gives an absent list; an array of strings a present one.
  static base::Result<TextList> FromJson(const base::Json& j);

  // Compares the items only: absent and empty differ in JSON alone.
  friend bool operator==(const TextList& a, const TextList& b) { return a.items_ == b.items_; }

 private:
  std::vector<std::string> items_;
  bool present_ = false;
};

struct GatewayConfig {
  std::string Mode;
  std::string Interface;
  std::string LANIP;
  int64_t LANPrefixLen = 0;
  std::string UpstreamInterface;

  // "same_lan" or "same_wifi_dhcp": the Mac shares its LAN with an existing router.
  bool SameLAN() const;

  friend bool operator==(const GatewayConfig&, const GatewayConfig&) = default;
};

struct DHCPConfig {
  std::string Binary;
  bool Enabled = false;
  std::string RangeStart;
  std::string RangeEnd;
  std::string LeaseTime;
  std::string Domain;
  std::string BypassGateway;
  TextList BypassDNS;

  friend bool operator==(const DHCPConfig&, const DHCPConfig&) = default;
};

struct DevicePolicyConfig {
  std::string File;
  TextList ProtectedIPv4;

  // In memory only, never read from or written to the file.
  std::shared_ptr<const device::PolicyBundle> Bundle;
  std::string SelectionCachePath;

  friend bool operator==(const DevicePolicyConfig&, const DevicePolicyConfig&) = default;
};

struct DNSConfig {
  std::string Listen;
  int64_t Port = 0;
  std::string Upstream;
  bool IPv6 = false;

  friend bool operator==(const DNSConfig&, const DNSConfig&) = default;
};

struct MihomoConfig {
  std::string Binary;
  std::string Config;
  std::string ProfileMode;
  std::string Profile;
  std::string ProfileSourceDigest;
  std::string ProfileOverlayDigest;
  std::string ProfileCustomDNSDigest;
  bool StoreFakeIP = false;
  bool SnifferEnabled = false;
  int64_t MixedPort = 0;
  int64_t RedirPort = 0;
  std::string APIAddr;
  std::string Secret;

  friend bool operator==(const MihomoConfig&, const MihomoConfig&) = default;
};

struct TailscaleConfig {
  bool Enabled = false;
  std::string DisplayName;
  std::string Hostname;
  std::string ControlURL;
  std::string AuthKeyFile;
  std::string StateDir;
  bool AcceptRoutes = false;
  TextList MagicDNSSuffixes;
  TextList PeerCIDRs;
  TextList SubnetRoutes;
  bool AllowMac = false;
  bool AllowAllDevices = false;
  TextList AllowedDevices;
  std::string ExitNode;
  bool ExitNodeAllowLANAccess = false;

  friend bool operator==(const TailscaleConfig&, const TailscaleConfig&) = default;
};

struct PFConfig {
  std::string AnchorName;
  int64_t RedirectTCPTo = 0;

  friend bool operator==(const PFConfig&, const PFConfig&) = default;
};

struct TransparentConfig {
  std::string Mode;
  std::string TUNDevice;
  std::string TUNStack;
  bool TUNAutoRoute = false;
  bool TUNAutoDetectInterface = false;
  bool TUNStrictRoute = false;
  bool MacTUNIPv6 = false;
  std::string TUNIPv6;
  bool IPv6SharedL2Ready = false;
  std::string IPv6PacketBrokerBinary;
  int64_t IPv6PacketMTU = 0;

  bool TUNEnabled() const;         // Mode is exactly "tun"
  bool MacTUNIPv6Enabled() const;  // TUNEnabled() and MacTUNIPv6
  bool IPv6Requested() const;      // TUNIPv6 is anything but exactly "off"

  friend bool operator==(const TransparentConfig&, const TransparentConfig&) = default;
};

struct LocalSystemProxyConfig {
  bool Enabled = false;

  friend bool operator==(const LocalSystemProxyConfig&, const LocalSystemProxyConfig&) = default;
};

struct LocalSystemDNSConfig {
  bool Enabled = false;

  // In memory only: the Mac's own resolvers and search domains from before the take-over, filled by
  // the gateway from the saved system DNS settings.
  TextList Resolvers;
  TextList Domains;

  friend bool operator==(const LocalSystemDNSConfig&, const LocalSystemDNSConfig&) = default;
};

struct UpstreamProxyConfig {
  bool Enabled = false;
  std::string Name;
  std::string Type;
  std::string Server;
  int64_t Port = 0;
  std::string Username;
  std::string Password;
  std::string MatchDomain;

  // The JSON object with the field names as keys ("Enabled", "Name", ..., "MatchDomain").
  base::Json ToJson() const;
  static base::Result<UpstreamProxyConfig> FromJson(const base::Json& j);

  friend bool operator==(const UpstreamProxyConfig&, const UpstreamProxyConfig&) = default;
};

struct RuntimeConfig {
  std::string Dir;

  friend bool operator==(const RuntimeConfig&, const RuntimeConfig&) = default;
};

inline constexpr std::string_view kDefaultControlURL = "https://controlplane.tailscale.com";
inline constexpr std::string_view kDefaultMatchDomain = "example.com";

struct Config {
  GatewayConfig Gateway;
  DHCPConfig DHCP;
  DevicePolicyConfig DevicePolicy;
  DNSConfig DNS;
  MihomoConfig Mihomo;
  TailscaleConfig Tailscale;
  PFConfig PF;
  TransparentConfig Transparent;
  LocalSystemProxyConfig LocalSystemProxy;
  LocalSystemDNSConfig LocalSystemDNS;
  UpstreamProxyConfig UpstreamProxy;
  RuntimeConfig Runtime;

  // The gateway takes over the Mac's own DNS: local_system_dns on, TUN mode with auto route.
  bool ManageSystemDNS() const;
  // The LAN scope of gateway.lan_ip and gateway.lan_prefix_len (0 meaning 24).
  base::Result<lan::Scope> LANScope() const;
  // The LAN network in CIDR text, such as 192.168.50.0/24.
  base::Result<std::string> LANPrefix() const;
  // gateway.lan_ip parsed (16-byte form), or none; no IPv4 check.
  std::optional<base::IP> LANIP() const;
  // runtime.dir joined with name, cleaned.
  std::string RuntimePath(std::string_view name) const;

  // Field by field; bundles compare by identity.
  friend bool operator==(const Config&, const Config&) = default;
};

// The configuration of the tables of defaults; file-relative paths are left unresolved.
Config Default();

}  // namespace nimbrel::config
