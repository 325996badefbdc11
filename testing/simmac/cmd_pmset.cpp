// pmset: power management. State section "pmset": {"disablesleep": 0 or 1}. "-g" prints the
// system-wide settings with the "SleepDisabled" line the product parses; "-a disablesleep 0|1"
// changes it. Other settings are not simulated.
#include "testing/simmac/simmac.h"
#include "testing/simmac/state.h"

namespace nimbrel::simmac {
namespace {

void Defaults(Json& state) {
  if (!state.contains("pmset")) state["pmset"] = {{"disablesleep", 0}};
}

constexpr const char* kUsage = "Usage: pmset <options>\nSee pmset(1) for details: 'man pmset'\n";

int Pmset(Invocation& inv) {
  Json& pm = Section(inv.state, "pmset");
  const auto& a = inv.args;
  if (a.size() == 1 && a[0] == "-g") {
    int disabled = pm.value("disablesleep", 0);
    inv.out = "System-wide power settings:\n";
    if (disabled) inv.out += " SleepDisabled\t\t1\n";
    inv.out += "Currently in use:\n standby              1\n Sleep On Power Button 1\n hibernatemode        3\n"
               " powernap             1\n disksleep            10\n sleep                1\n displaysleep         10\n";
    return 0;
  }
  if (a.size() == 3 && (a[0] == "-a" || a[0] == "-b" || a[0] == "-c") && a[1] == "disablesleep") {
    if (a[2] != "0" && a[2] != "1") {
      inv.err = "Error: unrecognized value " + a[2] + " for disablesleep\n";
      return 1;
    }
    pm["disablesleep"] = a[2] == "1" ? 1 : 0;
    return 0;
  }
  inv.err = kUsage;
  return 1;
}

}  // namespace
SIMMAC_COMMAND("pmset", "/usr/bin/pmset", Pmset);
SIMMAC_DEFAULTS(Defaults);
}  // namespace nimbrel::simmac
