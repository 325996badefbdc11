// What the platform offers for watching one process beyond its bare id (process_handle_linux.cpp,
// process_handle_macos.cpp). Not part of the package's interface.
#pragma once

#include <optional>
#include <string>

namespace nimbrel::process::detail {

// A descriptor pinning the process `pid` (a pidfd on Linux): signals sent through it reach that
// process or nobody, and it turns readable when the process exits. -1 with errno where there is none
// (ESRCH: the process has already finished).
int OpenProcessHandle(int pid);
// 0, or -1 with errno.
int SignalProcessHandle(int fd, int sig);

// True when the process has exited and only waits for its parent to collect it: it runs nothing and
// holds nothing but its id. false where that cannot be told.
bool ExitedUncollected(int pid);

// The blank-joined text a fingerprint hashes, as "/bin/ps -ww -p PID -o lstart= -o command=" prints
// it, read without running ps; nullopt where only ps can tell.
std::optional<std::string> ProcIdentityText(int pid);

// The fields of the process lister's line joined by single blanks: the text a fingerprint hashes.
std::string JoinFields(const std::string& text);

}  // namespace nimbrel::process::detail
