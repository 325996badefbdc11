/*
 * Finds out which member is chosen in each device selector group and resolves the attached device
 * policy against the targets that a configuration offers. PrepareDevicePolicy attaches the policy
 * first, gets the target names for the profile mode and hands them to resolveDevicePolicyTargets.
 * That function asks devicePolicySelections for the current choices only when a group names a
 * target that is not offered, because this may query a core and wait on a cache lock. The result
 * is a new bundle put into the configuration as the last step, so an error on the way leaves the
 * old one in place.
 */
#include "internal/mihomo/compose/selections.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "internal/base/context.h"
#include "internal/base/files.h"
#include "internal/config/device_policy.h"
#include "internal/device/bundle.h"
#include "internal/mihomo/api/cache_db.h"
#include "internal/mihomo/compose/imported_profile.h"
#include "internal/mihomo/compose/rule_builders.h"
#include "internal/mihomo/api/prepared_state.h"
#include "internal/mihomo/api/rest_client.h"
#include "internal/runtime/paths.h"
#include "internal/runtime/state.h"

namespace nimbrel::mihomo {
namespace {

constexpr std::string_view kDeviceGroupPrefix = "device/";
// A running core can hold the lock of its cache file, so the wait is kept short and its end counts
// as a failed read.
constexpr std::chrono::milliseconds kCacheLockWait{50};
constexpr std::chrono::milliseconds kLiveSelectionsWait{500};

}  // namespace

base::Result<Selections> readDevicePolicySelections(const std::string& path) {
  Selections out;
  if (path.empty()) return out;
  // The check comes first to tell a missing file, which simply means no selections, from one that
  // cannot be reached, which is an error that the caller reports as unavailable.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return out;
    return base::PathError("stat", path, errno);
  }
  auto entries = NIMBREL_TRY(ReadCacheFileBucket(path, "selected", kCacheLockWait));
  if (!entries) return out;
  for (auto& e : *entries) {
    // A nested bucket has no value and is skipped even when its name has the prefix. An entry with
    // an empty value is kept.
    if (!e.bucket && e.key.starts_with(kDeviceGroupPrefix)) out[std::move(e.key)] = std::move(e.value);
  }
  return out;
}

SelectionsRead devicePolicySelections(const config::Config& cfg) {
  SelectionsRead read;
  runtime::Paths paths = runtime::NewPaths(cfg);
  // The sources are laid over each other by group name, so a later one replaces single entries and
  // leaves the other groups alone. A snapshot that cannot be loaded adds nothing.
  if (auto snapshot = device::LoadPolicyBundleSnapshot(paths.DevicePolicyApplied);
      snapshot.ok() && snapshot->Resolution) {
    for (const auto& [group, member] : snapshot->Resolution->Selections) read.selections[group] = member;
  }

  // The configuration whose core is asked. It stays empty when neither a gateway state nor a
  // prepared record is found, and then the cache file is read at once.
  std::optional<config::Config> ask;
  auto state = runtime::LoadState(paths.StateFile);
  if (state.ok() && state->found) {
    ask = cfg;
  } else if (auto prepared = LoadPrepared(cfg); prepared.ok() && prepared->found) {
    if (prepared->state.DevicePolicyResolution) {
      for (const auto& [group, member] : prepared->state.DevicePolicyResolution->Selections) {
        read.selections[group] = member;
      }
    }
    // The prepared core has its own address and secret, so the query must use those from its
    // record instead of the ones in cfg.
    ask = PreparedConfig(cfg, prepared->state);
  }

  if (ask) {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), kLiveSelectionsWait);
    auto groups = FetchProxyGroups(ctx, *ask);
    cancel();
    if (groups.ok()) {
      for (const auto& g : *groups) {
        // A group that reports no choice must not wipe out the one from a lower source.
        if (g.Name.starts_with(kDeviceGroupPrefix) && !g.Selected.empty()) read.selections[g.Name] = g.Selected;
      }
      // With an answer from the core the cache file is not opened at all, so its older entries
      // cannot replace live ones.
      read.unavailable = false;
      return read;
    }
  }

  auto cached = readDevicePolicySelections(cfg.DevicePolicy.SelectionCachePath);
  if (cached.ok()) {
    for (const auto& [group, member] : *cached) read.selections[group] = member;
  }
  // Entries from the lower sources are returned even when the flag is set. A missing cache file is
  // a successful read and does not set it.
  read.unavailable = !cached.ok();
  return read;
}

std::vector<std::string> availableDeviceTargets(const config::Config& cfg, const std::vector<std::string>* imported) {
  std::vector<std::string> targets;
  if (imported) {
    targets = *imported;
  } else if (cfg.UpstreamProxy.Enabled) {
    targets = {cfg.UpstreamProxy.Name, "nimbrel-egress"};
  }
  if (cfg.Tailscale.Enabled && !cfg.Tailscale.ExitNode.empty()) {
    targets.push_back("nimbrel/tailscale");
    targets.push_back("nimbrel/tailscale-exit");
  }
  // Sorting is required by the binary search in resolveDevicePolicyTargets, and sorted distinct
  // lists also let it compare two target sets element by element.
  std::sort(targets.begin(), targets.end());
  targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
  return targets;
}

base::Status resolveDevicePolicyTargets(config::Config& cfg, const std::vector<std::string>* imported_targets) {
  std::shared_ptr<const device::PolicyBundle> bundle = cfg.DevicePolicy.Bundle;
  if (!bundle) return base::Ok();
  std::vector<std::string> available = availableDeviceTargets(cfg, imported_targets);
  const auto& previous = bundle->Resolution;
  if (previous && std::equal(previous->AvailableTargets.begin(), previous->AvailableTargets.end(), available.begin(),
                             available.end())) {
    return base::Ok();
  }
  Selections selections;
  bool unavailable = false;
  if (previous) {
    selections = previous->Selections;
    unavailable = previous->SelectionsUnavailable;
  }
  bool missing = false;
  // One missing target is enough to need the selections, so both loops stop there. Built-in
  // targets such as DIRECT exist in the core itself and are not looked up.
  for (const auto& group : bundle->Compiled.SelectorGroups) {
    for (const auto& policy : group.Policies) {
      if (!builtinPolicyTarget(policy) && !std::binary_search(available.begin(), available.end(), policy)) {
        missing = true;
        break;
      }
    }
    if (missing) break;
  }
  if (missing) {
    SelectionsRead read = devicePolicySelections(cfg);
    // Choices just read replace the carried ones group by group; carried choices of groups that no
    // source mentions remain.
    for (const auto& [group, member] : read.selections) selections[group] = member;
    unavailable = read.unavailable;
  }
  device::PolicyResolution resolution;
  resolution.AvailableTargets = device::List<std::string>(available);
  resolution.Selections = std::move(selections);
  resolution.SelectionsUnavailable = unavailable;
  device::PolicyBundle resolved = NIMBREL_TRY(device::ResolvePolicyBundle(*bundle, resolution));
  // The old bundle is const and may be shared, so it is not changed; only the pointer in this
  // configuration moves to the new one.
  cfg.DevicePolicy.Bundle = std::make_shared<const device::PolicyBundle>(std::move(resolved));
  return base::Ok();
}

base::Status PrepareDevicePolicy(config::Config& cfg, const ImportedTargetsLoader& load_imported) {
  NIMBREL_TRY(config::PrepareDevicePolicy(cfg));
  if (!cfg.DevicePolicy.Bundle) return base::Ok();
  if (cfg.Mihomo.ProfileMode != "imported") return resolveDevicePolicyTargets(cfg, nullptr);
  // The loader is required only here: without a policy or in another profile mode it is neither
  // checked nor called.
  if (!load_imported) return base::New("no imported profile reader");
  std::vector<std::string> targets = NIMBREL_TRY(load_imported(cfg));
  return resolveDevicePolicyTargets(cfg, &targets);
}

namespace {

// The names need no order here, since availableDeviceTargets sorts them.
std::vector<std::string> InventoryTargets(const importedProfile& profile) {
  std::vector<std::string> names;
  for (const auto& [name, section] : profile.inventory.targets) names.push_back(name);
  return names;
}

}  // namespace

base::Status resolveDevicePolicy(config::Config& cfg, const importedProfile* profile) {
  if (!profile) return resolveDevicePolicyTargets(cfg, nullptr);
  std::vector<std::string> targets = InventoryTargets(*profile);
  return resolveDevicePolicyTargets(cfg, &targets);
}

base::Status PrepareDevicePolicy(config::Config& cfg) {
  return PrepareDevicePolicy(cfg, [](const config::Config& c) -> base::Result<std::vector<std::string>> {
    std::shared_ptr<const importedProfile> profile = NIMBREL_TRY(readImportedProfile(c.Mihomo.Profile));
    return InventoryTargets(*profile);
  });
}

}  // namespace nimbrel::mihomo
