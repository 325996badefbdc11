/*
 * Creates, reads and removes the per-run REST secret file, and resolves which secret applies.
 * CreateRunSecret fills a temporary file, sets its group and mode, and renames it into place, so a
 * reader finds the old secret or the complete new one. ControllerSecret consults that file just
 * when the configuration has no secret, and WithControllerSecret puts the result into a copy.
 */
#include "internal/mihomo/api/run_secret.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "internal/base/files.h"
#include "internal/base/text.h"

namespace nimbrel::mihomo {
namespace {

constexpr size_t kSecretFileLimit = 4096;

std::optional<gid_t> adminGroup() {
  std::vector<char> buf(16384);
  struct group grp {};
  struct group* found = nullptr;
  if (::getgrnam_r("admin", &grp, buf.data(), buf.size(), &found) != 0 || found == nullptr) return std::nullopt;
  return found->gr_gid;
}

}  // namespace

std::string RunSecretPath(const config::Config& cfg) { return base::JoinPath({cfg.Runtime.Dir, "mihomo-secret"}); }

base::Result<std::string> CreateRunSecret(const config::Config& cfg) {
  std::string secret = NIMBREL_TRY(base::RandomHex(32));
  std::string path = RunSecretPath(cfg);
  std::string tmp = path + "." + NIMBREL_TRY(base::RandomHex(4)) + ".tmp";
  // Created private and given to the group on the open descriptor, so no other user ever sees the
  // bytes and no link planted in the folder redirects the mode change.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::Wrap(base::PathError("open", tmp, errno), "write mihomo API secret");
  // Callers build the error before calling this, so errno is captured before close and unlink can
  // change it.
  auto fail = [&](base::Error err) -> base::Result<std::string> {
    ::close(fd);
    ::unlink(tmp.c_str());
    return base::Wrap(std::move(err), "write mihomo API secret");
  };
  if (base::Status s = base::WriteAll(fd, secret, tmp); !s.ok()) return fail(s.error());
  mode_t mode = 0600;
  if (auto gid = adminGroup()) {
    // The group is set while the mode is still 0600. Widening the mode first would let the file's
    // initial group read the secret.
    if (::fchown(fd, static_cast<uid_t>(-1), *gid) != 0) return fail(base::PathError("chown", tmp, errno));
    mode = 0640;
  }
  if (::fchmod(fd, mode) != 0) return fail(base::PathError("chmod", tmp, errno));
  // The bytes are flushed before the rename, so that the final name does not point to unwritten
  // data after a crash.
  if (::fsync(fd) != 0) return fail(base::PathError("sync", tmp, errno));
  if (::close(fd) != 0) {
    ::unlink(tmp.c_str());
    return base::Wrap(base::PathError("close", tmp, errno), "write mihomo API secret");
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    // errno is saved because the unlink below may overwrite it.
    int e = errno;
    ::unlink(tmp.c_str());
    return base::Wrap(base::PathError("rename", path, e), "write mihomo API secret");
  }
  return secret;
}

base::Status RemoveRunSecret(const config::Config& cfg) {
  std::string path = RunSecretPath(cfg);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::PathError("remove", path, errno);
  return {};
}

std::string ControllerSecret(const config::Config& cfg) {
  // An empty Runtime.Dir ends here too, since there is no folder to look in.
  if (!cfg.Mihomo.Secret.empty() || cfg.Runtime.Dir.empty()) return cfg.Mihomo.Secret;
  int fd = ::open(RunSecretPath(cfg).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return "";
  char buf[kSecretFileLimit];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  // A failed read and an empty file both count as having no secret.
  if (n <= 0) return "";
  return std::string(base::TrimSpace(std::string_view(buf, static_cast<size_t>(n))));
}

config::Config WithControllerSecret(const config::Config& cfg) {
  config::Config out = cfg;
  out.Mihomo.Secret = ControllerSecret(cfg);
  return out;
}

}  // namespace nimbrel::mihomo
