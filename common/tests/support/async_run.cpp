/*
 * Runs a test coroutine on a private io_context and turns hangs, lost wake-ups and exceptions into
 * test failures. The calling thread only waits, with a time limit, while worker threads run the
 * handlers; the results are read after those threads have been joined. The small coroutines below
 * give tests a way to order or delay their steps.
 */
#include "support/async_run.hpp"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace qz::test {

void run_async(std::function<boost::asio::awaitable<void>()> make_task, RunOptions options) {
  boost::asio::io_context io(static_cast<int>(options.threads));
  std::exception_ptr failure;
  bool finished = false;
  // The handler runs on a worker thread and writes without a lock; the joins below order these
  // writes before the reads.
  boost::asio::co_spawn(io, make_task(), [&](std::exception_ptr e) {
    failure = e;
    finished = true;
  });

  std::mutex m;
  std::condition_variable cv;
  std::size_t running = options.threads;
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < options.threads; ++i) {
    threads.emplace_back([&] {
      io.run();
      std::lock_guard lock(m);
      if (--running == 0) cv.notify_all();
    });
  }
  bool ended;
  {
    std::unique_lock lock(m);
    // Counts threads that have left run(), not the end of the task, so detached work that is still
    // pending also uses up the limit.
    ended = cv.wait_for(lock, options.limit, [&] { return running == 0; });
  }
  // Without the stop, run() would not return and the joins would wait for the stuck work.
  if (!ended) io.stop();
  for (auto& t : threads) t.join();

  if (!ended) {
    ADD_FAILURE() << (finished ? "the test task finished but other tasks were still pending after "
                               : "the test task did not finish within ")
                  << options.limit.count() << " ms";
    return;
  }
  // run() returns once no work is outstanding, and a coroutine parked with nothing scheduled to
  // resume it does not count as work.
  ASSERT_TRUE(finished) << "io_context ran out of work before the test task finished (a lost wake-up)";
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "test task threw: " << e.what();
    }
  }
}

boost::asio::awaitable<void> yield(int rounds) {
  for (int i = 0; i < rounds; ++i) {
    // post never runs its handler inline, so on a single thread each round lets the handlers
    // already queued go first.
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
  }
}

boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

boost::asio::awaitable<int> value_after(std::chrono::steady_clock::duration d, int v) {
  co_await sleep_for(d);
  co_return v;
}

}  // namespace qz::test
