/*
 * Starts detached tasks that throw or return a value and checks that failures end up in the
 * default logger without stopping the io_context. The default logger is swapped for one that
 * writes to a string while the tasks run, and everything happens on the test's own thread.
 */
#include "common/spawn.hpp"

#include <memory>
#include <sstream>
#include <stdexcept>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

using boost::asio::awaitable;

namespace {

TEST(Spawn, AFailingTaskIsLoggedAndTheRuntimeGoesOn) {
  std::ostringstream captured;
  auto previous = spdlog::default_logger();
  spdlog::set_default_logger(
      std::make_shared<spdlog::logger>("test", std::make_shared<spdlog::sinks::ostream_sink_st>(captured)));

  boost::asio::io_context io;
  bool later_task_ran = false;
  qz::spawn(io.get_executor(), []() -> awaitable<void> {
    // The co_return after it is never reached, but it makes the lambda a coroutine; without it the
    // throw would happen at the call, before spawn is entered.
    throw std::runtime_error("boom");
    co_return;
  }());
  qz::spawn(io.get_executor(), []() -> awaitable<int> { throw 1; co_return 0; }());
  // The flag is a parameter and not a capture, because the lambda object is gone by the time
  // io.run() starts the body.
  qz::spawn(io.get_executor(), [](bool& ran) -> awaitable<int> {
    ran = true;
    co_return 5;  // a value nobody reads
  }(later_task_ran));
  EXPECT_NO_THROW(io.run());
  // Restored before captured goes out of scope, so later tests do not log into a destroyed stream.
  spdlog::set_default_logger(previous);

  EXPECT_TRUE(later_task_ran);
  EXPECT_NE(captured.str().find("Detached task failed: boom"), std::string::npos) << captured.str();
  EXPECT_NE(captured.str().find("Detached task failed: unknown exception"), std::string::npos) << captured.str();
}

}  // namespace
