// A whole-cluster cold start in which the nodes come up far apart: three
// in-process nodes that ping each other over loopback, their ping loops and
// elections stepped one by one by the test, so each interleaving is exact.
// Checks PH-2 (docs/design/peer-health.md).

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <thread>

#include "common/timeout.hpp"
#include "election/election.hpp"
#include "peers/ping.hpp"
#include "records/accessors.hpp"
#include "support/election_cluster.hpp"
#include "support/sm_fixture.hpp"

namespace qz::rmc {
namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;
using test::ElectionCluster;
using test::ElectionNode;
using test::node_id;

// The cluster with a ping loop and an term channel per node. Every node
// starts without a term leader; the test sets each one's state and start.
struct ColdCluster {
  ElectionCluster c{3};
  std::vector<std::unique_ptr<PingLoop>> loops;
  std::vector<Receiver<TermSignal>> term_rx;

  ColdCluster() {
    for (auto& node : c.nodes) {
      auto [tx, rx] = make_channel<TermSignal>(100);
      node->h.term_tx = std::move(tx);
      term_rx.push_back(std::move(rx));
      auto loop = std::make_unique<PingLoop>(node->h);
      loop->cfg.cfg_prefix = "n" + std::to_string(node->n);
      loop->cfg.cold_start_sec = 2;
      loop->cfg.ping_tick_sleep_ms = 1;
      loops.push_back(std::move(loop));
    }
  }

  PingLoop& loop(uint64_t n) { return *loops.at(n - 1); }

  void set_state(uint64_t n, PeerState::Tag tag) {
    c.rt.run([](SmHandle h, PeerState::Tag t) -> awaitable<void> {
      auto w = co_await h.node_state->write();
      w->state.state = PeerState{.tag = t, .eligible = false, .since = Clock::now()};
    }(c.node(n).h, tag));
  }

  // One full ping round of node n, its closing sleep included.
  void cycle(uint64_t n) { c.rt.run(loop(n).cycle_once()); }

  // Election requests node n's ping loop has sent since the last look.
  int asked(uint64_t n) {
    return c.rt.run([](Receiver<TermSignal>* rx) -> awaitable<int> {
      int count = 0;
      for (;;) {
        auto got = co_await with_timeout(rx->recv(), 20ms);
        if (!got || !*got) break;
        count += std::holds_alternative<TermSignal::Election>((**got).signal);
      }
      co_return count;
    }(&term_rx.at(n - 1)));
  }

  // Node n's term task takes one election request.
  void stand(uint64_t n) {
    std::deque<TermSignal> later;
    c.rt.run(election_step(c.node(n).h.clone(), later));
  }

  struct View {
    PeerState::Tag tag = PeerState::Off;
    uint64_t term = 0;
    std::optional<types::PeerUuid> leader;
  };
  View view(uint64_t n) {
    return c.rt.run([](SmHandle h) -> awaitable<View> {
      auto r = co_await h.node_state->read();
      co_return View{.tag = r->state.state.tag, .term = r->term, .leader = co_await read_peer_id(r->leader, r->id)};
    }(c.node(n).h));
  }
};

TEST(ColdStartTest, NodeWhoseWarmUpEndedWhileItsPeersWereDownVotesInTheirElection) {
  ColdCluster s;
  // ---- Step: node 1 started long before the others and pinged them in
  // vain through its whole warm-up; it has heard one answer since (Spare).
  // Nodes 2 and 3 have just started (Off).
  s.set_state(1, PeerState::Spare);
  s.loop(1).start = Clock::now() - 10s;
  s.loop(1).cycle = 40;
  s.set_state(2, PeerState::Off);
  s.set_state(3, PeerState::Off);

  // ---- Step: nodes 2 and 3 find every peer fresh: a cold start within
  // their warm-up; both turn Good and ask for an election.
  s.cycle(2);
  s.cycle(3);
  EXPECT_EQ(s.view(2).tag, PeerState::Good);
  EXPECT_EQ(s.view(3).tag, PeerState::Good);
  EXPECT_GE(s.asked(2), 1);
  EXPECT_GE(s.asked(3), 1);

  // ---- Step: node 3 stands; node 1, still Spare, gives no vote: lost.
  s.stand(3);
  EXPECT_TRUE(s.c.node(3).log.contains("Spare node can not participated in election"));
  EXPECT_FALSE(s.view(3).leader);

  // ---- Step: node 1 hears both peers, neither reporting a leader. Its
  // warm-up is long over, yet it must become a voter; it does not stand.
  s.cycle(1);
  ASSERT_EQ(s.view(1).tag, PeerState::Good) << "node 1 stays out of every election";
  EXPECT_EQ(s.asked(1), 0);

  // ---- Step: the candidates' warm-ups end as well, still without a
  // leader: they go on asking for elections.
  s.loop(2).start = Clock::now() - 10s;
  s.loop(3).start = Clock::now() - 10s;
  s.cycle(2);
  s.cycle(3);
  EXPECT_GE(s.asked(2), 1);
  ASSERT_GE(s.asked(3), 1) << "nobody asks for an election any more";

  // ---- Step: node 3 stands again and wins; every node follows it.
  s.stand(3);
  const auto led = s.view(3);
  EXPECT_EQ(led.tag, PeerState::Leader);
  for (uint64_t n : {1u, 2u}) {
    const auto v = s.view(n);
    EXPECT_EQ(v.leader, node_id(3)) << "node " << n;
    EXPECT_EQ(v.term, led.term) << "node " << n;
  }

  // ---- Step: with a leader, nobody asks for another election.
  for (uint64_t n : {1u, 2u, 3u}) {
    s.cycle(n);
    EXPECT_EQ(s.asked(n), 0) << "node " << n;
  }
}

}  // namespace
}  // namespace qz::rmc

namespace qz::rmc {
namespace {

// Every node started past the warm-up of the one before, while the cluster
// had no leader: none saw a cold start and none has stood in an election
// since its start. Either each joined as a voter (Good: its peers answered
// when it started), or none has joined yet (Spare: a stopped cluster
// started far apart). Once they all answer without a leader round after
// round, one of them must stand.
TEST(ColdStartTest, NodesStartedApartWithoutALeaderStandOnceTheyAllAnswerLeaderless) {
  for (const auto state : {PeerState::Good, PeerState::Spare}) {
    SCOPED_TRACE(state == PeerState::Good ? "joined as voters" : "not joined");
    ColdCluster s;
    for (uint64_t n : {1u, 2u, 3u}) {
      s.set_state(n, state);
      s.loop(n).start = Clock::now() - 10s;
      s.loop(n).cycle = 40;
    }
    // ---- Step: a round without a leader is left to the nodes that have
    // stood before (none here) and to elections under way.
    for (uint64_t n : {1u, 2u, 3u}) {
      s.cycle(n);
      EXPECT_EQ(s.asked(n), 0) << "node " << n;
    }
    // ---- Step: round after round, nobody reports a leader: someone asks.
    int asked = 0;
    for (int round = 0; round < 10 && asked == 0; ++round) {
      for (uint64_t n : {1u, 2u, 3u}) {
        s.cycle(n);
        asked += s.asked(n);
      }
    }
    ASSERT_GE(asked, 1) << "no node asks for an election: the cluster stays without a leader";

    // ---- Step: a node stands and wins; every node follows it.
    s.stand(1);
    const auto led = s.view(1);
    ASSERT_EQ(led.tag, PeerState::Leader);
    // The winner settles its confirmation once the answers it needs are
    // counted; the last follower may take it a moment later.
    for (uint64_t n : {2u, 3u}) {
      const auto until = Clock::now() + 5s;
      while (s.view(n).leader != node_id(1) && Clock::now() < until) std::this_thread::sleep_for(10ms);
      EXPECT_EQ(s.view(n).leader, node_id(1)) << "node " << n;
    }
  }
}

}  // namespace
}  // namespace qz::rmc
