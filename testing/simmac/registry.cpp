/*
 * Holds the table of simulated commands: Register fills it during static initialisation, and
 * Commands and FindCommand read it afterwards.
 */
#include <algorithm>

#include "testing/simmac/simmac.h"

namespace nimbrel::simmac {
namespace {
// Built on first use, so registrations from other files work in whatever order their static
// initialisers run.
std::vector<CommandInfo>& Table() {
  static std::vector<CommandInfo> table;
  return table;
}
}  // namespace

bool Register(CommandInfo info) {
  auto& t = Table();
  // Inserting at the lower bound keeps the table sorted by name.
  auto pos = std::lower_bound(t.begin(), t.end(), info.name,
                              [](const CommandInfo& c, const std::string& n) { return c.name < n; });
  t.insert(pos, std::move(info));
  return true;
}

const std::vector<CommandInfo>& Commands() { return Table(); }

const CommandInfo* FindCommand(std::string_view name) {
  for (const auto& c : Table()) {
    // Points into the vector, so a later Register may invalidate it.
    if (c.name == name) return &c;
  }
  return nullptr;
}

Json& Section(Json& state, const std::string& key) {
  Json& s = state[key];
  if (!s.is_object()) s = Json::object();
  return s;
}

}  // namespace nimbrel::simmac
