// The gateway lifecycle lock: one exclusive, non-blocking advisory lock (flock) on
// ".gateway-lifecycle.lock" in the runtime folder serialises every lifecycle action (start, stop,
// reload, proxy core restart, configuration transactions, the prepared proxy core) across all
// programs and within one program. A second caller fails at once with
// ErrLifecycleOperationInProgress() instead of waiting.
//
// The lock belongs to the open file: the system drops it when the holder closes it or dies. The lock
// file is created with mode 0644 and never written or deleted.
//
// LifecycleOperationInProgress only looks: it takes a shared lock for an instant, which an
// acquisition tells apart from a real holder, so a probe never makes a real action fail as busy.
#pragma once

#include <functional>
#include <string>

#include "internal/base/result.h"
#include "internal/config/config.h"

namespace nimbrel::runtime {

inline constexpr std::string_view kLifecycleLockFile = ".gateway-lifecycle.lock";

// "another gateway lifecycle operation is already running"; recognise it with base::Is.
const base::Error& ErrLifecycleOperationInProgress();

// Holds the open, locked lock file. Move-only; dropping a held lock releases it.
class LifecycleLock {
 public:
  LifecycleLock() = default;
  LifecycleLock(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  LifecycleLock(LifecycleLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)) {}
  LifecycleLock& operator=(LifecycleLock&& o) noexcept;
  LifecycleLock(const LifecycleLock&) = delete;
  LifecycleLock& operator=(const LifecycleLock&) = delete;
  ~LifecycleLock();

  bool held() const { return fd_ >= 0; }

  // Unlocks and closes; the unlock and close failures joined. A second Release does nothing.
  base::Status Release();

 private:
  int fd_ = -1;
  std::string path_;
};

// The lock file of a configuration: runtime.dir (as configured) joined with kLifecycleLockFile.
std::string LifecycleLockPath(const config::Config& cfg);

base::Result<LifecycleLock> AcquireLifecycleLock(const config::Config& cfg);

// Runs `run` under the lock; run's error and the release error joined. `run` is not called when the
// lock cannot be taken.
base::Status WithLifecycleLock(const config::Config& cfg, const std::function<base::Status()>& run);

// Whether some lifecycle action holds the lock now. A missing lock file answers false and is not
// created.
base::Result<bool> LifecycleOperationInProgress(const config::Config& cfg);

}  // namespace nimbrel::runtime
