// Context: cancellation, deadline and request-scoped values, passed down every blocking call.
//
// Modelled on Go's context: a Context is a cheap handle (copy freely, share between threads). Children
// see their parent's cancellation; values are looked up by type. WithoutCancel keeps the values (such
// as the progress reporter) and drops cancellation and deadline, for clean-ups that must still run
// after their request was cancelled, usually under a fresh WithTimeout.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <typeindex>

#include "internal/base/error.h"

namespace nimbrel::base {

using Clock = std::chrono::steady_clock;

// Sentinels: "context canceled" and "context deadline exceeded", as Go prints them.
const Error& Canceled();
const Error& DeadlineExceeded();

class Context {
 public:
  // The root: never cancelled, no deadline, no values.
  Context();

  // Nil until cancelled or past the deadline; then Canceled() or DeadlineExceeded().
  Error Err() const;
  bool Done() const { return Err().operator bool(); }

  std::optional<Clock::time_point> Deadline() const;

  // Time left before the deadline, capped at `cap` (and `cap` when there is no deadline).
  Clock::duration Remaining(Clock::duration cap) const;

  // Sleeps for `d` or until cancelled; returns Err() when woken by cancellation.
  Error Sleep(Clock::duration d) const;

  // Calls fn once when this context is cancelled (at once if it already is). The callback runs on the
  // cancelling thread; keep it short. Returns an id for RemoveCallback.
  uint64_t OnDone(std::function<void()> fn) const;
  void RemoveCallback(uint64_t id) const;

  // Typed values: With<T>(v) returns a child carrying v; Value<T>() finds the nearest.
  template <class T>
  Context With(T value) const {
    return WithValueImpl(std::type_index(typeid(T)), std::make_shared<const T>(std::move(value)));
  }
  template <class T>
  const T* Value() const {
    auto p = ValueImpl(std::type_index(typeid(T)));
    return static_cast<const T*>(p.get());
  }

  struct State;

 private:
  friend class CancelFunc;
  friend std::pair<Context, class CancelFunc> WithCancel(const Context&);
  friend std::pair<Context, class CancelFunc> WithDeadline(const Context&, Clock::time_point);
  friend Context WithoutCancel(const Context&);
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  Context WithValueImpl(std::type_index key, std::shared_ptr<const void> value) const;
  std::shared_ptr<const void> ValueImpl(std::type_index key) const;

  std::shared_ptr<State> state_;
};

// Cancels its context (and the context's children). Idempotent; safe from any thread.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;

 private:
  friend std::pair<Context, CancelFunc> WithCancel(const Context&);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context&, Clock::time_point);
  explicit CancelFunc(std::shared_ptr<Context::State> s) : state_(std::move(s)) {}
  std::shared_ptr<Context::State> state_;
};

Context Background();
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout);
Context WithoutCancel(const Context& parent);

}  // namespace nimbrel::base
