// The configuration load's retry loop: a database that comes up late, and
// none at all.
#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "config_load.hpp"
#include "globals.hpp"
#include "support/runtime.hpp"

namespace qz::serv {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::run;

// Runs load_configuration against a socket folder that does not exist and against an instance that
// starts three seconds late, and checks the time taken, the errors and the progress output. Both
// tests first call set_db_url, which stores the URL in the global configuration under its write
// lock, and then give the same URL to their own ArgConfig. The URL is a by-value parameter of the
// coroutine, so its frame owns the string.
void set_db_url(const std::string& url) {
  run([](std::string u) -> boost::asio::awaitable<void> {
    auto& args = ARG_CONFIG();
    auto guard = co_await args.lock.write();
    args.value.db_url = std::move(u);
  }(url));
}

TEST(ConfigRetry, GivesUpAfterItsBudget) {
  // A host that is a path makes libpq use a Unix socket in that folder, named after the port:
  // .s.PGSQL.5999.
  const std::string url = "postgresql://postgres@/postgres?host=/nonexistent-qz-dir&port=5999";
  set_db_url(url);
  ArgConfig cfg = default_args();
  cfg.db_url = url;
  cfg.table_name = cfg.config_table;
  cfg.start_up = 2s;
  std::ostringstream out, err;
  auto started = Clock::now();
  auto loaded = run(load_configuration(cfg, {out, err}));
  auto took = Clock::now() - started;
  ASSERT_FALSE(loaded);
  const std::string& text = loaded.error().text;
  EXPECT_TRUE(text.starts_with("Give-up after ")) << text;
  EXPECT_NE(text.find(" attempts in 2 seconds, error: connection to server on socket "
                      "\"/nonexistent-qz-dir/.s.PGSQL.5999\" failed"),
            std::string::npos)
      << text;
  // The load must use up its whole budget; the upper bound leaves room for a last attempt and a
  // slow machine.
  EXPECT_GE(took, 2s);
  EXPECT_LT(took, 6s);

  const std::string e = err.str();
  EXPECT_TRUE(e.starts_with("Connecting error: 'connection to server on socket")) << e;
  EXPECT_NE(e.find("' while tried to:\n\tselect id, name, value, module from public.qz_config where module::pg_catalog.bpchar <> ' '::pg_catalog.bpchar from "
                   "\n\tcreate table if not exists public.qz_config (id serial primary key, name varchar(80), module "
                   "char not null default ' ', value varchar(250) not null)\nConnection string: " + url +
                   "\n\nTrying to establish a database connection for 2 seconds...\n"),
            std::string::npos)
      << e;
  // stoul stops at the space after the number. With 3 attempts the first prints the full message
  // and the other two a dot each, so "..", then two line ends, must follow the hint.
  const auto attempts = std::stoul(text.substr(std::string("Give-up after ").size()));
  EXPECT_GE(attempts, 3u);
  const std::string hint_end = "seconds...\n";
  EXPECT_EQ(e.substr(e.find(hint_end) + hint_end.size()), std::string(attempts - 1, '.') + "\n\n")
      << "one dot per further attempt";
  EXPECT_EQ(out.str(), "");
}

TEST(ConfigRetry, ConnectsToADatabaseThatStartsLate) {
  auto pg = test::start_postgres();
  ASSERT_TRUE(pg->exec("create table public.qz_config (id serial primary key, name varchar(80), "
                       "module char not null default ' ', value varchar(250) not null)"));
  // The table has to be made while the server still runs; the data and the address outlast the
  // stop.
  ASSERT_TRUE(pg->stop());
  set_db_url(test::url_of(*pg));
  ArgConfig cfg = default_args();
  cfg.db_url = test::url_of(*pg);
  cfg.table_name = cfg.config_table;

  // The start needs a thread of its own, because run() blocks this one until the load ends.
  std::thread starter([&] {
    std::this_thread::sleep_for(3s);
    auto started = pg->start_again();
    EXPECT_TRUE(started) << started.error().text;
  });
  std::ostringstream out, err;
  auto loaded = run(load_configuration(cfg, {out, err}));
  // Join before the fatal check: ASSERT_TRUE returns from the test on failure, and destroying a
  // joinable thread ends the process.
  starter.join();
  ASSERT_TRUE(loaded) << loaded.error().text;
  EXPECT_EQ(loaded->at("C.uuid").value, "node-under-test");
  const std::string o = out.str();
  // The delay is 3 s, and the start of the server and the wait between attempts may add to it.
  EXPECT_TRUE(o == "Connected in 3 seconds\n" || o == "Connected in 4 seconds\n" || o == "Connected in 5 seconds\n") << o;
  const std::string e = err.str();
  EXPECT_TRUE(e.starts_with("Connecting error: '")) << e;
  EXPECT_TRUE(e.ends_with(".\n\n")) << e;
}

}  // namespace
}  // namespace qz::serv
