// A party member and a peer outside the party against a real PostgreSQL:
// the replication state machine's handlers with the server's database side
// behind the command channel. Modify opens a local transaction, the
// two-phase steps prepare and commit it, an apply of committed data from a
// peer lands in the table, and the node's log records each outcome.
// Checks DB-3 (docs/design/database-side.md).
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "qcluster/core.hpp"
#include "records/handle.hpp"
#include "wal/wal_load.hpp"
#include "road/apply.hpp"
#include "road/member.hpp"
#include "road/origin_outcome.hpp"
#include "road/outcome.hpp"
#include "support/db_side.hpp"
#include "support/runtime.hpp"

namespace qz::serv {
namespace {

namespace asio = boost::asio;
using types::CommitAction;
using types::SubtermState;
using types::VarType;

const types::PeerUuid kOrigin{0x1111, 0x5};
const types::PeerUuid kSelf{0x1111, 0x3};

class MemberOnPostgres : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pg_ = test::start_postgres().release();
    ASSERT_TRUE(pg_->exec("create database shop"));
    ASSERT_TRUE(pg_->exec("create table items (id int primary key, name text);"
                          "create table bag (v text);"  // no primary key
                          "create table counters (id int primary key, n int)",
                          "shop"));
    test::use_database(*pg_, "shop");
  }
  static void TearDownTestSuite() { delete pg_; }

  void SetUp() override {
    char tmpl[] = "/tmp/qz_member_pgtest_XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    dir_ = tmpl;
    log_ = std::make_unique<test::TestLog>();
    items_ = test::table_ref(*pg_, "shop", "items");
    bag_ = test::table_ref(*pg_, "shop", "bag");
    counters_ = test::table_ref(*pg_, "shop", "counters");
    ASSERT_TRUE(pg_->exec("truncate public.qz_applied; insert into counters values (1, 0)", "shop"));
    open_node(dir_ / "log");
  }
  void TearDown() override {
    h_ = rmc::SmHandle{};  // closes the command channel
    // Nothing stays open or prepared.
    EXPECT_EQ(count("select count(*) from pg_prepared_xacts"), 0);
    EXPECT_EQ(count("select count(*) from pg_stat_activity where state like 'idle in transaction%'"), 0);
    ASSERT_TRUE(pg_->exec("truncate items, bag, counters", "shop"));
    std::filesystem::remove_all(dir_);
  }

  // The node with its log in `log_dir`, its database side running.
  void open_node(const std::filesystem::path& log_dir) {
    h_ = rmc::SmHandle{};
    std::filesystem::create_directories(log_dir);
    auto [tx, rx] = make_channel<rmc::DbCmd>(10);
    asio::co_spawn(test::runtime(), qcluster::cluster_event_loop(std::move(rx), log_->logger), asio::detached);
    rmc::SmCfg cfg;
    cfg.uuid = kSelf.fmt();
    cfg.cfg_table = "public.qz_config";
    cfg.fs_dir = log_dir.string();
    cfg.fs_sync = false;
    h_ = rmc::make_sm_handle(rmc::SmHandleParts{
        .cfg = std::move(cfg), .db_cmd_tx = std::move(tx), .log = log_->logger, .ctx = rmc::make_node_context()});
    h_.caught_up->store(true);  // a running node; the start's catch-up is tested on its own
  }
  // The process died after the database committed a sub-term and before
  // its log recorded it: the node comes back with a log that lacks it.
  void restart_with_a_log_that_forgot() { open_node(dir_ / ("log" + std::to_string(++restarts_))); }

  types::rpc::Outcome<types::CommonReply> apply(uint64_t term, uint32_t subterm, std::vector<types::DbInputEntity> changes) {
    types::WalData committed;
    committed.subterm = subterm;
    committed.state = 1;
    committed.data = std::move(changes);
    types::WalDataResponse req{
        .term = term, .data = {committed}, .base = types::BaseApi{.version = 1, .caller_idx = 0, .peer = kOrigin}};
    return test::run(rmc::do_handle_apply(h_, req));
  }

  static long count(const std::string& sql) {
    auto v = pg_->scalar(sql, "shop");
    EXPECT_TRUE(v) << v.error().text;
    return v ? std::stol(*v) : -1;
  }

  types::DbInputEntity insert(uint64_t tx, int id) {
    auto e = test::change(items_, types::Action::Insert, tx, {},
                          {{1, VarType::make_int(id)}, {2, VarType::make_text("item " + std::to_string(id))}});
    e.origin = kOrigin;
    return e;
  }
  types::rpc::Outcome<types::CommonReply> complete(uint64_t tx, types::EntityKey key, CommitAction step) {
    types::ClusterComplete req{.txid = tx,
                               .commit = step,
                               .key = key,
                               .orig = kOrigin,
                               .prev = std::nullopt,
                               .base = types::BaseApi{.version = 1, .caller_idx = 0, .peer = kOrigin}};
    return test::run(rmc::do_handle_complete(h_, req));
  }
  uint8_t state_of(uint64_t term, uint32_t subterm, uint32_t version) {
    auto f = h_.wal_files->get(term);
    auto e = f ? f->entry(subterm, version) : nullptr;
    return e ? e->state.load() : 255;
  }

  types::DbInputEntity put_in_bag(uint64_t tx, std::string v) {
    auto e = test::change(bag_, types::Action::Insert, tx, {}, {{1, VarType::make_text(std::move(v))}});
    e.origin = kOrigin;
    return e;
  }
  types::DbInputEntity count_up(uint64_t tx, int from) {
    auto e = test::change(counters_, types::Action::Update, tx,
                          {{1, VarType::make_int(1)}, {2, VarType::make_int(from)}},
                          {{1, VarType::make_int(1)}, {2, VarType::make_int(from + 1)}});
    e.origin = kOrigin;
    return e;
  }

  static qz::testing::PgInstance* pg_;
  std::filesystem::path dir_;
  int restarts_ = 0;
  std::unique_ptr<test::TestLog> log_;
  types::TableRef items_, bag_, counters_;
  rmc::SmHandle h_;
};
qz::testing::PgInstance* MemberOnPostgres::pg_ = nullptr;

TEST_F(MemberOnPostgres, ModifyPrepareCommit) {
  const types::EntityKey key{.term = 7, .subterm = 2, .version = 1};
  auto input = test::party_input(insert(100, 1), kOrigin, key);
  input.base = types::BaseApi{.version = 1, .caller_idx = 0, .peer = kOrigin};
  auto modified = test::run(rmc::do_handle_modify(h_, input));
  ASSERT_TRUE(modified) << modified.error().text;
  EXPECT_EQ(modified->result, 1);
  EXPECT_EQ(state_of(7, 2, 1), SubtermState::WalSaved);
  EXPECT_EQ(count("select count(*) from pg_stat_activity where state = 'idle in transaction'"), 1);

  auto prepared = complete(100, key, CommitAction::Prepare);
  ASSERT_TRUE(prepared) << prepared.error().text;
  EXPECT_EQ(state_of(7, 2, 1), SubtermState::ClusterSaved);
  EXPECT_EQ(count("select count(*) from pg_prepared_xacts where gid = '7_2_1'"), 1);

  auto committed = complete(100, key, CommitAction::Commit);
  ASSERT_TRUE(committed) << committed.error().text;
  EXPECT_EQ(state_of(7, 2, 1), SubtermState::PartyCommited);
  EXPECT_EQ(count("select count(*) from items where id = 1"), 1);
  auto pending = test::run(
      [](rmc::SmHandle h) -> asio::awaitable<size_t> { co_return (co_await h.pending_txs->read())->size(); }(h_));
  EXPECT_EQ(pending, 0u);
}

TEST_F(MemberOnPostgres, ModifyThenRollback) {
  const types::EntityKey key{.term = 7, .subterm = 3, .version = 1};
  auto input = test::party_input(insert(101, 2), kOrigin, key);
  input.base = types::BaseApi{.version = 1, .caller_idx = 0, .peer = kOrigin};
  ASSERT_TRUE(test::run(rmc::do_handle_modify(h_, input)));
  auto rolled_back = complete(101, key, CommitAction::Rollback);
  ASSERT_TRUE(rolled_back) << rolled_back.error().text;
  EXPECT_EQ(state_of(7, 3, 1), SubtermState::Rollback);
  EXPECT_EQ(count("select count(*) from items"), 0);
}

TEST_F(MemberOnPostgres, ApplyCommittedDataFromAPeer) {
  types::WalData committed;
  committed.subterm = 4;
  committed.state = 1;
  committed.data = {insert(102, 3), insert(102, 4)};
  types::WalDataResponse req{
      .term = 8, .data = {committed}, .base = types::BaseApi{.version = 1, .caller_idx = 0, .peer = kOrigin}};
  auto applied = test::run(rmc::do_handle_apply(h_, req));
  ASSERT_TRUE(applied) << applied.error().text;
  EXPECT_EQ(applied->result, 2u);
  EXPECT_EQ(count("select count(*) from items"), 2);
  EXPECT_EQ(state_of(8, 4, 1), SubtermState::ClusterCommited);
  EXPECT_EQ(state_of(8, 4, 2), SubtermState::ClusterCommited);

  // Applied again: held, nothing sent, nothing doubled.
  applied = test::run(rmc::do_handle_apply(h_, req));
  ASSERT_TRUE(applied) << applied.error().text;
  EXPECT_EQ(applied->result, 0u);
  EXPECT_EQ(count("select count(*) from items"), 2);
}

// A sub-term whose changes went into the database while its log record did
// not (a kill between the two, a full log folder) is brought again by the
// catch-up after the restart: it must be counted as applied, not run again.
TEST_F(MemberOnPostgres, ASubTermInTheDatabaseIsNotAppliedAgainAfterTheLogForgotIt) {
  struct Case {
    const char* name;
    uint32_t subterm;
    types::DbInputEntity change;
    const char* content;  // query
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"insert into a table without a key", 1, put_in_bag(300, "once"), "select string_agg(v, ',') from bag", "once"},
      {"insert with a key", 2, insert(301, 7), "select string_agg(name, ',') from items", "item 7"},
      {"counter increment", 3, count_up(302, 0), "select n::text from counters where id = 1", "1"},
  };
  for (const auto& c : cases) {
    auto first = apply(9, c.subterm, {c.change});
    ASSERT_TRUE(first) << c.name << ": " << first.error().text;
    EXPECT_EQ(first->result, 1u) << c.name;
  }
  restart_with_a_log_that_forgot();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto again = apply(9, c.subterm, {c.change});
    ASSERT_TRUE(again) << again.error().text;
    EXPECT_EQ(state_of(9, c.subterm, 1), SubtermState::ClusterCommited);
    auto content = pg_->scalar(c.content, "shop");
    ASSERT_TRUE(content) << content.error().text;
    EXPECT_EQ(*content, c.expected);
  }
  EXPECT_TRUE(log_->contains("9.3 is in this database already, counted as applied"));
}

// A party member prepared a sub-term and restarted with a log that lacks
// it. While the prepared transaction is undecided, the catch-up's apply of
// that sub-term waits for it a bounded time and is tried again later; once
// it is committed (COMMIT PREPARED, then a kill before the log write), the
// apply finds its changes in the database and runs nothing twice.
TEST_F(MemberOnPostgres, APreparedSubTermIsNotAppliedBesideItself) {
  const types::EntityKey key{.term = 7, .subterm = 5, .version = 1};
  auto input = test::party_input(put_in_bag(103, "member"), kOrigin, key);
  input.base = types::BaseApi{.version = 1, .caller_idx = 0, .peer = kOrigin};
  ASSERT_TRUE(test::run(rmc::do_handle_modify(h_, input)));
  ASSERT_TRUE(complete(103, key, CommitAction::Prepare));
  restart_with_a_log_that_forgot();

  // Undecided: the apply gives up after the lock wait (the idle limit, 1 s
  // here); nothing of it went in.
  test::use_database(*pg_, "shop", 1);
  const auto asked = std::chrono::steady_clock::now();
  auto waiting = apply(7, 5, {put_in_bag(103, "member")});
  const auto waited = std::chrono::steady_clock::now() - asked;
  test::use_database(*pg_, "shop");
  EXPECT_LT(waited, std::chrono::seconds(20));
  EXPECT_TRUE(log_->contains("lock timeout"));
  EXPECT_EQ(count("select count(*) from bag"), 0);

  // The origin's decision reaches the prepared transaction.
  ASSERT_TRUE(pg_->exec("commit prepared '7_5_1'", "shop"));
  auto applied = apply(7, 5, {put_in_bag(103, "member")});
  ASSERT_TRUE(applied) << applied.error().text;
  EXPECT_EQ(state_of(7, 5, 1), SubtermState::ClusterCommited);
  EXPECT_EQ(count("select count(*) from bag"), 1);
}

// MEMBER-2: the origin waits for its slowest party member up to the call's
// deadline, and only then sends the transaction's next change. A member that
// answered at once counted its open transaction's idle time from its own
// answer, let it go while the origin still waited, and the next change met
// "Wrong version: 2". The idle time counts from the call's deadline.
TEST_F(MemberOnPostgres, AnOpenTransactionOutlivesItsOriginsWaitForTheSlowestMember) {
  using namespace std::chrono_literals;
  test::use_database(*pg_, "shop", 1);  // an idle limit of 1 s
  auto change = [&](uint32_t version, int id, std::chrono::system_clock::time_point deadline) {
    auto input = test::party_input(insert(110, id), kOrigin, {.term = 7, .subterm = 21, .version = version});
    input.base = types::BaseApi{.version = 1, .caller_idx = 0, .peer = kOrigin};
    return test::run(rmc::do_handle_modify(h_, input, deadline));
  };
  // ---- the first change runs at once; the origin's call allows 1.5 s
  const auto deadline = std::chrono::system_clock::now() + 1500ms;
  auto first = change(1, 1, deadline);
  ASSERT_TRUE(first) << first.error().text;
  // ---- the origin's wait for a slower member ends at the deadline; its
  // next change comes a moment later, past the idle limit counted from the
  // first change's end
  std::this_thread::sleep_until(deadline + 200ms);
  auto second = change(2, 2, std::chrono::system_clock::now() + 1s);
  EXPECT_TRUE(second) << second.error().text;
  ASSERT_TRUE(complete(110, {.term = 7, .subterm = 21, .version = 1}, CommitAction::Rollback));
  test::use_database(*pg_, "shop");
}

// MEMBER-3: a plain session holds the row; the modify's statement waits for
// its lock past the call's deadline (the origin dropped this member
// meanwhile, and may never send its Rollback), then runs. Kept open, its
// transaction held the row and the sub-term's applied mark until its idle
// limit, and the committed sub-term's apply, which the origin sends the
// dropped member, failed on its lock time-out.
TEST_F(MemberOnPostgres, AModifyThatWaitedPastItsDeadlineLeavesNothingOpen) {
  using namespace std::chrono_literals;
  test::use_database(*pg_, "shop", 3);
  // ---- a plain session holds counter 1 for a while
  std::thread holder([] {
    (void)pg_->exec("begin; select n from counters where id = 1 for update; select pg_sleep(1); commit", "shop");
  });
  const auto held = "select count(*) from pg_locks l join pg_class c on c.oid = l.relation "
                    "where c.relname = 'counters' and l.mode = 'RowShareLock' and l.granted";
  for (int i = 0; i < 200 && count(held) == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(count(held), 1) << "the plain session does not hold the row";

  // ---- the member's modify of counter 1; its caller gives up after 200 ms
  const types::EntityKey key{.term = 7, .subterm = 22, .version = 1};
  auto input = test::party_input(count_up(111, 0), kOrigin, key);
  input.base = types::BaseApi{.version = 1, .caller_idx = 0, .peer = kOrigin};
  auto modified = test::run(rmc::do_handle_modify(h_, input, std::chrono::system_clock::now() + 200ms));
  holder.join();
  EXPECT_FALSE(modified) << "answered success past its deadline";
  EXPECT_EQ(count("select count(*) from pg_stat_activity where state like 'idle in transaction%'"), 0)
      << "the late modify left its transaction open";

  // ---- the committed sub-term's apply takes the row and the mark at once
  auto applied = apply(7, 22, {count_up(111, 0)});
  EXPECT_TRUE(applied) << applied.error().text;
  EXPECT_EQ(count("select n from counters where id = 1"), 1);
  test::use_database(*pg_, "shop");
}

// Marks of sub-terms that the log holds as finished everywhere are deleted,
// a bounded number per round; the others stay.
TEST_F(MemberOnPostgres, MarksBelowTheCompletedMarksAreDeleted) {
  for (uint32_t subterm = 1; subterm <= 4; ++subterm) {
    auto applied = apply(11, subterm, {put_in_bag(400 + subterm, "p" + std::to_string(subterm))});
    ASSERT_TRUE(applied) << applied.error().text;
  }
  ASSERT_EQ(count("select count(*) from public.qz_applied where term = 11"), 4);
  auto file = h_.wal_files->get(11);
  ASSERT_TRUE(file);
  // The log's completed marks: 3 here, 4 on every node; the marks below
  // the lower one go.
  file->least_completed_subterm.store(3);
  file->cluster_least_completed_subterm.store(4);
  rmc::release_term_data(*file);  // the registry lets go of them, as the loop does

  rmc::MarksPruned pruned_below;
  EXPECT_EQ(test::run(rmc::prune_applied_marks(h_, pruned_below, 1)), 1u);
  EXPECT_EQ(test::run(rmc::prune_applied_marks(h_, pruned_below, 100)), 1u);
  auto left = pg_->scalar("select string_agg(subterm::text, ',' order by subterm) from public.qz_applied", "shop");
  ASSERT_TRUE(left) << left.error().text;
  EXPECT_EQ(*left, "3,4");
  // Nothing moved: the next round deletes nothing.
  EXPECT_EQ(test::run(rmc::prune_applied_marks(h_, pruned_below, 100)), 0u);
  EXPECT_EQ(count("select count(*) from bag"), 4);
}

// A mark is the one record that a sub-term is in this database: the
// origin's start-up check of its own committed sub-terms applies again
// what has none. So a mark stays while the registry holds its sub-term and
// while a start-up would load it again, whatever the in-memory completed
// marks say (they can be ahead of what the file holds).
TEST_F(MemberOnPostgres, AMarkStaysWhileTheLogCanBringItsSubTermBack) {
  // Sub-terms 1..4 and 6: this node never logged 5, so the file's own mark
  // stays at 4, the last sub-term before the hole, and a start-up loads
  // what lies above it.
  for (uint32_t subterm : {1u, 2u, 3u, 4u, 6u}) {
    auto applied = apply(12, subterm, {put_in_bag(500 + subterm, "q" + std::to_string(subterm))});
    ASSERT_TRUE(applied) << applied.error().text;
  }
  auto file = h_.wal_files->get(12);
  ASSERT_TRUE(file);
  file->least_completed_subterm.store(6);
  file->cluster_least_completed_subterm.store(6);
  auto marks = [] {
    auto left = pg_->scalar(
        "select coalesce(string_agg(subterm::text, ',' order by subterm), '') from public.qz_applied where term = 12",
        "shop");
    EXPECT_TRUE(left) << left.error().text;
    return left ? *left : std::string("?");
  };
  rmc::MarksPruned pruned_below;

  // The applies stored 1..4 finished everywhere: the cluster-wide mark
  // passed them and the registry let go of 1..3 at once; it holds 4 and 6.
  // Their marks stay, the others go.
  EXPECT_EQ(file->registered_subterms(), (std::vector<uint32_t>{4, 6}));
  (void)test::run(rmc::prune_applied_marks(h_, pruned_below, 100));
  EXPECT_EQ(marks(), "4,6");

  // Let go from the registry: the marks a start-up would not load go.
  rmc::release_term_data(*file);
  ASSERT_EQ(file->lowest_registered_subterm(), std::optional<uint32_t>(6));
  (void)test::run(rmc::prune_applied_marks(h_, pruned_below, 100));
  EXPECT_EQ(marks(), "4,6");

  // A start-up: every sub-term it loads still has its mark.
  open_node(dir_ / "log");
  rmc::WalLoadSteps steps;
  auto loaded_files = test::run(rmc::load_wals(h_, steps));
  ASSERT_TRUE(loaded_files) << loaded_files.error().text;
  file = h_.wal_files->get(12);
  ASSERT_TRUE(file);
  const auto loaded = file->registered_subterms();
  EXPECT_EQ(loaded, (std::vector<uint32_t>{6}));
  for (const uint32_t subterm : loaded)
    EXPECT_EQ(count(fmt::format("select count(*) from public.qz_applied where term = 12 and subterm = {}", subterm)), 1)
        << "sub-term " << subterm << " is loaded without its mark";
}

// The origin applies its own committed sub-term to its database when its
// client rolled the local transaction back. That check lives in memory: a
// restart runs it again for the same sub-term, which must change nothing.
TEST_F(MemberOnPostgres, TheOriginsOwnApplyRunsOnceAcrossARestart) {
  const types::EntityKey key{.term = 7, .subterm = 6, .version = 1};
  // The sub-term's two changes in the log; the transaction that made them
  // here rolled back, as the client's own did at the origin.
  for (uint32_t version : {1u, 2u}) {
    auto input = test::party_input(version == 1 ? put_in_bag(104, "own") : count_up(104, 0), kOrigin,
                                   {.term = 7, .subterm = 6, .version = version});
    input.base = types::BaseApi{.version = 1, .caller_idx = 0, .peer = kOrigin};
    auto modified = test::run(rmc::do_handle_modify(h_, input));
    ASSERT_TRUE(modified) << modified.error().text;
  }
  ASSERT_TRUE(complete(104, key, CommitAction::Rollback));
  ASSERT_EQ(count("select count(*) from bag"), 0);

  for (int run = 1; run <= 2; ++run) {  // before and after the restart
    SCOPED_TRACE(run);
    auto applied = test::run(rmc::apply_locally(h_, kSelf, 7, 6));
    ASSERT_TRUE(applied) << applied.error().text;
    EXPECT_EQ(count("select count(*) from bag"), 1);
    EXPECT_EQ(count("select n from counters where id = 1"), 1);
  }
}

}  // namespace
}  // namespace qz::serv
