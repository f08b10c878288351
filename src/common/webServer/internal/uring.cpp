#include "common/webServer/internal/uring.h"

#include <unistd.h>

#include <cstring>

namespace keel::common::webServer::internal {
namespace {

// Submission slots: enough for a read and a write of a few thousand
// connections in one round; a fuller round is submitted in parts.
constexpr unsigned kEntries = 4096;

std::string errorText(int negErrno) { return std::strerror(-negErrno); }

}  // namespace

std::shared_ptr<Ring> Ring::Open(net::io_context& ioc, std::string& why) {
  std::shared_ptr<Ring> r(new Ring(ioc));
  // Cooperative task running: the kernel finishes a read whose data has
  // come at the runner's next system call instead of interrupting it at
  // once (which, with the client on another core, mostly meets the socket
  // still locked by the delivery and spins). Kernels before 5.19 refuse
  // the flag and get the plain ring.
  io_uring_params params{};
  params.flags = IORING_SETUP_CLAMP | IORING_SETUP_COOP_TASKRUN;
  int ret = io_uring_queue_init_params(kEntries, &r->ring_, &params);
  r->pollFirst_ = ret == 0;  // came with cooperative task running (5.19)
  if (ret == -EINVAL) {
    params = io_uring_params{};
    params.flags = IORING_SETUP_CLAMP;
    ret = io_uring_queue_init_params(kEntries, &r->ring_, &params);
  }
  if (ret < 0) {
    why = "io_uring_setup: " + errorText(ret);
    return nullptr;
  }
  r->open_ = true;
  // Without these a read of an idle connection would hold a kernel worker
  // thread, and a burst of completions could be dropped.
  const unsigned needed = IORING_FEAT_FAST_POLL | IORING_FEAT_NODROP | IORING_FEAT_SUBMIT_STABLE;
  if ((params.features & needed) != needed) {
    why = "the kernel's io_uring lacks fast poll or no-drop completions";
    return nullptr;
  }
  io_uring_probe* probe = io_uring_get_probe_ring(&r->ring_);
  const bool ops = probe != nullptr && io_uring_opcode_supported(probe, IORING_OP_RECV) &&
                   io_uring_opcode_supported(probe, IORING_OP_SENDMSG) &&
                   io_uring_opcode_supported(probe, IORING_OP_ASYNC_CANCEL);
  if (probe != nullptr) io_uring_free_probe(probe);
  if (!ops) {
    why = "the kernel's io_uring lacks receive, send or cancel";
    return nullptr;
  }
  // A filter may allow the set-up and refuse the submission: one no-op
  // goes all the way through before the ring is trusted.
  io_uring_sqe* sqe = io_uring_get_sqe(&r->ring_);
  io_uring_prep_nop(sqe);
  io_uring_sqe_set_data(sqe, nullptr);
  if (ret = io_uring_submit_and_wait(&r->ring_, 1); ret < 0) {
    why = "io_uring_enter: " + errorText(ret);
    return nullptr;
  }
  io_uring_cqe* cqe = nullptr;
  if (io_uring_peek_cqe(&r->ring_, &cqe) != 0 || cqe == nullptr) {
    why = "io_uring gave no completion for a no-op";
    return nullptr;
  }
  io_uring_cqe_seen(&r->ring_, cqe);
  boost::system::error_code ec;
  r->watch_.emplace(ioc);
  r->watch_->assign(r->ring_.ring_fd, ec);
  if (ec) {
    why = "watching the ring: " + ec.message();
    return nullptr;
  }
  return r;
}

Ring::~Ring() {
  if (watch_) (void)watch_->release();  // the descriptor is the ring's
  if (open_) io_uring_queue_exit(&ring_);
}

void Ring::start() { watch(); }

io_uring_sqe* Ring::nextSqe() {
  io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
  if (sqe == nullptr) {
    // The round outgrew the queue: what is queued goes now.
    io_uring_submit(&ring_);
    sqe = io_uring_get_sqe(&ring_);
    if (sqe == nullptr) return nullptr;  // the kernel takes nothing more now
  }
  ++inFlight_;
  if (!flushPosted_) {
    flushPosted_ = true;
    // Behind the handlers already queued: their operations join the batch.
    net::post(ioc_, [self = shared_from_this()] { self->flush(); });
  }
  return sqe;
}

bool Ring::queueRecv(int fd, void* data, std::size_t size, UringOp* op, bool pollFirst) {
  io_uring_sqe* sqe = nextSqe();
  if (sqe == nullptr) return false;
  io_uring_prep_recv(sqe, fd, data, size, 0);
  if (pollFirst && pollFirst_) sqe->ioprio |= IORING_RECVSEND_POLL_FIRST;
  io_uring_sqe_set_data(sqe, op);
  return true;
}

bool Ring::queueSend(int fd, msghdr* msg, int flags, UringOp* op) {
  io_uring_sqe* sqe = nextSqe();
  if (sqe == nullptr) return false;
  io_uring_prep_sendmsg(sqe, fd, msg, static_cast<unsigned>(flags));
  io_uring_sqe_set_data(sqe, op);
  return true;
}

void Ring::flush() {
  std::vector<std::pair<UringOp*, int>> done;
  {
    std::lock_guard lock(mutex_);
    flushPosted_ = false;
    if (stopped_) return;
    io_uring_submit(&ring_);
    // Operations the kernel could finish at once (a reply the socket took,
    // a request already there) have completed during the submission.
    reap(done);
    // A submission the kernel did not take whole (it refuses more while
    // completions pile up unread) is tried again after these are handled.
    if (io_uring_sq_ready(&ring_) != 0 && !flushPosted_) {
      flushPosted_ = true;
      net::post(ioc_, [self = shared_from_this()] { self->flush(); });
    }
  }
  finish(done);
}

void Ring::watch() {
  watch_->async_wait(net::posix::stream_descriptor::wait_read,
                     [self = shared_from_this()](boost::system::error_code ec) {
                       if (ec) return;
                       {
                         std::lock_guard lock(self->mutex_);
                         if (self->stopped_) return;
                         self->reap(self->reaped_);
                       }
                       finish(self->reaped_);
                       self->watch();
                     });
}

void Ring::reap(std::vector<std::pair<UringOp*, int>>& done) {
  unsigned head;
  unsigned count = 0;
  io_uring_cqe* cqe;
  io_uring_for_each_cqe(&ring_, head, cqe) {
    ++count;
    auto* op = static_cast<UringOp*>(io_uring_cqe_get_data(cqe));
    if (op == nullptr) continue;  // a cancellation request of stop()
    --inFlight_;
    const bool aborted = op->socket->opDone();
    done.emplace_back(op, aborted ? -ECANCELED : cqe->res);
  }
  io_uring_cq_advance(&ring_, count);
}

void Ring::finish(std::vector<std::pair<UringOp*, int>>& done) {
  for (auto& [op, result] : done) op->complete(result);
  done.clear();
}

void Ring::stop() {
  std::vector<std::pair<UringOp*, int>> done;
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
    if (watch_) {
      boost::system::error_code ignored;
      watch_->cancel(ignored);
      (void)watch_->release();  // the descriptor is the ring's
      watch_.reset();
    }
    if (inFlight_ != 0) {
      io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
      if (sqe == nullptr) {
        io_uring_submit(&ring_);
        sqe = io_uring_get_sqe(&ring_);
      }
      io_uring_prep_cancel(sqe, nullptr, IORING_ASYNC_CANCEL_ANY | IORING_ASYNC_CANCEL_ALL);
      io_uring_sqe_set_data(sqe, nullptr);
      io_uring_submit(&ring_);
    }
    // Every operation comes back, cancelled or finished; the buffers they
    // write into belong to sessions their handlers keep alive until then.
    while (inFlight_ != 0) {
      io_uring_cqe* cqe = nullptr;
      __kernel_timespec wait{.tv_sec = 1, .tv_nsec = 0};
      const int ret = io_uring_wait_cqe_timeout(&ring_, &cqe, &wait);
      if (ret < 0 && ret != -EINTR && ret != -ETIME) break;
      reap(done);
    }
  }
  // The handlers are not run: the io_context has stopped. Dropping them
  // releases their sessions.
  for (auto& [op, result] : done) delete op;
}

}  // namespace keel::common::webServer::internal
