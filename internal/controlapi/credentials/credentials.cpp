/*
 * Keeps source fetch URLs in one JSON document and fills it from two older places. The store's
 * operations share one pattern: lock, load and check the document, look up or change an entry in
 * memory, then save if the file has to change. The migrations work through the store's interface
 * and record their success last, by saving the cleared source list or by writing the marker. A
 * failure partway therefore leaves the old data where it was, and a later run can repeat the work.
 */
#include "internal/controlapi/credentials/credentials.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/process/command.h"

namespace nimbrel::controlapi {
namespace {

using base::Context;
using base::Error;
using base::Json;
using base::Result;
using base::Status;

constexpr std::string_view kMarkerText = "migration attempted\n";

Result<fileCredentialDocument> decodeDocument(std::string_view data) {
  fileCredentialDocument doc;
  auto parsed = base::DecodeStrict(data);
  if (!parsed) return parsed.error();
  const Json& j = *parsed;
  if (!j.is_object()) return base::Errorf("json: cannot unmarshal {} into Go value of type controlapi.fileCredentialDocument",
                                          base::JsonKind(j));
  // A missing or null version keeps the struct's default of 1, so {"sources": {}} loads as version
  // 1. An explicit 0 is kept here and refused later by load.
  if (auto it = j.find("schema_version"); it != j.end() && !it->is_null()) {
    if (!it->is_number_integer()) return base::New("json: cannot unmarshal " + std::string(base::JsonKind(*it)) +
                                                   " into Go struct field fileCredentialDocument.schema_version of type int");
    doc.SchemaVersion = it->get<int64_t>();
  }
  if (auto it = j.find("sources"); it != j.end() && !it->is_null()) {
    if (!it->is_object())
      return base::New("json: cannot unmarshal " + std::string(base::JsonKind(*it)) +
                       " into Go struct field fileCredentialDocument.sources of type map[string]string");
    for (const auto& [k, v] : it->items()) {
      if (!v.is_string())
        return base::New("json: cannot unmarshal " + std::string(base::JsonKind(v)) +
                         " into Go struct field fileCredentialDocument.sources of type string");
      // An empty value is accepted at this point; Get is what treats it as absent.
      doc.Sources.emplace_back(k, v.get<std::string>());
    }
  }
  // Pairs compare by id first, and ids are unique as keys of one object, so this yields the id
  // order the struct promises.
  std::sort(doc.Sources.begin(), doc.Sources.end());
  return doc;
}

// A linear scan that does not rely on the order. The iterator is invalid once Sources grows or is
// sorted, so callers use it at once.
std::vector<std::pair<std::string, std::string>>::iterator findID(fileCredentialDocument& doc, std::string_view id) {
  return std::find_if(doc.Sources.begin(), doc.Sources.end(), [&](const auto& p) { return p.first == id; });
}

}  // namespace

bool validSourceID(std::string_view id) {
  return id.size() == 16 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

std::string sourceCredentialPath(const std::string& storeDir) {
  return base::JoinPath({storeDir, "credentials", "sources.json"});
}

std::string legacyKeychainMarkerPath(const std::string& storeDir) {
  return base::JoinPath({storeDir, "credentials", ".legacy-keychain-migration-v1"});
}

// Takes no lock itself. Methods that go on to save hold mu_ from before this call until after the
// save; otherwise two Puts could start from the same document and the later save would drop the
// earlier one's entry.
Result<fileCredentialDocument> FileCredentialStore::load() const {
  auto data = base::ReadFile(path_);
  if (!data) {
    // A missing file counts as an empty version 1 document, which lets the first Put create it.
    // Other read errors are passed on, so an unreadable file is not taken for an empty one and
    // overwritten.
    if (base::IsNotExist(data.error())) return fileCredentialDocument{};
    return base::Wrap(data.error(), "read source credential file");
  }
  auto doc = decodeDocument(*data);
  if (!doc) return base::Wrap(doc.error(), "decode source credential file");
  if (doc->SchemaVersion != 1) return base::Errorf("unsupported source credential schema version {}", doc->SchemaVersion);
  return doc;
}

Status FileCredentialStore::save(const fileCredentialDocument& doc) const {
  Json j = Json::object();
  j["schema_version"] = doc.SchemaVersion;
  Json sources = Json::object();
  for (const auto& [id, value] : doc.Sources) sources[id] = value;
  j["sources"] = std::move(sources);
  return writeAtomic(path_, base::EncodeFile(j), 0600);
}

Status FileCredentialStore::Put(const Context& ctx, std::string_view id, std::string_view value) {
  if (Error err = ctx.Err()) return err;
  if (id.empty() || value.empty()) return base::New("source credential id and value are required");
  std::lock_guard lock(mu_);
  fileCredentialDocument doc = NIMBREL_TRY(load());
  // Replacing a value leaves the order intact. A new id is appended and sorted in: a, c plus b
  // becomes a, b, c.
  if (auto it = findID(doc, id); it != doc.Sources.end()) {
    it->second = std::string(value);
  } else {
    doc.Sources.emplace_back(std::string(id), std::string(value));
    std::sort(doc.Sources.begin(), doc.Sources.end());
  }
  if (Status st = save(doc); !st) return base::Wrap(st.error(), "save source credential file");
  return {};
}

// An empty `ids` removes every entry. With a, b, c stored and a, c, d given, two of three entries
// stay and 1 is returned; the unknown d adds nothing.
Result<size_t> FileCredentialStore::RetainOnly(const std::vector<std::string>& ids) {
  std::lock_guard lock(mu_);
  fileCredentialDocument doc = NIMBREL_TRY(load());
  size_t before = doc.Sources.size();
  std::erase_if(doc.Sources, [&](const auto& entry) {
    return std::find(ids.begin(), ids.end(), entry.first) == ids.end();
  });
  size_t removed = before - doc.Sources.size();
  // Nothing went, so the file is left untouched, and a missing one is not created.
  if (removed == 0) return removed;
  if (Status st = save(doc); !st) return base::Wrap(st.error(), "save source credential file");
  return removed;
}

Result<std::string> FileCredentialStore::Get(const Context& ctx, std::string_view id) {
  if (Error err = ctx.Err()) return err;
  if (id.empty()) return base::New("source credential id is required");
  std::lock_guard lock(mu_);
  fileCredentialDocument doc = NIMBREL_TRY(load());
  auto it = findID(doc, id);
  if (it == doc.Sources.end() || it->second.empty()) return base::New("source credential not found");
  return it->second;
}

Status FileCredentialStore::Delete(const Context& ctx, std::string_view id) {
  if (Error err = ctx.Err()) return err;
  if (id.empty()) return base::New("source credential id is required");
  std::lock_guard lock(mu_);
  fileCredentialDocument doc = NIMBREL_TRY(load());
  auto it = findID(doc, id);
  // Returning before the save keeps a needless Delete from creating or rewriting the file.
  if (it == doc.Sources.end()) return {};
  doc.Sources.erase(it);
  return save(doc);
}

Result<std::string> LegacyKeychainCredentialReader::Get(const Context& ctx, std::string_view id) {
  if (id.empty()) return base::New("source credential id is required");
  // The store only ever wrote hexadecimal ids; anything else never reaches the tool's arguments.
  if (!validSourceID(id)) return base::New("read legacy source credential from Keychain: source id is invalid");
  process::Exec exec;
  // The command must hold at least the program: at(0) throws on an empty list. Its remaining
  // elements come before the fixed arguments below.
  exec.name = command.at(0);
  exec.args.assign(command.begin() + 1, command.end());
  for (std::string_view a : {"find-generic-password", "-a"}) exec.args.emplace_back(a);
  exec.args.emplace_back(id);
  exec.args.emplace_back("-s");
  exec.args.emplace_back(kLegacyKeychainService);
  // With -w the tool prints just the password instead of the item's attributes, so the output can
  // be taken as the value.
  exec.args.emplace_back("-w");
  std::string output;
  exec.stdout_buffer = &output;
  exec.stderr_buffer = &output;
  if (Status st = process::RunExec(ctx, exec); !st) return base::Wrap(st.error(), "read legacy source credential from Keychain");
  // The tool ends the password with a newline, which must not become part of the URL.
  std::string value(base::TrimSpace(output));
  if (value.empty()) return base::New("legacy source credential is empty");
  return value;
}

// Puts every URL into the store first and saves the source list once at the end. If the second of
// three Puts fails, the saved list still holds all three URLs, and the next run simply puts the
// first one again. A URL found in a record replaces the credential already stored for that id.
Status migrateSourceCredentials(const Context& ctx, const Store& store, SourceCredentialStore& credentials) {
  std::vector<Source> sources = NIMBREL_TRY(store.Sources());
  bool changed = false;
  for (Source& s : sources) {
    if (s.FetchURL.empty()) continue;
    if (Status st = credentials.Put(ctx, s.ID, s.FetchURL); !st)
      return base::Wrap(st.error(), fmt::format("migrate source {} credential to local store", s.ID));
    s.FetchURL.clear();
    changed = true;
  }
  // Without this, every start after the migration would rewrite the source list.
  if (!changed) return {};
  return store.SaveSources(sources);
}

Status migrateLegacyKeychainCredentials(const Context& ctx, const Store& store, SourceCredentialStore& target,
                                        sourceCredentialReader& legacy) {
  std::string marker = legacyKeychainMarkerPath(store.Dir());
  struct stat st {};
  // lstat does not follow links, so even a dangling symbolic link at this path counts as the
  // marker.
  if (::lstat(marker.c_str(), &st) == 0) return {};
  // Only a marker known to be missing lets the migration run; any other failure, such as a denied
  // folder, stops it.
  if (errno != ENOENT) return base::Wrap(base::PathError("lstat", marker, errno), "inspect legacy Keychain migration marker");
  std::vector<Source> sources = NIMBREL_TRY(store.Sources());
  for (const Source& s : sources) {
    // Failed Keychain reads are skipped below, so a cancellation has to be caught here, or the
    // remaining sources would pass for missing items and the marker would be written.
    if (Error err = ctx.Err()) return err;
    if (!s.Origin.starts_with("https://")) continue;
    auto have = target.Get(ctx, s.ID);
    // An existing credential wins over the Keychain's, which also makes a repeated run skip what
    // an earlier one copied.
    if (have.ok() && !have->empty()) continue;
    auto value = legacy.Get(ctx, s.ID);
    // A missing or unreadable item leaves that source without a credential; it can be imported anew.
    if (!value.ok()) continue;
    if (Status st = target.Put(ctx, s.ID, *value); !st)
      return base::Wrap(st.error(), fmt::format("migrate source {} credential from legacy Keychain", s.ID));
  }
  // Reached even when some items were missing, but not after a failed Put, so that failure leads
  // to another attempt at the next start.
  return writeAtomic(marker, kMarkerText, 0600);
}

}  // namespace nimbrel::controlapi
