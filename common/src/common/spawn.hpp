#pragma once
// Detached tasks.
//
//   qz::spawn(executor, ping_loop(handle));
//
// Starts the coroutine on `executor` and forgets it. Its result, if any, is
// discarded. An exception that escapes the task never terminates the process
// and never escapes io_context::run(): it is written to the default spdlog
// logger at error level ("Detached task failed: <what>") and then swallowed.
// A task that wants its failure known to someone reports it itself (over a
// channel or reply slot).

#include <exception>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/executor.hpp>
#include <boost/asio/is_executor.hpp>

namespace qz {

namespace detail {
// Logs the exception held by `error` (never throws).
void log_detached_failure(std::exception_ptr error) noexcept;
}  // namespace detail

template <class Executor, class T>
  requires(boost::asio::execution::is_executor<Executor>::value ||
           boost::asio::is_executor<Executor>::value)
void spawn(const Executor& executor, boost::asio::awaitable<T> task) {
  boost::asio::co_spawn(executor, std::move(task), [](std::exception_ptr error, auto&&...) {
    if (error) detail::log_detached_failure(error);
  });
}

}  // namespace qz
