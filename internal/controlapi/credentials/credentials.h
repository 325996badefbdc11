// Source credentials: the full fetch URL of each subscription source (often carrying the user's
// access token in its user information or query), kept in a private file of its own, keyed by
// source id, and never in a source record, an answer or a message.
//
// FileCredentialStore keeps them in "credentials/sources.json" of the store folder (0600, folder
// 0700), read afresh by every operation and replaced whole; its own lock serialises operations and
// is never held while another lock is taken. A damaged file fails every operation until repaired;
// nothing rewrites a file that did not load.
//
// The two migrations run once at start-up, before the service serves requests: "fetch_url" values of
// old source records move into the store, and generic-password items of the macOS Keychain (service
// "com.nimbrel.sources", account = source id) are copied once, recorded by a marker file.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/controlapi/store/store.h"

namespace nimbrel::controlapi {

class SourceCredentialStore {
 public:
  virtual ~SourceCredentialStore() = default;
  // A source without a credential is no failure.
  virtual base::Status Delete(const base::Context& ctx, std::string_view id) = 0;
  // "source credential not found" when none (or an empty one) is stored.
  virtual base::Result<std::string> Get(const base::Context& ctx, std::string_view id) = 0;
  virtual base::Status Put(const base::Context& ctx, std::string_view id, std::string_view value) = 0;
};

// The credential file's document.
struct fileCredentialDocument {
  int64_t SchemaVersion = 1;
  std::vector<std::pair<std::string, std::string>> Sources;  // id -> URL, kept in byte order of ids
};

class FileCredentialStore final : public SourceCredentialStore {
 public:
  explicit FileCredentialStore(std::string path) : path_(std::move(path)) {}
  base::Status Delete(const base::Context& ctx, std::string_view id) override;
  base::Result<std::string> Get(const base::Context& ctx, std::string_view id) override;
  base::Status Put(const base::Context& ctx, std::string_view id, std::string_view value) override;

  // Removes every stored URL whose id is not among `ids` (those an interrupted import or deletion left
  // behind); returns how many went.
  base::Result<size_t> RetainOnly(const std::vector<std::string>& ids);

  base::Result<fileCredentialDocument> load() const;
  const std::string& Path() const { return path_; }

 private:
  base::Status save(const fileCredentialDocument& doc) const;
  std::string path_;
  std::mutex mu_;
};

// "credentials/sources.json" below the store folder.
std::string sourceCredentialPath(const std::string& storeDir);
// "credentials/.legacy-keychain-migration-v1" below the store folder.
std::string legacyKeychainMarkerPath(const std::string& storeDir);

class sourceCredentialReader {
 public:
  virtual ~sourceCredentialReader() = default;
  virtual base::Result<std::string> Get(const base::Context& ctx, std::string_view id) = 0;
};

// Reads one legacy Keychain item with the Mac's `security` tool.
class LegacyKeychainCredentialReader final : public sourceCredentialReader {
 public:
  // The program and any leading arguments; the Mac's tool by default (tests put the simulated Mac's).
  std::vector<std::string> command = {"/usr/bin/security"};
  base::Result<std::string> Get(const base::Context& ctx, std::string_view id) override;
};

inline constexpr std::string_view kLegacyKeychainService = "com.nimbrel.sources";

// A source id as the store writes it: 16 lowercase hexadecimal characters. Ids that reach a path or a
// command argument are checked against this first.
bool validSourceID(std::string_view id);

base::Status migrateSourceCredentials(const base::Context& ctx, const Store& store, SourceCredentialStore& credentials);
base::Status migrateLegacyKeychainCredentials(const base::Context& ctx, const Store& store,
                                              SourceCredentialStore& target, sourceCredentialReader& legacy);

}  // namespace nimbrel::controlapi
