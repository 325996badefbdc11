// The simulated Mac: what a stand-in command sees and how it registers itself.
//
// simmac is one program installed under many names (/usr/sbin/networksetup, /sbin/pfctl ...); it
// dispatches on the name it was called by. Each command lives in its own cmd_<name>.cpp and
// registers a handler with SIMMAC_COMMAND. The handler reads and changes the JSON state document
// (the whole simulated Mac, loaded from the file named by $SIMMAC_STATE under a lock and saved
// back when it changed) and writes what the real tool would print into `out` and `err`. Faults
// ("fail" / "hang") are applied by the framework before a handler runs; see state.h.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json.h"

namespace nimbrel::simmac {

using base::Json;

struct Invocation {
  std::string name;               // the command's name, "pfctl"
  std::vector<std::string> args;  // without argv[0]
  Json& state;                    // the whole simulated Mac; change it as the real command would
  std::string out;                // printed to standard output after the handler returns
  std::string err;                // printed to standard error
  bool err_first = false;         // standard error is printed before standard output, as some tools do
};

// Returns the exit status.
using Handler = int (*)(Invocation&);

struct CommandInfo {
  std::string name;      // "pfctl"
  std::string mac_path;  // "/sbin/pfctl": where the Mac keeps it; the rig installs it there
  Handler run;
};

bool Register(CommandInfo info);
const std::vector<CommandInfo>& Commands();
const CommandInfo* FindCommand(std::string_view name);

// The object at state[key], created empty when missing (or replaced when it is not an object).
Json& Section(Json& state, const std::string& key);

}  // namespace nimbrel::simmac

#define SIMMAC_CONCAT_INNER(a, b) a##b
#define SIMMAC_CONCAT(a, b) SIMMAC_CONCAT_INNER(a, b)
// SIMMAC_COMMAND("pfctl", "/sbin/pfctl", RunPfctl);
#define SIMMAC_COMMAND(name, mac_path, handler)                                    \
  static const bool SIMMAC_CONCAT(simmac_registered_, __LINE__) [[maybe_unused]] = \
      ::nimbrel::simmac::Register({name, mac_path, handler})
