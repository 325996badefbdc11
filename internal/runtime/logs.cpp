#include "internal/runtime/logs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "internal/base/files.h"
#include "internal/base/nofollow_files.h"
#include "internal/base/text.h"

namespace nimbrel::runtime {

using base::Result;
using base::Status;

namespace {

constexpr std::string_view kRestartArchivePrefix = "mihomo-before-restart-";

// Reads [from, to) of `fd`; fewer bytes when the file shrank meanwhile.
std::string readRange(int fd, off_t from, off_t to) {
  std::string out(static_cast<size_t>(std::max<off_t>(0, to - from)), '\0');
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::pread(fd, out.data() + got, out.size() - got, from + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

std::string tailOf(const std::string& path, size_t maxBytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return {};
  struct stat st{};
  std::string out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
    out = readRange(fd, std::max<off_t>(0, st.st_size - static_cast<off_t>(maxBytes)), st.st_size);
  ::close(fd);
  return out;
}

Status pruneRestartArchives(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return errno == ENOENT ? Status() : base::PathError("open", dir, errno);
  std::vector<std::string> archives;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name.starts_with(kRestartArchivePrefix) && name.ends_with(".log")) archives.emplace_back(name);
  }
  ::closedir(d);
  // The names carry a fixed-width UTC stamp, so name order is age order.
  std::sort(archives.begin(), archives.end());
  Status result;
  for (size_t i = 0; i + kKeptRestartArchives < archives.size(); ++i) {
    std::string path = base::JoinPath({dir, archives[i]});
    if (::unlink(path.c_str()) != 0 && errno != ENOENT && result) result = base::PathError("remove", path, errno);
  }
  return result;
}

}  // namespace

std::string RotatedLogPath(const std::string& path) { return path + ".1"; }

Result<bool> RotateLogIfOver(const std::string& path, int64_t cap) {
  // Appending, so what we put back lands after anything the writer adds meanwhile, never over it.
  auto opened = base::OpenNoFollow(path, O_RDWR | O_APPEND, 0);
  if (!opened) {
    if (base::IsNotExist(opened.error())) return false;
    return opened.error();
  }
  int fd = *opened;
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return base::Errorf("rotate {}: not a regular file", path);
  }
  if (st.st_size <= cap) {
    ::close(fd);
    return false;
  }
  // At most the cap's worth goes to the rotated copy (a log grown huge before it had a bound keeps
  // only its end), in whole lines; the start of a line still being written stays in the log.
  off_t from = std::max<off_t>(0, st.st_size - static_cast<off_t>(cap));
  std::string copy = readRange(fd, from, st.st_size);
  size_t end = copy.rfind('\n');
  end = end == std::string::npos ? 0 : end + 1;
  size_t start = 0;
  if (from > 0) start = std::min(end, copy.find('\n') + 1);
  off_t kept = from + static_cast<off_t>(end);
  copy = copy.substr(start, end - start);
  Status saved = base::WriteFileAtomic(RotatedLogPath(path), copy, st.st_mode & 0777);
  if (!saved) {
    ::close(fd);
    return saved.error();
  }
  // Whatever arrived after the copy was read moves to the start of the emptied log.
  struct stat now{};
  std::string rest = ::fstat(fd, &now) == 0 ? readRange(fd, kept, now.st_size) : std::string();
  Status emptied = ::ftruncate(fd, 0) == 0 ? Status() : base::PathError("truncate", path, errno);
  if (emptied && !rest.empty()) emptied = base::WriteAll(fd, rest, path);
  ::close(fd);
  if (!emptied) return emptied.error();
  return true;
}

Status KeepRuntimeLogsBounded(const Paths& paths, int64_t cap) {
  Status result;
  for (const std::string& log : {paths.DNSMasqLog, paths.MihomoLog}) {
    auto r = RotateLogIfOver(log, cap);
    if (!r && result) result = r.error();
  }
  Status pruned = pruneRestartArchives(base::DirName(paths.MihomoLog));
  if (!pruned && result) result = pruned;
  return result;
}

std::string ReadLogAcrossRotation(const std::string& path, size_t maxBytes) {
  std::string current = tailOf(path, maxBytes);
  if (current.size() >= maxBytes) return current;
  return tailOf(RotatedLogPath(path), maxBytes - current.size()) + current;
}

}  // namespace nimbrel::runtime
