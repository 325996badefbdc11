// The steps of the imported-profile composition: appending the gateway's select groups, hidden local
// routing groups and rule providers to an imported profile's node tree, and rebuilding its rules
// list around the profile's own rules with the terminal MATCH kept last.
#pragma once

#include <string>
#include <vector>

#include "internal/base/result.h"
#include "internal/device/bundle.h"
#include "internal/mihomo/compose/local_routing.h"
#include "internal/yaml/yaml_node.h"

namespace nimbrel::mihomo {

struct importedProfile;

void appendImportedSelectorGroups(importedProfile& profile,
                                  const std::vector<device::SelectorGroup>& groups);
void appendImportedLocalRoutingGroups(importedProfile& profile,
                                      const std::vector<localRoutingGeneratedGroup>& groups);
void appendImportedRuleProviders(importedProfile& profile,
                                 const std::vector<device::RuleProvider>& providers);

// rules before, the profile's entries (same nodes) without its terminal MATCH, rules after, then
// the terminal MATCH. The rules node is checked first; a flow list becomes a block list once
// anything is added.
base::Status composeImportedRules(const yaml::YAMLNodePtr& rules, const std::vector<std::string>& before,
                                  const std::vector<std::string>& after);

// One plain string node per rule text.
std::vector<yaml::YAMLNodePtr> ruleNodes(const std::vector<std::string>& rules);

}  // namespace nimbrel::mihomo
