// Profile sources: a proxy-core profile or a rule-provider file brought in from an HTTPS URL or an
// upload. Every import keeps the exact bytes as a snapshot file named by their digest
// ("sources/<id>/<digest>.yaml" of the store, 0600 in a 0700 folder), records the names the source
// defines, keeps the superseded versions and reports how the names changed. The list shown to the
// user is decorated with what the gateway configuration selects, what the running gateway uses and
// whether each source composes with the global profile overlay and the custom DNS document.
//
// `sourceService` holds what the source endpoints share: the store, the credential store, the
// configuration path and the seams of the fetch and of Finder. Import and refresh run while the
// caller holds the server's source mutex (one source mutation at a time); decoration and reading
// take no lock and see whole files.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/controlapi/credentials/credentials.h"
#include "internal/controlapi/sources/fetch.h"
#include "internal/controlapi/store/store.h"
#include "internal/mihomo/compose/imported_profile.h"
#include "internal/yaml/yaml_node.h"

namespace nimbrel::controlapi {

// The JSON body of a URL import.
struct SourceImportRequest {
  std::string Name;
  std::string Kind;
  std::string URL;
};
base::Status DecodeRecord(const base::Json& j, SourceImportRequest& out);

using RevealFunc = std::function<base::Status(const base::Context&, const std::string& path)>;

struct sourceService {
  std::string configPath;
  std::shared_ptr<Store> store;
  std::shared_ptr<SourceCredentialStore> credentials;
  SourceFetchEnv fetch;
  RevealFunc revealInFinder;

  // Imports bytes (the caller reads at most kSourceMaxBytes + 1 of them). `beforeListed`, when given,
  // runs with the new record once its snapshot is written and before the list names it; its failure
  // ends the import with the list unchanged. A crash at any point leaves the old list or the new one,
  // never a record whose snapshot is missing.
  base::Result<Source> importReader(std::string_view name, std::string_view kind, std::string_view origin,
                                    std::string_view data,
                                    const std::function<base::Status(const Source&)>& beforeListed = {}) const;
  // Fetches the URL and imports the body; the full URL becomes the source's credential.
  base::Result<Source> importURL(const base::Context& ctx, const SourceImportRequest& request) const;

  // A decorated copy of the list.
  std::vector<Source> decorateSourceStates(const std::vector<Source>& sources) const;
  struct compositionDigests {
    std::string desiredProfile, appliedProfile, desiredSource;
  };
  compositionDigests profileCompositionDigests() const;

  // The first record with that id, as stored; "source %q not found".
  base::Result<Source> sourceByID(std::string_view id) const;
};

base::Result<Inventory> inspectSource(std::string_view data, std::string_view kind);
// What the composer's inspection of a profile shows as a source's inventory.
Inventory inventoryFromInspection(const mihomo::ImportedProfileInspection& in);
std::vector<std::string> sequenceNames(const yaml::YAMLNodePtr& node);
std::vector<std::string> mappingKeys(const yaml::YAMLNodePtr& node);
SourceDiff diffInventory(std::string_view previousDigest, const Inventory& before, const Inventory& after);
std::pair<std::vector<std::string>, std::vector<std::string>> diffNames(const std::vector<std::string>& before,
                                                                        const std::vector<std::string>& after);
SourceDiff emptySourceDiff();
SourceVersion sourceVersion(const Source& s);

// The identity of a source: the first 16 hexadecimal characters of SHA-256(name, 0, origin).
std::string sourceID(std::string_view name, std::string_view origin);

}  // namespace nimbrel::controlapi
