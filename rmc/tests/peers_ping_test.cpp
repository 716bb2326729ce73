// The ping handler and the steps of the ping loop, driven one by one on a
// single node with peer records and no network: what a reply, a failure and
// the end of a round do to the node's own state, the peers' records and the
// term channel.
// Checks PH-1 to PH-4 (docs/design/peer-health.md) and the ping loop's
// part of EL-1 and EL-3 (docs/design/elections.md).

#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <spdlog/sinks/base_sink.h>

#include "common/spawn.hpp"
#include "common/timeout.hpp"
#include "peers/ping.hpp"
#include "records/accessors.hpp"
#include "support/async_run.hpp"
#include "support/sm_fixture.hpp"
#include "wal/vote_file.hpp"
#include "wal/wal_api.hpp"

namespace qz::rmc {
namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;
using test::node_id;
using test::SmFixture;
using types::PingState;

// ---------------------------------------------------------------- helpers

types::PingEventRequest ping_from(uint64_t n, std::optional<uint64_t> leader, std::optional<types::Ps> ps = {}) {
  types::PingEventRequest r;
  if (leader) r.leader = node_id(*leader);
  r.ps = ps;
  r.base = types::BaseApi{.version = 1, .caller_idx = 7, .peer = node_id(n)};
  return r;
}

types::PingEventResponse reply_from(uint64_t n, int32_t state, std::optional<uint64_t> leader = {},
                                    uint64_t term = 0) {
  types::PingEventResponse r;
  r.state = state;
  r.term = term;
  if (leader) r.leader = node_id(*leader);
  r.ps = types::Ps{};
  r.base = types::BaseApi{.version = 1, .caller_idx = 0, .peer = node_id(n)};
  return r;
}

// The leader cell by number: 0 none, 1 this node, else that peer's record.
awaitable<void> set_state(SmHandle& h, PeerState::Tag tag, uint64_t leader = 0, uint64_t term = 0) {
  SharedPeer record;
  if (leader > 1) {
    auto peers = co_await h.peers_by_uuid->read();
    record = peers->at(node_id(leader));
  }
  auto node = co_await h.node_state->write();
  node->state.state.tag = tag;
  node->leader = leader == 0 ? PeerId{} : leader == 1 ? PeerId::own() : PeerId::from_shared(record);
  node->term = term;
}

awaitable<PeerState::Tag> own_tag(SmHandle& h) {
  auto node = co_await h.node_state->read();
  co_return node->state.state.tag;
}

// The term signals waiting in `rx`, taken without waiting long.
awaitable<std::vector<TermSignal>> take_signals(Receiver<TermSignal>& rx) {
  std::vector<TermSignal> out;
  for (;;) {
    auto got = co_await with_timeout(rx.recv(), 20ms);
    if (!got || !*got) break;
    out.push_back(std::move(**got));
  }
  co_return out;
}

int elections(const std::vector<TermSignal>& v) {
  int n = 0;
  for (const auto& s : v) n += std::holds_alternative<TermSignal::Election>(s.signal);
  return n;
}

// A fixture node (id 1) with peers 2 and 3 and an term channel.
struct Node {
  SmFixture f;
  Receiver<TermSignal> term_rx;
  SharedPeer p2, p3;

  Node() {
    auto [tx, rx] = make_channel<TermSignal>(100);
    f.h.term_tx = std::move(tx);
    term_rx = std::move(rx);
  }
  awaitable<void> add_peers() {
    p2 = co_await f.add_peer(2, PingState::Good);
    p3 = co_await f.add_peer(3, PingState::Good);
  }
};

// Breaks the log file of `term` at the fixture's node: its first flush
// fails (an EIO, or ENOSPC reported at flush), which poisons the file for
// the life of the process.
std::shared_ptr<WalFile> break_term_file(SmFixture& f, uint64_t term) {
  auto plan = std::make_shared<test::FaultPlan>();
  WalSettings ws = f.h.store->env.cfg->get();
  ws.fs_sync = true;
  f.h.store->env.cfg->set(ws);
  auto healthy = f.h.store->env.open;
  f.h.store->env.open = test::failing_opener(plan);
  auto file = f.open_term(term);
  f.h.store->env.open = healthy;
  plan->armed = true;
  plan->crash = false;
  plan->stop_at = 3;  // page atom, record, header, then the flush
  EXPECT_FALSE(insert_with_state(*file, {.entity = test::input_entity(1), .subterm = 1, .version = 1}));
  EXPECT_TRUE(file->broken());
  return file;
}

// ---------------------------------------------------------------- handler

TEST(PingHandlerTest, RecordsTheCallersClaimAgainstOwnView) {
  struct Case {
    std::string name;
    std::optional<uint64_t> own_leader;  // 1: this node, 2: the caller, 3: another peer
    std::optional<uint64_t> claimed;     // leader named by the caller (caller is 2)
    PingState want;
  };
  const Case cases[] = {
      {"claims to lead, no leader known", std::nullopt, 2, PingState::Leader},
      {"claims to lead, same leader known", 2, 2, PingState::Leader},
      {"claims to lead, another peer leads", 3, 2, PingState::Collision},
      {"claims to lead, this node leads", 1, 2, PingState::Collision},
      {"names another leader", 1, 3, PingState::Good},
      {"names no leader", 3, std::nullopt, PingState::Good},
  };
  for (const auto& c : cases) {
    test::run_async([&]() -> awaitable<void> {
      Node n;
      co_await n.add_peers();
      co_await set_state(n.f.h, PeerState::Good, c.own_leader.value_or(0), 4);

      const auto request = ping_from(2, c.claimed);
      const auto reply = co_await do_handle_ping(n.f.h, request);
      EXPECT_TRUE(reply.has_value()) << c.name;
      auto p = co_await n.p2->read();
      EXPECT_EQ(p->state, c.want) << c.name;
    });
  }
}

TEST(PingHandlerTest, AnswersOwnView) {
  test::run_async([&]() -> awaitable<void> {
    Node n;
    co_await n.add_peers();
    co_await set_state(n.f.h, PeerState::Conflict, 3, 9);
    n.f.h.up_flag->store(true);
    { (co_await n.f.h.log_count->write())->logc = 42; }
    { (co_await n.f.h.ping_stat->write())->ps.rank = 5; }
    {
      auto table = co_await term_table(n.f.h)->write();
      table->push_back(types::DataVersionCompact{.term = 9, .least = std::nullopt, .last = 3, .peer = std::nullopt});
    }
    const types::Ps reported{.rank = 1, .ping = 2, .load = 3, .uptm = 4, .cntd = 5, .cerr = 6};

    const auto request = ping_from(2, std::nullopt, reported);
    const auto reply = co_await do_handle_ping(n.f.h, request);
    EXPECT_TRUE(reply.has_value());
    if (!reply) co_return;
    EXPECT_EQ(reply->state, PingState::Collision);  // Conflict is reported as Collision
    EXPECT_EQ(reply->leader, node_id(3));
    EXPECT_EQ(reply->term, 9u);
    EXPECT_EQ(reply->logc, 42u);
    EXPECT_EQ(reply->ps->rank, 5u);
    EXPECT_TRUE(reply->up);
    EXPECT_EQ(reply->data_version.size(), 1u);
    EXPECT_EQ(reply->base, (types::BaseApi{.version = 1, .caller_idx = 7, .peer = node_id(1)}));
    auto p = co_await n.p2->read();
    EXPECT_EQ(p->ps, reported);
  });
}

// A record's lock handed over to a task of a runtime whose one thread is
// busy: the task holds the lock, unrun, until that thread is free again.
// The ping is answered all the same, and the caller's record takes its word
// once the runtime runs again.
template <class T>
awaitable<bool> answered_while_held(Node& n, Locked<T>& record, bool exclusive, const types::PingEventRequest& ping) {
  boost::asio::io_context busy;
  auto work = boost::asio::make_work_guard(busy);
  std::thread runtime([&busy] { busy.run(); });
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();

  auto held = co_await record.write();
  boost::asio::co_spawn(
      busy,
      [](Locked<T>& r, bool exclusive) -> awaitable<void> {
        if (exclusive) {
          auto g = co_await r.write();
        } else {
          auto g = co_await r.read();
        }
      }(record, exclusive),
      boost::asio::detached);
  // Queued behind the task's first step, which queues it on the lock.
  boost::asio::post(busy, [opened] { opened.wait_for(std::chrono::seconds(10)); });
  co_await qz::test::sleep_for(20ms);
  held.unlock();  // granted to the task, which cannot run

  const auto reply = co_await with_timeout(do_handle_ping(n.f.h, ping), 2s);
  gate.set_value();
  work.reset();
  runtime.join();
  co_return reply && reply->has_value();
}

TEST(PingHandlerTest, AnswersWhileARecordIsHeldByATaskThatCannotRun) {
  const types::Ps reported{.rank = 1, .ping = 2, .load = 3, .uptm = 4, .cntd = 5, .cerr = 6};
  struct Case {
    std::string name;
    bool exclusive;  // the task's mode
    std::function<awaitable<bool>(Node&, const types::PingEventRequest&, bool)> held;
  };
  auto on = [](auto pick) {
    return [pick](Node& n, const types::PingEventRequest& ping, bool exclusive) -> awaitable<bool> {
      co_return co_await answered_while_held(n, *pick(n), exclusive, ping);
    };
  };
  const Case cases[] = {
      {"node state", true, on([](Node& n) { return n.f.h.node_state; })},
      {"peers by uuid", true, on([](Node& n) { return n.f.h.peers_by_uuid; })},
      {"log count", true, on([](Node& n) { return n.f.h.log_count; })},
      {"ping statistics", true, on([](Node& n) { return n.f.h.ping_stat; })},
      {"term table", true, on([](Node& n) { return term_table(n.f.h); })},
      {"the caller's record, read", false, on([](Node& n) { return n.p2; })},
      {"the caller's record, written", true, on([](Node& n) { return n.p2; })},
      {"the leader's record", true, on([](Node& n) { return n.p3; })},
  };
  for (const auto& c : cases) {
    test::run_async([&]() -> awaitable<void> {
      Node n;
      co_await n.add_peers();
      co_await set_state(n.f.h, PeerState::Good, 3, 4);
      const auto ping = ping_from(2, std::nullopt, reported);
      EXPECT_TRUE(co_await c.held(n, ping, c.exclusive)) << c.name;
      // The runtime ran again: the caller's record has what the ping said.
      bool updated = false;
      for (int i = 0; i < 200 && !updated; ++i) {
        {
          auto p = co_await n.p2->read();
          updated = p->ps == reported;
        }
        if (!updated) co_await qz::test::sleep_for(10ms);
      }
      EXPECT_TRUE(updated) << c.name;
    });
  }
}

TEST(PingHandlerTest, StatesReportedAndPsKeptWhenAbsent) {
  const std::pair<PeerState::Tag, PingState> states[] = {
      {PeerState::Off, PingState::Good},     {PeerState::Paused, PingState::Good},
      {PeerState::Spare, PingState::Spare},  {PeerState::Collision, PingState::Collision},
      {PeerState::Leader, PingState::Leader}, {PeerState::GoodCandidate, PingState::Good},
  };
  test::run_async([&]() -> awaitable<void> {
    Node n;
    co_await n.add_peers();
    { (co_await n.p2->write())->ps.ping = 77; }
    for (const auto& [tag, want] : states) {
      co_await set_state(n.f.h, tag);
      const auto request = ping_from(2, std::nullopt);
      const auto reply = co_await do_handle_ping(n.f.h, request);
      EXPECT_EQ(reply->state, want) << PeerState{.tag = tag}.fmt();
    }
    auto p = co_await n.p2->read();
    EXPECT_EQ(p->ps.ping, 77u);  // no ps in the requests: kept
  });
}

// A node whose log cannot be written, or that is catching up, is not
// current: it answers Spare instead of Good, so the leader leaves it out of
// parties. A leader keeps answering Leader.
TEST(PingHandlerTest, NodeNotCurrentAnswersSpare) {
  struct Case {
    std::string name;
    PeerState::Tag tag;
    bool log_failed;
    LoadState load;
    PingState want;
  };
  const Case cases[] = {
      {"current", PeerState::Good, false, LoadState::DataLoaded, PingState::Good},
      {"log cannot be written", PeerState::Good, true, LoadState::DataLoaded, PingState::Spare},
      {"catching up", PeerState::Good, false, LoadState::DataLoading, PingState::Spare},
      {"leader", PeerState::Leader, true, LoadState::DataLoading, PingState::Leader},
  };
  for (const auto& c : cases) {
    test::run_async([&]() -> awaitable<void> {
      Node n;
      co_await n.add_peers();
      co_await set_state(n.f.h, c.tag, 1, 4);
      if (c.log_failed) note_log_failure(n.f.h, "Write operation failed, error: No space left on device");
      n.f.h.load_state->store(static_cast<uint8_t>(c.load));
      const auto request = ping_from(2, std::nullopt);
      const auto reply = co_await do_handle_ping(n.f.h, request);
      EXPECT_EQ(reply->state, c.want) << c.name;
    });
  }
  // A member whose running term's file broke stays out of parties until a
  // new term brings a new file; the 5 s hold alone would put it back into
  // parties it would fail, one after the other.
  for (const bool later_term : {false, true}) {
    test::run_async([&]() -> awaitable<void> {
      Node n;
      co_await n.add_peers();
      co_await set_state(n.f.h, PeerState::Good, 2, 4);
      break_term_file(n.f, 4);
      n.f.h.log_failed_at->store((Clock::now() - kLogFailureHold - 1s).time_since_epoch().count());
      if (later_term) co_await set_state(n.f.h, PeerState::Good, 2, 5);
      const auto reply = co_await do_handle_ping(n.f.h, ping_from(2, 2));
      EXPECT_EQ(reply->state, later_term ? PingState::Good : PingState::Spare) << later_term;
    });
  }
  // A refused record is no storage failure; an old failure has passed.
  SmFixture f;
  note_log_failure(f.h, "Sub-term 3 version 1 already exists. Last version is: 1");
  EXPECT_TRUE(log_writable(f.h));
  f.h.log_failed_at->store((Clock::now() - kLogFailureHold - 1s).time_since_epoch().count());
  EXPECT_TRUE(log_writable(f.h));
}

TEST(PingHandlerTest, RefusalsChangeNothing) {
  struct Case {
    std::string name;
    types::PingEventRequest request;
    std::string text;
  };
  types::PingEventRequest no_base = ping_from(2, 2);
  no_base.base.reset();
  types::PingEventRequest no_peer = ping_from(2, 2);
  no_peer.base->peer.reset();
  const Case cases[] = {
      {"no base", no_base, "invalid PingEventRequest"},
      {"no peer in base", no_peer, "no peer in request"},
      {"caller not configured", ping_from(9, 9), "no peer"},
  };
  for (const auto& c : cases) {
    test::run_async([&]() -> awaitable<void> {
      Node n;
      co_await n.add_peers();
      const auto reply = co_await do_handle_ping(n.f.h, c.request);
      EXPECT_FALSE(reply.has_value()) << c.name;
      if (!reply) {
        EXPECT_EQ(reply.error().code, 3) << c.name;
        EXPECT_EQ(reply.error().text, c.text) << c.name;
      }
      auto p = co_await n.p2->read();
      EXPECT_EQ(p->state, PingState::Good) << c.name;
    });
  }
}

// ---------------------------------------------------------------- statistics

TEST(UpdatedPsTest, Table) {
  struct Case {
    std::string name;
    types::Ps old;
    std::chrono::nanoseconds rtt, up;
    std::optional<float> load;
    types::Ps want;
  };
  const types::Ps start{.rank = 0, .ping = 100, .load = 7, .uptm = 0, .cntd = 9, .cerr = 4};
  const Case cases[] = {
      // ping 100 * 0.3 + (2000 us / 100) * 0.7 = 44; f = ln(7 + e) / ln(3 + e).
      {"smoothed, load unreadable", start, 2ms, 3s, std::nullopt,
       {.rank = 60, .ping = 44, .load = 7, .uptm = 3, .cntd = 9, .cerr = 0}},
      {"load equal to uptime: factor 1", start, 2ms, 7s, 7.0f,
       {.rank = 46, .ping = 44, .load = 7, .uptm = 7, .cntd = 9, .cerr = 0}},
      {"load capped at 1000, uptime at 65535", start, 2ms, 100000s, 5000.0f,
       {.rank = 30, .ping = 44, .load = 1000, .uptm = 65535, .cntd = 9, .cerr = 0}},
      {"rank capped at 65535", start, 10s, 0s, 1000.0f,
       {.rank = 65535, .ping = 70030, .load = 1000, .uptm = 0, .cntd = 9, .cerr = 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(updated_ps(c.old, c.rtt, c.up, c.load), c.want) << c.name;
}

// ---------------------------------------------------------------- replies

TEST(PingReplyTest, CountsAndLeaderReports) {
  test::run_async([&]() -> awaitable<void> {
    Node n;
    co_await n.add_peers();
    PingLoop loop(n.f.h);
    PingRound round;
    // Peer 3 names 2 as leader first; 2's own claim then wins.
    const auto from3 = reply_from(3, PingState::Good, 2, 4);
    const auto from2 = reply_from(2, PingState::Leader, 2, 5);
    const auto again3 = reply_from(3, PingState::Good, 2, 6);
    co_await loop.on_reply(n.p3, from3, 1ms, round);
    co_await loop.on_reply(n.p2, from2, 1ms, round);
    // A third report from 3 does not replace the leader's own.
    co_await loop.on_reply(n.p3, again3, 1ms, round);
    // Out of range: like Na, not counted as good.
    auto odd = reply_from(3, 7);
    odd.up = true;
    co_await loop.on_reply(n.p3, odd, 1ms, round);

    EXPECT_EQ(round.good, 3u);
    EXPECT_EQ(round.spare, 0u);  // Good replies that name a leader are not spare
    EXPECT_EQ(round.up, 1u);
    EXPECT_EQ(round.leaders.size(), 1u);
    EXPECT_EQ(round.leaders[node_id(2)], std::make_pair(PingState(PingState::Leader), uint64_t{5}));

    // The first good reply left Off for Spare, and measured.
    EXPECT_EQ(co_await own_tag(n.f.h), PeerState::Spare);
    EXPECT_EQ((co_await n.f.h.ping_stat->read())->run, 3u);
    EXPECT_GT((co_await n.p2->read())->ps.rank, 0u);
  });
}

// A peer's Spare answer holds in its record against its own pings (which
// carry no state) until it answers Good: the leader picks only Good peers.
TEST(PingReplyTest, SpareAnswerHoldsUntilAGoodOne) {
  test::run_async([&]() -> awaitable<void> {
    Node n;
    co_await n.add_peers();
    PingLoop loop(n.f.h);
    PingRound round;
    const auto spare = reply_from(2, PingState::Spare, 3);
    const auto good = reply_from(2, PingState::Good, 3);
    const auto ping = ping_from(2, 3);

    co_await loop.on_reply(n.p2, spare, 1ms, round);
    EXPECT_EQ((co_await n.p2->read())->state, PingState::Spare);
    (void)co_await do_handle_ping(n.f.h, ping);
    EXPECT_EQ((co_await n.p2->read())->state, PingState::Spare);

    co_await loop.on_reply(n.p2, good, 1ms, round);
    EXPECT_EQ((co_await n.p2->read())->state, PingState::Good);
    (void)co_await do_handle_ping(n.f.h, ping);
    EXPECT_EQ((co_await n.p2->read())->state, PingState::Good);
  });
}

TEST(PingReplyTest, SpareCounting) {
  struct Case {
    std::string name;
    types::PingEventResponse reply;
    uint64_t want_spare;
  };
  auto with_uptime = [](types::PingEventResponse r, uint32_t uptm) {
    r.ps->uptm = uptm;
    return r;
  };
  const Case cases[] = {
      {"Spare", reply_from(2, PingState::Spare), 1},
      {"Good, fresh, no leader", with_uptime(reply_from(2, PingState::Good), 30), 1},
      {"Good, up longer than the cold start", with_uptime(reply_from(2, PingState::Good), 31), 0},
      {"Good with a leader", reply_from(2, PingState::Good, 3), 0},
      {"Leader", reply_from(2, PingState::Leader, 2), 0},
  };
  for (const auto& c : cases) {
    test::run_async([&]() -> awaitable<void> {
      Node n;
      co_await n.add_peers();
      PingLoop loop(n.f.h);  // default cold_start_sec 30
      PingRound round;
      co_await loop.on_reply(n.p2, c.reply, 1ms, round);
      EXPECT_EQ(round.spare, c.want_spare) << c.name;
      EXPECT_EQ(round.spare_peers, c.want_spare ? std::set{node_id(2)} : std::set<types::PeerUuid>{}) << c.name;
    });
  }
}

// A leader paused past the time-outs comes back to peers that dropped it
// and failed to elect another (every vote still bound to it). A peer that
// answers Good without a leader counts as starting (Spare) while its
// reported uptime is within the cold start; were that uptime never filled
// in, every such peer would count as starting for good, most of them would
// hold each node back from following the leader that answers again, and
// since that leader reports itself, nobody would stand either: a fault run
// of four nodes ended so, three of them without a leader for minutes.
TEST(PingAfterCycleTest, LeaderlessPeersPastTheirWarmUpDoNotHoldBackTheLeader) {
  test::run_async([&]() -> awaitable<void> {
    Node n;
    co_await n.add_peers();
    auto p4 = co_await n.f.add_peer(4, PingState::Good);
    co_await set_state(n.f.h, PeerState::Good, 0, 17);
    PingLoop loop(n.f.h);
    loop.start = Clock::now() - 40s;  // up for 40 s: past the 30 s cold start

    // What a node like the others answers: measured once, then asked.
    PingRound first;
    co_await loop.on_reply(n.p2, reply_from(2, PingState::Good), 1ms, first);
    auto answered = co_await do_handle_ping(n.f.h, ping_from(3, {}));
    EXPECT_TRUE(answered && answered->ps);
    if (!answered || !answered->ps) co_return;
    EXPECT_GE(answered->ps->uptm, 40u);

    // Two leaderless peers answering so, and the leader of the node's term.
    PingRound round;
    auto as_from = [&](uint64_t peer) {
      auto r = *answered;
      r.base->peer = node_id(peer);
      return r;
    };
    co_await loop.on_reply(n.p3, as_from(3), 1ms, round);
    co_await loop.on_reply(p4, as_from(4), 1ms, round);
    co_await loop.on_reply(n.p2, reply_from(2, PingState::Leader, 2, 17), 1ms, round);
    EXPECT_EQ(round.spare, 0u);
    n.f.h.cycle_counter->store(5);
    co_await loop.after_cycle(round, 3, false);
    auto node = co_await n.f.h.node_state->read();
    EXPECT_EQ(node->leader.shared(), n.p2);
    EXPECT_EQ(node->term, 17u);
  });
}

// A cold start is seen once every peer has answered as starting, also when
// no single round had all of them (on a busy machine one ping of each
// round came back late); never after the warm-up, never while a peer has
// not answered so at all.
TEST(PingLoopTest, ColdStartFromSpareAnswersOfSeveralRounds) {
  const types::PeerUuid a = node_id(2), b = node_id(3), c = node_id(4);
  auto round_of = [](std::set<types::PeerUuid> ids) {
    PingRound r;
    r.spare = ids.size();
    r.spare_peers = std::move(ids);
    return r;
  };
  test::run_async([&]() -> awaitable<void> {
    Node n;
    PingLoop loop(n.f.h);  // default cold_start_sec 30
    EXPECT_FALSE(loop.note_spare_answers(round_of({a, b}), 3));
    EXPECT_FALSE(loop.note_spare_answers(round_of({a, b}), 3)) << "peer 4 has not answered as starting";
    EXPECT_TRUE(loop.note_spare_answers(round_of({b, c}), 3));
    EXPECT_TRUE(loop.note_spare_answers(round_of({}), 3)) << "seen once, it holds through the warm-up";
    loop.start -= std::chrono::seconds(31);
    EXPECT_FALSE(loop.note_spare_answers(round_of({a, b, c}), 3)) << "past the warm-up";

    PingLoop late(n.f.h);
    late.start -= std::chrono::seconds(31);
    EXPECT_FALSE(late.note_spare_answers(round_of({a, b, c}), 3));
    co_return;
  });
}

TEST(PingReplyTest, CollisionReaction) {
  struct Case {
    std::string name;
    PeerState::Tag own;
    bool spare_flag;
    bool follows_peer;  // false: this node leads itself
    PeerState::Tag want;
    std::optional<uint8_t> want_eligible;  // a new state change, caused by peer 3
  };
  const Case cases[] = {
      {"Good follows another node", PeerState::Good, false, true, PeerState::Collision, 1},
      {"GoodCandidate", PeerState::GoodCandidate, false, true, PeerState::Collision, 1},
      {"Spare keeps its flag", PeerState::Spare, true, true, PeerState::Collision, 1},
      {"Spare without flag", PeerState::Spare, false, true, PeerState::Collision, 0},
      {"Off: tag only", PeerState::Off, false, true, PeerState::Collision, std::nullopt},
      {"Leader does not react", PeerState::Leader, false, true, PeerState::Leader, std::nullopt},
      {"a node leading itself does not react", PeerState::Good, false, false, PeerState::Good, std::nullopt},
  };
  for (const auto& c : cases) {
    test::run_async([&]() -> awaitable<void> {
      Node n;
      co_await n.add_peers();
      co_await set_state(n.f.h, c.own, c.follows_peer ? 2 : 1, 4);
      { (co_await n.f.h.node_state->write())->state.state.eligible = c.spare_flag; }
      PingLoop loop(n.f.h);
      PingRound round;
      const auto collision = reply_from(3, PingState::Collision);
    co_await loop.on_reply(n.p3, collision, 1ms, round);
      auto node = co_await n.f.h.node_state->read();
      EXPECT_EQ(node->state.state.tag, c.want) << c.name;
      if (c.want_eligible) {
        EXPECT_EQ(node->state.cause, node_id(3)) << c.name;
        EXPECT_EQ(node->state.term, 4u) << c.name;
        EXPECT_EQ(node->state.eligible, *c.want_eligible) << c.name;
      } else {
        EXPECT_FALSE(node->state.cause.has_value()) << c.name;
      }
      EXPECT_EQ(round.good, 1u) << c.name;
    });
  }
}

TEST(PingReplyTest, CollisionWithoutTermIsIgnored) {
  test::run_async([&]() -> awaitable<void> {
    Node n;
    co_await n.add_peers();
    co_await set_state(n.f.h, PeerState::Good, 2, 0);
    PingLoop loop(n.f.h);
    PingRound round;
    const auto collision = reply_from(3, PingState::Collision);
    co_await loop.on_reply(n.p3, collision, 1ms, round);
    EXPECT_EQ(co_await own_tag(n.f.h), PeerState::Good);
  });
}

// ---------------------------------------------------------------- failures

TEST(PingFailureTest, PeerSwitchedOffAfterItsFailuresExceedTheLimit) {
  test::run_async([&]() -> awaitable<void> {
    Node n;
    co_await n.add_peers();
    { (co_await n.f.h.cfg->write())->ping_err_cnt_off = 1; }
    PingLoop loop(n.f.h);

    // 1st: the suffix already, but the peer stays.
    co_await loop.on_failure(n.p2, "refused", 1000);
    EXPECT_EQ((co_await n.p2->read())->state, PingState::Good);
    EXPECT_TRUE(n.f.log.contains("[sm:n1] doing ping to [00..000002:10.0.0.2:7421] error:  (switched off) refused, "
                                 "timeout: 1000"));
    EXPECT_FALSE(n.f.log.contains("cleared ["));

    // 2nd: switched off, channels cleared.
    co_await loop.on_failure(n.p2, "refused", 1000);
    EXPECT_EQ((co_await n.p2->read())->state, PingState::Na);
    EXPECT_TRUE(n.f.log.contains("warning [sm:n1] cleared [0] connections"));

    // 3rd: already off, only logged.
    n.f.log.clear();
    co_await loop.on_failure(n.p2, "refused", 1000);
    EXPECT_FALSE(n.f.log.contains("cleared ["));
    EXPECT_EQ((co_await n.p2->read())->ps.cerr, 3u);
  });
}

TEST(PingFailureTest, LeaderLostOnlyFromTheThirdFailureOutsideTheColdWindow) {
  struct Case {
    std::string name;
    bool cold;
    int failures;
    bool want_lost;
  };
  const Case cases[] = {
      {"two failures", false, 2, false},
      {"three failures", false, 3, true},
      {"three failures while cold", true, 3, false},
  };
  for (const auto& c : cases) {
    test::run_async([&]() -> awaitable<void> {
      Node n;
      co_await n.add_peers();
      co_await set_state(n.f.h, PeerState::Good, 2, 4);
      PingLoop loop(n.f.h);
      loop.cfg.cold_start_sec = 30;
      if (!c.cold) loop.start = Clock::now() - 31s;
      for (int i = 0; i < c.failures; ++i) co_await loop.on_failure(n.p2, "refused", 100);

      const bool lost = !(co_await n.f.h.node_state->read())->leader.is_set();
      EXPECT_EQ(lost, c.want_lost) << c.name;
      const auto signals = co_await take_signals(n.term_rx);
      EXPECT_EQ(elections(signals), c.want_lost ? 1 : 0) << c.name;
    });
  }
}

TEST(PingFailureTest, FailureOfAnotherPeerLeavesTheLeader) {
  test::run_async([&]() -> awaitable<void> {
    Node n;
    co_await n.add_peers();
    co_await set_state(n.f.h, PeerState::Good, 2, 4);
    PingLoop loop(n.f.h);
    loop.start = Clock::now() - 1h;
    for (int i = 0; i < 4; ++i) co_await loop.on_failure(n.p3, "refused", 100);
    EXPECT_TRUE((co_await n.f.h.node_state->read())->leader.is_shared());
  });
}

// ---------------------------------------------------------------- after a round

// A node without a leader after a round: whether it becomes a voter (Spare
// to Good) and whether it asks for an election (stands).
TEST(PingAfterCycleTest, WithoutALeaderWhoVotesAndWhoStands) {
  struct Case {
    std::string name;
    bool cold_start;        // this round is within the warm-up, every peer fresh
    bool cold_started;      // an earlier round was
    uint64_t follows = 0;   // own leader cell: 0 none, else that peer
    bool joined = false;    // RUN_COUNTER set: the node has adopted a term
    uint64_t good = 2;      // peers answering (of 2)
    bool leader_reported = false;
    PeerState::Tag tag;     // own state afterwards (Spare before)
    int elections;
  };
  const std::vector<Case> cases = {
      {"cold start", true, false, 0, false, 2, false, PeerState::Good, 1},
      {"warm-up over, most peers answer, none reports a leader: votes only", false, false, 0, false, 2, false,
       PeerState::Good, 0},
      {"warm-up over, one peer of two answers", false, false, 0, false, 1, false, PeerState::Spare, 0},
      {"follows a leader already", false, false, 2, false, 2, false, PeerState::Spare, 0},
      {"cold start seen before: stands until a leader is known", false, true, 0, false, 2, false, PeerState::Good,
       1},
      {"cold start seen before, a peer reports a leader", false, true, 0, false, 2, true, PeerState::Spare, 0},
      {"cold start seen before, joined a term since", false, true, 0, true, 2, false, PeerState::Good, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::run_async([&]() -> awaitable<void> {
      Node n;
      co_await n.add_peers();
      co_await set_state(n.f.h, PeerState::Spare, c.follows);
      if (c.joined) run_counter(n.f.h)->store(1);
      PingLoop loop(n.f.h);
      loop.cycle = 20;  // past the first rounds
      loop.cold_started = c.cold_started;
      PingRound round{.good = c.good, .spare = c.good, .up = 0, .voters = 0, .leaders = {}};
      // A follower's report with a state no node adopts.
      if (c.leader_reported) round.leaders[node_id(3)] = {PingState::Spare, 9};
      co_await loop.after_cycle(round, 2, c.cold_start);
      EXPECT_EQ(static_cast<int>(co_await own_tag(n.f.h)), static_cast<int>(c.tag));
      EXPECT_EQ(elections(co_await take_signals(n.term_rx)), c.elections);
      EXPECT_EQ(n.f.log.contains("info [n1] cluster cold start detected"), c.cold_start);
    });
  }
}

TEST(PingAfterCycleTest, AdoptsTheReportedLeader) {
  test::run_async([&]() -> awaitable<void> {
    Node n;
    co_await n.add_peers();
    PingLoop loop(n.f.h);
    n.f.h.cycle_counter->store(5);  // not the second round: only a newer term is adopted
    PingRound round;
    round.leaders[node_id(2)] = {PingState::Leader, 6};
    co_await loop.after_cycle(round, 2, false);

    auto node = co_await n.f.h.node_state->read();
    EXPECT_EQ(node->state.state.tag, PeerState::Good);
    EXPECT_EQ(node->term, 6u);
    EXPECT_EQ(node->leader.shared(), n.p2);
    EXPECT_EQ(n.f.h.max_term->load(), 6u);
    EXPECT_EQ(n.f.h.subterm_counter->load(), 1u);
    EXPECT_TRUE(n.f.log.contains("[p:] node set ON after restart/refresh, leader: 00..000002 on term 6"));
  });
}

// A leader paused past the time-outs missed the next term's confirmation:
// the first peer it hears in a newer term ends its leadership, and the end
// of the round follows the new leader.
TEST(PingReplyTest, LeaderHearingANewerTermStepsDown) {
  struct Case {
    std::string name;
    PeerState::Tag tag;  // with this node as its own leader, term 4
    types::PingEventResponse reply;
    bool still_leads;
  };
  const Case cases[] = {
      {"the new leader's own answer", PeerState::Leader, reply_from(2, PingState::Leader, 2, 5), false},
      {"a follower of the new leader", PeerState::Leader, reply_from(3, PingState::Good, 2, 5), false},
      {"a candidate that led", PeerState::GoodCandidate, reply_from(2, PingState::Leader, 2, 5), false},
      {"a follower in its own term", PeerState::Leader, reply_from(3, PingState::Good, 1, 4), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::run_async([&]() -> awaitable<void> {
      Node n;
      co_await n.add_peers();
      co_await set_state(n.f.h, c.tag, 1, 4);
      PingLoop loop(n.f.h);
      n.f.h.cycle_counter->store(5);
      PingRound round;
      co_await loop.on_reply(c.reply.base->peer->lo == 2 ? n.p2 : n.p3, c.reply, 1ms, round);
      {
        auto node = co_await n.f.h.node_state->read();
        EXPECT_EQ(node->leader.tag() == PeerId::Tag::Own, c.still_leads);
        EXPECT_EQ(node->state.state.tag == PeerState::Leader, c.still_leads && c.tag == PeerState::Leader);
      }
      if (c.still_leads || c.tag != PeerState::Leader) co_return;
      co_await loop.after_cycle(round, 2, false);
      auto node = co_await n.f.h.node_state->read();
      EXPECT_EQ(node->state.state.tag, PeerState::Good);
      EXPECT_EQ(node->term, 5u);
      EXPECT_EQ(node->leader.shared(), n.p2);
    });
  }
}

// A follower whose leader answers its pings but no longer leads its term
// (the leader took a newer term, or never took this one: a winner whose
// confirmation reached some nodes and then failed, or that restarted right
// after it) would follow it for good: no ping fails, so the leader is never
// declared lost, and a node that follows someone adopts nobody. A newer
// term drops the leader at once; an older one, or a term it no longer leads,
// once that has lasted past the time a winner takes to confirm its win.
TEST(PingReplyTest, AFollowerWhoseLeaderNoLongerLeadsItsTermDropsIt) {
  struct Case {
    std::string name;
    types::PingEventResponse reply;  // this node follows node 2 in term 4
    bool dropped_at_once;
    bool dropped_later;
  };
  const Case cases[] = {
      {"the leader follows another node in a newer term", reply_from(2, PingState::Good, 3, 5), true, true},
      {"the leader leads a newer term", reply_from(2, PingState::Leader, 2, 5), true, true},
      {"the leader is in an older term", reply_from(2, PingState::Good, 1, 3), false, true},
      {"the leader names nobody in this term", reply_from(2, PingState::Good, {}, 4), false, true},
      {"the leader leads this term", reply_from(2, PingState::Leader, 2, 4), false, false},
      {"the leader leads this term and is catching up", reply_from(2, PingState::Spare, 2, 4), false, false},
      {"another peer in a newer term", reply_from(3, PingState::Good, 3, 5), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::run_async([&]() -> awaitable<void> {
      Node n;
      co_await n.add_peers();
      { (co_await n.f.h.cfg->write())->tcp_timeout_ms = 10; }
      co_await set_state(n.f.h, PeerState::Good, 2, 4);
      run_counter(n.f.h)->store(1);
      PingLoop loop(n.f.h);
      n.f.h.cycle_counter->store(5);
      const SharedPeer& from = c.reply.base->peer->lo == 2 ? n.p2 : n.p3;
      auto follows_2 = [&]() -> awaitable<bool> {
        auto node = co_await n.f.h.node_state->read();
        co_return node->leader.shared() == n.p2;
      };
      PingRound first;
      co_await loop.on_reply(from, c.reply, 1ms, first);
      EXPECT_EQ(!co_await follows_2(), c.dropped_at_once);
      // Answered the same way past the grace (five time-outs here).
      co_await qz::test::sleep_for(80ms);
      PingRound later;
      co_await loop.on_reply(from, c.reply, 1ms, later);
      EXPECT_EQ(!co_await follows_2(), c.dropped_later);
      if (!c.dropped_later) co_return;
      // The end of the round follows the leader the newer term is reported
      // with, or asks for an election.
      later.voters = 2;
      co_await loop.after_cycle(later, 2, false);
      const auto signals = co_await take_signals(n.term_rx);
      auto node = co_await n.f.h.node_state->read();
      if (c.reply.term == 5) {
        EXPECT_EQ(node->leader.shared(), c.reply.leader == node_id(2) ? n.p2 : n.p3);
        EXPECT_EQ(node->term, 5u);
      } else {
        EXPECT_FALSE(node->leader.is_set());
        EXPECT_GE(elections(signals), 1);
      }
    });
  }
}

// The leader's answers of the grace are looked at together: one answer as
// the leader of this node's term starts the wait again.
TEST(PingReplyTest, ALeaderThatTakesUpItsTermAgainIsKept) {
  test::run_async([&]() -> awaitable<void> {
    Node n;
    co_await n.add_peers();
    { (co_await n.f.h.cfg->write())->tcp_timeout_ms = 10; }
    co_await set_state(n.f.h, PeerState::Good, 2, 4);
    PingLoop loop(n.f.h);
    PingRound round;
    co_await loop.on_reply(n.p2, reply_from(2, PingState::Good, 1, 3), 1ms, round);
    co_await qz::test::sleep_for(80ms);
    co_await loop.on_reply(n.p2, reply_from(2, PingState::Leader, 2, 4), 1ms, round);
    co_await loop.on_reply(n.p2, reply_from(2, PingState::Good, 1, 3), 1ms, round);
    auto node = co_await n.f.h.node_state->read();
    EXPECT_EQ(node->leader.shared(), n.p2);
  });
}

TEST(PingAfterCycleTest, AdoptionConditions) {
  struct Case {
    std::string name;
    PingState reported;
    uint64_t leader;  // 1: this node
    uint64_t term;
    uint64_t spare;
    uint32_t cycle_counter;
    bool want;  // the node follows a leader afterwards and is no longer Spare
    PeerState::Tag own = PeerState::Good;
    uint64_t follows = 0;  // the peer the node follows before the round; 0: none
    uint64_t won = 0;      // the term of the node's own won election being confirmed; 0: none
  };
  const Case cases[] = {
      {"Spare report of a peer", PingState::Spare, 2, 6, 0, 5, false},
      {"Spare report naming this node", PingState::Spare, 1, 6, 0, 5, true},
      {"not newer, not the second round", PingState::Good, 2, 4, 0, 5, false},
      {"not newer, later round, the leader's own answer", PingState::Leader, 2, 4, 0, 5, true},
      {"not newer, second round", PingState::Leader, 2, 4, 0, 1, true},
      // A leader is never paired with a term it was not reported for: the
      // node would tell every peer that node 2 leads term 4.
      {"older, second round", PingState::Leader, 2, 3, 0, 1, false},
      {"older, second round, a follower's report", PingState::Good, 2, 3, 0, 1, false},
      {"most replies spare", PingState::Leader, 2, 6, 2, 5, false},
      {"unknown peer", PingState::Leader, 9, 6, 0, 5, false},
      {"not newer, later round, not joined since the start", PingState::Leader, 2, 4, 0, 5, true, PeerState::Spare},
      {"older, later round, not joined since the start", PingState::Leader, 2, 3, 0, 5, false, PeerState::Spare},
      {"Spare, already following the reported leader", PingState::Leader, 2, 4, 0, 5, true, PeerState::Spare, 2},
      {"Spare, following another leader", PingState::Leader, 2, 4, 0, 5, false, PeerState::Spare, 3},
      {"Spare, following the leader, which answers itself; most replies spare", PingState::Leader, 2, 4, 2, 5, true,
       PeerState::Spare, 2},
      {"Spare, following the leader, named by others only; most replies spare", PingState::Good, 2, 4, 2, 5, false,
       PeerState::Spare, 2},
      {"Spare, following the leader, which answers a newer term; most replies spare", PingState::Leader, 2, 6, 2, 5,
       false, PeerState::Spare, 2},
      {"Spare, not following; most replies spare", PingState::Leader, 2, 4, 2, 5, false, PeerState::Spare},
      {"own election to term 7 won: no leader of term 6", PingState::Leader, 2, 6, 0, 5, false, PeerState::GoodCandidate,
       0, 7},
      {"own election to term 7 won: a leader of term 8", PingState::Leader, 2, 8, 0, 5, true, PeerState::GoodCandidate,
       0, 7},
  };
  for (const auto& c : cases) {
    test::run_async([&]() -> awaitable<void> {
      Node n;
      co_await n.add_peers();
      {
        auto node = co_await n.f.h.node_state->write();
        node->term = 4;
        node->state.state.tag = c.own;
        if (c.follows != 0) node->leader = PeerId::from_shared(c.follows == 2 ? n.p2 : n.p3);
        if (c.won != 0) node->vote = Vote{.term = c.won, .candidate = node->id, .time = Clock::now(), .settled = true};
      }
      // This node won the reported term: its log file of the term names it.
      if (c.leader == 1) n.f.open_term(c.term);
      PingLoop loop(n.f.h);
      n.f.h.cycle_counter->store(c.cycle_counter);
      PingRound round;
      round.spare = c.spare;
      round.leaders[node_id(c.leader)] = {c.reported, c.term};
      co_await loop.after_cycle(round, 2, false);
      auto node = co_await n.f.h.node_state->read();
      EXPECT_EQ(node->leader.is_set() && node->state.state.tag != PeerState::Spare, c.want) << c.name;
    });
  }
}

TEST(PingAfterCycleTest, SelfAdoptionKeepsTheLoadedSubtermCounter) {
  struct Case {
    std::string name;
    uint64_t loaded_max_term;
    uint32_t loaded_counter;
    uint64_t reported_term;
    uint64_t want_max_term;
    uint32_t want_counter;
  };
  const Case cases[] = {
      {"same term as loaded: counter kept", 6, 17, 6, 6, 17},
      {"older term reported: nothing lowered", 8, 17, 6, 8, 17},
      {"newer term: counter starts again", 5, 17, 6, 6, 1},
      {"nothing loaded", 0, 0, 6, 6, 1},
  };
  for (const auto& c : cases) {
    test::run_async([&]() -> awaitable<void> {
      Node n;
      co_await n.add_peers();
      n.f.h.max_term->store(c.loaded_max_term);
      n.f.h.subterm_counter->store(c.loaded_counter);
      n.f.open_term(c.reported_term);  // won by this node
      PingLoop loop(n.f.h);
      n.f.h.cycle_counter->store(1);
      PingRound round;
      round.leaders[node_id(1)] = {PingState::Good, c.reported_term};
      co_await loop.after_cycle(round, 2, false);

      auto node = co_await n.f.h.node_state->read();
      EXPECT_EQ(node->state.state.tag, PeerState::Leader) << c.name;
      EXPECT_EQ(node->leader.tag(), PeerId::Tag::Own) << c.name;
      EXPECT_EQ(node->term, c.reported_term) << c.name;
      EXPECT_EQ(n.f.h.max_term->load(), c.want_max_term) << c.name;
      EXPECT_EQ(n.f.h.subterm_counter->load(), c.want_counter) << c.name;
    });
  }
}

// A node leads only a term it won. A deposed leader of term 5 that hears
// "term 6, leader = you" (a peer paired it with a term it never won) would
// otherwise take itself as leader of 6 with sub-term counter 1 and hand out
// the keys of 6 that the real winner hands out too.
TEST(PingAfterCycleTest, TakesItselfAsLeaderOnlyOfATermItWon) {
  struct Case {
    std::string name;
    bool vote_file_names_it;  // qz.vote: voted in 6 for itself
    bool voted_for_another;   // qz.vote: voted in 6 for node 3
    uint64_t file_leader;     // the log file of term 6 names this node (1), another (3), or none (0)
    bool leads;
  };
  const Case cases[] = {
      {"no proof: it never stood for 6", false, false, 0, false},
      {"it voted for another candidate of 6", false, true, 0, false},
      {"it stood for 6, but its file of 6 names another leader", true, false, 3, false},
      {"its vote file names it the candidate of 6", true, false, 0, true},
      {"its log file of 6 names it leader", false, true, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::run_async([&]() -> awaitable<void> {
      Node n;
      co_await n.add_peers();
      co_await set_state(n.f.h, PeerState::Good, 0, 5);  // led 5, stepped down on hearing 6
      if (c.vote_file_names_it || c.voted_for_another) {
        const VoteRecord r{.term = 5, .voted_term = 6, .candidate = c.vote_file_names_it ? node_id(1) : node_id(3)};
        EXPECT_TRUE(write_vote_file(n.f.dir.path(), r));
      }
      if (c.file_leader != 0) {
        auto f = create_wal_file(n.f.h.store->env, node_id(c.file_leader).fmt(), 6, "test");
        EXPECT_TRUE(f);
        if (f) n.f.h.wal_files->put(*f);
      }
      PingLoop loop(n.f.h);
      n.f.h.cycle_counter->store(5);
      PingRound round;
      round.leaders[node_id(1)] = {PingState::Good, 6};
      co_await loop.after_cycle(round, 2, false);
      auto node = co_await n.f.h.node_state->read();
      EXPECT_EQ(node->leader.tag() == PeerId::Tag::Own, c.leads);
      EXPECT_EQ(node->state.state.tag == PeerState::Leader, c.leads);
    });
  }
}

// Calls `on` with each message the logger writes, on the writing thread.
class TapSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit TapSink(std::function<void(const std::string&)> on) : on_(std::move(on)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    on_(std::string(msg.payload.data(), msg.payload.size()));
  }
  void flush_() override {}

 private:
  std::function<void(const std::string&)> on_;
};

// The round decides from the state it read and then waits for the write
// lock; the state can move on meanwhile (a confirmation of a newer term
// came). A node restarted after it won term 6 hears "leader of 6 = you"
// and, right then, the confirmation of term 7 for node 2: it follows node
// 2 in term 7 and must not take itself as leader on top of that, which
// made it "leader of term 7" beside the real winner, handing out its keys.
TEST(PingAfterCycleTest, AStateThatMovedOnWhileTheRoundWaitedIsNotOverwritten) {
  test::run_async([&]() -> awaitable<void> {
    Node n;
    co_await n.add_peers();
    co_await set_state(n.f.h, PeerState::Spare, 0, 5);
    EXPECT_TRUE(write_vote_file(n.f.dir.path(), VoteRecord{.term = 5, .voted_term = 6, .candidate = node_id(1)}));
    bool moved = false;
    auto tap = std::make_shared<TapSink>([&n, &moved](const std::string& text) {
      if (moved || text.find("AS leader") == std::string::npos) return;
      // What the confirmation handler does, between the round's decision
      // and its write (the round holds no lock here).
      auto w = n.f.h.node_state->try_write();
      ASSERT_TRUE(w);
      (*w)->term = 7;
      (*w)->leader = PeerId::from_shared(n.p2);
      (*w)->state.state = PeerState{.tag = PeerState::Good, .eligible = false, .since = Clock::now()};
      moved = true;
    });
    n.f.h.log->sinks().push_back(tap);
    PingLoop loop(n.f.h);
    n.f.h.cycle_counter->store(5);
    PingRound round;
    round.leaders[node_id(1)] = {PingState::Good, 6};
    co_await loop.after_cycle(round, 2, false);
    n.f.h.log->sinks().pop_back();
    EXPECT_TRUE(moved) << "the round did not take itself as leader of 6";
    auto node = co_await n.f.h.node_state->read();
    EXPECT_EQ(node->term, 7u);
    EXPECT_NE(node->state.state.tag, PeerState::Leader) << "leader of a term another node won";
    EXPECT_NE(node->leader.tag(), PeerId::Tag::Own);
  });
}

// A leader whose running term's file broke can take no write of the
// cluster: every check-in would fail with the flush error until someone
// restarts it. It stops leading at once and asks for a new term (a new
// file); its followers' reports do not make it leader of that term again.
TEST(PingAfterCycleTest, ALeaderWhoseTermFileBrokeStepsDownAndAsksForANewTerm) {
  for (const bool broken : {false, true}) {
    SCOPED_TRACE(broken);
    test::run_async([&]() -> awaitable<void> {
      Node n;
      co_await n.add_peers();
      co_await set_state(n.f.h, PeerState::Leader, 1, 4);
      run_counter(n.f.h)->store(1);
      if (broken) {
        break_term_file(n.f, 4);
      } else {
        n.f.open_term(4);
      }
      PingLoop loop(n.f.h);
      n.f.h.cycle_counter->store(5);
      PingRound round{.good = 2, .spare = 0, .up = 2, .voters = 2, .leaders = {}};
      round.leaders[node_id(1)] = {PingState::Good, 4};  // the followers still name it
      co_await loop.after_cycle(round, 2, false);
      {
        auto node = co_await n.f.h.node_state->read();
        EXPECT_EQ(node->leader.tag() == PeerId::Tag::Own, !broken);
        EXPECT_EQ(node->state.state.tag, broken ? PeerState::Good : PeerState::Leader);
      }
      EXPECT_EQ(elections(co_await take_signals(n.term_rx)) > 0, broken);
    });
  }
}

TEST(PingAfterCycleTest, VoteExpiresAfterTenTimeoutsWithoutWrapping) {
  struct Case {
    std::string name;
    uint16_t tcp_timeout_ms;
    std::chrono::milliseconds age;
    bool want_kept;
  };
  const Case cases[] = {
      {"100 ms: 1 s limit, younger", 100, 500ms, true},
      {"100 ms: 1 s limit, older", 100, 1500ms, false},
      {"0 stands for 1000 ms: 10 s limit", 0, 5s, true},
      // 10 x 10000 = 100000 ms; a 16-bit limit would wrap to 34464 ms.
      {"10000 ms: 100 s limit", 10000, 50s, true},
  };
  for (const auto& c : cases) {
    test::run_async([&]() -> awaitable<void> {
      Node n;
      co_await n.add_peers();
      { (co_await n.f.h.cfg->write())->tcp_timeout_ms = c.tcp_timeout_ms; }
      const Vote vote{.term = 3, .candidate = node_id(2), .time = Clock::now() - c.age};
      { (co_await n.f.h.node_state->write())->vote = vote; }
      PingLoop loop(n.f.h);
      const PingRound round;
      co_await loop.after_cycle(round, 2, false);
      EXPECT_EQ((co_await n.f.h.node_state->read())->vote.has_value(), c.want_kept) << c.name;
      // A candidate's vote for itself, however old, belongs to its election.
      const Vote own{.term = 4, .candidate = node_id(1), .time = Clock::now() - c.age - 100s, .settled = true};
      { (co_await n.f.h.node_state->write())->vote = own; }
      co_await loop.after_cycle(round, 2, false);
      EXPECT_TRUE((co_await n.f.h.node_state->read())->vote.has_value()) << c.name;
    });
  }
}

TEST(PingAfterCycleTest, CycleCounterWrapsAndCatchUpIsRequested) {
  test::run_async([&]() -> awaitable<void> {
    Node n;
    co_await n.add_peers();
    co_await set_state(n.f.h, PeerState::Good, 2, 6);
    n.f.h.load_state->store(static_cast<uint8_t>(LoadState::WalFilesLoaded));
    n.f.h.cycle_counter->store(65535);
    PingLoop loop(n.f.h);
    PingRound round;
    round.leaders[node_id(2)] = {PingState::Leader, 6};
    co_await loop.after_cycle(round, 2, false);
    EXPECT_EQ(n.f.h.cycle_counter->load(), 32768u);
    const auto signals = co_await take_signals(n.term_rx);
    EXPECT_EQ(signals.size(), 1u);
    if (!signals.empty()) {
      EXPECT_TRUE(std::holds_alternative<TermSignal::PullHistory>(signals[0].signal));
    }
  });
}

TEST(PingAfterCycleTest, FreshStartAndLateElection) {
  test::run_async([&]() -> awaitable<void> {
    Node n;
    co_await n.add_peers();
    co_await set_state(n.f.h, PeerState::Spare);
    PingLoop loop(n.f.h);
    loop.cfg.ping_err_cnt_off = 1;
    loop.cycle = 1;
    run_counter(n.f.h)->store(1);
    n.f.h.cycle_counter->store(10);  // old >= n: the late election goes on directly
    const PingRound round{.good = 2, .spare = 0, .up = 2, .voters = 2, .leaders = {}};
    co_await loop.after_cycle(round, 2, false);
    EXPECT_EQ(co_await own_tag(n.f.h), PeerState::Good);
    EXPECT_TRUE(n.f.log.contains("node set ON after restart/refresh, No leader, no term"));
    EXPECT_EQ(elections(co_await take_signals(n.term_rx)), 1);
    EXPECT_TRUE(n.f.log.contains("info [p:n1] all pinged, but no cluster leader detected and set"));
  });
}

// A node that has led or followed a term, with no leader now: whether it
// asks for an election. Peers restarted since the last leader answer Good
// without being up (they have joined no term since their start, and ask
// for no election of their own): they vote, so they count, or two of four
// nodes killed at once would leave the cluster without a leader for good.
TEST(PingAfterCycleTest, LateElectionCountsThePeersThatVote) {
  struct Case {
    std::string name;
    PingRound round;
    bool elects;
    std::size_t peers = 3;
  };
  const std::vector<Case> cases{
      {"most peers up", {.good = 3, .spare = 0, .up = 2, .voters = 3, .leaders = {}}, true},
      // Three nodes whose leader is gone: with this node, two of three. (A
      // first election lost to a split vote was never asked for again.)
      {"three nodes, the other peer up", {.good = 1, .spare = 0, .up = 1, .voters = 1, .leaders = {}}, true, 2},
      {"three nodes, no peer up", {.good = 0, .spare = 0, .up = 0, .voters = 0, .leaders = {}}, false, 2},
      {"one peer up, two restarted", {.good = 3, .spare = 2, .up = 1, .voters = 3, .leaders = {}}, true},
      {"one peer up, two Spare", {.good = 3, .spare = 2, .up = 1, .voters = 1, .leaders = {}}, false},
      {"only one peer answers", {.good = 1, .spare = 0, .up = 1, .voters = 1, .leaders = {}}, false},
  };
  for (const auto& c : cases) {
    test::run_async([&]() -> awaitable<void> {
      Node n;
      co_await n.add_peers();
      co_await set_state(n.f.h, PeerState::Good, 0, 6);
      PingLoop loop(n.f.h);
      loop.cycle = 100;
      run_counter(n.f.h)->store(1);
      n.f.h.cycle_counter->store(10);  // old >= n: the late election goes on directly
      co_await loop.after_cycle(c.round, c.peers, false);
      EXPECT_EQ(elections(co_await take_signals(n.term_rx)), c.elects ? 1 : 0) << c.name;
    });
  }
}

// ---------------------------------------------------------------- waiting

TEST(PingLoopTest, ClosedConfigurationChannelEndsTheWait) {
  test::run_async([&]() -> awaitable<void> {
    Node n;
    { (co_await n.f.h.cfg->write())->uuid.clear(); }  // incomplete
    auto [tx, rx] = make_channel<ConfigApplied>(1);
    { auto gone = std::move(tx); }
    PingLoop loop(n.f.h);
    loop.cfg.cold_start_sec = 99;
    co_await loop.wait_for_config(rx);
    EXPECT_TRUE(n.f.log.contains("error [smp:] init spawn_ping_all break as no sender for configure"));
    EXPECT_EQ(loop.cfg, SmCfg{});  // the defaults, unchanged
  });
}

TEST(PingLoopTest, WaitsForTheBindThenTakesTheSettings) {
  test::run_async([&]() -> awaitable<void> {
    Node n;
    auto [tx, rx] = make_channel<ConfigApplied>(1);
    PingLoop loop(n.f.h);
    auto bind_later = [](SmHandle h) -> awaitable<void> {
      co_await qz::test::sleep_for(150ms);
      (co_await h.node_state->write())->bound_addr = boost::asio::ip::make_address("127.0.0.1");
    };
    auto executor = co_await boost::asio::this_coro::executor;
    qz::spawn(executor, bind_later(n.f.h));
    co_await loop.wait_for_config(rx);
    EXPECT_TRUE(n.f.log.contains("warning [smp:] init PingEventRequest no bind, waiting for resources "));
    EXPECT_EQ(loop.cfg.cfg_prefix, "n1");
  });
}

}  // namespace
}  // namespace qz::rmc
