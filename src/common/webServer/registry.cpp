// The handler table, the method table and the remarks hook.
#include "common/webServer/registry.h"

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <unordered_map>

#include "baseutil/logUtilPlus/logUtilPlus.h"
#include "common/webServer/internal/messages.h"

namespace keel::common::webServer {

namespace {

// Lets the tables be looked up with a string_view key, without a copy.
struct stringHash {
  using is_transparent = void;
  // Hashes through std::hash<std::string_view>, so a std::string key and a string_view of the same
  // bytes hash alike; with std::equal_to<> this lets find take a string_view without building a
  // std::string.
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// The handler and method tables and the remarks hook. Filled before the
// listener starts, then only read (without a lock).
struct Tables {
  // Keyed by the exact request target, compared byte for byte.
  std::unordered_map<std::string, ApiHandler, stringHash, std::equal_to<>> handlerData;
  // Keyed by getFullMethodName, i.e. module, "_", method.
  std::unordered_map<std::string, methodAndInOutTypes, stringHash, std::equal_to<>> methodMap;
  RemarkFunc remarkFunc;
  // Set once by closeRegistration with release order and read by checkOpen with acquire order.
  std::atomic<bool> started{false};
};

Tables& tables() {
  static auto* t = new Tables;  // never destroyed: read by request threads until the process ends
  return *t;
}

// Every registration path calls this first, so after closeRegistration it throws, e.g.
// "RegisterHandler: registration after the listener has started", and the tables are left
// unchanged.
void checkOpen(std::string_view what) {
  if (tables().started.load(std::memory_order_acquire)) {
    throw std::logic_error(std::string(what) + ": registration after the listener has started");
  }
}

}  // namespace

void RegisterHandler(std::string apiFullName, HandleFunc handleFun, std::vector<std::string> funcParamNames) {
  checkOpen("RegisterHandler");
  if (!handleFun) throw std::invalid_argument("RegisterHandler: empty handler for " + apiFullName);
  auto& handlers = tables().handlerData;
  if (handlers.contains(apiFullName)) {
    throw std::invalid_argument("RegisterHandler: a handler is registered already for " + apiFullName);
  }
  // The key is copied here because apiFullName is moved into the ApiHandler in the same emplace
  // call, and reading the moved-from string for the key could give an empty key.
  std::string key = apiFullName;
  // Made before the insertion and attached after it, under module "handler" with the whole target
  // as the method label.
  auto figures = NewCallFigures("handler", apiFullName);
  // Cannot find an existing entry, since the duplicate check above has already thrown for a target
  // that is taken.
  auto [it, added] = handlers.emplace(
      std::move(key), ApiHandler(std::move(apiFullName), std::move(handleFun), std::move(funcParamNames)));
  it->second.SetFigures(std::move(figures));
}

const ApiHandler* GetHandleFunc(std::string_view apiFullName) {
  const auto& handlers = tables().handlerData;
  auto it = handlers.find(apiFullName);
  return it == handlers.end() ? nullptr : &it->second;
}

namespace {

namespace metricsUtil = baseutil::metricsUtil;

// Each family is a function-local static, so it is added to the default registry once, on first
// use, even when the first calls come from several threads.
metricsUtil::Family<metricsUtil::Counter>& apiCalls() {
  static auto& f = metricsUtil::Default().AddCounter(
      "keel_api_calls_total", "API calls by module, method and result code.", {"module", "method", "code"});
  return f;
}
metricsUtil::Family<metricsUtil::Counter>& apiFailures() {
  static auto& f = metricsUtil::Default().AddCounter(
      "keel_api_call_failures_total", "API calls ended by a failure raised in module code.", {"module", "method"});
  return f;
}
metricsUtil::Family<metricsUtil::Histogram>& apiLatency() {
  static auto& f = metricsUtil::Default().AddHistogram("keel_api_call_duration_seconds",
                                                       "Time to serve an API call, in seconds.", {"module", "method"});
  return f;
}

}  // namespace

// Raised and Latency are series of the module and method labels fixed here; Calls gets the same
// two label values.
CallFigures::CallFigures(std::string_view module, std::string_view method)
    : Calls(apiCalls(), {std::string(module), std::string(method)}),
      Raised(apiFailures().Register({module, method})),
      Latency(apiLatency().Register({module, method})) {}

std::shared_ptr<const CallFigures> NewCallFigures(std::string_view module, std::string_view method) {
  return std::make_shared<const CallFigures>(module, method);
}

const CallFigures& UnknownCallFigures() {
  // Never destroyed, like the tables, so the reference stays valid for request threads until the
  // process ends.
  static const auto* f = new CallFigures("unknown", "unknown");
  return *f;
}

std::string getFullMethodName(std::string_view moduleName, std::string_view methodName) {
  std::string key;
  key.reserve(moduleName.size() + 1 + methodName.size());
  // For example, ("user", "Get") gives "user_Get"; an empty method name gives "user_".
  key.append(moduleName).append("_").append(methodName);
  return key;
}

void detail::registerMethodEntry(std::string key, methodAndInOutTypes entry) {
  checkOpen("RegisterMethod");
  auto& methods = tables().methodMap;
  // The duplicate check comes before the warnings, so a repeated key logs nothing and leaves the
  // first entry in place.
  if (methods.contains(key)) {
    throw std::invalid_argument("RegisterMethod: a method is registered already under " + key);
  }
  // A JSON body brings numbers as float64 and texts as strings; these
  // kinds take neither, so such a method can never be called successfully.
  // It stays registered as declared, with a warning to its author.
  for (std::size_t i = 0; i < entry.InTypes.size(); ++i) {
    const ParamType& t = entry.InTypes[i];
    if (t.ParamKind == Kind::Int || t.ParamKind == Kind::Int32 || t.ParamKind == Kind::Uint8 ||
        t.ParamKind == Kind::Uint16) {
      // The position is 1-based: the first parameter (i = 0) is reported as 1.
      baseutil::logUtilPlus::PrintAndWriteLogf(1, messages::kUnfillableParam, static_cast<std::int64_t>(i + 1), key,
                                               t.Name);
    }
  }
  methods.emplace(std::move(key), std::move(entry));
}

const methodAndInOutTypes* GetMethod(std::string_view key) {
  const auto& methods = tables().methodMap;
  auto it = methods.find(key);
  // The pointer stays valid while the map is not changed, which after closeRegistration happens
  // only through ResetForTesting.
  return it == methods.end() ? nullptr : &it->second;
}

void SetRemarkFunc(RemarkFunc f) {
  checkOpen("SetRemarkFunc");
  tables().remarkFunc = std::move(f);
}

const RemarkFunc& detail::remarkFunc() { return tables().remarkFunc; }

// Release order pairs with the acquire load in checkOpen.
void detail::closeRegistration() { tables().started.store(true, std::memory_order_release); }

void Init() { (void)tables(); }

void ResetForTesting() {
  auto& t = tables();
  t.handlerData.clear();
  t.methodMap.clear();
  t.remarkFunc = nullptr;
  // Storing false reopens registration, so checkOpen passes again.
  t.started.store(false, std::memory_order_release);
}

}  // namespace keel::common::webServer
