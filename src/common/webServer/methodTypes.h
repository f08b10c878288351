// What the method table holds for one method: the declared parameter
// types, the result names and the call that takes converted arguments.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "baseutil/metricsUtil/metricsUtil.h"
#include "common/webServer/reply.h"

namespace keel::common::webServer {

/// The figures of one API target (a method, a handler, or every target that
/// is neither): calls by result code (keel_api_calls_total), calls ended by
/// a raised failure (keel_api_call_failures_total) and the latency
/// (keel_api_call_duration_seconds). Made at registration, so label values
/// only ever come from registered names.
struct CallFigures {
  CallFigures(std::string_view module, std::string_view method);
  mutable baseutil::metricsUtil::CodeCounters Calls;
  baseutil::metricsUtil::Counter& Raised;
  baseutil::metricsUtil::Histogram& Latency;
};

/// The figures of a method or, with module "handler", of a handler target.
std::shared_ptr<const CallFigures> NewCallFigures(std::string_view module, std::string_view method);
/// The figures every request for an unknown target counts under
/// (module="unknown", method="unknown").
const CallFigures& UnknownCallFigures();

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
  std::shared_ptr<const CallFigures> Figures;  // set when registered
};

/// The method key: module, "_", method.
std::string getFullMethodName(std::string_view moduleName, std::string_view methodName);

}  // namespace keel::common::webServer
