#include "common/run_on.hpp"

#include <chrono>

#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "common/timeout.hpp"
#include "support/async_run.hpp"

using namespace std::chrono_literals;
using boost::asio::awaitable;
using qz::test::run_async;
using qz::test::value_after;

namespace {

awaitable<int> on_own_strand(std::chrono::steady_clock::duration d, int v) {
  auto strand = boost::asio::make_strand(co_await boost::asio::this_coro::executor);
  co_return co_await qz::run_on(strand, value_after(d, v));
}

TEST(RunOn, GivesTheValueAndPassesTheCallersCancellationOn) {
  run_async([]() -> awaitable<void> {
    EXPECT_EQ(co_await on_own_strand(1ms, 7), 7);
    // Cancelled by the enclosing limit: the task's wait ends at once
    // instead of giving its value after five seconds.
    EXPECT_EQ(co_await qz::with_timeout(on_own_strand(5s, 7), 10ms), std::nullopt);
  });
}

// The caller's cancellation arriving just as the task ends, 3000 times on
// 8 threads: the forwarding must not touch the ended task (it crashed the
// server under load when done with co_spawn's own forwarding).
TEST(RunOn, CancellationAsTheTaskEnds) {
  run_async(
      []() -> awaitable<void> {
        int values = 0, cancelled = 0;
        for (int i = 0; i < 3000; ++i) {
          auto got = co_await qz::with_timeout(on_own_strand(std::chrono::microseconds(100 + i % 200), i),
                                               std::chrono::microseconds(100 + (i * 7) % 200));
          if (got) {
            EXPECT_EQ(*got, i);
            ++values;
          } else {
            ++cancelled;
          }
        }
        EXPECT_EQ(values + cancelled, 3000);
      },
      {.threads = 8, .limit = 60s});
}

}  // namespace
