/*
 * Reads, replaces and digests files, turning failed system calls into errors that name the
 * operation and the path. Both replacing calls go through writeAtomic, which fills a temporary
 * file completely before renaming it over the target. PathError hangs ENOENT on one shared
 * sentinel, and IsNotExist looks for it, which is how ReadFileOptional tells a missing file from
 * other failures. Calls that can overwrite errno come after it has been saved or passed on.
 */
#include "internal/base/files.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "internal/base/text.h"

namespace nimbrel::base {
namespace {

// One node for the whole process, made on first use: IsNotExist compares identity, so a second New
// with the same text would not match.
const Error& NotExistSentinel() {
  static const Error e = New("file does not exist");
  return e;
}

// High half of the byte first: 0xAF becomes "af".
std::string Hex(const unsigned char* p, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kHex[p[i] >> 4];
    out[2 * i + 1] = kHex[p[i] & 0xF];
  }
  return out;
}

}  // namespace

Status WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("write", path, errno);
    }
    // A short write drops only what was taken: if 4 of 10 bytes went out, the next round writes
    // the other 6.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Status SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return PathError("open", dir, errno);
  Status st;
  if (::fsync(fd) != 0 && errno != EINVAL) st = PathError("sync", dir, errno);
  ::close(fd);
  return st;
}

Error PathError(std::string_view op, std::string_view path, int errnum) {
  std::string why = errnum == ENOENT ? "no such file or directory" : std::strerror(errnum);
  // Go prints strerror texts in lower case.
  if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
  Error e = New(fmt::format("{} {}: {}", op, path, why));
  // The wrap repeats the text unchanged, so the message shows no sentinel while Is still finds it.
  if (errnum == ENOENT) return WrapWithMessage(NotExistSentinel(), e.Message());
  return e;
}

bool IsNotExist(const Error& err) { return Is(err, NotExistSentinel()); }

std::string_view ErrnoName(int errnum) {
  switch (errnum) {
// The # operator takes the argument unexpanded, giving "ENOENT" and not its number. Two names with
// the same value on a platform would be duplicate case labels, so an alias cannot simply be added.
#define NAME(e) \
  case e:       \
    return #e;
    NAME(EPERM) NAME(ENOENT) NAME(ESRCH) NAME(EINTR) NAME(EIO) NAME(ENXIO) NAME(E2BIG) NAME(EBADF)
    NAME(ECHILD) NAME(EAGAIN) NAME(ENOMEM) NAME(EACCES) NAME(EFAULT) NAME(EBUSY) NAME(EEXIST)
    NAME(ENODEV) NAME(ENOTDIR) NAME(EISDIR) NAME(EINVAL) NAME(ENFILE) NAME(EMFILE) NAME(ENOSPC)
    NAME(EPIPE) NAME(ERANGE) NAME(ENOSYS) NAME(ENOTSOCK) NAME(EMSGSIZE) NAME(EPROTONOSUPPORT)
    NAME(EOPNOTSUPP) NAME(EAFNOSUPPORT) NAME(EADDRINUSE) NAME(EADDRNOTAVAIL) NAME(ENETDOWN)
    NAME(ENETUNREACH) NAME(ECONNABORTED) NAME(ECONNRESET) NAME(ENOBUFS) NAME(EISCONN) NAME(ENOTCONN)
    NAME(ETIMEDOUT) NAME(ECONNREFUSED) NAME(EHOSTDOWN) NAME(EHOSTUNREACH) NAME(ELOOP) NAME(ENOPROTOOPT)
#undef NAME
    default:
      return "EUNKNOWN";
  }
}

namespace {

// The owner and group a replaced file keeps, when it does.
struct keptOwner {
  uid_t uid;
  gid_t gid;
};

Status writeAtomic(const std::string& path, std::string_view data, mode_t mode, std::optional<keptOwner> owner) {
  std::string dir = DirName(path);
  // The temporary sits beside the target because rename cannot cross file systems. mkostemp
  // replaces the six X with a unique ending and creates the file for its owner alone; the final
  // mode comes later.
  std::string tmpl = JoinPath({dir, "." + BaseName(path) + ".tmp-XXXXXX"});
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return PathError("open", tmpl, errno);
  std::string tmp(name.data());
  // For failures while fd is still open. The errno in the argument is read before this body runs,
  // so close and unlink cannot spoil it. Once close has been called, the steps below unlink by
  // hand, as a second close could hit a reused descriptor.
  auto fail = [&](Error err) -> Status {
    ::close(fd);
    ::unlink(tmp.c_str());
    return err;
  };
  if (Status st = WriteAll(fd, data, tmp); !st) return fail(st.error());
  // Before the mode: a change of owner may clear mode bits.
  if (owner && ::fchown(fd, owner->uid, owner->gid) != 0) return fail(PathError("chown", tmp, errno));
  if (::fchmod(fd, mode) != 0) return fail(PathError("chmod", tmp, errno));
  // Must come before the rename: otherwise a crash could leave the new name on bytes that never
  // reached the disk.
  if (::fsync(fd) != 0) return fail(PathError("sync", tmp, errno));
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return PathError("close", tmp, e);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return PathError("rename", path, e);
  }
  // Make the rename itself durable.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  return writeAtomic(path, data, mode, std::nullopt);
}

Status ReplaceFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return PathError("stat", path, errno);
    return writeAtomic(path, data, mode, std::nullopt);
  }
  return writeAtomic(path, data, mode, keptOwner{st.st_uid, st.st_gid});
}

Result<mode_t> FileModeOr(const std::string& path, mode_t fallback) {
  struct stat st{};
  // The mask drops the file type and keeps the set-id and sticky bits: 0100644 becomes 0644.
  if (::stat(path.c_str(), &st) == 0) return mode_t(st.st_mode & 07777);
  if (errno == ENOENT) return fallback;
  return PathError("stat", path, errno);
}

Result<std::string> ReadFile(const std::string& path, size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return PathError("open", path, errno);
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return PathError("read", path, e);
    }
    if (n == 0) break;
    // Checked before appending, so out never exceeds the limit. A file of exactly limit bytes
    // passes; with a limit of 10, reads of 6 and 5 bytes fail at the second.
    if (out.size() + static_cast<size_t>(n) > limit) {
      ::close(fd);
      return Errorf("read {}: file is larger than {} bytes", path, limit);
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<std::string> ReadFileOptional(const std::string& path, size_t limit) {
  auto r = ReadFile(path, limit);
  // The caller cannot tell a missing file from an empty one; other errors, the size limit
  // included, still come through.
  if (!r && IsNotExist(r.error())) return std::string();
  return r;
}

bool FileExists(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a dangling link counts as existing. A path that cannot be
  // examined counts as absent.
  return ::lstat(path.c_str(), &st) == 0;
}

Status MkdirAll(const std::string& path, mode_t mode) {
  std::string clean = CleanPath(path);
  struct stat st;
  if (::stat(clean.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return PathError("mkdir", clean, ENOTDIR);
  }
  std::string parent = DirName(clean);
  // Parents come first: with only /a present, /a/b/c recurses to /a, then makes /a/b and /a/b/c.
  // The comparison ends the recursion where a path is its own parent.
  if (parent != clean) {
    if (Status s = MkdirAll(parent, mode); !s) return s;
  }
  // EEXIST is accepted because another process may create the folder after the stat above.
  if (::mkdir(clean.c_str(), mode) != 0 && errno != EEXIST) return PathError("mkdir", clean, errno);
  return {};
}

std::string Sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return Hex(md, len);
}

Result<std::string> Sha256FileHex(const std::string& path) {
  auto data = ReadFile(path);
  if (!data) return data.error();
  return Sha256Hex(*data);
}

Result<std::string> RandomHex(size_t n) {
  std::vector<unsigned char> buf(n);
  // RAND_bytes reports success as 1. With n of 0 it is not called and the result is an empty
  // string.
  if (n > 0 && RAND_bytes(buf.data(), static_cast<int>(n)) != 1) return New("read random bytes: RAND_bytes failed");
  return Hex(buf.data(), n);
}

}  // namespace nimbrel::base
