// The one gate through which the control service reads a source's snapshot file back: the recorded
// path must be the one the source's id and digest dictate, inside the store's "sources" folder; the
// file must be a private regular file (no link, nothing for group or others) that did not change
// while it was opened; and its content must still have the recorded digest. On top of it: display
// paths, editable exports into the store's "exports" folder and showing a file in Finder.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/controlapi/store/source.h"

namespace nimbrel::controlapi {

struct validatedSnapshot {
  std::string content;
  std::string path;
};

base::Result<std::string> managedSourceSnapshotPath(const std::string& storeDir, const Source& source);
base::Result<validatedSnapshot> readValidatedSourceSnapshot(const std::string& storeDir, const Source& source);

// "~/..." inside the home folder, "Nimbrel/..." inside the store folder, else the last element.
std::string displayLocalPath(const std::string& path, const std::string& storeDir);

// A new private copy in "exports" named from the source's name, digest and the local time.
base::Result<std::string> exportSourceSnapshot(const std::string& storeDir, const Source& source,
                                               const std::string& snapshotPath);
std::string sourceExportStem(std::string_view name);

// "/usr/bin/open -R <path>" under a 5 s limit.
base::Status revealPathInFinder(const base::Context& ctx, const std::string& path);

}  // namespace nimbrel::controlapi
