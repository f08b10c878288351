// The result statuses that API replies carry: a numeric code and its name.
#pragma once

#include <cstdint>
#include <string_view>

namespace keel::common::resultStatus {

/// The type of result codes; 0 is success, failures are negative.
using StatusCode = std::int64_t;

/// One result status: a code with its message. Module authors may define
/// statuses of their own the same way:
///   constexpr resultStatus::ResultStatus NoSuchPlayer{-1001, "NoSuchPlayer"};
/// The message must outlive the status (a string literal does).
class ResultStatus {
 public:
  constexpr ResultStatus(StatusCode code, std::string_view message) : code_(code), message_(message) {}

  constexpr StatusCode Code() const { return code_; }
  constexpr std::string_view Message() const { return message_; }

 private:
  StatusCode code_;
  std::string_view message_;
};

// The statuses that the service itself sets. Each message is the status's name.
inline constexpr ResultStatus Success{0, "Success"};
inline constexpr ResultStatus ParamInValid{-4,
                                           "ParamInValid"};  // a parameter of the wrong kind; a result that is no reply
inline constexpr ResultStatus ParamNotMatch{-5, "ParamNotMatch"};           // wrong number of parameters
inline constexpr ResultStatus OnlySupportPOST{-7, "OnlySupportPOST"};       // a method other than POST
inline constexpr ResultStatus APIDataError{-9, "APIDataError"};             // a body that cannot be read or decoded
inline constexpr ResultStatus IPForbid{-11, "IPForbid"};                    // a client address not on the allow-list
inline constexpr ResultStatus NotSpecificMethod{-16, "NotSpecificMethod"};  // no such method

}  // namespace keel::common::resultStatus
