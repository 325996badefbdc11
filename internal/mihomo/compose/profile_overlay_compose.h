// Applying the global profile overlay to an imported profile's text.
//
// The composed profile holds only the kept sections of the source with the overlay's changes, the
// retained DNS fields with the overlay's DNS changes, and the DNS source record under
// "x-nimbrel-dns-source"; its top level is the kept sections in source order (sections the overlay
// needs are created just before "rules"), then "dns", then the record. Nodes the overlay does not touch
// keep their styles, anchors and comments. The source bytes and the overlay are never changed; any
// failure ends the composition with no result. Provider paths are not rewritten here (that happens
// when the stored result is loaded), but the composed text is read back as the stored result will be,
// and must pass every check of the reader; the inspection handed out is that of the text read back.
// An entry the overlay does not name reads back as the source had it, also where it shares nodes
// through anchors with an entry the overlay replaces or patches.
//
// A profile may be tens of megabytes: its large sections ("proxies", "proxy-groups", "rules") are
// composed an item at a time while it is read, so the whole tree is never held. Where that cannot be
// done in document order, or fails, the whole tree is composed instead; both give the same answer.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/result.h"
#include "internal/mihomo/compose/imported_profile.h"
#include "internal/mihomo/compose/profile_overlay.h"
#include "internal/yaml/yaml_node.h"

namespace nimbrel::mihomo {

struct ProfileOverlayComposition {
  std::string ProfileYAML;
  ImportedProfileInspection Inspection;
  std::string Digest;
};

base::Result<ProfileOverlayComposition> ComposeProfileOverlay(std::string_view source,
                                                              const ProfileOverlayDocument& overlay);
// The two ways it takes, for tests: composing while reading (a large profile is never held whole),
// which fails, with no text, wherever it cannot vouch to agree with the other; and composing the
// whole tree, which gives every other answer, errors included.
//
// Composing while reading, a text whose part before "rules" is at least read_back_in_parts_from bytes
// is read back in parts, each on a thread of its own while the rest is composed (a large "proxies"
// section in a few parts, whatever else comes before "rules" in the last); tests make it small so that
// the parts are tried on every profile.
inline constexpr size_t kReadBackInPartsBytes = 1 << 20;
base::Result<ProfileOverlayComposition> ComposeProfileOverlayStreaming(std::string_view source,
                                                                       const ProfileOverlayDocument& overlay,
                                                                       size_t read_back_in_parts_from = kReadBackInPartsBytes);
base::Result<ProfileOverlayComposition> ComposeProfileOverlayWholeTree(std::string_view source,
                                                                       const ProfileOverlayDocument& overlay);

// The steps, for the custom DNS composition and tests.
bool overlayBuiltinTarget(std::string_view target);
base::Status applyOverlayNamedSequence(importedProfile& profile, std::string_view section,
                                       const std::vector<base::Json>& add, const std::vector<base::Json>& replace,
                                       std::map<std::string, std::string>& targets);
base::Status applyOverlayNamedMapping(importedProfile& profile, std::string_view section,
                                      const ProfileOverlayMappingOps& ops, std::set<std::string>& names);
// The parts of those steps that look at names only, or at one group. patchOverlayGroup changes a group
// of its own: one that aliases may meet is first replaced in `item` by a copy.
base::Status overlayReplaceTarget(std::string_view section, const std::string& name,
                                  const std::map<std::string, std::string>& targets);
base::Status overlayAddTarget(std::string_view section, const std::string& name,
                              const std::map<std::string, std::string>& targets);
base::Status overlayPatchTarget(std::string_view group, const std::map<std::string, std::string>& targets);
base::Status patchOverlayGroup(yaml::YAMLNodePtr& item, std::string_view group,
                               const std::vector<std::string>& proxies, const std::vector<std::string>& use);
base::Status overlayPatchReferences(std::string_view group, const std::vector<std::string>& proxies,
                                    const std::vector<std::string>& use,
                                    const std::map<std::string, std::string>& targets,
                                    const std::set<std::string>& proxyProviders);
base::Status applyOverlayGroupPatch(importedProfile& profile, std::string_view group,
                                    const std::vector<std::string>& proxies, const std::vector<std::string>& use,
                                    const std::map<std::string, std::string>& targets,
                                    const std::set<std::string>& proxyProviders);
base::Status validateOverlayGroupReferences(const yaml::YAMLNodePtr& groups, std::string_view group,
                                            const std::map<std::string, std::string>& targets,
                                            const std::set<std::string>& proxyProviders);
base::Status validateOverlayRuleReferences(const std::vector<std::string>& rules,
                                           const std::map<std::string, std::string>& targets,
                                           const std::set<std::string>& ruleProviders);
void applyOverlayRules(const yaml::YAMLNodePtr& rules, const std::vector<std::string>& prepend,
                       const std::vector<std::string>& appendBeforeMatch);
bool importedRulesHaveTerminalMatch(const yaml::YAMLNodePtr& rules);
base::Status applyOverlayDNS(const yaml::YAMLNodePtr& dns, const ProfileOverlayDNSOps& ops);
// The composed document: the kept sections in profile order, then the DNS fields and their record.
yaml::YAMLNodePtr composedProfileRoot(const importedProfile& profile, const yaml::YAMLNodePtr& dns);
// expected_bytes: see encodeYAMLNode.
base::Result<std::string> renderComposedProfileSource(const importedProfile& profile, const yaml::YAMLNodePtr& dns,
                                                      size_t expected_bytes = 0);
base::Status appendUniqueMappingSequence(const yaml::YAMLNodePtr& mapping, std::string_view field,
                                         const std::vector<std::string>& names);
base::Result<yaml::YAMLNodePtr> overlayMappingNode(const base::Json& value);

}  // namespace nimbrel::mihomo
