// The few system calls whose form differs between macOS and Linux, behind one portable face.
//
// Everything the programs need of the kernel that is not plain POSIX goes through here (or through a
// package's own *_linux.cpp / *_macos.cpp pair), so that the rest of the tree builds unchanged on
// both. Each function keeps the POSIX convention of its call: -1 (or false) with errno set on failure.
// Descriptors are always made close-on-exec, and on macOS, where send() has no per-call flag for it,
// sockets are made not to raise SIGPIPE when they are made.
#pragma once

#include <spawn.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/result.h"

namespace nimbrel::base {

// pipe(2), both ends close-on-exec.
bool MakePipe(int fds[2]);
// socketpair(2) of AF_UNIX stream sockets, both close-on-exec.
bool MakeSocketPair(int fds[2]);
// socket(2), close-on-exec, and non-blocking when asked.
int OpenSocket(int domain, int type, int protocol, bool nonblocking = false);
// accept(2) of a connection that is close-on-exec.
int AcceptConnection(int listener);

// The flags to OR into every send()/sendmsg() on a stream socket so that a closed peer is an EPIPE
// error, not a signal.
extern const int kSendNoSignal;

// Makes a posix_spawn close every descriptor above 2 in the child. Returns the flags to OR into the
// attributes' flags (posix_spawnattr_setflags), which the caller sets once with its own.
short SpawnClosingInherited(posix_spawn_file_actions_t* actions);

// Waits, for at most about two seconds, until a child just started by posix_spawn shows its own
// argument list `argv` to other processes (see process::detail::Spawn), or has ended.
void WaitForExecToShow(pid_t pid, const std::vector<std::string>& argv);

// The absolute path of the running program.
Result<std::string> ExecutablePath();

// The hardware address of an interface entry of getifaddrs(3) when the entry is of the link-layer
// family (AF_LINK on macOS); nullopt for any other entry.
std::optional<std::vector<uint8_t>> LinkLayerAddress(const sockaddr* addr);

}  // namespace nimbrel::base
