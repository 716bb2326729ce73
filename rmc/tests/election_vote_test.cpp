// The voter and the receiver of a confirmation: who gets a vote (terms,
// states, ranks, rival ids, expired votes) and what a confirmation may
// change (stale and replayed ones change nothing that matters).
// Checks EL-1 and EL-2 (docs/design/elections.md).

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "common/spawn.hpp"
#include "election/vote.hpp"
#include "records/accessors.hpp"
#include "records/cluster_rows.hpp"
#include "support/async_run.hpp"
#include "support/fake_db.hpp"
#include "support/sm_fixture.hpp"
#include "wal/wal_load.hpp"

namespace qz::rmc {
namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;
using test::node_id;
using test::run_async;
using test::SmFixture;

// Runs do_handle_election and do_handle_confirm directly on an in-process node and then reads back
// the state they left, without any network. Each case builds its own SmFixture, set_up writes the
// starting position straight into the handle's locked cells, and vote_request or confirm builds
// the message. The term, leader, vote and voted_term share one lock in node_state, while max_term,
// the sub-term counter and the archived terms live beside it, so the checks read them separately.
// The later tests go past single calls: a let-go followed by a request, three requests at once, a
// node restarted over the same log folder, and a log folder that cannot be resolved.
constexpr uint64_t kSelf = 5;

// How the voting node stands before the request.
struct NodeSetup {
  // The defaults describe a node that grants: Good, term 4, rank 10, no leader and no vote. A
  // request for term 5 with rank 10 passes against them, so each table row names only what it
  // changes.
  PeerState::Tag tag = PeerState::Good;
  bool eligible = false;
  uint32_t rank = 10;
  uint64_t term = 4;
  bool adopted_later = false;  // the term was adopted 10 s after start-up, 10 s ago
  int64_t leader = 0;          // 0 none, -1 this node, n peer n
  std::optional<std::pair<uint64_t, uint64_t>> vote;  // (candidate n, term)
  // Kept apart from vote because it outlives it: voted_term 5 with an empty vote stands for a vote
  // given in term 5 that has since expired.
  uint64_t voted_term = 0;
  uint64_t max_term = 0;  // 0: the term
  bool settled = false;   // the held vote is settled
};

awaitable<void> set_up(SmFixture& f, const NodeSetup& s) {
  // Ids 2 and 3 lie below this node's 5 and 7 lies above it, so rival candidacies can be tried in
  // both directions. Ids 9 and 99 are left out of the map and serve as unknown nodes; a leader
  // number outside 2, 3 and 7 would make the at() below throw.
  for (uint64_t n : {2, 3, 7}) co_await f.add_peer(n);
  SharedPeer leader_peer;
  if (s.leader > 0) {
    // The shared peer is copied out here, so the guard on the peer map is gone before the node
    // state is locked for writing.
    auto map = co_await f.h.peers_by_uuid->read();
    leader_peer = map->at(node_id(static_cast<uint64_t>(s.leader)));
  }
  {
    auto ps = co_await f.h.ping_stat->write();
    ps->ps.rank = s.rank;
  }
  auto w = co_await f.h.node_state->write();
  // One reading of the clock serves every time below, so the distances between them are exact.
  const auto now = Clock::now();
  w->state.state = PeerState{.tag = s.tag, .eligible = s.eligible, .since = now - 50ms};
  w->term = s.term;
  // Whether a term counts as adopted shows in started_at against since. With adopted_later the
  // node started 20 s ago and its term 10 s ago; otherwise both are the same instant, which means
  // the term was there from start-up.
  w->started_at = s.adopted_later ? now - 20s : now - 10s;
  w->since = now - 10s;
  w->leader = s.leader < 0 ? PeerId::own() : s.leader > 0 ? PeerId::from_shared(leader_peer) : PeerId{};
  if (s.vote) {
    // The vote is dated one second back so that a vote recorded afresh gets a visibly different
    // time; the vote table relies on this to tell a kept vote from a rewritten one.
    w->vote = Vote{.term = s.vote->second, .candidate = node_id(s.vote->first), .time = now - 1s, .settled = s.settled};
  }
  w->voted_term = s.voted_term;
  // Without a value of its own max_term equals the term, so only rows that set it can be refused
  // by max_term alone.
  f.h.max_term->store(s.max_term ? s.max_term : s.term);
}

types::ElectionEventRequest vote_request(uint64_t candidate, uint64_t to_term, std::optional<uint32_t> rank) {
  types::ElectionEventRequest r;
  r.to_term = to_term;
  // With no rank the ps field stays unset, which is different from rank 0: rank 0 is judged by the
  // rank rule, a missing ps is refused with code 3 where that rule applies.
  if (rank) r.ps = types::Ps{.rank = *rank};
  r.base = types::BaseApi{.version = 1, .caller_idx = 0, .peer = node_id(candidate)};
  return r;
}

TEST(VoteHandlerTest, Table) {
  struct Case {
    std::string name;
    NodeSetup node;
    uint64_t candidate;
    uint64_t to_term;
    std::optional<uint32_t> rank;
    int code;           // 0: granted
    std::string text;   // start of the refusal text
    // A refusal does not imply that no vote is left. A candidate that passes the term and vote
    // checks but fails on rank, on a missing ps or on a Spare node is still recorded, so these
    // rows expect V{7, 5} beside a refusal.
    std::optional<std::pair<uint64_t, uint64_t>> vote_after;  // (candidate, term)
  };
  using V = std::pair<uint64_t, uint64_t>;
  // The rank rows sit on both sides of their limits with own rank 10. A Good node takes rank 7, as
  // 7 + 3 = 10, and refuses 6, as 6 + 3 = 9; a Leader takes 6, as 6 + 4 = 10, and refuses 5.
  // Between candidates the id decides instead: node 5 yields to 7 even at rank 0 and refuses 3
  // even at rank 99, but only while its own vote is unsettled and still names itself. With
  // voted_term 5 and no vote held, term 5 is refused and term 6 is granted.
  const Case cases[] = {
      {"fresh node votes", {}, 7, 5, 10, 0, "", V{7, 5}},
      {"candidate outside the peer map", {}, 9, 5, 10, 9, "unknown candidate", std::nullopt},
      {"the last term number is nobody's", {}, 7, ~uint64_t{0}, 10, 3, "invalid term", std::nullopt},
      {"term set at start-up never blocks", {.leader = 2}, 7, 5, 10, 0, "", V{7, 5}},
      {"young adopted term with a leader bounces",
       {.adopted_later = true, .leader = 2}, 7, 5, 10, 9, "preventing term bouncing", std::nullopt},
      {"young adopted term without leader votes", {.adopted_later = true}, 7, 5, 10, 0, "", V{7, 5}},
      {"term not above own", {}, 7, 4, 10, 9, "stale term 4: the current term is 4", std::nullopt},
      {"term not above max_term", {.max_term = 9}, 7, 6, 10, 9, "stale term 6: the current term is 9", std::nullopt},
      {"vote held for another", {.vote = V{3, 5}, .voted_term = 5}, 7, 5, 10, 9, "already voted: 00..000003 for 5 at",
       V{3, 5}},
      {"same candidate judged again", {.vote = V{7, 5}, .voted_term = 5}, 7, 5, 10, 0, "", V{7, 5}},
      {"same candidate, later term renews", {.vote = V{7, 5}, .voted_term = 5}, 7, 6, 10, 0, "", V{7, 6}},
      {"expired vote: never twice in one term", {.voted_term = 5}, 7, 5, 10, 9, "already voted in term 5",
       std::nullopt},
      {"expired vote frees a later term", {.voted_term = 5}, 7, 6, 10, 0, "", V{7, 6}},
      {"candidate yields to a greater id",
       {.tag = PeerState::GoodCandidate, .vote = V{kSelf, 5}, .voted_term = 5}, 7, 5, 0, 0, "", V{7, 5}},
      {"candidate refuses a smaller id",
       {.tag = PeerState::GoodCandidate, .vote = V{kSelf, 5}, .voted_term = 5}, 3, 5, 99, 9, "Candidate: ",
       V{kSelf, 5}},
      {"a won, settled candidacy yields to nobody",
       {.tag = PeerState::GoodCandidate, .vote = V{kSelf, 5}, .voted_term = 5, .settled = true}, 7, 5, 10, 9,
       "already voted: 00..000005 for 5", V{kSelf, 5}},
      {"a candidate that has yielded gives no second vote",
       {.tag = PeerState::GoodCandidate, .vote = V{7, 5}, .voted_term = 5}, 3, 5, 10, 9, "already voted: 00..000007",
       V{7, 5}},
      {"Good: rank + 3 reaches own", {.rank = 10}, 7, 5, 7, 0, "", V{7, 5}},
      {"Good: rank + 3 below own keeps the vote", {.rank = 10}, 7, 5, 6, 9, "rank  on state: Good", V{7, 5}},
      {"Collision: rank rule", {.tag = PeerState::Collision, .rank = 10}, 7, 5, 6, 9, "rank  on state: Collision",
       V{7, 5}},
      {"Leader: rank + 4 reaches own", {.tag = PeerState::Leader, .rank = 10, .leader = -1}, 7, 5, 6, 0, "", V{7, 5}},
      {"Leader: rank + 4 below own", {.tag = PeerState::Leader, .rank = 10, .leader = -1}, 7, 5, 5, 9,
       "rank  on state: Leader", V{7, 5}},
      {"rank sum does not wrap", {.rank = 2}, 7, 5, 0xFFFFFFFFu, 0, "", V{7, 5}},
      {"Off grants any rank", {.tag = PeerState::Off, .rank = 99}, 7, 5, 0, 0, "", V{7, 5}},
      {"Paused grants any rank", {.tag = PeerState::Paused, .rank = 99}, 7, 5, 0, 0, "", V{7, 5}},
      {"Spare without its flag", {.tag = PeerState::Spare}, 7, 5, 10, 9, "Spare node can not participated in election",
       V{7, 5}},
      {"Spare with its flag", {.tag = PeerState::Spare, .eligible = true}, 7, 5, 10, 0, "", V{7, 5}},
      {"current leader is granted whatever the rank", {.rank = 99, .leader = 7}, 7, 5, 0, 0, "", V{7, 5}},
      {"rank rule without ps", {}, 7, 5, std::nullopt, 3, "no ps in request", V{7, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new node for every row, since a vote or voted_term left by one row would decide the next.
    SmFixture f(kSelf);
    run_async([&]() -> awaitable<void> {
      co_await set_up(f, c.node);
      // Remembers when the held vote was given. The guard is confined to its own block so that it
      // is released before the handler has to write the same state.
      Clock::time_point held_time{};
      {
        auto r = co_await f.h.node_state->read();
        if (r->vote) held_time = r->vote->time;
      }
      auto out = co_await do_handle_election(f.h.clone(), vote_request(c.candidate, c.to_term, c.rank));
      // The checks inside these coroutines are EXPECT ones throughout: the fatal ASSERT macros
      // contain a plain return, which a coroutine may not use. A failed check therefore runs on,
      // which is why each access to a value or an error has its own guard.
      if (c.code == 0) {
        // The streamed message is evaluated only when the check fails, so error() is not asked of
        // an outcome that holds a value.
        EXPECT_TRUE(out) << out.error().text;
        if (out) { EXPECT_EQ(out->result, 1u); }
      } else {
        EXPECT_FALSE(out);
        if (!out) {
          EXPECT_EQ(out.error().code, c.code);
          // Only the beginning is compared, because the refusal can go on with details a table
          // cannot know, such as the time after "already voted: 00..000003 for 5 at".
          EXPECT_EQ(out.error().text.substr(0, c.text.size()), c.text) << out.error().text;
        }
      }
      auto r = co_await f.h.node_state->read();
      // Presence is compared first, so that a vote missing on one side is reported as a failure
      // and not skipped by the condition that follows.
      EXPECT_EQ(r->vote.has_value(), c.vote_after.has_value());
      if (r->vote && c.vote_after) {
        EXPECT_EQ(r->vote->candidate, node_id(c.vote_after->first));
        EXPECT_EQ(r->vote->term, c.vote_after->second);
        // A vote judged again keeps the time of its first recording.
        if (c.node.vote == c.vote_after) { EXPECT_EQ(r->vote->time, held_time); }
      }
    });
  }
}

TEST(VoteHandlerTest, MalformedRequests) {
  SmFixture f(kSelf);
  run_async([&]() -> awaitable<void> {
    types::ElectionEventRequest no_base;
    no_base.to_term = 5;
    // The two shapes are told apart: a request without any base is invalid as a whole, while a
    // base that lacks its peer gets the more specific text.
    auto a = co_await do_handle_election(f.h.clone(), no_base);
    EXPECT_EQ(a.error().code, 3);
    EXPECT_EQ(a.error().text, "invalid ElectionEventRequest");
    types::ElectionEventRequest no_peer = no_base;
    no_peer.base = types::BaseApi{.version = 1, .caller_idx = 0, .peer = std::nullopt};
    auto b = co_await do_handle_election(f.h.clone(), no_peer);
    EXPECT_EQ(b.error().code, 3);
    EXPECT_EQ(b.error().text, "no peer in request");
  });
}

// ------------------------------------------------------------ confirmations

types::CompleteEventRequest confirm(uint64_t sender, uint64_t term, bool commit = true,
                                    std::optional<uint64_t> back = std::nullopt,
                                    std::optional<uint64_t> rsvr = std::nullopt) {
  types::CompleteEventRequest r;
  // The flag selects between two messages: true announces the sender as leader of the term, false
  // only lets go of the sender's vote and adopts nothing.
  r.commit = commit;
  r.term = term;
  // An absent id leaves the field unset. That differs from an id the receiver does not know,
  // though both end in an empty cell, as BackAndReserveCells shows.
  if (back) r.back = node_id(*back);
  if (rsvr) r.rsvr = node_id(*rsvr);
  r.base = types::BaseApi{.version = 1, .caller_idx = 0, .peer = node_id(sender)};
  return r;
}

// What a confirmation left behind.
struct After {
  uint64_t term;
  std::optional<types::PeerUuid> leader;
  uint32_t subterm_counter;
  bool term_started_moved;
  PeerState::Tag tag;
  bool vote_held;
  std::vector<uint64_t> archived;  // keys of `terms`
};

// Collects the state in two steps: the node_state guard ends with its block before the lock on
// terms is taken, so the two are not held together.
awaitable<After> after(SmFixture& f, Clock::time_point since_before) {
  After a{};
  {
    auto r = co_await f.h.node_state->read();
    a.term = r->term;
    a.leader = co_await read_peer_id(r->leader, r->id);
    // Any new stamp counts as moved. set_up puts since ten seconds in the past, so a term begun by
    // the handler cannot land on the old value by chance.
    a.term_started_moved = r->since != since_before;
    a.tag = r->state.state.tag;
    a.vote_held = r->vote.has_value();
  }
  a.subterm_counter = f.h.subterm_counter->load();
  auto t = co_await f.h.terms->read();
  // The keys are compared as a list, in the order the map yields them; that is enough here because
  // no row expects more than one archived term.
  for (const auto& [k, _] : *t) a.archived.push_back(k);
  co_return a;
}

TEST(ConfirmHandlerTest, Table) {
  struct Case {
    std::string name;
    NodeSetup node;
    types::CompleteEventRequest request;
    int code;  // 0: answered result 1
    std::string text;
    uint64_t term_after;
    std::optional<uint64_t> leader_after;  // node number; kSelf for this node
    // True exactly where a later term is adopted, so it also says whether the start time of the
    // term must have moved.
    bool counter_reset;                    // sub-term counter back to 1
    PeerState::Tag tag_after;
    bool vote_after;
    std::vector<uint64_t> archived;
    // Also stands for two marks outside the database: the run counter is non-zero and up_flag is
    // set only when the rows are written.
    bool rows_written;  // "term", "leader_uuid" written and "single" deleted
  };
  using V = std::pair<uint64_t, uint64_t>;
  // In the first row a node in term 4 under leader 3 hears from node 2 for term 5: it moves to
  // term 5 with leader 2, archives 4 and drops its vote. A confirmation must beat both the term
  // and max_term, so 6 is stale against a max_term of 8. A candidate with its own settled vote for
  // term 3 refuses terms 2 and 3 although its term is still lower, and gives way to term 4.
  // Without that settled mark it steps down for a rival of the very term it stands for.
  const Case cases[] = {
      {"advance archives the ending term", {.term = 4, .leader = 3, .vote = V{2, 5}}, confirm(2, 5), 0, "", 5, 2,
       true, PeerState::Good, false, {4}, true},
      {"a node in term 0 archives nothing", {.term = 0}, confirm(2, 5), 0, "", 5, 2, true, PeerState::Good, false, {},
       true},
      {"stale confirmation changes nothing", {.term = 6, .leader = 3, .vote = V{2, 7}}, confirm(2, 5), 9,
       "stale confirmation for term 5: the current term is 6", 6, 3, false, PeerState::Good, true, {}, false},
      {"stale against max_term", {.term = 4, .leader = 3, .max_term = 8}, confirm(2, 6), 9,
       "stale confirmation for term 6: the current term is 8", 4, 3, false, PeerState::Good, false, {}, false},
      {"replayed confirmation keeps the running term", {.term = 5, .leader = 2, .vote = V{2, 6}}, confirm(2, 5), 0,
       "", 5, 2, false, PeerState::Good, false, {}, false},
      {"same term, another leader", {.term = 5, .leader = 3}, confirm(2, 5), 9, "term 5 is led by ", 5, 3, false,
       PeerState::Good, false, {}, false},
      {"start-up term without leader gets one", {.term = 5}, confirm(2, 5), 0, "", 5, 2, false, PeerState::Good,
       false, {}, false},
      {"leader steps down", {.tag = PeerState::Leader, .term = 4, .leader = -1}, confirm(7, 5), 0, "", 5, 7, true,
       PeerState::Good, false, {4}, true},
      {"candidate steps down", {.tag = PeerState::GoodCandidate, .term = 4, .vote = V{kSelf, 5}, .voted_term = 5},
       confirm(7, 5), 0, "", 5, 7, true, PeerState::Good, false, {4}, true},
      {"a won candidate takes no older term's leader",
       {.tag = PeerState::GoodCandidate, .term = 0, .vote = V{kSelf, 3}, .voted_term = 3, .settled = true},
       confirm(7, 2), 9, "stale confirmation for term 2: this node's own election to term 3 is won", 0, std::nullopt,
       false, PeerState::GoodCandidate, true, {}, false},
      {"a won candidate takes no rival of its term",
       {.tag = PeerState::GoodCandidate, .term = 2, .vote = V{kSelf, 3}, .voted_term = 3, .settled = true},
       confirm(7, 3), 9, "stale confirmation for term 3: this node's own election to term 3 is won", 2, std::nullopt,
       false, PeerState::GoodCandidate, true, {}, false},
      {"a won candidate follows a newer term",
       {.tag = PeerState::GoodCandidate, .term = 2, .vote = V{kSelf, 3}, .voted_term = 3, .settled = true},
       confirm(7, 4), 0, "", 4, 7, true, PeerState::Good, false, {2}, true},
      {"a Spare node keeps its state", {.tag = PeerState::Spare, .term = 4}, confirm(7, 5), 0, "", 5, 7, true,
       PeerState::Spare, false, {4}, true},
      {"commit clear forgets the sender's vote", {.term = 4, .leader = 3, .vote = V{2, 5}}, confirm(2, 5, false), 0,
       "", 4, 3, false, PeerState::Good, false, {}, false},
      {"commit clear keeps another's vote", {.term = 4, .leader = 3, .vote = V{7, 5}}, confirm(2, 5, false), 0, "", 4,
       3, false, PeerState::Good, true, {}, false},
      {"term 0 is malformed", {}, confirm(2, 0), 3, "invalid term request", 4, std::nullopt, false, PeerState::Good,
       false, {}, false},
      {"the last term number is malformed", {}, confirm(2, ~uint64_t{0}), 3, "invalid term request", 4, std::nullopt,
       false, PeerState::Good, false, {}, false},
      {"sender outside the peer map", {.term = 4, .leader = 3}, confirm(9, 5), 9, "unknown sender", 4, 3, false,
       PeerState::Good, false, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SmFixture f(kSelf);
    test::FakeDb db(f.h);
    run_async([&]() -> awaitable<void> {
      co_await set_up(f, c.node);
      // Any start value other than 1 would do: a reset gives 1 and an untouched counter keeps 9,
      // so the two outcomes cannot be confused.
      f.h.subterm_counter->store(9);
      Clock::time_point since_before;
      {
        auto r = co_await f.h.node_state->read();
        since_before = r->since;
      }
      auto out = co_await do_handle_confirm(f.h.clone(), c.request);
      if (c.code == 0) {
        EXPECT_TRUE(out) << out.error().text;
        if (out) { EXPECT_EQ(*out, (types::CommonReply{.result = 1, .base = std::nullopt})); }
      } else {
        EXPECT_FALSE(out);
        if (!out) {
          EXPECT_EQ(out.error().code, c.code);
          EXPECT_EQ(out.error().text.substr(0, c.text.size()), c.text) << out.error().text;
        }
      }
      After a = co_await after(f, since_before);
      EXPECT_EQ(a.term, c.term_after);
      std::optional<types::PeerUuid> want_leader;
      if (c.leader_after) want_leader = node_id(*c.leader_after);
      // Malformed requests are left out of the leader check; their rows still pin the term, tag,
      // vote, counter and archive.
      if (c.code != 3) { EXPECT_EQ(a.leader, want_leader); }
      EXPECT_EQ(a.subterm_counter, c.counter_reset ? 1u : 9u);
      EXPECT_EQ(a.term_started_moved, c.counter_reset);
      EXPECT_EQ(a.tag, c.tag_after);
      EXPECT_EQ(a.vote_held, c.vote_after);
      EXPECT_EQ(a.archived, c.archived);
      // max_term may run ahead of the term but must not fall behind it, whether or not the
      // confirmation was accepted.
      EXPECT_EQ(f.h.max_term->load() >= a.term, true);
      EXPECT_EQ(run_counter(f.h)->load() != 0, c.rows_written);
      EXPECT_EQ(f.h.up_flag->load(), c.rows_written);
      if (c.rows_written) {
        // The order matters as well as the content: first the term row with the confirmed number,
        // then the leader row with the sender's id, then the deletion of "single".
        auto sql = co_await db.take(3);
        EXPECT_EQ(sql.size(), 3u);
        if (sql.size() == 3) {
          EXPECT_NE(sql[0].find("E'term'"), std::string::npos) << sql[0];
          EXPECT_NE(sql[0].find("E'" + std::to_string(c.request.term) + "'"), std::string::npos) << sql[0];
          EXPECT_NE(sql[1].find("E'" + c.request.base->peer->fmt() + "'"), std::string::npos) << sql[1];
          EXPECT_NE(sql[2].find("delete from"), std::string::npos) << sql[2];
          EXPECT_NE(sql[2].find("E'single'"), std::string::npos) << sql[2];
        }
      } else {
        // A refusal, a replay or a let-go must send no statement at all, so the check is for
        // silence and not for particular rows.
        EXPECT_TRUE(co_await db.idle());
      }
    });
  }
}

TEST(ConfirmHandlerTest, BackAndReserveCells) {
  SmFixture f(kSelf);
  test::FakeDb db(f.h);
  run_async([&]() -> awaitable<void> {
    co_await set_up(f, NodeSetup{.term = 4, .leader = 3});
    // A first confirmation names back and reserve; the second, of the next
    // term, names neither: the cells follow each, unknown ids give none.
    auto a = co_await do_handle_confirm(f.h.clone(), confirm(2, 5, true, 3, 7));
    EXPECT_TRUE(a);
    {
      auto r = co_await f.h.node_state->read();
      EXPECT_EQ(co_await read_peer_id(r->back, r->id), node_id(3));
      EXPECT_EQ(co_await read_peer_id(r->rsvr, r->id), node_id(7));
    }
    auto b = co_await do_handle_confirm(f.h.clone(), confirm(2, 6, true, 99, std::nullopt));
    EXPECT_TRUE(b);
    {
      auto r = co_await f.h.node_state->read();
      // Id 99 is not among the peers and the reserve was not named; both cells must come out empty
      // instead of keeping 3 and 7 from the term before.
      EXPECT_FALSE(r->back.is_set());
      EXPECT_FALSE(r->rsvr.is_set());
    }
    // The archive of term 5 holds the cells it ended with.
    auto t = co_await f.h.terms->read();
    EXPECT_TRUE(t->contains(5));
    if (t->contains(5)) {
      EXPECT_EQ(co_await read_peer_id(t->at(5).back, node_id(kSelf)), node_id(3));
      EXPECT_EQ(co_await read_peer_id(t->at(5).leader, node_id(kSelf)), node_id(2));
    }
    // Two adopted terms with three statements each make the six taken here.
    co_await db.take(6);
  });
}

// A lost candidate's let-go can overtake its own vote request (its round
// ends once the answers still to come could not make a majority). The
// request that comes in afterwards used to be granted: the vote was then
// held for a round already over, and refused every other candidate.
TEST(VoteHandlerTest, ALetGoEndsTheCandidatesRoundUpToItsTerm) {
  struct Case {
    std::string name;
    std::optional<std::pair<uint64_t, uint64_t>> vote;  // held before: (candidate n, term)
    uint64_t voted_term;
    // The let-go reaches up to this term for candidate 3 alone: requests from it at or below this
    // term are over, while later terms and other candidates are unaffected.
    uint64_t lost;       // candidate 3's let-go names this term
    uint64_t candidate;  // then asks for a vote
    uint64_t to_term;
    bool granted;
    std::optional<std::pair<uint64_t, uint64_t>> vote_after;
  };
  using V = std::pair<uint64_t, uint64_t>;
  // After a let-go for term 5, candidate 3 is refused for 5 but granted 6, and candidate 2 may
  // still have 5. In the last row the held vote is for term 6, above the 5 that is let go, so it
  // stays and the same request is granted again.
  const Case cases[] = {
      {"request overtaken by its let-go", std::nullopt, 0, 5, 3, 5, false, std::nullopt},
      {"the candidate's next round", std::nullopt, 0, 5, 3, 6, true, V{3, 6}},
      {"another candidate of that term", std::nullopt, 0, 5, 2, 5, true, V{2, 5}},
      {"a late let-go of an older round keeps the newer vote", V{3, 6}, 6, 5, 3, 6, true, V{3, 6}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SmFixture f(kSelf);
    run_async([&]() -> awaitable<void> {
      // With own rank 0 the rank rule cannot refuse anybody, so a refusal in this test comes from
      // the let-go.
      co_await set_up(f, NodeSetup{.rank = 0, .vote = c.vote, .voted_term = c.voted_term});
      types::CompleteEventRequest let_go;
      let_go.commit = false;
      let_go.term = c.lost;
      let_go.base = types::BaseApi{.version = 1, .caller_idx = 0, .peer = node_id(3)};
      auto confirmed = co_await do_handle_confirm(f.h.clone(), let_go);
      EXPECT_TRUE(confirmed) << confirmed.error().text;
      auto answer = co_await do_handle_election(f.h.clone(), vote_request(c.candidate, c.to_term, 10));
      EXPECT_EQ(answer.has_value(), c.granted) << (answer ? std::string("granted") : answer.error().text);
      auto r = co_await f.h.node_state->read();
      std::optional<V> held;
      if (r->vote) {
        // Turns the stored id back into its number for the comparison. Any id other than 2 or 3
        // becomes 0, which matches no expected vote and so fails the check.
        const uint64_t who = r->vote->candidate == node_id(2) ? 2 : r->vote->candidate == node_id(3) ? 3 : 0;
        held = V{who, r->vote->term};
      }
      EXPECT_EQ(held, c.vote_after);
    });
  }
}

TEST(VoteHandlerTest, RacingCandidatesGetOneVote) {
  SmFixture f(kSelf);
  run_async(
      [&]() -> awaitable<void> {
        co_await set_up(f, NodeSetup{});
        // Candidates 2, 3 and 7 ask at once for term 5: one vote is given.
        std::vector<types::rpc::Outcome<types::CommonReply>> outs(3);
        auto ex = co_await boost::asio::this_coro::executor;
        // Each task stores its outcome before it counts itself done. Once the atomic reads 3, the
        // outcomes written on other threads are visible and can be read without a lock.
        std::atomic<int> done = 0;
        const uint64_t ids[] = {2, 3, 7};
        for (int i = 0; i < 3; ++i) {
          // The lambda captures nothing and gets everything as parameters: those are copied into
          // the coroutine's frame, whereas captures would live in the temporary lambda, which is
          // gone before the coroutine finishes. The outcome pointers hold because the vector has
          // its full size from the start.
          qz::spawn(ex, [](SmHandle h, uint64_t id, types::rpc::Outcome<types::CommonReply>* out,
                           std::atomic<int>* done) -> awaitable<void> {
            *out = co_await do_handle_election(h, vote_request(id, 5, 10));
            ++*done;
          }(f.h.clone(), ids[i], &outs[i], &done));
        }
        // Each grant writes the vote file first: wait up to five seconds.
        for (int i = 0; i < 2500 && done < 3; ++i) co_await qz::test::sleep_for(std::chrono::milliseconds(2));
        EXPECT_EQ(done, 3);
        // All three ask with rank 10 against own rank 10, so rank refuses none of them. Which one
        // wins depends on scheduling; only the number of grants is fixed.
        int granted = 0;
        for (auto& o : outs) granted += o.has_value() ? 1 : 0;
        EXPECT_EQ(granted, 1);
      },
      {.threads = 4});
}

// A vote and an adopted term outlive the process: once the answer is out,
// a restarted node (killed at once, nothing else written) keeps its word.
TEST(VoteHandlerTest, VoteAndAdoptedTermSurviveARestart) {
  struct Case {
    std::string name;
    std::function<awaitable<types::rpc::Outcome<types::CommonReply>>(SmHandle)> before;
    types::ElectionEventRequest second;  // asked of the restarted node
    std::string refusal;
    // The restarted node is configured with term 4 in both rows, so an expected 6 can only have
    // come from what the first node left in the log folder.
    uint64_t term_after;
  };
  const Case cases[] = {
      {"granted to 2 for term 5: 3 is refused in term 5",
       [](SmHandle h) { return do_handle_election(std::move(h), vote_request(2, 5, 10)); }, vote_request(3, 5, 10),
       "already voted", 4},
      {"term 6 adopted: a candidate for 6 is refused",
       [](SmHandle h) { return do_handle_confirm(std::move(h), confirm(2, 6)); }, vote_request(3, 6, 10),
       "stale term 6: the current term is 6", 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Must stay alive for the whole round: the second node works in this fixture's folder and
    // writes to its logger.
    SmFixture first(kSelf);
    test::FakeDb db(first.h);
    run_async([&]() -> awaitable<void> {
      co_await set_up(first, NodeSetup{});
      auto out = co_await c.before(first.h.clone());
      EXPECT_TRUE(out) << out.error().text;
      (void)co_await db.take(10, std::chrono::milliseconds(300));  // the settings rows the answer queued
    });

    // The same node started again over the same log folder.
    SmCfg cfg;
    cfg.uuid = node_id(kSelf).fmt();
    // The shared folder is the only thing carried over from the first node; the handle built below
    // starts with cells of its own.
    cfg.fs_dir = first.dir.path().string();
    cfg.term = 4;  // the "term" row as it may have been left
    SmHandle again = make_sm_handle(SmHandleParts{.cfg = std::move(cfg), .log = first.log.logger(),
                                                  .ctx = make_node_context()});
    test::FakeDb again_db(again);  // the load writes the adopted term's row
    run_async([&]() -> awaitable<void> {
      // The peers are entered by hand, since a candidate outside the map is refused as unknown and
      // the refusal under test would not be reached.
      for (uint64_t n : {2, 3, 7}) {
        auto peer = make_shared_locked<PeerInfo>();
        (co_await peer->write())->uuid = node_id(n);
        (*(co_await again.peers_by_uuid->write()))[node_id(n)] = peer;
      }
      // Loading has to come before the request: it is the step that brings back the vote and the
      // adopted term on which the refusal rests.
      auto loaded = co_await load_wals(again, {});
      (void)co_await again_db.take(10, std::chrono::milliseconds(300));
      EXPECT_TRUE(loaded) << loaded.error().text;
      EXPECT_EQ((co_await again.node_state->read())->term, c.term_after);
      auto out = co_await do_handle_election(again.clone(), c.second);
      EXPECT_FALSE(out);
      if (out) co_return;
      EXPECT_EQ(out.error().text.substr(0, c.refusal.size()), c.refusal) << out.error().text;
    });
    again.store.reset();
  }
}

// A vote that cannot be written is not given: with the log folder
// unresolvable (a relative setting under a current folder that is gone) the
// vote used to be reported kept without a byte written, and a restarted
// node could vote again in that term.
TEST(VoteHandlerTest, AVoteThatCannotBeWrittenIsRefused) {
  SmFixture f(kSelf);
  test::FakeDb db(f.h);
  // The current folder belongs to the whole process, so it is remembered here and put back at the
  // end; later tests in the same program would otherwise run in a folder that no longer exists.
  const auto home = std::filesystem::current_path();
  const auto gone = f.dir.path() / "gone";
  std::filesystem::create_directory(gone);
  // The folder is entered first and removed afterwards. From then on the system cannot name the
  // current folder, so a relative path has nothing to be resolved against.
  std::filesystem::current_path(gone);
  std::filesystem::remove(gone);
  // The settings are fetched, changed and set again as a whole. The fixture's own path would still
  // work, so the relative "votes" is needed to bring about the failure.
  WalSettings ws = f.h.store->env.cfg->get();
  ws.fs_dir = "votes";
  f.h.store->env.cfg->set(ws);
  run_async([&]() -> awaitable<void> {
    co_await set_up(f, NodeSetup{});
    auto out = co_await do_handle_election(f.h.clone(), vote_request(2, 5, 10));
    EXPECT_FALSE(out);
    if (!out) {
      EXPECT_NE(out.error().text.find("Unable to store the vote"), std::string::npos) << out.error().text;
    }
  });
  std::filesystem::current_path(home);
}

}  // namespace
}  // namespace qz::rmc
