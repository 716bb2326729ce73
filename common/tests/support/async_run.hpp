#pragma once
// Running coroutine tests on a real multi-thread io_context, every wait
// bounded.

#include <chrono>
#include <cstddef>
#include <functional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace qz::test {

struct RunOptions {
  std::size_t threads = 1;
  std::chrono::milliseconds limit = std::chrono::seconds(30);
};

// Runs `task` (made by `make_task` with the io_context's executor) on a
// fresh io_context driven by `threads` threads and waits until io_context::run()
// returns on every thread, i.e. until nothing at all is pending any more.
// Fails the test when that takes longer than `limit` (stuck tasks) and when
// the task ends with an exception.
void run_async(std::function<boost::asio::awaitable<void>()> make_task, RunOptions options = {});

// Lets every other ready handler of the io_context run first (n rounds).
boost::asio::awaitable<void> yield(int rounds = 1);

// Sleeps on a timer.
boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d);

// Gives `v` after sleeping `d`.
boost::asio::awaitable<int> value_after(std::chrono::steady_clock::duration d, int v);

}  // namespace qz::test
