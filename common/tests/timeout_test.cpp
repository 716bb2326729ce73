#include "common/timeout.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "common/channel.hpp"
#include "common/spawn.hpp"
#include "support/async_run.hpp"

using namespace std::chrono_literals;
using boost::asio::awaitable;
using qz::test::run_async;
using qz::test::sleep_for;
using qz::test::value_after;

namespace {

TEST(WithTimeout, GivesTheValueOrNothing) {
  run_async([]() -> awaitable<void> {
    EXPECT_EQ(co_await qz::with_timeout(value_after(1ms, 7), 5s), 7);
    EXPECT_EQ(co_await qz::with_timeout(value_after(5s, 7), 10ms), std::nullopt);
    EXPECT_TRUE(co_await qz::with_timeout(sleep_for(1ms), 5s));
    EXPECT_FALSE(co_await qz::with_timeout(sleep_for(5s), 10ms));
  });
}

TEST(WithTimeout, RethrowsTheTasksOwnFailure) {
  run_async([]() -> awaitable<void> {
    auto failing = []() -> awaitable<int> {
      co_await sleep_for(1ms);
      throw std::runtime_error("task failed");
    };
    bool thrown = false;
    try {
      co_await qz::with_timeout(failing(), 5s);
    } catch (const std::runtime_error& e) {
      thrown = std::string(e.what()) == "task failed";
    }
    EXPECT_TRUE(thrown);
  });
}

TEST(WithTimeout, AValueFinishedAfterTheLimitIsNotThrownAway) {
  // The task ignores the cancellation and still produces its value.
  run_async([]() -> awaitable<void> {
    auto stubborn = []() -> awaitable<int> {
      try {
        co_await sleep_for(5s);
      } catch (const boost::system::system_error&) {
      }
      co_return 9;
    };
    EXPECT_EQ(co_await qz::with_timeout(stubborn(), 10ms), 9);
  });
}

// Receives race against short time limits on 8 threads: a value is either
// received or left in the channel, never lost between the two.
constexpr int kValues = 3000;

TEST(WithTimeout, RacingReceivesLoseNoValue) {
  run_async(
      []() -> awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        auto [tx, rx] = qz::make_channel<int>(4);
        qz::spawn(ex, [](qz::Sender<int> tx) -> awaitable<void> {
          for (int i = 0; i < kValues; ++i) {
            EXPECT_TRUE(co_await tx.send(i));
            if (i % 7 == 0) co_await sleep_for(std::chrono::microseconds(300));
          }
        }(std::move(tx)));
        int expected = 0;
        int timeouts = 0;
        while (true) {
          auto got = co_await qz::with_timeout(rx.recv(), std::chrono::microseconds(200));
          if (!got) {
            ++timeouts;
            continue;
          }
          if (!*got) break;  // closed
          EXPECT_EQ(**got, expected);
          expected = **got + 1;
        }
        EXPECT_EQ(expected, kValues);
        std::printf("timeouts while receiving: %d\n", timeouts);
      },
      {.threads = 8, .limit = 60s});
}

// A limit nested in another that runs out at about the same time, on 8
// threads: the outer limit passes while its task waits for the inner race
// on another strand, and the inner call is cancelled with it. Each call
// gives a value or nothing; nothing throws out of the outer call (an
// "Operation canceled" did before) and nothing touches freed memory (the
// server crashed this way after a pause).
TEST(WithTimeout, NestedLimitsEndingTogether) {
  run_async(
      []() -> awaitable<void> {
        int values = 0, nothing = 0;
        for (int i = 0; i < 2000; ++i) {
          auto inner = [](int i) -> awaitable<int> {
            auto v = co_await qz::with_timeout(value_after(std::chrono::microseconds(100 + i % 300), i),
                                               std::chrono::microseconds(150 + i % 200));
            co_return v.value_or(-1);
          };
          auto got = co_await qz::with_timeout(inner(i), std::chrono::microseconds(100 + (i * 7) % 300));
          got ? ++values : ++nothing;
        }
        EXPECT_EQ(values + nothing, 2000);
      },
      {.threads = 8, .limit = 60s});
}

// The outer limit is kept although the inner one is longer.
TEST(WithTimeout, AnEnclosingLimitCancelsALongerInnerOne) {
  run_async([]() -> awaitable<void> {
    auto inner = []() -> awaitable<std::optional<int>> { co_return co_await qz::with_timeout(value_after(5s, 7), 5s); };
    EXPECT_EQ(co_await qz::with_timeout(inner(), 10ms), std::nullopt);
  });
}

}  // namespace
