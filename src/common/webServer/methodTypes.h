// What the method table holds for one method: the declared parameter
// types, the result names and the call that takes converted arguments.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/webServer/reply.h"

namespace keel::common::webServer {

/// The declared type of one method parameter: a scalar kind (Bool ... String)
/// with Elem Invalid, or Slice with the element kind in Elem.
struct ParamType {
  Kind ParamKind = Kind::Invalid;
  Kind ElemKind = Kind::Invalid;
  std::string Name;  // "int8", "[]string", ...
};

/// What a method call produced: its first result when that is a reply
/// record (absent for an empty std::optional), else the name of that
/// result's type.
struct MethodResult {
  bool IsRecord = false;
  std::optional<ResponseObject> Reply;
  std::string TypeName;
};

/// One registered method. `Method` receives exactly InTypes.size() values,
/// each already of the kind declared at its position.
struct methodAndInOutTypes {
  std::function<MethodResult(std::span<const AnyValue>)> Method;
  std::vector<ParamType> InTypes;
  std::vector<std::string> OutTypes;
};

/// The method key: module, "_", method.
std::string getFullMethodName(std::string_view moduleName, std::string_view methodName);

}  // namespace keel::common::webServer
