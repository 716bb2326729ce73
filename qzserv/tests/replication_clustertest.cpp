// Replication across real nodes: three qzserv processes, each with its own
// PostgreSQL instance, changes captured by the extension stand-in. Every
// scenario ends with the same rows on every node, no prepared transaction
// and no transaction left open.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "cluster_harness/cluster_harness.hpp"

namespace qz::serv {
namespace {

using namespace std::chrono_literals;
using testing::LocalCluster;
using standin::TxReport;
using standin::TxRequest;

constexpr auto kLeaderWait = 40s;
constexpr auto kSameWait = 30s;
constexpr auto kCleanWait = 15s;

// Count and content of the test table, the same text on every node when
// they agree.
constexpr const char* kRows =
    "select count(*) || ' ' || coalesce(md5(string_agg(t::text, ',' order by id)), '-') from public.t";

class ReplicationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // ---- Step: three nodes, one table watched on each, a leader.
    auto c = LocalCluster::start({.nodes = 3, .qzserv = QZSERV_BINARY});
    ASSERT_TRUE(c) << c.error().text;
    cluster = std::move(*c);
    auto made = cluster->exec_all("create table public.t (id int primary key, v text)");
    ASSERT_TRUE(made) << made.error().text;
    ASSERT_TRUE(cluster->start_servers());
    leader = wait_leader();
    for (int i = 0; i < 3; ++i) {
      auto s = cluster->standin(i);
      ASSERT_TRUE(s) << s.error().text;
      auto w = (*s)->watch("public.t");
      ASSERT_TRUE(w) << w.error().text;
    }
  }

  // Fails the test with every node's log tail when no leader is agreed.
  int wait_leader(std::chrono::milliseconds limit = kLeaderWait) {
    auto view = cluster->wait_for_leader(limit);
    EXPECT_TRUE(view) << (view ? "" : view.error().text) << logs();
    if (!view) return -1;
    term = view->term;
    return view->leader;
  }

  std::string logs() {
    std::string out;
    for (int i = 0; i < cluster->size(); ++i) out += fmt::format("\n---- node {} log:\n{}", i, cluster->log_tail(i));
    return out;
  }

  TxReport run(int node, std::vector<std::string> statements, bool client_rollback = false) {
    auto s = cluster->standin(node);
    EXPECT_TRUE(s) << s.error().text;
    if (!s) return {};
    auto r = (*s)->run(TxRequest{.statements = std::move(statements), .client_rollback = client_rollback});
    EXPECT_TRUE(r) << r.error().text;
    return r ? *r : TxReport{};
  }

  // A transaction the cluster must commit.
  void commit(int node, std::vector<std::string> statements) {
    auto r = run(node, std::move(statements));
    EXPECT_TRUE(r.committed) << "node " << node << ": " << r.error << logs();
  }

  // Every node holds the same rows; the agreed text.
  std::string same_rows() {
    auto same = cluster->wait_for_same(kRows, kSameWait);
    EXPECT_TRUE(same) << (same ? "" : same.error().text) << logs();
    return same ? *same : "";
  }

  // No prepared transaction and no open transaction on any node (the last
  // steps of a transaction may still be on their way for a moment).
  void expect_clean() {
    auto deadline = std::chrono::steady_clock::now() + kCleanWait;
    std::string left = cluster->leftovers();
    while (!left.empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(200ms);
      left = cluster->leftovers();
    }
    EXPECT_EQ(left, "") << logs();
  }

  // The rows end state of every scenario: `expected` on every node, clean.
  void expect_settled(const std::string& expected) {
    EXPECT_EQ(same_rows(), expected);
    expect_clean();
  }

  std::string rows_at(int node) {
    auto v = cluster->node(node).pg->scalar(kRows);
    return v ? *v : "error: " + v.error().text;
  }

  std::unique_ptr<LocalCluster> cluster;
  int leader = -1;
  uint64_t term = 0;
};

TEST_F(ReplicationTest, ChangesFromEveryNodeReachEveryNode) {
  ASSERT_GE(leader, 0);
  const int other = (leader + 1) % 3;

  // ---- Step: one change at a non-leader, one at the leader.
  commit(other, {"insert into public.t values (1, 'from a member')"});
  commit(leader, {"insert into public.t values (2, 'from the leader')"});
  const std::string two = same_rows();
  EXPECT_EQ(two.substr(0, 2), "2 ");

  // ---- Step: multi-row transactions, inserts, an update and a delete.
  commit(other, {"insert into public.t select g, 'batch ' || g from generate_series(10, 14) g",
                 "update public.t set v = 'changed' where id = 1"});
  commit(leader, {"insert into public.t values (20, 'x'), (21, 'y')", "delete from public.t where id = 2"});
  const std::string batch = same_rows();
  EXPECT_EQ(batch.substr(0, 2), "8 ");
  expect_clean();

  // ---- Step: a client rollback at either kind of node leaves nothing.
  for (int node : {other, leader}) {
    auto r = run(node, {"insert into public.t values (99, 'rolled back')"}, /*client_rollback=*/true);
    EXPECT_FALSE(r.committed);
  }
  expect_settled(batch);
}

}  // namespace
}  // namespace qz::serv
