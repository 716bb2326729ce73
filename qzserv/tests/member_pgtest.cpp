// A party member and a peer outside the party against a real PostgreSQL:
// the replication state machine's handlers with the server's database side
// behind the command channel. Modify opens a local transaction, the
// two-phase steps prepare and commit it, an apply of committed data from a
// peer lands in the table, and the node's log records each outcome.
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <cstdlib>
#include <filesystem>

#include "qcluster/core.hpp"
#include "records/handle.hpp"
#include "wal/wal_load.hpp"
#include "road/cluster.hpp"
#include "support/db_side.hpp"
#include "support/runtime.hpp"

namespace qz::serv {
namespace {

namespace asio = boost::asio;
using types::CommitAction;
using types::SubtermState;
using types::VarType;

const types::PeerUuid kOrigin{0x1111, 0x5};

class MemberOnPostgres : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pg_ = test::start_postgres().release();
    ASSERT_TRUE(pg_->exec("create database shop"));
    ASSERT_TRUE(pg_->exec("create table items (id int primary key, name text)", "shop"));
    test::use_database(*pg_, "shop");
  }
  static void TearDownTestSuite() { delete pg_; }

  void SetUp() override {
    char tmpl[] = "/tmp/qz_member_pgtest_XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    dir_ = tmpl;
    log_ = std::make_unique<test::TestLog>();
    items_ = test::table_ref(*pg_, "shop", "items");
    auto [tx, rx] = make_channel<rmc::DbCmd>(10);
    asio::co_spawn(test::runtime(), qcluster::cluster_event_loop(std::move(rx), log_->logger), asio::detached);
    rmc::SmCfg cfg;
    cfg.uuid = types::PeerUuid{0x1111, 0x3}.fmt();
    cfg.fs_dir = dir_.string();
    cfg.fs_sync = false;
    h_ = rmc::make_sm_handle(rmc::SmHandleParts{
        .cfg = std::move(cfg), .db_cmd_tx = std::move(tx), .log = log_->logger, .ctx = rmc::make_node_context()});
  }
  void TearDown() override {
    h_ = rmc::SmHandle{};  // closes the command channel
    // Nothing stays open or prepared.
    EXPECT_EQ(count("select count(*) from pg_prepared_xacts"), 0);
    EXPECT_EQ(count("select count(*) from pg_stat_activity where state like 'idle in transaction%'"), 0);
    ASSERT_TRUE(pg_->exec("truncate items", "shop"));
    std::filesystem::remove_all(dir_);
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

  static qz::testing::PgInstance* pg_;
  std::filesystem::path dir_;
  std::unique_ptr<test::TestLog> log_;
  types::TableRef items_;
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

}  // namespace
}  // namespace qz::serv
