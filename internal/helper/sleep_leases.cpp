/*
 * Counts the holds on system sleep and touches the setting only at the edges: the first Acquire
 * writes the marker and disables sleep, and the Release that brings the count to zero enables it
 * again and removes the marker. Reconcile, Acquire, Release and the retry thread share
 * releaseOwnedLocked, which changes nothing when there is no marker. The count drops even if that
 * release fails, so the marker left behind is what tells a later call that work is pending.
 */
#include "internal/helper/sleep_leases.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <iostream>

#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/controlapi/helperclient/sleep_prevention.h"

namespace nimbrel::helper {

void logf(const std::string& line) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof(stamp), "%Y/%m/%d %H:%M:%S", &tm);
  std::string out = std::string(stamp) + " " + line + "\n";
  std::cerr << out << std::flush;
}

systemSleepLeaseManager::systemSleepLeaseManager(std::string marker, InspectFunc inspect, SetFunc set)
    : marker_(std::move(marker)),
      inspect_(std::move(inspect)),
      set_(std::move(set)),
      stop_(base::WithCancel(base::Background())) {}

// Cancelling comes before joining; otherwise a join could wait for as long as the release keeps
// failing. The threads use this object, so they must end before its members go.
systemSleepLeaseManager::~systemSleepLeaseManager() {
  stop_.second();
  std::vector<std::thread> retries;
  {
    std::lock_guard lock(retries_mu_);
    retries.swap(retries_);
  }
  for (auto& t : retries)
    if (t.joinable()) t.join();
}

int systemSleepLeaseManager::holders() const {
  std::lock_guard lock(mu_);
  return holders_;
}

// The caller must hold mu_. The setting changes first and the marker goes last, so a failure at
// either step leaves the marker for another attempt.
Status systemSleepLeaseManager::releaseOwnedLocked(const Context& ctx) {
  struct stat st{};
  // The marker is never followed: a link planted in its place is not ours.
  if (::lstat(marker_.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return base::PathError("lstat", marker_, errno);
  }
  if (auto s = set_(ctx, false); !s) return base::Wrap(s.error(), "release stale Nimbrel sleep prevention");
  if (::unlink(marker_.c_str()) != 0 && errno != ENOENT) return base::PathError("remove", marker_, errno);
  return {};
}

Status systemSleepLeaseManager::Reconcile(const Context& ctx) {
  std::lock_guard lock(mu_);
  return releaseOwnedLocked(ctx);
}

Status systemSleepLeaseManager::Acquire(const Context& ctx) {
  std::lock_guard lock(mu_);
  if (holders_ > 0) {
    ++holders_;
    return {};
  }
  if (auto s = releaseOwnedLocked(ctx); !s) return base::Wrap(s.error(), "finish pending Nimbrel sleep prevention release");
  auto disabled = inspect_(ctx);
  if (!disabled) return disabled.error();
  // Any pending release of our own has just finished, so sleep that is still disabled here was
  // disabled by someone else.
  if (*disabled) return controlapi::errSleepPreventionExternallyOwned();
  if (auto s = base::MkdirAll(base::DirName(marker_), 0755); !s) return s;
  // The marker is created before the setting changes, so a crash between the two steps still
  // leaves a record for Reconcile. O_EXCL makes the open fail if anything already exists at this
  // path.
  int fd = ::open(marker_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0)
    return base::Wrap(base::PathError("open", marker_, errno), "create sleep prevention ownership marker");
  if (::close(fd) != 0) {
    Error err = base::PathError("close", marker_, errno);
    ::unlink(marker_.c_str());
    return err;
  }
  if (auto s = set_(ctx, true); !s) {
    ::unlink(marker_.c_str());
    return s;
  }
  holders_ = 1;
  return {};
}

Status systemSleepLeaseManager::Release() {
  std::lock_guard lock(mu_);
  if (holders_ == 0) return {};
  // With two holds, the first Release leaves 1 and returns; the second reaches 0 and goes on to
  // the real release.
  if (--holders_ > 0) return {};
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(5));
  Status st = releaseOwnedLocked(ctx);
  cancel();
  return st;
}

void systemSleepLeaseManager::retryRelease(const Context& ctx, std::chrono::milliseconds interval) {
  // The manager's own stop joins the retry at destruction; the caller's context ends it too.
  auto [both, cancelBoth] = base::WithCancel(ctx);
  uint64_t id = stop_.first.OnDone([cancelBoth] { cancelBoth(); });
  std::lock_guard lock(retries_mu_);
  retries_.emplace_back([this, both, cancelBoth, id, interval] {
    for (;;) {
      // The wait runs without mu_, so Acquire and Release can proceed between attempts.
      if (both.Sleep(interval)) break;
      std::lock_guard guard(mu_);
      // A new hold means Acquire has already settled the pending release; going on would turn
      // sleep back on under its holder.
      if (holders_ > 0) break;
      auto [attempt, cancel] = base::WithTimeout(both, std::chrono::seconds(5));
      Status st = releaseOwnedLocked(attempt);
      cancel();
      if (st) break;
    }
    stop_.first.RemoveCallback(id);
    cancelBoth();
  });
}

void retrySystemSleepRelease(const Context& ctx, systemSleepLeaseManager& manager, const Error& releaseErr) {
  logf("Nimbrel sleep prevention release pending; retrying in background: " + releaseErr.Message());
  manager.retryRelease(ctx, std::chrono::seconds(1));
}

}  // namespace nimbrel::helper
