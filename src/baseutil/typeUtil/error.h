// The error value that fallible operations return.
#pragma once

#include <string>
#include <utility>
#include <version>

#if defined(__cpp_lib_expected)
#include <expected>
#else
#include <new>
#include <stdexcept>
#include <type_traits>
#endif

namespace keel {

/// A failure reported as a value: the message is the text callers show or log.
struct Error {
  std::string Message;

  bool operator==(const Error&) const = default;
};

#if defined(__cpp_lib_expected)

/// The result of an operation that can fail: a T, or the Error that says why.
/// Operations that only succeed or fail return Expected<void>.
template <class T>
using Expected = std::expected<T, Error>;
using Unexpected = std::unexpected<Error>;

#else

// Compilers whose standard library lacks std::expected (clang 14 with
// libstdc++ 12, used for the fuzz builds) get this small stand-in with the
// same members for the uses in this code base.
class Unexpected {
 public:
  explicit Unexpected(Error e) : error_(std::move(e)) {}
  const Error& error() const& { return error_; }
  Error& error() & { return error_; }
  Error&& error() && { return std::move(error_); }

 private:
  Error error_;
};

class BadExpectedAccess : public std::logic_error {
 public:
  BadExpectedAccess() : std::logic_error("bad expected access") {}
};

template <class T>
class Expected {
 public:
  using value_type = T;
  using error_type = Error;

  Expected() requires std::is_default_constructible_v<T> : has_(true) { new (&value_) T(); }
  // clang-format off
  template <class U = T>
    requires(std::is_constructible_v<T, U &&> &&
             !std::is_same_v<std::remove_cvref_t<U>, Expected> &&
             !std::is_same_v<std::remove_cvref_t<U>, Unexpected>)
  Expected(U&& v) : has_(true) {
    new (&value_) T(std::forward<U>(v));
  }
  // clang-format on
  Expected(Unexpected u) : has_(false) { new (&error_) Error(std::move(u).error()); }
  Expected(const Expected& o) : has_(o.has_) {
    if (has_) new (&value_) T(o.value_);
    else new (&error_) Error(o.error_);
  }
  Expected(Expected&& o) noexcept : has_(o.has_) {
    if (has_) new (&value_) T(std::move(o.value_));
    else new (&error_) Error(std::move(o.error_));
  }
  Expected& operator=(const Expected& o) {
    if (this != &o) {
      destroy();
      has_ = o.has_;
      if (has_) new (&value_) T(o.value_);
      else new (&error_) Error(o.error_);
    }
    return *this;
  }
  Expected& operator=(Expected&& o) noexcept {
    if (this != &o) {
      destroy();
      has_ = o.has_;
      if (has_) new (&value_) T(std::move(o.value_));
      else new (&error_) Error(std::move(o.error_));
    }
    return *this;
  }
  ~Expected() { destroy(); }

  bool has_value() const { return has_; }
  explicit operator bool() const { return has_; }
  T& value() & {
    check();
    return value_;
  }
  const T& value() const& {
    check();
    return value_;
  }
  T&& value() && {
    check();
    return std::move(value_);
  }
  T& operator*() & { return value_; }
  const T& operator*() const& { return value_; }
  T&& operator*() && { return std::move(value_); }
  T* operator->() { return &value_; }
  const T* operator->() const { return &value_; }
  const Error& error() const& { return error_; }
  Error& error() & { return error_; }
  Error&& error() && { return std::move(error_); }
  template <class U>
  T value_or(U&& d) const& {
    return has_ ? value_ : static_cast<T>(std::forward<U>(d));
  }

 private:
  void check() const {
    if (!has_) throw BadExpectedAccess();
  }
  void destroy() {
    if (has_) value_.~T();
    else error_.~Error();
  }
  bool has_;
  union {
    T value_;
    Error error_;
  };
};

template <>
class Expected<void> {
 public:
  using value_type = void;
  using error_type = Error;

  Expected() = default;
  Expected(Unexpected u) : has_(false), error_(std::move(u).error()) {}

  bool has_value() const { return has_; }
  explicit operator bool() const { return has_; }
  void value() const {
    if (!has_) throw BadExpectedAccess();
  }
  void operator*() const {}
  const Error& error() const& { return error_; }
  Error& error() & { return error_; }
  Error&& error() && { return std::move(error_); }

 private:
  bool has_ = true;
  Error error_;
};

#endif

/// Shorthand for returning a failure: `return Fail("val is nil");`.
inline Unexpected Fail(std::string message) { return Unexpected(Error{std::move(message)}); }

}  // namespace keel
