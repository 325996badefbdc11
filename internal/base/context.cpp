#include "internal/base/context.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace nimbrel::base {

// Never destroyed: a detached worker (a warm-up request, a timer) may still cancel its context while
// the program's statics are being torn down at exit.
const Error& Canceled() {
  static const Error* const e = new Error(New("context canceled"));
  return *e;
}
const Error& DeadlineExceeded() {
  static const Error* const e = new Error(New("context deadline exceeded"));
  return *e;
}

// One node per derived context. Cancellation flows from a node to the children that registered with it;
// value nodes share their parent's cancellation by forwarding. The root (Background) has no node, so
// that a context made or dropped on one thread touches no reference count that every thread shares.
struct Context::State {
  std::shared_ptr<State> parent;     // for value lookup
  std::shared_ptr<State> cancel_src; // node whose cancellation applies (self for cancellable nodes)
  bool cancellable = false;

  std::type_index key = std::type_index(typeid(void));
  std::shared_ptr<const void> value;

  std::optional<Clock::time_point> deadline;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  // Why the node ended: one of the two sentinels, or `own_err`. Pointing at a sentinel rather than
  // holding a copy keeps the cancellation of each request off the sentinel's shared reference count.
  const Error* err = nullptr;
  Error own_err;
  uint64_t next_id = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t parent_cb = 0;
  State* parent_gov = nullptr;  // kept alive by `parent`

  ~State() { Detach(); }

  void Detach() {
    if (parent_gov && parent_cb) {
      std::lock_guard lk(parent_gov->mu);
      parent_gov->callbacks.erase(parent_cb);
    }
    parent_cb = 0;
  }

  void Cancel(const Error& why) {
    std::map<uint64_t, std::function<void()>> cbs;
    {
      std::lock_guard lk(mu);
      if (err) return;
      if (why.SameAs(Canceled())) {
        err = &Canceled();
      } else if (why.SameAs(DeadlineExceeded())) {
        err = &DeadlineExceeded();
      } else {
        own_err = why;
        err = &own_err;
      }
      cbs.swap(callbacks);
    }
    cv.notify_all();
    for (auto& [id, fn] : cbs) fn();
  }
};

namespace {
// The node whose cancellation and deadline govern `s`; none for the root.
Context::State* Governing(const std::shared_ptr<Context::State>& s) {
  return s && s->cancel_src ? s->cancel_src.get() : nullptr;
}
}  // namespace

Context::Context() = default;

Context Background() { return Context(); }

Error Context::Err() const {
  State* g = Governing(state_);
  if (!g) return {};
  {
    std::lock_guard lk(g->mu);
    if (g->err) return *g->err;
  }
  if (g->deadline && Clock::now() >= *g->deadline) {
    g->Cancel(DeadlineExceeded());
    std::lock_guard lk(g->mu);
    return *g->err;
  }
  return {};
}

std::optional<Clock::time_point> Context::Deadline() const {
  State* g = Governing(state_);
  return g ? g->deadline : std::nullopt;
}

Clock::duration Context::Remaining(Clock::duration cap) const {
  auto d = Deadline();
  if (!d) return cap;
  auto left = *d - Clock::now();
  if (left < Clock::duration::zero()) left = Clock::duration::zero();
  return std::min(left, cap);
}

Error Context::Sleep(Clock::duration d) const {
  State* g = Governing(state_);
  auto until = Clock::now() + d;
  if (!g) {
    std::this_thread::sleep_until(until);
    return {};
  }
  std::unique_lock lk(g->mu);
  auto wake = until;
  if (g->deadline && *g->deadline < wake) wake = *g->deadline;
  g->cv.wait_until(lk, wake, [&] { return g->err != nullptr; });
  if (g->err) return *g->err;
  lk.unlock();
  return Err();
}

uint64_t Context::OnDone(std::function<void()> fn) const {
  State* g = Governing(state_);
  if (!g) return 0;
  {
    std::lock_guard lk(g->mu);
    if (!g->err) {
      uint64_t id = g->next_id++;
      g->callbacks.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void Context::RemoveCallback(uint64_t id) const {
  State* g = Governing(state_);
  if (!g || id == 0) return;
  std::lock_guard lk(g->mu);
  g->callbacks.erase(id);
}

Context Context::WithValueImpl(std::type_index key, std::shared_ptr<const void> value) const {
  auto s = std::make_shared<State>();
  s->parent = state_;
  s->cancel_src = state_ ? state_->cancel_src : nullptr;
  s->key = key;
  s->value = std::move(value);
  return Context(std::move(s));
}

std::shared_ptr<const void> Context::ValueImpl(std::type_index key) const {
  for (State* s = state_.get(); s; s = s->parent.get()) {
    if (s->value && s->key == key) return s->value;
  }
  return nullptr;
}

void CancelFunc::operator()() const {
  if (state_) state_->Cancel(Canceled());
}

namespace {
// A cancellable child of `parent`; it is cancelled with its parent.
std::shared_ptr<Context::State> NewCancellable(const std::shared_ptr<Context::State>& parent,
                                               std::optional<Clock::time_point> deadline) {
  auto s = std::make_shared<Context::State>();
  s->parent = parent;
  s->cancellable = true;
  s->deadline = deadline;
  // Non-owning self pointer: a node must not own itself.
  s->cancel_src = std::shared_ptr<Context::State>(std::shared_ptr<Context::State>(), s.get());
  if (Context::State* g = Governing(parent)) {
    std::weak_ptr<Context::State> weak = s;
    auto propagate = [weak, g] {
      if (auto child = weak.lock()) {
        Error why;
        {
          std::lock_guard lk(g->mu);
          if (g->err) why = *g->err;
        }
        child->Cancel(why ? why : Canceled());
      }
    };
    std::unique_lock lk(g->mu);
    if (g->err) {
      Error why = *g->err;
      lk.unlock();
      s->Cancel(why);
    } else {
      s->parent_cb = g->next_id++;
      s->parent_gov = g;
      g->callbacks.emplace(s->parent_cb, std::move(propagate));
    }
  }
  return s;
}
}  // namespace

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline) {
  std::optional<Clock::time_point> pd = parent.Deadline();
  auto s = NewCancellable(parent.state_, pd ? std::min(*pd, deadline) : deadline);
  return {Context(s), CancelFunc(s)};
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto s = NewCancellable(parent.state_, parent.Deadline());
  return {Context(s), CancelFunc(s)};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

Context WithoutCancel(const Context& parent) {
  auto s = std::make_shared<Context::State>();
  s->parent = parent.state_;
  s->cancel_src = nullptr;
  return Context(std::move(s));
}

}  // namespace nimbrel::base
