// The per-request context handed to handlers: the request, its writer and
// the body, decoded on demand.
#pragma once

#include <string>
#include <string_view>

#include "common/webServer/reply.h"

namespace keel::common::webServer {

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
Expected<ApiContext> NewApiContext(const Request& request, ResponseWriter& responseWriter, bool isZlib);

}  // namespace keel::common::webServer
