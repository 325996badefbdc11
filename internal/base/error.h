// Failures as values.
//
// An Error is a cheap, immutable value: a message, optional wrapped causes (one for a wrap, several for
// a join) and an optional typed payload. A default-constructed Error is "no error", which lets clean-up
// code collect failures with Join without special cases. Sentinels are compared by identity: wrapping
// keeps the chain, so Is() finds a sentinel however deep it sits. Safe to share between threads.
#pragma once

#include <any>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace nimbrel::base {

class Error {
 public:
  Error() = default;  // no error

  // True when this holds an error.
  explicit operator bool() const { return node_ != nullptr; }
  bool IsNil() const { return node_ == nullptr; }

  // The full text, as Go's err.Error() would print it. Empty for no error.
  const std::string& Message() const;

  // The directly wrapped causes (one for Wrap, several for Join).
  const std::vector<Error>& Causes() const;

  // Typed payload attached with WithPayload; nullptr when absent or of another type.
  template <class T>
  const T* Payload() const {
    return node_ ? std::any_cast<T>(&node_->payload) : nullptr;
  }

  bool SameAs(const Error& other) const { return node_ == other.node_; }

  // Building blocks; prefer the free functions below.
  static Error Make(std::string message, std::vector<Error> causes = {}, std::any payload = {});

 private:
  struct Node {
    std::string message;
    std::vector<Error> causes;
    std::any payload;
  };
  std::shared_ptr<const Node> node_;
};

// A new error with exactly this text.
Error New(std::string message);

// fmt-style formatting: Errorf("read {}: {}", path, why).
template <class... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return New(fmt::format(f, std::forward<Args>(args)...));
}

// "<prefix>: <cause>", keeping the cause for Is/As. Wrapping no error gives no error.
Error Wrap(const Error& cause, std::string_view prefix);

// An error with a free-form text that still carries `cause` (Go's fmt.Errorf with %w in the middle).
Error WrapWithMessage(const Error& cause, std::string message);

// Joins the non-nil errors: texts separated by a line break. No error when all are nil; a join of a
// single error keeps that error's text and still unwraps to it.
Error Join(const std::vector<Error>& errors);
Error Join(std::initializer_list<Error> errors);

// An error carrying a typed payload (StartupError, ReloadError ...), with its text and optional cause.
template <class T>
Error WithPayload(std::string message, T payload, Error cause = {}) {
  std::vector<Error> causes;
  if (cause) causes.push_back(std::move(cause));
  return Error::Make(std::move(message), std::move(causes), std::any(std::move(payload)));
}

// True when `target` is `err` or any error it wraps (identity, not text).
bool Is(const Error& err, const Error& target);

// The first payload of type T in the chain, depth first; nullptr when none.
template <class T>
const T* As(const Error& err) {
  if (!err) return nullptr;
  if (const T* p = err.Payload<T>()) return p;
  for (const Error& c : err.Causes()) {
    if (const T* p = As<T>(c)) return p;
  }
  return nullptr;
}

// Collects independent failures (clean-up, rollback) so every step still runs.
class ErrorList {
 public:
  void Add(Error err) {
    if (err) errors_.push_back(std::move(err));
  }
  bool Empty() const { return errors_.empty(); }
  Error Joined() const { return Join(errors_); }

 private:
  std::vector<Error> errors_;
};

}  // namespace nimbrel::base

template <>
struct fmt::formatter<nimbrel::base::Error> : fmt::formatter<std::string_view> {
  auto format(const nimbrel::base::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Message(), ctx);
  }
};
