/*
 * Tests bounded and unbounded channels: order, closing from either end, refused values,
 * cancellation and use from many threads. Closing is driven by lifetime, so tests move an endpoint
 * into a short inner block, or into a task's parameter, to end it at a chosen point. Tests that
 * need a parked task yield a few rounds before they act. The threaded tests spawn detached tasks
 * and drop the test's own sender, so that the receiving loop can end.
 */
#include "common/channel.hpp"

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "common/reply.hpp"
#include "common/spawn.hpp"
#include "common/timeout.hpp"
#include "support/async_run.hpp"

using namespace std::chrono_literals;
using boost::asio::awaitable;
using qz::test::run_async;
using qz::test::yield;

namespace {

using Box = std::unique_ptr<int>;  // move-only, and shows whether a value came back intact

Box box(int v) { return std::make_unique<int>(v); }

TEST(Channel, DeliversInOrderAndClosesOnlyAfterDrain) {
  run_async([]() -> awaitable<void> {
    auto [tx, rx] = qz::make_channel<int>(3);
    auto ex = co_await boost::asio::this_coro::executor;
    // The producer sends more than fits and then goes away; everything it
    // sent must still arrive, in order, before "closed".
    qz::spawn(ex, [](qz::Sender<int> tx) -> awaitable<void> {
      // This task owns the only sender, as `tx` was moved in. Its end closes the channel, which is
      // what stops the receiving loop below.
      for (int i = 0; i < 10; ++i) EXPECT_TRUE(co_await tx.send(i));
    }(std::move(tx)));
    co_await yield(5);  // the producer is now parked on a full queue
    std::vector<int> got;
    while (auto v = co_await rx.recv()) got.push_back(*v);
    EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(co_await rx.recv(), std::nullopt) << "closed stays closed";
  });
}

// Nothing here is awaited, so the test needs no executor. Box is move-only: a refused value would
// be lost if the error did not carry it back.
TEST(Channel, TrySendReportsFullAndClosedAndHandsTheValueBack) {
  auto [tx, rx] = qz::make_channel<Box>(1);
  EXPECT_TRUE(tx.try_send(box(1)));
  auto full = tx.try_send(box(2));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().reason, qz::TrySendFailure::full);
  EXPECT_EQ(*full.error().value, 2);

  { auto gone = std::move(rx); }
  // The one-place queue was full when the receiver went, yet the reason must now be closed.
  // Callers rely on the difference: full is worth a retry, closed is not.
  auto closed = tx.try_send(box(3));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().reason, qz::TrySendFailure::closed);
  EXPECT_EQ(*closed.error().value, 3);
}

TEST(Channel, EveryCopyOfTheSenderKeepsTheChannelOpen) {
  run_async([]() -> awaitable<void> {
    auto [tx, rx] = qz::make_channel<int>(4);
    auto copy = tx;
    auto moved = std::move(tx);  // a moved-from sender no longer counts
    { auto drop = std::move(moved); }
    // `tx` and its moved-to successor are gone, and the copy alone must keep the channel open.
    EXPECT_TRUE(copy.try_send(7));
    EXPECT_EQ(co_await rx.recv(), 7);

    // The receiver is parked when the last sender goes away.
    auto ex = co_await boost::asio::this_coro::executor;
    // The five yields let the test park in recv first, so the close has to wake a waiting receiver
    // rather than be found by a later call.
    qz::spawn(ex, []([[maybe_unused]] qz::Sender<int> last) -> awaitable<void> {
      co_await yield(5);
      co_return;  // `last` is destroyed here
    }(std::move(copy)));
    EXPECT_EQ(co_await rx.recv(), std::nullopt);
  });
}

TEST(Channel, SendFailsWithTheValueOnceTheReceiverIsGone) {
  run_async([]() -> awaitable<void> {
    auto [tx, rx] = qz::make_channel<Box>(2);
    { auto gone = std::move(rx); }
    auto r = co_await tx.send(box(5));
    EXPECT_FALSE(r);
    // A plain if instead of ASSERT_FALSE: the ASSERT macros contain a return statement, which a
    // coroutine does not allow.
    if (!r) {
      EXPECT_EQ(*r.error().value, 5);
    }
  });
}

TEST(Channel, SenderWaitingForRoomIsWokenWhenTheReceiverGoesAway) {
  run_async([]() -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto ch = qz::make_channel<Box>(1);
    // Held by pointer so that reset() below can destroy the receiver at an exact point while the
    // sender is parked.
    auto rx = std::make_unique<qz::Receiver<Box>>(std::move(ch.receiver));
    // Fills the only place, so the send in the task has to wait.
    EXPECT_TRUE(ch.sender.try_send(box(1)));

    // An empty optional means that no value came back, which tells a send that succeeded from one
    // that was refused with its value.
    auto outcome = std::make_shared<std::optional<int>>();  // the value handed back
    auto sender_done = std::make_shared<bool>(false);
    qz::spawn(ex, [](qz::Sender<Box> tx, std::shared_ptr<std::optional<int>> outcome,
                     std::shared_ptr<bool> done) -> awaitable<void> {
      auto r = co_await tx.send(box(2));
      if (!r) *outcome = *r.error().value;
      *done = true;
    }(ch.sender, outcome, sender_done));

    co_await yield(5);
    EXPECT_FALSE(*sender_done) << "the sender must be waiting for room";
    rx.reset();
    // Gives the woken sender time to resume and store its outcome before the checks.
    co_await yield(5);
    EXPECT_TRUE(*sender_done);
    EXPECT_EQ(*outcome, 2);
  });
}

TEST(Channel, QueuedValuesAreDestroyedWhenTheReceiverGoes) {
  // A request queued with its reply slot tells the requester "dropped" when
  // nobody will ever read it.
  run_async([]() -> awaitable<void> {
    auto [tx, rx] = qz::make_channel<qz::ReplySender<int>>(4);
    auto [reply_tx, reply_rx] = qz::reply_channel<int>();
    EXPECT_TRUE(tx.try_send(std::move(reply_tx)));
    { auto gone = std::move(rx); }
    // The reply sender lives inside the queue now, so this ends only if destroying the receiver
    // also destroys the queued values. If they stayed until the last sender went, the wait would
    // hang, as `tx` is still alive.
    EXPECT_EQ(co_await reply_rx.recv(), std::nullopt);
  });
}

TEST(Channel, UnboundedSendNeverWaits) {
  run_async([]() -> awaitable<void> {
    auto [tx, rx] = qz::make_unbounded_channel<int>();
    // Nothing is received during the loop, and send gives its result without co_await, so all
    // 10000 values must be queued at once.
    for (int i = 0; i < 10000; ++i) EXPECT_TRUE(tx.send(i));
    auto copy = tx;
    { auto drop = std::move(tx); }
    EXPECT_TRUE(copy.send(10000));
    { auto drop = std::move(copy); }
    int expected = 0;
    while (auto v = co_await rx.recv()) EXPECT_EQ(*v, expected++);
    // 0 to 9999 from the loop and 10000 from the copy make 10001 values; the last one also shows
    // that the channel outlived the first sender.
    EXPECT_EQ(expected, 10001);
  });

  // The refusal path needs no executor, so it runs outside run_async, with a move-only value to
  // show that it is handed back.
  auto [tx, rx] = qz::make_unbounded_channel<Box>();
  { auto gone = std::move(rx); }
  auto r = tx.send(box(3));
  ASSERT_FALSE(r);
  EXPECT_EQ(*r.error().value, 3);
}

TEST(Channel, CancelledReceiveTakesNothing) {
  run_async([]() -> awaitable<void> {
    auto [tx, rx] = qz::make_channel<int>(2);
    EXPECT_EQ(co_await qz::with_timeout(rx.recv(), 20ms), std::nullopt);
    // If the abandoned receive were still registered, it could swallow this value and the next
    // recv would wait for ever.
    EXPECT_TRUE(tx.try_send(1));
    EXPECT_EQ(co_await rx.recv(), 1);
  });
}

TEST(Channel, CancelledSendLeavesTheQueueAsItWas) {
  run_async([]() -> awaitable<void> {
    auto [tx, rx] = qz::make_channel<int>(1);
    EXPECT_TRUE(tx.try_send(1));
    // The queue of one is full and nobody receives meanwhile, so only the 20 ms limit can end this
    // send.
    auto r = co_await qz::with_timeout(tx.send(2), 20ms);
    EXPECT_FALSE(r.has_value()) << "the send had no room and timed out";
    EXPECT_EQ(co_await rx.recv(), 1);
    // Had the cancelled send stayed queued, its value would have taken the
    // place just freed.
    EXPECT_TRUE(tx.try_send(3));
    EXPECT_EQ(co_await rx.recv(), 3);
  });
}

// Many senders on 8 threads, one receiver, a small queue: every message
// arrives exactly once, each sender's messages in order, and everything ends.
TEST(Channel, ManySendersOnManyThreadsLoseNothing) {
  constexpr int kSenders = 32;
  constexpr int kPerSender = 2000;
  run_async(
      []() -> awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        // Eight places for 32 senders keep the queue full much of the time, so that waiting,
        // waking and refusal are all exercised.
        auto [tx, rx] = qz::make_channel<std::pair<int, int>>(8);
        for (int s = 0; s < kSenders; ++s) {
          qz::spawn(ex, [](qz::Sender<std::pair<int, int>> tx, int s) -> awaitable<void> {
            for (int i = 0; i < kPerSender; ++i) {
              // i = 0, 3, 6, ... take the waiting send and the others try_send, so one sender's
              // order must hold across both paths.
              if (i % 3 == 0) {
                EXPECT_TRUE(co_await tx.send({s, i}));
              } else {
                // Mix in the non-waiting path.
                std::pair<int, int> v{s, i};
                while (true) {
                  // `v` is passed without a move, so it is intact for the next attempt after a
                  // refusal.
                  auto r = tx.try_send(v);
                  if (r) break;
                  // The receiver lives until the senders are done, so closed would be an error
                  // here.
                  EXPECT_EQ(r.error().reason, qz::TrySendFailure::full);
                  // Gives up the thread between attempts, so that the receiver can make room
                  // instead of being starved by a busy loop.
                  co_await yield();
                }
              }
            }
          }(tx, s));
        }
        { auto drop = std::move(tx); }
        std::map<int, int> next;  // sender -> next expected sequence number
        long total = 0;
        // Ends once every sender task has finished and the queue is drained; the test's own sender
        // had to be dropped above, or this loop would wait for ever.
        while (auto m = co_await rx.recv()) {
          auto [s, i] = *m;
          // A sender not seen before starts at 0, as the map creates missing entries with that
          // value. After 0 and 1 the next must be 2: a 1 would be a duplicate, a 3 a lost or
          // overtaken message.
          EXPECT_EQ(i, next[s]) << "sender " << s << " out of order";
          next[s] = i + 1;
          ++total;
        }
        // 32 * 2000 = 64000. The sequence check cannot see messages missing at a sender's end; the
        // count can.
        EXPECT_EQ(total, long{kSenders} * kPerSender);
      },
      {.threads = 8, .limit = 60s});
}

// Requests with reply slots across threads: every requester gets its answer.
TEST(Channel, RequestsWithRepliesAcrossThreads) {
  struct Request {
    int n;
    qz::ReplySender<int> reply;
  };
  run_async(
      []() -> awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        auto [tx, rx] = qz::make_channel<Request>(4);
        qz::spawn(ex, [](qz::Receiver<Request> rx) -> awaitable<void> {
          while (auto req = co_await rx.recv()) EXPECT_TRUE(req->reply.send(req->n * 2));
        }(std::move(rx)));
        // Atomic because the 16 client tasks raise it from several threads without a lock.
        auto answered = std::make_shared<std::atomic<int>>(0);
        std::vector<qz::ReplyReceiver<bool>> done;
        for (int c = 0; c < 16; ++c) {
          auto [done_tx, done_rx] = qz::reply_channel<bool>();
          done.push_back(std::move(done_rx));
          qz::spawn(ex, [](qz::Sender<Request> tx, int c, std::shared_ptr<std::atomic<int>> answered,
                           qz::ReplySender<bool> finished) -> awaitable<void> {
            for (int i = 0; i < 200; ++i) {
              auto [reply_tx, reply_rx] = qz::reply_channel<int>();
              // Unique for each request, as i stays below 1000: c = 3, i = 7 gives 3007 and must
              // be answered with 6014. A reply sent to the wrong requester would therefore show.
              int n = c * 1000 + i;
              Request request{n, std::move(reply_tx)};  // not inside the co_await: GCC 12
              EXPECT_TRUE(co_await tx.send(std::move(request)));
              EXPECT_EQ(co_await reply_rx.recv(), n * 2);
              ++*answered;
            }
            (void)finished.send(true);
          }(tx, c, answered, std::move(done_tx)));
        }
        { auto drop = std::move(tx); }
        // Waits for all clients before the total is read; a client that failed midway gives
        // std::nullopt instead of true.
        for (auto& d : done) EXPECT_EQ(co_await d.recv(), true);
        EXPECT_EQ(answered->load(), 16 * 200);
      },
      {.threads = 8, .limit = 60s});
}

}  // namespace
