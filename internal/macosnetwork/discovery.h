// Read side of the Mac's network services: the discovery Snapshot of one service, the selectable
// interfaces, service <-> device lookups and the neighbour table of an interface.
//
// Everything comes from parsing networksetup, netstat and arp output (through `runCommand`) and from
// `interfaceTable`. Each operation returns a full result or an error, never half of one. The JSON forms
// below are an external format (the network helper prints a Snapshot; the control API embeds them).
// Stateless; callable from any thread. Nothing here needs root.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/json.h"
#include "internal/base/result.h"

namespace nimbrel::macosnetwork {

struct Snapshot {
  std::string NetworkService;
  std::string Interface;
  std::string IPv4Mode;  // "dhcp", "manual" or empty; never serialised
  std::string HardwareAddr;
  std::string IPv4;
  std::string SubnetMask;
  std::string Router;
  std::vector<std::string> DNS;
  bool IPv6Default = false;
  bool IPv6DefaultSelfOnly = false;

  // An IPv6 default route leaves through the interface and is not the gateway's own.
  bool CompetingIPv6Default() const { return IPv6Default && !IPv6DefaultSelfOnly; }
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

struct InterfaceOption {
  std::string Interface;
  std::string NetworkService;
  std::string IPv6LinkLocal;
  friend bool operator==(const InterfaceOption&, const InterfaceOption&) = default;
};

struct Neighbor {
  std::string IP;
  std::string MAC;
  std::string Interface;
  friend bool operator==(const Neighbor&, const Neighbor&) = default;
};

base::Result<Snapshot> Discover(const base::Context& ctx, std::string_view service, std::string_view iface);
base::Result<Snapshot> DiscoverDefault(const base::Context& ctx);
base::Result<std::vector<InterfaceOption>> ListInterfaces(const base::Context& ctx);
base::Result<std::string> ServiceInterface(const base::Context& ctx, std::string_view service);
base::Result<std::string> NetworkServiceForInterface(const base::Context& ctx, std::string_view iface);
base::Result<std::vector<Neighbor>> DiscoverNeighbors(const base::Context& ctx, std::string_view iface);

// JSON forms (keys in the documented order). Decoding skips unknown keys and refuses wrong types.
base::Json ToJson(const Snapshot& s);
base::Json ToJson(const InterfaceOption& o);
base::Json ToJson(const Neighbor& n);
base::Result<Snapshot> SnapshotFromJson(const base::Json& j);
base::Result<InterfaceOption> InterfaceOptionFromJson(const base::Json& j);
base::Result<Neighbor> NeighborFromJson(const base::Json& j);

// Pure parsers of tool output, exposed for tests and fuzzing.
// A service of the service list: its device, and false when its header is marked "(*)" (disabled).
struct ListedService {
  std::string Device;
  bool Enabled = true;
  friend bool operator==(const ListedService&, const ListedService&) = default;
};
std::map<std::string, ListedService> parseServiceList(std::string_view output);
// Service name -> device name, disabled services included; several services may share one device.
std::map<std::string, std::string> parseServiceOrder(std::string_view output);
// The device of `service` in a service list ("" when missing).
std::string parseServiceInterface(std::string_view output, std::string_view service);
// The services a LAN can be put on: enabled ones whose device is a network interface.
std::vector<InterfaceOption> interfaceOptions(const std::map<std::string, ListedService>& services);
// A BSD network interface name (en0, bridge0, utun3), not a serial port such as Bluetooth-Modem or
// usbserial that a modem service names as its device.
bool isNetworkDevice(std::string_view device);
std::string firstLinkLocalIPv6(const std::vector<std::string>& addrs);
Snapshot parseNetworkInfo(std::string_view output);
std::vector<std::string> parseDNS(std::string_view output);
// (an IPv6 default route leaves through iface, every such route points at one of `local` addresses)
std::pair<bool, bool> ipv6DefaultRouteState(std::string_view output, std::string_view iface,
                                            const std::vector<std::string>& local);
std::string normalizeIPv6Address(std::string_view text);
std::vector<Neighbor> parseNeighbors(std::string_view output, std::string_view iface);

// Go's net.ParseMAC: 6, 8 or 20 bytes as xx:xx.., xx-xx.. or xxxx.xxxx..; false when malformed.
bool ParseMAC(std::string_view s, std::vector<uint8_t>* out);
// A hardware address as arp prints it: ParseMAC's forms, or the Mac's own six colon-separated
// groups without leading zeros (0:18:1:8f:23:ed).
bool ParseARPHardwareAddr(std::string_view s, std::vector<uint8_t>* out);

}  // namespace nimbrel::macosnetwork
