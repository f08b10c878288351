// The method dispatcher: a call by module and method name with the
// arguments of the request, converted to the method's declared kinds.
#pragma once

#include <optional>
#include <string>

#include "common/webServer/methodTypes.h"
#include "common/webServer/reply.h"

namespace keel::common::webServer {

/// A method call: module, method and the arguments.
struct RequestObject {
  std::string ModuleName;
  std::string MethodName;
  List Parameters;
};

RequestObject NewRequestObject(std::string moduleName, std::string methodName, List parameters);

/// Calls the registered method with the arguments converted to its declared
/// kinds, and returns its reply record (absent when it returned an empty
/// one). Every failure (no such method, wrong count, an argument that does
/// not convert, a result that is no reply record) is logged and answered
/// with a fresh record carrying the failure status. A failure raised by the
/// method itself propagates to the caller.
/// `figures`, when given, receives the call figures of the method (nullptr
/// when there is no such method).
std::optional<ResponseObject> CallFunction(const RequestObject& requestObj, const CallFigures** figures = nullptr);

}  // namespace keel::common::webServer
