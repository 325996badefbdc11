#include "internal/controlapi/store/source.h"

#include "internal/controlapi/store/record_json.h"

namespace nimbrel::controlapi {

using base::Json;
using detail::TextsJson;
using detail::TimeJson;

Json ToJson(const Inventory& inv) {
  Json j = Json::object();
  j["proxies"] = TextsJson(inv.Proxies);
  j["proxy_providers"] = TextsJson(inv.ProxyProviders);
  j["proxy_groups"] = TextsJson(inv.ProxyGroups);
  j["rule_providers"] = TextsJson(inv.RuleProviders);
  j["rule_count"] = inv.RuleCount;
  j["terminal_match"] = inv.TerminalMatch;
  j["warnings"] = TextsJson(inv.Warnings);
  return j;
}

Json ToJson(const SourceVersion& v) {
  Json j = Json::object();
  j["digest"] = v.Digest;
  j["size"] = v.Size;
  j["valid"] = v.Valid;
  if (!v.Validation.empty()) j["validation"] = v.Validation;
  j["inventory"] = ToJson(v.Inventory);
  j["imported_at"] = TimeJson(v.ImportedAt);
  j["desired"] = v.Desired;
  j["applied"] = v.Applied;
  if (!v.SnapshotPath.empty()) j["snapshot_path"] = v.SnapshotPath;
  return j;
}

Json ToJson(const SourceDiff& d) {
  Json j = Json::object();
  if (!d.PreviousDigest.empty()) j["previous_digest"] = d.PreviousDigest;
  j["proxies_added"] = TextsJson(d.ProxiesAdded);
  j["proxies_removed"] = TextsJson(d.ProxiesRemoved);
  j["groups_added"] = TextsJson(d.GroupsAdded);
  j["groups_removed"] = TextsJson(d.GroupsRemoved);
  j["proxy_providers_added"] = TextsJson(d.ProxyProvidersAdded);
  j["proxy_providers_removed"] = TextsJson(d.ProxyProvidersRemoved);
  j["rule_providers_added"] = TextsJson(d.RuleProvidersAdded);
  j["rule_providers_removed"] = TextsJson(d.RuleProvidersRemoved);
  j["rule_count_delta"] = d.RuleCountDelta;
  return j;
}

Json ToJson(const Source& s) {
  Json j = Json::object();
  j["schema_version"] = s.SchemaVersion;
  j["id"] = s.ID;
  j["name"] = s.Name;
  j["kind"] = s.Kind;
  j["origin"] = s.Origin;
  if (!s.FetchURL.empty()) j["fetch_url"] = s.FetchURL;
  if (!s.SnapshotPath.empty()) j["snapshot_path"] = s.SnapshotPath;
  if (!s.SnapshotDisplayPath.empty()) j["snapshot_display_path"] = s.SnapshotDisplayPath;
  j["digest"] = s.Digest;
  j["size"] = s.Size;
  j["valid"] = s.Valid;
  if (!s.Validation.empty()) j["validation"] = s.Validation;
  j["inventory"] = ToJson(s.Inventory);
  j["imported_at"] = TimeJson(s.ImportedAt);
  j["desired"] = s.Desired;
  j["applied"] = s.Applied;
  Json versions = Json::array();
  for (const SourceVersion& v : s.Versions) versions.push_back(ToJson(v));
  j["versions"] = std::move(versions);
  j["diff"] = ToJson(s.Diff);
  if (!s.EffectiveDigest.empty()) j["effective_digest"] = s.EffectiveDigest;
  j["effective_inventory"] = ToJson(s.EffectiveInventory);
  j["overlay_compatible"] = s.OverlayCompatible;
  if (!s.OverlayValidation.empty()) j["overlay_validation"] = s.OverlayValidation;
  return j;
}

Json ToJson(const std::vector<Source>& sources) {
  Json j = Json::array();
  for (const Source& s : sources) j.push_back(ToJson(s));
  return j;
}

base::Status FromJson(const Json& j, Inventory& inv) {
  if (j.is_null()) return {};
  if (!j.is_object()) return detail::NotA(j, "controlapi.Inventory");
  detail::RecordReader r(j, "controlapi.Inventory");
  r.Texts("proxies", inv.Proxies);
  r.Texts("proxy_providers", inv.ProxyProviders);
  r.Texts("proxy_groups", inv.ProxyGroups);
  r.Texts("rule_providers", inv.RuleProviders);
  r.Int("rule_count", inv.RuleCount);
  r.Bool("terminal_match", inv.TerminalMatch);
  r.Texts("warnings", inv.Warnings);
  return r.status();
}

base::Status FromJson(const Json& j, SourceVersion& v) {
  if (j.is_null()) return {};
  if (!j.is_object()) return detail::NotA(j, "controlapi.SourceVersion");
  detail::RecordReader r(j, "controlapi.SourceVersion");
  r.Text("digest", v.Digest);
  r.Int("size", v.Size);
  r.Bool("valid", v.Valid);
  r.Text("validation", v.Validation);
  r.Record<Inventory>("inventory", v.Inventory, &FromJson);
  r.Time("imported_at", v.ImportedAt);
  r.Bool("desired", v.Desired);
  r.Bool("applied", v.Applied);
  r.Text("snapshot_path", v.SnapshotPath);
  return r.status();
}

base::Status FromJson(const Json& j, SourceDiff& d) {
  if (j.is_null()) return {};
  if (!j.is_object()) return detail::NotA(j, "controlapi.SourceDiff");
  detail::RecordReader r(j, "controlapi.SourceDiff");
  r.Text("previous_digest", d.PreviousDigest);
  r.Texts("proxies_added", d.ProxiesAdded);
  r.Texts("proxies_removed", d.ProxiesRemoved);
  r.Texts("groups_added", d.GroupsAdded);
  r.Texts("groups_removed", d.GroupsRemoved);
  r.Texts("proxy_providers_added", d.ProxyProvidersAdded);
  r.Texts("proxy_providers_removed", d.ProxyProvidersRemoved);
  r.Texts("rule_providers_added", d.RuleProvidersAdded);
  r.Texts("rule_providers_removed", d.RuleProvidersRemoved);
  r.Int("rule_count_delta", d.RuleCountDelta);
  return r.status();
}

base::Status FromJson(const Json& j, Source& s) {
  if (j.is_null()) return {};
  if (!j.is_object()) return detail::NotA(j, "controlapi.Source");
  detail::RecordReader r(j, "controlapi.Source");
  r.Int("schema_version", s.SchemaVersion);
  r.Text("id", s.ID);
  r.Text("name", s.Name);
  r.Text("kind", s.Kind);
  r.Text("origin", s.Origin);
  r.Text("fetch_url", s.FetchURL);
  r.Text("snapshot_path", s.SnapshotPath);
  r.Text("snapshot_display_path", s.SnapshotDisplayPath);
  r.Text("digest", s.Digest);
  r.Int("size", s.Size);
  r.Bool("valid", s.Valid);
  r.Text("validation", s.Validation);
  r.Record<Inventory>("inventory", s.Inventory, &FromJson);
  r.Time("imported_at", s.ImportedAt);
  r.Bool("desired", s.Desired);
  r.Bool("applied", s.Applied);
  r.Records<SourceVersion>("versions", s.Versions, &FromJson, "[]controlapi.SourceVersion");
  r.Record<SourceDiff>("diff", s.Diff, &FromJson);
  r.Text("effective_digest", s.EffectiveDigest);
  r.Record<Inventory>("effective_inventory", s.EffectiveInventory, &FromJson);
  r.Bool("overlay_compatible", s.OverlayCompatible);
  r.Text("overlay_validation", s.OverlayValidation);
  return r.status();
}

base::Status FromJson(const Json& j, std::vector<Source>& sources) {
  if (j.is_null()) {
    sources.clear();
    return {};
  }
  if (!j.is_array()) return detail::NotA(j, "[]controlapi.Source");
  sources.clear();
  base::Error first;
  for (const Json& e : j) {
    Source s;
    if (auto st = FromJson(e, s); !st && !first) first = st.error();
    sources.push_back(std::move(s));
  }
  return first;
}

}  // namespace nimbrel::controlapi
