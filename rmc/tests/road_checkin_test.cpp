// The leader's check-in: the conflict check between two changes of one
// table, the party size by rule, and do_handle_checkin end to end on one
// node (keys, sub-terms, party, pending changes the origin lacks).
// Checks EL-4 (docs/design/elections.md), KEY-1 (docs/design/convergence.md).

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "common/channel.hpp"
#include "common/spawn.hpp"
#include "election/vote.hpp"
#include "road/catch_up.hpp"
#include "road/unconfirmed.hpp"
#include "peers/ping.hpp"
#include "records/invariant.hpp"
#include "road/checkin.hpp"
#include "support/sm_fixture.hpp"
#include "wal/file.hpp"

namespace qz::rmc {
namespace {

using boost::asio::awaitable;
using types::SubtermState;
using types::VarType;

// ------------------------------------------------------------ conflict check

struct Col {
  std::string name;
  uint32_t attnum;
  bool pk;
};

types::DbInputEntity row(std::vector<Col> cols, std::map<uint32_t, VarType> data) {
  types::DbInputEntity e;
  types::TableRef t{.oid = 1, .db = "d", .schema = "public", .table = "t", .columns = {}};
  for (auto& c : cols) t.columns.push_back(types::ColumnRef{.attnum = c.attnum, .oid = 23, .name = c.name, .pk = c.pk});
  e.table = std::move(t);
  e.new_data = std::move(data);
  return e;
}

TEST(CheckinConflict, Table) {
  const std::vector<Col> keyed{{"id", 1, true}, {"v", 2, false}};
  const std::vector<Col> no_key{{"id", 1, false}, {"v", 2, false}};
  const double nan = std::nan("");
  struct Case {
    std::string name;
    types::DbInputEntity stored, incoming;
    bool same_row;
    uint8_t want;
  };
  const std::vector<Case> cases{
      {"different key columns", row(keyed, {}), row({{"id", 1, true}, {"region", 3, true}}, {}), true, 1},
      {"other row", row(keyed, {{1, VarType::make_int(7)}, {2, VarType::make_int(1)}}),
       row(keyed, {{1, VarType::make_int(8)}, {2, VarType::make_int(2)}}), true, 0},
      {"same row, not compared", row(keyed, {{1, VarType::make_int(7)}, {2, VarType::make_int(1)}}),
       row(keyed, {{1, VarType::make_int(7)}, {2, VarType::make_int(2)}}), false, 0},
      {"same row, other value", row(keyed, {{1, VarType::make_int(7)}, {2, VarType::make_int(1)}}),
       row(keyed, {{1, VarType::make_int(7)}, {2, VarType::make_int(2)}}), true, 4},
      {"same row, same values", row(keyed, {{1, VarType::make_int(7)}, {2, VarType::make_int(1)}}),
       row(keyed, {{1, VarType::make_int(7)}, {2, VarType::make_int(1)}}), true, 0},
      {"key renumbered", row(keyed, {{1, VarType::make_int(7)}, {2, VarType::make_int(1)}}),
       row({{"id", 5, true}, {"v", 2, false}}, {{5, VarType::make_int(7)}, {2, VarType::make_int(2)}}), true, 4},
      {"no keys: any difference", row(no_key, {{1, VarType::make_int(7)}, {2, VarType::make_int(1)}}),
       row(no_key, {{1, VarType::make_int(7)}, {2, VarType::make_int(2)}}), false, 4},
      {"no keys: nothing stored", row(no_key, {}), row(no_key, {{1, VarType::make_int(7)}}), false, 0},
      {"NaN keys are different rows", row(keyed, {{1, VarType::make_flt(nan)}, {2, VarType::make_int(1)}}),
       row(keyed, {{1, VarType::make_flt(nan)}, {2, VarType::make_int(2)}}), true, 0},
      {"0.0 and -0.0 are one row", row(keyed, {{1, VarType::make_flt(0.0)}, {2, VarType::make_int(1)}}),
       row(keyed, {{1, VarType::make_flt(-0.0)}, {2, VarType::make_int(2)}}), true, 4},
      {"Int and UInt never equal", row(keyed, {{1, VarType::make_int(7)}}), row(keyed, {{1, VarType::make_uint(7)}}),
       true, 0},
      {"missing in incoming differs", row(keyed, {{1, VarType::make_int(7)}, {2, VarType::make_int(1)}}),
       row(keyed, {{1, VarType::make_int(7)}}), true, 4},
      {"only in incoming is ignored", row(keyed, {{1, VarType::make_int(7)}}),
       row(keyed, {{1, VarType::make_int(7)}, {2, VarType::make_int(1)}}), true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check_checkin_conflict(c.stored, c.incoming, c.same_row, false), c.want);
    EXPECT_EQ(check_checkin_conflict(c.stored, c.incoming, c.same_row, true), c.want == 4 ? 3 : c.want);
  }
}

TEST(CheckinConflict, PartySizeByRule) {
  using types::ClusterCommit;
  const ClusterCommit half{types::ClusterCommitHalf{0}}, all{types::ClusterCommitAll{0}},
      ignore{types::ClusterCommitNone{0}};
  struct Case {
    ClusterCommit rule;
    uint64_t n, want;
  };
  const std::vector<Case> cases{
      {half, 0, 0},
      {half, 1, 0},
      {half, 2, 1},
      {half, 3, 1},
      {half, 4, 2},
      {all, 0, 0},
      {all, 3, 2},
      {ClusterCommit::nodes(0), 5, 0},  // "nodes>=1": no wrap-around
      {ClusterCommit::nodes(3), 5, 2},
      {ClusterCommit::nodes(std::numeric_limits<uint32_t>::max()), 5, std::numeric_limits<uint32_t>::max() - 1ull},
      {ignore, 4, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule.serialize() + " n=" + std::to_string(c.n));
    EXPECT_EQ(party_size_for(c.rule, c.n), c.want);
  }
}

// ------------------------------------------------------------- do_handle_checkin

constexpr uint64_t kTerm = 12;

class Checkin : public ::testing::Test {
 protected:
  test::SmFixture node;  // node 1, the leader
  std::vector<TermSignal> signals;

  void SetUp() override {
    test::run_async([&]() -> awaitable<void> {
      auto st = co_await node.h.node_state->write();
      st->state.state.tag = PeerState::Leader;
      st->leader = PeerId::own();
      st->term = kTerm;
    });
    node.h.subterm_counter->store(1);
  }

  void add_peers(std::vector<std::pair<uint64_t, types::PingState>> peers) {
    test::run_async([&]() -> awaitable<void> {
      for (auto [n, st] : peers) co_await node.add_peer(n, st);
    });
  }

  // A change of table t from origin node 5: Update of row id (v = value).
  static types::CheckinInput change(uint64_t tx, int64_t id, int64_t value, bool boundaries = true) {
    types::ClusterInput ci;
    ci.entity = row({{"id", 1, true}, {"v", 2, false}}, {{1, VarType::make_int(id)}, {2, VarType::make_int(value)}});
    ci.entity->tx = tx;
    ci.entity->action = types::Action::Update;
    ci.entity->origin = test::node_id(5);
    ci.orig = test::node_id(5);
    ci.base = types::BaseApi{.version = 1, .caller_idx = 0, .peer = test::node_id(5)};
    if (boundaries) ci.boundaries = types::BoundaryType{types::PkBoundary{}};
    types::CheckinInput in;
    in.entity = std::move(ci);
    return in;
  }

  types::rpc::Outcome<types::CheckinReply> checkin(types::CheckinInput in) {
    types::rpc::Outcome<types::CheckinReply> out;
    signals.clear();
    test::run_async([&]() -> awaitable<void> {
      auto ch = make_channel<TermSignal>(100);
      {
        SmHandle h = node.h.clone();
        h.term_tx = std::move(ch.sender);
        out = co_await do_handle_checkin(std::move(h), std::move(in));
      }
      while (auto s = co_await ch.receiver.recv()) signals.push_back(std::move(*s));
    });
    return out;
  }
};

TEST_F(Checkin, RefusalsBeforeAnythingChanges) {
  struct Case {
    std::string name;
    std::function<void(types::CheckinInput&)> spoil;
    std::string text;
  };
  const std::vector<Case> cases{
      {"entry", [](auto& in) { in.entity.reset(); }, "no data entry in request"},
      {"orig", [](auto& in) { in.entity->orig.reset(); }, "no origin in request"},
      {"data", [](auto& in) { in.entity->entity.reset(); }, "no data in request"},
      {"origin host", [](auto& in) { in.entity->entity->origin.reset(); }, "no origin host in data request"},
      {"table", [](auto& in) { in.entity->entity->table.reset(); }, "no table in request"},
      {"base", [](auto& in) { in.entity->base.reset(); }, "invalid request - no api version"},
      {"peer", [](auto& in) { in.entity->base->peer.reset(); }, "no peer in request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = change(1, 7, 1);
    c.spoil(in);
    auto r = checkin(std::move(in));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, types::rpc::code::invalid_argument);
    EXPECT_EQ(r.error().text, c.text);
  }
  test::run_async([&]() -> awaitable<void> {
    auto st = co_await node.h.node_state->write();
    st->state.state.tag = PeerState::Good;
  });
  auto r = checkin(change(1, 7, 1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "not a cluster leader");
  EXPECT_EQ(node.h.subterm_counter->load(), 1u);
  EXPECT_FALSE(node.h.wal_files->get(kTerm));
}

TEST_F(Checkin, KeysAndSubterms) {
  // The term's file already holds sub-terms up to 7 (for instance written
  // before a restart): a new sub-term starts above them.
  auto f = node.open_term(kTerm);
  node.put_rows(*f, 7, 1, SubtermState::WalSaved);

  auto r = checkin(change(100, 1, 1));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(*r->key, (types::EntityKey{kTerm, 8, 1}));
  EXPECT_TRUE(node.log.contains("checkin as +subversion, , draft: 0.1.1"));
  auto second = change(100, 2, 1);
  second.used = r->key;  // the origin names the key it used last
  r = checkin(second);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r->key, (types::EntityKey{kTerm, 8, 2}));
  r = checkin(change(101, 3, 1));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r->key, (types::EntityKey{kTerm, 9, 1}));

  // Written in state New, the origin mark unset (node 5 is the origin).
  auto e = f->entry(8, 2);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->state.load(), SubtermState::New);
  EXPECT_EQ(e->local_tx, 0);

  // A key the origin already holds and this leader does not know.
  auto in = change(102, 4, 1);
  in.used = types::EntityKey{kTerm, 40, 3};
  r = checkin(std::move(in));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r->key, (types::EntityKey{kTerm, 40, 4}));
  EXPECT_TRUE(signals.empty());
}

// A check-in that comes again (its answer was lost and the origin asked
// again, or the message came twice) gets the key it got before. A version
// its origin never used stayed in the leader's log with the change in it,
// and was served with the committed sub-term: a node that fetched the
// sub-term ran the change twice.
TEST_F(Checkin, ACheckInThatComesAgainGetsTheKeyItGotBefore) {
  auto first = checkin(change(700, 3, 1));
  ASSERT_TRUE(first) << first.error().text;
  // The transaction's first change, again: it names no key used yet.
  auto first_again = checkin(change(700, 3, 1));
  ASSERT_TRUE(first_again) << first_again.error().text;
  EXPECT_EQ(*first_again->key, *first->key);
  auto second = change(700, 4, 2);
  second.used = first->key;
  auto a = checkin(second);
  ASSERT_TRUE(a) << a.error().text;
  EXPECT_EQ(a->key->version, first->key->version + 1);
  auto again = checkin(second);
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_EQ(*again->key, *a->key);
  auto f = node.h.wal_files->get(first->key->term);
  ASSERT_TRUE(f);
  EXPECT_FALSE(f->entry(a->key->subterm, a->key->version + 1)) << "a version the origin never used";
  // The origin's next change goes on from the key it used.
  auto third = change(700, 5, 3);
  third.used = a->key;
  auto next = checkin(third);
  ASSERT_TRUE(next) << next.error().text;
  EXPECT_EQ(next->key->version, a->key->version + 1);
}

TEST_F(Checkin, SubtermLimitAsksForANewTerm) {
  node.h.subterm_counter->store(kSubtermLimit - 1);
  auto r = checkin(change(1, 1, 1));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->key->subterm, kSubtermLimit - 1);
  EXPECT_TRUE(signals.empty());
  r = checkin(change(2, 2, 1));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->key->subterm, kSubtermLimit);
  ASSERT_EQ(signals.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<TermSignal::Election>(signals[0].signal));
  EXPECT_TRUE(node.log.contains("Maximum sub-terms per file limit 131070 reached"));
}

TEST_F(Checkin, PartyByRule) {
  add_peers({{2, types::PingState::Good},
             {3, types::PingState::Na},
             {4, types::PingState::Leader},
             {5, types::PingState::Good}});
  auto with_rule = [](uint64_t tx, std::optional<types::ClusterCommit> rule) {
    auto in = change(tx, static_cast<int64_t>(tx), 1);
    types::CfgTabl cfg;
    cfg.cluster_commit = rule;
    in.entity->cfg = cfg;
    return in;
  };
  // Half of 4 peers: two, working, never the origin (5).
  auto r = checkin(with_rule(1, std::nullopt));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->party, (std::vector<types::PeerUuid>{test::node_id(2), test::node_id(4)}));
  EXPECT_TRUE(r->parent.empty());
  EXPECT_TRUE(r->required.empty());

  // All of 4 needs three; only two work besides the origin, so the leader
  // (node 1) takes the last place itself...
  r = checkin(with_rule(2, types::ClusterCommit{types::ClusterCommitAll{0}}));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->party, (std::vector<types::PeerUuid>{test::node_id(2), test::node_id(4), test::node_id(1)}));

  // ... but not while its own log cannot be written (a full disk).
  node.h.log_failed_at->store(Clock::now().time_since_epoch().count());
  r = checkin(with_rule(3, types::ClusterCommit{types::ClusterCommitAll{0}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, types::rpc::code::aborted);
  EXPECT_EQ(r.error().text, "Not enought working nodes nodes in cluster of total [4] to satisfy requirements: 3.");
  node.h.log_failed_at->store(0);

  // ... nor while it is catching up after its start: it may lack committed
  // changes of the row, as the origin may, and it would take the modify
  // from the row's old values.
  node.h.caught_up->store(false);
  r = checkin(with_rule(4, types::ClusterCommit{types::ClusterCommitAll{0}}));
  ASSERT_FALSE(r) << "a leader still catching up took a place in the party";
  EXPECT_EQ(r.error().text, "Not enought working nodes nodes in cluster of total [4] to satisfy requirements: 3.");
  node.h.caught_up->store(true);

  // Ignore and "nodes>=1": no party, and the change is still keyed and written.
  for (auto rule : {types::ClusterCommit{types::ClusterCommitNone{0}}, types::ClusterCommit::nodes(0)}) {
    static uint64_t tx = 10;
    r = checkin(with_rule(++tx, rule));
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_TRUE(r->party.empty());
    EXPECT_TRUE(node.h.wal_files->get(kTerm)->entry(r->key->subterm, 1));
  }
}

// A node that has not caught up since its start refuses every modify, so
// the leader names it in no party until it takes changes; its ping answer
// and its own pings say so. Its state stays what it answers (Good), which
// the elections go by: a cold start's nodes have all not caught up yet.
TEST_F(Checkin, ANodeThatTakesNoChangesYetIsInNoParty) {
  add_peers({{2, types::PingState::Good}, {3, types::PingState::Good}, {4, types::PingState::Good},
             {5, types::PingState::Good}});
  // Node 2 has joined the term (it answers Good) and not yet caught up.
  test::SmFixture starting(2);
  test::run_async([&]() -> awaitable<void> {
    co_await starting.add_peer(1, types::PingState::Leader);
    auto st = co_await starting.h.node_state->write();
    st->state.state.tag = PeerState::Good;
    st->term = kTerm;
  });
  starting.h.caught_up->store(false);
  SharedPeer record;
  test::run_async([&]() -> awaitable<void> {
    record = (co_await node.h.peers_by_uuid->read())->at(test::node_id(2));
    types::PingEventRequest ping;
    ping.base = types::BaseApi{.version = 1, .caller_idx = 0, .peer = test::node_id(1)};
    auto answer = co_await do_handle_ping(starting.h, ping);
    EXPECT_TRUE(answer.has_value());
    if (!answer) co_return;
    EXPECT_EQ(answer->state, types::PingState::Good);
    PingLoop loop(node.h);
    PingRound round;
    co_await loop.on_reply(record, *answer, std::chrono::milliseconds(1), round);
  });
  // Half of 4 peers: two members, never the origin (5), never node 2.
  auto r = checkin(change(1, 1, 1));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->party, (std::vector<types::PeerUuid>{test::node_id(3), test::node_id(4)}));

  // Caught up, it answers so and is named again.
  starting.h.caught_up->store(true);
  test::run_async([&]() -> awaitable<void> {
    types::PingEventRequest ping;
    ping.base = types::BaseApi{.version = 1, .caller_idx = 0, .peer = test::node_id(1)};
    auto answer = co_await do_handle_ping(starting.h, ping);
    PingLoop loop(node.h);
    PingRound round;
    if (answer) co_await loop.on_reply(record, *answer, std::chrono::milliseconds(1), round);
  });
  r = checkin(change(2, 2, 1));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->party, (std::vector<types::PeerUuid>{test::node_id(2), test::node_id(3)}));

  // Its own pings say the same: one sent while it catches up takes it out
  // of the parties again, whatever state the leader's record holds.
  test::run_async([&]() -> awaitable<void> {
    types::PingEventRequest ping;
    ping.base = types::BaseApi{.version = 1, .caller_idx = 0, .peer = test::node_id(2)};
    ping.catching_up = true;
    EXPECT_TRUE(co_await do_handle_ping(node.h, ping));
  });
  r = checkin(change(3, 3, 1));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->party, (std::vector<types::PeerUuid>{test::node_id(3), test::node_id(4)}));
}

// A check-in refused for want of party members hands out nothing: a
// sub-term taken for it would be written by no node, and every node's
// completed mark of the term would stop below it for good (and all that
// follows stay in memory). The next transaction gets the next sub-term; the
// refused one, sent again, is new to the leader.
TEST_F(Checkin, RefusedForWantOfMembersTakesNoSubterm) {
  add_peers({{2, types::PingState::Na}, {3, types::PingState::Na}});
  // Half of two peers: one member. Both peers are out: the leader takes
  // the place itself...
  auto r = checkin(change(1, 1, 1));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(*r->key, (types::EntityKey{kTerm, 1, 1}));
  // ... until its own log cannot be written.
  node.h.log_failed_at->store(Clock::now().time_since_epoch().count());
  for (auto in : {change(2, 2, 1), [] {
                    auto later = change(1, 1, 2);  // a later change of a checked-in transaction
                    later.used = types::EntityKey{kTerm, 1, 1};
                    return later;
                  }()}) {
    r = checkin(std::move(in));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "Not enought working nodes nodes in cluster of total [2] to satisfy requirements: 1.");
  }
  bool refused_kept = false;
  test::run_async([&]() -> awaitable<void> {
    auto records = co_await node.h.checkin_records->read();
    auto from = records->find(test::node_id(5));
    refused_kept = from != records->end() && from->second.contains(2);
  });
  EXPECT_FALSE(refused_kept) << "the refused transaction left a check-in record";
  node.h.log_failed_at->store(0);
  r = checkin(change(3, 3, 1));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(*r->key, (types::EntityKey{kTerm, 2, 1})) << "sub-term 2 was taken by the refused check-in";
  r = checkin(change(2, 2, 1));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(*r->key, (types::EntityKey{kTerm, 3, 1}));
  auto in = change(1, 1, 2);
  in.used = types::EntityKey{kTerm, 1, 1};
  r = checkin(std::move(in));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(*r->key, (types::EntityKey{kTerm, 1, 2})) << "the refused change took a version";
}

TEST_F(Checkin, PendingChangesOfTheSameTable) {
  add_peers({{2, types::PingState::Good}, {3, types::PingState::Good}, {4, types::PingState::Good}});
  auto f = node.open_term(kTerm - 1);
  // A pending change of row 7 in sub-term 3 whose party named node 3 as
  // parent and node 4; a finished one of the same row in sub-term 4.
  SharedPartyPeers pp;
  test::run_async([&]() -> awaitable<void> {
    PartyPeers peers;
    auto by_uuid = co_await node.h.peers_by_uuid->read();
    peers.parent.push_back(by_uuid->at(test::node_id(3)));
    peers.party.push_back(by_uuid->at(test::node_id(4)));
    pp = make_shared_locked<PartyPeers>(std::move(peers));
  });
  // Both from node 3 (a change of the origin's own is in its database).
  auto pending = *change(50, 7, 1).entity->entity;
  pending.origin = test::node_id(3);
  auto finished = *change(51, 7, 5).entity->entity;
  finished.origin = test::node_id(3);
  ASSERT_TRUE(insert_with_state(*f, {.entity = {pending},
                                     .subterm = 3,
                                     .version = 1,
                                     .state = SubtermState::WalSaved,
                                     .origin = pp}));
  ASSERT_TRUE(insert_with_state(*f, {.entity = {finished},
                                     .subterm = 4,
                                     .version = 1,
                                     .state = SubtermState::PartyCommited}));
  // The origin has applied the finished change (its listing names 4 and
  // starts from 1), not the pending one.
  const types::DataVersion seen_finished{.term = kTerm - 1, .subterm = {1, 4}, .last = 4, .except = {}};

  // Same row, other value, sequential consistency: refused.
  auto in = change(60, 7, 2);
  in.entity->cfg = types::CfgTabl{};
  in.entity->cfg->sequential_consistency = true;
  in.data_version = {seen_finished};
  auto r = checkin(in);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, types::rpc::code::aborted);
  EXPECT_EQ(r.error().text, "Your changes conflict with existing data. Please repease after a while.");

  // Without it the change under way refuses the new one all the same.
  in.entity->cfg->sequential_consistency = false;
  r = checkin(in);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text,
            "Conflict with a concurrent change of the same row: change 11.3 of public.t is still under way, not yet "
            "applied at the origin [00..000005]");

  // A change without boundaries while the origin lacks sub-term 3: the
  // origin must catch up first, and nothing is recorded for it.
  auto table_level = change(61, 9, 1, false);
  table_level.data_version = {seen_finished};
  r = checkin(table_level);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, types::rpc::code::data_loss);
  EXPECT_EQ(r.error().text, "Requered to run table level transactions for data: [11]: 3");
  test::run_async([&]() -> awaitable<void> {
    auto records = co_await node.h.checkin_records->read();
    auto it = records->find(test::node_id(5));
    EXPECT_FALSE(it != records->end() && it->second.contains(61));
  });

  // The origin that lists sub-term 3 has seen it: no requirement.
  table_level.data_version = {types::DataVersion{.term = kTerm - 1, .subterm = {3}, .last = 4, .except = {}}};
  r = checkin(table_level);
  EXPECT_TRUE(r) << r.error().text;

  // Rolled back here without a known outcome, the change of row 7 decides
  // nothing: the new change follows its party, its parent first.
  ASSERT_TRUE(set_subterm_state(*f, 3, SubtermState::Rollback));
  note_unconfirmed_rollback(node.h, kTerm - 1, 3);
  r = checkin(in);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->parent, std::vector<types::PeerUuid>{test::node_id(3)});
  EXPECT_EQ(r->party, std::vector<types::PeerUuid>{});  // Half of 3 is 1, the parent covers it
}

// A change of row 7 from node 4 that the origin of a new change of the row
// (node 5) has not seen, under way or committed: node 5's client read the
// row before it, and the check-in is refused. The new change's row
// statement cannot be trusted to tell: it matches where the row went back
// to the values it read (a transfer undone by the next, committed at its
// origin a moment before the statement reaches it while this leader still
// counts it under way), and the earlier change could then never apply at
// node 5. A change of another row, a rolled-back one, or one node 5 has
// seen decides nothing. What node 5 names lacking (`except`) it has not
// seen, wherever its list puts it (SEEN-1, "unseen changes are refused",
// and HELD-1, "held means its outcome is held"; before, both cases "named lacking"
// took the change).
TEST_F(Checkin, AChangeOfTheRowTheOriginHasNotSeenRefusesTheNewChange) {
  struct Case {
    std::string name;
    SubtermState state;
    bool seen;
    types::PeerUuid member;
    types::PeerUuid holder = test::node_id(4);  // the earlier change's origin
    int64_t row = 7;
    bool refused = false;
    bool lacking_here = false;  // committed elsewhere, its apply failed here
    // The one sub-term the origin lists, above the earlier change's: its
    // completed mark, or the first it holds after it missed the term's
    // beginning (the list cannot tell which).
    uint32_t origin_lists = 0;
    // What the origin names lacking below it (`except`): it missed the
    // term's beginning, or holds the sub-term only as a rollback its origin
    // has not confirmed.
    std::vector<uint32_t> origin_lacks = {};
  };
  const std::vector<Case> cases{
      {"under way (a check-in record)", SubtermState::New, false, {}, test::node_id(4), 7, true},
      {"under way, prepared at its party", SubtermState::ClusterSaved, false, {}, test::node_id(4), 7, true},
      {"under way, another row", SubtermState::ClusterSaved, false, test::node_id(2), test::node_id(4), 8},
      {"committed, not seen", SubtermState::PartyCommited, false, {}, test::node_id(4), 7, true},
      {"committed everywhere else, not seen", SubtermState::ClusterCommited, false, {}, test::node_id(4), 7, true},
      {"committed, not seen, another row", SubtermState::ClusterCommited, false, test::node_id(2), test::node_id(4),
       8},
      {"committed elsewhere, lacking here, not seen", SubtermState::New, false, {}, test::node_id(4), 7, true, true},
      {"committed, seen", SubtermState::PartyCommited, true, test::node_id(2)},
      {"rolled back", SubtermState::Rollback, false, test::node_id(2)},
      {"under way, from this leader", SubtermState::New, false, {}, test::node_id(1), 7, true},
      {"under way, below the first sub-term the origin lists", SubtermState::ClusterSaved, false, {},
       test::node_id(4), 7, true, false, 7},
      {"committed, below the first sub-term the origin lists", SubtermState::PartyCommited, false, test::node_id(2),
       test::node_id(4), 7, false, false, 7},
      {"committed, below the first sub-term the origin lists, named lacking", SubtermState::PartyCommited, false, {},
       test::node_id(4), 7, true, false, 7, {1, 2, 3, 4, 5, 6}},
      {"committed, listed but named lacking", SubtermState::ClusterCommited, false, {}, test::node_id(4), 7, true, false,
       5, {5}},
  };
  add_peers({{2, types::PingState::Good}, {3, types::PingState::Good}, {4, types::PingState::Good}});
  std::set<std::pair<uint64_t, uint32_t>> lacking;
  SmServices services;
  services.is_noted_lacking = [&](const SmHandle&, uint64_t t, uint32_t s) { return lacking.contains({t, s}); };
  node.set_services(services);
  // This leader's term, above every case's.
  const uint64_t leading = kTerm + 20;
  test::run_async([&]() -> awaitable<void> {
    auto st = co_await node.h.node_state->write();
    st->term = leading;
  });
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    // Each case in a term above the last one's: the terms below the one an
    // origin lists are ones it has finished.
    const uint64_t term = leading - cases.size() + i;
    lacking.clear();
    if (c.lacking_here) lacking.insert({term, 5});
    auto f = node.open_term(term);
    auto earlier = *change(70 + i, c.row, 1).entity->entity;
    earlier.origin = c.holder;
    ASSERT_TRUE(insert_with_state(*f, {.entity = {earlier}, .subterm = 5, .version = 1, .state = c.state}));
    auto in = change(80 + i, 7, 2);
    in.data_version = {types::DataVersion{
        .term = term, .subterm = c.seen ? std::vector<uint32_t>{5} : std::vector<uint32_t>{}, .last = 5, .except = {}}};
    if (c.origin_lists != 0)
      in.data_version = {
          types::DataVersion{.term = term, .subterm = {c.origin_lists}, .last = c.origin_lists, .except = c.origin_lacks}};
    auto r = checkin(in);
    if (c.refused) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().code, types::rpc::code::aborted) << c.name;
      EXPECT_NE(r.error().text.find(fmt::format("change {}.5 of public.", term)), std::string::npos)
          << c.name << ": " << r.error().text;
      const bool done = c.state >= SubtermState::PartyCommited || c.lacking_here;
      EXPECT_NE(r.error().text.find(done ? "committed a newer version" : "is still under way"), std::string::npos)
          << c.name << ": " << r.error().text;
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().text;
    // A holder is a required member (a parent); the party rule is then met.
    const bool held = c.member == c.holder;
    EXPECT_EQ(r->parent, held ? std::vector<types::PeerUuid>{c.member} : std::vector<types::PeerUuid>{}) << c.name;
    EXPECT_EQ(r->party, held ? std::vector<types::PeerUuid>{} : std::vector<types::PeerUuid>{c.member}) << c.name;
  }
}

// A table without a primary key names its rows by their values, and a
// value can come back: node 4 took task t3 and freed it again (5, committed
// or still under way) while node 5 had not applied that, and node 5's
// client then took t3 from the value before it. Its statement matches at
// node 4 as well (t3 is free again there), so the holder in its party
// stops nothing: the leader took it, and node 5 committed it ahead of the
// earlier change, out of key order. It is refused as a change of a keyed
// row is. An insert commutes with the earlier change, and a change node 5
// has seen or one rolled back decides nothing.
TEST_F(Checkin, AChangeOfAKeylessTableTheOriginHasNotSeenRefusesTheNewChange) {
  struct Case {
    std::string name;
    SubtermState state;          // of node 4's change
    types::Action earlier_action;
    types::Action new_action;
    bool seen;
    bool refused;
    bool boundaries = false;  // a keyless table's changes come without
  };
  using A = types::Action;
  const std::vector<Case> cases{
      {"committed, not seen", SubtermState::PartyCommited, A::Update, A::Update, false, true},
      {"committed everywhere else, not seen", SubtermState::ClusterCommited, A::Update, A::Update, false, true},
      {"under way", SubtermState::New, A::Update, A::Update, false, true},
      {"committed, seen", SubtermState::PartyCommited, A::Update, A::Update, true, false},
      {"rolled back", SubtermState::Rollback, A::Update, A::Update, false, false},
      {"an insert after it", SubtermState::PartyCommited, A::Update, A::Insert, false, false},
      {"after an insert", SubtermState::PartyCommited, A::Insert, A::Update, false, false},
      {"committed, not seen, with boundaries", SubtermState::PartyCommited, A::Update, A::Update, false, true, true},
      {"under way, with boundaries", SubtermState::New, A::Update, A::Update, false, true, true},
      {"committed, seen, with boundaries", SubtermState::PartyCommited, A::Update, A::Update, true, false, true},
  };
  add_peers({{2, types::PingState::Good}, {3, types::PingState::Good}, {4, types::PingState::Good}});
  const uint64_t leading = kTerm + 20;
  test::run_async([&]() -> awaitable<void> {
    auto st = co_await node.h.node_state->write();
    st->term = leading;
  });
  const auto task = [](uint64_t tx, types::Action action, const std::string& name, int64_t v, bool boundaries) {
    types::CheckinInput in = change(tx, 0, 0, boundaries);
    in.entity->entity = row({{"name", 1, false}, {"v", 2, false}}, {{1, VarType::make_text(name)}, {2, VarType::make_int(v)}});
    in.entity->entity->tx = tx;
    in.entity->entity->action = action;
    in.entity->entity->origin = test::node_id(5);
    return in;
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const uint64_t term = leading - cases.size() + i;
    auto f = node.open_term(term);
    auto earlier = *task(70 + i, c.earlier_action, "t3", 0, c.boundaries).entity->entity;
    earlier.origin = test::node_id(4);
    ASSERT_TRUE(insert_with_state(*f, {.entity = {earlier}, .subterm = 5, .version = 1, .state = c.state}));
    auto in = task(80 + i, c.new_action, "t3", 1, c.boundaries);
    in.data_version = {types::DataVersion{
        .term = term, .subterm = c.seen ? std::vector<uint32_t>{5} : std::vector<uint32_t>{}, .last = 5, .except = {}}};
    auto r = checkin(in);
    if (!c.refused) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().text;
      continue;
    }
    ASSERT_FALSE(r) << c.name << " was given " << r->key->fmt();
    // Without boundaries a change under way is required first (the
    // table-level refusal).
    if (!c.boundaries && c.state == SubtermState::New) {
      EXPECT_EQ(r.error().code, types::rpc::code::data_loss) << c.name << ": " << r.error().text;
      continue;
    }
    EXPECT_EQ(r.error().code, types::rpc::code::aborted) << c.name;
    EXPECT_NE(r.error().text.find(fmt::format("change {}.5 of public.t", term)), std::string::npos)
        << c.name << ": " << r.error().text;
  }
}

// Along a row, the keys of its changes must rise in the order in which
// they commit: the other nodes take the changes in key order. A sub-term is
// taken at a transaction's first change, so a long transaction (sub-term 8)
// that changes row 7 after a later-numbered one (sub-term 9) changed it
// would commit after it with the lower key. Its later change is refused,
// however far the later transaction got, and whether its origin has seen it
// or not; a change of another row, or one after a rollback, goes on.
TEST_F(Checkin, ALaterChangeOfATransactionMayNotFollowAHigherKeyOnTheSameRow) {
  struct Case {
    std::string name;
    SubtermState later_state;  // of sub-term 9's change of row 7
    bool seen;                 // the origin lists sub-term 9 as held
    int64_t row;               // the row the long transaction changes next
    bool refused;
  };
  const std::vector<Case> cases{
      {"committed and seen", SubtermState::ClusterCommited, true, 7, true},
      {"committed, not seen", SubtermState::PartyCommited, false, 7, true},
      {"still under way", SubtermState::New, false, 7, true},
      {"rolled back", SubtermState::Rollback, true, 7, false},
      {"another row", SubtermState::ClusterCommited, true, 8, false},
  };
  add_peers({{2, types::PingState::Good}, {3, types::PingState::Good}, {4, types::PingState::Good}});
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const uint64_t term = kTerm + 1 + i;
    test::run_async([&]() -> awaitable<void> {
      auto st = co_await node.h.node_state->write();
      st->term = term;
    });
    node.h.subterm_counter->store(8);
    auto f = node.open_term(term);
    // The long transaction of node 5 checks in first: sub-term 8, row 3.
    auto first = checkin(change(900 + i, 3, 1));
    ASSERT_TRUE(first) << c.name << ": " << first.error().text;
    ASSERT_EQ(first->key->subterm, 8u) << c.name;
    // Sub-term 9, of node 4, changes row 7.
    auto other = *change(950 + i, 7, 5).entity->entity;
    other.origin = test::node_id(4);
    ASSERT_TRUE(insert_with_state(*f, {.entity = {other}, .subterm = 9, .version = 1, .state = c.later_state}));
    // The long transaction's next change.
    auto next = change(900 + i, c.row, 6);
    next.used = first->key;
    next.data_version = {types::DataVersion{
        .term = term, .subterm = c.seen ? std::vector<uint32_t>{9} : std::vector<uint32_t>{}, .last = 9, .except = {}}};
    auto r = checkin(next);
    if (!c.refused) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().text;
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().code, types::rpc::code::aborted) << c.name;
    EXPECT_EQ(r.error().text, fmt::format("Conflict with a concurrent change of the same row: change {}.9 of "
                                          "public.t, of a transaction that began after this one ({}.8), changed "
                                          "the row first [00..000005]",
                                          term, term))
        << c.name;
  }
}

// KEY-1: a later change of a transaction that began in an older term is
// refused at the leader of a newer one. The leader L1 of term t handed out
// t.5 (transaction A of node 5, row 3) and then t.6 (transaction B of node
// 4, row 7), and B committed at its party. This node leads t + 1 and holds
// term t only to sub-term 4 and A's first change: nothing of t.6. A's next
// change, of row 7, was made on B's value at node 5; keyed t.5.2 it would
// commit on top of t.6 with the lower key, and the nodes that take the
// row's changes in key order could never apply it.
TEST_F(Checkin, ALaterChangeOfATransactionThatBeganInAnOlderTermIsRefused) {
  add_peers({{2, types::PingState::Good}, {3, types::PingState::Good}, {4, types::PingState::Good}});
  const uint64_t t = kTerm - 1;
  auto f = node.open_term(t);
  for (uint32_t s = 1; s <= 4; ++s) node.put_rows(*f, s, 1, SubtermState::ClusterCommited);
  f->least_completed_subterm.store(4);
  auto a_first = *change(501, 3, 1).entity->entity;
  ASSERT_TRUE(insert_with_state(*f, {.entity = {a_first}, .subterm = 5, .version = 1, .state = SubtermState::WalSaved}));

  auto next = change(501, 7, 2);
  next.used = types::EntityKey{t, 5, 1};
  next.data_version = {types::DataVersion{.term = t, .subterm = {4, 6}, .last = 6, .except = {}}};
  auto r = checkin(next);
  ASSERT_FALSE(r) << "keyed " << r->key->fmt();
  EXPECT_EQ(r.error().code, types::rpc::code::aborted);
  EXPECT_EQ(r.error().text, fmt::format("Transaction 501 began in term {} ({}.5.1) and the leader leads term {}: a "
                                        "later change cannot be ordered against that term's other changes here; "
                                        "roll the transaction back and run it again [00..000005]",
                                        t, t, kTerm));
  // Nothing handed out, nothing written.
  EXPECT_FALSE(f->entry(5, 2));
  EXPECT_FALSE(node.h.wal_files->get(kTerm));
  EXPECT_EQ(node.h.subterm_counter->load(), 1u);
}

// KEY-1: a leader that holds a vote for a newer term hands out no key of
// its own: the newer term's leader may key changes of the same rows, and
// learns nothing of this one's. Its own settled vote for the term it leads
// stops nothing, nor does a vote that has been let go.
TEST_F(Checkin, ALeaderHoldingAVoteForANewerTermHandsOutNoKey) {
  add_peers({{2, types::PingState::Good}, {3, types::PingState::Good}, {4, types::PingState::Good}});
  auto first = checkin(change(800, 3, 1));
  ASSERT_TRUE(first) << first.error().text;
  struct Case {
    std::string name;
    std::optional<Vote> vote;
    bool refused;
  };
  const std::vector<Case> cases{
      {"its own won vote for its term", Vote{.term = kTerm, .candidate = test::node_id(1), .settled = true}, false},
      {"a vote given for a newer term", Vote{.term = kTerm + 1, .candidate = test::node_id(2)}, true},
      {"its own candidacy for a newer term", Vote{.term = kTerm + 1, .candidate = test::node_id(1)}, true},
      {"the vote let go", std::nullopt, false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    test::run_async([&]() -> awaitable<void> {
      auto st = co_await node.h.node_state->write();
      st->vote = c.vote;
    });
    const uint32_t counter = node.h.subterm_counter->load();
    auto later = change(800, 10 + i, 2);
    later.used = first->key;
    for (auto in : {change(810 + i, 20 + i, 1), later}) {
      auto r = checkin(in);
      if (!c.refused) {
        EXPECT_TRUE(r) << r.error().text;
        continue;
      }
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code, types::rpc::code::aborted);
      EXPECT_EQ(r.error().text, fmt::format("the leader of term {} has voted in the election of term {}: it hands "
                                            "out no key of its term any more",
                                            kTerm, kTerm + 1));
      EXPECT_EQ(node.h.subterm_counter->load(), counter);
    }
  }
}

// EL-1: a node hands out a key of a term only as that term's winner: in
// the Leader state of the term, its leader cell naming itself. A Leader
// state beside a leader cell that names another node (or none) hands out
// nothing: the other may be handing out keys of the same term.
TEST_F(Checkin, ALeaderWhoseLeaderCellIsNotItsOwnHandsOutNoKey) {
  InvariantModeScope refuse(InvariantMode::Refuse);
  add_peers({{2, types::PingState::Good}, {3, types::PingState::Good}, {4, types::PingState::Good}});
  SharedPeer other;
  test::run_async([&]() -> awaitable<void> { other = co_await node.add_peer(6); });
  struct Case {
    std::string name;
    PeerId leader;
  };
  const std::vector<Case> cases{{"another node", PeerId::from_shared(other)}, {"none", PeerId{}}};
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    test::run_async([&]() -> awaitable<void> {
      auto st = co_await node.h.node_state->write();
      st->leader = cases[i].leader;
    });
    const uint64_t before = invariant_break_count("EL-1");
    auto r = checkin(change(820 + i, 3, 1));
    ASSERT_FALSE(r) << "keyed " << r->key->fmt();
    EXPECT_EQ(r.error().code, types::rpc::code::invalid_argument);
    EXPECT_EQ(r.error().text, "not a cluster leader");
    EXPECT_EQ(node.h.subterm_counter->load(), 1u);
    EXPECT_EQ(invariant_break_count("EL-1"), before + 1);
  }
}

// KEY-1 at the key: the key handed out lies above every other
// transaction's change of the row in this leader's log. This node leads
// term 12 and holds a committed change of row 7 keyed 13.1 (an apply from
// the leader of term 13, which it has not heard of yet); the origin holds
// it too, so the scan refuses nothing. A new change of row 7 keyed 12.x
// would commit after 13.1 with the lower key; one of another row is keyed.
TEST_F(Checkin, AKeyBelowAHigherKeyOfTheRowIsRefused) {
  InvariantModeScope refuse(InvariantMode::Refuse);
  add_peers({{2, types::PingState::Good}, {3, types::PingState::Good}, {4, types::PingState::Good}});
  auto newer = node.open_term(kTerm + 1);
  auto applied = *change(830, 7, 5).entity->entity;
  applied.origin = test::node_id(4);
  ASSERT_TRUE(
      insert_with_state(*newer, {.entity = {applied}, .subterm = 1, .version = 1, .state = SubtermState::ClusterCommited}));
  struct Case {
    std::string name;
    int64_t row;
    bool refused;
  };
  const std::vector<Case> cases{{"the same row", 7, true}, {"another row", 8, false}};
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    auto in = change(840 + i, c.row, 6);
    in.data_version = {types::DataVersion{.term = kTerm + 1, .subterm = {1}, .last = 1, .except = {}}};
    const uint64_t before = invariant_break_count("KEY-1");
    auto r = checkin(in);
    EXPECT_EQ(invariant_break_count("KEY-1"), before + (c.refused ? 1 : 0));
    if (!c.refused) {
      EXPECT_TRUE(r) << r.error().text;
      continue;
    }
    ASSERT_FALSE(r) << "keyed " << r->key->fmt();
    EXPECT_EQ(r.error().code, types::rpc::code::aborted);
    EXPECT_EQ(r.error().text, fmt::format("Conflict with a concurrent change of the same row: its key {}.1.1 would "
                                          "not rise along the row [00..000005]",
                                          kTerm));
  }
}

// SEEN-1, "unseen changes are refused" (docs/design/convergence.md): a
// change of a row checks in only when its origin holds every earlier
// committed change of the row, for as long as any node may lack one, also
// one this leader no longer holds in memory. The leader lets a finished
// sub-term go from its registry once it holds it itself (release_finished,
// the cluster mark's release), and a start loads only what is not yet
// complete there; a node back from a pause still lacks it. Sub-term 5 (node
// 4's change of a row) is let go here; node 5 holds the term up to 4 and
// checks in a change of row 7. Before, the scan read the registry alone,
// found nothing, and the change was taken from the row's old values.
TEST_F(Checkin, AChangeTheLeaderLetGoOfStillRefusesAnOriginThatLacksIt) {
  struct Case {
    std::string name;
    SubtermState state;     // of sub-term 5
    int64_t row = 7;        // the row sub-term 5 changes
    uint32_t origin_holds;  // the origin's completed mark of the term
    bool restart = false;   // the leader restarted over its log instead
    bool refused = false;
  };
  const std::vector<Case> cases{
      {"let go, committed", SubtermState::PartyCommited, 7, 4, false, true},
      {"let go, applied here", SubtermState::ClusterCommited, 7, 4, false, true},
      {"a restart loaded none of it", SubtermState::ClusterCommited, 7, 4, true, true},
      {"let go, another row", SubtermState::PartyCommited, 8, 4, false, false},
      {"let go, held by the origin", SubtermState::PartyCommited, 7, 6, false, false},
      {"let go, rolled back", SubtermState::Rollback, 7, 4, false, false},
  };
  add_peers({{2, types::PingState::Good}, {3, types::PingState::Good}, {4, types::PingState::Good}});
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    // Each case in a term above the last one's: the terms below the one an
    // origin lists are ones it has finished.
    const uint64_t term = kTerm - cases.size() + i;
    auto f = node.open_term(term);
    for (uint32_t s = 1; s <= 6; ++s) {
      auto e = *change(300 + 10 * i + s, s == 5 ? c.row : 100 + s, 1).entity->entity;
      e.origin = test::node_id(4);
      const SubtermState state = s == 5 ? c.state : SubtermState(SubtermState::ClusterCommited);
      ASSERT_TRUE(insert_with_state(*f, {.entity = {e}, .subterm = s, .version = 1, .state = state}));
    }
    if (c.restart) {
      auto loaded = load_wal_file(node.h.store->env, f->path());
      ASSERT_TRUE(loaded) << loaded.error().text;
      f = *loaded;
      node.h.wal_files->put(f);
    } else {
      release_finished(*f, std::chrono::steady_clock::now() + std::chrono::hours(1));
    }
    ASSERT_FALSE(f->cached_versions(5)) << "sub-term 5 is still in the registry";
    auto in = change(400 + i, 7, 2);
    in.data_version = {
        types::DataVersion{.term = term, .subterm = {c.origin_holds}, .last = c.origin_holds, .except = {}}};
    auto r = checkin(in);
    if (!c.refused) {
      EXPECT_TRUE(r) << r.error().text;
      continue;
    }
    if (r) {
      ADD_FAILURE() << "taken from the row's old values: " << r->key->fmt();
      continue;
    }
    EXPECT_EQ(r.error().code, types::rpc::code::aborted);
    EXPECT_EQ(r.error().text, fmt::format("Conflict with a concurrent change of the same row: change {}.5 of "
                                          "public.t committed a newer version of the row, not yet applied at the "
                                          "origin [00..000005]",
                                          term));
  }
}

// SEEN-1 ("unseen changes are refused"): an origin that lacks more
// finished sub-terms of a term than a check-in reads back from the log is
// far behind; its change waits for its catch-up (refused, the client tries
// again) rather than being taken unjudged. Rollbacks the page index shows
// settled are not read and do not count.
TEST_F(Checkin, AnOriginFarBehindTheLeadersLogIsRefusedUntilItCatchesUp) {
  add_peers({{2, types::PingState::Good}, {3, types::PingState::Good}, {4, types::PingState::Good}});
  struct Case {
    std::string name;
    SubtermState state;  // of every let-go sub-term, all of other rows
    bool refused;
  };
  const std::vector<Case> cases{
      {"committed", SubtermState::ClusterCommited, true},
      {"rolled back", SubtermState::Rollback, false},
  };
  const auto count = static_cast<uint32_t>(kCheckinLogReadMost + 1);
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    const uint64_t term = kTerm - cases.size() + i;
    auto f = node.open_term(term);
    for (uint32_t s = 1; s <= count + 1; ++s) {
      auto e = *change(5000 * (i + 1) + s, 100 + s, 1).entity->entity;
      e.origin = test::node_id(4);
      ASSERT_TRUE(insert_with_state(*f, {.entity = {e}, .subterm = s, .version = 1, .state = c.state}));
    }
    (void)release_finished(*f, std::chrono::steady_clock::now() + std::chrono::hours(1));
    auto in = change(600 + i, 7, 2);
    in.data_version = {types::DataVersion{.term = term, .subterm = {1}, .last = 1, .except = {}}};
    auto r = checkin(in);
    if (!c.refused) {
      EXPECT_TRUE(r) << r.error().text;
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, types::rpc::code::aborted);
    EXPECT_EQ(r.error().text,
              fmt::format("Conflict with a concurrent change of the same row: the origin lacks {} finished sub-terms "
                          "of term {} that this leader holds only in its log, more than a check-in reads ({}): the "
                          "change is taken once the origin has caught up [00..000005]",
                          count, term, kCheckinLogReadMost));
  }
}

// An origin lists no term it has finished nothing of: right after a term
// change the running term is missing from its versions while changes of
// it are under way elsewhere. The scan still covers that term (and any
// other above the origin's first listed one), as seen by nobody: the
// change under way there refuses the new one.
TEST_F(Checkin, ATermTheOriginListsNothingOfIsScannedWhole) {
  add_peers({{2, types::PingState::Good}, {3, types::PingState::Good}, {4, types::PingState::Good}});
  struct Case {
    std::string name;
    std::vector<types::DataVersion> versions;
    uint64_t term;  // of the earlier change of row 7, from node 4
  };
  const std::vector<Case> cases{
      {"no versions at all", {}, kTerm},
      {"an older term only", {types::DataVersion{.term = kTerm - 3, .subterm = {9}, .last = 9, .except = {}}}, kTerm},
      {"a term between two listed",
       {types::DataVersion{.term = kTerm - 3, .subterm = {9}, .last = 9, .except = {}},
        types::DataVersion{.term = kTerm, .subterm = {2}, .last = 2, .except = {}}},
       kTerm - 2},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    auto f = get_wal(*node.h.wal_files, c.term);
    if (!f) f = node.open_term(c.term);
    auto e = *change(110 + i, 7, 1).entity->entity;
    e.origin = test::node_id(4);
    const auto s = static_cast<uint32_t>(50 + 10 * i);
    ASSERT_TRUE(insert_with_state(*f, {.entity = {e}, .subterm = s, .version = 1, .state = SubtermState::WalSaved}));
    auto in = change(120 + i, 7, 2);
    in.data_version = c.versions;
    auto r = checkin(in);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text.find(fmt::format("change {}.{} of public.", c.term, s)), std::string::npos)
        << r.error().text;
    // Settled: the next case's change is the only one of the row unseen.
    ASSERT_TRUE(set_subterm_state(*f, s, SubtermState::Rollback));
  }
}

// This leader was dropped from the parties of two changes of row 7 (from
// nodes 3 and 4; its modifies came too late) and rolled its part back,
// while the changes may have committed at the rest of their parties: its
// log holds both sub-terms rolled back, unconfirmed. Such a rollback
// decides nothing: every such change's origin joins the party of a new
// change of the row as a required member, where the new change's row
// statement waits for the row and meets what committed there (a settled
// rollback decides nothing either way: "rolled back" above).
TEST_F(Checkin, RollbacksOnlyThisLeaderHoldsPutEveryOriginInTheParty) {
  add_peers({{2, types::PingState::Good}, {3, types::PingState::Good}, {4, types::PingState::Good}});
  auto f = node.open_term(kTerm);
  node.h.subterm_counter->store(8);
  for (uint32_t origin : {3, 4}) {
    auto e = *change(126 + origin, 7, origin).entity->entity;
    e.origin = test::node_id(origin);
    ASSERT_TRUE(insert_with_state(*f, {.entity = {e}, .subterm = 3 + origin, .version = 1, .state = SubtermState::Rollback}));
    note_unconfirmed_rollback(node.h, kTerm, 3 + origin);
  }
  auto in = change(131, 7, 2);
  in.data_version = {types::DataVersion{.term = kTerm, .subterm = {5}, .last = 5, .except = {}}};
  auto r = checkin(in);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->parent, (std::vector<types::PeerUuid>{test::node_id(4), test::node_id(3)}));  // the latest first
  EXPECT_EQ(r->party, std::vector<types::PeerUuid>{});
}

// One check-in to its end, its outcome in `out`.
awaitable<void> run_checkin(SmHandle h, types::CheckinInput in,
                            std::optional<types::rpc::Outcome<types::CheckinReply>>& out) {
  out = co_await do_handle_checkin(std::move(h), std::move(in));
}

// Polls `done` on the runtime for at most five seconds.
awaitable<bool> soon(std::function<bool()> done) {
  for (int i = 0; i < 2500 && !done(); ++i) co_await qz::test::sleep_for(std::chrono::milliseconds(2));
  co_return done();
}

// A is held while it chooses its party (before its key); B passed the
// leader check in the same term and is held in its scan; the node moves on
// to the next term (which starts the counter again); B goes on and ends
// before A. Neither may get a key of the old term from the new counter: had
// B written (T, 5, 1), the log would hold B's change under the key A was to
// get. A, whose term ended during its check-in, takes nothing.
TEST_F(Checkin, TermChangeMidwayNeverHandsOutAKeyTwice) {
  add_peers({{2, types::PingState::Good}, {3, types::PingState::Good}});
  // Sub-terms up to 4 of the term are written; 5 is the next one. A change
  // of row 7 in the term before that this node rolled back unconfirmed, whose
  // party names node 3: a change of that row reads node 3's record while it
  // scans, and takes node 3 for its party without reading any other peer's
  // record.
  auto f = node.open_term(kTerm);
  node.put_rows(*f, 4, 1, SubtermState::PartyCommited);
  node.h.subterm_counter->store(5);
  auto before = node.open_term(kTerm - 1);
  SharedPeer p2, p3;
  test::run_async([&]() -> awaitable<void> {
    PartyPeers peers;
    auto by_uuid = co_await node.h.peers_by_uuid->read();
    p2 = by_uuid->at(test::node_id(2));
    p3 = by_uuid->at(test::node_id(3));
    peers.party.push_back(p3);
    auto pp = make_shared_locked<PartyPeers>(std::move(peers));
    auto pending = *change(50, 7, 1).entity->entity;
    pending.origin = test::node_id(3);
    EXPECT_TRUE(insert_with_state(*before, {.entity = {pending},
                                            .subterm = 3,
                                            .version = 1,
                                            .state = SubtermState::Rollback,
                                            .origin = pp}));
  });
  note_unconfirmed_rollback(node.h, kTerm - 1, 3);
  std::optional<types::rpc::Outcome<types::CheckinReply>> a, b;
  test::run_async(
      [&]() -> awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        // Step 1: check-in A is held choosing its party, on node 2's
        // record.
        auto p2_held = co_await p2->write();
        qz::spawn(ex, run_checkin(node.h.clone(), change(100, 1, 1), a));
        EXPECT_TRUE(co_await soon([&] { return node.log.contains("tx 100: party_size will be"); }));

        // Step 2: check-in B (row 7) passes the leader check in the same
        // term and is held in its scan, on node 3's record.
        auto p3_held = co_await p3->write();
        auto in_b = change(200, 7, 2);
        in_b.data_version = {types::DataVersion{.term = kTerm - 1, .subterm = {}, .last = 0, .except = {}}};
        qz::spawn(ex, run_checkin(node.h.clone(), std::move(in_b), b));
        EXPECT_TRUE(co_await soon([&] { return node.log.contains("do_handle_checkin: start_subterm: 1"); }));
        co_await qz::test::sleep_for(std::chrono::milliseconds(20));

        // Step 3: the node moves on to the next term (it won it).
        {
          auto st = co_await node.h.node_state->write();
          EXPECT_TRUE(set_term(node.h, *st, kTerm + 1));
        }

        // Step 4: B goes on and ends (it never reads node 2's record), then A.
        p3_held.unlock();
        EXPECT_TRUE(co_await soon([&] { return b.has_value(); })) << "B did not end while A was held";
        p2_held.unlock();
        EXPECT_TRUE(co_await soon([&] { return a.has_value(); }));
      },
      {.threads = 4});

  ASSERT_TRUE(b);
  if (*b) {
    EXPECT_NE(*(*b)->key, (types::EntityKey{kTerm, 5, 1})) << "B got A's key";
  }
  ASSERT_TRUE(a && !*a) << (a ? "A got " + (*a)->key->fmt() : "A did not end");
  EXPECT_EQ(a->error().text, "the leader's term changed from 12 to 13 during the check-in");
  EXPECT_FALSE(f->entry(5, 1)) << "a sub-term of the old term was written";
}

// A log file whose flushes wait until the test opens the gate (at most
// ten seconds).
struct FlushGate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> waiting{0};
  void release() {
    std::lock_guard l(mu);
    open = true;
    cv.notify_all();
  }
};

class GatedFile final : public FileIo {
 public:
  GatedFile(std::unique_ptr<FileIo> inner, std::shared_ptr<FlushGate> gate)
      : inner_(std::move(inner)), gate_(std::move(gate)) {}
  Result<size_t> read_at(uint64_t offset, char* buf, size_t n) override { return inner_->read_at(offset, buf, n); }
  Result<void> write_at(uint64_t offset, std::string_view bytes) override { return inner_->write_at(offset, bytes); }
  Result<uint64_t> size() override { return inner_->size(); }
  Result<void> sync_data() override {
    {
      std::unique_lock l(gate_->mu);
      ++gate_->waiting;
      gate_->cv.wait_for(l, std::chrono::seconds(10), [&] { return gate_->open; });
    }
    return inner_->sync_data();
  }
  Result<void> sync_all() override { return inner_->sync_all(); }
  Result<void> truncate(uint64_t size) override { return inner_->truncate(size); }

 private:
  std::unique_ptr<FileIo> inner_;
  std::shared_ptr<FlushGate> gate_;
};

// Every log file the node opens from here on syncs only once `gate` opens.
std::shared_ptr<FlushGate> gate_flushes(test::SmFixture& node) {
  auto gate = std::make_shared<FlushGate>();
  WalSettings ws = node.h.store->env.cfg->get();
  ws.fs_sync = true;
  node.h.store->env.cfg->set(ws);
  node.h.store->env.open = [gate](const std::filesystem::path& path, OpenMode mode) -> Result<std::unique_ptr<FileIo>> {
    auto inner = open_posix_file(path, mode);
    if (!inner) return std::unexpected(inner.error());
    return std::unique_ptr<FileIo>(new GatedFile(std::move(*inner), gate));
  };
  return gate;
}

// A change handed out and written, but not yet flushed (its entry reaches
// the file's registry only with the flush), is under way all the same: a
// change of the same row from another origin that checks in meanwhile is
// refused as for any change under way. Missed, the two parties could share
// no node and both commit a change of the row.
TEST_F(Checkin, AChangeOfTheRowWrittenAndNotYetFlushedRefusesTheNewChange) {
  add_peers({{2, types::PingState::Good}, {3, types::PingState::Good}, {4, types::PingState::Good}});
  auto gate = gate_flushes(node);
  node.open_term(kTerm);
  std::optional<types::rpc::Outcome<types::CheckinReply>> a, b;
  bool b_at_once = false;
  test::run_async(
      [&]() -> awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        // A (origin 5, row 7) is written and waits for its flush.
        qz::spawn(ex, run_checkin(node.h.clone(), change(100, 7, 1), a));
        EXPECT_TRUE(co_await soon([&] { return gate->waiting.load() > 0; }));
        // B (origin 4, the same row) checks in meanwhile.
        auto in_b = change(200, 7, 2);
        in_b.entity->entity->origin = test::node_id(4);
        in_b.entity->orig = test::node_id(4);
        in_b.entity->base->peer = test::node_id(4);
        qz::spawn(ex, run_checkin(node.h.clone(), std::move(in_b), b));
        b_at_once = co_await soon([&] { return b.has_value(); });
        gate->release();
        EXPECT_TRUE(co_await soon([&] { return a.has_value() && b.has_value(); }));
      },
      {.threads = 4});
  ASSERT_TRUE(a && *a) << (a ? a->error().text : "A did not end");
  ASSERT_TRUE(b) << "B did not end";
  ASSERT_FALSE(*b) << "B was given " << (*b)->key->fmt();
  EXPECT_TRUE(b_at_once);
  EXPECT_NE(b->error().text.find("is still under way"), std::string::npos) << b->error().text;
}

// KEY-1 where the later key is not yet flushed: node 5's long transaction
// took 12.8 with its first change; its other transaction changed row 7 as
// 12.9, which is written and waits for its flush (in no registry yet) when
// the long transaction's next change, of row 7 too, checks in. Keyed
// 12.8.2 it would commit on top of 12.9 with the lower key. The scan of the
// origin's own changes passes it (its database orders them), so only this
// check stands between it and the key; the check in depth at the key must
// find nothing left to refuse.
TEST_F(Checkin, ALaterChangeOfATransactionMayNotFollowAHigherKeyWrittenAndNotYetFlushed) {
  add_peers({{2, types::PingState::Good}, {3, types::PingState::Good}, {4, types::PingState::Good}});
  auto gate = gate_flushes(node);
  node.open_term(kTerm);
  node.h.subterm_counter->store(9);
  const uint64_t breaks_before = invariant_break_count("KEY-1");
  std::optional<types::rpc::Outcome<types::CheckinReply>> other, next;
  test::run_async(
      [&]() -> awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        // The other transaction (tx 200) changes row 7: 12.9, not yet flushed.
        qz::spawn(ex, run_checkin(node.h.clone(), change(200, 7, 5), other));
        EXPECT_TRUE(co_await soon([&] { return gate->waiting.load() > 0; }));
        // The long transaction's next change, of row 7.
        auto in = change(100, 7, 6);
        in.used = types::EntityKey{.term = kTerm, .subterm = 8, .version = 1};
        qz::spawn(ex, run_checkin(node.h.clone(), std::move(in), next));
        EXPECT_TRUE(co_await soon([&] { return next.has_value(); }));
        gate->release();
        EXPECT_TRUE(co_await soon([&] { return other.has_value(); }));
      },
      {.threads = 4});
  ASSERT_TRUE(other && *other) << (other ? other->error().text : "the other transaction's check-in did not end");
  ASSERT_EQ((*other)->key->subterm, 9u);
  ASSERT_TRUE(next) << "the later change's check-in did not end";
  ASSERT_FALSE(*next) << "the later change was given " << (*next)->key->fmt();
  EXPECT_EQ(next->error().text, fmt::format("Conflict with a concurrent change of the same row: change {}.9 of "
                                            "public.t, of a transaction that began after this one ({}.8), changed "
                                            "the row first [00..000005]",
                                            kTerm, kTerm));
  EXPECT_EQ(invariant_break_count("KEY-1"), breaks_before);
}

// Two check-ins of one row from two origins at once: the second may not
// scan the log before the first has written its record, or both find the
// row free and both get a key (and, in parties that share no node, both
// commit). A holds after its scan while it chooses its party; B arrives
// then.
TEST_F(Checkin, ASecondCheckInOfTheRowWaitsUntilTheFirstIsWritten) {
  add_peers({{2, types::PingState::Good}, {3, types::PingState::Good}, {4, types::PingState::Good}});
  node.open_term(kTerm);
  SharedPeer p2;
  test::run_async([&]() -> awaitable<void> {
    auto by_uuid = co_await node.h.peers_by_uuid->read();
    p2 = by_uuid->at(test::node_id(2));
  });
  std::optional<types::rpc::Outcome<types::CheckinReply>> a, b;
  test::run_async(
      [&]() -> awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        auto p2_held = co_await p2->write();
        qz::spawn(ex, run_checkin(node.h.clone(), change(100, 7, 1), a));
        EXPECT_TRUE(co_await soon([&] { return node.log.contains("tx 100: party_size will be"); }));
        auto in_b = change(200, 7, 2);
        in_b.entity->entity->origin = test::node_id(4);
        in_b.entity->orig = test::node_id(4);
        in_b.entity->base->peer = test::node_id(4);
        qz::spawn(ex, run_checkin(node.h.clone(), std::move(in_b), b));
        co_await qz::test::sleep_for(std::chrono::milliseconds(100));
        p2_held.unlock();
        EXPECT_TRUE(co_await soon([&] { return a.has_value() && b.has_value(); }));
      },
      {.threads = 4});
  ASSERT_TRUE(a && *a) << (a ? a->error().text : "A did not end");
  ASSERT_TRUE(b) << "B did not end";
  ASSERT_FALSE(*b) << "B was given " << (*b)->key->fmt() << " beside A's " << (*a)->key->fmt();
  EXPECT_NE(b->error().text.find("is still under way"), std::string::npos) << b->error().text;
}

TEST_F(Checkin, RecordsGoWhenTheirTransactionsEndOrTheirTermIsOld) {
  auto ended = checkin(change(1, 1, 1));
  auto running = checkin(change(2, 2, 1));
  ASSERT_TRUE(ended && running);
  auto count = [&] {
    size_t n = 0;
    test::run_async([&]() -> awaitable<void> {
      auto records = co_await node.h.checkin_records->read();
      for (const auto& [origin, by_tx] : *records) n += by_tx.size();
    });
    return n;
  };
  auto prune = [&](uint64_t term, Clock::duration idle) {
    size_t n = 0;
    test::run_async([&]() -> awaitable<void> { n = co_await prune_checkin_records(node.h, term, idle); });
    return n;
  };
  // ---- a committed transaction's record goes; a running one stays
  ASSERT_TRUE(set_subterm_state(*node.h.wal_files->get(kTerm), ended->key->subterm, SubtermState::ClusterCommited));
  EXPECT_EQ(prune(kTerm, std::chrono::seconds(0)), 1u);
  EXPECT_EQ(count(), 1u);
  // ---- once the term is old, only after it was left idle for the budget
  EXPECT_EQ(prune(kTerm + 1, std::chrono::hours(1)), 0u);
  EXPECT_EQ(prune(kTerm + 1, std::chrono::seconds(0)), 1u);
  EXPECT_EQ(count(), 0u);

  // ---- the running transaction's next change goes on from the key its
  // origin sends
  auto next = change(2, 3, 1);
  next.used = running->key;
  auto r = checkin(next);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(*r->key, (types::EntityKey{kTerm, running->key->subterm, 2}));
}

TEST_F(Checkin, OneFilePerTermUnderConcurrentFirstWrites) {
  std::vector<std::shared_ptr<WalFile>> got(8);
  test::run_async(
      [&]() -> awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        for (size_t i = 0; i < got.size(); ++i)
          qz::spawn(ex, [](SmHandle h, std::shared_ptr<WalFile>& out) -> awaitable<void> {
            auto f = co_await get_or_create(h, types::EntityKey{30, 1, 1});
            EXPECT_TRUE(f) << f.error().text;
            if (f) out = *f;
          }(node.h, got[i]));
        co_return;
      },
      {.threads = 4});
  for (const auto& f : got) EXPECT_EQ(f.get(), got[0].get());
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(node.dir.path()))
    if (entry.path().extension() == ".wal") ++files;
  EXPECT_EQ(files, 1u);
}

}  // namespace
}  // namespace qz::rmc
