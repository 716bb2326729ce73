#pragma once
// Building blocks shared by the async toolkit (channels, reply slots, locks).
//
// Every primitive keeps its waiting coroutines in queues guarded by its own
// std::mutex. A waiting coroutine is represented by a Resumer: the completion
// handler of the suspended `co_await`, type-erased. The rules that all
// primitives follow:
//   - a Resumer is taken out of its queue while the primitive's mutex is held,
//     and called only after that mutex is released;
//   - calling a Resumer posts the completion to the waiter's own executor: the
//     coroutine never resumes inline on the thread that woke it;
//   - while parked, a Resumer counts as outstanding work on the waiter's
//     executor, like any pending asynchronous operation, so io_context::run()
//     does not return under a waiting coroutine.
// Waits are cancellable through Asio's per-operation cancellation: a cancelled
// waiter is taken out of its queue and resumes with operation_aborted (the
// `co_await` throws boost::system::system_error). A waiter that was already
// served when the cancellation arrives completes normally.
//
// A coroutine still parked when its io_context is stopped for good is never
// resumed; its frame is leaked rather than destroyed.
//
// GCC 12: in a full-expression that contains co_await, a temporary aggregate
// (brace-initialised struct, or a lambda with captures) whose members have
// destructors is destroyed twice. So
//     co_await tx.send(Request{id, std::move(reply)});      // miscompiled
// must be written
//     Request request{id, std::move(reply)};
//     co_await tx.send(std::move(request));
// Classes with constructors (std::pair, std::optional, unique_ptr) and
// co_return are not affected. This file's own callers build the awaitable
// in a separate statement for the same reason.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace qz::detail {

using ErrorCode = boost::system::error_code;

// The completion of one suspended coroutine. Move-only; calling it consumes it.
class Resumer {
 public:
  Resumer() = default;

  template <class Handler>
  explicit Resumer(Handler&& handler) {
    auto executor = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                        boost::asio::execution::outstanding_work.tracked);
    fn_ = [handler = std::forward<Handler>(handler),
           executor = std::move(executor)](ErrorCode ec) mutable {
      boost::asio::post(executor, [handler = std::move(handler), ec]() mutable {
        std::move(handler)(ec);
      });
    };
  }

  explicit operator bool() const { return static_cast<bool>(fn_); }

  // Posts the completion with `ec` to the waiter's executor. Calling an empty
  // Resumer does nothing.
  void operator()(ErrorCode ec = {}) {
    if (fn_) {
      auto fn = std::exchange(fn_, nullptr);
      fn(ec);
    }
  }

 private:
  std::move_only_function<void(ErrorCode)> fn_;
};

// A process-wide unique number for a waiter, so that a late cancellation can
// never hit a later waiter that happens to reuse the same memory.
inline std::uint64_t next_waiter_id() {
  static std::atomic<std::uint64_t> counter{0};
  return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

// Suspends the calling coroutine until the Resumer handed to `park` is called.
//
// `park(Resumer)` runs once, after the coroutine has suspended; it must lock
// its primitive, re-check the condition it waits for (the state may have
// changed since the caller last looked), and either store the Resumer in a
// queue or call it at once. `cancel()` is installed on the operation's
// cancellation slot before `park` runs; it may be called from any thread,
// even long after the wait ended, and must do nothing unless the waiter is
// still queued (look it up by id, holding the primitive alive by weak_ptr).
//
// The `co_await` returns normally when resumed with no error and throws
// boost::system::system_error otherwise.
template <class Park, class Cancel>
boost::asio::awaitable<void> suspend(Park park, Cancel cancel) {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(ErrorCode)>(
      [park = std::move(park), cancel = std::move(cancel)](auto handler) mutable {
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
          slot.assign([cancel = std::move(cancel)](boost::asio::cancellation_type type) mutable {
            if (type != boost::asio::cancellation_type::none) cancel();
          });
        }
        std::move(park)(Resumer(std::move(handler)));
      },
      boost::asio::use_awaitable);
}

}  // namespace qz::detail
