// The per-request failure catcher, and the failure type that carries the
// stack trace of the point where it was raised.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "baseutil/httpUtil/http.h"

namespace keel::common::utils {

/// A failure raised inside a handler or method. It records the stack at the
/// point where it is constructed, so the recovery line shows where the
/// request failed, not only where it was caught.
class Failure : public std::runtime_error {
 public:
  explicit Failure(const std::string& message);

  /// The stack of the constructing thread as text, one frame per line.
  std::string StackTrace() const;

 private:
  std::vector<const void*> frames_;
};

/// Throws a Failure with `message`.
[[noreturn]] void Raise(const std::string& message);

/// The request as a compact JSON object: "Method", "Target", "RemoteAddr" and
/// "Headers" (name to the list of values, in arrival order). The values of
/// credential headers (Authorization, Proxy-Authorization, Cookie, and any
/// name holding token, secret, password, api-key or session, in any case)
/// are replaced by "[REDACTED]" so that no secret reaches the logs. Empty
/// when the request has no JSON form.
std::string RequestJson(const baseutil::httpUtil::Request& r);

/// Call it only inside a catch block: logs the failure being handled with
/// the request and a stack trace at level 3 ("RequestInfo:%s .err msg:%s
/// stack:%s"), and returns normally so that only this request ends. A
/// Failure contributes the stack of its raise point, and so does any other
/// std::exception thrown on this thread (the throw entry point notes the
/// frames of every throw); a thrown value that is no std::exception, or one
/// rethrown from elsewhere, gets the stack of the catching code. Never throws.
void LogReqErrorRecover(const baseutil::httpUtil::Request& r) noexcept;

}  // namespace keel::common::utils
