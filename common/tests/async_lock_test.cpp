/*
 * Tests the order and the exclusion that the asynchronous mutex and reader-writer lock give. The
 * ordering tests start tasks one at a time, yield so that each reaches the lock before the next,
 * and compare a shared trace of grants with the expected order. The threaded tests instead run
 * many tasks on 8 threads, suspend inside the critical section and check plain shared data for
 * damage. Locks and data are held by shared_ptr, because the spawned tasks are detached and keep
 * their own references.
 */
#include "common/async_lock.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <gmock/gmock.h>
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

// The order in which tasks got a lock, written by the tasks themselves.
// Single-threaded runs only.
using Trace = std::shared_ptr<std::vector<std::string>>;

// The test holds the mutex itself while five tasks queue up, so the order of grants is settled
// before the first one happens.
TEST(AsyncMutex, WaitersAreServedInArrivalOrder) {
  run_async([]() -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto mutex = std::make_shared<qz::AsyncMutex>();
    auto trace = std::make_shared<std::vector<std::string>>();
    auto held = co_await mutex->lock();
    EXPECT_FALSE(mutex->try_lock()) << "held";
    for (int i = 0; i < 5; ++i) {
      // State is passed as parameters, not captures: parameters are copied into the coroutine
      // frame, while captures would die with the temporary lambda at the end of this statement.
      qz::spawn(ex, [](std::shared_ptr<qz::AsyncMutex> m, Trace trace, int i) -> awaitable<void> {
        auto g = co_await m->lock();
        trace->push_back(std::to_string(i));
        co_await yield(2);  // others must keep waiting meanwhile
      }(mutex, trace, i));
      co_await yield();  // arrival order 0, 1, 2, ...
    }
    EXPECT_FALSE(mutex->try_lock()) << "no queue-jumping past waiters";
    held.unlock();
    // This request queues as the sixth, so once it is granted all five tasks have written to the
    // trace and it can be compared without further waiting.
    auto last = co_await mutex->lock();
    EXPECT_EQ(*trace, (std::vector<std::string>{"0", "1", "2", "3", "4"}));
  });
}

TEST(AsyncMutex, ExcludesAcrossThreads) {
  // A plain counter changed under the lock with a suspension in between;
  // ThreadSanitizer would flag any overlap.
  run_async(
      []() -> awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        auto mutex = std::make_shared<qz::AsyncMutex>();
        auto counter = std::make_shared<long>(0);
        std::vector<qz::ReplyReceiver<bool>> done;
        // 32 tasks with 200 rounds each must bring the counter to 6400.
        for (int t = 0; t < 32; ++t) {
          auto [done_tx, done_rx] = qz::reply_channel<bool>();
          done.push_back(std::move(done_rx));
          qz::spawn(ex, [](std::shared_ptr<qz::AsyncMutex> m, std::shared_ptr<long> counter,
                           qz::ReplySender<bool> finished) -> awaitable<void> {
            for (int i = 0; i < 200; ++i) {
              auto g = co_await m->lock();
              // Reading, suspending and then writing back makes an overlap visible: two tasks that
              // both saw 5 would both write 6, and one increment would be lost.
              long seen = *counter;
              co_await yield();
              *counter = seen + 1;
            }
            (void)finished.send(true);
          }(mutex, counter, std::move(done_tx)));
        }
        // Detached tasks report no end of their own, so each sends true when done. A task that
        // failed drops its slot and gives std::nullopt here, which fails the check.
        for (auto& d : done) EXPECT_EQ(co_await d.recv(), true);
        auto g = co_await mutex->lock();
        EXPECT_EQ(*counter, 32 * 200);
      },
      {.threads = 8, .limit = std::chrono::seconds(60)});
}

// Writes its name once it has the read lock, so the trace shows the order of grants, then keeps
// the guard for `hold_rounds` yields. The lock is released when the coroutine ends.
awaitable<void> reader(std::shared_ptr<qz::AsyncRwLock> lock, Trace trace, std::string name, int hold_rounds) {
  auto g = co_await lock->read();
  trace->push_back(name);
  co_await yield(hold_rounds);
}

// The counterpart of reader for the write lock; its guard also lasts to the end of the coroutine.
awaitable<void> writer(std::shared_ptr<qz::AsyncRwLock> lock, Trace trace, std::string name, int hold_rounds) {
  auto g = co_await lock->write();
  trace->push_back(name);
  co_await yield(hold_rounds);
}

TEST(AsyncRwLock, ReadersShareAndAQueuedWriterHoldsBackLaterReaders) {
  run_async([]() -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto lock = std::make_shared<qz::AsyncRwLock>();
    auto trace = std::make_shared<std::vector<std::string>>();
    auto r0 = co_await lock->read();
    auto r1 = co_await lock->read();  // a second reader gets in at once
    qz::spawn(ex, writer(lock, trace, "w", 3));
    // Lets the writer join the queue first; without this the order of "w" and r2 would rest on the
    // executor.
    co_await yield();
    qz::spawn(ex, reader(lock, trace, "r2", 1));
    // Five rounds are ample for r2 to get in if the lock let it pass the waiting writer, so an
    // empty trace means it is held back.
    co_await yield(5);
    EXPECT_TRUE(trace->empty()) << "r2 queued behind the writer, the writer behind r0 and r1";
    r0.unlock();
    co_await yield(2);
    EXPECT_TRUE(trace->empty()) << "r1 still reads";
    r1.unlock();
    // Being granted this lock also proves that r2 has released its own, so the trace is complete.
    auto w2 = co_await lock->write();  // queues behind r2
    EXPECT_EQ(*trace, (std::vector<std::string>{"w", "r2"}));
  });
}

// The test's own write lock holds everyone back until the whole queue stands, so the unlock
// decides between readers granted as a group and one by one.
TEST(AsyncRwLock, ARunOfReadersIsGrantedTogether) {
  run_async([]() -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto lock = std::make_shared<qz::AsyncRwLock>();
    auto trace = std::make_shared<std::vector<std::string>>();
    auto w = co_await lock->write();
    // Queue: r1 r2 w2 r3. r1 and r2 hold for a long while; they must hold
    // together, and r3 must wait for w2.
    for (auto [name, is_writer] : {std::pair{"r1", false}, {"r2", false}, {"w2", true}, {"r3", false}}) {
      qz::spawn(ex, is_writer ? writer(lock, trace, name, 1) : reader(lock, trace, name, 10));
      co_await yield();
    }
    w.unlock();
    // Three rounds are fewer than the 10 for which r1 holds the lock. If readers were served
    // singly, r2 would not be in the trace yet.
    co_await yield(3);
    EXPECT_EQ(*trace, (std::vector<std::string>{"r1", "r2"}));
    // Queues behind r3, so both w2 and r3 have had their turn when it is granted.
    auto last = co_await lock->write();
    EXPECT_EQ(*trace, (std::vector<std::string>{"r1", "r2", "w2", "r3"}));
  });
}

// A queued writer blocks later readers, so one that times out must leave the queue and wake them.
// r0 is kept to the end of the test: r1 can then get in only through the writer's withdrawal, not
// through an unlock.
TEST(AsyncRwLock, GivingUpAQueuedWriterLetsTheReadersBehindIt) {
  run_async([]() -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto lock = std::make_shared<qz::AsyncRwLock>();
    auto trace = std::make_shared<std::vector<std::string>>();
    auto r0 = co_await lock->read();
    auto impatient = [](std::shared_ptr<qz::AsyncRwLock> lock, Trace trace) -> awaitable<void> {
      // An empty result means that the 30 ms passed; the cancelled request must by then hold no
      // place in the queue.
      auto got = co_await qz::with_timeout(lock->write(), 30ms);
      trace->push_back(got ? "w" : "w gave up");
    };
    qz::spawn(ex, impatient(lock, trace));
    co_await yield();
    qz::spawn(ex, reader(lock, trace, "r1", 1));
    // Polls for at most 1000 * 5 ms, about 5 s, and stops as soon as both entries are there, so a
    // lock that stays stuck fails the check below instead of hanging.
    for (int i = 0; i < 1000 && trace->size() < 2; ++i) co_await qz::test::sleep_for(5ms);
    // Unordered, since r1 may be granted before or after the writer's task gets to note its
    // timeout.
    EXPECT_THAT(*trace, testing::UnorderedElementsAre("w gave up", "r1")) << "while r0 still holds the lock";
  });
}

TEST(AsyncRwLock, WritersExcludeReadersAcrossThreads) {
  // Writers keep two plain fields equal but break the equality while they
  // hold the lock across a suspension; readers must never see it broken.
  struct Pair {
    long a = 0;
    long b = 0;
  };
  run_async(
      []() -> awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        auto lock = std::make_shared<qz::AsyncRwLock>();
        auto data = std::make_shared<Pair>();
        std::vector<qz::ReplyReceiver<bool>> done;
        for (int t = 0; t < 24; ++t) {
          auto [done_tx, done_rx] = qz::reply_channel<bool>();
          done.push_back(std::move(done_rx));
          qz::spawn(ex, [](std::shared_ptr<qz::AsyncRwLock> lock, std::shared_ptr<Pair> data, bool is_writer,
                           qz::ReplySender<bool> finished) -> awaitable<void> {
            for (int i = 0; i < 200; ++i) {
              if (is_writer) {
                auto g = co_await lock->write();
                // From here to the second increment the fields differ by one, and the yield in
                // between gives other threads time to look.
                ++data->a;
                co_await yield();
                ++data->b;
              } else {
                auto g = co_await lock->read();
                // `a` is read before the suspension and `b` after it, so a writer let in meanwhile
                // would show as a difference, even if it had finished its round.
                long a = data->a;
                co_await yield();
                EXPECT_EQ(a, data->b);
              }
            }
            (void)finished.send(true);
          }(lock, data, t % 4 == 0, std::move(done_tx)));
        }
        for (auto& d : done) EXPECT_EQ(co_await d.recv(), true);
        auto g = co_await lock->read();
        // t % 4 == 0 picks t = 0, 4, 8, 12, 16 and 20: six writers with 200 rounds each, 1200 in
        // all.
        EXPECT_EQ(data->a, 6 * 200);
        EXPECT_EQ(data->b, 6 * 200);
      },
      {.threads = 8, .limit = std::chrono::seconds(60)});
}

}  // namespace
