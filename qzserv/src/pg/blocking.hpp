#pragma once
// Threads for the few libpq calls that block: opening a connection (host
// name resolution, the start-up handshake under our own deadline) and the
// out-of-band cancel request. Nothing else runs there, so the io_context's
// threads never block on the database.
//
//   auto value = co_await pg::on_blocking_thread(do_blocking_work(args));
//
// `work` is an awaitable that does its (synchronous) work on one of these
// threads; the caller resumes on its own executor with the result (or the
// exception). The pool has 4 threads, is created on first use and lives until
// the process ends.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qz::serv::pg {

boost::asio::thread_pool& blocking_pool();

template <class T>
boost::asio::awaitable<T> on_blocking_thread(boost::asio::awaitable<T> work) {
  // Blocking work cannot be cancelled, so the caller's cancellation is not
  // passed on (co_spawn's own forwarding to another executor may run after
  // the work ended, on freed memory: common/run_on.hpp).
  auto running = boost::asio::co_spawn(
      blocking_pool().get_executor(), std::move(work),
      boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(), boost::asio::use_awaitable));
  co_return co_await std::move(running);
}

}  // namespace qz::serv::pg
