#pragma once
// Awaiting with a time limit.
//
//   std::optional<Reply> r = co_await qz::with_timeout(reply_rx.recv(), 2s);
//   bool in_time = co_await qz::with_timeout(do_work(), 500ms);   // void task
//
// Runs the task and a timer side by side; whichever ends first cancels the
// other (Asio per-operation cancellation, so the task must be built from
// cancellable waits: Asio's own operations and everything in this toolkit).
// The result:
//   - the task's value (true for a void task) when it finished, even if the
//     limit passed while it was finishing: a value is never thrown away;
//   - std::nullopt (false) when the limit passed and the task ended by the
//     cancellation;
//   - the task's own exception, rethrown, when it failed before the limit.
// with_timeout returns only after the task has ended, so nothing of it runs
// on afterwards.
//
// A cancellation of the caller itself (an enclosing with_timeout whose
// limit passed, for one) cancels the task too; the call then gives the
// task's value if it finished anyway, else it throws the task's
// cancellation error or gives std::nullopt.
//
// The task and the timer run on a fresh strand of the caller's executor, so
// the cancellation never races with the task's own progress.
//
// Use this rather than Asio's awaitable operators or a bare parallel_group on
// the io_context's executor: with several threads, Boost 1.81's
// parallel_group may emit a cancellation into an operation after the whole
// group has completed (a use-after-free that ThreadSanitizer shows). Running
// the group on one strand, launch included, rules that out.

#include <array>
#include <chrono>
#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/run_on.hpp"

namespace qz {

namespace detail {

template <class T>
boost::asio::awaitable<std::optional<T>> as_optional(boost::asio::awaitable<T> task) {
  T value = co_await std::move(task);
  co_return std::optional<T>(std::move(value));
}

inline boost::asio::awaitable<std::optional<bool>> as_optional(boost::asio::awaitable<void> task) {
  co_await std::move(task);
  co_return std::optional<bool>(true);
}

// Runs `task` against a timer of `limit`. Must itself run on a strand:
// the group is launched, the operations complete and the cancellation is
// emitted all on that strand.
template <class T>
boost::asio::awaitable<std::optional<T>> race_on_strand(boost::asio::awaitable<std::optional<T>> task,
                                                        std::chrono::steady_clock::duration limit) {
  // A cancelled caller gets the task's value if it has one, like a limit
  // that passed: the race is cancelled, not abandoned half-way.
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  auto strand = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(strand, limit);
  auto race = boost::asio::experimental::make_parallel_group(
                  boost::asio::co_spawn(strand, std::move(task), boost::asio::deferred),
                  timer.async_wait(boost::asio::deferred))
                  .async_wait(boost::asio::experimental::wait_for_one(), boost::asio::use_awaitable);
  auto [order, error, value, timer_error] = co_await std::move(race);
  (void)timer_error;
  if (value) co_return std::move(value);
  if (error && order[0] == 0) std::rethrow_exception(error);  // failed before the limit
  co_return std::nullopt;
}

// The task's result, std::nullopt on timeout; rethrows the task's own failure.
template <class T>
boost::asio::awaitable<std::optional<T>> race_timer(boost::asio::awaitable<std::optional<T>> task,
                                                    std::chrono::steady_clock::duration limit) {
  auto strand = boost::asio::make_strand(co_await boost::asio::this_coro::executor);
  // Not co_spawn's own forwarding of the caller's cancellation: see run_on.hpp.
  co_return co_await run_on(strand, race_on_strand<T>(std::move(task), limit));
}

}  // namespace detail

template <class T>
boost::asio::awaitable<std::optional<T>> with_timeout(boost::asio::awaitable<T> task,
                                                      std::chrono::steady_clock::duration limit) {
  return detail::race_timer<T>(detail::as_optional(std::move(task)), limit);
}

// For a task without a value: true when it finished, false on timeout.
inline boost::asio::awaitable<bool> with_timeout(boost::asio::awaitable<void> task,
                                                 std::chrono::steady_clock::duration limit) {
  auto done = co_await detail::race_timer<bool>(detail::as_optional(std::move(task)), limit);
  co_return done.has_value();
}

}  // namespace qz
