// The custom DNS editor: GET and PUT "/api/v1/custom-dns" and POST "/api/v1/custom-dns/import". The
// document lives in the store as "custom-dns.json"; a save is checked against the revision it was
// edited from and written in the same hold of the store lock. An import merges into the posted
// document and stores nothing.
#pragma once

#include <string>

#include "internal/base/result.h"
#include "internal/controlapi/server/server.h"
#include "internal/mihomo/compose/custom_dns.h"

namespace nimbrel::controlapi {

inline constexpr size_t kCustomDNSBodyLimit = 14680064;
inline constexpr size_t kCustomDNSImportLimit = 27262976;

struct storedCustomDNS {
  mihomo::CustomDNSDocument document;
  std::string revision;
};
// The stored document (the default when none is stored), normalised, and its revision.
base::Result<storedCustomDNS> loadCustomDNSWithRevision(const Store& store);
// The sentinel of a stale revision: "custom DNS changed while it was being edited; reload before saving".
const base::Error& errCustomDNSRevision();
base::Status saveCustomDNS(const Store& store, const mihomo::CustomDNSDocument& doc, const std::string& expected);

RouteBinding CustomDNSRoutes();

}  // namespace nimbrel::controlapi
