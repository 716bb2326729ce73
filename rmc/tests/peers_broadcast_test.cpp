// The broadcast with a reply quorum over a fake network: each peer answers
// after its own delay, ok with a result or failed with a text. Every run is
// bounded and ends only when nothing at all is pending on its runtime, so a
// peer task left waiting would fail the test.
// Checks PL-1 (docs/design/peer-links.md) and the broadcast's part of
// EL-3 (docs/design/elections.md).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "common/timeout.hpp"
#include "peers/peer.hpp"
#include "support/async_run.hpp"
#include "support/sm_fixture.hpp"

namespace qz::rmc {
namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;
using test::node_id;
namespace rpc = types::rpc;

// How one peer answers.
struct Answer {
  bool ok = true;
  uint64_t result = 1;
  std::string text{};
  std::chrono::milliseconds delay{0};
  bool throws = false;  // the call fails by an exception with `text`
};
Answer ok(uint64_t result = 1, std::chrono::milliseconds delay = 0ms) { return Answer{true, result, "", delay}; }
Answer failed(std::string text, std::chrono::milliseconds delay = 0ms) {
  return Answer{false, 0, std::move(text), delay};
}
Answer thrown(std::string text, std::chrono::milliseconds delay = 0ms) {
  return Answer{false, 0, std::move(text), delay, true};
}

struct FakeNetwork {
  std::map<uint64_t, Answer> answers;  // by node number
  std::atomic<int> calls{0};
  std::function<awaitable<void>(uint64_t)> on_call;  // runs first in every call

  PeerSend sender() {
    return [this](PeerRequest, SharedPeer peer, uint16_t) -> awaitable<PeerAnswer> {
      ++calls;
      uint64_t n = 0;
      {
        auto p = co_await peer->read();
        n = p->uuid.lo;
      }
      if (on_call) co_await on_call(n);
      Answer a = answers.at(n);
      if (a.delay.count() > 0) co_await qz::test::sleep_for(a.delay);
      if (a.throws) throw std::runtime_error(a.text);
      if (!a.ok) co_return rpc::status(rpc::code::unavailable, a.text);
      types::CommonReply r;
      r.result = a.result;
      co_return r;
    };
  }
};

PeerRequest election() { return PeerRequest{PeerRequest::Election{types::ElectionEventRequest{.to_term = 4}}}; }
PeerRequest checkout() { return PeerRequest{PeerRequest::Checkout{types::CheckoutInput{.term = 4, .subterm = 2}}}; }

types::ClusterCommit half() { return types::ClusterCommit{types::ClusterCommitHalf{}}; }
types::ClusterCommit all() { return types::ClusterCommit{types::ClusterCommitAll{}}; }
types::ClusterCommit nodes(uint32_t n) { return types::ClusterCommit::nodes(n); }
types::ClusterCommit ignore() { return types::ClusterCommit{types::ClusterCommitNone{}}; }

ReplyCount count(uint64_t sum, uint64_t total, uint64_t ok, uint64_t errors, std::set<std::string> failed,
                 bool success) {
  return ReplyCount{sum, total, ok, errors, std::move(failed), success};
}

// Runs one broadcast of `request` to peers 2.. with `answers` on a runtime of
// four threads.
ReplyCount broadcast(PeerRequest request, types::ClusterCommit rule, std::vector<Answer> answers, int* calls = nullptr,
                     test::LogCapture* log_out = nullptr, bool verbose = false) {
  test::SmFixture node;
  FakeNetwork net;
  ReplyCount out;
  test::run_async(
      [&]() -> awaitable<void> {
        if (verbose) {
          auto cfg = co_await node.h.cfg->write();
          cfg->verbose_vo = VerboseCfg::parse("all");
        }
        for (size_t i = 0; i < answers.size(); ++i) {
          net.answers[i + 2] = answers[i];
          co_await node.add_peer(i + 2);
        }
        out = co_await cluster_reply_via(net.sender(), node.h, request, rule, 100);
      },
      {.threads = 4, .limit = 20s});
  if (calls) *calls = net.calls;
  if (log_out) {
    for (const auto& l : node.log.lines()) log_out->logger()->info("{}", l);
  }
  return out;
}

TEST(ClusterReply, QuorumRules) {
  struct Case {
    std::string name;
    PeerRequest request;
    types::ClusterCommit rule;
    std::vector<Answer> answers;
    ReplyCount want;
    int calls;
  };
  std::vector<Answer> twelve(12, ok(2));
  const Case cases[] = {
      {"no peers, half", checkout(), half(), {}, count(0, 0, 0, 0, {}, false), 0},
      {"no peers, all", checkout(), all(), {}, count(0, 0, 0, 0, {}, true), 0},
      {"no peers, nodes>=1", checkout(), nodes(0), {}, count(0, 0, 0, 0, {}, true), 0},
      {"no peers, nodes>=2", checkout(), nodes(1), {}, count(0, 0, 0, 0, {}, false), 0},
      {"no peers, ignore", checkout(), ignore(), {}, count(0, 0, 0, 0, {}, true), 0},
      // One peer and an election: its answer decides (two nodes never both
      // win a term on their own).
      {"one peer, election refused", election(), half(), {failed("no")}, count(0, 1, 0, 1, {"no"}, false), 1},
      {"one peer, election granted", election(), half(), {ok()}, count(1, 1, 1, 0, {}, true), 1},
      {"one peer, checkout", checkout(), half(), {failed("down")}, count(0, 1, 0, 1, {"down"}, false), 1},
      // The collector stops at the third ok of four; the late one is dropped.
      {"half of four stops at three",
       checkout(),
       half(),
       {ok(5), ok(5), ok(5), ok(5, 200ms)},
       count(15, 4, 3, 0, {}, true),
       4},
      {"two of four is not half",
       checkout(),
       half(),
       {ok(), failed("down"), ok(), failed("down")},
       count(2, 4, 2, 2, {"down"}, false),
       4},
      // Failures first, then three oks: one text for the two equal failures.
      {"three of five is half",
       checkout(),
       half(),
       {failed("down"), ok(1, 50ms), failed("down"), ok(1, 50ms), ok(1, 50ms)},
       count(3, 5, 3, 2, {"down"}, true),
       5},
      {"all, one fails", checkout(), all(), {ok(), failed("gone"), ok()}, count(2, 3, 2, 1, {"gone"}, false), 3},
      // Met before any answer: the peers are still asked, their answers dropped.
      {"nodes>=1 met at once", checkout(), nodes(0), {ok(), ok(), ok()}, count(0, 3, 0, 0, {}, true), 3},
      {"ignore met at once", checkout(), ignore(), {failed("x"), failed("y")}, count(0, 2, 0, 0, {}, true), 2},
      {"nodes>=3 of three", checkout(), nodes(2), {ok(), failed("a"), ok(3, 30ms)}, count(4, 3, 2, 1, {"a"}, true), 3},
      // Twelve answers at once through a channel of ten.
      {"twelve, all", checkout(), all(), twelve, count(24, 12, 12, 0, {}, true), 12},
      // The collector finishes at the seventh ok; five tasks are left with
      // an answer nobody takes, and must end all the same.
      {"twelve, half finishes early", checkout(), half(), twelve, count(14, 12, 7, 0, {}, true), 12},
      {"twelve, met at once", checkout(), nodes(0), twelve, count(0, 12, 0, 0, {}, true), 12},
      // A peer whose call throws is answered as failed, with the text.
      {"all, one throws", checkout(), all(), {ok(), thrown("fault in call"), ok(1, 30ms)},
       count(2, 3, 2, 1, {"fault in call"}, false), 3},
      // An election's count ends as soon as the rule can no longer be met:
      // a lost candidate lets its voters go without waiting for the late
      // answers (a check-out above counts them all).
      {"election, every peer throws", election(), half(), {thrown("a"), thrown("b", 20ms)},
       count(0, 2, 0, 1, {"a"}, false), 2},
      {"election lost before the last answer",
       election(),
       half(),
       {ok(), failed("no"), failed("no", 10ms), ok(1, 200ms)},
       count(1, 4, 1, 2, {"no"}, false),
       4},
  };
  for (const auto& c : cases) {
    int calls = -1;
    ReplyCount got = broadcast(c.request, c.rule, c.answers, &calls);
    EXPECT_EQ(got, c.want) << c.name << ": " << fmt_reply_count(got);
    EXPECT_EQ(calls, c.calls) << c.name;
  }
}

TEST(ClusterReply, TextForm) {
  EXPECT_EQ(fmt_reply_count(count(1, 1, 1, 0, {}, true)), "ok: 1 / 1 (expected)");
  EXPECT_EQ(fmt_reply_count(count(2, 3, 2, 1, {"peer is down"}, true)),
            "ok: 2 (1 error(s)) / 3 (expected), peer is down");
  EXPECT_EQ(fmt::format("{}", count(0, 2, 0, 2, {"a", "b"}, false)), "not_ok: 0 (2 error(s)) / 2 (expected), a, b");
}

// The leader goes first for elections, and node_state is not held while it
// is asked: the fake leader takes node_state's write lock during its call.
// A lost candidate's let-go goes to every peer at once, whatever the leader
// answers: held back by a leader that did not answer in time, it left a
// voter tied to a round that was over, refusing every other candidate.
TEST(ClusterReply, ElectionAsksTheLeaderFirstWithoutHoldingTheNodeState) {
  const PeerRequest let_go{PeerRequest::CompleteElection{types::CompleteEventRequest{.commit = false, .term = 4}}};
  for (bool leader_ok : {false, true}) {
    test::SmFixture node;
    FakeNetwork net;
    bool lock_free = false;
    ReplyCount got;
    test::run_async(
        [&]() -> awaitable<void> {
          for (uint64_t n = 2; n <= 4; ++n) co_await node.add_peer(n);
          net.answers = {{2, ok()}, {3, leader_ok ? ok() : failed("leader says no")}, {4, ok()}};
          SharedPeer leader;
          {
            auto map = co_await node.h.peers_by_uuid->read();
            leader = map->at(node_id(3));
          }
          {
            auto st = co_await node.h.node_state->write();
            st->leader = PeerId::from_shared(leader);
          }
          bool first = true;
          net.on_call = [&](uint64_t n) -> awaitable<void> {
            if (!first || n != 3) co_return;
            first = false;
            auto w = co_await with_timeout(node.h.node_state->write(), 2s);
            lock_free = w.has_value();
          };
          got = co_await cluster_reply_via(net.sender(), node.h, election(), all(), 100);
        },
        {.threads = 4, .limit = 20s});
    EXPECT_TRUE(lock_free);
    if (leader_ok) {
      EXPECT_EQ(got, count(3, 3, 3, 0, {}, true)) << fmt_reply_count(got);
      EXPECT_EQ(net.calls, 4);
    } else {
      EXPECT_EQ(got, count(0, 1, 0, 1, {"leader says no"}, false)) << fmt_reply_count(got);
      EXPECT_EQ(net.calls, 1);
    }

    // The let-go: one call to each peer, the leader among them (the count
    // may end before the last call starts: they are waited for).
    net.calls = 0;
    test::run_async(
        [&]() -> awaitable<void> {
          got = co_await cluster_reply_via(net.sender(), node.h, let_go, nodes(1), 100);
          for (int i = 0; i < 200 && net.calls < 3; ++i) co_await qz::test::sleep_for(10ms);
          co_await qz::test::sleep_for(50ms);
        },
        {.threads = 4, .limit = 20s});
    EXPECT_EQ(net.calls, 3) << "let-go, leader ok " << leader_ok;
    EXPECT_TRUE(got.success) << fmt_reply_count(got);
  }
}

TEST(ClusterReply, OnlyElectionsWriteTheirDebugLines) {
  test::LogCapture elec, check;
  broadcast(election(), all(), {ok(), ok()}, nullptr, &elec, true);
  broadcast(checkout(), all(), {ok(), ok()}, nullptr, &check, true);
  EXPECT_TRUE(elec.contains("cluster_received_precheck_complete (as done): 2 / 2 "))
      << testing::PrintToString(elec.lines());
  EXPECT_TRUE(elec.contains("clusters node received:  ok,"));
  EXPECT_TRUE(elec.contains("cluster_reply: with wait reply from leader and get ok"));
  EXPECT_FALSE(check.contains("cluster_")) << testing::PrintToString(check.lines());
}

}  // namespace
}  // namespace qz::rmc
