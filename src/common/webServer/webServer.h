// The API front door: reply records and the reply writer, the per-request
// context, the handler and method tables, the method dispatcher, the request
// multiplexer and the listener.
//
// A game team registers its API before the listener starts:
//
//   webServer::RegisterHandler("/Api/Status", [](webServer::ApiContext& ctx) {
//     auto reply = webServer::GetInitResponseObj();
//     reply.Value = "up";
//     return reply;
//   });
//   webServer::RegisterMethod("User", "Login",
//       [](const std::string& name, double level) -> webServer::ResponseObject { ... });
//
// Methods are called as POST /<prefix>/User/Login with the JSON array of the
// arguments as the body; each argument is converted to the declared C++ type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <latch>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include <boost/core/demangle.hpp>

#include "baseutil/typeUtil/anyValue.h"
#include "baseutil/typeUtil/error.h"
#include "common/resultStatus/resultStatus.h"
#include "common/webServer/http.h"

namespace keel::common::webServer {

namespace typeUtil = baseutil::typeUtil;
using resultStatus::ResultStatus;
using resultStatus::StatusCode;
using typeUtil::AnyValue;
using typeUtil::Kind;
using typeUtil::List;
using typeUtil::MapData;

// Message texts of this module.
namespace messages {
inline constexpr std::string_view kEncodeFailed = "序列化输出结果%v出错";  // reply without JSON form
inline constexpr std::string_view kReadFailed = "url:%s,读取数据出错，错误信息为：%s";  // body read error
inline constexpr std::string_view kUnzipFailed = "url:%s,解压缩数据出错，错误信息为：%s";  // zlib body error
inline constexpr std::string_view kDecodeListFailed =
    "将请求数据%s反序列化为[]interface{}出错，错误信息为：%s";  // body is no JSON array
inline constexpr std::string_view kDecodeValueFailed =
    "将请求数据%s反序列化为interface{}出错，错误信息为：%s";  // body is no JSON value
inline constexpr std::string_view kDecodeMapFailed =
    "将请求数据%s反序列化为map[string]interface{}出错，错误信息为：%s";  // body is no JSON object
inline constexpr std::string_view kNoMethod = "找不到指定的方法：%s";  // unknown method key
inline constexpr std::string_view kCountMismatch =
    "传入的参数数量不符，本地方法%s的参数数量：%d，传入的参数数量为：%d";  // wrong argument count
inline constexpr std::string_view kParamInvalid = "type:%v,value:%v.方法%s传入的参数%v无效";  // bad argument
inline constexpr std::string_view kNotRecord = "返回值类型推断为ResponseObject 出错, tyep is :%v";  // result kind
inline constexpr std::string_view kBeginCall = "Begin Call Func:module:%v, method:%v,inParams:%v\n\n";  // debug
inline constexpr std::string_view kParamLine = "\nparams %v,%v\n";  // debug, one per argument
inline constexpr std::string_view kResultLine = "返回数据:code:%v, data:%v, mess:%v\n\n";  // debug
inline constexpr std::string_view kIpForbidden = "请求的IP：%s无效";  // client not on the allow-list
inline constexpr std::string_view kTrace = "API:%v 请求数据：%v;返回数据：%s;";  // debug, handler path
inline constexpr std::string_view kListening = "Web服务器开始监听:%v";  // start line (Warn)
inline constexpr std::string_view kServeFailed = "%s失败，错误信息为：%s";  // listener failure (stderr)
// The holder of an unconverted argument in kParamInvalid.
inline constexpr std::string_view kInvalidHolderType = "webServer.Value";
inline constexpr std::string_view kInvalidHolderValue = "<invalid Value>";
}  // namespace messages

// ---------------------------------------------------------------------------
// Reply records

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

// ---------------------------------------------------------------------------
// The per-request context

/// One request's context: the request, its response writer and the whole
/// body. Created by the multiplexer, handed to handlers; never kept beyond
/// the request.
class ApiContext {
 public:
  ApiContext(const Request& request, ResponseWriter& responseWriter)
      : request_(&request), responseWriter_(&responseWriter) {}

  const Request& GetRequest() const { return *request_; }
  ResponseWriter& GetResponseWriter() const { return *responseWriter_; }

  /// Takes the body into the context, inflating it as a zlib stream when
  /// `isZlib`. A body that could not be read or inflated is logged and its
  /// error returned; the body then stays empty.
  Expected<std::string_view> readContent(bool isZlib);

  /// The whole body (inflated when the context was built with isZlib).
  std::string_view GetRequestBytes() const {
    return inflated_ ? std::string_view(inflatedBytes_)
                     : (read_ ? std::string_view(request_->Body) : std::string_view());
  }

  /// The body decoded as a JSON array (null gives an empty list). Numbers
  /// become float64 values, strings texts, objects maps. Any other body is
  /// logged and its decoding error returned.
  Expected<List> RequestDataBySlice2ByJson() const;

  /// The body decoded as any one JSON value.
  Expected<AnyValue> RequestDataBySlice2() const;

  /// The body decoded as a JSON object into `out` (null gives an empty
  /// map). Any other body is logged and its error returned; `out` is then
  /// left as it was.
  Expected<void> Unmarshal(MapData& out) const;

  /// A slot for handlers that keep the body decoded as a map; nothing fills it.
  MapData& RequestDataByMap() { return requestDataByMap_; }

 private:
  const Request* request_;
  ResponseWriter* responseWriter_;
  bool read_ = false;
  bool inflated_ = false;
  std::string inflatedBytes_;
  MapData requestDataByMap_;
};

/// Creates the context and reads the body (readContent(isZlib)).
Expected<ApiContext> NewApiContext(const Request& request, ResponseWriter& responseWriter,
                                   bool isZlib);

// ---------------------------------------------------------------------------
// The handler table

/// A handler serves every request to its exact target. It may return no
/// record: the reply body is then null.
using HandleFunc = std::function<std::optional<ResponseObject>(ApiContext&)>;

/// One registered handler.
class ApiHandler {
 public:
  ApiHandler(std::string apiFullName, HandleFunc handleFun, std::vector<std::string> funcParamNames)
      : apiFullName_(std::move(apiFullName)),
        handleFun_(std::move(handleFun)),
        funcParamNames_(std::move(funcParamNames)) {}

  const std::string& ApiFullName() const { return apiFullName_; }
  const HandleFunc& HandleFun() const { return handleFun_; }
  const std::vector<std::string>& FuncParamNames() const { return funcParamNames_; }

 private:
  std::string apiFullName_;
  HandleFunc handleFun_;
  std::vector<std::string> funcParamNames_;
};

/// Registers `handleFun` for the exact request target `apiFullName` (path
/// and, when clients send one, "?" and query; compared byte for byte).
/// Throws std::invalid_argument for an empty function or a target taken
/// already, std::logic_error once the listener has started.
void RegisterHandler(std::string apiFullName, HandleFunc handleFun,
                     std::vector<std::string> funcParamNames = {});

/// The handler registered for the request target, or nullptr.
const ApiHandler* GetHandleFunc(std::string_view apiFullName);

// ---------------------------------------------------------------------------
// The method table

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

namespace detail {

template <class T>
concept HasKind = requires { typeUtil::KindOfType<T>::value; };

template <class T>
std::string TypeName();

inline std::string KindTypeName(Kind k) {
  return k == Kind::String ? std::string("string") : typeUtil::KindName(static_cast<int>(k));
}

// How a parameter type is described and filled from a converted value.
template <class T>
struct ParamTraits {
  static constexpr bool kSupported = false;
};

template <HasKind T>
struct ParamTraits<T> {
  static constexpr bool kSupported = true;
  static ParamType Type() { return {typeUtil::KindOfType<T>::value, Kind::Invalid, TypeName<T>()}; }
  static T Extract(const AnyValue& v) {
    if constexpr (std::is_same_v<T, bool>) {
      return v.AsBool();
    } else if constexpr (std::is_same_v<T, std::string>) {
      return v.AsString();
    } else if constexpr (std::is_floating_point_v<T>) {
      return static_cast<T>(v.AsFloat());
    } else if constexpr (std::is_signed_v<T>) {
      return static_cast<T>(v.AsInt());
    } else {
      return static_cast<T>(v.AsUint());
    }
  }
};

template <HasKind E>
struct ParamTraits<std::vector<E>> {
  static constexpr bool kSupported = true;
  static ParamType Type() {
    return {Kind::Slice, typeUtil::KindOfType<E>::value, TypeName<std::vector<E>>()};
  }
  static std::vector<E> Extract(const AnyValue& v) {
    const List& in = v.AsList();
    std::vector<E> out;
    out.reserve(in.size());
    for (const AnyValue& e : in) out.push_back(ParamTraits<E>::Extract(e));
    return out;
  }
};

template <class T>
std::string TypeName() {
  if constexpr (std::is_void_v<T>) {
    return "void";
  } else if constexpr (HasKind<T>) {
    return KindTypeName(typeUtil::KindOfType<T>::value);
  } else if constexpr (std::is_same_v<T, ResponseObject>) {
    return "ResponseObject";
  } else if constexpr (std::is_same_v<T, std::optional<ResponseObject>>) {
    return "optional<ResponseObject>";
  } else if constexpr (std::is_same_v<T, AnyValue>) {
    return "AnyValue";
  } else if constexpr (requires { typename T::value_type; } &&
                       std::is_same_v<T, std::vector<typename T::value_type>>) {
    return "[]" + TypeName<typename T::value_type>();
  } else {
    return boost::core::demangle(typeid(T).name());
  }
}

// The first result of a method and how it counts as a reply record.
template <class R>
MethodResult FirstResult(R&& r) {
  using T = std::remove_cvref_t<R>;
  MethodResult out;
  if constexpr (std::is_same_v<T, ResponseObject>) {
    out.IsRecord = true;
    out.Reply = std::forward<R>(r);
  } else if constexpr (std::is_same_v<T, std::optional<ResponseObject>>) {
    out.IsRecord = true;
    out.Reply = std::forward<R>(r);
  } else {
    out.TypeName = TypeName<T>();
  }
  return out;
}

template <class T>
struct TupleTraits {
  static constexpr bool kIsTuple = false;
};
template <class... E>
struct TupleTraits<std::tuple<E...>> {
  static constexpr bool kIsTuple = true;
  static std::vector<std::string> Names() { return {TypeName<E>()...}; }
};

template <class R>
std::vector<std::string> OutTypeNames() {
  if constexpr (std::is_void_v<R>) {
    return {};
  } else if constexpr (TupleTraits<R>::kIsTuple) {
    return TupleTraits<R>::Names();
  } else {
    return {TypeName<R>()};
  }
}

template <class R>
MethodResult ToMethodResult(R&& r) {
  using T = std::remove_cvref_t<R>;
  if constexpr (TupleTraits<T>::kIsTuple) {
    if constexpr (std::tuple_size_v<T> == 0) {
      return MethodResult{false, std::nullopt, "void"};
    } else {
      return FirstResult(std::get<0>(std::forward<R>(r)));
    }
  } else {
    return FirstResult(std::forward<R>(r));
  }
}

// The signature of a callable: plain functions, function pointers, lambdas
// and other objects with one non-template call operator.
template <class F>
struct FunctionTraits : FunctionTraits<decltype(&F::operator())> {};
template <class R, class... A>
struct FunctionTraits<R(A...)> {
  using Result = R;
  using Args = std::tuple<A...>;
};
template <class R, class... A>
struct FunctionTraits<R (*)(A...)> : FunctionTraits<R(A...)> {};
template <class R, class... A>
struct FunctionTraits<R (*)(A...) noexcept> : FunctionTraits<R(A...)> {};
template <class C, class R, class... A>
struct FunctionTraits<R (C::*)(A...)> : FunctionTraits<R(A...)> {};
template <class C, class R, class... A>
struct FunctionTraits<R (C::*)(A...) const> : FunctionTraits<R(A...)> {};
template <class C, class R, class... A>
struct FunctionTraits<R (C::*)(A...) noexcept> : FunctionTraits<R(A...)> {};
template <class C, class R, class... A>
struct FunctionTraits<R (C::*)(A...) const noexcept> : FunctionTraits<R(A...)> {};

template <class F, class R, class... A>
methodAndInOutTypes MakeEntry(F fn, std::type_identity<R>, std::type_identity<std::tuple<A...>>) {
  static_assert((ParamTraits<std::remove_cvref_t<A>>::kSupported && ...),
                "RegisterMethod: a parameter type has no conversion from request values; use bool, "
                "PlainInt, int8_t..int64_t, PlainUint, uint8_t..uint64_t, float, double, "
                "std::string, or a std::vector of one of these");
  static_assert(((!std::is_lvalue_reference_v<A> || std::is_const_v<std::remove_reference_t<A>>) && ...),
                "RegisterMethod: take parameters by value or by const reference");
  methodAndInOutTypes entry;
  entry.InTypes = {ParamTraits<std::remove_cvref_t<A>>::Type()...};
  entry.OutTypes = OutTypeNames<R>();
  entry.Method = [fn = std::move(fn)](std::span<const AnyValue> in) mutable -> MethodResult {
    return [&]<std::size_t... I>(std::index_sequence<I...>) -> MethodResult {
      std::tuple<std::remove_cvref_t<A>...> args{ParamTraits<std::remove_cvref_t<A>>::Extract(in[I])...};
      if constexpr (std::is_void_v<R>) {
        fn(std::move(std::get<I>(args))...);
        return MethodResult{false, std::nullopt, "void"};
      } else {
        return ToMethodResult(fn(std::move(std::get<I>(args))...));
      }
    }(std::index_sequence_for<A...>{});
  };
  return entry;
}

void registerMethodEntry(std::string key, methodAndInOutTypes entry);

}  // namespace detail

using RemarkFunc = std::function<void(ResponseWriter&, const Request&)>;

namespace detail {
/// The installed remarks hook (empty when none).
const RemarkFunc& remarkFunc();
/// Ends registration: from now on the tables are only read.
void closeRegistration();
}  // namespace detail

/// Registers `fn` as the method `moduleName`_`methodName`. The parameter
/// kinds come from fn's signature: bool; PlainInt (the plain `int` kind),
/// int8_t, int16_t, int32_t, int64_t; PlainUint (`uint`), uint8_t, uint16_t,
/// uint32_t, uint64_t; float, double; std::string; std::vector of one of
/// these. Any other parameter type does not compile. fn returns a
/// ResponseObject, a std::optional<ResponseObject> (empty: the reply body is
/// null) or a std::tuple whose first element is one of these; any other
/// result makes every call answer ParamInValid. fn is called from several
/// request threads at once. Throws std::invalid_argument for a key taken
/// already, std::logic_error once the listener has started.
template <class F>
void RegisterMethod(std::string_view moduleName, std::string_view methodName, F fn) {
  using Traits = detail::FunctionTraits<std::remove_cvref_t<std::remove_pointer_t<F>>>;
  detail::registerMethodEntry(
      getFullMethodName(moduleName, methodName),
      detail::MakeEntry(std::move(fn), std::type_identity<typename Traits::Result>{},
                        std::type_identity<typename Traits::Args>{}));
}

/// The entry registered under the key, or nullptr.
const methodAndInOutTypes* GetMethod(std::string_view key);

// ---------------------------------------------------------------------------
// The dispatcher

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
std::optional<ResponseObject> CallFunction(const RequestObject& requestObj);

// ---------------------------------------------------------------------------
// The multiplexer and the listener

// RemarkFunc (declared above): the remarks hook, which answers GET requests
// whose target contains "Remarks" by itself.

/// Installs the remarks hook (before Start). Without one, such requests are
/// treated like any other GET (OnlySupportPOST).
void SetRemarkFunc(RemarkFunc f);

/// The multiplexer of the application route.
struct selfDefineMux {
  void ServeHTTP(ResponseWriter& w, const Request& r) const;
};

/// Serves one request of the application route "/": remarks hook, POST
/// only, allow-list (unless DEBUG), context, handler or method. A failure
/// raised while serving is logged with a stack trace and ends only this
/// request (empty 200 reply unless something was written).
void ServeHTTP(ResponseWriter& w, const Request& r);

/// Start-up step: creates the empty handler and method tables.
void Init();

/// Logs the start line, then serves the application route and the profiling
/// routes on the address of the setting WerbServerAddress until SIGTERM or
/// SIGINT. Counts `wg` down when it leaves. When the listener cannot serve,
/// writes "ListenAndServe失败，错误信息为：<error>" and a stack trace to
/// standard error, flushes the logs and ends the process with status 2.
void Start(std::latch& wg);

/// Empties both tables, removes the remarks hook and allows registration again.
void ResetForTesting();

}  // namespace keel::common::webServer
