/*
 * Converts sources and their nested inventories, versions and diffs to and from JSON. Each record
 * type has one field list that serves both directions, and the list of a source refers to the
 * other three types, so their conversions run as part of its own. Whole arrays of sources are
 * handled by hand at the end, where one bad element must not cost the others.
 */
#include "internal/controlapi/store/source.h"

#include "internal/controlapi/store/record_json.h"

namespace nimbrel::controlapi {

using base::Field;
using base::Json;

constexpr auto JsonFields(std::type_identity<Inventory>) {
  // No field is marked OmitEmpty, so an empty inventory still writes all seven keys, its lists as
  // [].
  return base::RecordFields("controlapi.Inventory",
                            Field("proxies", &Inventory::Proxies),
                            Field("proxy_providers", &Inventory::ProxyProviders),
                            Field("proxy_groups", &Inventory::ProxyGroups),
                            Field("rule_providers", &Inventory::RuleProviders),
                            Field("rule_count", &Inventory::RuleCount),
                            Field("terminal_match", &Inventory::TerminalMatch),
                            Field("warnings", &Inventory::Warnings));
}

constexpr auto JsonFields(std::type_identity<SourceVersion>) {
  // Unknown keys are skipped on reading, so renaming a key silently loses the stored value. For
  // "snapshot_path" that would go further: Store::CollectUnlistedSnapshots would no longer find
  // the version's file named and would remove it.
  return base::RecordFields("controlapi.SourceVersion",
                            Field("digest", &SourceVersion::Digest),
                            Field("size", &SourceVersion::Size),
                            Field("valid", &SourceVersion::Valid),
                            Field("validation", &SourceVersion::Validation).OmitEmpty(),
                            Field("inventory", &SourceVersion::Inventory),
                            Field("imported_at", &SourceVersion::ImportedAt),
                            Field("desired", &SourceVersion::Desired),
                            Field("applied", &SourceVersion::Applied),
                            Field("snapshot_path", &SourceVersion::SnapshotPath).OmitEmpty());
}

constexpr auto JsonFields(std::type_identity<SourceDiff>) {
  // Only the digest is optional; the lists and the count are written even when nothing changed.
  // The group keys are "groups_added" and "groups_removed", without the "proxy_" that the
  // inventory's key has.
  return base::RecordFields("controlapi.SourceDiff",
                            Field("previous_digest", &SourceDiff::PreviousDigest).OmitEmpty(),
                            Field("proxies_added", &SourceDiff::ProxiesAdded),
                            Field("proxies_removed", &SourceDiff::ProxiesRemoved),
                            Field("groups_added", &SourceDiff::GroupsAdded),
                            Field("groups_removed", &SourceDiff::GroupsRemoved),
                            Field("proxy_providers_added", &SourceDiff::ProxyProvidersAdded),
                            Field("proxy_providers_removed", &SourceDiff::ProxyProvidersRemoved),
                            Field("rule_providers_added", &SourceDiff::RuleProvidersAdded),
                            Field("rule_providers_removed", &SourceDiff::RuleProvidersRemoved),
                            Field("rule_count_delta", &SourceDiff::RuleCountDelta));
}

constexpr auto JsonFields(std::type_identity<Source>) {
  // The order here is the order of the keys in the file and in answers. "id" matters beyond
  // display: when a damaged list is recovered, a record without one is dropped.
  return base::RecordFields("controlapi.Source",
                            Field("schema_version", &Source::SchemaVersion),
                            Field("id", &Source::ID),
                            Field("name", &Source::Name),
                            Field("kind", &Source::Kind),
                            Field("origin", &Source::Origin),
                            Field("fetch_url", &Source::FetchURL).OmitEmpty(),
                            Field("snapshot_path", &Source::SnapshotPath).OmitEmpty(),
                            Field("snapshot_display_path", &Source::SnapshotDisplayPath).OmitEmpty(),
                            Field("digest", &Source::Digest),
                            Field("size", &Source::Size),
                            Field("valid", &Source::Valid),
                            Field("validation", &Source::Validation).OmitEmpty(),
                            Field("inventory", &Source::Inventory),
                            Field("imported_at", &Source::ImportedAt),
                            Field("desired", &Source::Desired),
                            Field("applied", &Source::Applied),
                            Field("versions", &Source::Versions),
                            Field("diff", &Source::Diff),
                            Field("effective_digest", &Source::EffectiveDigest).OmitEmpty(),
                            Field("effective_inventory", &Source::EffectiveInventory),
                            Field("overlay_compatible", &Source::OverlayCompatible),
                            Field("overlay_validation", &Source::OverlayValidation).OmitEmpty());
}

Json ToJson(const Inventory& inv) { return base::WriteRecord(inv); }
Json ToJson(const SourceVersion& v) { return base::WriteRecord(v); }
Json ToJson(const SourceDiff& d) { return base::WriteRecord(d); }
Json ToJson(const Source& s) { return base::WriteRecord(s); }

Json ToJson(const std::vector<Source>& sources) {
  // An empty vector is thus stored as [], which reads back as an empty list.
  Json j = Json::array();
  for (const Source& s : sources) j.push_back(ToJson(s));
  return j;
}

base::Status FromJson(const Json& j, Inventory& inv) { return base::ReadRecord(j, inv, detail::kStoredRecord); }
base::Status FromJson(const Json& j, SourceVersion& v) { return base::ReadRecord(j, v, detail::kStoredRecord); }
base::Status FromJson(const Json& j, SourceDiff& d) { return base::ReadRecord(j, d, detail::kStoredRecord); }
base::Status FromJson(const Json& j, Source& s) { return base::ReadRecord(j, s, detail::kStoredRecord); }

// Replaces the whole vector rather than adding to it. A value that is neither null nor an array is
// refused before the vector is touched.
base::Status FromJson(const Json& j, std::vector<Source>& sources) {
  // Null counts as an empty list, not as an error.
  if (j.is_null()) {
    sources.clear();
    return {};
  }
  if (!j.is_array()) return detail::NotA(j, "[]controlapi.Source");
  sources.clear();
  base::Error first;
  for (const Json& e : j) {
    Source s;
    // Only the first error is kept, but reading goes on. For
    // [{"id":"a"},{"id":"b","versions":{}},{"id":"c"}] the result is three sources and the error
    // of the second, which still has its id but no versions.
    if (auto st = FromJson(e, s); !st && !first) first = st.error();
    // A source that failed is added too, with whatever was read, so positions match the array.
    // Callers must check the status before saving the list back; Store::RecoverSources decodes
    // again to keep just the whole records.
    sources.push_back(std::move(s));
  }
  // Still empty when every element decoded, which makes the returned status a success.
  return first;
}

}  // namespace nimbrel::controlapi
