/*
 * Keeps one io_context with four detached threads for the whole process, and starts PostgreSQL
 * instances for the tests. All three statics in runtime() are set up by the first call, whichever
 * thread makes it. Failures that leave no point in going on print a message and abort.
 */
#include "support/runtime.hpp"

#include <cstdio>
#include <cstdlib>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>

namespace qz::serv::test {

boost::asio::io_context& runtime() {
  // Never destroyed: its threads run until the process exits.
  static auto* io = new boost::asio::io_context(4);
  // Keeps run() from returning while there is no work, as between two tests.
  static auto* guard = new boost::asio::executor_work_guard<boost::asio::io_context::executor_type>(io->get_executor());
  // A static initialiser runs once even under concurrent first calls, so exactly four threads
  // start.
  static bool started = [] {
    for (int i = 0; i < 4; ++i) std::thread([] { io->run(); }).detach();
    return true;
  }();
  (void)guard;
  (void)started;
  return *io;
}

void abort_stuck(std::chrono::seconds limit) {
  std::fprintf(stderr, "test task did not finish within %lld s\n", static_cast<long long>(limit.count()));
  std::abort();
}

std::unique_ptr<qz::testing::PgInstance> start_postgres(const std::string& node) {
  auto pg = qz::testing::PgInstance::start({.settings = {{"max_prepared_transactions", "10"}, {"qz.node", node}}});
  if (!pg) {
    std::fprintf(stderr, "PostgreSQL did not start: %s\n", pg.error().text.c_str());
    std::abort();
  }
  return std::move(*pg);
}

std::string url_of(const qz::testing::PgInstance& pg, const std::string& db) {
  // The host is a folder, so the connection uses the Unix socket in it.
  return "postgresql://postgres@/" + db + "?host=" + pg.socket_dir().string() + "&port=" + std::to_string(pg.port());
}

}  // namespace qz::serv::test
