// Raw bytes as what one client sends on a connection, served in memory
// (no socket, no timer, no other thread) by the real connection code, the
// router with the service's routes, the request multiplexer and the method
// tables of a demo module set. The first byte chooses how many bytes each
// read hands to the parser (so requests are also cut at every point); the
// rest is the stream. The server must answer or close, never crash, hang
// or run a handler on a request it has not framed.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "baseutil/typeUtil/anyValue.h"
#include "common/utils/utils.h"
#include "common/webServer/internal/httpServer.h"
#include "common/webServer/webServer.h"
#include "framework/ipMgr/ipMgr.h"

namespace {

namespace webServer = keel::common::webServer;
namespace internal = keel::common::webServer::internal;
namespace typeUtil = keel::baseutil::typeUtil;
using typeUtil::AnyValue;
using webServer::ResponseObject;

ResponseObject ok(AnyValue value) {
  ResponseObject reply = webServer::GetInitResponseObj();
  reply.Value = std::move(value);
  return reply;
}

template <class T>
void echo(const char* name) {
  webServer::RegisterMethod("Kinds", name, [](T v) { return ok(AnyValue(std::move(v))); });
}

template <class T>
void echoList(const char* name) {
  webServer::RegisterMethod("Kinds", name, [](const std::vector<T>& v) {
    typeUtil::List out;
    for (const T& item : v) out.emplace_back(item);
    return ok(AnyValue(std::move(out)));
  });
}

// The demo's module set (every parameter kind and every failure path),
// without its method that sleeps.
void registerDemo() {
  echo<bool>("Bool");
  echo<typeUtil::PlainInt>("Int");
  echo<std::int8_t>("Int8");
  echo<std::int16_t>("Int16");
  echo<std::int32_t>("Int32");
  echo<std::int64_t>("Int64");
  echo<typeUtil::PlainUint>("Uint");
  echo<std::uint8_t>("Uint8");
  echo<std::uint16_t>("Uint16");
  echo<std::uint32_t>("Uint32");
  echo<std::uint64_t>("Uint64");
  echo<float>("Float32");
  echo<double>("Float64");
  echo<std::string>("String");
  echoList<std::uint8_t>("Bytes");
  echoList<std::int32_t>("Int32List");
  echoList<std::int64_t>("Int64List");
  echoList<std::string>("StringList");
  webServer::RegisterMethod("Kinds", "Pair", [](const std::string& s, double n) {
    return ok(AnyValue(typeUtil::List{AnyValue(s), AnyValue(n)}));
  });
  webServer::RegisterMethod("Kinds", "None", [] { return ok("ok"); });
  webServer::RegisterMethod("Kinds", "Fail", []() -> ResponseObject {
    keel::common::utils::Raise("Kinds.Fail: failing on purpose");
  });
  webServer::RegisterMethod("Kinds", "NotRecord", [] { return std::tuple<int, ResponseObject>{1, ok("x")}; });
  webServer::RegisterMethod("Kinds", "Null", [] { return std::optional<ResponseObject>(); });
  webServer::RegisterMethod("Kinds", "GetRefreshData", [] { return ok("refresh"); });
  webServer::RegisterHandler("/Api/Special", [](webServer::ApiContext& ctx) {
    return ok(AnyValue(ctx.GetRequestBytes()));
  });
  webServer::RegisterHandler("/Api/Boom", [](webServer::ApiContext&) -> std::optional<ResponseObject> {
    keel::common::utils::Raise("Api.Boom: failing on purpose");
  });
  keel::framework::ipMgr::AddIp("127.0.0.1");
}

struct Harness {
  internal::Router Router;
  internal::ServerLimits Limits;
};

Harness& harness() {
  static Harness* h = [] {
    auto* out = new Harness;
    registerDemo();
    // The service's routes, without the two that wait for seconds.
    out->Router.Handle("/", [](webServer::ResponseWriter& w, const webServer::Request& r) {
      webServer::ServeHTTP(w, r);
    });
    out->Router.Handle("/debug/pprof/", internal::ProfIndex);
    out->Router.Handle("/debug/pprof/cmdline", internal::ProfCmdline);
    out->Router.Handle("/debug/pprof/symbol", internal::ProfSymbol);
    out->Limits.MaxHeaderBytes = 4096;
    out->Limits.MaxBodyBytes = 4096;
    return out;
  }();
  return *h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Harness& h = harness();
  if (size == 0) return 0;
  // 0 hands over everything at once; 1..255 bytes per read otherwise.
  const std::size_t readSize = data[0];
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string out = internal::ServeBytesForTesting(h.Router, h.Limits, input, readSize);
  // Every reply starts with a status line: nothing else is ever written.
  if (!out.empty() && out.rfind("HTTP/1.1 ", 0) != 0) __builtin_trap();
  return 0;
}
