// The policy bundle: a device policy as it travels through the system. The policy as loaded, its
// canonical JSON and the SHA-256 digest of that JSON (the policy's identity: neither the LAN, the
// flags, the compilation nor the resolution changes it), and the policy compiled for the current LAN,
// optionally resolved against the proxy core.
//
// The applied snapshot is this record as indented JSON, written atomically (flushed to disk before it
// replaces the old file). Every reader verifies it completely and compiles it again: a snapshot whose
// policy, canonical JSON or digest disagree is refused, and its stored compilation is never used.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/json.h"
#include "internal/base/result.h"
#include "internal/device/compile.h"
#include "internal/device/policy.h"
#include "internal/device/resolution.h"
#include "internal/lan/scope.h"

namespace nimbrel::device {

struct PolicyBundle {
  int SchemaVersion = 0;
  std::string Digest;
  std::string CanonicalJSON;  // compact JSON text
  PolicySet Policy;
  CompiledPolicy Compiled;
  bool IPOnlyDevicesActive = false;
  std::string ActiveLAN;  // CIDR text of the LAN it was compiled for; empty when every device was
  std::optional<PolicyResolution> Resolution;
  friend bool operator==(const PolicyBundle&, const PolicyBundle&) = default;
};

inline constexpr int kPolicyBundleSchemaVersion = 1;

base::Result<PolicyBundle> compilePolicyBundle(const PolicySet& policy, const PolicySet& active,
                                               bool ip_only_devices_active, const std::string& active_lan);
base::Result<PolicyBundle> CompilePolicyBundleForLAN(const PolicySet& set, const lan::Scope& scope,
                                                     bool ip_only_devices_active);
base::Result<PolicyBundle> CompilePolicyBundleForIPOnlyMode(const PolicySet& set, bool ip_only_devices_active);
base::Result<PolicyBundle> LoadPolicyBundleForLAN(const std::string& path, const lan::Scope& scope,
                                                  bool ip_only_devices_active);
base::Result<PolicyBundle> LoadPolicyBundleForIPOnlyMode(const std::string& path, bool ip_only_devices_active);
// Every device of the file, with or without MAC, inside the LAN or not.
base::Result<PolicyBundle> LoadPolicyBundle(const std::string& path);

// Compiles the bundle's policy again against a resolution; digest, canonical JSON and policy stay.
base::Result<PolicyBundle> ResolvePolicyBundle(const PolicyBundle& bundle, const PolicyResolution& resolution);

base::Status WritePolicyBundleSnapshot(const std::string& path, const PolicyBundle& bundle);
base::Result<PolicyBundle> LoadPolicyBundleSnapshot(const std::string& path);
// The same checks on the snapshot's bytes.
base::Result<PolicyBundle> DecodePolicyBundleSnapshot(std::string_view data);
base::Status RemovePolicyBundleSnapshot(const std::string& path);

base::Json ToJson(const PolicyBundle& bundle);
// The snapshot's bytes: indented JSON with a final line feed.
base::Result<std::string> EncodePolicyBundleSnapshot(const PolicyBundle& bundle);

}  // namespace nimbrel::device
