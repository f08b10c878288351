// The HTTP server with no socket: one connection served in memory, for
// tests of the request framing and for fuzzing. Linked only by tests and
// fuzz targets.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/webServer/internal/httpServer.h"

namespace keel::common::webServer::internal {

/// Serves one connection in memory, with no socket, timer or other thread:
/// the client sends `input` (handed to the server at most `readSize` bytes
/// per read; 0 means all at once) and then ends its side, and the handlers
/// run on the calling thread. Returns every byte the server wrote. For
/// fuzzing and for tests of the request framing.
std::string ServeBytesForTesting(const Router& router, const ServerLimits& limits, std::string_view input,
                                 std::size_t readSize = 0, std::string_view peer = "127.0.0.1:40000");

}  // namespace keel::common::webServer::internal
