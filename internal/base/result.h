// Result<T>: a value or an Error, never both.
//
// Like std::expected, but built from an Error implicitly, so `return Errorf(...)` and
// `return Wrap(err, "read profile")` read naturally in any function returning Result<T>. (libstdc++'s
// std::expected is also unusable from clang 16, which builds the fuzz targets.) Result<void> is the
// plain "did it work" form. NIMBREL_TRY propagates an error up one level.
#pragma once

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

#include "internal/base/error.h"

namespace nimbrel::base {

template <class T>
class [[nodiscard]] Result {
  static_assert(!std::is_same_v<std::remove_cvref_t<T>, Error>, "Result<Error> is meaningless");

 public:
  using value_type = T;

  Result() requires std::is_default_constructible_v<T> : v_(std::in_place_index<0>) {}
  Result(Error err) : v_(std::in_place_index<1>, std::move(err)) {  // NOLINT: implicit by design
    assert(std::get<1>(v_) && "Result built from a nil Error");
  }
  template <class U = T>
    requires(std::is_constructible_v<T, U &&> && !std::is_same_v<std::remove_cvref_t<U>, Error> &&
             !std::is_same_v<std::remove_cvref_t<U>, Result>)
  Result(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  bool has_value() const { return ok(); }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  template <class U>
  T value_or(U&& fallback) const& {
    return ok() ? value() : static_cast<T>(std::forward<U>(fallback));
  }

  // The error; a nil Error when this holds a value.
  const Error& error() const& {
    static const Error kNil;
    return ok() ? kNil : std::get<1>(v_);
  }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  using value_type = void;
  Result() = default;
  Result(Error err) : err_(std::move(err)) {}  // NOLINT: a nil Error means success

  bool ok() const { return err_.IsNil(); }
  bool has_value() const { return ok(); }
  explicit operator bool() const { return ok(); }
  void value() const { assert(ok()); }
  const Error& error() const { return err_; }

 private:
  Error err_;
};

using Status = Result<void>;

inline Status Ok() { return {}; }

}  // namespace nimbrel::base

// Evaluates a Result-returning expression; on failure returns its error from the enclosing function,
// otherwise yields the value (for Result<void>, nothing).
#define NIMBREL_TRY(expr)                                           \
  ({                                                                \
    auto&& nimbrel_try_r_ = (expr);                                 \
    if (!nimbrel_try_r_.ok()) return nimbrel_try_r_.error();        \
    ::nimbrel::base::detail::TakeValue(std::move(nimbrel_try_r_));  \
  })

// As NIMBREL_TRY, wrapping the error with a context prefix first.
#define NIMBREL_TRY_WRAP(expr, prefix)                                              \
  ({                                                                                \
    auto&& nimbrel_try_r_ = (expr);                                                 \
    if (!nimbrel_try_r_.ok()) return ::nimbrel::base::Wrap(nimbrel_try_r_.error(), prefix); \
    ::nimbrel::base::detail::TakeValue(std::move(nimbrel_try_r_));                  \
  })

namespace nimbrel::base::detail {
template <class T>
T TakeValue(Result<T>&& r) {
  return std::move(r).value();
}
inline void TakeValue(Result<void>&&) {}
}  // namespace nimbrel::base::detail
