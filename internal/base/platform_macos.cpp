// The macOS side of internal/base/platform.h.
#if defined(__APPLE__)

#include <fcntl.h>
#include <mach-o/dyld.h>
#include <net/if_dl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "internal/base/platform.h"

namespace nimbrel::base {

namespace {

bool CloseOnExec(int fd) { return ::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0; }

// send() has no MSG_NOSIGNAL here; the socket itself is told instead.
void NoSigPipe(int fd) {
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
}

// Closes a half-prepared descriptor and returns -1, so a caller can write `return Failed(fd)`.
// errno is kept across close(), which may overwrite it, so the caller sees the reason for the
// first failure.
int Failed(int fd) {
  int saved = errno;
  ::close(fd);
  errno = saved;
  return -1;
}

}  // namespace

bool MakePipe(int fds[2]) {
  if (::pipe(fds) != 0) return false;
  if (!CloseOnExec(fds[0]) || !CloseOnExec(fds[1])) {
    int saved = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    errno = saved;
    return false;
  }
  return true;
}

bool MakeSocketPair(int fds[2]) {
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return false;
  for (int i : {0, 1}) {
    CloseOnExec(fds[i]);
    NoSigPipe(fds[i]);
  }
  return true;
}

int OpenSocket(int domain, int type, int protocol, bool nonblocking) {
  int fd = ::socket(domain, type, protocol);
  if (fd < 0) return -1;
  if (!CloseOnExec(fd)) return Failed(fd);
  // The current flags are read first, since F_SETFL replaces the whole set.
  if (nonblocking && ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) return Failed(fd);
  if (type == SOCK_STREAM) NoSigPipe(fd);
  return fd;
}

int AcceptConnection(int listener) {
  int fd = ::accept(listener, nullptr, nullptr);
  if (fd < 0) return -1;
  if (!CloseOnExec(fd)) return Failed(fd);
  NoSigPipe(fd);
  return fd;
}

// Zero leaves the caller's flags unchanged; the protection sits on the socket, so it holds only
// for sockets that went through NoSigPipe.
const int kSendNoSignal = 0;

// The spawn flag does the work, so the action list is left untouched.
short SpawnClosingInherited(posix_spawn_file_actions_t*) { return POSIX_SPAWN_CLOEXEC_DEFAULT; }

// posix_spawn is one system call here, and returns once the new program is in place.
void WaitForExecToShow(pid_t, const std::vector<std::string>&) {}

Result<std::string> ExecutablePath() {
  uint32_t size = 0;
  // With no room given, this call only stores the needed size, terminator included.
  _NSGetExecutablePath(nullptr, &size);
  std::string raw(size, '\0');
  if (_NSGetExecutablePath(raw.data(), &size) != 0) return New("find the running program: path too long");
  char resolved[PATH_MAX];
  if (!::realpath(raw.c_str(), resolved)) return New("find the running program: cannot resolve " + raw);
  return std::string(resolved);
}

std::optional<std::vector<uint8_t>> LinkLayerAddress(const sockaddr* addr) {
  if (!addr || addr->sa_family != AF_LINK) return std::nullopt;
  const auto* dl = reinterpret_cast<const sockaddr_dl*>(addr);
  const auto* p = reinterpret_cast<const uint8_t*>(LLADDR(dl));
  // LLADDR skips the interface name stored ahead of the address. An entry with length 0 gives an
  // empty vector, which is not the same as nullopt.
  return std::vector<uint8_t>(p, p + dl->sdl_alen);
}

}  // namespace nimbrel::base

#endif  // __APPLE__
