// Starting a program: the one place that calls posix_spawn, shared by the command runner and the
// detached child services. Not part of the package's interface.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"

namespace nimbrel::process::detail {

struct SpawnRequest {
  std::string path;               // already resolved
  std::vector<std::string> argv;  // argv[0] is the name as the caller gave it
  std::vector<std::string> extra_env;
  int stdout_fd = -1;  // -1: /dev/null
  int stderr_fd = -1;  // -1: /dev/null
  bool new_process_group = false;
  // Return only once the child's argument list is readable from outside (see Spawn).
  bool settle_identity = false;
};

// Starts the program with standard input from /dev/null, default signal dispositions, an empty
// signal mask and no descriptor above 2 inherited. Failure reads as Go's "fork/exec <path>: <why>".
// posix_spawn on Linux returns before the exec has finished: for up to a few milliseconds the child's
// command line reads as ours, then as empty (`ps` shows "[name]"), before it reads as its own. A
// caller that records the child's identity (start time and command line) right away asks for
// `settle_identity`, so that what it records is what every later look at the process will see.
base::Result<pid_t> Spawn(const SpawnRequest& req);

// Programs started by this process so far (benchmarks count what one operation starts).
uint64_t SpawnedCount();

// The caller's environment with the KEY=value entries of `extra` replacing or adding.
std::vector<std::string> MergedEnvironment(const std::vector<std::string>& extra);

// Go's lower-case strerror text ("no such process").
std::string ErrnoText(int errnum);

}  // namespace nimbrel::process::detail
