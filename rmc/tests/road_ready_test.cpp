// The readiness rules: peers' quorum, database check, own state and leader,
// the unconfigured single node and the unbound listener, in the order in
// which they are tested.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "road/ready.hpp"
#include "support/sm_fixture.hpp"

namespace qz::rmc {
namespace {

using test::node_id;
using test::run_async;
using test::SmFixture;
using types::PingState;
using Leader = PeerId::Tag;

// The defaults describe a node that passes the check: Good, following a shared leader, database
// ready and listener bound. A row therefore sets only the fields its rule is about, and a refusal
// can be traced to them.
struct ReadyCase {
  std::string name;
  std::vector<PingState> peers;  // the peers' reported states
  PeerState::Tag own = PeerState::Good;
  // Shared points at the first added peer, or at a fresh peer record when the row has no peers;
  // Unset leaves the fixture's leader as it is.
  Leader leader = Leader::Shared;
  bool db_ready = true;
  bool bound = true;
  // Goes into cfg->peers and is the second number of the database refusal: one added peer with a
  // setting of 4 gives "1/4", no peers with 2 gives "0/2".
  uint16_t peers_setting = 0;
  uint8_t min_cluster_size = 3;
  std::string want;  // the refusal; empty: ready
  // The expected single_node of a successful result, which also requires the log line checked
  // after the run. Rows with a refusal never compare it, so they leave it false.
  bool single = false;
};

constexpr auto Na = PingState::Na;
constexpr auto Good = PingState::Good;
constexpr auto Spare = PingState::Spare;
constexpr auto Coll = PingState::Collision;
constexpr auto Lead = PingState::Leader;

// One peer on out of two is not more than half. Two rows share the text: the plain quorum row and
// the one whose own state is Off, which proves that the quorum refusal wins.
const std::string kQuorum21 = "cluster more than half nodes off: 1 is on of 2 total nodes";

TEST(ClusterReadyTest, Rules) {
  // Good, Spare and Leader peers count as on, Na and Collision as off, and strictly more than half
  // must be on: 2 of 4 and 3 of 6 are refused, 2 of 3 and 4 of 6 pass. A lone peer that is down is
  // not refused.
  const ReadyCase cases[] = {
      {.name = "one peer down is no quorum test", .peers = {Na}},
      {.name = "two peers both up", .peers = {Good, Lead}},
      {.name = "two peers one down", .peers = {Good, Na}, .want = kQuorum21},
      {.name = "three peers two up", .peers = {Good, Spare, Na}},
      {.name = "three peers one up", .peers = {Good, Na, Coll},
       .want = "cluster more than half nodes off: 1 is on of 3 total nodes"},
      {.name = "four peers need three", .peers = {Good, Good, Na, Na},
       .want = "cluster more than half nodes off: 2 is on of 4 total nodes"},
      {.name = "four peers three up", .peers = {Good, Good, Lead, Na}},
      {.name = "six peers need four", .peers = {Good, Good, Good, Na, Na, Coll},
       .want = "cluster more than half nodes off: 3 is on of 6 total nodes"},
      {.name = "six peers four up", .peers = {Good, Spare, Lead, Good, Na, Coll}},
      {.name = "quorum is tested before the own state", .peers = {Good, Na}, .own = PeerState::Off,
       .want = kQuorum21},
      {.name = "database not checked", .peers = {Good}, .db_ready = false, .peers_setting = 4,
       .want = "Cluster of nodes 1/4 or it's DB are not ready to save data"},
      {.name = "off", .peers = {Good}, .own = PeerState::Off, .want = "node is OFF"},
      {.name = "conflict", .peers = {Good}, .own = PeerState::Conflict, .want = "off or conflict with cluster"},
      {.name = "collision", .peers = {Good}, .own = PeerState::Collision, .want = "off or conflict with cluster"},
      {.name = "spare", .peers = {Good}, .own = PeerState::Spare, .want = "not joined cluster yet"},
      {.name = "leader of itself", .peers = {Good}, .own = PeerState::Leader, .leader = Leader::Own},
      {.name = "leader without leader", .peers = {Good}, .own = PeerState::Leader, .leader = Leader::Unset,
       .want = "cluster leader discrepancy - not self"},
      {.name = "leader naming another", .peers = {Good}, .own = PeerState::Leader, .leader = Leader::Shared,
       .want = "cluster leader discrepancy - other than self"},
      {.name = "good leading itself", .peers = {Good}, .own = PeerState::Good, .leader = Leader::Own},
      {.name = "paused following", .peers = {Good}, .own = PeerState::Paused},
      {.name = "candidate following", .peers = {Good}, .own = PeerState::GoodCandidate},
      {.name = "good without leader", .peers = {Good}, .leader = Leader::Unset,
       .want = "cluster not ready - have no leader set [00000000-0000-0000-0000-000000000001:Good] "},
      {.name = "unbound", .peers = {Good}, .bound = false, .want = "not bind"},
      {.name = "single node ignores state and database", .own = PeerState::Off, .leader = Leader::Unset,
       .db_ready = false, .min_cluster_size = 1, .single = true},
      {.name = "single node still needs its listener", .bound = false, .min_cluster_size = 1, .want = "not bind"},
      {.name = "no peers but a cluster size is no single node", .own = PeerState::Off, .want = "node is OFF"},
      {.name = "no peers yet configured for peers", .db_ready = false, .peers_setting = 2, .min_cluster_size = 1,
       .want = "Cluster of nodes 0/2 or it's DB are not ready to save data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each row keeps peers, config and log lines of one case out of the next.
    SmFixture f;
    run_async([&]() -> boost::asio::awaitable<void> {
      SharedPeer first;
      for (size_t i = 0; i < c.peers.size(); ++i) {
        // Peer numbers start at 2 because the tested node itself is node_id(1), as the expected id
        // below shows.
        auto p = co_await f.add_peer(i + 2, c.peers[i]);
        if (!first) first = p;
      }
      {
        // The block ends the write guard before check_cluster_ready gets the same handle; the node
        // state below is set the same way.
        auto cfg = co_await f.h.cfg->write();
        cfg->peers = c.peers_setting;
        cfg->min_cluster_size = c.min_cluster_size;
      }
      f.h.db_ready->store(c.db_ready);
      {
        auto node = co_await f.h.node_state->write();
        // A term set here by hand, so that the 9 expected in the result can only have come from
        // the node state.
        node->term = 9;
        node->state.state = PeerState{.tag = c.own};
        if (c.leader == Leader::Own) node->leader = PeerId::own();
        if (c.leader == Leader::Shared) {
          auto leader = first ? first : make_shared_locked<PeerInfo>();
          node->leader = PeerId::from_shared(leader);
        }
        if (c.bound) node->bound_addr = boost::asio::ip::make_address("127.0.0.1");
      }
      auto r = co_await check_cluster_ready(f.h);
      if (!c.want.empty()) {
        // EXPECT is used throughout because the ASSERT macros contain a plain return, which a
        // coroutine does not allow. The inner test keeps error() from being read when the check
        // succeeds against expectation.
        EXPECT_FALSE(r.has_value());
        if (!r) {
          EXPECT_EQ(r.error().text, c.want);
        }
        co_return;
      }
      // The streamed error text is evaluated only when the expectation fails, so a successful
      // result is never asked for its error.
      EXPECT_TRUE(r.has_value()) << r.error().text;
      if (!r) co_return;
      EXPECT_EQ(r->single_node, c.single);
      EXPECT_EQ(r->id, node_id(1));
      EXPECT_EQ(r->term, 9u);
      EXPECT_EQ(r->leader.tag(), c.leader);
      EXPECT_EQ(r->base, (types::BaseApi{.version = 1, .caller_idx = 1, .peer = node_id(1)}));
    });
    if (c.single) {
      EXPECT_TRUE(f.log.contains("Commit on the single node! Cluster is not configured."));
    }
  }
}

}  // namespace
}  // namespace qz::rmc
