// The per-request context, the handler table and the method table.
#include "common/webServer/webServer.h"

#include <atomic>
#include <unordered_map>

#include "baseutil/jsonUtil/jsonUtil.h"
#include "baseutil/logUtilPlus/logUtilPlus.h"
#include "baseutil/zlibUtil/zlibUtil.h"

namespace keel::common::webServer {

namespace logUtilPlus = baseutil::logUtilPlus;

// ---------------------------------------------------------------------------
// Context

Expected<std::string_view> ApiContext::readContent(bool isZlib) {
  // The HTTP layer has read the whole body before the route runs; a read
  // failure (client gone, body over the size limit) arrives as BodyError.
  const Request& r = *request_;
  if (r.BodyError) {
    logUtilPlus::PrintAndWriteLogf(3, messages::kReadFailed, r.Target, r.BodyError->Message);
    return Unexpected(*r.BodyError);
  }
  if (isZlib) {
    auto inflated = baseutil::zlibUtil::Decompress(r.Body);
    if (!inflated) {
      logUtilPlus::PrintAndWriteLogf(3, messages::kUnzipFailed, r.Target, inflated.error().Message);
      return Unexpected(inflated.error());
    }
    inflatedBytes_ = std::move(*inflated);
    inflated_ = true;
  }
  read_ = true;
  return GetRequestBytes();
}

Expected<AnyValue> ApiContext::RequestDataBySlice2() const {
  auto v = baseutil::jsonUtil::Unmarshal(GetRequestBytes());
  if (!v) {
    logUtilPlus::PrintAndWriteLogf(3, messages::kDecodeValueFailed,
                                   logUtilPlus::EscapeLineBreaks(GetRequestBytes()), v.error().Message);
  }
  return v;
}

Expected<List> ApiContext::RequestDataBySlice2ByJson() const {
  auto v = baseutil::jsonUtil::Unmarshal(GetRequestBytes());
  if (v && v->kind() == Kind::Slice) return v->AsList();
  if (v && v->IsEmpty()) {
    List empty;
    empty.reserve(8);
    return empty;
  }
  Error err = v ? Error{"json: cannot decode " + typeUtil::KindName(static_cast<int>(v->kind())) +
                        " into an array"}
                : v.error();
  logUtilPlus::PrintAndWriteLogf(3, messages::kDecodeListFailed,
                                   logUtilPlus::EscapeLineBreaks(GetRequestBytes()), err.Message);
  return Unexpected(std::move(err));
}

Expected<void> ApiContext::Unmarshal(MapData& out) const {
  auto v = baseutil::jsonUtil::Unmarshal(GetRequestBytes());
  if (v && v->kind() == Kind::Map) {
    out = v->AsMap();
    return {};
  }
  if (v && v->IsEmpty()) {
    out.clear();
    return {};
  }
  Error err = v ? Error{"json: cannot decode " + typeUtil::KindName(static_cast<int>(v->kind())) +
                        " into an object"}
                : v.error();
  logUtilPlus::PrintAndWriteLogf(3, messages::kDecodeMapFailed,
                                   logUtilPlus::EscapeLineBreaks(GetRequestBytes()), err.Message);
  return Unexpected(std::move(err));
}

Expected<ApiContext> NewApiContext(const Request& request, ResponseWriter& responseWriter,
                                   bool isZlib) {
  ApiContext ctx(request, responseWriter);
  if (auto body = ctx.readContent(isZlib); !body) return Unexpected(body.error());
  return ctx;
}

// ---------------------------------------------------------------------------
// Tables

namespace {

// Lets the tables be looked up with a string_view key, without a copy.
struct stringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// The handler and method tables and the remarks hook. Filled before the
// listener starts, then only read (without a lock).
struct Tables {
  std::unordered_map<std::string, ApiHandler, stringHash, std::equal_to<>> handlerData;
  std::unordered_map<std::string, methodAndInOutTypes, stringHash, std::equal_to<>> methodMap;
  RemarkFunc remarkFunc;
  std::atomic<bool> started{false};
};

Tables& tables() {
  static auto* t = new Tables;  // never destroyed: read by request threads until the process ends
  return *t;
}

void checkOpen(std::string_view what) {
  if (tables().started.load(std::memory_order_acquire)) {
    throw std::logic_error(std::string(what) + ": registration after the listener has started");
  }
}

}  // namespace

void RegisterHandler(std::string apiFullName, HandleFunc handleFun,
                     std::vector<std::string> funcParamNames) {
  checkOpen("RegisterHandler");
  if (!handleFun) throw std::invalid_argument("RegisterHandler: empty handler for " + apiFullName);
  auto& handlers = tables().handlerData;
  if (handlers.contains(apiFullName)) {
    throw std::invalid_argument("RegisterHandler: a handler is registered already for " + apiFullName);
  }
  std::string key = apiFullName;
  handlers.emplace(std::move(key),
                   ApiHandler(std::move(apiFullName), std::move(handleFun), std::move(funcParamNames)));
}

const ApiHandler* GetHandleFunc(std::string_view apiFullName) {
  const auto& handlers = tables().handlerData;
  auto it = handlers.find(apiFullName);
  return it == handlers.end() ? nullptr : &it->second;
}

std::string getFullMethodName(std::string_view moduleName, std::string_view methodName) {
  std::string key;
  key.reserve(moduleName.size() + 1 + methodName.size());
  key.append(moduleName).append("_").append(methodName);
  return key;
}

void detail::registerMethodEntry(std::string key, methodAndInOutTypes entry) {
  checkOpen("RegisterMethod");
  auto& methods = tables().methodMap;
  if (methods.contains(key)) {
    throw std::invalid_argument("RegisterMethod: a method is registered already under " + key);
  }
  methods.emplace(std::move(key), std::move(entry));
}

const methodAndInOutTypes* GetMethod(std::string_view key) {
  const auto& methods = tables().methodMap;
  auto it = methods.find(key);
  return it == methods.end() ? nullptr : &it->second;
}

void SetRemarkFunc(RemarkFunc f) {
  checkOpen("SetRemarkFunc");
  tables().remarkFunc = std::move(f);
}

const RemarkFunc& detail::remarkFunc() { return tables().remarkFunc; }

void detail::closeRegistration() { tables().started.store(true, std::memory_order_release); }

void Init() { (void)tables(); }

void ResetForTesting() {
  auto& t = tables();
  t.handlerData.clear();
  t.methodMap.clear();
  t.remarkFunc = nullptr;
  t.started.store(false, std::memory_order_release);
}

}  // namespace keel::common::webServer
