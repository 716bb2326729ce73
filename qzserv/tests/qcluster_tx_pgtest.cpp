// Replicated transactions on a party member against a real PostgreSQL, with
// commands sent over the database command channel: open transactions,
// two-phase completion, the status and SQL commands, session settings that
// must not leak into the pool, and abandoned transactions.
// Checks DB-2 to DB-5 (docs/design/database-side.md).
#include <gtest/gtest.h>

#include <thread>

#include "globals.hpp"
#include "qcluster/transactions.hpp"
#include "support/db_side.hpp"
#include "support/runtime.hpp"

namespace qz::serv {
namespace {

using namespace std::chrono_literals;
using test::run;
using types::CommitAction;
using types::VarType;

using Counts = std::pair<std::size_t, std::size_t>;
const types::PeerUuid kOrigin{0x1111, 0xabcdef012345};

class ReplicatedTx : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pg_ = test::start_postgres().release();
    ASSERT_TRUE(pg_->exec("create database shop"));
    ASSERT_TRUE(pg_->exec("create table items (id int primary key, name text, who text default current_user, "
                          "sync text default current_setting('qz.sync', true), "
                          "jwt text default current_setting('qz.jwt', true));"
                          "create role app login; grant all on items to app; grant app to qz_apply",
                          "shop"));
    test::use_database(*pg_, "shop");
  }
  static void TearDownTestSuite() { delete pg_; }

  void SetUp() override {
    log_ = std::make_unique<test::TestLog>();
    db_ = std::make_unique<test::DbSide>(log_->logger);
    items_ = test::table_ref(*pg_, "shop", "items");
  }
  void TearDown() override {
    db_.reset();
    // No test may leave anything open or prepared behind.
    EXPECT_EQ(count("select count(*) from pg_prepared_xacts"), 0);
    EXPECT_TRUE(wait_for("select count(*) from pg_stat_activity where state like 'idle in transaction%'", 0));
    ASSERT_TRUE(pg_->exec("truncate items", "shop"));
  }

  static long count(const std::string& sql) {
    auto v = pg_->scalar(sql, "shop");
    EXPECT_TRUE(v) << v.error().text;
    return v ? std::stol(*v) : -1;
  }
  // Polls `sql` until it counts `want`, for at most 10 s.
  static bool wait_for(const std::string& sql, long want) {
    for (int i = 0; i < 200; ++i) {
      if (count(sql) == want) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  types::ClusterInput insert(uint64_t tx, int id, types::EntityKey key) {
    auto e = test::change(items_, types::Action::Insert, tx, {},
                          {{1, VarType::make_int(id)}, {2, VarType::make_text("item " + std::to_string(id))}});
    return test::party_input(std::move(e), kOrigin, key);
  }

  static qz::testing::PgInstance* pg_;
  std::unique_ptr<test::TestLog> log_;
  std::unique_ptr<test::DbSide> db_;
  types::TableRef items_;
};
qz::testing::PgInstance* ReplicatedTx::pg_ = nullptr;

TEST_F(ReplicatedTx, ModifyPrepareCommit) {
  const types::EntityKey key{.term = 7, .subterm = 2, .version = 1};
  auto first = db_->modify(insert(100, 1, key));
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_EQ(*first, 1u);
  EXPECT_EQ(count("select count(*) from pg_stat_activity where state = 'idle in transaction'"), 1);
  EXPECT_EQ(count("select count(*) from items"), 0) << "not visible before commit";

  // The second change continues the same local transaction.
  auto second = db_->modify(insert(100, 2, {.term = 7, .subterm = 2, .version = 2}));
  ASSERT_TRUE(second) << second.error().text;
  EXPECT_EQ(count("select count(*) from pg_stat_activity where state = 'idle in transaction'"), 1);
  EXPECT_EQ(qcluster::tx_counts(), (Counts{1, 0}));

  auto prepared = db_->complete(kOrigin, 100, key, CommitAction::Prepare);
  ASSERT_TRUE(prepared) << prepared.error().text;
  EXPECT_EQ(*prepared, 1u);
  EXPECT_EQ(count("select count(*) from pg_prepared_xacts where gid = '7_2_1'"), 1);
  EXPECT_EQ(qcluster::tx_counts(), (Counts{0, 1}));

  // A change of a prepared transaction is refused.
  auto late = db_->modify(insert(100, 3, {.term = 7, .subterm = 2, .version = 3}));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text, "Transaction already prepared: [abcdef012345_tx100] key 7.2.3");

  auto committed = db_->complete(kOrigin, 100, key, CommitAction::Commit);
  ASSERT_TRUE(committed) << committed.error().text;
  EXPECT_EQ(*committed, 1u);
  EXPECT_EQ(count("select count(*) from items"), 2);
  EXPECT_EQ(count("select count(*) from pg_prepared_xacts"), 0);
  EXPECT_EQ(qcluster::tx_counts(), (Counts{0, 0}));

  // A COMMIT PREPARED whose outcome never reached the log (the process died
  // right after it) comes again: the name is gone, the sub-term's applied
  // mark is there, and the answer is the commit's.
  auto again = db_->complete(kOrigin, 100, key, CommitAction::Commit);
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_EQ(*again, 1u);
  EXPECT_EQ(count("select count(*) from items"), 2);
}

// A member's modify answers each change as one row, and says by its status
// whether a refusal is a conflict (aborted: another change came first, a
// later try may pass) or will repeat (failed precondition). Nothing is left
// open after a refusal.
TEST_F(ReplicatedTx, RefusalsSayTheirKind) {
  ASSERT_TRUE(pg_->exec("create table jobs (name text, taken bool); insert into jobs values ('x', false), ('x', false);"
                        "create domain jdoc as json; create table docs (id int primary key, d jdoc);"
                        "insert into docs values (1, '{}'); insert into items (id, name) values (1, 'taken')",
                        "shop"));
  const auto jobs = test::table_ref(*pg_, "shop", "jobs");
  const auto docs = test::table_ref(*pg_, "shop", "docs");
  struct Case {
    const char* what;
    types::DbInputEntity change;
    std::optional<int> code;
    std::string text;  // the failure text begins so
  };
  const Case cases[] = {
      {"an update of one of two identical rows",
       test::change(jobs, types::Action::Update, 300, {{1, VarType::make_text("x")}, {2, VarType::make_bool(false)}},
                    {{1, VarType::make_text("x")}, {2, VarType::make_bool(true)}}),
       9,
       "Refused the update of \"public\".\"jobs\": it matched 2 rows where a change is of one row (identical rows "
       "of a table without a primary key)"},
      {"a delete without key values", test::change(jobs, types::Action::Delete, 300, {{1, VarType::make_text("x")}}, {}),
       9, "DB error: Refused a delete from public.jobs without key values"},
      {"a type without equality", test::change(docs, types::Action::Update, 300,
                                                {{1, VarType::make_int(1)}, {2, VarType::make_text("{}")}},
                                                {{1, VarType::make_int(1)}, {2, VarType::make_text("[]")}}),
       9, "DB error: ERROR: operator does not exist: public.jdoc"},
      {"a key another change took", *insert(300, 1, {}).entity, 10, "DB error: ERROR: duplicate key value"},
  };
  uint32_t subterm = 40;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto refused = db_->modify(test::party_input(c.change, kOrigin, {.term = 4, .subterm = ++subterm, .version = 1}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text.rfind(c.text, 0), 0u) << refused.error().text;
    EXPECT_EQ(refused.error().grpc_code, c.code) << refused.error().text;
    EXPECT_EQ(qcluster::tx_counts(), (Counts{0, 0}));
  }
  EXPECT_EQ(count("select count(*) from jobs where not taken"), 2);
  ASSERT_TRUE(pg_->exec("drop table jobs, docs; drop domain jdoc", "shop"));
}

TEST_F(ReplicatedTx, CompletionPaths) {
  // Commit and rollback of transactions that were never prepared.
  ASSERT_TRUE(db_->modify(insert(200, 10, {.term = 3, .subterm = 1, .version = 1})));
  ASSERT_TRUE(db_->complete(kOrigin, 200, {.term = 3, .subterm = 1, .version = 1}, CommitAction::Commit));
  ASSERT_TRUE(db_->modify(insert(201, 11, {.term = 3, .subterm = 2, .version = 0})));
  // Any value but prepare and commit rolls back.
  ASSERT_TRUE(db_->complete(kOrigin, 201, {.term = 3, .subterm = 2, .version = 1},
                            CommitAction{static_cast<CommitAction::Value>(5)}));
  EXPECT_EQ(count("select count(*) from items"), 1);

  // Prepare then rollback.
  const types::EntityKey key{.term = 3, .subterm = 3, .version = 1};
  ASSERT_TRUE(db_->modify(insert(202, 12, key)));
  ASSERT_TRUE(db_->complete(kOrigin, 202, key, CommitAction::Prepare));
  auto rolled_back = db_->complete(kOrigin, 202, key, CommitAction::Rollback);
  ASSERT_TRUE(rolled_back) << rolled_back.error().text;
  EXPECT_EQ(count("select count(*) from items"), 1);
  EXPECT_EQ(qcluster::tx_counts(), (Counts{0, 0}));
  // Rolled back, it left no applied mark: a COMMIT that comes after is refused.
  auto commit_after = db_->complete(kOrigin, 202, key, CommitAction::Commit);
  ASSERT_FALSE(commit_after);
  EXPECT_EQ(commit_after.error().text,
            "DB error: ERROR: prepared transaction with identifier \"3_3_1\" does not exist");

  // Rollback of an unknown prepared transaction is idempotent; commit is not.
  const types::EntityKey unknown{.term = 9, .subterm = 9, .version = 9};
  auto again = db_->complete(kOrigin, 999, unknown, CommitAction::Rollback);
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_EQ(*again, 1u);
  auto commit_unknown = db_->complete(kOrigin, 999, unknown, CommitAction::Commit);
  ASSERT_FALSE(commit_unknown);
  EXPECT_EQ(commit_unknown.error().text, "DB error: ERROR: prepared transaction with identifier \"9_9_9\" does not exist");

  // Any other failure of ROLLBACK PREPARED is reported.
  ASSERT_TRUE(pg_->exec("begin; create table elsewhere (id int); prepare transaction '8_8_8'", "postgres"));
  auto foreign = db_->complete(kOrigin, 998, {.term = 8, .subterm = 8, .version = 8}, CommitAction::Rollback);
  ASSERT_TRUE(pg_->exec("rollback prepared '8_8_8'", "postgres"));
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().text.rfind("DB error: ERROR: prepared transaction belongs to another database", 0), 0u)
      << foreign.error().text;

  auto nothing_open = db_->complete(kOrigin, 999, unknown, CommitAction::Prepare);
  ASSERT_FALSE(nothing_open);
  EXPECT_EQ(nothing_open.error().text,
            "Expected TX to PREPARE existing transaction, but NO open TX found [abcdef012345:999] 9.9.9 TX[0]");

  // Term 0 gives no valid name; the open transaction is dropped.
  ASSERT_TRUE(db_->modify(insert(203, 13, {.term = 0, .subterm = 4, .version = 1})));
  auto invalid = db_->complete(kOrigin, 203, {.term = 0, .subterm = 4, .version = 1}, CommitAction::Prepare);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().text, "Is not valid: 0_4_1");
  EXPECT_EQ(qcluster::tx_counts(), (Counts{0, 0}));
}

TEST_F(ReplicatedTx, ModifyRefusals) {
  struct Case {
    const char* what;
    types::ClusterInput input;
    std::string text;
  };
  types::ClusterInput no_entity;
  types::ClusterInput tx0 = insert(0, 1, {.term = 1, .subterm = 1, .version = 1});
  types::ClusterInput no_key = insert(300, 1, {});
  no_key.checkin->key.reset();
  const Case cases[] = {
      {"no entity", no_entity, "No entity set - validation failed"},
      {"transaction 0", tx0, "Wrong flow"},
      {"no key", no_key, "No entity key set - validation failed"},
      {"late version without open transaction", insert(301, 1, {.term = 1, .subterm = 1, .version = 3}),
       "Wrong version: 3"},
  };
  for (const auto& c : cases) {
    auto r = db_->modify(c.input);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().text, c.text) << c.what;
  }

  // A failing row statement rolls back the whole transaction.
  const types::EntityKey key{.term = 1, .subterm = 2, .version = 1};
  ASSERT_TRUE(db_->modify(insert(302, 1, key)));
  auto duplicate = db_->modify(insert(302, 1, {.term = 1, .subterm = 2, .version = 2}));
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error().text.rfind("DB error: ERROR: duplicate key value violates unique constraint", 0), 0u)
      << duplicate.error().text;
  EXPECT_TRUE(log_->contains("SQL[abcdef012345_tx302]> ROLLBACKed"));
  EXPECT_EQ(qcluster::tx_counts().first, 0u);

  // The transaction opens with its applied mark in one round trip: a
  // failing mark (its table gone here) is told apart from a failing
  // preamble by its position, also behind a role's statements.
  ASSERT_TRUE(pg_->exec("alter table public.qz_applied rename to qz_applied_away", "shop"));
  auto as_app = insert(304, 4, {.term = 1, .subterm = 3, .version = 1});
  as_app.entity->user_role = "app";
  auto unmarked = db_->modify(as_app);
  ASSERT_TRUE(pg_->exec("alter table public.qz_applied_away rename to qz_applied", "shop"));
  ASSERT_FALSE(unmarked);
  EXPECT_EQ(unmarked.error().text, "DB error: ERROR: relation \"public.qz_applied\" does not exist");
  EXPECT_EQ(qcluster::tx_counts().first, 0u);

  // An update without key or old value would change every row: refused.
  ASSERT_TRUE(pg_->exec("insert into items values (1, 'a'), (2, 'b')", "shop"));
  auto everything = db_->modify(test::party_input(
      test::change(items_, types::Action::Update, 303, {}, {{2, VarType::make_text("x")}}), kOrigin, key));
  ASSERT_FALSE(everything);
  EXPECT_EQ(count("select count(*) from items where name = 'x'"), 0);
}

// The same change delivered twice (a message sent again, a late copy of
// it) runs once: a version of the open transaction's sub-term that ran
// here already is refused without running, and the transaction goes on.
// Run again in a table without a primary key it would add its row twice.
TEST_F(ReplicatedTx, AChangeDeliveredTwiceRunsOnce) {
  ASSERT_TRUE(pg_->exec("create table notes (tag text)", "shop"));
  const auto notes = test::table_ref(*pg_, "shop", "notes");
  auto note = [&](uint32_t version) {
    auto e = test::change(notes, types::Action::Insert, 700, {}, {{1, VarType::make_text("n")}});
    return test::party_input(std::move(e), kOrigin, {.term = 11, .subterm = 4, .version = version});
  };
  const types::EntityKey key{.term = 11, .subterm = 4, .version = 1};
  ASSERT_TRUE(db_->modify(note(1)));
  auto again = db_->modify(note(1));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text, "Change 11.4.1 ran here already: [abcdef012345_tx700]");
  auto second = db_->modify(note(2));
  ASSERT_TRUE(second) << second.error().text;
  ASSERT_FALSE(db_->modify(note(2)));
  ASSERT_TRUE(db_->complete(kOrigin, 700, key, CommitAction::Prepare));
  ASSERT_TRUE(db_->complete(kOrigin, 700, key, CommitAction::Commit));
  EXPECT_EQ(count("select count(*) from notes"), 2);
  ASSERT_TRUE(pg_->exec("drop table notes", "shop"));
}

// A sub-term whose mark is committed here is refused, and the change sent
// behind the mark in the same round trip does not run: here the same row
// again, which would fail as a duplicate key if it did.
TEST_F(ReplicatedTx, ASubTermCommittedHereIsNotRunAgain) {
  const types::EntityKey key{.term = 9, .subterm = 1, .version = 1};
  ASSERT_TRUE(db_->modify(insert(600, 60, key)));
  ASSERT_TRUE(db_->complete(kOrigin, 600, key, CommitAction::Prepare));
  ASSERT_TRUE(db_->complete(kOrigin, 600, key, CommitAction::Commit));
  auto again = db_->modify(insert(601, 60, key));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text, "Already applied here: [abcdef012345_tx601] key 9.1.1");
  EXPECT_EQ(qcluster::tx_counts(), (Counts{0, 0}));
  EXPECT_EQ(count("select count(*) from items"), 1);
}

TEST_F(ReplicatedTx, StatusAndSqlCommands) {
  auto [value, reply] = db_->status("select txid_status(BIGINT '1')");
  ASSERT_TRUE(reply) << reply.error().text;
  EXPECT_EQ(*reply, 1u);
  EXPECT_EQ(value, std::optional<std::string>("committed"));

  auto [none, two_rows] = db_->status("select 1 union all select 2");
  EXPECT_FALSE(two_rows);
  EXPECT_FALSE(none);

  auto one = db_->sql("select 1");
  ASSERT_TRUE(one) << one.error().text;
  EXPECT_EQ(*one, 1u);
  auto bad = db_->sql("select * from no_such_table");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text, "ERROR: relation \"no_such_table\" does not exist");

  // With an (empty) entity the text runs between BEGIN and COMMIT; a failure
  // inside rolls all of it back.
  auto both = db_->sql("insert into public.items values (5, 'a'); insert into public.items values (5, 'b')", types::DbInputEntity{});
  ASSERT_FALSE(both);
  EXPECT_EQ(count("select count(*) from items"), 0);
  ASSERT_TRUE(db_->sql("insert into public.items values (6, 'a')", types::DbInputEntity{}));
  EXPECT_EQ(count("select count(*) from items"), 1);
}

TEST_F(ReplicatedTx, SessionSettingsDoNotLeakIntoThePool) {
  auto input = insert(400, 40, {.term = 5, .subterm = 3, .version = 1});
  input.entity->user_role = "app";
  input.entity->jwt = "tok'en\\";
  input.entity->iso = 2;
  const types::EntityKey key{.term = 5, .subterm = 3, .version = 1};
  ASSERT_TRUE(db_->modify(input));
  // Prepared under the role, committed by the pool's own user.
  ASSERT_TRUE(db_->complete(kOrigin, 400, key, CommitAction::Prepare));
  EXPECT_EQ(count("select count(*) from pg_prepared_xacts where owner = 'app'"), 1);
  auto committed = db_->complete(kOrigin, 400, key, CommitAction::Commit);
  ASSERT_TRUE(committed) << committed.error().text;
  // The row was written under the transaction's role and settings.
  auto row = pg_->query("select who, sync, jwt from items where id = 40", "shop");
  ASSERT_TRUE(row && row->size() == 1);
  EXPECT_EQ((*row)[0], (qz::testing::PgRow{"app", "5_3", "tok'en\\"}));

  // Every idle connection of the pool runs as the pool's own user again,
  // with no qz.* setting left.
  auto leaks = run([]() -> boost::asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> found;
    std::vector<pg::PooledConnection> held;
    for (int i = 0; i < 10; ++i) {
      auto conn = co_await pooled_connection();
      if (!conn) break;
      auto row = co_await (*conn)->query(
          "select current_user || '|' || coalesce(current_setting('qz.sync', true), '') || '|' || "
          "coalesce(current_setting('qz.jwt', true), '') || '|' || current_setting('transaction_isolation')");
      if (row && std::string(row->value(0, 0)) != "postgres|||read committed") found.emplace_back(row->value(0, 0));
      held.push_back(std::move(*conn));
    }
    co_return found;
  }());
  EXPECT_TRUE(leaks.empty()) << leaks.front();
}

// The pool resets a connection it gets back (DISCARD ALL) after a change
// ran on it: the row statement may have run the users' triggers. COMMIT
// PREPARED and the status queries run no such code, and their connection
// goes back as it is, a round trip less per change. A backend's last
// statement (pg_stat_activity.query) tells which way each one went.
TEST_F(ReplicatedTx, OnlyAChangesConnectionIsResetAfterUse) {
  auto idle_after = [](const std::string& statement, const std::string& pid = "pid") {
    return "select count(*) from pg_stat_activity where datname = 'shop' and state = 'idle' and query = '" +
           statement + "' and pid = " + pid;
  };
  const types::EntityKey key{.term = 8, .subterm = 4, .version = 1};
  ASSERT_TRUE(db_->modify(insert(500, 50, key)));
  const auto change_pid = pg_->scalar("select pid from pg_stat_activity where state = 'idle in transaction'", "shop");
  ASSERT_TRUE(change_pid) << change_pid.error().text;
  ASSERT_TRUE(db_->complete(kOrigin, 500, key, CommitAction::Prepare));
  EXPECT_TRUE(wait_for(idle_after("DISCARD ALL", *change_pid), 1)) << "the change's connection is reset";
  ASSERT_TRUE(db_->complete(kOrigin, 500, key, CommitAction::Commit));
  EXPECT_TRUE(wait_for(idle_after("COMMIT PREPARED ''8_4_1''"), 1));
  auto [value, reply] = db_->status("select txid_status(BIGINT '3')");
  ASSERT_TRUE(reply) << reply.error().text;
  EXPECT_TRUE(wait_for(idle_after("select txid_status(BIGINT ''3'')"), 1));
}

TEST_F(ReplicatedTx, AnAbandonedTransactionIsRolledBack) {
  // Another store's transaction is open first, so the sweep of idle
  // transactions runs for that store: the expiry is still told in the log
  // of the command that opened the abandoned one.
  test::TestLog other_log;
  test::DbSide other(other_log.logger);
  const types::EntityKey other_key{.term = 6, .subterm = 2, .version = 1};
  ASSERT_TRUE(other.modify(insert(501, 51, other_key)));
  auto input = insert(500, 50, {.term = 6, .subterm = 1, .version = 1});
  input.cfg = types::CfgTabl::with_id(1);
  input.cfg->timeout_sec = 1;  // the table's own limit wins over the server's
  ASSERT_TRUE(db_->modify(input));
  EXPECT_EQ(qcluster::tx_counts().first, 2u);
  // The expiry logs once the ROLLBACK has been answered, which can be after
  // the database shows the session idle: the line is the expiry's last step.
  bool logged = false;
  for (int i = 0; i < 200 && !logged; ++i) {
    logged = log_->contains("SQL[abcdef012345_tx500]> ROLLBACKed: no command reached the open transaction for 1000 ms");
    if (!logged) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(logged);
  EXPECT_FALSE(other_log.contains("ROLLBACKed"));
  EXPECT_EQ(count("select count(*) from pg_stat_activity where state like 'idle in transaction%'"), 1)
      << "the other store's transaction stays open";
  EXPECT_EQ(qcluster::tx_counts().first, 1u);
  ASSERT_TRUE(other.complete(kOrigin, 501, other_key, CommitAction::Rollback));
  EXPECT_EQ(qcluster::tx_counts().first, 0u);
  auto late = db_->complete(kOrigin, 500, {.term = 6, .subterm = 1, .version = 1}, CommitAction::Prepare);
  EXPECT_FALSE(late);
  EXPECT_EQ(count("select count(*) from items"), 0);
}

}  // namespace
}  // namespace qz::serv

namespace qz::serv {
namespace {

// The close ends every open transaction while the runtime still runs and
// leaves prepared ones to their outcome.
TEST_F(ReplicatedTx, TheCloseRollsBackOpenTransactions) {
  ASSERT_TRUE(db_->modify(insert(600, 60, {.term = 8, .subterm = 1, .version = 1})));
  ASSERT_TRUE(db_->modify(insert(601, 61, {.term = 8, .subterm = 2, .version = 1})));
  const types::EntityKey kept{.term = 8, .subterm = 3, .version = 1};
  ASSERT_TRUE(db_->modify(insert(602, 62, kept)));
  ASSERT_TRUE(db_->complete(kOrigin, 602, kept, CommitAction::Prepare));
  EXPECT_EQ(qcluster::tx_counts(), (Counts{2, 1}));

  EXPECT_EQ(test::run(qcluster::close_open_transactions(log_->logger)), 2u);
  EXPECT_EQ(qcluster::tx_counts(), (Counts{0, 1}));
  EXPECT_EQ(count("select count(*) from pg_stat_activity where state like 'idle in transaction%'"), 0);
  EXPECT_TRUE(log_->contains("Rolled back 2 open transaction(s) at the close"));
  EXPECT_EQ(test::run(qcluster::close_open_transactions(log_->logger)), 0u);

  ASSERT_TRUE(db_->complete(kOrigin, 602, kept, CommitAction::Commit));
  EXPECT_EQ(count("select id from items"), 62);
}

}  // namespace
}  // namespace qz::serv
