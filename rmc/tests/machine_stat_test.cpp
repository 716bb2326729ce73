// The status report: the rows of "O", "I" and "E", and a requester that has
// gone before the answer.

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "machine/stat.hpp"
#include "road/catch_up.hpp"
#include "support/async_run.hpp"
#include "support/sm_fixture.hpp"

namespace qz::rmc {
namespace {

using boost::asio::awaitable;
using types::InfoRow;

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Reduces the rows to name and value pairs, so that a whole report compares in one EXPECT_EQ. The
// module check is non-fatal: a row with another letter is reported by its name and still kept in
// the result.
Pairs pairs_of(const std::vector<InfoRow>& rows, char module) {
  Pairs out;
  for (const auto& r : rows) {
    EXPECT_EQ(r.module, std::string(1, module)) << r.name;
    out.emplace_back(r.name, r.value);
  }
  return out;
}

TEST(MissedSubtermsTest, EveryGapUpToLast) {
  struct Case {
    std::vector<uint32_t> held;
    uint32_t last;
    std::vector<uint32_t> want;
  };
  const Case cases[] = {
      {{1, 2, 3}, 3, {}},
      {{3, 5}, 7, {1, 2, 4, 6, 7}},  // a gap below sub-term 2 is listed too
      {{1, 4}, 4, {2, 3}},           // and one right after sub-term 1
      {{}, 3, {1, 2, 3}},
      {{1, 2, 5}, 7, {3, 4, 6, 7}},
      {{1, 5}, 5, {2, 3, 4}},
      {{2, 3}, 1, {1}},  // `last` below the held ones adds nothing above them
      {{}, 0, {}},
  };
  for (const auto& c : cases) {
    // Term and `except` are the same for all cases, so `held` and `last` alone decide the answer.
    types::DataVersion v{.term = 4, .subterm = c.held, .last = c.last, .except = {}};
    EXPECT_EQ(missed_subterms(v), c.want) << ::testing::PrintToString(c.held) << " last " << c.last;
  }
}

TEST(StatusTest, OverallLineByStateAndLeader) {
  test::SmFixture node;
  test::run_async([&]() -> awaitable<void> {
    // The peer is added once, before the cases, because two of them point the leader at it.
    auto other = co_await node.add_peer(2);
    struct Case {
      PeerState::Tag state;
      PeerId leader;
      std::string tail;
    };
    // Two states crossed with three leaders (own, none, another). In state Leader, a leader other
    // than the node itself reads as a discrepancy; in state Good the line just names the leader.
    const Case cases[] = {
        {PeerState::Leader, PeerId::own(), "Leader"},
        {PeerState::Leader, PeerId{}, "Leader, discrepancy: no leader!"},
        {PeerState::Leader, PeerId::from_shared(other), "Leader, discrepancy: other leader!"},
        {PeerState::Good, PeerId{}, "Leader: None!"},
        {PeerState::Good, PeerId::own(), "Leader: Self"},
        {PeerState::Good, PeerId::from_shared(other), "Leader: 00..000002:10.0.0.2:7421"},
    };
    for (const auto& c : cases) {
      {
        // The write guard lives in its own block, so it is released before status_rows is asked
        // for the report.
        auto w = co_await node.h.node_state->write();
        w->term = 5;
        w->state.state.tag = c.state;
        w->leader = c.leader;
        // Set anew for each case, right before the report, so the elapsed time still reads as
        // "12sec.".
        w->since = Clock::now() - std::chrono::seconds(12);
      }
      auto rows = co_await status_rows(node.h, 'O');
      EXPECT_EQ(pairs_of(rows, 'O'), (Pairs{{"cluster", "Term: 5, for 12sec., " + c.tail}}));
    }
  });
}

TEST(StatusTest, NodeInfoRows) {
  test::SmFixture node;
  auto f = node.open_term(3);
  node.put_rows(*f, 1, 1, types::SubtermState::WalSaved);
  // ASSERT_TRUE leaves with a plain return, which a coroutine can't contain, so it is used here
  // and not inside the lambda.
  ASSERT_TRUE(set_subterm_state(*f, 1, types::SubtermState::ClusterCommited));
  test::run_async([&]() -> awaitable<void> {
    // No data versions, and completed_term 0 has no file.
    auto rows = co_await status_rows(node.h, 'I');
    // An empty list gives one blank data_version row in place of the numbered ones, and no
    // least_completed rows.
    EXPECT_EQ(pairs_of(rows, 'I'),
              (Pairs{{"data_version", ""}, {"data_version.least_term", "0"}, {"data_version.vol", "0"}}));

    {
      // One version without gaps and one with gaps. The second has the same input as a case of
      // EveryGapUpToLast, so its missed row must read "1, 2, 4, 6, 7".
      auto w = co_await node.h.data_versions->write();
      *w = {types::DataVersion{.term = 3, .subterm = {1, 2, 3}, .last = 3, .except = {}},
            types::DataVersion{.term = 4, .subterm = {3, 5}, .last = 7, .except = {}}};
    }
    // Term 3 is the term opened at the top of the test. Naming it as completed is what brings in
    // the three least_completed rows, with sub-term 1 as both least and greatest.
    node.h.completed_term->store(3);
    node.h.aux_count->store(9);
    rows = co_await status_rows(node.h, 'I');
    EXPECT_EQ(pairs_of(rows, 'I'), (Pairs{
                                       {"data_version.0.term", "3"},
                                       {"data_version.0.completed", "1, 2, 3"},
                                       {"data_version.0.missed", ""},
                                       {"data_version.0.last", "3"},
                                       {"data_version.1.term", "4"},
                                       {"data_version.1.completed", "3, 5"},
                                       {"data_version.1.missed", "1, 2, 4, 6, 7"},
                                       {"data_version.1.last", "7"},
                                       {"data_version.least_completed.term", "3"},
                                       {"data_version.least_completed.max_subterm", "1"},
                                       {"data_version.least_completed.least_subterm", "1"},
                                       {"data_version.least_term", "3"},
                                       {"data_version.vol", "9"},
                                   }));
  });
}

TEST(StatusTest, DetailRows) {
  test::SmFixture node;
  const std::string self = test::node_id(1).fmt();
  test::run_async([&]() -> awaitable<void> {
    {
      auto w = co_await node.h.node_state->write();
      w->host = "10.0.0.1";
      w->port = 7421;
      w->term = 6;
      w->state.state = PeerState{.tag = PeerState::Leader, .eligible = false, .since = Clock::now()};
      w->leader = PeerId::own();
      // Two different ages keep the sources apart: `started_at` gives the uptime row of 10
      // minutes, `since` gives the "for 30sec." of the cluster row.
      w->started_at = Clock::now() - std::chrono::minutes(10);
      w->since = Clock::now() - std::chrono::seconds(30);
    }
    node.h.load_state->store(static_cast<uint8_t>(LoadState::DataLoaded));
    auto rows = co_await status_rows(node.h, 'E');
    EXPECT_EQ(pairs_of(rows, 'E'), (Pairs{
                                       {"cluster", "Term: 6, for 30sec., Leader"},
                                       {self, "00..000001:10.0.0.1:7421, Leader, DataLoaded, Pings: uptime: 0, "
                                              "recent -, took -; run# 0"},
                                       {"term", "6"},
                                       {"self", self},
                                       {"leader", "self"},
                                       {"uptime", "10min."},
                                       {"version", "0.10.0"},
                                       {"nodes", self},
                                       {"size", "1"},
                                   }));

    // Peers in ascending id order, whatever the order of addition; a peer
    // as leader is named by its id.
    auto p3 = co_await node.add_peer(3, types::PingState::Spare);
    auto p2 = co_await node.add_peer(2);
    {
      // Term and `since` keep their earlier values; only the state tag and the leader change for
      // the second report.
      auto w = co_await node.h.node_state->write();
      w->state.state.tag = PeerState::Good;
      w->leader = PeerId::from_shared(p2);
    }
    rows = co_await status_rows(node.h, 'E');
    const Pairs got = pairs_of(rows, 'E');
    const std::string id2 = test::node_id(2).fmt(), id3 = test::node_id(3).fmt();
    // The nine rows of the first report and one more for each of the two peers.
    EXPECT_EQ(got.size(), 11u);
    // Stops before the fixed indexes below could run past the end; EXPECT_EQ alone would carry on.
    if (got.size() != 11u) co_return;
    // Compares from "Leader" on, because the elapsed seconds before it may have moved since the
    // first report.
    EXPECT_EQ(got[0].second.substr(got[0].second.find("Leader")), "Leader: 00..000002:10.0.0.2:7421");
    EXPECT_EQ(got[4], (std::pair<std::string, std::string>{"leader", id2}));
    // Peer rows stand between version (6) and nodes, so two peers take 7 and 8 and push nodes to 9
    // and size to 10.
    EXPECT_EQ(got[7].first, id2);
    EXPECT_EQ(got[7].second, "00..000002:10.0.0.2:7421, Good, Ping: uptime: 0");
    EXPECT_EQ(got[8].first, id3);
    EXPECT_EQ(got[9], (std::pair<std::string, std::string>{"nodes", self + "," + id2 + "," + id3}));
    EXPECT_EQ(got[10], (std::pair<std::string, std::string>{"size", "3"}));
  });
}

TEST(StatusTest, OtherLettersAndAGoneRequester) {
  test::SmFixture node;
  test::run_async([&]() -> awaitable<void> {
    // A letter outside the three reports gives an empty list, not an error.
    auto none = co_await status_rows(node.h, 'S');
    EXPECT_TRUE(none.empty());

    // The receiver is moved into a local that dies at the end of its block, so the channel has no
    // reader left when cluster_status sends.
    auto [tx, rx] = reply_channel<std::vector<InfoRow>>();
    { auto gone = std::move(rx); }
    auto failure = co_await cluster_status(node.h, 'O', std::move(tx));
    EXPECT_EQ(failure, std::optional<std::string>("stat error: channel closed"));

    auto [tx2, rx2] = reply_channel<std::vector<InfoRow>>();
    // cluster_status has to finish before recv is called below, so the send must not wait for the
    // reader. An empty optional means the rows were delivered.
    auto delivered = co_await cluster_status(node.h, 'O', std::move(tx2));
    EXPECT_EQ(delivered, std::nullopt);
    auto rows = co_await rx2.recv();
    EXPECT_TRUE(rows && rows->size() == 1);
  });
}

}  // namespace
}  // namespace qz::rmc
