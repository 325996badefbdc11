// The macOS side of process_handle.h: no descriptor pins a process there (stops fall back to the
// bare id, looked at every 100 ms), and the identity comes from /bin/ps itself.
#if defined(__APPLE__)

#include <cerrno>

#include "internal/process/process_handle.h"

namespace nimbrel::process::detail {

int OpenProcessHandle(int) {
  errno = ENOSYS;
  return -1;
}

int SignalProcessHandle(int, int) {
  errno = ENOSYS;
  return -1;
}

// launchd collects the processes it adopts at once; a zombie is not told apart here.
bool ExitedUncollected(int) { return false; }

std::optional<std::string> ProcIdentityText(int) { return std::nullopt; }

}  // namespace nimbrel::process::detail

#endif  // __APPLE__
