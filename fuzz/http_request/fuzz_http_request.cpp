// Raw bytes as one client connection to a real listener on loopback: the
// server must answer or close, never crash or hang. The client half-closes
// after sending, so an unfinished request ends at once instead of waiting
// for a time-out.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <future>
#include <thread>

#include "common/webServer/internal/httpServer.h"

namespace {

namespace ws = keel::common::webServer;
namespace internal = keel::common::webServer::internal;

// Holds what outlives one input: the routes, the address the server reported once listening, and
// the thread running the server.
struct Harness {
  internal::Router Router;
  internal::ListenInfo Info;
  std::thread Thread;
};

Harness* harness = nullptr;

// Registered with atexit, so at process end the server is asked to stop and its thread joined.
void stopHarness() {
  if (harness != nullptr && harness->Thread.joinable()) {
    if (harness->Info.Stop) harness->Info.Stop();
    harness->Thread.join();
  }
}

Harness& startHarness() {
  if (harness != nullptr) return *harness;
  harness = new Harness;
  // Answers with the body's size, or the body error's message when reading it failed, so every
  // accepted request gets a reply.
  harness->Router.Handle("/", [](ws::ResponseWriter& w, const ws::Request& r) {
    w.Write(r.BodyError ? r.BodyError->Message : std::to_string(r.Body.size()));
  });
  harness->Router.Handle("/debug/pprof/", internal::ProfIndex);
  harness->Router.Handle("/debug/pprof/cmdline", internal::ProfCmdline);
  harness->Router.Handle("/debug/pprof/symbol", internal::ProfSymbol);
  // One-second timeouts bound how long a stalled connection can hold a worker; headers and bodies
  // are capped at 4096 bytes each.
  internal::ServerLimits limits;
  limits.ReadHeaderTimeout = std::chrono::seconds(1);
  limits.ReadTimeout = std::chrono::seconds(1);
  limits.WriteTimeout = std::chrono::seconds(1);
  limits.IdleTimeout = std::chrono::seconds(1);
  limits.MaxHeaderBytes = 4096;
  limits.MaxBodyBytes = 4096;
  limits.Threads = 2;
  std::promise<internal::ListenInfo> listening;
  auto ready = listening.get_future();
  // Port 0 lets the system choose a free port; the callback passes the chosen address back through
  // the promise.
  harness->Thread = std::thread([&listening, limits] {
    auto result =
        internal::ListenAndServe("127.0.0.1:0", harness->Router, limits,
                                 std::function<void(const internal::ListenInfo&)>(
                                     [&listening](const internal::ListenInfo& info) { listening.set_value(info); }));
    if (!result) std::abort();  // cannot listen: nothing to fuzz
  });
  // Waits until the server listens, so the first input already has a port to connect to.
  harness->Info = ready.get();
  std::atexit(stopHarness);
  return *harness;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Harness& h = startHarness();
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  // Five-second send and receive limits keep a server that neither answers nor closes from
  // blocking the run.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(h.Info.Port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    std::size_t sent = 0;
    while (sent < size) {
      // MSG_NOSIGNAL turns a peer that already closed into an error return instead of a SIGPIPE
      // that would end the process.
      const ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    char buf[4096];
    // Drains the reply, at most 10000 reads of 4096 bytes, until the server closes or an error
    // occurs.
    for (int i = 0; i < 10000; ++i) {
      if (::recv(fd, buf, sizeof buf, 0) <= 0) break;
    }
  }
  ::close(fd);
  return 0;
}
