// The multiplexer of the application route and the listener that serves it.
#pragma once

#include <latch>

#include "common/webServer/reply.h"

namespace keel::common::webServer {

/// The multiplexer of the application route.
struct selfDefineMux {
  void ServeHTTP(ResponseWriter& w, const Request& r) const;
};

/// Serves one request of the application route "/": remarks hook, POST
/// only, allow-list (unless DEBUG), context, handler or method. A failure
/// raised while serving is logged with a stack trace and ends only this
/// request (empty 200 reply unless something was written).
void ServeHTTP(ResponseWriter& w, const Request& r);

/// Logs the start line, then serves the application route and the profiling
/// routes on the address of the setting WerbServerAddress until SIGTERM or
/// SIGINT. Counts `wg` down when it leaves. When the listener cannot serve,
/// returns "ListenAndServe失败，错误信息为：<error>", a blank line and the
/// stack trace of the listener task (the service's entry writes it to
/// standard error and ends with status 2).
Expected<void> Start(std::latch& wg);

}  // namespace keel::common::webServer
