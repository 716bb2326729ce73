#pragma once
// Test support: one io_context for the whole test process, like the server's
// single runtime. The server's globals (the connection pool in particular)
// keep working between tests because they stay on it.

#include <chrono>
#include <future>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "pg_harness/pg_harness.hpp"

namespace qz::serv::test {

// The io_context, run by 4 threads until the process exits.
boost::asio::io_context& runtime();

// Ends the process with a message naming `limit`.
[[noreturn]] void abort_stuck(std::chrono::seconds limit);

// Runs `task` on runtime() and returns its result. A task that does not end
// within `limit` ends the test process with a message (a stuck test).
template <class T>
T run(boost::asio::awaitable<T> task, std::chrono::seconds limit = std::chrono::seconds(60)) {
  auto future = boost::asio::co_spawn(runtime(), std::move(task), boost::asio::use_future);
  if (future.wait_for(limit) != std::future_status::ready) abort_stuck(limit);
  return future.get();
}

// A throwaway PostgreSQL with max_prepared_transactions and qz.node set;
// ends the test process when it cannot start.
std::unique_ptr<qz::testing::PgInstance> start_postgres(const std::string& node = "node-under-test");

// postgresql:// URL of the instance's superuser on database `db`.
std::string url_of(const qz::testing::PgInstance& pg, const std::string& db = "postgres");

}  // namespace qz::serv::test
