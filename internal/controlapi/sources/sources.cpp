/*
 * Turns imported bytes into source records and works out the state of each record. An import
 * inspects the data, writes a snapshot named by its digest, replaces or appends the record under
 * an ID made from name and origin, and saves the list. Decoration compares digests with the
 * configured and the running profile and composes each snapshot with the overlay, keeping the
 * result beside the snapshot. A URL import also fetches the data and stores a credential, which
 * has to happen before the list is saved. The inventory and diff helpers serve the preview too.
 */
#include "internal/controlapi/sources/sources.h"

#include <unistd.h>

#include <algorithm>
#include <optional>
#include <set>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/config/load.h"
#include "internal/controlapi/helperclient/profile_source.h"
#include "internal/controlapi/sources/draft.h"
#include "internal/controlapi/sources/source_files.h"
#include "internal/mihomo/compose/imported_profile.h"

namespace nimbrel::controlapi {

using base::Context;
using base::Json;
using base::Result;
using base::Status;

namespace {

constexpr std::string_view kValidated = "structural validation passed; apply runs mihomo engine validation";

Inventory emptyInventory() { return Inventory{}; }

// A missing node and one that is not a scalar both read as an empty string, so callers cannot tell
// them from an empty scalar.
std::string scalarText(const yaml::YAMLNodePtr& node) {
  yaml::YAMLNodePtr n = yaml::resolveAlias(node);
  return n && n->IsScalar() ? n->value : std::string();
}

Status checkReservedNames(const Inventory& inv) {
  return checkReservedSourceNames(inv.Proxies, inv.ProxyGroups, inv.RuleProviders);
}

// Fills inv in place and also returns a copy; inspectSource uses the first and reads the result
// only for its error. Missing sections give empty lists.
Result<Inventory> inspectRuleProvider(std::string_view data, Inventory& inv) {
  auto docs = yaml::decodeYAMLDocuments(data, 1);
  if (!docs) return base::Wrap(docs.error(), "parse YAML");
  yaml::YAMLNodePtr root;
  // Empty input leaves root null and gets the same error as a document that is not a mapping.
  if (!docs->empty() && !(*docs)[0]->content.empty()) root = yaml::resolveAlias((*docs)[0]->content[0]);
  if (!root || !root->IsMapping()) return base::New("top-level YAML must be a mapping");
  std::set<std::string> seen;
  // Keys and values alternate in content, hence the step of two. Keys that are not scalars read as
  // "", so a second one of them counts as a duplicate.
  for (size_t i = 0; i + 1 < root->content.size(); i += 2) {
    std::string key = scalarText(root->content[i]);
    if (!seen.insert(key).second) return base::Errorf("duplicate top-level section {}", base::Quote(key));
  }
  inv.Proxies = sequenceNames(yaml::mappingValue(root, "proxies"));
  inv.ProxyGroups = sequenceNames(yaml::mappingValue(root, "proxy-groups"));
  inv.ProxyProviders = mappingKeys(yaml::mappingValue(root, "proxy-providers"));
  inv.RuleProviders = mappingKeys(yaml::mappingValue(root, "rule-providers"));
  return inv;
}

bool sameSnapshotInUse(const std::vector<Source>& list, const std::string& path) {
  for (const Source& s : list) {
    if (s.SnapshotPath == path) return true;
    // Older versions keep their snapshots too, so a file is in use as long as one of them names
    // it.
    for (const SourceVersion& v : s.Versions)
      if (v.SnapshotPath == path) return true;
  }
  return false;
}

}  // namespace

Inventory inventoryFromInspection(const mihomo::ImportedProfileInspection& in) {
  Inventory inv;
  inv.Proxies = in.Proxies;
  inv.ProxyProviders = in.ProxyProviders;
  inv.ProxyGroups = in.ProxyGroups;
  inv.RuleProviders = in.RuleProviders;
  inv.RuleCount = in.RuleCount;
  inv.TerminalMatch = in.TerminalMatch;
  inv.Warnings = in.Warnings;
  return inv;
}

Status DecodeRecord(const Json& j, SourceImportRequest& out) {
  NIMBREL_TRY(base::ObjectFields(j, {"name", "kind", "url"}, "controlapi.SourceImportRequest"));
  for (auto [key, field] : {std::pair<std::string_view, std::string*>{"name", &out.Name}, {"kind", &out.Kind}, {"url", &out.URL}}) {
    auto it = j.find(key);
    // An absent or null field leaves the value in out as it was.
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string())
      return base::Errorf("json: cannot unmarshal {} into Go struct field SourceImportRequest.{} of type string",
                          base::JsonKind(*it), key);
    *field = it->get<std::string>();
  }
  return {};
}

std::string sourceID(std::string_view name, std::string_view origin) {
  std::string material(name);
  // The zero byte keeps the two parts apart: without it, "ab" with "c" and "a" with "bc" would
  // give the same ID.
  material.push_back('\0');
  material.append(origin);
  // Sixteen hex digits are 64 bits of the hash. Snapshot folders and stored credentials are keyed
  // by this ID, so another formula would cut existing sources off from both.
  return base::Sha256Hex(material).substr(0, 16);
}

SourceDiff emptySourceDiff() { return SourceDiff{}; }

SourceVersion sourceVersion(const Source& s) {
  SourceVersion v;
  v.Digest = s.Digest;
  v.Size = s.Size;
  v.Valid = s.Valid;
  v.Validation = s.Validation;
  v.Inventory = s.Inventory;
  v.ImportedAt = s.ImportedAt;
  v.Desired = s.Desired;
  v.Applied = s.Applied;
  v.SnapshotPath = s.SnapshotPath;
  return v;
}

std::vector<std::string> sequenceNames(const yaml::YAMLNodePtr& node) {
  std::vector<std::string> out;
  yaml::YAMLNodePtr seq = yaml::resolveAlias(node);
  if (!seq || !seq->IsSequence()) return out;
  for (const yaml::YAMLNodePtr& raw : seq->content) {
    yaml::YAMLNodePtr item = yaml::resolveAlias(raw);
    if (!item || !item->IsMapping()) continue;
    for (size_t i = 0; i + 1 < item->content.size(); i += 2) {
      // Items without a scalar name are skipped silently. Names that occur twice are kept twice.
      if (scalarText(item->content[i]) != "name") continue;
      yaml::YAMLNodePtr value = yaml::resolveAlias(item->content[i + 1]);
      if (value && value->IsScalar()) out.push_back(value->value);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> mappingKeys(const yaml::YAMLNodePtr& node) {
  std::vector<std::string> out;
  yaml::YAMLNodePtr map = yaml::resolveAlias(node);
  if (!map || !map->IsMapping()) return out;
  for (size_t i = 0; i + 1 < map->content.size(); i += 2) out.push_back(scalarText(map->content[i]));
  std::sort(out.begin(), out.end());
  return out;
}

Result<Inventory> inspectSource(std::string_view data, std::string_view kind) {
  Inventory inv = emptyInventory();
  // Every other kind is inspected as a mihomo profile; importReader has limited the kinds before
  // it calls this.
  if (kind == "rule_provider") {
    auto parsed = inspectRuleProvider(data, inv);
    if (!parsed) return parsed.error();
  } else {
    inv = inventoryFromInspection(NIMBREL_TRY(inspectMihomoProfileSource(data)));
  }
  return inv;
}

std::pair<std::vector<std::string>, std::vector<std::string>> diffNames(const std::vector<std::string>& before,
                                                                        const std::vector<std::string>& after) {
  // The sets give set_difference the sorted input it needs and drop repeated names. With A, B
  // before and B, C after, C is added and A is removed, so a renamed entry shows up in both lists.
  std::set<std::string> b(before.begin(), before.end()), a(after.begin(), after.end());
  std::vector<std::string> added, removed;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(added));
  std::set_difference(b.begin(), b.end(), a.begin(), a.end(), std::back_inserter(removed));
  return {added, removed};
}

SourceDiff diffInventory(std::string_view previousDigest, const Inventory& before, const Inventory& after) {
  SourceDiff d;
  d.PreviousDigest = std::string(previousDigest);
  std::tie(d.ProxiesAdded, d.ProxiesRemoved) = diffNames(before.Proxies, after.Proxies);
  std::tie(d.GroupsAdded, d.GroupsRemoved) = diffNames(before.ProxyGroups, after.ProxyGroups);
  std::tie(d.ProxyProvidersAdded, d.ProxyProvidersRemoved) = diffNames(before.ProxyProviders, after.ProxyProviders);
  std::tie(d.RuleProvidersAdded, d.RuleProvidersRemoved) = diffNames(before.RuleProviders, after.RuleProviders);
  d.RuleCountDelta = after.RuleCount - before.RuleCount;
  return d;
}

Result<Source> sourceService::importReader(std::string_view name, std::string_view kind, std::string_view origin,
                                           std::string_view data,
                                           const std::function<Status(const Source&)>& beforeListed) const {
  std::string k = kind.empty() ? "mihomo_profile" : std::string(kind);
  if (k != "mihomo_profile" && k != "rule_provider") return base::Errorf("unsupported source kind {}", base::Quote(kind));
  if (data.empty()) return base::New("source is empty");
  if (data.size() > kSourceMaxBytes) return base::New("source exceeds 10 MiB limit");

  Source rec;
  rec.SchemaVersion = 1;
  auto inspected = inspectSource(data, k);
  // A failed inspection or a reserved name does not stop the import. The record is kept with Valid
  // false and the reason in Validation, and preview and apply then refuse it. Only a bad kind,
  // empty data and oversized data are turned away above.
  Status verdict = inspected ? checkReservedNames(*inspected) : Status(inspected.error());
  rec.Inventory = inspected ? *inspected : emptyInventory();
  rec.Valid = verdict.ok();
  rec.Validation = verdict.ok() ? std::string(kValidated) : verdict.error().Message();
  rec.Digest = base::Sha256Hex(data);
  rec.Name = base::IsBlank(name) ? "Imported profile" : std::string(name);
  // Made from the name after the fallback, so a refresh that passes the stored "Imported profile"
  // finds the record of an import with a blank name.
  rec.ID = sourceID(rec.Name, origin);
  rec.Kind = k;
  rec.Origin = origin.starts_with("https://") ? redactURL(origin) : std::string(origin);
  rec.Size = static_cast<int64_t>(data.size());

  // The digest in the file name means that new content does not overwrite the snapshot of an older
  // version, and equal content lands on the same file.
  rec.SnapshotPath = base::JoinPath({store->Dir(), "sources", rec.ID, rec.Digest + ".yaml"});
  NIMBREL_TRY(writeAtomic(rec.SnapshotPath, data, 0600));
  rec.ImportedAt = base::Now();
  rec.Diff = emptySourceDiff();

  // Decorated first, so that the old record's Desired and Applied are current when they are
  // carried over below.
  std::vector<Source> list = decorateSourceStates(NIMBREL_TRY(store->Sources()));
  auto it = std::find_if(list.begin(), list.end(), [&](const Source& s) { return s.ID == rec.ID; });
  if (it != list.end()) {
    // The same bytes again add no version. The diff stays empty apart from PreviousDigest, which
    // then equals the record's own digest.
    if (it->Digest == rec.Digest) {
      rec.Versions = it->Versions;
      rec.Desired = it->Desired;
      rec.Applied = it->Applied;
      rec.Diff.PreviousDigest = it->Digest;
    } else {
      rec.Versions = it->Versions;
      // The replaced state goes to the end, so Versions runs from oldest to newest. Importing
      // content A, then B, then A again leaves A and B in Versions with A as the current record.
      rec.Versions.push_back(sourceVersion(*it));
      rec.Diff = diffInventory(it->Digest, it->Inventory, rec.Inventory);
    }
    *it = rec;
  } else {
    list.push_back(rec);
  }
  // Runs when the snapshot is written but the list is not yet saved, so a failure here leaves the
  // stored list as it was.
  if (beforeListed) NIMBREL_TRY(beforeListed(rec));
  if (Status st = store->SaveSources(list); !st) return st.error();
  return rec;
}

Result<Source> sourceService::importURL(const Context& ctx, const SourceImportRequest& request) const {
  NIMBREL_TRY(checkSourceURL(request.URL));
  std::string body = NIMBREL_TRY(fetchSourceURL(ctx, request.URL, fetch));
  // The credential is stored before the list names the source: a crash in between leaves a credential
  // that no record names (collected at the next start), never a listed source that cannot be refreshed.
  auto before = store->Sources();
  // The record and its ID are built from the redacted URL; the full one goes only to the
  // credential store. URLs with the same redacted form and the same name therefore share one
  // record.
  return importReader(request.Name, request.Kind, redactURL(request.URL), body, [&](const Source& rec) -> Status {
    Status st = credentials->Put(ctx, rec.ID, request.URL);
    // Without its credential the source is not listed, so the new snapshot is removed. It stays
    // when the list read before the import already names it, or when that list could not be read.
    if (!st && before.ok() && !sameSnapshotInUse(*before, rec.SnapshotPath)) ::unlink(rec.SnapshotPath.c_str());
    return st;
  });
}

sourceService::compositionDigests sourceService::profileCompositionDigests() const {
  compositionDigests d;
  auto cfg = config::LoadRuntime(configPath);
  // An unreadable configuration gives empty digests, and decorateSourceStates treats an empty
  // digest as matching nothing.
  if (!cfg) return d;
  auto profile = config::MihomoProfileDigest(*cfg);
  if (profile) d.desiredProfile = *profile;
  // Without a recorded source digest, the digest of the profile itself is compared with the
  // sources.
  d.desiredSource = !cfg->Mihomo.ProfileSourceDigest.empty() ? cfg->Mihomo.ProfileSourceDigest : d.desiredProfile;
  bootRuntimeState running = currentBootRuntimeState(*cfg);
  // State that is not current leaves appliedProfile empty, so no source is shown as applied.
  if (running.current) d.appliedProfile = running.state.ProfileDigest;
  return d;
}

namespace {

// A source's composition with the overlay and the custom DNS document depends only on the snapshot's
// bytes (its digest), the overlay and the custom DNS document; it is kept beside the snapshot, so a
// listing reads small records rather than composing every profile again. The key names the two
// documents' revisions and the record's layout; any change of either composes anew.
constexpr std::string_view kInspectionLayout = "1";

struct sourceInspection {
  std::string Key;
  bool Compatible = false;
  std::string Validation;
  std::string EffectiveDigest;
  Inventory EffectiveInventory;
};

Json inspectionToJson(const sourceInspection& in) {
  Json j = Json::object();
  j["schema_version"] = 1;
  j["key"] = in.Key;
  j["compatible"] = in.Compatible;
  j["validation"] = in.Validation;
  j["effective_digest"] = in.EffectiveDigest;
  j["effective_inventory"] = ToJson(in.EffectiveInventory);
  return j;
}

std::optional<sourceInspection> inspectionFromJson(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  sourceInspection in;
  auto text = [&](const char* key, std::string& out) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  auto ok = j.find("compatible");
  auto inv = j.find("effective_inventory");
  // A record is used whole or not at all: one missing or mistyped field gives nullopt, and the
  // caller composes again.
  if (!text("key", in.Key) || !text("validation", in.Validation) || !text("effective_digest", in.EffectiveDigest) ||
      ok == j.end() || !ok->is_boolean() || inv == j.end() || !FromJson(*inv, in.EffectiveInventory)) {
    return std::nullopt;
  }
  in.Compatible = ok->get<bool>();
  return in;
}

std::string inspectionPath(const std::string& snapshotPath) {
  std::string_view stem = snapshotPath;
  // Removes the five characters of ".yaml", so the record shares the snapshot's folder and its
  // digest name.
  if (stem.ends_with(".yaml")) stem.remove_suffix(5);
  return std::string(stem) + std::string(kInspectionSuffix);
}

std::string customDNSRevision(const Store& store) {
  auto data = base::ReadFile(base::JoinPath({store.Dir(), "custom-dns.json"}));
  // The two words differ from each other and from a hash, so the key changes when the document
  // appears, vanishes or becomes unreadable.
  if (!data) return base::IsNotExist(data.error()) ? "none" : "unreadable";
  return base::Sha256Hex(*data);
}

}  // namespace

std::vector<Source> sourceService::decorateSourceStates(const std::vector<Source>& sources) const {
  compositionDigests d = profileCompositionDigests();
  auto overlay = loadProfileOverlay(*store);
  std::string key;
  if (overlay) key = fmt::format("{}:{}:{}", kInspectionLayout, overlay->revision, customDNSRevision(*store));
  std::vector<Source> out = sources;
  // A profile that is saved but not yet running has differing digests, so its source is desired
  // but not applied.
  bool appliedProfile = !d.desiredProfile.empty() && d.desiredProfile == d.appliedProfile;
  for (Source& s : out) {
    s.EffectiveInventory = s.Inventory;
    s.OverlayCompatible = overlay.ok();
    auto snapshotPath = overlay ? managedSourceSnapshotPath(store->Dir(), s) : Result<std::string>(std::string());
    std::optional<sourceInspection> kept;
    if (overlay && snapshotPath && base::FileExists(*snapshotPath)) {
      if (auto j = readJSONDocument(inspectionPath(*snapshotPath)); j) kept = inspectionFromJson(*j);
      // The overlay or the custom DNS document has changed since the record was written, so it is
      // ignored and overwritten below.
      if (kept && kept->Key != key) kept.reset();
    }
    if (!overlay) {
      s.OverlayValidation = overlay.error().Message();
    } else if (kept) {
      s.OverlayCompatible = kept->Compatible;
      s.OverlayValidation = kept->Validation;
      if (kept->Compatible) {
        s.EffectiveDigest = kept->EffectiveDigest;
        s.EffectiveInventory = kept->EffectiveInventory;
      }
    } else if (auto snapshot = readValidatedSourceSnapshot(store->Dir(), s); !snapshot) {
      // This failure is not kept, so the next listing tries the snapshot again.
      s.OverlayCompatible = false;
      s.OverlayValidation = snapshot.error().Message();
    } else {
      sourceInspection fresh;
      fresh.Key = key;
      if (auto composed = composeDNSDraft(*store, snapshot->content, overlay->document); !composed) {
        // An incompatible result is kept as well, with its reason, and is not composed again until
        // the key changes.
        fresh.Validation = composed.error().Message();
      } else {
        fresh.Compatible = true;
        fresh.EffectiveDigest = composed->Digest;
        fresh.EffectiveInventory = inventoryFromInspection(composed->Inspection);
        fresh.Validation = "compatible with global profile overlay";
        s.EffectiveDigest = fresh.EffectiveDigest;
        s.EffectiveInventory = fresh.EffectiveInventory;
      }
      s.OverlayCompatible = fresh.Compatible;
      s.OverlayValidation = fresh.Validation;
      // A record that cannot be kept is only composed again next time.
      (void)writeAtomic(inspectionPath(snapshot->path), base::EncodeFile(inspectionToJson(fresh)), 0600);
    }
    // The emptiness test keeps an unknown digest from matching a record without one. The same
    // comparison runs for the older versions, so going back to earlier content marks that version
    // too.
    s.Desired = !d.desiredSource.empty() && d.desiredSource == s.Digest;
    s.Applied = s.Desired && appliedProfile;
    for (SourceVersion& v : s.Versions) {
      v.Desired = !d.desiredSource.empty() && d.desiredSource == v.Digest;
      v.Applied = v.Desired && appliedProfile;
    }
  }
  return out;
}

Result<Source> sourceService::sourceByID(std::string_view id) const {
  // Reads the stored list without decorating it, so Desired and Applied are as they were last
  // saved.
  std::vector<Source> list = NIMBREL_TRY(store->Sources());
  for (const Source& s : list)
    if (s.ID == id) return s;
  return base::Errorf("source {} not found", base::Quote(id));
}

}  // namespace nimbrel::controlapi
