// Long-running child services and process identity.
//
// A service is started detached (its own process group, output appended to its log) and later
// recognised by a fingerprint: the SHA-256 of the start time and command line that /bin/ps prints.
// A gateway started by one program is often stopped by another, so a process id alone never
// decides what gets signalled: StopPIDMatching signals only a process whose fingerprint still
// matches, and every stop pins the process it checked, so an id that the system hands to a new
// process during the grace period is never signalled. Safe from any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/process/command.h"

namespace nimbrel::process {

// Starts the program in a new process group with stdin empty and stdout/stderr appended to
// `log_path` (created 0644 when missing, never through a symbolic link). A background task reaps
// the child when it exits. Returns its process id.
Result<int> StartDetachedWithLog(const std::string& log_path, std::string_view name,
                                 const std::vector<std::string>& args);

// True when a process has this id (also when it belongs to another user) and has not exited; one that
// has exited but is not yet collected by its parent counts as gone where the platform tells it
// (Linux). false for ids <= 0.
bool IsAlive(int pid);

// 64 lowercase hex characters; "" when no process has the id.
Result<std::string> Fingerprint(int pid);

// A blank `expected` answers IsAlive; otherwise whether the current fingerprint equals it.
Result<bool> MatchesFingerprint(int pid, std::string_view expected);

// SIGTERM, then a wait for the exit until `grace` has passed, then SIGKILL. The wait ends with the
// exit itself where the system can report it (a pidfd on Linux), else with a look every 100 ms. Only the process itself
// is signalled, not its group. A dead or non-positive id is no error.
Status StopPID(int pid, Clock::duration grace);

// As StopPID, but only while the process still matches `fingerprint`, checked on the pinned process
// before the terminate signal and again before the kill signal. A process id now held by another
// program (or a process that has exec'd another one) is left alone and reported as no error. A
// blank fingerprint signals nothing and fails for a positive id.
Status StopPIDMatching(int pid, std::string_view fingerprint, Clock::duration grace);

// Passes when the process is still alive after `window` (looked at every 50 ms); fails with
// "pid N exited during startup" as soon as it is seen dead.
Status RequireAlive(int pid, Clock::duration window);

// As RequireAlive, but passes as soon as `ready` answers true while the process is still alive: a
// program that has reported itself set up needs no more of the window. `ready` is asked every 5 ms;
// an exit is seen at once where the system can report it.
Status RequireAliveOrReady(int pid, Clock::duration window, const std::function<bool()>& ready);


}  // namespace nimbrel::process
