#pragma once
// A multi-thread Asio runtime for tests, and a bounded way to run a coroutine
// on it from the test's own thread.

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

namespace qz::test {

class Runtime {
 public:
  explicit Runtime(int threads = 4) : guard_(io_.get_executor()) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Runtime() {
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  boost::asio::io_context& io() { return io_; }
  boost::asio::any_io_executor executor() { return io_.get_executor(); }

  // Starts the coroutine on the runtime and hands back its future.
  template <class T>
  std::future<T> spawn(boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future);
  }

  // Runs the coroutine to its end; fails the test when it takes longer than `limit`.
  template <class T>
  T run(boost::asio::awaitable<T> task, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return wait(spawn(std::move(task)), limit);
  }

  template <class T>
  static T wait(std::future<T> f, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    if (f.wait_for(limit) != std::future_status::ready) throw std::runtime_error("timed out waiting for a task");
    return f.get();
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

// Polls `done` every 5 ms for at most `limit`; true when it became true.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

}  // namespace qz::test
