// Connection I/O through Linux io_uring. A connection's reads and writes
// are queued as submission entries while the runners work through their
// handlers, and the whole batch goes to the kernel in one system call at
// the end of the round, where epoll costs a system call for every read and
// every write (and one more for a read that finds nothing yet). Completions
// come back through the same io_context as every other event: the ring's
// descriptor is watched by the io_context, and each completion runs its
// handler on the connection's strand, so sessions, time-outs, the stop and
// the runners work as they do over an Asio socket.
//
// Where io_uring is refused (an old kernel, kernel.io_uring_disabled, a
// seccomp filter), Ring::Open says why and the server uses Asio's epoll
// sockets instead.
#pragma once

#include <liburing.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/strand.hpp>

namespace keel::common::webServer::internal {

namespace net = boost::asio;

class UringSocket;

// An operation in the kernel's hands. `complete` runs once, on the thread
// that reaps the ring, with the ring's mutex released.
struct UringOp {
  UringSocket* socket = nullptr;
  virtual void complete(int result) = 0;
  virtual ~UringOp() = default;
};

class Ring : public std::enable_shared_from_this<Ring> {
 public:
  /// A ring serving connections on `ioc`, or null with `why` set when
  /// io_uring cannot be used in this process.
  static std::shared_ptr<Ring> Open(net::io_context& ioc, std::string& why);
  ~Ring();
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;

  /// Starts watching the ring for completions.
  void start();
  /// After the runners have left the io_context: cancels every operation,
  /// waits for the kernel to give each back, and drops their handlers.
  void stop();

  // Queue an operation; it reaches the kernel with the round's batch.
  // Called with mutex() held. False when the kernel takes no more now (a
  // full submission queue it would not empty).
  bool queueRecv(int fd, void* data, std::size_t size, UringOp* op, bool pollFirst);
  bool queueSend(int fd, msghdr* msg, int flags, UringOp* op);

  std::mutex& mutex() { return mutex_; }
  bool stopped() const { return stopped_; }  // mutex() held

 private:
  explicit Ring(net::io_context& ioc) : ioc_(ioc) {}
  io_uring_sqe* nextSqe();  // mutex_ held
  void flush();
  void watch();
  // Takes the completions the kernel has posted (mutex_ held); their
  // handlers are run by the caller once the mutex is released.
  void reap(std::vector<std::pair<UringOp*, int>>& done);
  static void finish(std::vector<std::pair<UringOp*, int>>& done);

  net::io_context& ioc_;
  std::mutex mutex_;
  io_uring ring_{};
  bool open_ = false;
  bool pollFirst_ = false;    // the kernel takes IORING_RECVSEND_POLL_FIRST
  bool flushPosted_ = false;  // mutex_ held
  bool stopped_ = false;      // mutex_ held
  std::size_t inFlight_ = 0;  // operations queued or in the kernel; mutex_ held
  // Watches the ring's descriptor; gone once stopped (it belongs to the
  // io_context, which may end before the last socket lets the ring go).
  std::optional<net::posix::stream_descriptor> watch_;
  std::vector<std::pair<UringOp*, int>> reaped_;  // the watcher's, reused
};

// A connected TCP socket whose reads and writes go through a Ring. It has
// what Session and Beast's read and write algorithms need of a stream:
// async_read_some, async_write_some (waiting as long as the peer takes), an
// immediate send, shutdown and close. The descriptor is closed only when
// the kernel holds no operation of it any more, so that its number is never
// reused under an operation still queued.
class UringSocket {
 public:
  using executor_type = net::strand<net::io_context::executor_type>;
  using lowest_layer_type = UringSocket;

  UringSocket(std::shared_ptr<Ring> ring, int fd, executor_type ex)
      : ring_(std::move(ring)), fd_(fd), ex_(std::move(ex)) {}
  UringSocket(UringSocket&& o) noexcept
      : ring_(std::move(o.ring_)), fd_(std::exchange(o.fd_, -1)), ex_(std::move(o.ex_)) {}
  UringSocket& operator=(UringSocket&&) = delete;
  ~UringSocket() {
    if (fd_ >= 0) ::close(fd_);
  }

  executor_type get_executor() const { return ex_; }

  /// The next read will most likely find nothing yet (the client is only
  /// now receiving the reply it waits for): the kernel waits for data
  /// before trying, instead of trying once first.
  void expectIdle() { expectIdle_ = true; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return net::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& b) {
          net::mutable_buffer first;
          for (auto it = net::buffer_sequence_begin(b); it != net::buffer_sequence_end(b); ++it) {
            if (net::mutable_buffer(*it).size() != 0) {
              first = *it;
              break;
            }
          }
          auto* op = new Op<decltype(handler)>(std::move(handler), ex_, first.size() != 0);
          std::unique_lock lock(ring_->mutex());
          if (!startOp(op)) return;
          if (!ring_->queueRecv(fd_, first.data(), first.size(), op, std::exchange(expectIdle_, false))) {
            refuse(op);
          }
        },
        token, buffers);
  }

  /// Writes what the socket takes, waiting until it takes something.
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return asyncSend(buffers, MSG_NOSIGNAL, std::forward<Token>(token));
  }

  /// Writes what the socket takes now; would_block when it takes nothing.
  template <class ConstBuffers, class Token>
  auto async_send_now(const ConstBuffers& buffers, Token&& token) {
    return asyncSend(buffers, MSG_NOSIGNAL | MSG_DONTWAIT, std::forward<Token>(token));
  }

  void shutdown(net::socket_base::shutdown_type what, boost::system::error_code& ec) {
    std::lock_guard lock(ring_->mutex());
    ec = {};
    if (fd_ < 0 || closing_) return (void)(ec = net::error::bad_descriptor);
    if (::shutdown(fd_, static_cast<int>(what)) != 0) ec.assign(errno, boost::system::system_category());
  }

  /// Ends the connection: operations under way end (a read with end of
  /// stream, a write with an error) and new ones fail at once.
  void close(boost::system::error_code& ec) {
    std::lock_guard lock(ring_->mutex());
    ec = {};
    if (fd_ < 0 || closing_) return;
    closing_ = true;
    if (pending_ == 0) {
      ::close(fd_);
      fd_ = -1;
    } else {
      ::shutdown(fd_, SHUT_RDWR);  // ends the operations under way; the last one closes
    }
  }

  void non_blocking(bool, boost::system::error_code& ec) { ec = {}; }

  /// The kernel gave back one of this socket's operations (ring mutex
  /// held). True when the socket was closed meanwhile: the operation ends
  /// as aborted, whatever the kernel made of the shut-down socket.
  bool opDone() {
    if (--pending_ == 0 && closing_ && fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
    return closing_;
  }

 private:
  template <class Handler>
  struct Op final : UringOp {
    Op(Handler&& h, const executor_type& ex, bool readsBytes)
        : handler(std::move(h)), executor(net::get_associated_executor(handler, ex)), wantsBytes(readsBytes) {}
    void complete(int result) override {
      boost::system::error_code ec;
      std::size_t n = 0;
      if (result > 0) {
        n = static_cast<std::size_t>(result);
      } else if (result == 0) {
        if (wantsBytes) ec = net::error::eof;
      } else if (result == -ECANCELED || result == -EINTR) {
        ec = net::error::operation_aborted;
      } else if (result == -EAGAIN) {
        ec = net::error::would_block;
      } else {
        ec.assign(-result, boost::system::system_category());
      }
      // Posted, each on its own: a handler that blocks holds up only its
      // own connection, as the other completions of the batch are there for
      // every runner to take.
      net::post(executor, [h = std::move(handler), ec, n]() mutable { std::move(h)(ec, n); });
      delete this;
    }
    Handler handler;
    net::associated_executor_t<Handler, executor_type> executor;
    bool wantsBytes;  // a read into a non-empty buffer: 0 bytes is the end of the stream
    msghdr msg{};
    iovec iov[8]{};
  };

  // Counts the operation in, or fails it at once on a closed socket.
  bool startOp(UringOp* op) {  // ring mutex held
    op->socket = this;
    if (fd_ < 0 || closing_ || ring_->stopped()) {
      ring_->mutex().unlock();
      op->complete(-EBADF);
      ring_->mutex().lock();
      return false;
    }
    ++pending_;
    return true;
  }

  // The ring took no more: the operation fails (the connection ends)
  // rather than wait for room. Ring mutex held.
  void refuse(UringOp* op) {
    --pending_;
    ring_->mutex().unlock();
    op->complete(-EBUSY);
    ring_->mutex().lock();
  }

  template <class ConstBuffers, class Token>
  auto asyncSend(const ConstBuffers& buffers, int flags, Token&& token) {
    return net::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this, flags](auto handler, const ConstBuffers& b) {
          auto* op = new Op<decltype(handler)>(std::move(handler), ex_, false);
          std::size_t n = 0;
          for (auto it = net::buffer_sequence_begin(b); it != net::buffer_sequence_end(b) && n < std::size(op->iov);
               ++it) {
            const net::const_buffer piece(*it);
            if (piece.size() == 0) continue;
            op->iov[n].iov_base = const_cast<void*>(piece.data());
            op->iov[n].iov_len = piece.size();
            ++n;
          }
          op->msg.msg_iov = op->iov;
          op->msg.msg_iovlen = n;
          std::unique_lock lock(ring_->mutex());
          if (!startOp(op)) return;
          if (!ring_->queueSend(fd_, &op->msg, flags, op)) refuse(op);
        },
        token, buffers);
  }

  std::shared_ptr<Ring> ring_;
  int fd_;
  executor_type ex_;
  int pending_ = 0;          // operations in the ring; ring mutex held
  bool closing_ = false;     // ring mutex held
  bool expectIdle_ = false;  // on the strand
};

}  // namespace keel::common::webServer::internal
