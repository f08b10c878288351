// The per-request context.
#include "common/webServer/apiContext.h"

#include "baseutil/jsonUtil/jsonUtil.h"
#include "baseutil/logUtilPlus/logUtilPlus.h"
#include "baseutil/zlibUtil/zlibUtil.h"
#include "common/webServer/internal/messages.h"

namespace keel::common::webServer {

namespace logUtilPlus = baseutil::logUtilPlus;

// A BodyError set by the HTTP layer is checked before any inflation, so a body that was not fully
// read is never handed to zlib.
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
    // From here GetRequestBytes returns a view into inflatedBytes_, which this context owns,
    // instead of the request's raw body.
    inflatedBytes_ = std::move(*inflated);
    inflated_ = true;
  }
  // Set only after every check has passed: on either error return read_ stays false and
  // GetRequestBytes gives an empty view.
  read_ = true;
  return GetRequestBytes();
}

// Returns whatever kind the body decodes to; a decode error is logged with the body on one line
// and passed on unchanged.
Expected<AnyValue> ApiContext::RequestDataBySlice2() const {
  auto v = baseutil::jsonUtil::Unmarshal(GetRequestBytes());
  if (!v) {
    logUtilPlus::PrintAndWriteLogf(3, messages::kDecodeValueFailed, logUtilPlus::EscapeLineBreaks(GetRequestBytes()),
                                   v.error().Message);
  }
  return v;
}

Expected<List> ApiContext::RequestDataBySlice2ByJson() const {
  auto v = baseutil::jsonUtil::Unmarshal(GetRequestBytes());
  // The kind test comes first, so an empty JSON array returns through AsList; only a non-list
  // value that IsEmpty reports as empty takes the reserved empty list.
  if (v && v->kind() == Kind::Slice) return v->AsList();
  if (v && v->IsEmpty()) {
    List empty;
    empty.reserve(8);
    return empty;
  }
  // A body that parses to the wrong kind gets its own message naming that kind; a parse failure
  // keeps the parser's error.
  Error err = v ? Error{"json: cannot decode " + typeUtil::KindName(static_cast<int>(v->kind())) + " into an array"}
                : v.error();
  logUtilPlus::PrintAndWriteLogf(3, messages::kDecodeListFailed, logUtilPlus::EscapeLineBreaks(GetRequestBytes()),
                                 err.Message);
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
  Error err = v ? Error{"json: cannot decode " + typeUtil::KindName(static_cast<int>(v->kind())) + " into an object"}
                : v.error();
  logUtilPlus::PrintAndWriteLogf(3, messages::kDecodeMapFailed, logUtilPlus::EscapeLineBreaks(GetRequestBytes()),
                                 err.Message);
  return Unexpected(std::move(err));
}

// The context keeps pointers to the request and the writer, so both must outlive it; a read error
// is returned in place of the context.
Expected<ApiContext> NewApiContext(const Request& request, ResponseWriter& responseWriter, bool isZlib) {
  ApiContext ctx(request, responseWriter);
  if (auto body = ctx.readContent(isZlib); !body) return Unexpected(body.error());
  return ctx;
}

}  // namespace keel::common::webServer
