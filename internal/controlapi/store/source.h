// Source: one imported profile source (a proxy-core profile or a rule-provider file), the element of
// the store's "sources.json" array and the record of the source endpoints. Lists are always written as
// arrays, never null.
#pragma once

#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/result.h"
#include "internal/base/text.h"

namespace nimbrel::controlapi {

struct Inventory {
  std::vector<std::string> Proxies;
  std::vector<std::string> ProxyProviders;
  std::vector<std::string> ProxyGroups;
  std::vector<std::string> RuleProviders;
  int64_t RuleCount = 0;
  bool TerminalMatch = false;
  std::vector<std::string> Warnings;

  friend bool operator==(const Inventory&, const Inventory&) = default;
};

struct SourceVersion {
  std::string Digest;
  int64_t Size = 0;
  bool Valid = false;
  std::string Validation;
  controlapi::Inventory Inventory;
  base::Time ImportedAt = base::kZeroTime;
  bool Desired = false;
  bool Applied = false;
  std::string SnapshotPath;

  friend bool operator==(const SourceVersion&, const SourceVersion&) = default;
};

struct SourceDiff {
  std::string PreviousDigest;
  std::vector<std::string> ProxiesAdded;
  std::vector<std::string> ProxiesRemoved;
  std::vector<std::string> GroupsAdded;
  std::vector<std::string> GroupsRemoved;
  std::vector<std::string> ProxyProvidersAdded;
  std::vector<std::string> ProxyProvidersRemoved;
  std::vector<std::string> RuleProvidersAdded;
  std::vector<std::string> RuleProvidersRemoved;
  int64_t RuleCountDelta = 0;

  friend bool operator==(const SourceDiff&, const SourceDiff&) = default;
};

struct Source {
  int64_t SchemaVersion = 0;
  std::string ID;    // 16 lowercase hexadecimal characters
  std::string Name;
  std::string Kind;  // "mihomo_profile" or "rule_provider"
  std::string Origin;
  std::string FetchURL;  // only in records from before the credential store
  std::string SnapshotPath;
  std::string SnapshotDisplayPath;  // only in answers
  std::string Digest;
  int64_t Size = 0;
  bool Valid = false;
  std::string Validation;
  controlapi::Inventory Inventory;
  base::Time ImportedAt = base::kZeroTime;
  bool Desired = false;
  bool Applied = false;
  std::vector<SourceVersion> Versions;  // oldest first
  SourceDiff Diff;
  std::string EffectiveDigest;
  controlapi::Inventory EffectiveInventory;
  bool OverlayCompatible = false;
  std::string OverlayValidation;

  friend bool operator==(const Source&, const Source&) = default;
};

base::Json ToJson(const Inventory& inv);
base::Json ToJson(const SourceVersion& v);
base::Json ToJson(const SourceDiff& d);
base::Json ToJson(const Source& s);
base::Json ToJson(const std::vector<Source>& sources);
base::Status FromJson(const base::Json& j, Inventory& inv);
base::Status FromJson(const base::Json& j, SourceVersion& v);
base::Status FromJson(const base::Json& j, SourceDiff& d);
base::Status FromJson(const base::Json& j, Source& s);
// An array of sources; a partly readable array leaves what was read in `sources`.
base::Status FromJson(const base::Json& j, std::vector<Source>& sources);

}  // namespace nimbrel::controlapi
