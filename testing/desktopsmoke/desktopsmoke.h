// Fixture providers for the desktop's smoke mode. In smoke mode the desktop replaces four outside
// effects (launchd commands, the login item, the release feed, the uninstaller) by requests below
// "/api/v1/desktop-smoke/" to the control service of its own, isolated control folder; this room
// answers them from a fixture so that nothing on the machine changes.
//
// The fixture lives in "desktop-smoke.json" of the store folder: {"login": state word, "release":
// release record, "uninstall": outcome, "lifecycle_error": bool, "calls": [...]}. Missing keys take
// the defaults ("disabled", a release equal to nothing newer, "success", false). Every request is
// appended to "calls" and the file is written back, so an acceptance test sets the answers up and
// reads what the desktop asked for.
//
// The routes are not in the control API's table: only the test program nimbrel-control-smoke adds
// them, and it refuses the default store folder, the user's real one.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "internal/base/json.h"
#include "internal/base/result.h"
#include "internal/controlapi/server/server.h"

namespace nimbrel::desktopsmoke {

inline constexpr const char* kDesktopSmokeFile = "desktop-smoke.json";

class DesktopSmokeFixture {
 public:
  explicit DesktopSmokeFixture(std::string storeDir) : path_(base::JoinPath({storeDir, kDesktopSmokeFile})) {}

  base::Json lifecycle(const std::string& executable, const base::Json& arguments, bool& failed);
  base::Json login();
  base::Json setLogin(bool enabled);
  base::Json release();
  base::Json uninstall(const std::string& mode);

 private:
  base::Json load();
  void save(const base::Json& doc);
  void record(base::Json& doc, base::Json call);

  std::mutex mu_;
  std::string path_;
};

// Smoke mode needs a store folder that is not the user's real one: the default folder, however
// written, is refused.
base::Status CheckDesktopSmokeStore(const std::string& storeDir);

// Adds the fixture routes beside the table and binds them; the fixture file is in the server's store
// folder.
void AddDesktopSmokeRoutes(controlapi::Options& options);

}  // namespace nimbrel::desktopsmoke
