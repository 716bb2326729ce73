// The connection wrapper and the pool against a real PostgreSQL.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "globals.hpp"
#include "pg/pool.hpp"
#include "support/runtime.hpp"
#include "support/slow_session.hpp"

namespace qz::serv {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::run;

class PoolTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pg_ = test::start_postgres().release(); }
  static void TearDownTestSuite() { delete pg_; }

  pg::Pool make_pool(pg::PoolOptions options) {
    if (options.conninfo.empty()) options.conninfo = test::url_of(*pg_);
    auto pool = pg::Pool::create(test::runtime().get_executor(), std::move(options));
    EXPECT_TRUE(pool) << pool.error().text;
    return *pool;
  }

  static asio::awaitable<void> sleep(Clock::duration d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
  }

  // Polls `pool` until nothing is being reset any more (hand-back resets run
  // on their own tasks), at most 5 s.
  static void wait_settled(const pg::Pool& pool, std::size_t idle) {
    auto until = Clock::now() + 5s;
    while (pool.stats().idle != idle && Clock::now() < until) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(pool.stats().idle, idle) << "hand-back did not settle";
  }

  static qz::testing::PgInstance* pg_;
};
qz::testing::PgInstance* PoolTest::pg_ = nullptr;

std::string scalar(pg::Connection& c, std::string_view sql) {
  auto r = run(c.query(sql));
  if (!r) return "error: " + r.error().text;
  if (r->rows() == 0) return "<no row>";
  return r->is_null(0, 0) ? "<null>" : std::string(r->value(0, 0));
}

TEST_F(PoolTest, OneStatementOrSeveral) {
  auto pool = make_pool({});
  auto conn = run(pool.get());
  ASSERT_TRUE(conn) << conn.error().text;

  auto many = run((*conn)->execute("select 1; select 'two', null; create temp table t(x int)"));
  ASSERT_TRUE(many) << many.error().text;
  ASSERT_EQ(many->size(), 3u);
  EXPECT_EQ((*many)[1].value(0, 0), "two");
  EXPECT_TRUE((*many)[1].is_null(0, 1));
  EXPECT_EQ((*many)[2].command_status(), "CREATE TABLE");

  auto refused = run((*conn)->query("select 1; select 2"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "ERROR: cannot insert multiple commands into a prepared statement");

  std::vector<pg::Param> params{pg::Param::text("a'b"), pg::Param{}};
  auto with_params = run((*conn)->query("select $1::text, $2::text is null", std::move(params)));
  ASSERT_TRUE(with_params) << with_params.error().text;
  EXPECT_EQ(with_params->value(0, 0), "a'b");
  EXPECT_EQ(with_params->value(0, 1), "t");

  // An SQL error leaves the connection usable. Later statements of the text
  // are not run, and the text was one implicit transaction: nothing stays.
  auto failed = run((*conn)->execute("insert into t values (1); select 1/0; insert into t values (2)"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "ERROR: division by zero");
  EXPECT_FALSE((*conn)->broken());
  EXPECT_EQ(scalar(**conn, "select count(*) from t"), "0");
}

// Statements sent together in pipeline mode answer one by one. The first
// failure is the call's and names its statement; the ones after it do not
// run, and the connection stays usable: a list without BEGIN was one
// implicit transaction, rolled back whole; an explicit block is left failed
// for the caller to end.
TEST_F(PoolTest, StatementsInOnePipeline) {
  auto pool = make_pool({.max_size = 1});
  auto conn = run(pool.get());
  ASSERT_TRUE(conn) << conn.error().text;
  // Each statement carries its own parameters.
  const std::vector<pg::Statement> made{"create temp table p (x int)",
                                        {"insert into p values ($1), ($2)", {pg::Param::text("1"), pg::Param::text("2")}},
                                        {"select x from p where x >= $1 order by x", {pg::Param::text("0")}}};
  auto ran = run((*conn)->pipeline(made));
  ASSERT_TRUE(ran) << ran.error().text;
  ASSERT_EQ(ran->size(), 3u);
  EXPECT_EQ((*ran)[1].affected_rows(), 2u);
  EXPECT_EQ((*ran)[2].rows(), 2);
  EXPECT_EQ((*ran)[2].value(1, 0), "2");

  struct Case {
    const char* name;
    std::vector<pg::Statement> statements;
    std::size_t failed;
    std::string text;
    std::string sqlstate;
    pg::TxStatus after;
  };
  const Case cases[] = {
      {"implicit transaction",
       {"insert into p values (3)", "select 1/0", "insert into p values (4)"},
       1,
       "ERROR: division by zero",
       "22012",
       pg::TxStatus::idle},
      {"explicit block",
       {"begin", "insert into p values (3)", {"insert into p values ($1)", {pg::Param::text("three")}},
        "insert into p values (4)"},
       2,
       "ERROR: invalid input syntax for type integer: \"three\"",
       "22P02",
       pg::TxStatus::in_error},
      {"two statements in one", {"insert into p values (3); insert into p values (4)"}, 0,
       "ERROR: cannot insert multiple commands into a prepared statement", "42601", pg::TxStatus::idle},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto failed = run((*conn)->pipeline(c.statements));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text, c.text);
    EXPECT_EQ((*conn)->failed_statement(), c.failed);
    EXPECT_EQ((*conn)->last_sqlstate(), c.sqlstate);
    EXPECT_FALSE((*conn)->broken());
    EXPECT_EQ((*conn)->transaction_status(), c.after);
    if (c.after != pg::TxStatus::idle) { ASSERT_TRUE(run((*conn)->execute("rollback"))); }
    EXPECT_EQ(scalar(**conn, "select string_agg(x::text, ',' order by x) from p"), "1,2");
  }
}

// The reset that rides behind a pipeline leaves nothing of the session and
// the connection unused, so the pool hands it on without a reset of its
// own. One that cannot run (the statements left a failed block) is not the
// call's failure; the connection stays used and the pool resets it.
TEST_F(PoolTest, TheResetBehindAPipeline) {
  auto pool = make_pool({.max_size = 1});
  const pg::QueryOptions reset{.then_reset = true};
  int pid = 0;
  {
    auto conn = run(pool.get());
    ASSERT_TRUE(conn) << conn.error().text;
    pid = (*conn)->backend_pid();
    const std::vector<pg::Statement> dirty{"set application_name = 'dirty'", "create temp table leftover (x int)",
                                           "select 7"};
    auto ran = run((*conn)->pipeline(dirty, reset));
    ASSERT_TRUE(ran) << ran.error().text;
    ASSERT_EQ(ran->size(), 3u) << "the reset adds no result";
    EXPECT_EQ((*ran)[2].value(0, 0), "7");
    EXPECT_FALSE((*conn)->used());
    EXPECT_EQ((*conn)->transaction_status(), pg::TxStatus::idle);
  }
  EXPECT_EQ(pool.stats().idle, 1u) << "handed back as it is, no reset of the pool's running";
  {
    auto conn = run(pool.get());
    ASSERT_TRUE(conn) << conn.error().text;
    EXPECT_EQ((*conn)->backend_pid(), pid);
    EXPECT_EQ(scalar(**conn, "select current_setting('application_name')"), "");
    EXPECT_EQ(scalar(**conn, "select to_regclass('pg_temp.leftover') is null"), "t");
    const std::vector<pg::Statement> failing{"begin", "set local application_name = 'x'", "select 1/0"};
    auto failed = run((*conn)->pipeline(failing, reset));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text, "ERROR: division by zero");
    EXPECT_EQ((*conn)->failed_statement(), 2u);
    EXPECT_TRUE((*conn)->used());
    EXPECT_FALSE((*conn)->broken());
    EXPECT_EQ((*conn)->transaction_status(), pg::TxStatus::in_error);
  }
  wait_settled(pool, 1);
  auto conn = run(pool.get());
  ASSERT_TRUE(conn) << conn.error().text;
  EXPECT_EQ((*conn)->backend_pid(), pid);
  EXPECT_EQ((*conn)->transaction_status(), pg::TxStatus::idle);
  EXPECT_EQ(scalar(**conn, "select 1"), "1");
}

// A statement larger than the socket's send buffer is sent in parts, the
// connection waiting for room between them, and an answer larger than the
// receive buffer comes in parts: both arrive whole.
TEST_F(PoolTest, StatementsAndAnswersLargerThanTheSocketsBuffers) {
  auto pool = make_pool({});
  auto conn = run(pool.get());
  ASSERT_TRUE(conn) << conn.error().text;
  const std::string big(8 << 20, 'q');
  std::vector<pg::Param> params{pg::Param::text(big)};
  auto echoed = run((*conn)->query("select length($1::text), md5($1::text) = md5(repeat('q', 8388608))",
                                   std::move(params)));
  ASSERT_TRUE(echoed) << echoed.error().text;
  EXPECT_EQ(echoed->value(0, 0), "8388608");
  EXPECT_EQ(echoed->value(0, 1), "t");
  auto answer = run((*conn)->query("select repeat('a', 8388608)"));
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_EQ(answer->value(0, 0).size(), 8388608u);
  EXPECT_EQ(scalar(**conn, "select 1"), "1");
}

TEST_F(PoolTest, TimeLimitCancelsOnTheServerAndRetiresTheConnection) {
  auto pool = make_pool({.max_size = 1});
  int pid = 0;
  {
    auto conn = run(pool.get());
    ASSERT_TRUE(conn) << conn.error().text;
    pid = (*conn)->backend_pid();
    auto started = Clock::now();
    auto slow = run((*conn)->query("select pg_sleep(30)", {}, {.timeout = 300ms}));
    ASSERT_FALSE(slow);
    EXPECT_EQ(slow.error().text, "Timeout");
    EXPECT_LT(Clock::now() - started, 5s);
    EXPECT_TRUE((*conn)->broken());
  }
  // The server stops the statement (the cancel request) and the pool closed
  // the connection on hand-back.
  std::string active;
  for (auto until = Clock::now() + 5s; Clock::now() < until; std::this_thread::sleep_for(50ms)) {
    auto r = pg_->scalar("select count(*) from pg_stat_activity where pid = " + std::to_string(pid) +
                         " and state = 'active'");
    active = r.value_or("?");
    if (active == "0") break;
  }
  EXPECT_EQ(active, "0");
  EXPECT_EQ(pool.stats().open, 0u);
  auto next = run(pool.get());
  ASSERT_TRUE(next) << next.error().text;
  EXPECT_NE((*next)->backend_pid(), pid);
}

TEST_F(PoolTest, HandBackLeavesNothingForTheNextUser) {
  ASSERT_TRUE(pg_->exec("do $$ begin if not exists (select from pg_roles where rolname = 'other') then "
                        "create role other; end if; end $$"));
  auto pool = make_pool({.max_size = 1});
  int pid = 0;
  {
    auto conn = run(pool.get());
    ASSERT_TRUE(conn) << conn.error().text;
    pid = (*conn)->backend_pid();
    ASSERT_TRUE(run((*conn)->execute("begin; set session authorization other; set qz.sync = '7_1'; "
                                     "create temp table leftover(x int)")));
    EXPECT_EQ((*conn)->transaction_status(), pg::TxStatus::in_transaction);
  }
  wait_settled(pool, 1);
  {
    auto conn = run(pool.get());
    ASSERT_TRUE(conn) << conn.error().text;
    EXPECT_EQ((*conn)->backend_pid(), pid) << "the connection was reused, not replaced";
    EXPECT_EQ((*conn)->transaction_status(), pg::TxStatus::idle);
    EXPECT_EQ(scalar(**conn, "select session_user || ' ' || current_user"), "postgres postgres");
    EXPECT_EQ(scalar(**conn, "select current_setting('qz.sync', true)"), "");
    EXPECT_EQ(scalar(**conn, "select to_regclass('pg_temp.leftover') is null"), "t");
    // A failed transaction, and session settings outside any transaction.
    ASSERT_TRUE(run((*conn)->execute("set role other; set application_name = 'x'")));
    ASSERT_FALSE(run((*conn)->execute("begin; select 1/0")));
    EXPECT_EQ((*conn)->transaction_status(), pg::TxStatus::in_error);
  }
  wait_settled(pool, 1);
  auto conn = run(pool.get());
  ASSERT_TRUE(conn) << conn.error().text;
  EXPECT_EQ((*conn)->backend_pid(), pid);
  EXPECT_EQ((*conn)->transaction_status(), pg::TxStatus::idle);
  EXPECT_EQ(scalar(**conn, "select current_user || ' ' || current_setting('application_name')"), "postgres ");
}

// A connection handed back moments ago is handed out without the check on
// take; one idle for check_after is checked, and replaced when it is dead.
// The server ends the idle connection's backend in between, so which way
// the take went shows in what the next statement finds.
TEST_F(PoolTest, OnlyAConnectionIdleForAWhileIsCheckedOnTake) {
  auto admin = make_pool({});
  auto conn_of_admin = run(admin.get());
  ASSERT_TRUE(conn_of_admin) << conn_of_admin.error().text;
  struct Case {
    const char* name;
    Clock::duration check_after;
    bool replaced;
  };
  for (const auto& c : {Case{"handed back moments ago", 1h, false}, Case{"idle long enough", 0s, true}}) {
    SCOPED_TRACE(c.name);
    auto pool = make_pool({.max_size = 1, .check_after = c.check_after});
    int pid = 0;
    {
      auto conn = run(pool.get());
      ASSERT_TRUE(conn) << conn.error().text;
      pid = (*conn)->backend_pid();
    }
    wait_settled(pool, 1);
    EXPECT_EQ(scalar(**conn_of_admin, "select pg_terminate_backend(" + std::to_string(pid) + ", 5000)"), "t");
    auto conn = run(pool.get());
    ASSERT_TRUE(conn) << conn.error().text;
    EXPECT_EQ((*conn)->backend_pid() != pid, c.replaced);
    EXPECT_EQ(scalar(**conn, "select 1") == "1", c.replaced);
  }
}

TEST_F(PoolTest, TenConnectionsThenTheOneSecondWait) {
  auto pool = make_pool({});
  std::vector<pg::PooledConnection> held;
  for (int i = 0; i < 10; ++i) {
    auto c = run(pool.get());
    ASSERT_TRUE(c) << i << ": " << c.error().text;
    held.push_back(std::move(*c));
  }
  EXPECT_EQ(pool.stats().open, 10u);

  // Through the server's wrapper: the pool's own 1-second wait answers first.
  auto started = Clock::now();
  auto eleventh = run(take_from_pool(pool, kPoolAnswerLimit));
  auto waited = Clock::now() - started;
  ASSERT_FALSE(eleventh);
  EXPECT_EQ(eleventh.error().text, "Pool get() failed: timed out waiting for a database connection");
  EXPECT_GE(waited, 900ms);
  EXPECT_LT(waited, 1900ms);

  // A caller waiting in the queue gets the connection handed back.
  auto waiter = [](pg::Pool p) -> asio::awaitable<Result<int>> {
    auto c = co_await p.get();
    if (!c) co_return std::unexpected(c.error());
    co_return (*c)->backend_pid();
  };
  auto future = asio::co_spawn(test::runtime(), waiter(pool), asio::use_future);
  std::this_thread::sleep_for(200ms);
  const int handed = held.back()->backend_pid();
  held.pop_back();  // unused since taken: goes straight to the waiter
  ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
  auto got = future.get();
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(*got, handed);
  EXPECT_EQ(pool.stats().open, 10u);
}

TEST_F(PoolTest, TheTwoSecondAnswerLimit) {
  // A pool that would wait longer than the outer limit allows.
  auto pool = make_pool({.max_size = 1, .wait_timeout = 5s});
  auto held = run(pool.get());
  ASSERT_TRUE(held) << held.error().text;
  auto started = Clock::now();
  auto late = run(take_from_pool(pool, kPoolAnswerLimit));
  auto waited = Clock::now() - started;
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text, "Pool get() timeout");
  EXPECT_GE(waited, 1900ms);
  EXPECT_LT(waited, 4s);
  EXPECT_EQ(pool.stats().open, 1u);
}

TEST_F(PoolTest, ManyTasksShareTenConnections) {
  auto pool = make_pool({.wait_timeout = 20s});
  auto worker = [](pg::Pool p, int n) -> asio::awaitable<Result<int>> {
    int done = 0;
    for (int round = 0; round < 5; ++round) {
      auto c = co_await p.get();
      if (!c) co_return std::unexpected(c.error());
      auto r = co_await (*c)->execute("select " + std::to_string(n) + "; begin; select pg_sleep(0.002)");
      if (!r) co_return std::unexpected(r.error());
      ++done;  // handed back inside its transaction
    }
    co_return done;
  };
  std::vector<std::future<Result<int>>> futures;
  for (int n = 0; n < 40; ++n) futures.push_back(asio::co_spawn(test::runtime(), worker(pool, n), asio::use_future));
  for (auto& f : futures) {
    ASSERT_EQ(f.wait_for(60s), std::future_status::ready) << "a task never got its connection";
    auto got = f.get();
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(*got, 5);
  }
  wait_settled(pool, pool.stats().open);
  EXPECT_LE(pool.stats().open, 10u);
  EXPECT_GE(pool.stats().open, 1u);
}

TEST_F(PoolTest, IdleAndOldConnectionsAreClosed) {
  auto idle_pool = make_pool({.idle_timeout = 200ms, .reap_interval = 100ms});
  { auto c = run(idle_pool.get()); ASSERT_TRUE(c) << c.error().text; }
  EXPECT_EQ(idle_pool.stats().idle, 1u);
  auto until = Clock::now() + 5s;
  while (idle_pool.stats().open != 0 && Clock::now() < until) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(idle_pool.stats().open, 0u) << "the clean-up closes idle connections";

  auto old_pool = make_pool({.max_lifetime = 300ms});
  int pid = 0;
  {
    auto c = run(old_pool.get());
    ASSERT_TRUE(c) << c.error().text;
    pid = (*c)->backend_pid();
    std::this_thread::sleep_for(400ms);
  }
  EXPECT_EQ(old_pool.stats().open, 0u) << "too old to go back";
  auto next = run(old_pool.get());
  ASSERT_TRUE(next) << next.error().text;
  EXPECT_NE((*next)->backend_pid(), pid);
}

// A database that takes longer than the pool's wait to start a session: the
// first caller gives up, but the connection opened for it joins the pool,
// and the next caller gets it without a second attempt. Before, each
// caller's attempt was given up with it, so the pool never held a
// connection and the database started sessions for callers already gone.
TEST_F(PoolTest, AConnectionOpenedForACallerThatGaveUpJoinsThePool) {
  test::SlowSessionStart slow(*pg_, 800ms);
  auto pool = make_pool({.conninfo = slow.url(), .wait_timeout = 300ms});
  auto first = run(pool.get());
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().text, pg::kConnectTimeoutText);
  auto until = Clock::now() + 10s;
  while (pool.stats().idle != 1 && Clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(pool.stats().idle, 1u) << "the connection opened for the first caller is in the pool";
  auto second = run(pool.get());
  ASSERT_TRUE(second) << second.error().text;
  EXPECT_EQ(scalar(**second, "select 7"), "7");
  EXPECT_EQ(slow.accepted(), 1);
}

TEST_F(PoolTest, ConnectionStringsAndFailedAttempts) {
  auto bad = pg::Pool::create(test::runtime().get_executor(), {.conninfo = "postgresql://h/db?nosuch=1"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text, "invalid URI query parameter: \"nosuch\"");
  auto tls = pg::Pool::create(test::runtime().get_executor(), {.conninfo = test::url_of(*pg_) + "&sslmode=require"});
  ASSERT_FALSE(tls);
  EXPECT_EQ(tls.error().text, "sslmode=require asks for TLS, but connections to the database are made without TLS");

  auto nobody = make_pool({.conninfo = "postgresql://postgres@/postgres?host=/nonexistent-qz&port=1"});
  auto refused = run(nobody.get());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text.find("/nonexistent-qz/.s.PGSQL.1"), std::string::npos) << refused.error().text;
  EXPECT_EQ(nobody.stats().open, 0u) << "a failed attempt frees its slot";
}

// A database owner's or a role's defaults do not reach the server's
// sessions: every connection reads names, operators, texts and literals the
// same way (pg/connection.hpp, "Session settings"), and a connection
// string's own options still apply.
TEST_F(PoolTest, SessionSettingsBeatDatabaseAndRoleDefaults) {
  ASSERT_TRUE(pg_->exec("create database pinned"));
  for (const char* sql : {"alter database pinned set search_path = public, pg_catalog",
                          "alter database pinned set client_encoding = 'SJIS'",
                          "alter database pinned set standard_conforming_strings = off",
                          "alter database pinned set backslash_quote = on",
                          "alter role postgres in database pinned set search_path = public"}) {
    ASSERT_TRUE(pg_->exec(sql)) << sql;
  }
  const std::string url = test::url_of(*pg_, "pinned");
  for (const std::string& conninfo : {url, url + "&options=-c%20statement_timeout%3D4321"}) {
    SCOPED_TRACE(conninfo);
    auto pool = make_pool({.conninfo = conninfo});
    auto conn = run(pool.get());
    ASSERT_TRUE(conn) << conn.error().text;
    EXPECT_EQ(scalar(**conn, "show search_path"), "pg_catalog,pg_temp");
    EXPECT_EQ(scalar(**conn, "show client_encoding"), "UTF8");
    EXPECT_EQ(scalar(**conn, "show standard_conforming_strings"), "on");
    if (conninfo != url) {
      EXPECT_EQ(scalar(**conn, "show statement_timeout"), "4321ms");
    }
  }
}

}  // namespace
}  // namespace qz::serv
