// The state file of the simulated Mac: one JSON document, named by $SIMMAC_STATE, shared by every
// simmac command of a test. Access is serialised by an advisory lock on "<state>.lock" and every
// save replaces the file atomically, so a test can read it at any time.
//
// Beside the sections the commands own ("pf", "sysctl", "services" ...), two are the framework's:
//   "calls":  every invocation appended as ["pfctl", "-s", "info"], in order;
//   "faults": a list of {"command", "args" (prefix), "args_contain", "exit", "stdout", "stderr",
//             "hang", "sleep_ms", "times"}; the first fault that matches an invocation is applied
//             instead of (or, with only sleep_ms, before) the command. See testing/README.md.
// A missing section is filled from the defaults that command files register with SIMMAC_DEFAULTS.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/result.h"
#include "testing/simmac/simmac.h"

namespace nimbrel::simmac {

inline constexpr const char* kStateEnv = "SIMMAC_STATE";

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

// Records the call in "calls" and takes the first matching fault (consuming one of its "times").
std::optional<Fault> RecordCallAndTakeFault(Json& state, const std::string& name,
                                            const std::vector<std::string>& args);

}  // namespace nimbrel::simmac

#define SIMMAC_DEFAULTS(fn)                                                               \
  static const bool SIMMAC_CONCAT(simmac_defaults_, __LINE__) [[maybe_unused]] = \
      ::nimbrel::simmac::RegisterDefaults(fn)
