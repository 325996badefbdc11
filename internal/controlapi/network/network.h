// The network room of the control service: what the web GUI's network settings and the same-LAN DHCP
// take-over use.
//
//   GET|POST /api/v1/gateway/plan        what a start would protect, find and refuse; changes nothing
//   GET|PUT  /api/v1/config              the editable network settings, saved with a revision check
//   /api/v1/recovery/...                 the take-over's stages and its way back (recovery record)
//   /api/v1/network/...                  discovery, defaults, fixed IPv4, DHCP probe, DHCP restore
//
// The recovery record is changed by these handlers and by the gateway actions' completion. Every
// change is one read-change-save cycle under the store's recovery lock (Store::LockRecovery), held
// across the probes and Mac changes between the read and the save, so concurrent cycles never lose
// each other's updates. Handlers run on the connections' threads; nothing here keeps state of its own.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/result.h"
#include "internal/config/config.h"
#include "internal/controlapi/server/server.h"
#include "internal/controlapi/store/store.h"
#include "internal/macosnetwork/discovery.h"

namespace nimbrel::controlapi {

// Binds every route of this room (cmd/nimbrel-control adds it to Options::Routes).
RouteBinding NetworkRoutes();

// ---- The recovery record -------------------------------------------------------------------------

// One read-change-save cycle under the recovery lock. `change` sees the stored record and returns
// whether to save it; nothing is saved when the record cannot be read. Gives the record as it was
// left (saved or not).
base::Result<RecoveryState> updateRecovery(const Store& store, const std::function<bool(RecoveryState&)>& change);

// Whether a successful gateway stop moves the record at this stage to
// "gateway_stopped_waiting_router_dhcp": only once the router's DHCP was proven off, that is from
// "router_dhcp_disabled_confirmed", the three active stages and that waiting stage itself. Before the
// take-over began (idle, prepared, mac_static) and after the router's DHCP came back or the flow
// ended there is nothing for the user to restore, and moving would trap the configuration.
bool stopMovesRecovery(std::string_view stage);

// The gateway stop's completion in topology "same_wifi_dhcp" (the gateway actions call it after a
// successful stop): moves the record as above with topology set and required true. A record that
// cannot be read is left alone rather than replaced by one without its network snapshot. Gives
// whether the record was moved, or the read or save error.
base::Result<bool> recordGatewayStopped(const Store& store, std::string_view topology);

// The evidence that a LAN client goes through the gateway: an online lease for exactly this address,
// a DHCPACK for it and a DNS query from it in the dnsmasq log, and the proxy core's log naming it.
// The address must appear as a whole address (192.168.50.1 is not found in 192.168.50.10), and the
// DHCPACK and the address must stand on one log line.
base::Status validateClientAcceptance(std::string_view client, const config::Config& cfg);

// Whether `text` holds `addr` as a whole dotted address, not as part of a longer one.
bool containsAddressToken(std::string_view text, std::string_view addr);

// ---- Suggestions ---------------------------------------------------------------------------------

// The prefix length of the snapshot's subnet mask (8 to 30), or why there is none.
base::Result<int> snapshotPrefixLen(const macosnetwork::Snapshot& snapshot);

// A DHCP pool of the snapshot's network that avoids the Mac, the router and every protected address.
base::Result<std::pair<std::string, std::string>> suggestDHCPRange(const std::vector<std::string>& protectedIPv4,
                                                                   const macosnetwork::Snapshot& snapshot);

// The trimmed, non-empty texts without repeats, each at its first place.
std::vector<std::string> uniqueStrings(const std::vector<std::string>& items);

// ---- Handlers ------------------------------------------------------------------------------------

void handleGatewayPlan(Server& s, ResponseWriter& w, Request& r);
void handleControlConfig(Server& s, ResponseWriter& w, Request& r);

void handleRecovery(Server& s, ResponseWriter& w, Request& r);
void handleRecoveryCard(Server& s, ResponseWriter& w, Request& r);
void handleRecoveryDiscard(Server& s, ResponseWriter& w, Request& r);
void handleRecoveryPrepare(Server& s, ResponseWriter& w, Request& r);
void handleAbandonTakeover(Server& s, ResponseWriter& w, Request& r);
void handleClientValidated(Server& s, ResponseWriter& w, Request& r);
void handleClientValidationSkip(Server& s, ResponseWriter& w, Request& r);
void handleRouterRestored(Server& s, ResponseWriter& w, Request& r);
void handleManualRecoveryFinish(Server& s, ResponseWriter& w, Request& r);
void handleKeepStaticFinish(Server& s, ResponseWriter& w, Request& r);
void handleRestoreDHCP(Server& s, ResponseWriter& w, Request& r);

void handleNetworkDiscovery(Server& s, ResponseWriter& w, Request& r);
void handleNetworkInterfaces(Server& s, ResponseWriter& w, Request& r);
void handleNetworkDefaults(Server& s, ResponseWriter& w, Request& r);
void handleApplyStatic(Server& s, ResponseWriter& w, Request& r);
void handleDHCPProbe(Server& s, ResponseWriter& w, Request& r);

}  // namespace nimbrel::controlapi
