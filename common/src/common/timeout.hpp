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
// limit passed, for one) does not reach the task: the call ends by its own
// limit instead, so an enclosing limit may be overrun by at most this one.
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
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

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
  // A cancellation of the caller is not passed into the race: Boost 1.81's
  // co_spawn forwards it to another executor by a posted function that
  // holds a plain pointer into the spawned operation, which may have ended
  // (and been freed) by the time it runs. The race ends by its own limit,
  // so the caller still waits at most `limit`.
  auto race = boost::asio::co_spawn(
      strand, race_on_strand<T>(std::move(task), limit),
      boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(), boost::asio::use_awaitable));
  co_return co_await std::move(race);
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
