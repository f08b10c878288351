// The handler and method tables and the remarks hook: what a service
// registers before the listener starts.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/webServer/apiContext.h"
#include "common/webServer/internal/methodBinding.h"
#include "common/webServer/methodTypes.h"
#include "common/webServer/reply.h"

namespace keel::common::webServer {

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
  /// The call figures of this target (set when registered).
  const CallFigures* Figures() const { return figures_.get(); }
  void SetFigures(std::shared_ptr<const CallFigures> f) { figures_ = std::move(f); }

 private:
  std::shared_ptr<const CallFigures> figures_;
  std::string apiFullName_;
  HandleFunc handleFun_;
  std::vector<std::string> funcParamNames_;
};

/// Registers `handleFun` for the exact request target `apiFullName` (path
/// and, when clients send one, "?" and query; compared byte for byte).
/// Throws std::invalid_argument for an empty function or a target taken
/// already, std::logic_error once the listener has started.
void RegisterHandler(std::string apiFullName, HandleFunc handleFun, std::vector<std::string> funcParamNames = {});

/// The handler registered for the request target, or nullptr.
const ApiHandler* GetHandleFunc(std::string_view apiFullName);

// ---------------------------------------------------------------------------
// The method table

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
  methodAndInOutTypes entry = detail::MakeEntry(std::move(fn), std::type_identity<typename Traits::Result>{},
                                                std::type_identity<typename Traits::Args>{});
  entry.Figures = NewCallFigures(moduleName, methodName);
  detail::registerMethodEntry(getFullMethodName(moduleName, methodName), std::move(entry));
}

/// The entry registered under the key, or nullptr.
const methodAndInOutTypes* GetMethod(std::string_view key);

/// The remarks hook, which answers GET requests whose target contains
/// "Remarks" by itself.
using RemarkFunc = std::function<void(ResponseWriter&, const Request&)>;

namespace detail {
/// The installed remarks hook (empty when none).
const RemarkFunc& remarkFunc();
/// Ends registration: from now on the tables are only read.
void closeRegistration();
}  // namespace detail

/// Installs the remarks hook (before Start). Without one, GET requests whose
/// target contains "Remarks" are treated like any other GET (OnlySupportPOST).
void SetRemarkFunc(RemarkFunc f);

/// Start-up step: creates the empty handler and method tables.
void Init();

/// Empties both tables, removes the remarks hook and allows registration again.
void ResetForTesting();

}  // namespace keel::common::webServer
