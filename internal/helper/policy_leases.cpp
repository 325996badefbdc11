/*
 * Counts holds per runtime folder and stops a folder's prepared core when its count falls to zero.
 * The release that reaches zero does the stopping on its caller's thread, dropping the mutex for
 * each attempt and each pause. The `stopping` flag covers the attempts, and the condition variable
 * wakes waiters after each one.
 */
#include "internal/helper/policy_leases.h"

#include <thread>

#include "internal/helper/sleep_leases.h"

namespace nimbrel::helper {

helperPolicyLeases::helperPolicyLeases(StopFunc stop, std::chrono::milliseconds pause, int attempts)
    : stop_(std::move(stop)), pause_(pause), attempts_(attempts) {}

bool helperPolicyLeases::anyStoppingLocked() const {
  for (const auto& [dir, e] : entries_)
    if (e.stopping) return true;
  return false;
}

std::unique_lock<std::mutex> helperPolicyLeases::lockActions() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !anyStoppingLocked(); });
  return lock;
}

int helperPolicyLeases::holders(const std::string& runtimeDir) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(runtimeDir);
  return it == entries_.end() ? 0 : it->second.holders;
}

void helperPolicyLeases::acquire(const config::Config& cfg) {
  std::lock_guard lock(mu_);
  // Does not wait for a running stop; release sees the new count after its pause.
  ++entries_[cfg.Runtime.Dir].holders;
}

void helperPolicyLeases::release(const config::Config& cfg) {
  const std::string& dir = cfg.Runtime.Dir;
  std::unique_lock lock(mu_);
  Entry& e = entries_[dir];
  if (e.holders > 0) --e.holders;
  if (e.holders > 0) return;
  base::Error last;
  for (int attempt = 0; attempt < attempts_; ++attempt) {
    // Looked up by key each time: while the lock was dropped, another release may have erased the
    // entry.
    entries_[dir].stopping = true;
    lock.unlock();
    base::Status st = stop_(cfg);
    lock.lock();
    entries_[dir].stopping = false;
    cv_.notify_all();
    if (st) {
      if (entries_[dir].holders == 0) entries_.erase(dir);
      return;
    }
    last = st.error();
    lock.unlock();
    std::this_thread::sleep_for(pause_);
    lock.lock();
    // A new hold arrived meanwhile: it keeps the prepared core.
    if (entries_[dir].holders > 0) return;
  }
  // The entry stays with zero holders, so run keeps refusing until a new hold.
  logf("Nimbrel prepared policy engine cleanup remains pending for " + dir + ": " + last.Message());
}

base::Result<controlapi::PolicyWorkspaceResponse> helperPolicyLeases::run(
    const config::Config& cfg, const std::function<base::Result<controlapi::PolicyWorkspaceResponse>()>& fn) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !anyStoppingLocked(); });
  auto it = entries_.find(cfg.Runtime.Dir);
  if (it == entries_.end() || it->second.holders == 0) return base::New("policy workspace lease is disconnected");
  // Runs with the mutex held, so `fn` must not call back into this object.
  return fn();
}

}  // namespace nimbrel::helper
