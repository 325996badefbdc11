/*
 * Checks a profile in two independent steps: the composer parses the text, and names supplied by
 * the caller are compared with reserved prefixes. Neither step calls the other, so a caller that
 * needs both must run both.
 */
#include "internal/controlapi/helperclient/profile_source.h"

#include "internal/base/text.h"

namespace nimbrel::controlapi {

namespace {
constexpr std::string_view kReservedPrefixes[] = {"device/", "nimbrel-ruleset-", "nimbrel/mac-"};
}  // namespace

base::Result<mihomo::ImportedProfileInspection> inspectMihomoProfileSource(std::string_view data) {
  auto inspection = mihomo::InspectImportedProfile(data);
  if (!inspection) return base::Wrap(inspection.error(), "parse mihomo profile");
  return inspection;
}

base::Status checkReservedSourceNames(const std::vector<std::string>& proxies,
                                      const std::vector<std::string>& proxyGroups,
                                      const std::vector<std::string>& ruleProviders) {
  // The match is a case-sensitive prefix test: "device/tv" is refused, "my-device/tv" passes.
  // Empty lists succeed.
  for (const auto* names : {&proxies, &proxyGroups, &ruleProviders})
    for (const std::string& name : *names)
      for (std::string_view prefix : kReservedPrefixes)
        if (name.starts_with(prefix)) return base::Errorf("imported source uses reserved Nimbrel name {}", base::Quote(name));
  return {};
}

}  // namespace nimbrel::controlapi
