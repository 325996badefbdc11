// The device policy file: which LAN device follows which profile, which proxy-core targets its
// default and rule-matched traffic may use, and which rule sets its rules refer to.
//
// A PolicySet is a plain value. Lists keep the order of the file; that order is the order of every
// check and of every compiled output. LoadPolicySet decodes strictly (unknown keys and wrong kinds are
// refused) and validates completely; the validators return their first failure without a prefix, and
// callers add theirs. The JSON form written here is the canonical one the policy digest is taken of.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/netaddr.h"
#include "internal/base/result.h"
#include "internal/lan/scope.h"

namespace nimbrel::device {

// A list that also remembers whether it was given at all: JSON null (absent) and [] (present, empty)
// are different texts, and the canonical JSON, and so the policy digest, keeps the difference.
template <class T>
class List : public std::vector<T> {
 public:
  using std::vector<T>::vector;
  List() = default;
  List(std::vector<T> v) : std::vector<T>(std::move(v)), present_(true) {}  // NOLINT: a given list

  // A present, empty list ("[]").
  static List Empty() {
    List l;
    l.present_ = true;
    return l;
  }
  bool IsNull() const { return !present_ && this->empty(); }
  void SetPresent(bool present = true) { present_ = present; }

  friend bool operator==(const List& a, const List& b) {
    return a.IsNull() == b.IsNull() && static_cast<const std::vector<T>&>(a) == static_cast<const std::vector<T>&>(b);
  }

 private:
  bool present_ = false;
};

struct RuleMatch {
  std::vector<std::string> Domains;
  std::vector<std::string> IPCIDRs;
  std::vector<std::string> Protocols;
  std::vector<std::string> Ports;
  std::vector<std::string> RuleSets;
  std::string Template;
  friend bool operator==(const RuleMatch&, const RuleMatch&) = default;
};

struct Rule {
  std::string ID;
  RuleMatch Match;
  std::string Action;
  std::vector<std::string> Policies;
  std::string OnUnsupported;
  friend bool operator==(const Rule&, const Rule&) = default;
};

struct Profile {
  std::string ID;
  std::string Template;
  std::vector<std::string> DefaultPolicies;
  std::string OnUnsupported;
  std::vector<Rule> Rules;
  friend bool operator==(const Profile&, const Profile&) = default;
};

struct Template {
  std::string ID;
  List<std::string> DefaultPolicies;
  std::string OnUnsupported;
  std::vector<Rule> Rules;
  std::vector<std::string> RuleSets;
  friend bool operator==(const Template&, const Template&) = default;
};

struct RuleSet {
  std::string ID;
  std::string Type;
  std::string Behavior;
  std::string Format;
  std::string URL;
  int64_t Interval = 0;
  std::vector<std::string> Payload;
  friend bool operator==(const RuleSet&, const RuleSet&) = default;
};

struct ManagedDevice {
  std::string ID;
  std::string Name;
  std::string MAC;
  std::string IPv4;
  std::string Profile;
  std::string GatewayTarget;
  std::string EgressMode;
  friend bool operator==(const ManagedDevice&, const ManagedDevice&) = default;
};

struct PolicySet {
  List<ManagedDevice> Devices;
  List<Profile> Profiles;
  List<RuleSet> RuleSets;
  List<Template> Templates;
  friend bool operator==(const PolicySet&, const PolicySet&) = default;
};

inline constexpr std::string_view kGatewayTargetNimbrel = "nimbrel";
inline constexpr std::string_view kGatewayTargetUpstreamRouter = "upstream_router";
inline constexpr std::string_view kEgressInheritGlobal = "inherit_global";
inline constexpr std::string_view kEgressDedicated = "dedicated";
inline constexpr std::string_view kEgressLegacyFallback = "legacy_fallback";
inline constexpr std::string_view kUnsupportedReject = "reject";
inline constexpr std::string_view kUnsupportedFallthrough = "fallthrough";
inline constexpr size_t kMaxRuleCombinations = 256;

// --- Reading, checking and creating the file ---

// The largest policy document accepted, as a file and as the control API's policy request body
// (10 MiB): far above any real policy (a few hundred devices take tens of KiB), yet small enough that
// a huge value cannot cost gigabytes once decoded, compiled and printed.
inline constexpr size_t kMaxPolicySetBytes = size_t{10} << 20;

// A blank path gives the empty set without touching the file system; a file larger than
// kMaxPolicySetBytes is refused unread.
base::Result<PolicySet> LoadPolicySet(const std::string& path);
// Strict decoding of one JSON document (without validation); errors are the decoder's own text.
base::Result<PolicySet> DecodePolicySet(std::string_view data);
// Strict decoding of an already parsed document (a request body, for example).
base::Result<PolicySet> PolicySetFromJson(const base::Json& doc);

base::Status ValidatePolicySet(const PolicySet& set);
base::Status ValidatePolicySetForLAN(const PolicySet& set, const lan::Scope& scope,
                                     const std::vector<std::string>& protected_ipv4, bool ip_only_devices_active);
// Ids of the devices whose address does not parse or lies outside the LAN, in file order.
List<std::string> OutOfLANDevices(const PolicySet& set, const lan::Scope& scope);
PolicySet ActivePolicySetForLAN(const PolicySet& set, const lan::Scope& scope);
PolicySet activePolicySetForNetwork(const PolicySet& set, const lan::IPv4Net& network);

base::Result<Profile> resolveProfile(const Profile& profile, const std::map<std::string, const Template*>& templates);
bool UsesUpstreamRouter(const PolicySet& set);
std::string EffectiveGatewayTarget(std::string_view target);
std::string DisplayName(const ManagedDevice& device);

// Creates an empty policy file (every list present and empty) unless something already stands at
// path. Never overwrites; leaves no temporary file behind.
base::Result<bool> CreateEmptyPolicyFile(const std::string& path);

// --- The smaller checks ---

bool validID(std::string_view id);
base::Status validateDeviceName(std::string_view name);
base::Result<std::string> normalizedMAC(std::string_view mac);
bool validPolicy(std::string_view policy);
base::Status validatePolicyList(const std::vector<std::string>& list, std::string_view label);
bool validDomain(std::string_view domain);
bool validPortRange(std::string_view port);
base::Status validateUnsupported(std::string_view value, std::string_view label);
base::Status validateRuleSet(const RuleSet& set);
RuleSet normalizedRuleSet(const RuleSet& set);
base::Status validateRules(std::string_view label, const std::vector<Rule>& rules,
                           const std::map<std::string, const RuleSet*>& rule_sets,
                           const std::map<std::string, const Template*>& templates);
base::Status validateMatch(const RuleMatch& match, const std::map<std::string, const RuleSet*>& rule_sets,
                           const std::map<std::string, const Template*>& templates);
// Saturates at kMaxRuleCombinations + 1: the exact number beyond the limit does not matter, and
// multiplying list lengths out must not wrap around.
size_t combinationCount(const RuleMatch& match, const std::map<std::string, const Template*>& templates);

// White space at both ends trimmed, as Unicode defines white space; blank means nothing is left.
std::string_view trimSpace(std::string_view s);
bool isBlank(std::string_view s);

// A device's IPv4 text as an address: dotted decimal without leading zeros, or IPv4-mapped IPv6.
std::optional<base::IP> parseIPv4(std::string_view text);

// --- JSON ---

base::Json ToJson(const RuleMatch& m);
base::Json ToJson(const Rule& r);
base::Json ToJson(const Profile& p);
base::Json ToJson(const Template& t);
base::Json ToJson(const RuleSet& s);
base::Json ToJson(const ManagedDevice& d);
base::Json ToJson(const PolicySet& set);

// The compact canonical JSON of the set (key order of the records, omissions, Go's escapes).
std::string CanonicalJSON(const PolicySet& set);

}  // namespace nimbrel::device
