/*
 * Keeps the last login-item snapshot and refreshes it from the provider on each query or change.
 * Both public Manager calls take the mutex and then go through read, which replaces the state and
 * advances the sequence; SetEnabled alone touches the failure fields, so a failure stays visible
 * in later snapshots until the next attempt.
 */
#include "apps/desktop/loginitem/login.h"

namespace nimbrel::desktop::loginitem {
namespace {

bool known(const std::string& s) {
  return s == kEnabled || s == kApproval || s == kDisabled || s == kNotFound || s == kUnavailable;
}

}  // namespace

base::Json ToJson(const Snapshot& s) {
  base::Json j = {{"state", s.state}, {"sequence", s.sequence}, {"failed", s.failed}};
  if (!s.error.empty()) j["error"] = s.error;
  return j;
}

Manager::Manager(std::shared_ptr<Provider> provider) : provider_(std::move(provider)) {}

// Expects mu_ to be held and doesn't lock it itself, as the mutex is not recursive.
Snapshot Manager::read() {
  std::string state = provider_ ? provider_->Status() : kUnavailable;
  snapshot_.state = known(state) ? state : kUnavailable;
  ++snapshot_.sequence;
  return snapshot_;
}

Snapshot Manager::Snapshot() {
  std::lock_guard lock(mu_);
  return read();
}

Snapshot Manager::SetEnabled(bool enabled) {
  std::lock_guard lock(mu_);
  // This reading counts too: from sequence 4, the change decides on 5 and returns 6.
  loginitem::Snapshot current = read();
  snapshot_.failed = false;
  snapshot_.error.clear();
  if (!provider_ || current.state == kUnavailable) {
    // The error text stays empty here, so ToJson reports the failure without an "error" key.
    snapshot_.failed = true;
    return read();
  }
  // A pending approval counts as already enabled, so asking again doesn't reach the provider.
  if ((enabled && (current.state == kEnabled || current.state == kApproval)) ||
      (!enabled && current.state == kDisabled))
    return read();
  base::Status st = provider_->SetEnabled(enabled);
  if (!st.ok()) {
    snapshot_.failed = true;
    snapshot_.error = st.error().Message();
  }
  return read();
}

std::string FakeProvider::Status() {
  std::lock_guard lock(mu_);
  return state_;
}

base::Status FakeProvider::SetEnabled(bool enabled) {
  std::lock_guard lock(mu_);
  ++calls;
  if (!fail_with.empty()) return base::New(fail_with);
  state_ = enabled ? enable_to : kDisabled;
  return {};
}

void FakeProvider::set_state(std::string s) {
  std::lock_guard lock(mu_);
  state_ = std::move(s);
}

}  // namespace nimbrel::desktop::loginitem
