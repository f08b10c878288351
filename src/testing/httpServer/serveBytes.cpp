/*
 * Serves one HTTP connection from a fixed byte string. It connects two in-memory test streams,
 * loads the input into the server's end, and runs a Session on it. The server's own io_context
 * drives all the work. The reply is then read back from the client end.
 */
#include "testing/httpServer/serveBytes.h"

#include <memory>
#include <string>
#include <utility>

#include <boost/beast/_experimental/test/stream.hpp>

#include "common/webServer/internal/session.h"

namespace keel::common::webServer::internal {

std::string ServeBytesForTesting(const Router& router, const ServerLimits& limits, std::string_view input,
                                 std::size_t readSize, std::string_view peer) {
  using MemoryStream = beast::test::stream;
  auto server = std::make_shared<Server>(router, limits);
  MemoryStream client(server->ioc());
  MemoryStream serverEnd(server->ioc());
  client.connect(serverEnd);
  serverEnd.append(input);
  if (readSize != 0) serverEnd.read_size(readSize);
  serverEnd.close_remote();  // the server reads the end of the input after it
  server->countConnection();
  std::make_shared<Session<MemoryStream>>(*server, std::move(serverEnd), std::string(peer))->start();
  // run() returns once no handler is pending, after the session stops reading and writing, so
  // client.str() holds the complete output.
  server->ioc().run();
  return client.str();
}

}  // namespace keel::common::webServer::internal
