// The reply record of every API call and the writer that sends it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "baseutil/httpUtil/http.h"
#include "baseutil/typeUtil/anyValue.h"
#include "baseutil/typeUtil/error.h"
#include "common/resultStatus/resultStatus.h"

namespace keel::common::webServer {

namespace typeUtil = baseutil::typeUtil;
using baseutil::httpUtil::Request;
using baseutil::httpUtil::ResponseWriter;
using resultStatus::ResultStatus;
using resultStatus::StatusCode;
using typeUtil::AnyValue;
using typeUtil::Kind;
using typeUtil::List;
using typeUtil::MapData;

/// The reply record of every API call. The JSON form has the keys "Code",
/// "Status", "Message", "Value" in this order.
struct ResponseObject {
  StatusCode Code = 0;
  std::int32_t Status = 0;
  std::string Message;
  AnyValue Value;

  /// Sets Code and Message from `status`; Status and Value stay.
  void SetResultStatus(const ResultStatus& status);
  /// Whether Code is the success code 0.
  bool IsSuccess() const { return Code == resultStatus::Success.Code(); }
  /// Copies Code into Status, so that clients that read only "Status" see the
  /// result too. A Code beyond the 32-bit range gives the nearest limit.
  void SetCodeStatus();
  /// The record as an any-value record ("ResponseObject" with its four
  /// fields in order), the form that "%v" prints as "{Code Status Message Value}".
  AnyValue ToAnyValue() const;
};

/// A fresh record: Code 0 (success), Status 0, empty Message (not
/// "Success") and empty Value.
ResponseObject GetInitResponseObj();

/// The compact JSON text of a record; an absent record is "null". Fails when
/// Value holds a non-finite number.
Expected<std::string> EncodeResponse(const ResponseObject* obj);

/// Writes the record as the reply body with its "Content-Length". A record
/// without JSON form is logged ("序列化输出结果%v出错") and nothing is written,
/// so the client gets an empty 200 reply. An absent record is written as null.
void responseResult(ResponseWriter& w, const ResponseObject& obj);
void responseResult(ResponseWriter& w, const std::optional<ResponseObject>& obj);

}  // namespace keel::common::webServer
