#include "common/webServer/internal/runners.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

namespace keel::common::webServer::internal {
namespace {

using namespace std::chrono_literals;

// What a server owns of its runners: the io_context kept busy (as the
// acceptor keeps it) and the runners on it. Runners left inside a handler
// keep it alive through the shared_ptr handed to start().
struct Owner {
  Owner(std::size_t first, std::size_t max) : runners(ioc, first, max) {}
  net::io_context ioc;
  net::executor_work_guard<net::io_context::executor_type> work{ioc.get_executor()};
  Runners runners;
};

// Posts a handler that marks its runner busy until `release` is ready, and
// returns a future that becomes ready once the handler has started.
std::future<void> postBlockedHandler(Owner& owner, std::shared_future<void> release) {
  auto started = std::make_shared<std::promise<void>>();
  auto entered = started->get_future();
  net::post(owner.ioc, [started, release] {
    HandlerScope scope;
    started->set_value();
    release.wait();
  });
  return entered;
}

// Polls `done` until it holds or a generous bound passes (runners react
// within a few monitor ticks).
template <class F>
bool eventually(F done) {
  for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return done();
}

TEST(Runners, AddsARunnerWhenEveryRunnerIsStuckInAHandlerUpToTheMaximum) {
  auto owner = std::make_shared<Owner>(1, 3);
  owner->runners.start(owner);
  EXPECT_EQ(owner->runners.count(), 1u);

  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The first runner blocks: a second one comes and runs the next handler.
  auto first = postBlockedHandler(*owner, released);
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
  ASSERT_TRUE(eventually([&] { return owner->runners.count() == 2; }));
  auto second = postBlockedHandler(*owner, released);
  ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
  ASSERT_TRUE(eventually([&] { return owner->runners.count() == 3; }));
  auto third = postBlockedHandler(*owner, released);
  ASSERT_EQ(third.wait_for(10s), std::future_status::ready);
  // Every runner is stuck now, but the maximum is reached.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(owner->runners.count(), 3u);

  release.set_value();
  owner->ioc.stop();
  owner->runners.end(10s);  // joins all three
  EXPECT_EQ(owner->runners.count(), 3u);
}

TEST(Runners, AnIdleRunnerDoesNotCountAsStuck) {
  auto owner = std::make_shared<Owner>(2, 4);
  owner->runners.start(owner);
  std::promise<void> release;
  auto entered = postBlockedHandler(*owner, release.get_future().share());
  ASSERT_EQ(entered.wait_for(10s), std::future_status::ready);
  // One of two runners blocks; the other is free, so none is added.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(owner->runners.count(), 2u);
  release.set_value();
  owner->ioc.stop();
  owner->runners.end(10s);
}

TEST(Runners, TheDeadlineStopsThemAndLeavesABlockedHandlerToFinishAlone) {
  auto owner = std::make_shared<Owner>(1, 1);
  owner->runners.start(owner);
  std::promise<void> release;
  auto entered = postBlockedHandler(*owner, release.get_future().share());
  ASSERT_EQ(entered.wait_for(10s), std::future_status::ready);

  // No runner is free to stop the io_context: the monitor does it at the
  // deadline, and end() returns although the handler still blocks.
  owner->runners.setDeadline(std::chrono::steady_clock::now() + 20ms);
  owner->runners.end(1h);
  EXPECT_TRUE(owner->ioc.stopped());

  // The blocked runner keeps its owner alive until its handler returns.
  std::weak_ptr<Owner> weak = owner;
  owner.reset();
  EXPECT_FALSE(weak.expired());
  release.set_value();
  EXPECT_TRUE(eventually([&] { return weak.expired(); }));
}

}  // namespace
}  // namespace keel::common::webServer::internal
