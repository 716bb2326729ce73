// The model test's database model (tests/model/db_model.hpp) against a real
// PostgreSQL server: the same row statements, written as the server's
// database side writes them, run on both, and the row counts, errors and
// contents compared. Covers what the road of a change relies on: matching
// by old values (values that return, identical keyless rows), row locks
// held until the end of a transaction, a prepared transaction that keeps
// its locks after its session is gone, duplicate keys and the applied
// marks' "on conflict do nothing".

#include <libpq-fe.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model/db_model.hpp"
#include "pg_harness/pg_harness.hpp"

namespace qz::rmc::model {
namespace {

using namespace std::chrono_literals;

// "ERROR: <text>", however many blanks the source put after "ERROR:".
std::string error_text(std::string e) {
  if (e.rfind("ERROR:", 0) == 0) e = e.substr(6);
  return "ERROR: " + e.substr(std::min(e.size(), e.find_first_not_of(' ')));
}

// One session of its own (the harness's helpers open one per statement).
class Session {
 public:
  explicit Session(const std::string& conninfo) : conn_(PQconnectdb(conninfo.c_str()), PQfinish) {}
  bool ok() const { return PQstatus(conn_.get()) == CONNECTION_OK; }
  // Rows affected, or the error's first line.
  std::string run(const std::string& sql) {
    std::unique_ptr<PGresult, decltype(&PQclear)> r(PQexec(conn_.get(), sql.c_str()), PQclear);
    const auto st = PQresultStatus(r.get());
    if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) {
      const std::string n = PQcmdTuples(r.get());
      return n.empty() ? "ok" : n;
    }
    std::string e = PQresultErrorMessage(r.get());
    return error_text(e.substr(0, e.find('\n')));
  }
  void close() { conn_.reset(); }

 private:
  std::shared_ptr<PGconn> conn_;
};

const TableDef kAccounts{.name = "accounts", .columns = {"id", "bal"}, .pk = {1}, .oid = 1};
const TableDef kJobs{.name = "jobs", .columns = {"name", "taken"}, .pk = {}, .oid = 2};

types::VarType I(int64_t v) { return types::VarType::make_int(v); }
types::VarType T(std::string v) { return types::VarType::make_text(std::move(v)); }
types::VarType B(bool v) { return types::VarType::make_bool(v); }

types::DbInputEntity change(const TableDef& t, int32_t action, Row old_row, Row new_row) {
  types::DbInputEntity e;
  e.table = t.ref();
  e.action = action;
  e.old_data = std::move(old_row);
  e.new_data = std::move(new_row);
  return e;
}

// The model's answer in the form Session::run gives.
std::string text_of(const Database::Step& s) {
  if (s.kind == Database::Step::Error) return error_text(s.error);
  if (s.kind == Database::Step::Wait) return "wait";
  return std::to_string(s.rows);
}

struct Both {
  std::unique_ptr<testing::PgInstance> pg;
  Database model{{kAccounts, kJobs}};

  std::string conninfo() const { return pg->conninfo(); }
  std::vector<std::string> pg_rows(const std::string& sql) {
    std::vector<std::string> out;
    auto rows = pg->query(sql);
    EXPECT_TRUE(rows) << rows.error().text;
    if (!rows) return out;
    for (const auto& r : *rows) {
      std::string line = "(";
      for (std::size_t i = 0; i < r.size(); ++i) line += (i ? ", " : "") + r[i].value_or("null");
      out.push_back(line + ")");
    }
    return out;
  }
};

class ModelDbPgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pg = testing::PgInstance::start(testing::PgOptions{.settings = {{"max_prepared_transactions", "10"}}});
    ASSERT_TRUE(pg) << pg.error().text;
    b.pg = std::move(*pg);
    ASSERT_TRUE(b.pg->exec("create table accounts (id bigint primary key, bal bigint); "
                           "create table jobs (name text, taken boolean); "
                           "create table qz_applied (term bigint, subterm bigint, primary key (term, subterm)); "
                           "insert into accounts values (1, 1077), (2, 50); "
                           "insert into jobs values ('x', false), ('x', false)"));
    const uint64_t x = b.model.begin(0);
    for (auto [id, bal] : {std::pair{1, 1077}, std::pair{2, 50}})
      b.model.change(x, change(kAccounts, types::Action::Insert, {}, {{1, I(id)}, {2, I(bal)}}));
    for (int i = 0; i < 2; ++i)
      b.model.change(x, change(kJobs, types::Action::Insert, {}, {{1, T("x")}, {2, B(false)}}));
    b.model.commit(x);
  }
  Both b;
};

// The statements of one session at a time: counts and contents agree.
TEST_F(ModelDbPgTest, MatchingByOldValues) {
  struct Case {
    std::string name;
    std::string sql;
    types::DbInputEntity e;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"old value matches", "update accounts set bal = 1054 where id = 1 and bal = 1077",
       change(kAccounts, types::Action::Update, {{1, I(1)}, {2, I(1077)}}, {{1, I(1)}, {2, I(1054)}}), "1"},
      {"stale old value matches nothing", "update accounts set bal = 1000 where id = 1 and bal = 1077",
       change(kAccounts, types::Action::Update, {{1, I(1)}, {2, I(1077)}}, {{1, I(1)}, {2, I(1000)}}), "0"},
      {"the value returns", "update accounts set bal = 1077 where id = 1 and bal = 1054",
       change(kAccounts, types::Action::Update, {{1, I(1)}, {2, I(1054)}}, {{1, I(1)}, {2, I(1077)}}), "1"},
      {"a returned value matches again", "update accounts set bal = 1100 where id = 1 and bal = 1077",
       change(kAccounts, types::Action::Update, {{1, I(1)}, {2, I(1077)}}, {{1, I(1)}, {2, I(1100)}}), "1"},
      {"identical keyless rows change together", "update jobs set taken = true where name = 'x' and taken = false",
       change(kJobs, types::Action::Update, {{1, T("x")}, {2, B(false)}}, {{1, T("x")}, {2, B(true)}}), "2"},
      {"duplicate key", "insert into accounts (id, bal) values (2, 7)",
       change(kAccounts, types::Action::Insert, {}, {{1, I(2)}, {2, I(7)}}),
       "ERROR: duplicate key value violates unique constraint \"accounts_pkey\""},
      {"delete by key", "delete from accounts where id = 2",
       change(kAccounts, types::Action::Delete, {{1, I(2)}, {2, I(50)}}, {}), "1"},
  };
  Session s(b.conninfo());
  ASSERT_TRUE(s.ok());
  for (const auto& c : cases) {
    const std::string pg = s.run(c.sql);
    const uint64_t x = b.model.begin(0);
    const std::string model = text_of(b.model.change(x, c.e));
    b.model.commit(x);
    EXPECT_EQ(pg, c.want) << c.name;
    EXPECT_EQ(model, c.want) << c.name;
  }
  EXPECT_EQ(b.pg_rows("select id, bal from accounts order by id"), (std::vector<std::string>{"(1, 1100)"}));
  EXPECT_EQ(b.model.dump()["accounts"], (std::vector<std::string>{"(1, 1100)"}));
  EXPECT_EQ(b.model.dump()["jobs"], (std::vector<std::string>{"('x', true)", "('x', true)"}));
}

// A row changed by an open, then a prepared transaction stays locked: a
// second change of it waits out its lock wait; the prepared transaction
// outlives its session; once it commits, the second change sees the new
// value. The applied mark goes in once.
TEST_F(ModelDbPgTest, LocksPreparedTransactionsAndMarks) {
  Session a(b.conninfo()), c(b.conninfo());
  ASSERT_TRUE(a.ok() && c.ok());
  const auto first = change(kAccounts, types::Action::Update, {{1, I(1)}, {2, I(1077)}}, {{1, I(1)}, {2, I(1076)}});
  const auto second = change(kAccounts, types::Action::Update, {{1, I(1)}, {2, I(1077)}}, {{1, I(1)}, {2, I(1078)}});
  const auto after = change(kAccounts, types::Action::Update, {{1, I(1)}, {2, I(1076)}}, {{1, I(1)}, {2, I(1075)}});
  const std::string mark = "insert into qz_applied values (3, 4) on conflict do nothing";

  // A holds the row and the mark.
  EXPECT_EQ(a.run("begin"), "ok");
  EXPECT_EQ(a.run(mark), "1");
  EXPECT_EQ(a.run("update accounts set bal = 1076 where id = 1 and bal = 1077"), "1");
  const uint64_t xa = b.model.begin(7);
  EXPECT_EQ(text_of(b.model.mark(xa, 3, 4)), "1");
  EXPECT_EQ(text_of(b.model.change(xa, first)), "1");

  // C waits for the row, then gives up.
  EXPECT_EQ(c.run("set lock_timeout = 100"), "ok");
  EXPECT_EQ(c.run("update accounts set bal = 1078 where id = 1 and bal = 1077"),
            "ERROR: canceling statement due to lock timeout");
  const uint64_t xc = b.model.begin(8);
  boost::asio::io_context io;
  std::string waited;
  boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> {
    waited = text_of(co_await run_waiting(b.model, xc, second, 100ms));
  }, boost::asio::detached);
  io.run();
  EXPECT_EQ(waited, "ERROR: canceling statement due to lock timeout");
  b.model.rollback(xc);

  // Prepared, its session gone: still there, still holding the row; the
  // instance that opened it dies without touching it.
  EXPECT_EQ(a.run("prepare transaction '3_4_1'"), "ok");
  a.close();
  EXPECT_FALSE(b.model.prepare(xa, "3_4_1").has_value());
  EXPECT_EQ(b.model.drop_instance(7), 0u);
  EXPECT_EQ(b.pg->scalar("select string_agg(gid, ' ') from pg_prepared_xacts").value_or("?"), "3_4_1");
  EXPECT_EQ(b.model.prepared_names(), std::vector<std::string>{"3_4_1"});
  // A change that matches only the prepared, uncommitted value matches
  // nothing yet (the committed row is what a statement looks at).
  const uint64_t xd = b.model.begin(8);
  EXPECT_EQ(c.run("update accounts set bal = 1075 where id = 1 and bal = 1076"), "0");
  EXPECT_EQ(text_of(b.model.change(xd, after)), "0");

  // Committed: the change after it matches; the mark is there once.
  Session d(b.conninfo());
  EXPECT_EQ(d.run("commit prepared '3_4_1'"), "ok");
  EXPECT_TRUE(b.model.finish_prepared("3_4_1", true));
  EXPECT_EQ(d.run("update accounts set bal = 1075 where id = 1 and bal = 1076"), "1");
  EXPECT_EQ(text_of(b.model.change(xd, after)), "1");
  b.model.commit(xd);
  EXPECT_EQ(d.run(mark), "0");
  const uint64_t xm = b.model.begin(8);
  EXPECT_EQ(text_of(b.model.mark(xm, 3, 4)), "0");
  b.model.rollback(xm);
  EXPECT_EQ(d.run("rollback prepared '3_4_1'").rfind("ERROR: prepared transaction with identifier", 0), 0u);
  EXPECT_FALSE(b.model.finish_prepared("3_4_1", false));
  EXPECT_EQ(b.pg_rows("select id, bal from accounts order by id"),
            (std::vector<std::string>{"(1, 1075)", "(2, 50)"}));
  EXPECT_EQ(b.model.dump()["accounts"], (std::vector<std::string>{"(1, 1075)", "(2, 50)"}));
}

}  // namespace
}  // namespace qz::rmc::model
