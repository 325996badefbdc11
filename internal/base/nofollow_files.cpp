/*
 * Opens, truncates and writes files, and creates folders, without following a link in the last
 * path element. The file functions build on one open call that adds the flags and repeats when a
 * signal interrupts it; the folder function works relative to an open parent descriptor. Failures
 * come back as path errors made from the errno.
 */
#include "internal/base/nofollow_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/files.h"
#include "internal/base/text.h"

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
  // O_TRUNC does the work during the open. The mode applies when the file is created; an existing
  // file keeps its own.
  int fd = NIMBREL_TRY(OpenNoFollow(path, O_WRONLY | O_CREAT | O_TRUNC, mode));
  ::close(fd);
  return {};
}

Status WriteFileNoFollow(const std::string& path, std::string_view data, mode_t mode) {
  int fd = NIMBREL_TRY(OpenNoFollow(path, O_WRONLY | O_CREAT | O_TRUNC, mode));
  // write may take fewer bytes than asked, so the loop drops what was written and goes on with the
  // rest. A failure can leave the file partly written.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // The errno is saved first because close may overwrite it.
      int e = errno;
      ::close(fd);
      return PathError("write", path, e);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  // Some file systems report a failed write only at close.
  if (::close(fd) != 0) return PathError("close", path, errno);
  return {};
}

Result<int> MakeDirNoFollow(const std::string& path, mode_t mode) {
  std::string parent = DirName(path);
  std::string name = BaseName(path);
  // These names would not denote a new entry inside the parent.
  if (name.empty() || name == "." || name == ".." || name == "/") return PathError("mkdir", path, EINVAL);
  int dirfd;
  do {
    dirfd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (dirfd < 0 && errno == EINTR);
  if (dirfd < 0) return PathError("open", parent, errno);
  // An existing entry is accepted here and judged by the openat below; an existing folder keeps
  // its mode. Both calls use dirfd, so they act on the same parent even if its path is renamed
  // meanwhile.
  if (::mkdirat(dirfd, name.c_str(), mode) != 0 && errno != EEXIST) {
    int e = errno;
    ::close(dirfd);
    return PathError("mkdir", path, e);
  }
  int fd;
  do {
    fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  // Saved before fstatat and close can change it.
  int e = errno;
  if (fd < 0 && e == ENOTDIR) {
    // Linux answers a link to a folder with "not a directory" when O_DIRECTORY is given; name the link.
    struct stat st {};
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) e = ELOOP;
  }
  ::close(dirfd);
  if (fd < 0) return PathError("open", path, e);
  return fd;
}

}  // namespace nimbrel::base
