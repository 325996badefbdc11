// Laying an enabled custom DNS document over an imported profile that already carries the global
// profile overlay: custom hosts entries replace or join the profile's hosts, custom "dns" fields
// replace or merge into its resolver fields, the fake-ip filter list merges by its mode, and every
// change is listed with warnings about effects the user may not expect. The composed profile records
// the document it was built from under "x-nimbrel-custom-dns". Also: importing a document from a hosts
// file or YAML, counting entries for the editor, and listing field changes between two profiles.
//
// Pure functions: the input profile and document are never changed; composition works on its own
// parse of the profile.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/result.h"
#include "internal/mihomo/compose/custom_dns.h"
#include "internal/mihomo/compose/imported_profile.h"
#include "internal/mihomo/compose/profile_overlay_compose.h"
#include "internal/yaml/yaml_node.h"

namespace nimbrel::mihomo {

struct CustomDNSChange {
  std::string Field;   // "hosts.<key>", "dns.<key>" or "dns.<policy field>.<domain>"
  std::string Before;  // YAML text of the old value, "" when there was none
  std::string After;   // YAML text of the new value, "" when none
  std::string Source;  // "custom-dns", or the source a caller names

  friend bool operator==(const CustomDNSChange&, const CustomDNSChange&) = default;
};

// JSON keys "field", "before", "after", "source".
base::Json CustomDNSChangeToJson(const CustomDNSChange& change);

// The overlay composition's ProfileYAML, Inspection and Digest (SHA-256 of ProfileYAML), plus the
// changes and warnings the editor shows.
struct CustomDNSComposition : ProfileOverlayComposition {
  std::vector<CustomDNSChange> Changes;
  std::vector<std::string> Warnings;
};

base::Result<CustomDNSComposition> ComposeCustomDNS(std::string_view profile,
                                                    const CustomDNSDocument& doc);

struct CustomDNSImport {
  CustomDNSDocument Document;
  std::vector<std::string> Sections;  // the top-level sections the import replaced, in order
};

// Replaces whole sections of the current document with those of a "hosts" file or a "yaml" body.
base::Result<CustomDNSImport> ImportCustomDNS(const CustomDNSDocument& current, std::string_view format,
                                              std::string_view data);

// (hosts entries, nameserver-policy plus proxy-server-nameserver-policy entries); (0, 0) when the
// document does not parse.
std::pair<int, int> CustomDNSCounts(const CustomDNSDocument& doc);

// The profile's "hosts" and "dns" sections as YAML; "" when the profile does not decode.
std::string CustomDNSProfileSection(std::string_view profile);

// The keys of "hosts" and "dns" whose YAML text differs between two profiles.
std::vector<CustomDNSChange> CustomDNSSectionChanges(std::string_view before, std::string_view after,
                                                     std::string_view source);

// Helpers.
base::Result<yaml::YAMLNodePtr> importCustomHosts(std::string_view data);
void setCustomNode(const yaml::YAMLNodePtr& mapping, std::string_view key, yaml::YAMLNodePtr node);
std::map<std::string, size_t> customDomainIndices(const yaml::YAMLNodePtr& mapping);
std::vector<std::string> customDNSNodeWarnings(const importedProfile& profile,
                                               const yaml::YAMLNodePtr& customHosts);

}  // namespace nimbrel::mihomo
