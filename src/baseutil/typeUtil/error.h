// The error value that fallible operations return.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace keel {

/// A failure reported as a value: the message is the text callers show or log.
struct Error {
  std::string Message;

  bool operator==(const Error&) const = default;
};

/// The result of an operation that can fail: a T, or the Error that says why.
/// Operations that only succeed or fail return Expected<void>.
template <class T>
using Expected = std::expected<T, Error>;

/// Shorthand for returning a failure: `return Fail("val is nil");`.
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error{std::move(message)});
}

}  // namespace keel
