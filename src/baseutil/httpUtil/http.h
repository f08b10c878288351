// The request and response objects that the HTTP layer hands to the
// application route (the request multiplexer) and to the remarks hook.
// Header only: the server, the multiplexer and the request helpers of
// baseutil all speak these types.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "baseutil/stringUtil/ascii/ascii.h"
#include "baseutil/typeUtil/error.h"

namespace keel::baseutil::httpUtil {

/// One HTTP request as the application route sees it. The HTTP layer reads
/// the whole body before the route runs; when that fails (the body is larger
/// than the limit, or the client stopped sending) `BodyError` says why and
/// `Body` is empty.
struct Request {
  std::string Method;      // as sent, case kept ("POST", "post", ...)
  std::string Target;      // raw request target: path and, when present, "?" and query
  std::string RemoteAddr;  // peer address: "10.1.2.3:5000", "[::1]:8080"
  std::vector<std::pair<std::string, std::string>> Headers;  // in arrival order
  std::string Body;
  std::optional<Error> BodyError;
  // Set by the HTTP layer when the peer passed the router's address check
  // at the header; the application route then need not look it up again.
  bool PeerAdmitted = false;
};

/// Collects the reply of one request. The HTTP layer sends status 200 with
/// the headers set here; without a "Content-Type" header it labels the body
/// "text/plain; charset=utf-8". A request whose route wrote nothing is
/// answered with an empty 200 reply ("Content-Length: 0").
class ResponseWriter {
 public:
  /// Sets (or replaces) a header of the reply.
  void SetHeader(std::string_view name, std::string_view value) {
    for (auto& [n, v] : headers_) {
      if (SameHeaderName(n, name)) {
        // GCC 12 at -O3 (the Release build) takes the assignment, inlined
        // into callers that set a literal, for a copy of up to 2^63 bytes
        // between overlapping buffers (a known false -Wrestrict).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
        v = value;
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
        return;
      }
    }
    headers_.emplace_back(name, value);
  }
  /// Appends to the body.
  void Write(std::string_view data) {
    written_ = true;
    body_.append(data);
  }
  /// Empties the writer for the next request, keeping its storage.
  void Reset() {
    headers_.clear();
    body_.clear();
    written_ = false;
    status_ = 200;
  }
  /// The HTTP status (200 unless a route sets another, as a redirect does).
  void SetStatus(int status) { status_ = status; }
  int Status() const { return status_; }

  bool Written() const { return written_; }
  const std::string& Body() const { return body_; }
  const std::vector<std::pair<std::string, std::string>>& Headers() const { return headers_; }
  /// The value of a header set with SetHeader (names compared without case), if any.
  std::optional<std::string_view> Header(std::string_view name) const {
    for (const auto& [n, v] : headers_) {
      if (SameHeaderName(n, name)) return v;
    }
    return std::nullopt;
  }

  /// Header names compare without regard to ASCII case.
  static bool SameHeaderName(std::string_view a, std::string_view b) { return stringUtil::ascii::EqualFold(a, b); }

 private:
  std::vector<std::pair<std::string, std::string>> headers_;
  std::string body_;
  bool written_ = false;
  int status_ = 200;
};

}  // namespace keel::baseutil::httpUtil
