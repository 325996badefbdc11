// Selector resolution: what a proxy core offers and currently selects, and what that means for each
// selector slot of a device (every candidate, only the available ones with the selection first, or
// nothing). It never fails; what cannot be served is reported as a PolicyAdjustment. A null
// resolution means nothing is known of the core: everything is available, nothing is adjusted.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/result.h"
#include "internal/device/policy.h"

namespace nimbrel::device {

struct PolicyResolution {
  List<std::string> AvailableTargets;
  std::map<std::string, std::string> Selections;  // keyed by selector group name
  bool SelectionsUnavailable = false;
  friend bool operator==(const PolicyResolution&, const PolicyResolution&) = default;
};

inline constexpr std::string_view kEffectFilterCandidates = "filter_candidates";
inline constexpr std::string_view kEffectSkipRule = "skip_rule";
inline constexpr std::string_view kEffectInheritGlobal = "inherit_global";
inline constexpr std::string_view kDefaultSlot = "default";

struct PolicyAdjustment {
  std::string Slot;
  std::string Effect;
  List<std::string> MissingTargets;
  std::string Selected;
  friend bool operator==(const PolicyAdjustment&, const PolicyAdjustment&) = default;
};

struct SelectorResolution {
  std::vector<std::string> members;
  std::optional<PolicyAdjustment> adjustment;
};

// "device/" + device id + "/" + slot.
std::string DeviceGroupName(std::string_view device_id, std::string_view slot);

// True for DIRECT, REJECT, REJECT-DROP and REJECT-TINYGIF in any letter case.
bool isBuiltinTarget(std::string_view target);

bool targetAvailable(const PolicyResolution* resolution, std::string_view target);
SelectorResolution resolveSelector(const PolicyResolution* resolution, std::string_view device_id,
                                   std::string_view slot, const std::vector<std::string>& candidates);

// The same answers as the two functions above, with the available targets hashed once: the compiler
// asks for every slot of every device.
class Resolver {
 public:
  explicit Resolver(const PolicyResolution* resolution);
  bool Available(std::string_view target) const;
  SelectorResolution Resolve(std::string_view device_id, std::string_view slot,
                             const std::vector<std::string>& candidates) const;

 private:
  const PolicyResolution* resolution_;
  std::unordered_set<std::string_view> available_;
};

base::Json ToJson(const PolicyResolution& r);
base::Json ToJson(const PolicyAdjustment& a);
// Lenient read (unknown keys ignored), as stored records are read.
base::Result<PolicyResolution> PolicyResolutionFromJson(const base::Json& doc);

}  // namespace nimbrel::device
