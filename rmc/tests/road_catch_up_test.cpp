// Catch-up of missed data: the plan, and whole runs against fake peers and
// a fake apply path: own log first, peers in batches of 10, NotFound as an
// empty answer, the range of fetched terms and the admission.

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/spawn.hpp"
#include "election/election.hpp"
#include "road/catch_up.hpp"
#include "road/unconfirmed.hpp"
#include "support/async_run.hpp"
#include "support/sm_fixture.hpp"
#include "wal/data_service.hpp"

namespace qz::rmc {
namespace {

using boost::asio::awaitable;
using types::DataVersion;
using types::DataVersionCompact;
using types::SubtermState;
using Outcome = types::rpc::Outcome<types::WalDataResponse>;

DataVersionCompact peers_hold(uint64_t term, uint32_t last, std::optional<std::pair<uint32_t, uint32_t>> range) {
  DataVersionCompact c;
  c.term = term;
  c.last = last;
  if (range) c.least = types::DataSubVersion{.least = range->first, .max = range->second, .miss = 0};
  return c;
}

// Adds peers 2 to `last` and makes this node a Good follower of its own
// leadership: the state in which the catch-up watch checks.
awaitable<void> lead_with_peers_up_to(test::SmFixture& node, uint64_t last) {
  for (uint64_t p = 2; p <= last; ++p) co_await node.add_peer(p);
  auto st = co_await node.h.node_state->write();
  st->state.state.tag = PeerState::Good;
  st->leader = PeerId::own();
}

TEST(PlanCatchUpTest, Table) {
  struct Case {
    std::string name;
    std::vector<DataVersion> own;
    TermVersions peers;
    std::map<uint64_t, std::vector<uint32_t>> want;
    uint64_t current_term = 0;  // 0: every term may still be running
  };
  auto own = [](uint64_t term, std::vector<uint32_t> held, uint32_t last) {
    return DataVersion{.term = term, .subterm = std::move(held), .last = last, .except = {}};
  };
  const Case cases[] = {
      {"gaps and the tail", {own(2, {1, 2, 5}, 7)}, {}, {{2, {3, 4, 6, 7}}}},
      {"gap right after sub-term 1", {own(2, {1, 5}, 5)}, {}, {{2, {2, 3, 4}}}},
      {"gap at sub-term 1", {own(2, {2, 3}, 3)}, {}, {{2, {1}}}},
      {"nothing held", {own(2, {}, 3)}, {}, {{2, {1, 2, 3}}}},
      {"complete term stays in the plan, empty", {own(2, {1, 2}, 2)}, {}, {{2, {}}}},
      {"inside the peers' range is asked again",
       {own(2, {1, 2, 3}, 3)},
       {{2, peers_hold(2, 8, std::pair{1u, 8u})}},
       {{2, {2, 3, 4, 5, 6, 7, 8}}}},
      {"beyond own last up to the peers' last",
       {own(2, {1, 2}, 2)},
       {{2, peers_hold(2, 4, std::nullopt)}},
       {{2, {3, 4}}}},
      {"peers only, no range", {}, {{4, peers_hold(4, 4, std::nullopt)}}, {{4, {1, 2, 3, 4}}}},
      {"peers only, one-sub-term range", {}, {{4, peers_hold(4, 3, std::pair{3u, 3u})}}, {{4, {1, 2, 3}}}},
      {"peers only, a range with gaps", {}, {{4, peers_hold(4, 5, std::pair{2u, 5u})}}, {{4, {1, 2, 3, 4, 5}}}},
      // Term 4 ran on to 41 and the peer finished it only up to 37 (it
      // lacks some of the rest): in the running term those may be under
      // way, in an older one they are decided and may be held elsewhere.
      {"the running term: up to what the peer finished",
       {own(4, {17, 19, 20}, 20)},
       {{4, peers_hold(4, 41, std::pair{37u, 37u})}},
       {{4, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 18, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31,
             32, 33, 34, 35, 36, 37}}},
       4},
      {"an older term: up to the peer's last",
       {own(4, {17, 19, 20}, 20)},
       {{4, peers_hold(4, 41, std::pair{37u, 37u})}},
       {{4, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 18, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31,
             32, 33, 34, 35, 36, 37, 38, 39, 40, 41}}},
       10},
  };
  for (const auto& c : cases) {
    test::LogCapture log;
    CatchUpPlan plan = plan_catch_up(c.own, c.peers, c.current_term, *log.logger());
    EXPECT_EQ(plan.terms, c.want) << c.name;
    uint64_t total = 0;
    for (const auto& [t, l] : c.want) total += l.size();
    EXPECT_EQ(plan.total, total) << c.name;
  }
}

// What a running node lacks: its gaps and the peers' lead, less what it
// holds finished (listed, or at or below the file's completed mark) and
// less terms beyond max_term.
TEST(LackingSubtermsTest, Table) {
  struct Case {
    std::string name;
    std::vector<DataVersion> own;
    TermVersions peers;
    std::map<uint64_t, uint32_t> marks;
    std::map<uint64_t, std::set<uint32_t>> want;
  };
  auto own = [](uint64_t term, std::vector<uint32_t> held, uint32_t last) {
    return DataVersion{.term = term, .subterm = std::move(held), .last = last, .except = {}};
  };
  const Case cases[] = {
      {"gaps above the mark", {own(2, {40, 42, 45}, 46)}, {}, {{2, 40}}, {{2, {41, 43, 44, 46}}}},
      {"below the mark is held", {own(2, {1, 5}, 5)}, {}, {{2, 3}}, {{2, {4}}}},
      {"the peers' range: only what is not listed",
       {own(2, {10, 12}, 12)},
       {{2, peers_hold(2, 15, std::pair{10u, 15u})}},
       {{2, 10}},
       {{2, {11, 13, 14, 15}}}},
      {"complete here, reported by a peer", {}, {{2, peers_hold(2, 8, std::nullopt)}}, {{2, 8}}, {}},
      {"a whole term missed", {}, {{3, peers_hold(3, 2, std::nullopt)}}, {}, {{3, {1, 2}}}},
      {"beyond max_term", {}, {{9, peers_hold(9, 2, std::nullopt)}}, {}, {}},
  };
  for (const auto& c : cases) {
    auto mark = [&c](uint64_t term) -> uint32_t {
      auto it = c.marks.find(term);
      return it == c.marks.end() ? 0 : it->second;
    };
    EXPECT_EQ(lacking_subterms(c.own, c.peers, mark, 5), c.want) << c.name;
  }
}

// Fake peers and apply path recording what they were asked.
struct FakeCluster {
  struct Asked {
    uint64_t peer;
    std::vector<uint32_t> subterms;
    uint16_t timeout_ms;
    uint64_t term = 0;
  };
  std::vector<Asked> asked;
  std::vector<types::WalDataResponse> applied;
  // How each peer answers a request: by default, every sub-term asked with
  // one row change (tx 1000 * peer + sub-term), committed.
  std::map<uint64_t, std::function<Outcome(const types::WalDataRequest&)>> peers;
  std::function<awaitable<void>()> on_first_fetch;
  // Sub-terms whose apply fails; an apply stops at the first of them.
  std::set<uint32_t> refused;
  // Sub-term -> the sub-term whose change it builds on: it fails (matches
  // no row) until that one is applied.
  std::map<uint32_t, uint32_t> builds_on;
  // Sub-term -> the lacking earlier sub-term it waits for: it fails until
  // that one is applied.
  std::map<uint32_t, uint32_t> waits_on;
  // What the member side knows to be lacking here (its failed applies);
  // a record leaves once applied.
  std::set<std::pair<uint64_t, uint32_t>> lacking_here;

  static Outcome serve_all_but(uint64_t peer, const types::WalDataRequest& r, std::set<uint32_t> except) {
    types::WalDataResponse out;
    out.term = r.term;
    for (const auto& want : r.data) {
      if (except.contains(want.subterm)) continue;
      types::DbInputEntity e;
      e.tx = 1000 * peer + want.subterm;
      out.data.push_back(types::WalData{.subterm = want.subterm, .data = {e}, .state = 1, .prev = std::nullopt});
    }
    return out;
  }

  SmServices services() {
    SmServices s;
    add_catch_up_services(s);
    s.fetch_data = [this](SmHandle, SharedPeer peer, types::WalDataRequest r, uint16_t timeout) -> awaitable<Outcome> {
      uint64_t id = 0;
      {
        auto p = co_await peer->read();
        id = p->uuid.lo;
      }
      Asked a{.peer = id, .subterms = {}, .timeout_ms = timeout, .term = r.term};
      for (const auto& d : r.data) a.subterms.push_back(d.subterm);
      asked.push_back(a);
      if (on_first_fetch) {
        auto first = std::move(on_first_fetch);
        co_await first();
      }
      co_return peers.at(id)(r);
    };
    s.apply = [this](SmHandle, types::WalDataResponse r) -> awaitable<types::rpc::Outcome<types::CommonReply>> {
      for (size_t i = 0; i < r.data.size(); ++i) {
        auto base = builds_on.find(r.data[i].subterm);
        auto wait = waits_on.find(r.data[i].subterm);
        const bool lacking = (base != builds_on.end() && !applied_txs().contains(base->second)) ||
                             (wait != waits_on.end() && !applied_txs().contains(wait->second));
        if (!refused.contains(r.data[i].subterm) && !lacking) continue;
        r.data.resize(i);
        if (!r.data.empty()) applied.push_back(r);
        co_return types::rpc::status(13, "duplicate key");
      }
      applied.push_back(r);
      co_return types::CommonReply{.result = r.data.size(), .base = std::nullopt};
    };
    s.noted_lacking = [this](const SmHandle&) {
      std::set<std::pair<uint64_t, uint32_t>> out;
      for (const auto& key : lacking_here)
        if (!applied_txs().contains(key.second)) out.insert(key);
      return out;
    };
    return s;
  }

  // Every applied row change's tx, by sub-term.
  std::map<uint32_t, std::vector<uint64_t>> applied_txs() const {
    std::map<uint32_t, std::vector<uint64_t>> out;
    for (const auto& r : applied)
      for (const auto& d : r.data)
        for (const auto& e : d.data) out[d.subterm].push_back(e.tx);
    return out;
  }
};

TEST(UpgradeDataTest, OwnLogThenPeersInBatches) {
  test::SmFixture node;
  FakeCluster cluster;
  auto f = node.open_term(3);
  // The own log holds sub-term 3 (two versions) and sub-term 5, above the
  // hole of 1 (so the completed mark does not pass them), which the data
  // version does not count.
  node.put_rows(*f, 3, 2, SubtermState::ClusterCommited);
  node.put_rows(*f, 5, 1, SubtermState::ClusterCommited);
  // Sub-term 4 only as far as a party member got before it stopped: the
  // peers must still be asked for it.
  node.put_rows(*f, 4, 1, SubtermState::WalSaved);
  node.h.max_term->store(3);
  node.h.completed_term->store(3);

  // Peer 2 has nothing (NotFound); peer 3 has all but sub-term 26; peer 4
  // has the rest; peer 5 is never needed.
  cluster.peers[2] = [](const types::WalDataRequest&) -> Outcome {
    return types::rpc::status(5, "no such term");
  };
  cluster.peers[3] = [](const types::WalDataRequest& r) { return FakeCluster::serve_all_but(3, r, {26}); };
  cluster.peers[4] = [](const types::WalDataRequest& r) { return FakeCluster::serve_all_but(4, r, {}); };
  cluster.peers[5] = [](const types::WalDataRequest& r) { return FakeCluster::serve_all_but(5, r, {}); };
  node.set_services(cluster.services());

  test::run_async([&]() -> awaitable<void> {
    for (uint64_t p : {2, 3, 4, 5}) co_await node.add_peer(p);
    {
      auto w = co_await node.h.data_versions->write();
      *w = {DataVersion{.term = 3, .subterm = {2, 25}, .last = 27, .except = {}}};
    }
    // Missing: 1, 3..24, 26, 27 (25 sub-terms).
    TermVersions none;
    co_await upgrade_data(node.h, std::move(none));
  });

  EXPECT_EQ(load_state_from_u8(node.h.load_state->load()), LoadState::DataLoaded);
  for (size_t n : {10, 10, 5})
    EXPECT_TRUE(node.log.contains("upgrading data for term 3, lookup for " + std::to_string(n) + " transactions"));
  EXPECT_TRUE(node.log.contains("upgrade_data: >>> terms 1 total data[25] batch_subterm_size: 10"));

  // The own log's answer comes first, with both versions of sub-term 3.
  ASSERT_FALSE(cluster.applied.empty());
  EXPECT_EQ(cluster.applied[0].data.size(), 2u);
  EXPECT_EQ(cluster.applied[0].data[0].subterm, 3u);
  EXPECT_EQ(cluster.applied[0].data[0].data.size(), 2u);

  // Every missing sub-term reached the apply path exactly once.
  auto txs = cluster.applied_txs();
  std::set<uint32_t> missing{1, 26, 27};
  for (uint32_t s = 3; s <= 24; ++s) missing.insert(s);
  EXPECT_EQ(txs.size(), missing.size());
  for (uint32_t s : missing) EXPECT_EQ(txs[s].size(), s == 3 ? 2u : 1u) << "sub-term " << s;
  EXPECT_EQ(txs[26], (std::vector<uint64_t>{4026}));
  EXPECT_EQ(txs[4], (std::vector<uint64_t>{3004}));  // from a peer, not the unfinished own record

  // Peers are asked one at a time, never for what the own log gave, never
  // more than 10 sub-terms; NotFound counts as no data.
  for (const auto& a : cluster.asked) {
    EXPECT_LE(a.subterms.size(), kBatchSubtermSize);
    EXPECT_FALSE(std::count(a.subterms.begin(), a.subterms.end(), 3u));
    EXPECT_FALSE(std::count(a.subterms.begin(), a.subterms.end(), 5u));
    EXPECT_EQ(a.timeout_ms, 100);
  }
  EXPECT_TRUE(node.log.contains("upgrade_data_term: do_handle_apply term 0 NO data from: " + test::node_id(2).fmt()));
  // The last batch (22, 23, 24, 26, 27): peer 4's answer holds every
  // sub-term still pending, so peer 5 is not asked.
  ASSERT_GE(cluster.asked.size(), 3u);
  const auto& last = cluster.asked.back();
  EXPECT_EQ(last.peer, 4u);
  EXPECT_EQ(last.subterms, (std::vector<uint32_t>{26}));
}

TEST(UpgradeDataTest, FetchedTermRangeAndFailingPeers) {
  test::SmFixture node;
  FakeCluster cluster;
  // Peer 2 fails while reported Good (logged), peer 3 fails while Na (not
  // logged); nobody has data.
  cluster.peers[2] = [](const types::WalDataRequest&) -> Outcome { return types::rpc::status(14, "refused"); };
  cluster.peers[3] = [](const types::WalDataRequest&) -> Outcome { return types::rpc::status(14, "gone"); };
  node.set_services(cluster.services());
  test::run_async([&]() -> awaitable<void> {
    co_await node.add_peer(2, types::PingState::Good);
    co_await node.add_peer(3, types::PingState::Na);
    {
      auto w = co_await node.h.cfg->write();
      w->tcp_timeout_ms = 0;
    }
    {
      auto w = co_await node.h.data_versions->write();
      *w = {DataVersion{.term = 4, .subterm = {1}, .last = 2, .except = {}}};
    }
    node.h.completed_term->store(4);
    node.h.max_term->store(4);
    TermVersions peers{{1, peers_hold(1, 3, std::nullopt)}, {9, peers_hold(9, 3, std::nullopt)}};
    co_await upgrade_data(node.h, std::move(peers));
  });
  // Term 1 lies below the start term and term 9 above max_term: only term 4
  // is fetched (it has no file: the own log serves nothing).
  ASSERT_EQ(cluster.asked.size(), 2u);
  for (const auto& a : cluster.asked) {
    EXPECT_EQ(a.subterms, (std::vector<uint32_t>{2}));
    EXPECT_EQ(a.timeout_ms, 0);
  }
  EXPECT_TRUE(node.log.contains("info [w:n1] on upgrade_data_term from [00..000002]: refused"));
  EXPECT_FALSE(node.log.contains("gone"));
  EXPECT_TRUE(node.log.contains("info [w:n1] upgraded data for term: 4. Completed: 0 of 1."));
  EXPECT_TRUE(cluster.applied.empty());
  EXPECT_EQ(load_state_from_u8(node.h.load_state->load()), LoadState::DataLoaded);
}

// A record whose apply fails (its row is in the database, not in the log)
// stops the batch's apply there; the records after it still arrive.
TEST(UpgradeDataTest, ARecordThatFailsHoldsNoOtherBack) {
  test::SmFixture node;
  FakeCluster cluster;
  cluster.peers[2] = [](const types::WalDataRequest& r) { return FakeCluster::serve_all_but(2, r, {}); };
  cluster.refused = {2};
  node.set_services(cluster.services());
  node.h.max_term->store(2);
  test::run_async([&]() -> awaitable<void> {
    co_await node.add_peer(2);
    TermVersions peers{{2, peers_hold(2, 4, std::nullopt)}};
    co_await upgrade_data(node.h, std::move(peers));
  });
  // (Sub-term 1 arrives again one by one: the real apply leaves it out as held.)
  auto txs = cluster.applied_txs();
  EXPECT_EQ(txs[1].front(), 2001u);
  EXPECT_FALSE(txs.contains(2));
  EXPECT_EQ(txs[3], (std::vector<uint64_t>{2003}));
  EXPECT_EQ(txs[4], (std::vector<uint64_t>{2004}));
  EXPECT_TRUE(node.log.contains("on upgrade_data_term from [00..000002]: duplicate key"));
}

// Sub-terms are numbered when a transaction checks in, not when its change
// of a row commits: a row's later value can come with a lower sub-term
// (its transaction checked in first and changed the row last). One catch-up
// brings a whole chain of such changes in, whatever their numbering.
TEST(UpgradeDataTest, ChangesThatBuildOnLaterSubtermsAreAppliedInTheSameRound) {
  test::SmFixture node;
  FakeCluster cluster;
  cluster.peers[2] = [](const types::WalDataRequest& r) { return FakeCluster::serve_all_but(2, r, {}); };
  cluster.builds_on = {{1, 3}, {2, 4}, {3, 4}};
  node.set_services(cluster.services());
  node.h.max_term->store(2);
  test::run_async([&]() -> awaitable<void> {
    co_await node.add_peer(2);
    TermVersions peers{{2, peers_hold(2, 4, std::nullopt)}};
    co_await upgrade_data(node.h, std::move(peers));
  });
  auto txs = cluster.applied_txs();
  for (uint32_t s = 1; s <= 4; ++s) EXPECT_TRUE(txs.contains(s)) << "sub-term " << s;
}

// A record that waits for a lacking earlier one is never let ahead of it,
// whatever else of its batch fails: when the earlier one does not come (its
// fetch failed, or it lies in a later batch), the waiting record stays
// lacking for the next round.
TEST(UpgradeDataTest, ARecordWaitingForALackingOneNeverGoesAhead) {
  test::SmFixture node;
  FakeCluster cluster;
  // Peer 2 holds every sub-term but 1; 2 waits for 1, 3 builds on 2.
  cluster.peers[2] = [](const types::WalDataRequest& r) { return FakeCluster::serve_all_but(2, r, {1}); };
  cluster.waits_on = {{2, 1}};
  cluster.builds_on = {{3, 2}};
  node.set_services(cluster.services());
  node.h.max_term->store(2);
  test::run_async([&]() -> awaitable<void> {
    co_await node.add_peer(2);
    TermVersions peers{{2, peers_hold(2, 4, std::nullopt)}};
    co_await upgrade_data(node.h, std::move(peers));
  });
  auto txs = cluster.applied_txs();
  EXPECT_FALSE(txs.contains(2));
  EXPECT_FALSE(txs.contains(3));
  EXPECT_TRUE(txs.contains(4));
}

// A rollback counts only from the sub-term's origin: another node holds a
// sub-term rolled back also when it was dropped from a party that then
// committed it. The catch-up takes a rolled-back answer of a non-origin as
// no answer and asks on; the origin's own is taken.
TEST(UpgradeDataTest, ARollbackCountsOnlyFromTheSubtermsOrigin) {
  test::SmFixture node;
  FakeCluster cluster;
  auto rolled_back_by = [](uint64_t origin) {
    return [origin](const types::WalDataRequest& r) -> Outcome {
      types::WalDataResponse out;
      out.term = r.term;
      for (const auto& want : r.data) {
        types::DbInputEntity e;
        e.tx = 7000 + want.subterm;
        e.origin = test::node_id(origin);
        out.data.push_back(types::WalData{.subterm = want.subterm, .data = {e}, .state = 2, .prev = std::nullopt});
      }
      return out;
    };
  };
  // Sub-term 1 was made at node 3: node 2 (a dropped member) and node 3
  // hold it rolled back.
  cluster.peers[2] = rolled_back_by(3);
  cluster.peers[3] = rolled_back_by(3);
  node.set_services(cluster.services());
  node.h.max_term->store(2);
  test::run_async([&]() -> awaitable<void> {
    co_await node.add_peer(2);
    co_await node.add_peer(3);
    TermVersions peers{{2, peers_hold(2, 1, std::nullopt)}};
    co_await upgrade_data(node.h, std::move(peers));
  });
  ASSERT_EQ(cluster.applied.size(), 1u);
  ASSERT_EQ(cluster.asked.size(), 2u);
  EXPECT_EQ(cluster.asked.back().peer, 3u);
}

// After a start, the log's rollbacks of other nodes' transactions are
// unconfirmed, and each holds back every later change of its rows. The
// watch that asks the peers about them waits while the start's catch-up
// runs, so the catch-up asks them first.
TEST(UpgradeDataTest, TheStartsCatchUpFirstAsksAboutRollbacksOnlyLoggedHere) {
  test::SmFixture node;
  FakeCluster cluster;
  auto f = node.open_term(3);
  for (uint32_t s : {1u, 2u}) {
    InsertArgs rollback;
    rollback.entity.value = s;
    rollback.state = SubtermState::Rollback;
    ASSERT_TRUE(insert_with_state(*f, std::move(rollback)));
  }
  f->least_completed_subterm.store(2);
  node.h.max_term->store(3);
  node.h.completed_term->store(3);
  auto rolled_back = [](const types::WalDataRequest& r) -> Outcome {
    types::WalDataResponse out;
    out.term = r.term;
    for (const auto& want : r.data)
      out.data.push_back(types::WalData{.subterm = want.subterm, .data = {}, .state = 2, .prev = std::nullopt});
    return out;
  };
  cluster.peers[2] = rolled_back;
  cluster.peers[3] = rolled_back;
  node.set_services(cluster.services());
  test::run_async([&]() -> awaitable<void> {
    co_await node.add_peer(2);
    co_await node.add_peer(3);
    note_rollbacks_in_log(node.h);  // as the start does once the files are read
    EXPECT_EQ(unconfirmed_rollbacks(node.h), (std::set<std::pair<uint64_t, uint32_t>>{{3, 1}, {3, 2}}));
    co_await upgrade_data(node.h, TermVersions{});
  });
  EXPECT_TRUE(unconfirmed_rollbacks(node.h).empty());
  EXPECT_TRUE(node.log.contains("asking the peers first about 2 sub-term(s) only rolled back here"));
}

// Sub-terms 1 and 2 are only rolled back here (this node was dropped from
// their parties); the peers hold both committed, each a large transaction.
// Asked about both at once, a peer's answer leaves 2 out for its size
// bound, as it leaves out what it does not hold: that settles nothing, and
// 2 is asked for again and taken, not settled as rolled back everywhere.
TEST(UpgradeDataTest, ASubtermALargeAnswerLeavesOutIsNotSettledAsRolledBack) {
  test::SmFixture node;
  test::SmFixture peer{2};
  FakeCluster cluster;
  auto f = node.open_term(3);
  auto held = peer.open_term(3);
  const std::string bulk(kMaxServedBytes / 2 + 1024, 'x');
  for (uint32_t s : {1u, 2u}) {
    InsertArgs rollback;
    rollback.entity.value = s;
    rollback.subterm = s;
    rollback.state = SubtermState::Rollback;
    ASSERT_TRUE(insert_with_state(*f, std::move(rollback)));
    auto change = std::get<types::DbInputEntity>(test::input_entity(100 * s).value);
    change.new_data[9] = types::VarType::make_text(bulk);
    ASSERT_TRUE(insert_with_state(*held, {.entity = {change}, .subterm = s, .version = 1,
                                          .state = SubtermState::PartyCommited}));
  }
  f->least_completed_subterm.store(2);
  node.h.max_term->store(3);
  node.h.completed_term->store(3);
  SmServices services = cluster.services();
  services.fetch_data = [&peer](SmHandle, SharedPeer, types::WalDataRequest r, uint16_t) -> awaitable<Outcome> {
    co_return co_await do_handle_data(peer.h.clone(), std::move(r));
  };
  node.set_services(std::move(services));
  test::run_async([&]() -> awaitable<void> {
    co_await node.add_peer(2);
    note_rollbacks_in_log(node.h);
    co_await upgrade_data(node.h, TermVersions{});
  });
  ASSERT_TRUE(peer.log.contains("data answer for term 3 cut: 1 of 2 subterms left out")) << "no answer was cut";
  EXPECT_FALSE(node.log.contains("rolled back in the cluster")) << "a committed sub-term was settled as rolled back";
  const auto txs = cluster.applied_txs();
  EXPECT_EQ(txs, (std::map<uint32_t, std::vector<uint64_t>>{{1, {100}}, {2, {200}}}));
  EXPECT_TRUE(unconfirmed_rollbacks(node.h).empty());
}

// An older term the node holds in part and the peers do not name (they hold
// it whole): its end is probed for, batch by batch, until a batch brings
// nothing.
TEST(UpgradeDataTest, AnOlderTermsEndThePeersDoNotNameIsProbed) {
  test::SmFixture node;
  FakeCluster cluster;
  cluster.peers[2] = [](const types::WalDataRequest& r) {
    Outcome out = FakeCluster::serve_all_but(2, r, {});
    std::erase_if(out->data, [&r](const types::WalData& d) { return r.term == 2 && d.subterm > 14; });
    return out;
  };
  node.set_services(cluster.services());
  node.h.max_term->store(3);
  test::run_async([&]() -> awaitable<void> {
    co_await node.add_peer(2);
    {
      auto w = co_await node.h.data_versions->write();
      *w = {DataVersion{.term = 2, .subterm = {1, 3}, .last = 3, .except = {}}};
    }
    node.h.completed_term->store(2);
    TermVersions peers{{3, peers_hold(3, 1, std::nullopt)}};
    co_await upgrade_data(node.h, std::move(peers));
  });
  std::set<uint32_t> term2;
  for (const auto& r : cluster.applied)
    if (r.term == 2)
      for (const auto& d : r.data) term2.insert(d.subterm);
  std::set<uint32_t> want{2};
  for (uint32_t s = 4; s <= 14; ++s) want.insert(s);
  EXPECT_EQ(term2, want);
  // Asked: term 2's gap (2), then 4..13 and 14..23, which hold data, and
  // 24..33, which brings nothing and ends the probe; and term 3's sub-term 1.
  EXPECT_EQ(cluster.asked.size(), 5u);
}

// A restarted node's data versions list only what lies above each term's
// completed mark (the registry its start loads). What its log holds
// committed at or below the mark is finished here and not fetched again
// (the plan once counted all of it as missed, and a node restarted late in
// a long run walked every term it held from its first sub-term before it
// fetched what it had really missed); what it holds there only rolled back
// (it was dropped from the party) or not at all is fetched.
TEST(UpgradeDataTest, OnlyWhatTheNodeHoldsCommittedBelowTheMarkIsNotFetchedAgain) {
  test::SmFixture node;
  FakeCluster cluster;
  cluster.peers[2] = [](const types::WalDataRequest& r) { return FakeCluster::serve_all_but(2, r, {}); };
  node.set_services(cluster.services());
  auto f = node.open_term(3);
  for (uint32_t s = 1; s <= 22; ++s)
    if (s != 12) node.put_rows(*f, s, 1, s == 7 ? SubtermState::Rollback : SubtermState::ClusterCommited);
  f->least_completed_subterm.store(20);
  node.h.max_term->store(3);
  test::run_async([&]() -> awaitable<void> {
    co_await node.add_peer(2);
    {
      auto w = co_await node.h.data_versions->write();
      *w = {DataVersion{.term = 3, .subterm = {21, 22}, .last = 22, .except = {}}};
    }
    node.h.completed_term->store(3);
    TermVersions peers{{3, peers_hold(3, 25, std::pair{22u, 25u})}};
    co_await upgrade_data(node.h, std::move(peers));
  });
  std::set<uint32_t> asked;
  for (const auto& a : cluster.asked) asked.insert(a.subterms.begin(), a.subterms.end());
  EXPECT_EQ(asked, (std::set<uint32_t>{7, 12, 23, 24, 25}));
  EXPECT_TRUE(node.log.contains("upgrading data for term 3, lookup for 5 transactions"))
      << "the committed sub-terms below the mark were looked up again";
}

TEST(UpgradeDataTest, ASecondCatchUpIsRefusedWhileOneRuns) {
  test::SmFixture node;
  FakeCluster cluster;
  cluster.peers[2] = [](const types::WalDataRequest& r) { return FakeCluster::serve_all_but(2, r, {}); };
  cluster.on_first_fetch = [&]() -> awaitable<void> {
    EXPECT_EQ(load_state_from_u8(node.h.load_state->load()), LoadState::DataLoading);
    TermVersions none;
    co_await upgrade_data(node.h, std::move(none));
    EXPECT_EQ(load_state_from_u8(node.h.load_state->load()), LoadState::DataLoading);
  };
  node.set_services(cluster.services());
  node.h.load_state->store(static_cast<uint8_t>(LoadState::DataLoadError));  // any other state admits
  node.h.max_term->store(2);
  test::run_async([&]() -> awaitable<void> {
    co_await node.add_peer(2);
    TermVersions peers{{2, peers_hold(2, 3, std::nullopt)}};
    co_await upgrade_data(node.h, std::move(peers));
  });
  EXPECT_TRUE(node.log.contains("warning request for upgrade_data rejected, because already loading"));
  EXPECT_EQ(cluster.asked.size(), 1u);  // the refused one asked nobody
  EXPECT_EQ(cluster.applied_txs().size(), 3u);  // the peers' sub-terms 1 to 3
  EXPECT_EQ(load_state_from_u8(node.h.load_state->load()), LoadState::DataLoaded);
}

// The start's catch-up plans from what the peers held when it began. What
// they finished while it fetched reaches this node by its apply, unless
// that apply was lost on the way (the node was restarting; no record of it
// here): the node would count as caught up without it, and a change of its
// rows made from their older values would pass at a member lacking the
// same. Before it counts as caught up, the start's catch-up looks at the
// peers' versions once more and fetches what came meanwhile; a later
// catch-up (the node caught up long ago) does not ask again.
TEST(UpgradeDataTest, TheStartsCatchUpFetchesWhatThePeersFinishedWhileItRan) {
  for (const bool starting : {true, false}) {
    SCOPED_TRACE(starting ? "the start's catch-up" : "a later catch-up");
    test::SmFixture node;
    FakeCluster cluster;
    cluster.peers[2] = [](const types::WalDataRequest& r) { return FakeCluster::serve_all_but(2, r, {}); };
    SmServices services = cluster.services();
    int asked_versions = 0;
    services.prepare_for_upgrade = [&](SmHandle) -> awaitable<TermVersions> {
      ++asked_versions;
      co_return TermVersions{{3, peers_hold(3, 5, std::nullopt)}};  // 4 and 5 finished meanwhile
    };
    node.set_services(std::move(services));
    auto f = node.open_term(3);
    node.put_rows(*f, 1, 1, SubtermState::ClusterCommited);
    node.h.max_term->store(3);
    node.h.completed_term->store(3);
    node.h.caught_up->store(!starting);
    test::run_async([&]() -> awaitable<void> {
      co_await node.add_peer(2);
      {
        auto w = co_await node.h.data_versions->write();
        *w = {DataVersion{.term = 3, .subterm = {1}, .last = 1, .except = {}}};
      }
      TermVersions at_start{{3, peers_hold(3, 3, std::nullopt)}};
      co_await upgrade_data(node.h, std::move(at_start));
    });
    EXPECT_TRUE(node.h.caught_up->load());
    std::set<uint32_t> applied;
    for (const auto& [subterm, txs] : cluster.applied_txs()) applied.insert(subterm);
    if (starting) {
      EXPECT_EQ(asked_versions, 1);
      EXPECT_EQ(applied, (std::set<uint32_t>{2, 3, 4, 5})) << "counted caught up without what came meanwhile";
      // Only the new ones were asked for the second time.
      ASSERT_FALSE(cluster.asked.empty());
      EXPECT_EQ(cluster.asked.back().subterms, (std::vector<uint32_t>{4, 5}));
    } else {
      EXPECT_EQ(asked_versions, 0);
      EXPECT_EQ(applied, (std::set<uint32_t>{2, 3}));
    }
  }
}

TEST(UpgradeDataTest, WithoutPeerLinksEveryAttemptFailsClearly) {
  test::SmFixture node;
  node.h.max_term->store(2);
  test::run_async([&]() -> awaitable<void> {
    co_await node.add_peer(2);
    const std::vector<types::WalDataEntityRequest> one{{.subterm = 1, .version = {}}};
    co_await upgrade_data_term(node.h, 0, one, 100);  // term 0: nothing
    std::vector<types::WalDataEntityRequest> empty;
    co_await upgrade_data_term(node.h, 2, std::move(empty), 100);  // empty batch: nothing
    EXPECT_TRUE(node.log.lines().empty());
    co_await upgrade_data_term(node.h, 2, one, 100);
  });
  EXPECT_TRUE(node.log.contains("on upgrade_data_term from [00..000002]: " + std::string(kNoPeerCalls)));
}

// The catch-up started by the term task's Upgrade signal: every record
// it applies signals TermData to that same loop, more than the loop's
// channel holds. The loop must go on taking signals meanwhile.
TEST(UpgradeDataTest, RunsBesideTheElectionLoopItsAppliesSignal) {
  test::SmFixture node;
  FakeCluster cluster;
  (void)node.open_term(3);
  node.h.max_term->store(3);
  node.h.completed_term->store(3);
  cluster.peers[2] = [](const types::WalDataRequest& r) { return FakeCluster::serve_all_but(2, r, {}); };
  auto [signals_tx, signals_rx] = make_channel<TermSignal>(1);
  node.h.term_tx = signals_tx;
  SmServices services = cluster.services();
  services.apply = [&cluster, &node](SmHandle, types::WalDataResponse r)
      -> awaitable<types::rpc::Outcome<types::CommonReply>> {
    for (int i = 0; i < 3; ++i) {
      Sender<TermSignal> tx = node.h.term_tx;
      TermSignal signal{TermSignal::TermData{3}};
      (void)co_await tx.send(std::move(signal));
    }
    cluster.applied.push_back(r);
    co_return types::CommonReply{.result = r.data.size(), .base = std::nullopt};
  };
  node.set_services(services);

  bool caught_up = false;
  test::run_async(
      [&]() -> awaitable<void> {
        co_await node.add_peer(2);
        {
          auto w = co_await node.h.data_versions->write();
          *w = {DataVersion{.term = 3, .subterm = {}, .last = 25, .except = {}}};
        }
        // The loop's own handle holds no sender, so the loop ends once the
        // test lets go of the channel.
        SmHandle loop_handle = node.h;
        loop_handle.term_tx = {};
        qz::spawn(co_await boost::asio::this_coro::executor, term_loop(loop_handle, std::move(signals_rx)));
        Sender<TermSignal> tx = node.h.term_tx;
        TermSignal upgrade{TermSignal::Upgrade{TermVersions{}}};
        (void)co_await tx.send(std::move(upgrade));
        for (int i = 0; i < 200 && !caught_up; ++i) {
          co_await qz::test::sleep_for(std::chrono::milliseconds(10));
          caught_up = cluster.applied_txs().size() == 25u &&
                      load_state_from_u8(node.h.load_state->load()) == LoadState::DataLoaded;
        }
        node.h.term_tx = {};
        signals_tx = {};
      },
      {.limit = std::chrono::seconds(10)});
  EXPECT_TRUE(caught_up) << "applied sub-terms: " << cluster.applied_txs().size();
}

// The watch of a running node: a gap seen at one check is fetched at the
// next (not while it may still be under way); what a peer holds open is not
// taken; a fruitless fetch is not repeated at once, unless something it may
// have waited for came in since.
TEST(CatchUpWatchTest, FetchesAGapThatOutlivesACheck) {
  test::SmFixture node;
  FakeCluster cluster;
  auto f = node.open_term(3);
  node.put_rows(*f, 1, 1, SubtermState::ClusterCommited);
  node.h.max_term->store(3);
  node.h.completed_term->store(3);
  node.h.load_state->store(static_cast<uint8_t>(LoadState::DataLoaded));
  // Peer 2 holds sub-term 2 committed and sub-term 3 still open.
  cluster.peers[2] = [](const types::WalDataRequest& r) {
    Outcome out = FakeCluster::serve_all_but(2, r, {});
    for (auto& d : out->data) d.state = d.subterm == 3 ? 0 : 1;
    return out;
  };
  node.set_services(cluster.services());

  CatchUpWatch watch;
  test::run_async(
      [&]() -> awaitable<void> {
        co_await lead_with_peers_up_to(node, 2);
        {
          auto w = co_await node.h.data_versions->write();
          *w = {DataVersion{.term = 3, .subterm = {1, 4}, .last = 4, .except = {}}};
        }
        TermVersions none;
        co_await watch_catch_up(node.h, watch, none);
        EXPECT_TRUE(cluster.asked.empty()) << "a gap seen once may still be under way";
        co_await watch_catch_up(node.h, watch, none);
        EXPECT_TRUE(cluster.asked.empty()) << "checked again before the interval";

        watch.next_check = {};
        co_await watch_catch_up(node.h, watch, none);
        for (int i = 0; i < 200 && cluster.asked.empty(); ++i)
          co_await qz::test::sleep_for(std::chrono::milliseconds(10));
        for (int i = 0; i < 200 && node.h.load_state->load() != static_cast<uint8_t>(LoadState::DataLoaded); ++i)
          co_await qz::test::sleep_for(std::chrono::milliseconds(10));

        // Both gaps still lack here (the fake apply changes no version):
        // none is asked for again straight away.
        const size_t asked = cluster.asked.size();
        watch.next_check = {};
        co_await watch_catch_up(node.h, watch, none);
        co_await qz::test::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(cluster.asked.size(), asked);

        // Sub-term 2 comes in (by its apply, say): sub-term 3, which may
        // have waited for it, is asked for at the next check, not after its
        // back-off.
        {
          auto w = co_await node.h.data_versions->write();
          *w = {DataVersion{.term = 3, .subterm = {1, 2, 4}, .last = 4, .except = {}}};
        }
        watch.next_check = {};
        co_await watch_catch_up(node.h, watch, none);
        for (int i = 0; i < 200 && cluster.asked.size() == asked; ++i)
          co_await qz::test::sleep_for(std::chrono::milliseconds(10));
        EXPECT_GT(cluster.asked.size(), asked);
        if (cluster.asked.size() > asked) {
          EXPECT_EQ(cluster.asked.back().subterms, (std::vector<uint32_t>{3}));
        }
        for (int i = 0; i < 200 && node.h.load_state->load() != static_cast<uint8_t>(LoadState::DataLoaded); ++i)
          co_await qz::test::sleep_for(std::chrono::milliseconds(10));
      },
      {.limit = std::chrono::seconds(10)});

  ASSERT_FALSE(cluster.asked.empty());
  EXPECT_EQ(cluster.asked.front().subterms, (std::vector<uint32_t>{2, 3}));
  EXPECT_EQ(cluster.applied_txs(), (std::map<uint32_t, std::vector<uint64_t>>{{2, {2002}}}));
  EXPECT_TRUE(node.log.contains("catching up 2 sub-term(s) missed while running"));
}

// A node that holds sub-terms 1 to 47 of term 2 while the cluster is in
// term 6; the peers hold term 2 whole and no longer name it in their
// versions, and this node's own listing of term 2 ends at what it holds.
// Peer 2 serves term 2 up to `last`, and terms 3 to 5 up to `between`.
struct EarlierTermWatch {
  test::SmFixture node;
  FakeCluster cluster;
  CatchUpWatch watch;

  explicit EarlierTermWatch(uint32_t last, uint32_t between = 0) {
    auto f = node.open_term(2);
    for (uint32_t s = 1; s <= 47; ++s) node.put_rows(*f, s, 1, SubtermState::ClusterCommited);
    node.open_term(6);
    node.h.max_term->store(6);
    node.h.completed_term->store(2);
    node.h.load_state->store(static_cast<uint8_t>(LoadState::DataLoaded));
    cluster.peers[2] = [last, between](const types::WalDataRequest& r) {
      Outcome out = FakeCluster::serve_all_but(2, r, {});
      const uint32_t end = r.term == 2 ? last : r.term < 6 ? between : 0;
      std::erase_if(out->data, [end](const types::WalData& d) { return d.subterm > end; });
      return out;
    };
  }
  // The sub-terms asked of term `term`, request by request.
  std::vector<std::vector<uint32_t>> asked_of(uint64_t term) const {
    std::vector<std::vector<uint32_t>> out;
    for (const auto& a : cluster.asked)
      if (a.term == term) out.push_back(a.subterms);
    return out;
  }

  // Runs `checks` watch checks one after the other, each once the catch-up
  // the one before started has ended, then waits (bounded) for `done`.
  // With `no_back_off`, a fetch tried before is due again at the next check.
  void run_checks(int checks, const std::function<bool()>& done = [] { return true; }, bool no_back_off = false) {
    node.set_services(cluster.services());
    test::run_async(
        [&]() -> awaitable<void> {
          co_await lead_with_peers_up_to(node, 2);
          TermVersions none;
          for (int check = 0; check < checks; ++check) {
            watch.next_check = {};
            if (no_back_off)
              for (auto& [key, tries] : watch.tried) tries.next = {};
            co_await watch_catch_up(node.h, watch, none);
            co_await qz::test::sleep_for(std::chrono::milliseconds(20));
            for (int i = 0; i < 200 && node.h.load_state->load() != static_cast<uint8_t>(LoadState::DataLoaded); ++i)
              co_await qz::test::sleep_for(std::chrono::milliseconds(10));
          }
          for (int i = 0; i < 200 && !done(); ++i) co_await qz::test::sleep_for(std::chrono::milliseconds(10));
        },
        {.limit = std::chrono::seconds(10)});
  }
};

// The live apply of the last record of term 2 failed here (an earlier
// change of its row was missing then). The failed apply is what tells: the
// watch fetches the record at its next check but one.
TEST(CatchUpWatchTest, FetchesARecordWhoseApplyFailedInATermThePeersFinished) {
  EarlierTermWatch t(48);
  t.cluster.lacking_here = {{2, 48}};
  t.run_checks(2, [&] { return t.cluster.applied_txs().contains(48); });

  ASSERT_FALSE(t.asked_of(2).empty());
  EXPECT_EQ(t.asked_of(2).front(), std::vector<uint32_t>{48});
  EXPECT_EQ(t.cluster.applied_txs()[48], std::vector<uint64_t>{2048});
}

// This node was away while the last records of term 2 were committed (their
// applies never reached it, so none is noted lacking here). The watch asks
// for the sub-term right above the highest it holds of a term older than
// the running one (and what follows it, until a batch brings nothing); the
// ask is not made again until the term holds more.
TEST(CatchUpWatchTest, AsksForTheSubTermsAboveTheHighestItHoldsOfAnEarlierTerm) {
  EarlierTermWatch t(50);
  t.run_checks(8);

  for (uint32_t s : {48u, 49u, 50u}) EXPECT_EQ(t.cluster.applied_txs()[s], std::vector<uint64_t>{2000u + s}) << s;
  const auto asked = t.asked_of(2);
  // The next sub-term, then batches after it until one brings nothing; the
  // fake peers' data is applied without being logged here, so the highest
  // held stays 47 and nothing is asked again.
  const std::vector<uint32_t> second{49, 50, 51, 52, 53, 54, 55, 56, 57, 58};
  const std::vector<uint32_t> third{59, 60, 61, 62, 63, 64, 65, 66, 67, 68};
  EXPECT_EQ(asked, (std::vector<std::vector<uint32_t>>{{48}, second, third}));
}

// The same, with the peer silent through the first probe, its batches
// after the first sub-term too (a one-way cut, or every peer paused): the
// probe is asked again until a peer answers it.
// Asked once whatever came back, the sub-terms above 47 stayed lacking for
// good: the peers name no finished term, and the order rule holds every
// later change of their rows back behind them.
TEST(CatchUpWatchTest, AProbeNoPeerAnsweredIsAskedAgain) {
  EarlierTermWatch t(50);
  auto serve = t.cluster.peers[2];
  int calls = 0;
  t.cluster.peers[2] = [&calls, serve](const types::WalDataRequest& r) -> Outcome {
    if (++calls <= 2) return types::rpc::status(types::rpc::code::unavailable, "Timeout expired");
    return serve(r);
  };
  t.run_checks(8, [&] { return t.cluster.applied_txs().contains(50); }, true);
  for (uint32_t s : {48u, 49u, 50u}) EXPECT_EQ(t.cluster.applied_txs()[s], std::vector<uint64_t>{2000u + s}) << s;
}

// This node was away for the whole of term 4 (it holds nothing of it) and
// the peers, which hold it whole, no longer name it: the watch asks for its
// first sub-term, then on in batches, once.
TEST(CatchUpWatchTest, FetchesATermItHoldsNothingOf) {
  EarlierTermWatch t(47, 3);
  t.run_checks(6);
  // Terms 3 and 5 are asked of as term 4 is, and the peer serves each up
  // to sub-term 3: the batches go on until one brings nothing, once.
  const std::vector<uint32_t> second{2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  const std::vector<uint32_t> third{12, 13, 14, 15, 16, 17, 18, 19, 20, 21};
  for (const uint64_t term : {3, 4, 5})
    EXPECT_EQ(t.asked_of(term), (std::vector<std::vector<uint32_t>>{{1}, second, third})) << term;
  for (uint32_t s : {1u, 2u, 3u}) EXPECT_EQ(t.cluster.applied_txs()[s].size(), 3u) << s;
}

// Term 3 was closed for its age at this node's start, held up to sub-term 2
// (as far as this node knew, its end): what lies above it is asked for
// once, and the fetch probes on.
TEST(CatchUpWatchTest, AsksForWhatLiesAboveATermClosedForItsAge) {
  EarlierTermWatch t(47, 4);
  t.node.h.wal_files->put_closed(3, ClosedTerm{.path = t.node.dir.path() / "closed.wal", .last = 2});
  t.run_checks(6);
  const std::vector<uint32_t> second{4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
  const std::vector<uint32_t> third{14, 15, 16, 17, 18, 19, 20, 21, 22, 23};
  EXPECT_EQ(t.asked_of(3), (std::vector<std::vector<uint32_t>>{{3}, second, third}));
}

// This node led term 2 and was paused right after it handed out sub-terms
// 48 and 49: it holds them only as check-in records, while the origins
// committed them with their parties and their applies to this node failed.
// The peers finished term 2 and no longer name it. The watch fetches both.
TEST(CatchUpWatchTest, FetchesWhatItHoldsOnlyAsCheckInRecordsOfATermThePeersFinished) {
  EarlierTermWatch t(49);
  auto f = t.node.h.wal_files->get(2);
  ASSERT_TRUE(f);
  for (uint32_t s : {48u, 49u}) t.node.put_rows(*f, s, 1, SubtermState::New);
  t.run_checks(3, [&] { return t.cluster.applied_txs().contains(49); });

  ASSERT_FALSE(t.asked_of(2).empty());
  EXPECT_EQ(t.asked_of(2).front(), (std::vector<uint32_t>{48, 49, 50}));  // 50: above the highest held
  for (uint32_t s : {48u, 49u}) EXPECT_EQ(t.cluster.applied_txs()[s], std::vector<uint64_t>{2000u + s}) << s;
}

// A member dropped from a party rolled its part back (a rollback record:
// nothing of the change is held here) while the origin committed the
// sub-term with the rest of the party, and the live apply of the committed
// data failed here (an earlier change of its rows was missing). The
// completed mark has passed the rolled-back sub-term and the data version
// lists it, so only the peers can tell that it is lacking. The watch asks
// every peer for such a sub-term: committed data is applied as soon as the
// apply takes it; a sub-term that every peer holds rolled back or not at
// all is let go after one round. The log is the only record here (a node
// just started), so the watch finds them there.
TEST(CatchUpWatchTest, ConfirmsWithThePeersWhatWasOnlyRolledBackHere) {
  test::SmFixture node;
  FakeCluster cluster;
  auto f = node.open_term(3);
  node.put_rows(*f, 1, 1, SubtermState::ClusterCommited);
  for (uint32_t s : {2u, 3u}) {
    InsertArgs rollback;
    rollback.entity.value = s;
    rollback.state = SubtermState::Rollback;
    ASSERT_TRUE(insert_with_state(*f, std::move(rollback)));
  }
  node.put_rows(*f, 4, 1, SubtermState::ClusterCommited);
  f->least_completed_subterm.store(4);
  node.h.max_term->store(3);
  node.h.completed_term->store(3);
  node.h.load_state->store(static_cast<uint8_t>(LoadState::DataLoaded));
  // Sub-term 2 was committed by its origin (peer 2) and the other party
  // member (peer 3); sub-term 3 was rolled back by its origin, and peer 3
  // never heard of it.
  cluster.peers[2] = [](const types::WalDataRequest& r) {
    Outcome out = FakeCluster::serve_all_but(2, r, {});
    for (auto& d : out->data)
      if (d.subterm == 3) d = types::WalData{.subterm = 3, .data = {}, .state = 2, .prev = std::nullopt};
    return out;
  };
  cluster.peers[3] = [](const types::WalDataRequest& r) { return FakeCluster::serve_all_but(3, r, {3}); };
  // The earlier change that sub-term 2 builds on is still missing here.
  cluster.refused = {2};
  node.set_services(cluster.services());

  CatchUpWatch watch;
  auto check_and_wait = [&]() -> awaitable<void> {
    const size_t before = cluster.asked.size();
    watch.next_check = {};
    watch.tried.clear();  // no back-off wait between the rounds of the test
    co_await watch_catch_up(node.h, watch, TermVersions{});
    for (int i = 0; i < 100 && cluster.asked.size() == before; ++i)
      co_await qz::test::sleep_for(std::chrono::milliseconds(10));
    for (int i = 0; i < 200 && node.h.load_state->load() != static_cast<uint8_t>(LoadState::DataLoaded); ++i)
      co_await qz::test::sleep_for(std::chrono::milliseconds(10));
  };
  std::vector<std::vector<uint32_t>> rounds;
  auto asked_since = [&](size_t from) {
    std::set<uint32_t> out;
    for (size_t i = from; i < cluster.asked.size(); ++i)
      out.insert(cluster.asked[i].subterms.begin(), cluster.asked[i].subterms.end());
    return std::vector<uint32_t>(out.begin(), out.end());
  };
  test::run_async(
      [&]() -> awaitable<void> {
        co_await lead_with_peers_up_to(node, 3);
        {
          auto w = co_await node.h.data_versions->write();
          *w = {DataVersion{.term = 3, .subterm = {4}, .last = 4, .except = {}}};
        }
        co_await watch_catch_up(node.h, watch, TermVersions{});
        EXPECT_TRUE(cluster.asked.empty()) << "a sub-term seen once may still be under way";

        // First round: both are asked of every peer; sub-term 2's apply
        // fails, sub-term 3 is settled.
        size_t from = cluster.asked.size();
        co_await check_and_wait();
        rounds.push_back(asked_since(from));
        EXPECT_TRUE(cluster.applied.empty());

        // The earlier change is here now: sub-term 2 comes in.
        cluster.refused.clear();
        from = cluster.asked.size();
        co_await check_and_wait();
        rounds.push_back(asked_since(from));

        // Nothing is left to ask.
        from = cluster.asked.size();
        co_await check_and_wait();
        rounds.push_back(asked_since(from));
      },
      {.limit = std::chrono::seconds(20)});

  ASSERT_EQ(rounds.size(), 3u);
  EXPECT_EQ(rounds[0], (std::vector<uint32_t>{2, 3}));
  EXPECT_EQ(rounds[1], (std::vector<uint32_t>{2}));
  EXPECT_EQ(rounds[2], (std::vector<uint32_t>{}));
  std::set<uint64_t> asked_peers;
  for (const auto& a : cluster.asked)
    if (std::count(a.subterms.begin(), a.subterms.end(), 3u)) asked_peers.insert(a.peer);
  EXPECT_EQ(asked_peers, (std::set<uint64_t>{2, 3})) << "a rollback is settled only once every peer answered";
  const auto txs = cluster.applied_txs();
  ASSERT_EQ(txs.size(), 1u);
  EXPECT_EQ(txs.begin()->first, 2u);
}

}  // namespace
}  // namespace qz::rmc
