// Store: the control service's private folder of persistent state (control token, UI preferences,
// Tailscale discovery cache, recovery record and card, operation records, source list, global profile
// overlay), and writeAtomic, the file writer every control service file goes through.
//
// One Store is made at start-up (NewStore, then Ensure and Token before the service listens) and shared
// by every handler and background task. Its lock `mu` is always the innermost lock: no operation takes
// another lock or calls back into its caller. Operation, Operations, Sources and Ensure read without it
// and rely on writeAtomic replacing files whole; every other operation holds it. Files are written
// 0600 in folders 0700; a crash leaves either the old or the new bytes of a file, never a torn one.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "internal/base/entry_watch.h"
#include "internal/base/json.h"
#include "internal/base/result.h"
#include "internal/base/text.h"
#include "internal/controlapi/store/operation.h"
#include "internal/controlapi/store/recovery.h"
#include "internal/controlapi/store/source.h"
#include "internal/controlapi/store/tailscale_discovery.h"
#include "internal/controlapi/store/ui_preferences.h"

namespace nimbrel::controlapi {

// Sentinel of CreateOperation, compared by identity (base::Is): "operation id is already in use".
const base::Error& errOperationExists();

// Replaces `path` whole: a temporary ".nimbrel-*.tmp" file is created exclusively beside it (never
// through a link) with exactly `mode`, written, flushed to disk and renamed over the target, and the
// folder is flushed after the rename, so the new bytes survive a power loss. The parent folder is
// created 0700 when missing. On failure the target keeps its old content and the temporary is removed.
base::Status writeAtomic(const std::string& path, std::string_view data, mode_t mode);

// The whole file as one JSON document (base::DecodeStrict), without the record decoding.
base::Result<base::Json> readJSONDocument(const std::string& path);

// Reads the whole file and decodes it into `value` (stored-record rules: unknown keys ignored). The read
// error (the not-exist error included) or the decode error is returned unchanged; a decode error may
// leave `value` partly filled.
template <class T>
base::Status readJSON(const std::string& path, T& value) {
  auto doc = readJSONDocument(path);
  if (!doc) return doc.error();
  return FromJson(*doc, value);
}

// How many finished operation records the store keeps. Past `count` records, or older than
// `maxAge`, finished ones are removed oldest first; the newest `alwaysKept` (what the list shows)
// and every running one stay.
struct OperationRetention {
  size_t count = 2000;
  std::chrono::hours maxAge{24 * 180};
  size_t alwaysKept = 50;
};

class Store {
 public:
  explicit Store(std::string dir);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::string& Dir() const { return dir_; }

  // The store folder and its "sources", "operations" and "exports" folders (0700, parents as needed).
  base::Status Ensure() const;

  // The control token. A missing "control-token" is created with 64 lowercase hexadecimal characters;
  // an existing one is returned byte for byte. Creation is exclusive: two racing starts (even of two
  // processes) end with the same token. A link at the path is refused, never followed; so are a store
  // folder or a token file that is not the calling user's or that group or other may write, and a
  // token file with no letter or digit in it (empty, "[]").
  base::Result<std::string> Token() const;

  base::Result<controlapi::UIPreferences> UIPreferences() const;
  base::Status SaveUIPreferences(controlapi::UIPreferences prefs) const;

  // The last successful discovery and when it was made; a missing file is an error (no cache).
  base::Result<tailscaleDiscoveryCache> TailscaleDiscovery() const;
  base::Status SaveTailscaleDiscovery(base::Time savedAt, TailscaleDiscoveryResponse discovery) const;

  // A missing record reads as {1, "idle"}.
  base::Result<RecoveryState> Recovery() const;
  // Stores the record with schema version 1 and stamped now, whatever the caller put there.
  base::Status SaveRecovery(RecoveryState state) const;
  base::Status SaveRecoveryCard(const RecoveryState& state) const;
  base::Result<std::string> RecoveryCard() const;
  // Only from stage "prepared": the record becomes {1, "idle", topology} and the card is removed.
  base::Status DiscardPreparedRecovery(std::string_view topology) const;
  // Serialises whole read-change-save cycles of the recovery record, probes and Mac changes between
  // the read and the save included, so no cycle's save overwrites another's. Every writer of the
  // record holds it for its cycle; plain readers need not. Taken before `mu`, never inside it, and
  // never held while waiting for the gateway lifecycle lock.
  std::unique_lock<std::mutex> LockRecovery() const { return std::unique_lock(recoveryMu_); }

  void SetOperationRetention(OperationRetention retention);

  // Fails with errOperationExists() when the id is in use; the existing record is left alone. A new
  // record prunes the folder to its OperationRetention, so it stays bounded however long the service runs.
  base::Status CreateOperation(const controlapi::Operation& op) const;
  base::Status SaveOperation(const controlapi::Operation& op) const;
  base::Result<controlapi::Operation> Operation(std::string_view id) const;
  // The same record as an answer carries it: compact JSON and a newline.
  base::Result<std::string> OperationJSON(std::string_view id) const;
  // Readable records, most recently updated first; limit > 0 keeps that many and reads only the
  // most recently written files.
  base::Result<std::vector<controlapi::Operation>> Operations(int limit) const;

  // A missing "sources.json" is an empty list; an unreadable one an error that names the file.
  base::Result<std::vector<Source>> Sources() const;
  // At start-up, before anything reads the list: a "sources.json" that cannot be read is set aside
  // beside itself (".unreadable-<time>") and replaced by the records of it that still read, so the
  // service starts and no readable source is lost. Returns what was done, for the user ("" when the
  // list was fine or missing).
  base::Result<std::string> RecoverSources() const;
  // At start-up: removes from the "sources" folder whatever no record of the list names (folders of
  // sources an interrupted import or deletion left behind, stray files beside named snapshots), never
  // following a link and never touching the folder of `keep` (the profile the configuration selects).
  // Returns how many entries went.
  base::Result<size_t> CollectUnlistedSnapshots(const std::string& keep) const;
  base::Status SaveSources(const std::vector<Source>& sources) const;

  // The overlay's bytes as saved; a missing file is the not-exist error.
  base::Result<std::string> ProfileOverlay() const;
  base::Status SaveProfileOverlay(std::string_view data) const;
  // Reads the stored overlay, lets `check` refuse it (a stale revision) and writes `data`, all in one
  // hold of the lock, so two editors holding the same revision cannot both save. `check` receives
  // the read's result (a missing file as the not-exist error) and must not call into the store.
  base::Status SaveProfileOverlayIf(const std::function<base::Status(const base::Result<std::string>&)>& check,
                                    std::string_view data) const;

  // Runs `body` under the store lock, for the store files other code owns (the custom DNS document).
  template <class F>
  auto WithLock(F&& body) const {
    std::lock_guard lock(mu_);
    return std::forward<F>(body)();
  }

  // Paths of the files above.
  std::string TokenPath() const;
  std::string RecoveryCardPath() const;
  std::string OperationsDir() const;

 private:
  std::string path(std::string_view name) const;
  base::Result<RecoveryState> readRecoveryLocked() const;
  base::Status saveRecoveryLocked(RecoveryState state) const;
  void pruneOperationsLocked() const;
  struct recentOperation {
    controlapi::Operation op;
    std::string json;  // EncodeLine of the record
  };
  void rememberOperation(const controlapi::Operation& op) const;
  void keepRecentLocked(recentOperation record) const;
  // Calls `take` with the record, under the lock of the records kept in memory; one not kept yet is
  // read from disk and kept.
  base::Status withOperation(std::string_view id, const std::function<void(const recentOperation&)>& take) const;

  std::string dir_;
  mutable std::mutex mu_;
  mutable std::mutex recoveryMu_;
  OperationRetention retention_;
  // The records this store wrote or read last, so that polling an operation reads no file; only
  // this process writes the folder, and a pruned record is forgotten with its file.
  mutable std::mutex recentMu_;
  mutable std::vector<recentOperation> recent_;
  // The preferences as last read, with the identity of the file they were read from (or of its
  // absence): a read that finds the same file takes neither mu_ nor the file. Taken before mu_.
  struct fileIdentity {
    bool present = false;
    uint64_t dev = 0, ino = 0, size = 0;
    int64_t mtimeNs = 0, ctimeNs = 0;
    bool operator==(const fileIdentity&) const = default;
  };
  const std::string prefsPath_;
  mutable std::mutex prefsMu_;
  mutable std::optional<std::pair<fileIdentity, controlapi::UIPreferences>> prefs_;
  // Where the folder can be watched, a read does not even look the identity up while the watch has
  // told of no change to the file's name since the look the kept preferences came from: the count
  // of changes told before that look, when a watch was already set and the file was a plain one
  // (or absent) rather than a link, whose target the folder's watch does not see.
  mutable std::optional<uint64_t> prefsVouched_;
  // Set once and never replaced while the store lives, so readers use it without the lock; one that
  // lost its folder tells of a change on every look, which leaves each read to the identity.
  mutable std::unique_ptr<base::EntryWatch> prefsWatch_;
  mutable std::atomic<base::EntryWatch*> prefsWatchLive_{nullptr};
  mutable std::atomic<uint64_t> prefsChanges_{0};  // changes the watch has told
  mutable std::atomic<int> prefsLooking_{0};       // readers asking the watch right now
};

std::shared_ptr<Store> NewStore(std::string dir);

// What is kept beside a source snapshot "<digest>.yaml": "<digest>" followed by this, the record of its
// inspection against the overlay and custom DNS document (see the sources room).
inline constexpr std::string_view kInspectionSuffix = ".inspection.json";

// Removes `name` (a source id) and everything below it inside the store's "sources" folder, confined
// to it: neither ".." nor a link leads out. A missing "sources" folder is nothing to remove; one that
// is not a folder fails with "managed source directory is not a regular directory".
base::Status removeInSourcesFolder(const std::string& storeDir, std::string_view name);
// The check removeInSourcesFolder makes first: the "sources" folder, when there is one, is a folder.
base::Status checkSourcesFolder(const std::string& storeDir);

}  // namespace nimbrel::controlapi
