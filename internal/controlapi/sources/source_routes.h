// The source endpoints of the control API: list, import (URL or upload), refresh, apply, preview and delete,
// and the loopback-only snapshot location, reveal and export. SourceRoutes binds them to the route
// table; the server wraps the mutations so that one runs at a time.
#pragma once

#include <memory>

#include "internal/controlapi/server/server.h"
#include "internal/controlapi/sources/sources.h"

namespace nimbrel::controlapi {

struct SourceRouteOptions {
  SourceFetchEnv Fetch;       // the fetch's seams; production leaves them empty
  RevealFunc RevealInFinder;  // empty: revealPathInFinder
};

RouteBinding SourceRoutes(SourceRouteOptions options = {});

// The handlers, on a service built from the server's fields.
void handleSources(Server& s, const sourceService& svc, ResponseWriter& w, Request& r);
void handleSourceRefresh(Server& s, const sourceService& svc, ResponseWriter& w, Request& r);
void handleSourceApply(Server& s, const sourceService& svc, ResponseWriter& w, Request& r);
void handleSourceDelete(Server& s, const sourceService& svc, ResponseWriter& w, Request& r);
void handleSourceSnapshotLocation(Server& s, const sourceService& svc, ResponseWriter& w, Request& r);
void handleSourceReveal(Server& s, const sourceService& svc, ResponseWriter& w, Request& r);
void handleSourceExport(Server& s, const sourceService& svc, ResponseWriter& w, Request& r);

// Deletion's checks and removal.
base::Status checkSourceUnused(const std::string& configPath, const Source& source);
base::Status removeSourceSnapshots(const std::string& storeDir, std::string_view id);

// The answer form of a list: snapshot display paths, no fetch URLs or snapshot paths.
std::vector<Source> publicSources(std::vector<Source> sources, const std::string& storeDir);

}  // namespace nimbrel::controlapi
