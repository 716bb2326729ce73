// Replication across real nodes: three qzserv processes, each with its own
// PostgreSQL instance, changes captured by the extension stand-in. Every
// scenario ends with the same rows on every node, no prepared transaction
// and no transaction left open.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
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
// A log file limit that a few changes pass.
constexpr const char* kSmallLogFile = "8192";

// Count and content of the test table, the same text on every node when
// they agree.
constexpr const char* kRows =
    "select count(*) || ' ' || coalesce(md5(string_agg(t::text, ',' order by id)), '-') from public.t";

class ReplicationTest : public ::testing::Test {
 protected:
  // QZ_FAULT_LOGS=<folder> keeps every node's whole server log of a failed
  // test there, named by test, process and node (copies run side by side).
  void TearDown() override {
    if (const char* keep = std::getenv("QZ_FAULT_LOGS"); keep && HasFailure() && cluster) {
      const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
      std::error_code made;
      std::filesystem::create_directories(keep, made);
      for (int i = 0; i < cluster->size(); ++i) {
        std::error_code ec;
        std::filesystem::copy_file(cluster->node(i).log_path(),
                                   std::filesystem::path(keep) / fmt::format("{}-{}-node{}.log", name, ::getpid(), i),
                                   std::filesystem::copy_options::overwrite_existing, ec);
      }
    }
  }

  // ---- Step (every scenario): the nodes, one table watched on each, a leader.
  // `settings`: module C rows of this scenario over the harness defaults.
  // `tables`: statements that create further tables at each node before
  // the servers start, by node index; every table they name in `watched`
  // is watched at every node.
  void start(int nodes, const std::map<std::string, std::string>& settings = {},
             std::function<std::vector<std::string>(int node)> tables = {},
             const std::vector<std::string>& watched = {}) {
    testing::ClusterOptions options{.nodes = nodes, .qzserv = QZSERV_BINARY};
    for (const auto& [name, value] : settings) options.settings[name] = value;
    auto c = LocalCluster::start(std::move(options));
    ASSERT_TRUE(c) << c.error().text;
    cluster = std::move(*c);
    auto made = cluster->exec_all("create table public.t (id int primary key, v text)");
    ASSERT_TRUE(made) << made.error().text;
    for (int i = 0; tables && i < nodes; ++i) {
      for (const auto& sql : tables(i)) {
        auto done = cluster->node(i).pg->exec(sql);
        ASSERT_TRUE(done) << sql << ": " << done.error().text;
      }
    }
    ASSERT_TRUE(cluster->start_servers());
    leader = wait_leader();
    ASSERT_GE(leader, 0);
    for (int i = 0; i < nodes; ++i) {
      auto s = cluster->standin(i);
      ASSERT_TRUE(s) << s.error().text;
      for (const auto& table : watched) {
        auto w = (*s)->watch(table);
        ASSERT_TRUE(w) << table << ": " << w.error().text;
      }
      auto w = (*s)->watch("public.t");
      ASSERT_TRUE(w) << w.error().text;
    }
    ASSERT_NO_FATAL_FAILURE(wait_writable());
    ASSERT_NO_FATAL_FAILURE(wait_rated_up());
  }

  // A node takes writes once it rates its peers up, but the leader rates a
  // node up only at its next ping after the node has caught up: until then
  // it leaves that node out of every party and takes the place itself (the
  // last resort of the check-in). Steps that name a party member need the
  // leader's view, so this waits until the leader's status shows every
  // running node as working.
  void wait_rated_up(std::chrono::milliseconds limit = 20s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::string seen;
    for (;;) {
      auto rows = cluster->status(leader);
      bool all = rows.has_value();
      seen = rows ? "" : rows.error().text;
      for (int i = 0; all && i < cluster->size(); ++i) {
        auto& node = cluster->node(i);
        if (i == leader || !node.server || node.server->poll()) continue;
        const std::string row = (*rows)[node.id];
        seen += "\n  " + node.id + ": " + row;
        all = row.find(", Good, ") != std::string::npos;
      }
      if (all) return;
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the leader does not rate every node up:" << seen;
      std::this_thread::sleep_for(50ms);
    }
  }

  // Once a leader is agreed, the nodes still take a few ping cycles to rate
  // every peer up; until then they refuse writes clearly. Waits until every
  // running node takes a change (sent with a client rollback: nothing stays).
  void wait_writable(std::chrono::milliseconds limit = 20s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (int i = 0; i < cluster->size(); ++i) {
      auto& node = cluster->node(i);
      if (!node.server || node.server->poll()) continue;
      std::string last;
      for (;;) {
        auto r = run(i, {"insert into public.t values (-1, 'probe')"}, /*client_rollback=*/true);
        if (!r.reported.empty() && r.error.empty()) break;
        last = r.error;
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "node " << i << " refuses writes: " << last << logs();
        std::this_thread::sleep_for(200ms);
      }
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

  // Every node's last log lines, without the ping loop's repeated lines
  // about peers that are down.
  std::string logs() {
    std::string out;
    for (int i = 0; i < cluster->size(); ++i) {
      std::istringstream all(cluster->log_tail(i, 400000));
      std::string line, kept;
      while (std::getline(all, line)) {
        if (line.find("doing ping to") != std::string::npos || line.find("client to ping") != std::string::npos)
          continue;
        kept += line + "\n";
      }
      if (kept.size() > 5000) kept = kept.substr(kept.size() - 5000);
      out += fmt::format("\n---- node {} log:\n{}", i, kept);
    }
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

  // A transaction the cluster must commit. A change refused before it was
  // stored anywhere ("modify refused") is tried again for a few seconds: a
  // node fetching sub-terms it lacks (the rolled-back probes of
  // wait_writable among them) answers Spare until its next ping, and a
  // leader writing its own change may meanwhile find no party member.
  void commit(int node, const std::vector<std::string>& statements) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    TxReport r = run(node, statements);
    while (!r.committed && r.error.starts_with("modify refused") && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(250ms);
      r = run(node, statements);
    }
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

  // Whether the server of `node` holds an open transaction in its database
  // (a party member between modify and complete).
  bool member_tx_open(int node) {
    auto v = cluster->node(node).pg->scalar(
        "select count(*) from pg_stat_activity where state like 'idle in transaction%' "
        "and pid <> pg_backend_pid()");
    return v && *v != "0";
  }

  // Runs a transaction at `node` in the background whose change reaches the
  // party and which then waits `pause_sec` before its complete.
  // The stand-in is taken here: the cluster's table of stand-ins is not
  // for two threads.
  std::future<TxReport> run_paused(int node, int id, double pause_sec) {
    auto s = cluster->standin(node);
    EXPECT_TRUE(s) << s.error().text;
    standin::Standin* standin = s ? *s : nullptr;
    return std::async(std::launch::async, [standin, id, pause_sec] {
      if (!standin) return TxReport{.error = "no stand-in"};
      TxRequest request{.statements = {fmt::format("insert into public.t values ({}, 'paused')", id),
                                       fmt::format("select pg_sleep({})", pause_sec)}};
      auto r = standin->run(request);
      return r ? *r : TxReport{.error = r.error().text};
    });
  }

  // Waits until one of `nodes` has a member transaction open; its index or -1.
  int wait_member_tx(const std::vector<int>& nodes, std::chrono::milliseconds limit = 10s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      for (int n : nodes)
        if (member_tx_open(n)) return n;
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }

  void restart(int node) {
    auto r = cluster->start_server(node);
    ASSERT_TRUE(r) << r.error().text;
  }

  // The term that node shows in its information rows, 0 when unknown.
  uint64_t term_of(int node) {
    auto st = cluster->status(node);
    if (!st || (*st)["term"].empty()) return 0;
    return std::stoull((*st)["term"]);
  }

  int count_at(int node) {
    auto v = cluster->node(node).pg->scalar("select count(*) from public.t");
    return v ? std::stoi(*v) : -1;
  }


  // A write after a restart: the cluster takes a few ping cycles to rate
  // the returned node up, and refuses writes clearly meanwhile. Retries
  // until committed or `limit` passes; each refusal must leave nothing.
  void commit_when_ready(int node, std::vector<std::string> statements, std::chrono::milliseconds limit = 20s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::string refusals;
    for (;;) {
      auto r = run(node, statements);
      if (r.committed) return;
      EXPECT_NE(r.error, "") << "a refused write must say why";
      if (refusals.find(r.error) == std::string::npos) refusals += "\n  " + r.error;
      if (std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(250ms);
    }
    ADD_FAILURE() << "node " << node << " never took the write; refusals:" << refusals << logs();
  }

  // The nodes whose server holds a transaction open in its database.
  std::vector<int> member_txs_open() {
    std::vector<int> out;
    for (int i = 0; i < cluster->size(); ++i)
      if (member_tx_open(i)) out.push_back(i);
    return out;
  }

  // Waits until no running node names `gone` as its leader any more.
  bool wait_leader_lost(int gone, std::chrono::milliseconds limit = 15s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    const std::string gone_id = cluster->node(gone).id;
    while (std::chrono::steady_clock::now() < deadline) {
      bool named = false;
      for (int i = 0; i < cluster->size(); ++i) {
        auto& node = cluster->node(i);
        if (i == gone || !node.server || node.server->poll()) continue;  // not running
        auto st = cluster->status(i);
        if (!st || (*st)["leader"] == gone_id) named = true;
      }
      if (!named) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  std::unique_ptr<LocalCluster> cluster;
  int leader = -1;
  uint64_t term = 0;
};

TEST_F(ReplicationTest, ChangesFromEveryNodeReachEveryNode) {
  ASSERT_NO_FATAL_FAILURE(start(3));
  const int other = (leader + 1) % 3;

  // ---- Step: one change at a non-leader, one at the leader.
  commit(other, {"insert into public.t values (1, 'from a member')"});
  commit(leader, {"insert into public.t values (2, 'from the leader')"});
  EXPECT_EQ(same_rows().substr(0, 2), "2 ");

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

// Two nodes: under the default rule the origin commits alone (half of two
// nodes is the origin), so the party of every change is empty and a Save
// answers 0 rows. Updates and deletes at either node commit all the same.
TEST_F(ReplicationTest, TwoNodesTakeUpdatesAtEitherNode) {
  ASSERT_NO_FATAL_FAILURE(start(2));
  const int other = 1 - leader;
  commit(other, {"insert into public.t values (1, 'first'), (2, 'second')"});
  const std::string inserted = same_rows();
  EXPECT_EQ(inserted.substr(0, 2), "2 ");

  // ---- Step: updates of one row at alternating nodes, then a delete; each
  // waits until both nodes hold the one before.
  int round = 0;
  for (int node : {other, leader, other, leader}) {
    commit(node, {fmt::format("update public.t set v = 'round {} at node {}' where id = 1", ++round, node)});
    auto same = cluster->wait_for_same(
        fmt::format("select count(*) from public.t where v = 'round {} at node {}'", round, node), kSameWait);
    ASSERT_TRUE(same) << same.error().text << logs();
    ASSERT_EQ(*same, "1") << logs();
  }
  commit(leader, {"delete from public.t where id = 2"});
  const std::string after = same_rows();
  EXPECT_EQ(after.substr(0, 2), "1 ");
  EXPECT_EQ(rows_at(0), rows_at(1));
  expect_clean();
}

TEST_F(ReplicationTest, PartyMemberLostAfterModify) {
  ASSERT_NO_FATAL_FAILURE(start(3));
  const int origin = (leader + 1) % 3;
  const int member = (leader + 2) % 3;  // the party of a change at a non-leader origin
  commit(origin, {"insert into public.t values (1, 'before')"});
  const std::string before = same_rows();

  // ---- Step: the party member dies between modify and complete.
  auto tx = run_paused(origin, 2, 0.5);
  ASSERT_EQ(wait_member_tx({member}), member) << "the change never reached the party member" << logs();
  cluster->kill(member, SIGKILL);

  // ---- Step: the complete fails and says why.
  const TxReport failed = tx.get();
  EXPECT_FALSE(failed.committed);
  EXPECT_NE(failed.error, "") << "a failed commit must say why";

  // ---- Step: the member comes back; no node keeps the row.
  restart(member);
  ASSERT_GE(wait_leader(), 0);
  expect_settled(before);
}

TEST_F(ReplicationTest, MemberStoppedWhileHoldingATransaction) {
  // The member's transaction outlives the stop: its idle limit is far off.
  ASSERT_NO_FATAL_FAILURE(start(3, {{"def_sql_timeout_sec", "30"}}));
  const int origin = (leader + 1) % 3;

  // ---- Step: the party member is told to stop between modify and complete,
  // its local transaction open. The member is the other node, or the leader
  // itself while it does not rate that node up yet.
  auto tx = run_paused(origin, 1, 1.0);
  const int member = wait_member_tx({(leader + 2) % 3, leader});
  ASSERT_GE(member, 0) << "the change never reached a party member" << logs();
  const auto status = cluster->stop_server(member);

  // ---- Step: it stops in order: the process ends with status 0 and its
  // last words. (Whether the close or the database ends the transaction
  // depends on whether the member's command had put it back yet.)
  EXPECT_EQ(status, std::optional<int>(0)) << logs();
  const std::string tail = cluster->log_tail(member, 20000);
  EXPECT_NE(tail.find("[warning] QzServer: Closed as: terminate"), std::string::npos) << tail;
  EXPECT_EQ(tail.find("Sanitizer"), std::string::npos) << tail;
  const bool kept = tx.get().committed;

  // ---- Step: the member comes back and takes writes; every node holds the
  // same rows.
  restart(member);
  ASSERT_GE(wait_leader(), 0);
  ASSERT_NO_FATAL_FAILURE(wait_writable());
  commit(member, {"insert into public.t values (2, 'after')"});
  EXPECT_EQ(same_rows().substr(0, 2), kept ? "2 " : "1 ");
  expect_clean();
}

// The origin's server dies and is back while its client's transaction is
// open: the new process holds no pending entry of it, only the change its
// log stored undecided. Taken for a transaction with nothing to complete,
// its COMMIT once committed at the origin alone, and every later change of
// the row was refused as conflicting with one still under way.
TEST_F(ReplicationTest, TransactionOpenAcrossARestartOfItsOriginRollsBack) {
  ASSERT_NO_FATAL_FAILURE(start(3));
  const int origin = (leader + 1) % 3;
  const int other = (leader + 2) % 3;
  commit(origin, {"insert into public.t values (1, 'old')"});
  const std::string before = same_rows();

  // ---- Step: the client changes the row, then waits inside its
  // transaction while the origin's server is killed and started again.
  auto s = standin::Standin::open(
      {.conninfo = cluster->node(origin).url(), .socket_path = cluster->node(origin).socket_path(), .call_timeout = 10s});
  ASSERT_TRUE(s) << s.error().text;
  std::promise<void> changed, restarted;
  auto back = restarted.get_future().share();
  auto client = std::async(std::launch::async, [&] {
    auto r = s->run(TxRequest{.statements = {"update public.t set v = 'new' where id = 1", "select 1"},
                              .after_statement = [&](std::size_t i) {
                                if (i != 0) return;
                                changed.set_value();
                                (void)back.wait_for(90s);
                              }});
    return r ? *r : TxReport{.error = r.error().text};
  });
  ASSERT_EQ(changed.get_future().wait_for(30s), std::future_status::ready) << logs();
  cluster->kill(origin, SIGKILL);
  restart(origin);
  ASSERT_GE(wait_leader(), 0);
  cluster->reopen_standin(origin);
  ASSERT_NO_FATAL_FAILURE(wait_writable());  // the origin's new process takes writes

  // ---- Step: the client commits: refused, it rolls back.
  restarted.set_value();
  const TxReport r = client.get();
  EXPECT_EQ(r.modify_results.size(), 1u) << r.error;
  EXPECT_FALSE(r.committed) << "committed at the origin only";
  EXPECT_NE(r.error, "") << "a refused commit must say why";

  // ---- Step: every node holds the old row, and the row takes changes.
  EXPECT_EQ(same_rows(), before);
  commit_when_ready(other, {"update public.t set v = 'later' where id = 1"});
  commit_when_ready(origin, {"update public.t set v = 'last' where id = 1"});
  same_rows();
  for (int n = 0; n < 3; ++n)
    EXPECT_EQ(cluster->node(n).pg->scalar("select v from public.t where id = 1").value_or("?"), "last") << n;
  expect_clean();
}

TEST_F(ReplicationTest, NodeOutsideThePartyLost) {
  // Four nodes: three of them still make a quorum of peers.
  ASSERT_NO_FATAL_FAILURE(start(4));
  commit(leader, {"insert into public.t values (1, 'before')"});
  same_rows();

  // ---- Step: a change at the leader reaches its party; a node outside it dies.
  auto tx = run_paused(leader, 2, 0.5);
  std::vector<int> others;
  for (int i = 0; i < 4; ++i)
    if (i != leader) others.push_back(i);
  ASSERT_GE(wait_member_tx(others), 0) << "the change never reached a party member" << logs();
  std::this_thread::sleep_for(100ms);  // every member's modify has landed
  const std::vector<int> party = member_txs_open();
  int outside = -1;
  for (int i : others)
    if (std::find(party.begin(), party.end(), i) == party.end()) outside = i;
  ASSERT_GE(outside, 0) << "every node is in the party";
  cluster->kill(outside, SIGKILL);

  // ---- Step: the commit holds.
  const TxReport kept = tx.get();
  EXPECT_TRUE(kept.committed) << kept.error << logs();

  // ---- Step: the node outside the party gets the row after its restart.
  restart(outside);
  ASSERT_GE(wait_leader(), 0);
  EXPECT_EQ(same_rows().substr(0, 2), "2 ");
  expect_clean();
}

TEST_F(ReplicationTest, LeaderLossAndReturn) {
  ASSERT_NO_FATAL_FAILURE(start(3));
  const uint64_t first_term = term;
  const int old_leader = leader;
  const int member = (leader + 1) % 3;
  commit(member, {"insert into public.t values (1, 'before')"});
  same_rows();

  // ---- Step: the leader dies; the others notice.
  cluster->kill(old_leader, SIGKILL);
  ASSERT_TRUE(wait_leader_lost(old_leader)) << "the dead leader is still named" << logs();

  // ---- Step: a write without a leader fails and says why.
  const TxReport during = run(member, {"insert into public.t values (2, 'during')"});
  EXPECT_FALSE(during.committed);
  EXPECT_NE(during.error, "") << "a refused write must say why";

  // ---- Step: the old leader comes back; one leader of a higher term.
  restart(old_leader);
  leader = wait_leader();
  ASSERT_GE(leader, 0);
  EXPECT_GT(term, first_term);

  // ---- Step: writes go on at every node.
  for (int i = 0; i < 3; ++i) commit_when_ready(i, {fmt::format("insert into public.t values ({}, 'after')", 10 + i)});
  EXPECT_EQ(same_rows().substr(0, 2), "4 ");
  expect_clean();
}

TEST_F(ReplicationTest, StoppedNodeCatchesUp) {
  // Four nodes, so that three write while one is stopped. Log files so small
  // that the leader asks for a new term once its term may change: the
  // stopped node misses rows of two terms.
  ASSERT_NO_FATAL_FAILURE(start(4, {{"fs_max_file_size", kSmallLogFile}}));
  const int stopped = (leader + 1) % 4;
  const int writer = (leader + 2) % 4;
  const uint64_t first_term = term;

  // ---- Step: one node stops; the others write, from the leader and from a member.
  // Until the leader's pings notice the stop, a party may still name the
  // stopped node, and a transaction with it fails: such writes are tried again.
  cluster->stop_server(stopped);
  commit_when_ready(leader, {"insert into public.t values (1, 'a')"});
  commit_when_ready(writer, {"insert into public.t select g, 'b' from generate_series(2, 4) g"});
  commit_when_ready(writer, {"insert into public.t values (5, 'c')", "update public.t set v = 'd' where id = 1",
                             "delete from public.t where id = 2"});

  // ---- Step: the writes go on until the term changes; then more writes in the new term.
  int next_id = 6;
  const auto deadline = std::chrono::steady_clock::now() + kLeaderWait;
  while (term_of(writer) == first_term && std::chrono::steady_clock::now() < deadline) {
    commit_when_ready(writer, {fmt::format("insert into public.t values ({}, 'old term')", next_id++)});
    std::this_thread::sleep_for(300ms);
  }
  ASSERT_GE(wait_leader(), 0);
  ASSERT_GT(term, first_term) << logs();
  leader = wait_leader();
  commit_when_ready(writer, {fmt::format("insert into public.t values ({}, 'new term')", next_id++),
                             "update public.t set v = 'e' where id = 3"});
  commit_when_ready(leader, {"delete from public.t where id = 4"});

  // ---- Step: the stopped node comes back and catches up rows of both terms.
  restart(stopped);
  ASSERT_GE(wait_leader(), 0);
  const std::string caught_up = same_rows();
  EXPECT_EQ(caught_up.substr(0, caught_up.find(' ')), std::to_string(next_id - 3));

  // ---- Step: a second catch-up changes nothing.
  cluster->stop_server(stopped);
  restart(stopped);
  ASSERT_GE(wait_leader(), 0);
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(rows_at(stopped), caught_up);
  expect_settled(caught_up);
}

TEST_F(ReplicationTest, ColdStartsElectOneLeader) {
  ASSERT_NO_FATAL_FAILURE(start(3));
  std::mt19937 shuffle_rng(20261212);
  std::vector<int> order{0, 1, 2};
  uint64_t last_term = term;
  for (int round = 0; round < 3; ++round) {
    // ---- Step: every server stops, then all start again in a shuffled order.
    for (int i = 0; i < 3; ++i) cluster->stop_server(i);
    std::shuffle(order.begin(), order.end(), shuffle_rng);
    for (int i : order) {
      restart(i);
      std::this_thread::sleep_for(std::chrono::milliseconds(100 * i));
    }
    // ---- Step: one leader whose term and id every node shows.
    leader = wait_leader();
    ASSERT_GE(leader, 0) << "round " << round;
    EXPECT_GE(term, last_term) << "round " << round;
    last_term = term;
  }
  // ---- Step: the last leader serves writes.
  commit_when_ready((leader + 1) % 3, {"insert into public.t values (1, 'after cold starts')"});
  EXPECT_EQ(same_rows().substr(0, 2), "1 ");
  expect_clean();
}

}  // namespace
}  // namespace qz::serv

namespace qz::serv {
namespace {

// A table without a primary key: each of its changes is table-level, so
// the leader checks one in only once its origin holds every earlier
// unfinished change of the table. Client rollbacks and writers at every
// node must not hold the table up.
TEST_F(ReplicationTest, TableWithoutPrimaryKey) {
  ASSERT_NO_FATAL_FAILURE(start(
      3, {}, [](int) { return std::vector<std::string>{"create table public.np (v text, n int)"}; }, {"public.np"}));
  const std::string rows =
      "select count(*) || ' ' || coalesce(md5(string_agg(np::text, ',' order by v, n)), '-') from public.np";
  const int first = (leader + 1) % 3, second = (leader + 2) % 3;

  // ---- Step: every node rolls one insert back and commits another.
  for (int node : {first, second, leader}) {
    auto rolled = run(node, {fmt::format("insert into public.np values ('rolled back {}', 0)", node)}, true);
    EXPECT_FALSE(rolled.committed);
    commit(node, {fmt::format("insert into public.np values ('node {}', 1)", node)});
  }
  auto inserted = cluster->wait_for_same(rows, kSameWait);
  ASSERT_TRUE(inserted) << inserted.error().text << logs();
  EXPECT_TRUE(inserted->starts_with("3 ")) << *inserted;

  // ---- Step: rows written elsewhere are updated.
  commit(first, {fmt::format("update public.np set n = 2 where v = 'node {}'", leader)});
  commit(second, {fmt::format("update public.np set n = 3 where v = 'node {}'", first)});
  auto changed = cluster->wait_for_same(rows, kSameWait);
  ASSERT_TRUE(changed) << changed.error().text << logs();
  EXPECT_NE(*changed, *inserted);
  auto updated = cluster->node(first).pg->scalar(fmt::format("select n from public.np where v = 'node {}'", leader));
  EXPECT_EQ(updated ? *updated : updated.error().text, "2");
  expect_clean();
}

// Two nodes under the default rule: the origin commits alone, so no party
// member runs a change and finds that it names several rows. An update of
// one of two identical rows is refused at either node all the same (status
// 9), nothing of it commits, and both nodes keep the twins; a row without a
// twin still takes its update.
TEST_F(ReplicationTest, TwoNodesRefuseAChangeOfOneOfTwoIdenticalRows) {
  ASSERT_NO_FATAL_FAILURE(start(
      2, {}, [](int) { return std::vector<std::string>{"create table public.jobs (name text, taken bool)"}; },
      {"public.jobs"}));
  const std::string rows = "select string_agg(name || ':' || taken, ',' order by name, taken) from public.jobs";
  const int other = 1 - leader;
  commit(other, {"insert into public.jobs values ('x', false), ('x', false), ('y', false)"});
  auto inserted = cluster->wait_for_same(rows, kSameWait);
  ASSERT_TRUE(inserted) << inserted.error().text << logs();
  EXPECT_EQ(*inserted, "x:false,x:false,y:false");

  // ---- Step: one twin, named by its place, at either node. The refused
  // change checked in at the leader, which holds the table until it learns
  // that the change ended: the next change of the table meanwhile is a
  // conflict (status 10), tried again as a client would, for up to 20 s.
  const std::string take_one =
      "update public.jobs set taken = true where ctid = (select ctid from public.jobs where name = 'x' limit 1)";
  for (int node : {other, leader}) {
    SCOPED_TRACE(fmt::format("node {}", node));
    auto r = run(node, {take_one});
    for (int again = 0; again < 100 && !r.committed && r.error.rfind("modify refused (10): ", 0) == 0; ++again) {
      std::this_thread::sleep_for(200ms);
      r = run(node, {take_one});
    }
    EXPECT_FALSE(r.committed) << logs();
    EXPECT_EQ(r.error.rfind("modify refused (9): ", 0), 0u) << r.error;
    EXPECT_NE(r.error.find("identical rows of a table without a primary key"), std::string::npos) << r.error;
  }

  // ---- Step: the row without a twin.
  commit(leader, {"update public.jobs set taken = true where name = 'y'"});
  auto after = cluster->wait_for_same(rows, kSameWait);
  ASSERT_TRUE(after) << after.error().text << logs();
  EXPECT_EQ(*after, "x:false,x:false,y:true");
  expect_clean();
}

// Nodes create their tables in their own order, so one table has another oid
// on each node. A change that a node applies from a peer brings the
// sequence of its own table of that name forward: afterwards every node
// draws serial and identity values past the rows it holds.
TEST_F(ReplicationTest, SequencesCatchUpByTableName) {
  const std::vector<std::string> serial_first = {
      "create table public.s (id serial primary key, v text)",
      "create table public.i (id int generated by default as identity primary key, v text)"};
  const std::vector<std::string> identity_first = {serial_first[1], serial_first[0]};
  const std::vector<std::string> other_between = {serial_first[1], "create table public.x (id serial primary key)",
                                            serial_first[0]};
  const std::vector<std::string> orders[] = {serial_first, identity_first, other_between};
  ASSERT_NO_FATAL_FAILURE(start(3, {}, [&](int node) { return orders[node]; }, {"public.s", "public.i"}));
  std::set<std::string> oids;
  for (int node = 0; node < 3; ++node) {
    auto oid = cluster->node(node).pg->scalar("select 'public.s'::regclass::oid");
    ASSERT_TRUE(oid) << oid.error().text;
    oids.insert(*oid);
  }
  ASSERT_EQ(oids.size(), 3u) << "the scenario needs the table under another oid on each node";

  // ---- Step: every node in turn writes one serial row and two identity
  // rows, drawing the ids from its own sequences, once the others hold the
  // rows before. The leader, which is never of the party of another node's
  // change, takes those changes by applying them, and writes last; twice
  // round, so each node draws again after applying the others' rows.
  const std::string rows =
      "select (select count(*) from public.s) || ' / ' || (select count(*) from public.i) || ' ' || "
      "(select md5(string_agg(s::text, ',' order by id)) from public.s) || "
      "(select md5(string_agg(i::text, ',' order by id)) from public.i)";
  const int writers[] = {(leader + 1) % 3, (leader + 2) % 3, leader};
  int writes = 0;
  for (int round = 0; round < 2; ++round) {
    for (int node : writers) {
      SCOPED_TRACE(fmt::format("round {}, node {}", round, node));
      commit(node, {fmt::format("insert into public.s (v) values ('node {}')", node),
                    fmt::format("insert into public.i (v) values ('node {}'), ('node {}')", node, node)});
      ++writes;
      auto same = cluster->wait_for_same(rows, kSameWait);
      ASSERT_TRUE(same) << same.error().text << logs();
      ASSERT_TRUE(same->starts_with(fmt::format("{} / {} ", writes, 2 * writes))) << *same << logs();
    }
  }
  expect_clean();
}

}  // namespace
}  // namespace qz::serv
