/*
 * Exercises the one-shot reply channel, whose sender gives one answer and whose receiver waits for
 * it in a coroutine. The table crosses answered or dropped with before or during the wait, since a
 * settled channel and a parked receiver need different handling. The other tests cover a receiver
 * that is gone and a wait that is cut short. Move-only values are used in most places, so any copy
 * inside the channel would fail to compile.
 */
#include "common/reply.hpp"

#include <chrono>
#include <memory>
#include <ostream>

#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "common/spawn.hpp"
#include "common/timeout.hpp"
#include "support/async_run.hpp"

using namespace std::chrono_literals;
using boost::asio::awaitable;
using qz::test::run_async;
using qz::test::yield;

namespace {

// How the receiving side learns the outcome, for an answer or a drop that
// happens before it waits (ready) and after it started waiting (parked).
struct Case {
  const char* name;
  bool answer;        // true: the sender answers 42; false: it is dropped
  bool receiver_first;  // true: the receiver is parked before the outcome
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ReplyOutcome : public testing::TestWithParam<Case> {};

TEST_P(ReplyOutcome, ReceiverTellsAnswerFromDrop) {
  const Case c = GetParam();
  // The lambda's capture is read after suspensions; that works because run_async keeps the closure
  // until its threads have been joined.
  run_async([c]() -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto [tx, rx] = qz::reply_channel<std::unique_ptr<int>>();
    // The sender is taken by value, so it lives in the coroutine frame and is destroyed when the
    // coroutine ends; in the drop cases that destruction is the event under test.
    auto settle = [](qz::ReplySender<std::unique_ptr<int>> tx, bool answer, bool wait) -> awaitable<void> {
      if (wait) co_await yield(5);
      if (answer) {
        EXPECT_TRUE(tx.send(std::make_unique<int>(42)));
      }
      // otherwise tx is destroyed unanswered here
    };
    qz::spawn(ex, settle(std::move(tx), c.answer, c.receiver_first));
    // Exactly one side yields. run_async uses a single thread by default, so five rounds give the
    // other side time to settle, or to park in recv(), first.
    if (!c.receiver_first) co_await yield(5);
    auto got = co_await rx.recv();
    if (c.answer) {
      // Tests in turn that an answer came, that its pointer is not null, and that it points to 42.
      EXPECT_TRUE(got && *got && **got == 42);
    } else {
      EXPECT_FALSE(got.has_value());
    }
    EXPECT_FALSE((co_await rx.recv()).has_value()) << "the answer is handed out once";
  });
}

INSTANTIATE_TEST_SUITE_P(All, ReplyOutcome,
                         testing::Values(Case{"AnsweredBeforeWait", true, false},
                                         Case{"AnsweredWhileWaiting", true, true},
                                         Case{"DroppedBeforeWait", false, false},
                                         Case{"DroppedWhileWaiting", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Reply, AnswerToAGoneReceiverComesBack) {
  auto [tx, rx] = qz::reply_channel<std::unique_ptr<int>>();
  { auto gone = std::move(rx); }
  // Needs no io_context, since the outcome is known at once: the failed send hands the value back
  // in its error, so the caller keeps ownership of the 7.
  auto r = tx.send(std::make_unique<int>(7));
  ASSERT_FALSE(r);
  EXPECT_EQ(*r.error().value, 7);
  EXPECT_FALSE(tx) << "the sender is spent";
}

TEST(Reply, AnswerAfterATimedOutWaitIsStillThere) {
  run_async([]() -> awaitable<void> {
    auto [tx, rx] = qz::reply_channel<int>();
    // tx is still alive in this frame, so only the 20 ms limit can end the wait. Cancelling recv()
    // must leave the channel usable for the send and second recv() below.
    EXPECT_EQ(co_await qz::with_timeout(rx.recv(), 20ms), std::nullopt);
    EXPECT_TRUE(tx.send(5));
    EXPECT_EQ(co_await rx.recv(), 5);
  });
}

}  // namespace
