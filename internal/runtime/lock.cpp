#include "internal/runtime/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "internal/base/files.h"
#include "internal/base/nofollow_files.h"
#include "internal/base/text.h"

namespace nimbrel::runtime {

using base::Error;
using base::Result;
using base::Status;

namespace {

// How long an acquisition keeps retrying while only probes (shared holders) are in its way. A probe
// holds its shared lock for the span of two system calls; a real holder is never waited for, so the
// budget only matters against a storm of probes.
constexpr auto kProbeBudget = std::chrono::seconds(2);
constexpr auto kProbeRetryPause = std::chrono::microseconds(200);

Status InspectRegular(int fd, const std::string& path) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return base::Wrap(base::PathError("stat", path, errno), "inspect gateway lifecycle lock");
  if (!S_ISREG(st.st_mode)) return base::New("gateway lifecycle lock is not a regular file");
  return {};
}

int Flock(int fd, int op) {
  int r;
  do {
    r = ::flock(fd, op);
  } while (r != 0 && errno == EINTR);
  return r;
}

}  // namespace

const Error& ErrLifecycleOperationInProgress() {
  static const Error err = base::New("another gateway lifecycle operation is already running");
  return err;
}

LifecycleLock& LifecycleLock::operator=(LifecycleLock&& o) noexcept {
  if (this != &o) {
    (void)Release();
    fd_ = std::exchange(o.fd_, -1);
    path_ = std::move(o.path_);
  }
  return *this;
}

LifecycleLock::~LifecycleLock() { (void)Release(); }

Status LifecycleLock::Release() {
  if (fd_ < 0) return {};
  base::ErrorList errs;
  if (Flock(fd_, LOCK_UN) != 0) errs.Add(base::PathError("unlock", path_, errno));
  if (::close(fd_) != 0) errs.Add(base::PathError("close", path_, errno));
  fd_ = -1;
  return errs.Joined();
}

std::string LifecycleLockPath(const config::Config& cfg) {
  return base::JoinPath({cfg.Runtime.Dir, kLifecycleLockFile});
}

Result<LifecycleLock> AcquireLifecycleLock(const config::Config& cfg) {
  NIMBREL_TRY_WRAP(base::MkdirAll(cfg.Runtime.Dir, 0755), "prepare gateway lifecycle lock directory");
  std::string path = LifecycleLockPath(cfg);
  // Never through a link: root would create or lock whatever file a planted link names.
  Result<int> opened = base::OpenNoFollow(path, O_RDWR | O_CREAT, 0644);
  if (!opened) return base::Wrap(opened.error(), "open gateway lifecycle lock");
  int fd = *opened;
  if (Status st = InspectRegular(fd, path); !st) {
    ::close(fd);
    return st.error();
  }
  const auto deadline = std::chrono::steady_clock::now() + kProbeBudget;
  while (true) {
    if (Flock(fd, LOCK_EX | LOCK_NB) == 0) return LifecycleLock(fd, path);
    if (errno != EWOULDBLOCK) {
      Error err = base::Wrap(base::PathError("flock", path, errno), "lock gateway lifecycle");
      ::close(fd);
      return err;
    }
    // Busy. A real action holds the lock exclusively, so a shared lock fails too; probes hold it
    // shared, so a shared lock succeeds and the exclusive one is worth another try.
    if (std::chrono::steady_clock::now() >= deadline || Flock(fd, LOCK_SH | LOCK_NB) != 0) break;
    Flock(fd, LOCK_UN);
    std::this_thread::sleep_for(kProbeRetryPause);
  }
  ::close(fd);
  return ErrLifecycleOperationInProgress();
}

Status WithLifecycleLock(const config::Config& cfg, const std::function<Status()>& run) {
  LifecycleLock lock = NIMBREL_TRY(AcquireLifecycleLock(cfg));
  // The lock's destructor releases it should run() throw.
  Status result = run();
  Status released = lock.Release();
  return base::Join({result.error(), released.error()});
}

Result<bool> LifecycleOperationInProgress(const config::Config& cfg) {
  std::string path = LifecycleLockPath(cfg);
  Result<int> opened = base::OpenNoFollow(path, O_RDONLY, 0);
  if (!opened) {
    if (base::IsNotExist(opened.error())) return false;
    return base::Wrap(opened.error(), "open gateway lifecycle lock for inspection");
  }
  int fd = *opened;
  Result<bool> answer = [&]() -> Result<bool> {
    NIMBREL_TRY(InspectRegular(fd, path));
    if (Flock(fd, LOCK_SH | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) return true;
      return base::Wrap(base::PathError("flock", path, errno), "inspect gateway lifecycle lock");
    }
    if (Flock(fd, LOCK_UN) != 0) {
      return base::Wrap(base::PathError("flock", path, errno), "release inspected gateway lifecycle lock");
    }
    return false;
  }();
  ::close(fd);
  return answer;
}

}  // namespace nimbrel::runtime
