// The Redis connection pool on hiredis.
#include "baseutil/redisUtil/redisUtil.h"

#include <hiredis.h>
#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <mutex>

namespace keel::baseutil::redisUtil {

namespace {

using typeUtil::AnyValue;
using Clock = std::chrono::steady_clock;

// Default bound on both the dial and a caller's wait for a free connection; Open replaces it only
// when DialConnectTimeout is above 0.
constexpr std::chrono::seconds kDefaultDialTimeout{5};

// Truncates to whole microseconds and splits them; e.g. 1.5 s is 1500000 us, giving {1, 500000}.
timeval toTimeval(std::chrono::nanoseconds d) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  return timeval{static_cast<time_t>(us / 1'000'000), static_cast<suseconds_t>(us % 1'000'000)};
}

// Recursive conversion: nil and any other reply type become the empty value, and an error reply
// inside an array becomes its text, because only fromReply treats an error as a failure.
AnyValue toAnyValue(const redisReply* r) {
  switch (r->type) {
    case REDIS_REPLY_INTEGER: return AnyValue(static_cast<std::int64_t>(r->integer));
    case REDIS_REPLY_STRING:
    case REDIS_REPLY_STATUS:
    case REDIS_REPLY_ERROR: return AnyValue(std::string(r->str, r->len));
    case REDIS_REPLY_ARRAY: {
      typeUtil::List items;
      items.reserve(r->elements);
      for (std::size_t i = 0; i < r->elements; ++i) items.push_back(toAnyValue(r->element[i]));
      return AnyValue(std::move(items));
    }
    default: return AnyValue();
  }
}

// Only a top-level error reply becomes a failure, and its text is prefixed "redis: ".
Expected<AnyValue> fromReply(const redisReply* r) {
  if (r->type == REDIS_REPLY_ERROR) return Fail("redis: " + std::string(r->str, r->len));
  return toAnyValue(r);
}

// A write to a connection the server has closed raises SIGPIPE, which would
// end the process (the client libraries write with plain write(2)). A
// process that opens a pool has it ignored, as servers usually do, unless a
// handler of its own is installed.
void ignoreSigpipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction now {};
    // Only the default disposition is replaced, so a handler or SIG_IGN the process set itself
    // stays; call_once makes the check happen once per process.
    if (sigaction(SIGPIPE, nullptr, &now) == 0 && now.sa_handler == SIG_DFL) signal(SIGPIPE, SIG_IGN);
  });
}

// Frees a reply tree once it has been converted into an AnyValue.
struct ReplyFree {
  void operator()(void* r) const { freeReplyObject(r); }
};

}  // namespace

// One hiredis connection. Destroying it closes the socket, so the pool closes a connection by
// dropping its unique_ptr, and it does so with its lock released.
struct Conn {
  redisContext* ctx = nullptr;
  Clock::time_point idleSince;
  // Set after a failed append, write or read; release then closes the connection instead of
  // keeping it.
  bool broken = false;

  ~Conn() {
    if (ctx) redisFree(ctx);
  }

  // Uses the text hiredis leaves in errstr, or a generic text when there is no context or errstr
  // is empty.
  std::string why(std::string_view what) const {
    return "redis: " + std::string(what) + ": " + (ctx && ctx->errstr[0] ? ctx->errstr : "connection failed");
  }

  // A poll with zero timeout. An idle connection should have nothing to read, so readable data or
  // a hang-up from a server that closed it returns false, and the connection is not reused.
  bool looksAlive() const {
    pollfd p{ctx->fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
  }

  // Sends `commands` in one write and reads one reply for each. `unsent`
  // tells whether the failure came before the server could have read a
  // whole command.
  Expected<std::vector<Expected<AnyValue>>> roundTrip(std::span<const Command> commands, bool& unsent) {
    // Only a write failure sets it. Failures while building commands or reading replies leave it
    // false, so run resends only after a write failure.
    unsent = false;
    std::vector<const char*> argv;
    std::vector<std::size_t> lens;
    for (const Command& c : commands) {
      if (c.empty()) return Fail("redis: empty command");
      argv.clear();
      lens.clear();
      for (std::string_view a : c) {
        argv.push_back(a.data());
        lens.push_back(a.size());
      }
      // Commands are only buffered in the context here; nothing reaches the socket until
      // redisBufferWrite runs.
      if (redisAppendCommandArgv(ctx, static_cast<int>(argv.size()), argv.data(), lens.data()) != REDIS_OK) {
        broken = true;
        return Fail(why("building the command"));
      }
    }
    // redisBufferWrite may write only part of the buffer per call, so it loops until done is set;
    // each write is bounded by the time-out set in dial.
    int done = 0;
    while (!done) {
      if (redisBufferWrite(ctx, &done) != REDIS_OK) {
        broken = true;
        unsent = true;
        return Fail(why("sending"));
      }
    }
    std::vector<Expected<AnyValue>> out;
    out.reserve(commands.size());
    // Replies arrive in command order, one per command. A failed read leaves the later replies
    // unread, so the connection is marked broken and is not reused.
    for (std::size_t i = 0; i < commands.size(); ++i) {
      void* raw = nullptr;
      if (redisGetReply(ctx, &raw) != REDIS_OK || !raw) {
        broken = true;
        return Fail(why("reading the reply"));
      }
      std::unique_ptr<void, ReplyFree> reply(raw);
      out.push_back(fromReply(static_cast<redisReply*>(raw)));
    }
    return out;
  }
};

// The pool's shared state. Deriving from PoolCounters lets PoolWait and Snapshot work on the
// counters directly; all of it is read and written under mu.
struct Pool::Core : poolUtil::PoolCounters {
  RedisConfig config;
  std::string host;
  int port = 6379;
  std::chrono::nanoseconds dialTimeout{kDefaultDialTimeout};

  mutable std::mutex mu;
  // Notified when a connection is released or a dial fails, to wake callers waiting for a slot.
  std::condition_variable freed;
  std::vector<std::unique_ptr<Conn>> idle;  // the most recently used last

  // Runs without the lock. It connects, sets the per-reply time-out, then sends AUTH and SELECT
  // when they are configured; on any failure the half-made connection is dropped.
  Expected<std::unique_ptr<Conn>> dial() {
    auto c = std::make_unique<Conn>();
    c->ctx = redisConnectWithTimeout(host.c_str(), port, toTimeval(dialTimeout));
    const std::string where = host + ":" + std::to_string(port);
    if (!c->ctx || c->ctx->err) return Fail(c->why("cannot connect to " + where));
    if (redisSetTimeout(c->ctx, toTimeval(Pool::CommandTimeout)) != REDIS_OK) {
      return Fail(c->why("cannot set the time-out on " + where));
    }
    bool unsent = false;
    // An error reply to AUTH is the failure of the entry, not of the whole call, so both levels
    // are checked; SELECT below works the same way.
    if (!config.Password.empty()) {
      std::vector<Command> auth{{"AUTH", config.Password}};
      auto r = c->roundTrip(auth, unsent);
      if (!r) return Unexpected(r.error());
      if (!(*r)[0]) return Fail("redis: AUTH refused by " + where + ": " + (*r)[0].error().Message);
    }
    if (config.Database != 0) {
      std::string db = std::to_string(config.Database);
      std::vector<Command> select{{"SELECT", db}};
      auto r = c->roundTrip(select, unsent);
      if (!r) return Unexpected(r.error());
      if (!(*r)[0]) return Fail("redis: SELECT " + db + " refused by " + where + ": " + (*r)[0].error().Message);
    }
    return c;
  }

  // An IdleTimeout of 0 or less turns expiry off. E.g. with 200 ms, a connection idle for 250 ms
  // has expired.
  bool expired(const Conn& c, Clock::time_point now) const {
    return config.IdleTimeout.count() > 0 && now - c.idleSince > config.IdleTimeout;
  }

  // Returns a connection already counted in open and inUse. With fresh set (the retry), a popped
  // idle connection is closed instead of reused, and the call goes on to dial a new one.
  Expected<std::unique_ptr<Conn>> acquire(bool fresh) {
    std::unique_lock lock(mu);
    poolUtil::PoolWait wait(*this);
    // The deadline starts from the moment the lock was taken, so the wait for a slot has the same
    // bound as a dial.
    const auto deadline = wait.Start() + dialTimeout;
    while (true) {
      while (!idle.empty()) {
        std::unique_ptr<Conn> c = std::move(idle.back());
        idle.pop_back();
        // Takes the newest connection first. It is used only if it has not expired and still looks
        // alive.
        if (!fresh && !expired(*c, Clock::now()) && c->looksAlive()) {
          ++inUse;
          wait.Served();
          return c;
        }
        --open;
        ++discarded;
        // Closes the socket unlocked so other callers are not held up; the loop then reads idle
        // again, since it may have changed meanwhile.
        lock.unlock();
        c.reset();
        lock.lock();
        if (fresh) break;
      }
      // The slot is claimed under the lock before dialling, so concurrent callers cannot go past
      // MaxActive. E.g. MaxActive 2 with open 1 lets exactly one more caller dial.
      if (config.MaxActive <= 0 || open < config.MaxActive) {
        ++open;
        ++inUse;
        // Called before the dial, so WaitTime does not include the connect time.
        wait.Served();
        lock.unlock();
        auto c = dial();
        // Gives the slot back and wakes one waiter, which may then dial itself.
        if (!c) {
          lock.lock();
          --open;
          --inUse;
          freed.notify_one();
        }
        return c;
      }
      wait.Waiting();
      // A time-out fails the call only if no idle connection or free slot appeared. Otherwise the
      // loop goes round again and takes it.
      if (freed.wait_until(lock, deadline) == std::cv_status::timeout && idle.empty() && open >= config.MaxActive) {
        wait.TimedOut();
        return Fail("redis: all " + std::to_string(config.MaxActive) + " connections (MaxActive) stayed in use for " +
                    std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(dialTimeout).count()) + " ms");
      }
    }
  }

  // Takes back a connection handed out by acquire and frees its inUse slot.
  void release(std::unique_ptr<Conn> c) {
    std::unique_lock lock(mu);
    --inUse;
    // Idle connections that outlived IdleTimeout are closed here too, so
    // that a quiet pool does not hold them.
    const auto now = Clock::now();
    std::vector<std::unique_ptr<Conn>> stale;
    // idle is ordered oldest first, so the expired connections form a prefix and the scan stops at
    // the first one that has not expired.
    for (auto it = idle.begin(); it != idle.end() && expired(**it, now);) {
      stale.push_back(std::move(*it));
      it = idle.erase(it);
    }
    open -= static_cast<std::int64_t>(stale.size());
    discarded += static_cast<std::int64_t>(stale.size());
    // A broken connection is closed and counted as discarded. One closed only because MaxIdle
    // connections are already kept is not counted. With MaxIdle 0, every connection is closed
    // after its call.
    if (c->broken || static_cast<std::int64_t>(idle.size()) >= config.MaxIdle) {
      --open;
      if (c->broken) ++discarded;
      stale.push_back(std::move(c));
    } else {
      c->idleSince = now;
      idle.push_back(std::move(c));
    }
    // notify_all, because both a returned idle connection and a freed slot can serve a waiter.
    freed.notify_all();
    lock.unlock();
    stale.clear();  // closed outside the lock
  }

  // At most two attempts. The second happens only when the first failed while writing; a failure
  // while reading is returned as it is.
  Expected<std::vector<Expected<AnyValue>>> run(std::span<const Command> commands) {
    for (int attempt = 0;; ++attempt) {
      // The retry asks for a fresh connection, so it does not reuse an idle one that may have died
      // the same way.
      auto c = acquire(attempt > 0);
      if (!c) return Unexpected(c.error());
      bool unsent = false;
      auto r = (*c)->roundTrip(commands, unsent);
      // Released before the retry, so a broken connection is closed and its slot is free for the
      // next acquire.
      release(std::move(*c));
      if (!r && unsent && attempt == 0) continue;
      return r;
    }
  }
};

// Only checks the settings and the address; no connection is made until the first call.
Expected<std::shared_ptr<Pool>> Pool::Open(const RedisConfig& config) {
  ignoreSigpipe();
  auto core = std::make_shared<Core>();
  core->config = config;
  if (config.MaxIdle < 0) core->config.MaxIdle = 0;
  // Keeps MaxIdle within 0 and MaxActive when MaxActive is set. E.g. MaxIdle 10 with MaxActive 4
  // keeps at most 4.
  if (config.MaxActive > 0) core->config.MaxIdle = std::min(core->config.MaxIdle, config.MaxActive);
  if (config.DialConnectTimeout.count() > 0) core->dialTimeout = config.DialConnectTimeout;
  std::string_view addr = config.ConnectionString;
  // The error message quotes at most the first 64 bytes of the address.
  auto bad = [&](std::string_view why) {
    return Fail("bad redis address \"" + std::string(addr.substr(0, 64)) + "\": " + std::string(why) +
                " (expected host:port)");
  };
  std::string_view portText;
  // E.g. "[::1]:6379" gives the host ::1 and the port text 6379.
  if (!addr.empty() && addr.front() == '[') {
    auto close = addr.find("]:");
    if (close == std::string_view::npos) return bad("an IPv6 address is written [address]:port");
    core->host = std::string(addr.substr(1, close - 1));
    portText = addr.substr(close + 2);
  } else {
    auto colon = addr.rfind(':');
    if (colon == std::string_view::npos) return bad("no port");
    // A second colon without brackets is refused; e.g. "::1:6379".
    if (addr.find(':') != colon) return bad("an IPv6 address is written [address]:port");
    core->host = std::string(addr.substr(0, colon));
    portText = addr.substr(colon + 1);
  }
  if (core->host.empty()) return bad("no host");
  int port = 0;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // from_chars must use up the whole text, so "6379x" is refused; "70000" parses but is out of
  // range.
  if (portText.empty() || ec != std::errc() || end != portText.data() + portText.size() || port < 1 || port > 65535) {
    return bad("the port is not a number from 1 to 65535");
  }
  core->port = port;
  // The constructor is private, so the pool is made with new rather than make_shared.
  return std::shared_ptr<Pool>(new Pool(std::move(core)));
}

// Idle connections are moved out under the lock. The vector is declared before the lock_guard, so
// it is destroyed after mu is released, and the sockets close unlocked.
Pool::~Pool() {
  std::vector<std::unique_ptr<Conn>> idle;
  std::lock_guard lock(core_->mu);
  idle.swap(core_->idle);
  core_->open -= static_cast<std::int64_t>(idle.size());
}

Expected<AnyValue> Pool::Do(std::span<const std::string_view> command) {
  // Copied into a one-command list so Do uses the same run as Pipeline; the views still point at
  // the caller's bytes.
  Command c(command.begin(), command.end());
  auto r = core_->run(std::span<const Command>(&c, 1));
  if (!r) return Unexpected(r.error());
  return std::move((*r)[0]);
}

Expected<std::vector<Expected<AnyValue>>> Pool::Pipeline(std::span<const Command> commands) {
  // An empty batch returns at once without taking a connection.
  if (commands.empty()) return std::vector<Expected<AnyValue>>{};
  return core_->run(commands);
}

// Idle comes from the length of the list; the counters keep no idle count of their own.
PoolStats Pool::Stats() const {
  std::lock_guard lock(core_->mu);
  return core_->Snapshot(static_cast<std::int64_t>(core_->idle.size()));
}

const RedisConfig& Pool::Config() const { return core_->config; }

}  // namespace keel::baseutil::redisUtil
