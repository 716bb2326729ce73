// Rows that every node writes: three qzserv processes, each with its own
// PostgreSQL instance, writers at every node moving amounts between a few
// shared accounts at the same time. Two transactions that change one row at
// two nodes at once must not both commit: the one that comes second finds
// the row changed at a party member, fails, and its client rolls back.
//
// The second case makes values return all the time (three accounts, amounts
// of 1, four nodes) and pauses one node past a few of them: a node must not
// take a change because the row's values happen to match again, only once
// it holds every earlier change of the row.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "cluster_harness/cluster_harness.hpp"

namespace qz::serv {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::LocalCluster;
using standin::TxRequest;

constexpr int kStartBalance = 1000;
constexpr auto kLeaderWait = 40s;
constexpr auto kSameWait = 30s;
constexpr auto kCleanWait = 20s;

constexpr const char* kContent =
    "select (select coalesce(string_agg(id || '=' || bal, ',' order by id), '-') from public.accounts) || ' ' || "
    "(select count(*) || ':' || coalesce(md5(string_agg(t::text, ',' order by id)), '-') from public.transfers t)";

struct Transfer {
  std::int64_t id = 0;
  int from = 0, to = 0, amount = 0;
  bool acked = false;
  bool unknown = false;  // the answer to complete was lost
  std::string why;
};

struct SharedRows {
  std::string name;
  int nodes;
  int accounts;
  int max_amount;       // amounts from 1 to this
  bool pause_one;       // one node not the leader is paused for 3 s meanwhile
};

void PrintTo(const SharedRows& p, std::ostream* os) { *os << p.name; }

class SharedRowsTest : public ::testing::TestWithParam<SharedRows> {};

TEST_P(SharedRowsTest, TransfersBetweenSharedAccountsKeepEveryNodeEqual) {
  const SharedRows& p = GetParam();
  const int kAccounts = p.accounts;
  // ---- Step: the nodes, the same accounts at each, a leader.
  auto c = LocalCluster::start({.nodes = p.nodes, .qzserv = QZSERV_BINARY});
  ASSERT_TRUE(c) << c.error().text;
  auto& cluster = **c;
  // QZ_FAULT_LOGS=<folder> keeps every node's whole server log of a failure,
  // however the test ends.
  struct KeepLogs {
    LocalCluster& cluster;
    std::string name;
    ~KeepLogs() {
      const char* keep = std::getenv("QZ_FAULT_LOGS");
      if (!keep || !::testing::Test::HasFailure()) return;
      std::error_code ec;
      std::filesystem::create_directories(keep, ec);
      for (int i = 0; i < cluster.size(); ++i)
        std::filesystem::copy_file(cluster.node(i).log_path(),
                                   std::filesystem::path(keep) / fmt::format("SharedRows-{}-node{}.log", name, i),
                                   std::filesystem::copy_options::overwrite_existing, ec);
    }
  } keep_logs{cluster, p.name};
  auto made = cluster.exec_all(fmt::format(
      "create table public.accounts (id int primary key, bal bigint not null);"
      "insert into public.accounts select g, {} from generate_series(1, {}) g;"
      "create table public.transfers (id bigint primary key, a int, b int, x int)",
      kStartBalance, kAccounts));
  ASSERT_TRUE(made) << made.error().text;
  ASSERT_TRUE(cluster.start_servers());
  auto view = cluster.wait_for_leader(kLeaderWait);
  ASSERT_TRUE(view) << view.error().text;
  for (int i = 0; i < p.nodes; ++i) {
    auto s = cluster.standin(i);
    ASSERT_TRUE(s) << s.error().text;
    for (const char* table : {"public.accounts", "public.transfers"}) {
      auto w = (*s)->watch(table);
      ASSERT_TRUE(w) << w.error().text;
    }
  }

  // ---- Step: two writers at every node, each moving amounts between two
  // accounts in one transaction (and noting the transfer), until a few
  // dozen went through.
  std::mutex mu;
  std::vector<Transfer> transfers;
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int node = 0; node < p.nodes; ++node) {
    for (int w = 0; w < 2; ++w) {
      writers.emplace_back([&, node, w] {
        std::mt19937 rng(static_cast<unsigned>(node * 10 + w));
        std::optional<standin::Standin> s;
        for (int i = 0; i < 300 && !stop; ++i) {
          if (!s) {
            auto opened = standin::Standin::open({.conninfo = cluster.node(node).url(),
                                                  .socket_path = cluster.node(node).socket_path(),
                                                  .call_timeout = 10s});
            if (!opened) {
              std::this_thread::sleep_for(100ms);
              continue;
            }
            s.emplace(std::move(*opened));
          }
          Transfer t{.id = (node * 10 + w + 1) * 100'000LL + i};
          t.from = static_cast<int>(rng() % kAccounts) + 1;
          t.to = static_cast<int>(rng() % (kAccounts - 1)) + 1;
          if (t.to >= t.from) ++t.to;
          t.amount = static_cast<int>(rng() % static_cast<unsigned>(p.max_amount)) + 1;
          auto r = s->run(TxRequest{
              .statements = {fmt::format("update public.accounts set bal = bal - {} where id = {}", t.amount, t.from),
                             fmt::format("update public.accounts set bal = bal + {} where id = {}", t.amount, t.to),
                             fmt::format("insert into public.transfers values ({}, {}, {}, {})", t.id, t.from, t.to,
                                         t.amount)}});
          if (!r) {
            t.why = r.error().text;
            s.reset();
          } else {
            t.acked = r->committed;
            t.unknown = !r->committed && r->complete_result.has_value();
            t.why = r->error;
          }
          std::lock_guard lock(mu);
          transfers.push_back(std::move(t));
        }
      });
    }
  }
  // ---- Step (with a pause): one node that does not lead stops for 3 s
  // while the others move the amounts on, and goes on.
  std::thread pauser;
  if (p.pause_one) {
    const int paused = (view->leader + 1) % p.nodes;
    pauser = std::thread([&cluster, paused] {
      std::this_thread::sleep_for(1500ms);
      cluster.kill(paused, SIGSTOP);
      std::this_thread::sleep_for(3s);
      cluster.kill(paused, SIGCONT);
    });
  }
  // Until enough transfers went through (most collide), within a bound.
  const auto started = Clock::now();
  for (;;) {
    std::this_thread::sleep_for(100ms);
    int done = 0;
    {
      std::lock_guard lock(mu);
      for (const auto& t : transfers) done += t.acked;
    }
    const auto ran = Clock::now() - started;
    if ((done >= 20 && ran >= (p.pause_one ? 8s : 3s)) || ran >= 20s) break;
  }
  if (pauser.joinable()) pauser.join();
  stop = true;
  for (auto& t : writers) t.join();

  int acked = 0, failed = 0;
  std::map<std::string, int> reasons;
  for (const auto& t : transfers) {
    acked += t.acked;
    failed += !t.acked;
    if (!t.acked) ++reasons[t.why.substr(0, 60)];
    EXPECT_FALSE(t.unknown) << "transfer " << t.id << ": " << t.why;
  }
  std::string why;
  for (const auto& [text, n] : reasons) why += fmt::format("\n    {} x {}", n, text);
  std::cout << "[ load     ] " << acked << " acknowledged, " << failed << " failed:" << why << "\n";
  EXPECT_GT(acked, 0);

  // ---- Step: every node holds the same accounts and transfers.
  auto same = cluster.wait_for_same(kContent, kSameWait);
  ASSERT_TRUE(same) << same.error().text;

  // ---- Step: the total is unchanged, every acknowledged transfer is there
  // and no other, and each balance is what those transfers made of it.
  std::map<int, std::int64_t> want;
  for (int a = 1; a <= kAccounts; ++a) want[a] = kStartBalance;
  std::set<std::int64_t> acked_ids;
  for (const auto& t : transfers) {
    if (!t.acked) continue;
    acked_ids.insert(t.id);
    want[t.from] -= t.amount;
    want[t.to] += t.amount;
  }
  for (int n = 0; n < p.nodes; ++n) {
    SCOPED_TRACE(fmt::format("node {}", n));
    auto& pg = *cluster.node(n).pg;
    auto total = pg.scalar("select sum(bal) from public.accounts");
    ASSERT_TRUE(total) << total.error().text;
    EXPECT_EQ(*total, std::to_string(kStartBalance * kAccounts));
    auto ids = pg.query("select id from public.transfers");
    ASSERT_TRUE(ids) << ids.error().text;
    std::set<std::int64_t> here;
    for (const auto& row : *ids) here.insert(std::stoll(*row[0]));
    EXPECT_EQ(here, acked_ids);
    auto rows = pg.query("select id, bal from public.accounts order by id");
    ASSERT_TRUE(rows) << rows.error().text;
    for (const auto& row : *rows) EXPECT_EQ(std::stoll(*row[1]), want[std::stoi(*row[0])]) << "account " << *row[0];
  }

  // ---- Step: nothing prepared or left open anywhere.
  const auto deadline = Clock::now() + kCleanWait;
  std::string left = cluster.leftovers();
  while (!left.empty() && Clock::now() < deadline) {
    std::this_thread::sleep_for(200ms);
    left = cluster.leftovers();
  }
  EXPECT_EQ(left, "");
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SharedRowsTest,
    ::testing::Values(SharedRows{"EightAccounts", 3, 8, 50, false},
                      // Balances go back and forth by 1 between three
                      // accounts: the same values come again and again.
                      SharedRows{"ReturningValuesWithAPause", 4, 3, 1, true}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace qz::serv
