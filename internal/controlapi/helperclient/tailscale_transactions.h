// The Tailscale settings transactions: saving the tailscale section of the gateway configuration
// (with an optional new auth key, kept in a root-only key file beside the configuration) and
// removing the gateway's saved Tailscale node identity (its state folder).
//
// Both run under the configuration lock like the other transactions (transactions.h) and check the
// configuration revision under it. A save that reaches a running gateway reloads it; a failed reload
// writes the previous configuration and key back and brings the previous gateway back as far as it
// can. The auth key is a secret: it goes into the key file only, never into an error, a log or an
// answer, and no step of a save or its rollback leaves the key file readable by anyone but root.
//
// The records here are also the control service's settings endpoint records. Nothing keeps state;
// every function may run on any thread, serialised by the lifecycle lock.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/json.h"
#include "internal/base/result.h"
#include "internal/config/config.h"
#include "internal/controlapi/helperclient/runners.h"
#include "internal/controlapi/helperclient/transactions.h"

namespace nimbrel::controlapi {

// The editable tailscale section. Lists are always written as arrays.
struct TailscaleSettings {
  bool Enabled = false;
  std::string DisplayName;
  std::string Hostname;
  std::string ControlURL;
  bool AcceptRoutes = false;
  std::vector<std::string> MagicDNSSuffixes;
  std::vector<std::string> PeerCIDRs;
  std::vector<std::string> SubnetRoutes;
  bool AllowMac = false;
  bool AllowAllDevices = false;
  std::vector<std::string> AllowedDevices;
  std::string ExitNode;
  bool ExitNodeAllowLANAccess = false;

  friend bool operator==(const TailscaleSettings&, const TailscaleSettings&) = default;
};

// A settings save: the settings at the top level of the JSON object plus "auth_key", a new key to
// store (empty keeps the saved one).
struct TailscaleUpdateRequest {
  TailscaleSettings Settings;
  std::string AuthKey;

  friend bool operator==(const TailscaleUpdateRequest&, const TailscaleUpdateRequest&) = default;
};

TailscaleSettings tailscaleSettingsFrom(const config::TailscaleConfig& t);
base::Json ToJson(const TailscaleSettings& s);
// The canonical payload: fields in declaration order, "auth_key" left out when empty.
base::Json ToJson(const TailscaleUpdateRequest& r);
// Strict: unknown keys and wrong types refused with the decoder's messages; null leaves a field as is.
base::Status DecodeRecord(const base::Json& j, TailscaleUpdateRequest& r);

// Trims, lower-cases, de-duplicates and defaults the request in place.
base::Status normalizeTailscaleUpdate(TailscaleUpdateRequest& r);
// Addresses become single-address prefixes, prefixes their network; repeats dropped, order kept.
base::Result<std::vector<std::string>> normalizeCIDRs(const std::vector<std::string>& values);
std::vector<std::string> normalizeStringList(const std::vector<std::string>& values,
                                             const std::function<std::string(std::string_view)>& normalize);

// The key file and state folder the transactions manage, in the "data" folder beside the
// configuration file.
struct tailscaleManagedPaths {
  std::string authKeyFile;
  std::string stateDir;
};
tailscaleManagedPaths tailscaleManagedPathsFor(const std::string& configPath);

// The state folder can be listed and holds at least one entry.
bool tailscaleLocalIdentityPresent(const std::string& stateDir);

inline constexpr size_t kTailscalePayloadLimit = 262144;

Outcome<ProfileApplyResult> applyTailscale(const Context& ctx, const std::string& configPath,
                                           const std::string& revision, const std::string& payload,
                                           const profileApplyDeps& deps);

struct forgetTailscaleDeps {
  std::function<int()> geteuid;
  std::function<Result<bool>(const config::Config&)> stateExists;
  std::function<Status(const std::string&)> removeAll;
};

Outcome<std::string> forgetTailscaleIdentity(const std::string& configPath, const std::string& revision,
                                             const forgetTailscaleDeps& deps);

}  // namespace nimbrel::controlapi
