// The demo API module "Kinds": every parameter kind a method can declare
// and every failure path. Each method answers with Code 0 and the converted
// argument as Value.
#include "demoModules.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "baseutil/typeUtil/anyValue.h"
#include "common/utils/utils.h"
#include "common/webServer/webServer.h"

namespace keel::examples::demo {

namespace {

namespace webServer = keel::common::webServer;
namespace typeUtil = keel::baseutil::typeUtil;
using typeUtil::AnyValue;
using webServer::ResponseObject;

// A success reply carrying `value`.
ResponseObject ok(AnyValue value) {
  ResponseObject reply = webServer::GetInitResponseObj();
  reply.Value = std::move(value);
  return reply;
}

template <class T>
AnyValue listOf(const std::vector<T>& items) {
  typeUtil::List out;
  out.reserve(items.size());
  for (const T& item : items) out.emplace_back(item);
  return AnyValue(std::move(out));
}

// A method that echoes its one argument of type T.
template <class T>
void echo(const char* name) {
  webServer::RegisterMethod("Kinds", name, [](T v) { return ok(AnyValue(std::move(v))); });
}

template <class T>
void echoList(const char* name) {
  webServer::RegisterMethod("Kinds", name, [](const std::vector<T>& v) { return ok(listOf(v)); });
}

void registerKinds(bool withSleep) {
  echo<bool>("Bool");
  echo<typeUtil::PlainInt>("Int");  // only values of kind int: never from a JSON body
  echo<std::int8_t>("Int8");
  echo<std::int16_t>("Int16");
  echo<std::int32_t>("Int32");  // only values of kind int32: never from a JSON body
  echo<std::int64_t>("Int64");  // from a decimal text, not from a number
  echo<typeUtil::PlainUint>("Uint");
  echo<std::uint8_t>("Uint8");    // only values of kind uint8
  echo<std::uint16_t>("Uint16");  // only values of kind uint16
  echo<std::uint32_t>("Uint32");
  echo<std::uint64_t>("Uint64");
  echo<float>("Float32");
  echo<double>("Float64");
  echo<std::string>("String");
  echoList<std::uint8_t>("Bytes");  // from a text: its bytes
  echoList<std::int32_t>("Int32List");
  echoList<std::int64_t>("Int64List");
  echoList<std::string>("StringList");

  webServer::RegisterMethod("Kinds", "Pair", [](const std::string& s, double n) {
    return ok(AnyValue(typeUtil::List{AnyValue(s), AnyValue(n)}));
  });
  webServer::RegisterMethod("Kinds", "None", [] { return ok("ok"); });
  webServer::RegisterMethod("Kinds", "Fail",
                            []() -> ResponseObject { keel::common::utils::Raise("Kinds.Fail: failing on purpose"); });
  // The first result is not a reply record: every call answers ParamInValid.
  webServer::RegisterMethod("Kinds", "NotRecord", [] { return std::tuple<int, ResponseObject>{1, ok("x")}; });
  // No reply record at all: the body is null.
  webServer::RegisterMethod("Kinds", "Null", [] { return std::optional<ResponseObject>(); });
  // Holds its worker for the given seconds (at most 30), as a method that
  // waits on a slow database would; other requests are served meanwhile.
  if (withSleep) {
    webServer::RegisterMethod("Kinds", "Sleep", [](double seconds) {
      const double s = seconds > 0 ? std::min(seconds, 30.0) : 0.0;
      std::this_thread::sleep_for(std::chrono::duration<double>(s));
      return ok("slept");
    });
  }
  // Polled often; its calls write no debug lines.
  webServer::RegisterMethod("Kinds", "GetRefreshData", [] { return ok("refresh"); });
}

void registerHandlers() {
  webServer::RegisterHandler("/Api/Special",
                             [](webServer::ApiContext& ctx) { return ok(AnyValue(ctx.GetRequestBytes())); });
  webServer::RegisterHandler("/Api/Boom", [](webServer::ApiContext&) -> ResponseObject {
    keel::common::utils::Raise("Api.Boom: failing on purpose");
  });
  // GET /Remarks (any target holding "Remarks") lists the demo API.
  webServer::SetRemarkFunc([](webServer::ResponseWriter& w, const webServer::Request&) {
    w.Write(
        "POST /Api/Kinds/<Method> with a JSON array of arguments. Methods: Bool Int Int8 Int16 "
        "Int32 Int64 Uint Uint8 Uint16 Uint32 Uint64 Float32 Float64 String Bytes Int32List "
        "Int64List StringList Pair None Fail NotRecord Null Sleep GetRefreshData. Handlers: "
        "/Api/Special /Api/Boom.\n");
  });
}

}  // namespace

void RegisterDemoModules(bool withSleep) {
  registerKinds(withSleep);
  registerHandlers();
}

}  // namespace keel::examples::demo
