// The global profile overlay: one document that adjusts every imported profile the same way (adds or
// replaces proxies, providers and groups, extends groups, adds rules around the imported ones, merges
// or appends DNS fields). This header reads, normalises, checks, writes and digests the document;
// applying it to a profile is ComposeProfileOverlay (profile_overlay_compose.h).
//
// Free-form values (list entries, provider bodies, dns.merge values) are JSON-like values, written
// with their keys in sorted order. Pure functions; no state.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/result.h"

namespace nimbrel::mihomo {

struct ProfileOverlayRuleOps {
  std::vector<std::string> Prepend;
  std::vector<std::string> AppendBeforeMatch;
};

// Each entry is a complete proxy or group body (a JSON object) naming itself with "name".
struct ProfileOverlaySequenceOps {
  std::vector<base::Json> Add;
  std::vector<base::Json> Replace;
};

// Provider name -> body (a JSON object).
struct ProfileOverlayMappingOps {
  std::map<std::string, base::Json> Add;
  std::map<std::string, base::Json> Replace;
};

struct ProfileOverlayGroupPatch {
  std::string Name;
  std::vector<std::string> AppendProxies;
  std::vector<std::string> AppendUse;
};

struct ProfileOverlayGroupOps {
  std::vector<base::Json> Add;
  std::vector<base::Json> Replace;
  std::vector<ProfileOverlayGroupPatch> Patch;
};

struct ProfileOverlayDNSOps {
  base::Json Merge = base::Json::object();                    // DNS field -> value
  std::map<std::string, std::vector<base::Json>> Append;      // DNS field -> values to append
};

struct ProfileOverlayDocument {
  int64_t SchemaVersion = 0;
  bool Enabled = false;
  ProfileOverlayRuleOps Rules;
  ProfileOverlaySequenceOps Proxies;
  ProfileOverlayMappingOps ProxyProviders;
  ProfileOverlayGroupOps ProxyGroups;
  ProfileOverlayMappingOps RuleProviders;
  ProfileOverlayDNSOps DNS;
};

// DNS fields an overlay may touch (16 names).
inline constexpr std::string_view profileOverlayDNSFields[] = {
    "cache-algorithm",   "default-nameserver",      "direct-nameserver", "direct-nameserver-follow-policy",
    "fake-ip-filter",    "fake-ip-filter-mode",     "fallback",          "fallback-filter",
    "nameserver",        "nameserver-policy",       "prefer-h3",         "proxy-server-nameserver",
    "proxy-server-nameserver-policy", "respect-rules", "use-hosts",     "use-system-hosts",
};

base::Result<ProfileOverlayDocument> ParseProfileOverlay(std::string_view bytes);
base::Result<std::string> RenderProfileOverlay(const ProfileOverlayDocument& doc);
base::Status ValidateProfileOverlay(const ProfileOverlayDocument& doc);
std::string ProfileOverlayDigest(std::string_view bytes);
ProfileOverlayDocument normalizeProfileOverlayDocument(ProfileOverlayDocument doc);
ProfileOverlayDocument DefaultProfileOverlayDocument();

base::Status validateOverlaySequenceOps(std::string_view section, const std::vector<base::Json>& add,
                                        const std::vector<base::Json>& replace);
base::Status validateOverlayMappingOps(std::string_view section, const ProfileOverlayMappingOps& ops);
base::Status validateOverlayTargetName(std::string_view section, std::string_view name);
base::Status validateOverlayStringList(std::string_view label, const std::vector<std::string>& values);

// The JSON form (keys "schema_version", "enabled", "rules", "proxies", "proxy_providers", ...); every
// list and map present, never null. FromJson refuses unknown keys of the fixed structure.
base::Json ProfileOverlayToJson(const ProfileOverlayDocument& doc);
base::Result<ProfileOverlayDocument> ProfileOverlayFromJson(const base::Json& json);

}  // namespace nimbrel::mihomo
