#pragma once
// A pool of PostgreSQL connections with RAII hand-back.
//
//   auto pool = pg::Pool::create(executor, {.conninfo = url});      // opens nothing
//   auto conn = co_await pool->get();               // waits at most wait_timeout
//   if (!conn) { /* conn.error().text: kPoolTimeoutText or the connect error */ }
//   co_await (*conn)->query("select 1");
//   // conn goes back to the pool when it is destroyed
//
// Limits (PoolOptions, defaults in brackets): at most max_size connections
// open at a time, in use, idle, being opened or being reset included [10];
// get() gives up after wait_timeout [1 s]: a caller that finds no idle
// connection and no free slot queues (first come, first served) for the next
// connection handed back or slot freed. Idle connections are closed after
// idle_timeout [10 min] and every connection once it is max_lifetime old
// [30 min], checked every reap_interval [30 s] and at every take; no idle
// connection is kept ready.
//
// Check on take: a connection that has been idle for check_after [1 s] or
// longer is tested with an empty statement (within what is left of
// wait_timeout) before it is handed out; a connection that fails is closed
// and a new one opened in its place. One handed back more recently (or
// handed straight to a waiting caller) is handed out as it is: it answered
// moments ago, and the check would cost every busy caller a round trip.
//
// Opening. A caller that reserves a free slot has a connection opened in it
// by a task of its own, with connect_timeout [10 s], and waits for it within
// wait_timeout. When the caller gives up first, the attempt goes on and its
// connection joins the pool (handed to a waiting caller, or idle): a
// database too busy to start a session within the wait still ends up giving
// the pool its connections, instead of starting, for each caller in turn, a
// session nobody waits for any more. At most max_size attempts run at once,
// since each holds its slot.
//
// Hand-back. When a PooledConnection is destroyed its connection goes back:
//   - broken, or its state unknown (a query was running), or too old: closed;
//   - SQL was run on it (statements run with keeps_session apart): reset
//     first, on a task of the pool's executor:
//     ROLLBACK when a transaction block is open or failed, then DISCARD ALL
//     (session authorization, role, settings, temporary tables, prepared
//     statements, advisory locks, LISTEN); closed when the reset fails or
//     takes longer than reset_timeout [2 s];
//   - otherwise it is idle again at once.
// So no user ever inherits an open or failed transaction or any session state
// of an earlier user. Only then is it handed to a waiting caller or kept idle.
//
// Lifetime: Pool is a cheap shared handle. The pool's state lives while a
// handle or a PooledConnection refers to it; then idle connections are
// closed and the periodic clean-up stops.
//
// Threads: every member may be called from any thread; an internal std::mutex
// guards the pool's lists and is never held across a suspension or while a
// connection is closed.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"
#include "pg/connection.hpp"

namespace qz::serv::pg {

// get()'s error text when wait_timeout passes.
inline constexpr std::string_view kPoolTimeoutText = "timed out waiting for a database connection";

struct PoolOptions {
  std::string conninfo;
  std::size_t max_size = 10;
  std::chrono::steady_clock::duration wait_timeout = std::chrono::seconds(1);
  // How long one attempt to open a connection may take; it goes on after
  // the caller that started it gave up (see "Opening" below).
  std::chrono::steady_clock::duration connect_timeout = std::chrono::seconds(10);
  std::chrono::steady_clock::duration max_lifetime = std::chrono::minutes(30);
  std::chrono::steady_clock::duration idle_timeout = std::chrono::minutes(10);
  std::chrono::steady_clock::duration reap_interval = std::chrono::seconds(30);
  std::chrono::steady_clock::duration reset_timeout = std::chrono::seconds(2);
  std::chrono::steady_clock::duration check_after = std::chrono::seconds(1);
};

namespace detail {
class PoolCore;
}

// One connection taken from a pool; hands it back when destroyed. Move-only.
class PooledConnection {
 public:
  PooledConnection() = default;
  PooledConnection(PooledConnection&& other) noexcept = default;
  PooledConnection& operator=(PooledConnection&& other) noexcept;
  PooledConnection(const PooledConnection&) = delete;
  PooledConnection& operator=(const PooledConnection&) = delete;
  ~PooledConnection();

  Connection& operator*() const { return *conn_; }
  Connection* operator->() const { return conn_.get(); }
  explicit operator bool() const { return static_cast<bool>(conn_); }

 private:
  friend class detail::PoolCore;
  PooledConnection(std::shared_ptr<detail::PoolCore> core, std::unique_ptr<Connection> conn);
  // Leaves this object empty without handing anything back.
  std::unique_ptr<Connection> release();

  // With core_ but no conn_: a reserved slot of the pool (internal use).
  std::shared_ptr<detail::PoolCore> core_;
  std::unique_ptr<Connection> conn_;
};

class Pool {
 public:
  struct Stats {
    std::size_t open = 0;     // open, opening or resetting, in use included
    std::size_t idle = 0;     // ready in the pool
    std::size_t waiting = 0;  // queued callers (some may have given up already)
  };

  // Checks the connection string (pg::check_conninfo's texts); opens nothing.
  // `executor` runs the pool's own tasks (hand-back resets, clean-up).
  static Result<Pool> create(boost::asio::any_io_executor executor, PoolOptions options);

  // A checked connection within wait_timeout. Failures: kPoolTimeoutText, or
  // the text of the failed connection attempt (libpq's).
  boost::asio::awaitable<Result<PooledConnection>> get() const;

  Stats stats() const;

 private:
  explicit Pool(std::shared_ptr<detail::PoolCore> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::PoolCore> core_;
};

}  // namespace qz::serv::pg
