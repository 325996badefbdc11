// nimbrel-control-smoke: test equipment, never shipped. The control service plus the fixture answers
// of the desktop's smoke mode, for acceptance runs of the desktop on an isolated store folder.
#include <iostream>

#include "cmd/nimbrel-control/program.h"
#include "testing/desktopsmoke/desktopsmoke.h"

int main(int argc, char** argv) {
  return nimbrel::controlprogram::Run(
      "nimbrel-control-smoke", argc, argv,
      {.flags = {},
       .configure = [](nimbrel::controlapi::Options& options, std::ostream& err) -> std::optional<int> {
        // The fixture writes its record into the store folder: never the user's real one.
        if (auto st = nimbrel::desktopsmoke::CheckDesktopSmokeStore(options.StoreDir); !st) {
          err << st.error().Message() << "\n";
          return 2;
        }
        nimbrel::desktopsmoke::AddDesktopSmokeRoutes(options);
        return std::nullopt;
      }});
}
