// Reply records and the reply writer.
#include "common/webServer/webServer.h"

#include <charconv>
#include <limits>

#include "baseutil/jsonUtil/jsonUtil.h"
#include "baseutil/logUtilPlus/logUtilPlus.h"
#include "common/webServer/internal/messages.h"

namespace keel::common::webServer {

namespace {

void appendInt(std::string& out, std::int64_t v) {
  char buf[24];
  // 24 characters hold any int64 in decimal (at most 20 with the sign), so to_chars always
  // succeeds here.
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

}  // namespace

void ResponseObject::SetResultStatus(const ResultStatus& status) {
  Code = status.Code();
  Message.assign(status.Message());
}

void ResponseObject::SetCodeStatus() {
  constexpr StatusCode lo = std::numeric_limits<std::int32_t>::min();
  constexpr StatusCode hi = std::numeric_limits<std::int32_t>::max();
  // Clamps before narrowing, e.g. Code 3000000000 gives Status 2147483647 and Code −3000000000
  // gives −2147483648.
  Status = static_cast<std::int32_t>(Code < lo ? lo : (Code > hi ? hi : Code));
}

AnyValue ResponseObject::ToAnyValue() const {
  typeUtil::Record rec;
  rec.TypeName = "ResponseObject";
  rec.Fields = {{"Code", AnyValue(static_cast<std::int64_t>(Code))},
                {"Status", AnyValue(Status)},
                {"Message", AnyValue(Message)},
                {"Value", Value}};
  return AnyValue(std::move(rec));
}

ResponseObject GetInitResponseObj() {
  ResponseObject obj;
  obj.Code = resultStatus::Success.Code();
  return obj;
}

Expected<std::string> EncodeResponse(const ResponseObject* obj) {
  // An absent record is the literal null and cannot fail.
  if (obj == nullptr) return std::string("null");
  std::string out;
  out.reserve(64 + obj->Message.size());
  // Written by hand to keep the key order fixed; Code and Status are plain decimals, and only
  // Message and Value go through AppendJson, which may fail.
  out += "{\"Code\":";
  appendInt(out, obj->Code);
  out += ",\"Status\":";
  appendInt(out, obj->Status);
  out += ",\"Message\":";
  if (auto ok = baseutil::jsonUtil::AppendJson(out, AnyValue(obj->Message)); !ok) {
    // On failure the partly built text is dropped and only the error is returned.
    return Unexpected(ok.error());
  }
  out += ",\"Value\":";
  if (auto ok = baseutil::jsonUtil::AppendJson(out, obj->Value); !ok) {
    return Unexpected(ok.error());
  }
  out += '}';
  return out;
}

namespace {

void writeReply(ResponseWriter& w, const ResponseObject* obj) {
  auto text = EncodeResponse(obj);
  if (!text) {
    // The encoding error itself is not logged: the record says enough.
    baseutil::logUtilPlus::PrintAndWriteLogf(3, messages::kEncodeFailed, obj->ToAnyValue());
    return;
  }
  char len[24];
  auto res = std::to_chars(len, len + sizeof len, text->size());
  // The header is set before Write so that it goes out with the body.
  w.SetHeader("Content-Length", std::string_view(len, res.ptr - len));
  w.Write(*text);
}

}  // namespace

void responseResult(ResponseWriter& w, const ResponseObject& obj) { writeReply(w, &obj); }

void responseResult(ResponseWriter& w, const std::optional<ResponseObject>& obj) {
  // An empty optional is written as the body null.
  writeReply(w, obj ? &*obj : nullptr);
}

}  // namespace keel::common::webServer
