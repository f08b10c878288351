// The request multiplexer of the application route.
#include "common/webServer/webServer.h"

#include <chrono>

#include "baseutil/logUtilPlus/logUtilPlus.h"
#include "baseutil/stringUtil/stringUtil.h"
#include "baseutil/webUtil/webUtil.h"
#include "common/configs/configs.h"
#include "common/utils/utils.h"
#include "common/webServer/internal/messages.h"
#include "framework/ipMgr/ipMgr.h"

namespace keel::common::webServer {

namespace logUtilPlus = baseutil::logUtilPlus;

namespace {

// In debug mode, writes the handler trace when the request leaves the
// handler path, also when the handler fails (then with the fresh record,
// before the failure is logged).
class handlerTrace {
 public:
  handlerTrace(const Request& r, const ApiContext& ctx, const ResponseObject& fresh)
      : r_(r), ctx_(ctx), fresh_(fresh) {}
  handlerTrace(const handlerTrace&) = delete;
  handlerTrace& operator=(const handlerTrace&) = delete;

  void Returned(const std::optional<ResponseObject>& reply) { reply_ = &reply; }

  ~handlerTrace() {
    try {
      if (!configs::DEBUG()) return;
      const ResponseObject* shown = &fresh_;
      if (reply_ != nullptr) shown = *reply_ ? &**reply_ : nullptr;
      auto json = EncodeResponse(shown);
      logUtilPlus::DebugLogf(messages::kTrace, r_.Target, logUtilPlus::EscapeLineBreaks(ctx_.GetRequestBytes()),
                             json ? *json : std::string());
    } catch (...) {
      // A trace that cannot be written must not end the request differently.
    }
  }

 private:
  const Request& r_;
  const ApiContext& ctx_;
  const ResponseObject& fresh_;
  const std::optional<ResponseObject>* reply_ = nullptr;
};

// What the multiplexer tells the counting: the target's figures (left null
// for a target that is neither a handler nor a method) and the result code.
struct served {
  const CallFigures* figures = nullptr;
  std::int64_t code = 0;
};

void serve(ResponseWriter& w, const Request& r, served& out) {
  ResponseObject fresh = GetInitResponseObj();
  auto reply = [&](const ResultStatus& status) {
    out.code = status.Code();
    fresh.SetResultStatus(status);
    responseResult(w, fresh);
  };

  // Remarks pages answer GETs themselves, from any address.
  if (r.Method == "GET" && r.Target.find("Remarks") != std::string::npos) {
    if (const RemarkFunc& hook = detail::remarkFunc()) {
      hook(w, r);
      return;
    }
  }
  if (r.Method != "POST") return reply(resultStatus::OnlySupportPOST);
  // The HTTP layer has checked the address already when it admitted the
  // request at its header.
  if (!configs::DEBUG() && !r.PeerAdmitted) {
    std::string host = baseutil::webUtil::GetRequestIP(r);
    if (!framework::ipMgr::IsIpValid(host)) {
      logUtilPlus::ErrorLogf(messages::kIpForbidden, host);
      return reply(resultStatus::IPForbid);
    }
  }
  auto ctx = NewApiContext(r, w, false);
  if (!ctx) return reply(resultStatus::APIDataError);

  if (const ApiHandler* handler = GetHandleFunc(r.Target)) {
    out.figures = handler->Figures();
    std::optional<ResponseObject> result;
    handlerTrace trace(r, *ctx, fresh);
    result = handler->HandleFun()(*ctx);
    if (result) out.code = result->Code;
    trace.Returned(result);
    responseResult(w, result);
    return;
  }

  // /<prefix>/<module>/<method>: the body is decoded before the pieces are checked.
  static constexpr std::string_view kSlash[] = {"/"};
  const auto pieces = baseutil::stringUtil::Split(r.Target, std::span<const std::string_view>(kSlash));
  auto params = ctx->RequestDataBySlice2ByJson();
  if (!params) return reply(resultStatus::APIDataError);
  if (pieces.size() < 3) {
    // No method name: answer as for an unknown method, naming what was given.
    std::string key = getFullMethodName(pieces.size() > 1 ? std::string_view(pieces[1]) : "", "");
    logUtilPlus::PrintAndWriteLogf(3, messages::kNoMethod, key);
    return reply(resultStatus::NotSpecificMethod);
  }
  auto result =
      CallFunction(NewRequestObject(std::string(pieces[1]), std::string(pieces[2]), std::move(*params)), &out.figures);
  if (result) out.code = result->Code;
  responseResult(w, result);
}

}  // namespace

// Every request of the application route is counted under its target's
// figures, or the fixed "unknown" ones: no client can add a series.
void selfDefineMux::ServeHTTP(ResponseWriter& w, const Request& r) const {
  const auto start = std::chrono::steady_clock::now();
  served out;
  bool raised = false;
  try {
    serve(w, r, out);
  } catch (...) {
    raised = true;
    utils::LogReqErrorRecover(r);
  }
  const CallFigures& f = out.figures != nullptr ? *out.figures : UnknownCallFigures();
  if (raised) f.Raised.Inc();
  else f.Calls.Inc(out.code);
  f.Latency.Observe(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
}

void ServeHTTP(ResponseWriter& w, const Request& r) {
  static constexpr selfDefineMux mux;
  mux.ServeHTTP(w, r);
}

}  // namespace keel::common::webServer
