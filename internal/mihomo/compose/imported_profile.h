// Imported proxy core profiles: reading, checking and summarising a profile that a user imported.
//
// Of a profile only six top-level sections are kept ("hosts", "proxies", "proxy-providers",
// "proxy-groups", "rule-providers", "rules", in the order the profile has them) plus a filtered copy of
// its DNS resolver fields; everything else is dropped, since the gateway writes it itself. The reader
// lists the named targets and providers, refuses the reserved local routing namespace, and refuses
// provider paths that are absolute or lead out of the profile's folder: a profile is outside input that
// the proxy core, running as root, acts on. It never writes.
//
// Profiles often anchor shared settings under a top-level key that is dropped and alias them from the
// kept sections. Such an anchored node is carried into the kept output at its first use there (later
// uses stay aliases), so that the output reads back on its own. What alias expansion would add to the
// kept output is counted, not expanded, and a profile over the expansion budget is refused with the
// reader's "excessive aliasing" error, since the proxy core expands every alias when it reads.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"
#include "internal/mihomo/compose/dns_targets.h"
#include "internal/yaml/yaml_node.h"

namespace nimbrel::mihomo {

inline constexpr std::string_view importableProfileSectionOrder[] = {
    "hosts", "proxies", "proxy-providers", "proxy-groups", "rule-providers", "rules"};

// DNS fields that only the gateway supplies.
inline constexpr std::string_view gatewayOwnedDNSFields[] = {"enable",        "listen",        "ipv6",
                                                              "enhanced-mode", "fake-ip-range", "fake-ip-range6"};
bool isGatewayOwnedDNSField(std::string_view name);

// Prefix of the local Mac routing groups' names.
inline constexpr std::string_view kLocalRoutingNamespace = "nimbrel/mac-";

// The default resolvers used when the retained DNS fields have no "nameserver" (no final line break).
inline constexpr std::string_view kDefaultDNSResolverFields = "nameserver:\n  - 1.1.1.1\n  - 8.8.8.8";

struct importedProfileInventory {
  std::map<std::string, std::string> targets;  // proxy or group name -> "proxies" / "proxy-groups"
  std::vector<std::string> proxies;
  std::vector<std::string> proxyProviderNames;
  std::vector<std::string> proxyGroups;
  std::vector<std::string> ruleProviderNames;
  std::set<std::string> proxyProviders;
  std::set<std::string> ruleProviders;
};

struct importedProfile {
  std::map<std::string, yaml::YAMLNodePtr> sections;     // section name -> value node as read
  std::map<std::string, yaml::YAMLNodePtr> sectionKeys;  // section name -> key node as written
  std::vector<std::string> sectionOrder;           // present importable sections, profile order
  importedProfileInventory inventory;
  std::string dnsResolverFields;  // retained DNS fields as YAML mapping text
  yaml::YAMLNodePtr dnsResolverTree;  // that text as read back; the holder may edit it
  std::shared_ptr<dnsSourceMetadata> dnsSource;
  bool dnsSourceStored = false;
  yaml::YAMLNodePtr tree;  // the whole document, kept alive for the aliases of the kept sections
};

struct ImportedProfileInspection {
  std::vector<std::string> Proxies;
  std::vector<std::string> ProxyProviders;
  std::vector<std::string> ProxyGroups;
  std::vector<std::string> RuleProviders;
  int64_t RuleCount = 0;
  bool TerminalMatch = false;
  std::vector<std::string> Warnings;
};

// Reads a stored profile file and rewrites relative provider paths below its folder.
base::Result<importedProfile> loadImportedProfile(const std::string& path);
// The same read, shared and not to be changed: within an ImportedProfileReuse, one parse per file
// content; elsewhere a parse of its own.
base::Result<std::shared_ptr<const importedProfile>> readImportedProfile(const std::string& path);
// A copy to compose from, leaving the original as it was: the section nodes and the DNS tree are its
// own, the items of the sections are shared (the composition never changes them).
importedProfile copyImportedProfile(const importedProfile& profile);

// While one is alive, the reads of imported profiles on its thread parse a file once and hand out
// copies of that parse for as long as the file holds the same bytes (it is read again every time and
// compared whole): a reload renders the same large profile for its candidate and for its start, and
// resolves the device policy against it in between. It also keeps the last configuration rendered
// on its thread with its DNS readiness probe name, so that the core's start, which takes the name
// from the file it is given, need not read megabytes back when the file holds exactly those bytes.
// Everything kept goes when the scope ends. Scopes nest; the innermost serves.
class ImportedProfileReuse {
 public:
  ImportedProfileReuse();
  ~ImportedProfileReuse();
  ImportedProfileReuse(const ImportedProfileReuse&) = delete;
  ImportedProfileReuse& operator=(const ImportedProfileReuse&) = delete;

  // How many reads were served from a kept parse (for tests).
  int reused() const { return reused_; }

 private:
  friend base::Result<std::shared_ptr<const importedProfile>> readImportedProfile(const std::string& path);
  friend void rememberRenderedProbe(std::string_view rendered, std::string_view probe);
  friend std::optional<std::string> renderedProbeFor(std::string_view text);
  ImportedProfileReuse* outer_;
  std::string rendered_;
  std::optional<std::string> renderedProbe_;
  std::string path_;
  std::string bytes_;
  std::shared_ptr<const importedProfile> parsed_;
  int reused_ = 0;
};

// Within an ImportedProfileReuse: records the text RenderConfig produced and the probe name that
// text carries ("" when none); the name for a text equal to it byte for byte. Outside one, nothing is
// kept and nothing is known.
void rememberRenderedProbe(std::string_view rendered, std::string_view probe);
std::optional<std::string> renderedProbeFor(std::string_view text);
// All checks and the inventory; no path rewriting.
base::Result<importedProfile> parseImportedProfile(std::string_view bytes);
base::Result<ImportedProfileInspection> InspectImportedProfile(std::string_view bytes);
// The same of a tree built in code whose written text is `bytes`: a writer of ours writes what its tree
// holds, so the checks run on the tree instead of a second read of the text. The tree may be changed
// (anchors carried as the reader would see them). bytes_digest: see captureDNSSource.
base::Result<ImportedProfileInspection> InspectImportedProfileTree(const yaml::YAMLNodePtr& root,
                                                                   std::string_view bytes,
                                                                   std::string_view bytes_digest = {});

// The section, created (empty, of the given kind and tag) before "rules" when the profile lacks it.
yaml::YAMLNodePtr ensureImportedSection(importedProfile& profile, std::string_view name, yaml::YAMLKind kind,
                                  std::string_view tag);
// The kept sections as one YAML mapping text.
base::Result<std::string> renderImportedProfileSections(const importedProfile& profile);

base::Status validateImportedRules(const yaml::YAMLNodePtr& rules);
bool isTerminalMatchValue(std::string_view rule);
std::string importedRuleTarget(std::string_view rule);
base::Result<std::vector<std::string>> collectNamedSequence(const yaml::YAMLNodePtr& section, std::string_view name,
                                                            std::map<std::string, std::string>& targets);
base::Result<std::vector<std::string>> collectNamedMapping(const yaml::YAMLNodePtr& section, std::string_view name,
                                                           std::set<std::string>& names);
base::Status validateLocalRoutingNamespace(const std::map<std::string, yaml::YAMLNodePtr>& sections,
                                           const importedProfileInventory& inventory);
// Its parts: the inventory's names, one group's members, one rule's target.
base::Status validateLocalRoutingNames(const importedProfileInventory& inventory);
base::Status validateGroupNamespace(const yaml::YAMLNodePtr& group);
base::Status validateRuleNamespace(const yaml::YAMLNodePtr& rule);
// The nodes that alias expansion adds to the given sections, counted without expanding anything. More
// than yaml::kMaxYAMLExpandedNodes and more than the sections write themselves, or nesting deeper than
// yaml::kMaxYAMLDepth through aliases, or an alias inside its own anchor, fails with "yaml: document
// contains excessive aliasing".
base::Status checkAliasExpansion(const std::vector<yaml::YAMLNodePtr>& sections);
// In each slot, in order as one document, an alias whose anchored node is not written before it is
// replaced by that node, which then carries its anchor to the output.
void carryAliasedAnchors(const std::vector<yaml::YAMLNodePtr*>& slots);
// A profile file over the reader's size limit, found from its size alone: the reader's error.
base::Status checkImportedProfileSize(const std::string& path);
base::Result<std::string> renderImportedDNSResolverFields(const yaml::YAMLNodePtr& root);

// Calls the visitor (when given) with the provider's name and the resolved value node of every
// provider "path"; a path that is not a string fails with "provider path must be a string".
using ProviderPathVisitor = std::function<base::Status(const std::string& provider, const yaml::YAMLNodePtr& value)>;
base::Status visitProviderPaths(const yaml::YAMLNodePtr& section, const ProviderPathVisitor& visitor);
// The same for another field of the providers ("url"); the error names that field.
base::Status visitProviderValues(const yaml::YAMLNodePtr& section, std::string_view field,
                                 const ProviderPathVisitor& visitor);
// Refuses a provider path that is absolute or leads out of the profile's folder once cleaned.
base::Status checkProviderPath(std::string_view provider, std::string_view path);
// Refuses a provider URL whose host is this machine, an address only its links reach, or an address
// that is no host's; private networks and names are allowed.
base::Status checkProviderURL(std::string_view provider, std::string_view url);
bool relativeProviderPath(std::string_view path);
bool isImportableProfileSection(std::string_view name);
// The value a kept section stands for: a null section reads as an empty collection of its kind.
yaml::YAMLNodePtr importedSectionValue(std::string_view name, const yaml::YAMLNodePtr& value);

// ---- The checks of the large sections, an item at a time ----
// A large profile need not be held whole: a reader may hand the items of "proxies", "proxy-groups"
// and "rules" over one at a time and drop them once checked. The checks below keep what they need
// across items; the whole-tree checks above run the same pieces over each section's content.

// validateImportedRules, an item at a time.
class importedRulesCheck {
 public:
  base::Status Item(const yaml::YAMLNodePtr& rule);
  base::Status Finish() const;
  size_t Count() const { return count_; }
  bool LastIsMatch() const { return last_match_; }

 private:
  size_t count_ = 0;
  int64_t match_index_ = -1;
  bool last_match_ = false;
};

// collectNamedSequence, an item at a time: the item's name joins names and targets.
base::Status collectNamedItem(const yaml::YAMLNodePtr& item, std::string_view section,
                              std::map<std::string, std::string>& targets, std::vector<std::string>& names);

// checkAliasExpansion and carryAliasedAnchors over the kept sections in document order, a section or
// an item at a time.
class importedAliasCheck {
 public:
  importedAliasCheck();
  ~importedAliasCheck();
  importedAliasCheck(importedAliasCheck&&) noexcept;
  importedAliasCheck& operator=(importedAliasCheck&&) noexcept;
  // Counts a node written whole: a section, or an item of a section given an item at a time.
  base::Status Charge(const yaml::YAMLNodePtr& node);
  // Counts the own node of a section whose items follow one at a time.
  void ChargeOpen();
  // Carries into a section's slot, or into the slot of an item of a section given an item at a time.
  void Carry(yaml::YAMLNodePtr& slot);
  void CarryItem(yaml::YAMLNodePtr& slot);
  base::Status Finish() const;
  // The nodes the sections charged so far write themselves.
  size_t Written() const;
  // Adds what a check of a later part of the same document counted, read apart from this one.
  void Absorb(const importedAliasCheck& later);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// What the checks found over the kept sections of a read that handed some of them over an item at a
// time. Every kept section passes, in document order, whole through Section or (when streamed) through
// Open and then Item for each item; the slots may be changed (anchors carried).
struct importedItemChecks {
  importedAliasCheck aliases;
  importedRulesCheck rules;
  std::set<std::string> streamed;
  std::map<std::string, std::string> targets;
  std::vector<std::string> proxies;
  std::vector<std::string> proxyGroups;

  base::Status Section(yaml::YAMLNodePtr& slot);
  void Open(std::string_view section);
  base::Status Item(std::string_view section, yaml::YAMLNodePtr& slot);
  // Joins what the checks of a later part of the same document found, read apart from this one and
  // beginning inside the section `continues` (empty when it begins with a section of its own). False
  // where only one read of the whole can tell the answer: both parts name one proxy or group, or hold
  // a streamed section (or the rules) of their own twice.
  bool Join(importedItemChecks&& later, std::string_view continues);
};

// parseImportedProfile's checks after such a read: the streamed sections are empty in read.root and
// their items were given to `items`, as were the other kept sections.
base::Result<importedProfile> checkImportedProfileItems(const yaml::YAMLMappingRead& read, std::string_view bytes,
                                                        importedItemChecks& items);
// InspectImportedProfile after such a read (of `bytes`), in the same way.
base::Result<ImportedProfileInspection> InspectImportedProfileItems(const yaml::YAMLNodePtr& root,
                                                                   const base::Status& keys, std::string_view bytes,
                                                                   importedItemChecks& items,
                                                                   std::string_view bytes_digest = {});

}  // namespace nimbrel::mihomo
