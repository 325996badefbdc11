#include "internal/base/nofollow_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/files.h"

namespace nimbrel::base {

Result<int> OpenNoFollow(const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return PathError("open", path, errno);
  return fd;
}

Status TruncateFileNoFollow(const std::string& path, mode_t mode) {
  int fd = NIMBREL_TRY(OpenNoFollow(path, O_WRONLY | O_CREAT | O_TRUNC, mode));
  ::close(fd);
  return {};
}

Status WriteFileNoFollow(const std::string& path, std::string_view data, mode_t mode) {
  int fd = NIMBREL_TRY(OpenNoFollow(path, O_WRONLY | O_CREAT | O_TRUNC, mode));
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return PathError("write", path, e);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd) != 0) return PathError("close", path, errno);
  return {};
}

}  // namespace nimbrel::base
