// The state file of the simulated Mac: one JSON document, named by $SIMMAC_STATE, shared by every
// simmac command of a test. Access is serialised by an advisory lock on "<state>.lock" and every
// save replaces the file atomically, so a test can read it at any time.
//
// Beside the sections the commands own ("pf", "sysctl", "services" ...), one is the framework's:
//   "faults": a list of {"command", "args" (prefix), "args_contain", "exit", "stdout", "stderr",
//             "hang", "sleep_ms", "times"}; the first fault that matches an invocation is applied
//             instead of (or, with only sleep_ms, before) the command. See testing/README.md.
// A missing section is filled from the defaults that command files register with SIMMAC_DEFAULTS.
// Every invocation is recorded beside the state, in "<state>.calls" (CallsPath): one JSON array a
// line, ["pfctl", "-s", "info"], in order.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/result.h"
#include "testing/simmac/simmac.h"

namespace nimbrel::simmac {

inline constexpr const char* kStateEnv = "SIMMAC_STATE";

inline std::string CallsPath(const std::string& state_path) { return state_path + ".calls"; }

using DefaultsFn = void (*)(Json& state);
bool RegisterDefaults(DefaultsFn fn);
// Fills every missing section of `state` with its registered default.
void ApplyDefaults(Json& state);

// Holds the lock from Open until destruction.
class StateFile {
 public:
  static base::Result<StateFile> Open(const std::string& path);
  StateFile(StateFile&&) noexcept;
  StateFile& operator=(StateFile&&) = delete;
  ~StateFile();

  Json& doc() { return doc_; }
  // Writes the document back when it differs from what was read. Opened by a user other than root,
  // the Mac is only read: the record of calls is not kept, and a change to the Mac itself fails with
  // the Mac's "Operation not permitted".
  base::Status SaveIfChanged();
  // Appends the invocation to the record of calls. The record is kept apart from the state so that a
  // command that only reads leaves the state file as it is, and the thousands of calls of a long test
  // do not make every later command read and write them again. A user other than root keeps none.
  base::Status RecordCall(const std::string& name, const std::vector<std::string>& args);
  bool read_only() const { return read_only_; }

 private:
  StateFile(std::string path, int lock_fd, Json doc, std::string original, bool read_only)
      : path_(std::move(path)),
        lock_fd_(lock_fd),
        doc_(std::move(doc)),
        original_(std::move(original)),
        read_only_(read_only) {}
  std::string path_;
  int lock_fd_ = -1;
  Json doc_;
  std::string original_;
  bool read_only_ = false;
};

struct Fault {
  int exit = 0;  // 0 with hang false: only delay, then run the command
  bool fails = false;
  bool hang = false;
  int sleep_ms = 0;
  std::string stdout_text;
  std::string stderr_text;
};

// Takes the first fault matching the invocation (consuming one of its "times").
std::optional<Fault> TakeFault(Json& state, const std::string& name, const std::vector<std::string>& args);

}  // namespace nimbrel::simmac

#define SIMMAC_DEFAULTS(fn)                                                               \
  static const bool SIMMAC_CONCAT(simmac_defaults_, __LINE__) [[maybe_unused]] = \
      ::nimbrel::simmac::RegisterDefaults(fn)
