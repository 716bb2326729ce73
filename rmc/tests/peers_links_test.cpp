// The calling side of the peer links against fake peers on loopback ports:
// the client pool (reuse, limit, clear), the per-peer sender (one answer
// shape for every kind, failures, deadlines) and the peers' term versions.
// Checks PL-1 to PL-4 (docs/design/peer-links.md).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "peers/peer.hpp"
#include "peers/term_versions.hpp"
#include "support/fake_peer_server.hpp"
#include "support/sm_fixture.hpp"

namespace qz::rmc {
namespace {

using boost::asio::awaitable;
using test::FakePeerServer;
using test::node_id;
using test::TestRuntime;
namespace rpc = types::rpc;

SharedPeer loopback_peer(uint64_t n, uint16_t port) {
  PeerInfo info;
  info.uuid = node_id(n);
  info.port = port;
  info.address = boost::asio::ip::make_address("127.0.0.1");
  return make_peer_record(std::move(info));
}

std::shared_ptr<PeerClientPool> pool_of(TestRuntime& rt, const SharedPeer& peer) { return rt.run(peer_pool(peer)); }

std::vector<uint8_t> free_of(TestRuntime& rt, const SharedPeer& peer) {
  return rt.run(pool_of(rt, peer)->free_indices());
}

PooledChannelRef take(TestRuntime& rt, const SharedPeer& peer, std::shared_ptr<spdlog::logger> log = nullptr) {
  auto c = rt.run(get_peer_client(peer, std::move(log), 2000));
  if (!c) throw std::runtime_error(c.error().text);
  return *c;
}

TEST(PeerEndpoint, Ipv6StandsInBrackets) {
  EXPECT_EQ(peer_endpoint(boost::asio::ip::make_address("10.0.0.2"), 7421), "http://10.0.0.2:7421");
  EXPECT_EQ(peer_endpoint(boost::asio::ip::make_address("::1"), 7421), "http://[::1]:7421");
  EXPECT_EQ(peer_endpoint(boost::asio::ip::make_address("fe80::1:2"), 80), "http://[fe80::1:2]:80");
}

TEST(PeerPool, ReusesAFreeChannelAndOpensAnotherWhileItIsHeld) {
  TestRuntime rt;
  FakePeerServer server(rt.executor());
  auto peer = loopback_peer(2, server.port);
  auto pool = pool_of(rt, peer);

  // The first call opens channel 0; it is held, so nothing is free.
  auto first = take(rt, peer);
  EXPECT_EQ(first->index, 0);
  EXPECT_EQ(pool->count(), 1);
  EXPECT_TRUE(free_of(rt, peer).empty());

  // Given back, it is handed out again without a new connection.
  rt.run(release_peer_client(peer, 0));
  EXPECT_EQ(free_of(rt, peer), std::vector<uint8_t>{0});
  auto again = take(rt, peer);
  EXPECT_EQ(again.get(), first.get());
  EXPECT_EQ(pool->reused(), 1u);
  EXPECT_EQ(pool->count(), 1);

  // A second caller while channel 0 is held opens channel 1.
  auto second = take(rt, peer);
  EXPECT_EQ(second->index, 1);
  EXPECT_EQ(pool->count(), 2);

  // A free index whose channel is still locked by a call is shared, with a
  // warning for a caller that passes a logger.
  test::LogCapture log;
  auto busy = rt.run([&]() -> awaitable<MutexGuard> { co_return co_await first->mutex.lock(); }());
  rt.run(release_peer_client(peer, 0));
  auto shared = take(rt, peer, log.logger());
  EXPECT_EQ(shared.get(), first.get());
  EXPECT_TRUE(log.contains("Existing [00..000002] gRPC client reused[2] error: operation would block"))
      << testing::PrintToString(log.lines());
}

TEST(PeerPool, AFailedConnectionIsTheCallersError) {
  TestRuntime rt;
  const uint16_t port = test::closed_port();
  auto peer = loopback_peer(3, port);
  auto c = rt.run(get_peer_client(peer, nullptr, 500));
  ASSERT_FALSE(c);
  const std::string prefix = "connecting endpoint http://127.0.0.1:" + std::to_string(port) + " with error ";
  EXPECT_EQ(c.error().text.substr(0, prefix.size()), prefix) << c.error().text;
  EXPECT_EQ(pool_of(rt, peer)->count(), 0);
  EXPECT_TRUE(free_of(rt, peer).empty());
}

TEST(PeerPool, HoldsAtMost127ChannelsWaitsForOneAndClearEmptiesIt) {
  TestRuntime rt;
  FakePeerServer server(rt.executor());
  auto peer = loopback_peer(2, server.port);
  auto pool = pool_of(rt, peer);

  std::vector<PooledChannelRef> held;
  for (int i = 0; i < 127; ++i) held.push_back(take(rt, peer));
  EXPECT_EQ(held.back()->index, 126);
  // At the limit a caller waits for a channel to come back: in vain within
  // its time-out, it gets the pool's refusal; given one back, it takes it.
  auto refused = rt.run(get_peer_client(peer, 300));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "too much connections to the: 127.0.0.1:" + std::to_string(server.port));
  EXPECT_EQ(pool->count(), 127);
  auto waiting = rt.spawn(get_peer_client(peer, 5000));
  EXPECT_NE(waiting.wait_for(std::chrono::milliseconds(100)), std::future_status::ready);
  rt.run(release_peer_client(peer, 5));
  auto handed = TestRuntime::wait(std::move(waiting));
  ASSERT_TRUE(handed) << handed.error().text;
  EXPECT_EQ((*handed)->index, 5);
  EXPECT_EQ(pool->count(), 127);

  EXPECT_EQ(rt.run(pool->clear()), 127);
  EXPECT_EQ(pool->count(), 0);

  // A holder of the old channel 2 gives it back: the index names nothing in
  // the emptied list, so the next call drops it and opens a new channel 0.
  rt.run(release_peer_client(peer, 2));
  auto fresh = take(rt, peer);
  EXPECT_EQ(fresh->index, 0);
  EXPECT_NE(fresh.get(), held[0].get());
  EXPECT_TRUE(free_of(rt, peer).empty());
  EXPECT_EQ(pool->reused(), 1u);  // channel 5, handed to the waiting caller
}

// ------------------------------------------------------ per-peer sender

PeerRequest election() { return PeerRequest{PeerRequest::Election{types::ElectionEventRequest{.to_term = 9}}}; }

TEST(PeerRequestSender, EveryKindReachesItsMethodAndAnswersOneShape) {
  TestRuntime rt;
  FakePeerServer server(rt.executor());
  auto peer = loopback_peer(2, server.port);

  struct Case {
    std::string method;
    PeerRequest request;
    uint64_t result;
  };
  types::ClusterComplete complete;
  complete.txid = 5;
  const Case cases[] = {
      {"election", election(), 7},
      {"confirm", PeerRequest{PeerRequest::CompleteElection{types::CompleteEventRequest{.commit = true, .term = 9}}},
       7},
      {"complete", PeerRequest{PeerRequest::Commit{complete}}, 7},
      {"checkout", PeerRequest{PeerRequest::Checkout{types::CheckoutInput{.original = true, .term = 9, .subterm = 4}}},
       7},
      // The signed result of modify, widened with its sign.
      {"modify", PeerRequest{PeerRequest::Entity{types::ClusterInput{}}}, 18446744073709551615ull},
  };
  for (const auto& c : cases) {
    PeerAnswer a = rt.run(send_peer_request(c.request, peer, 1000));
    ASSERT_TRUE(a) << c.method << ": " << a.error().text;
    EXPECT_EQ(a->result, c.result) << c.method;
    EXPECT_FALSE(a->base) << c.method;
    EXPECT_EQ(server.fake->calls(c.method), 1) << c.method;
  }
  EXPECT_EQ(server.fake->last<types::CheckoutInput>("checkout").subterm, 4u);

  // Ping: the response goes to the carried channel, the answer is 1.
  server.fake->pong.term = 42;
  auto ends = make_channel<types::PingEventResponse>(1);
  PeerRequest ping{PeerRequest::Ping{types::PingEventRequest{.term = 9}, std::move(ends.sender)}};
  PeerAnswer a = rt.run(send_peer_request(std::move(ping), peer, 1000));
  ASSERT_TRUE(a) << a.error().text;
  EXPECT_EQ(a->result, 1u);
  auto forwarded = rt.run(ends.receiver.recv());
  ASSERT_TRUE(forwarded);
  EXPECT_EQ(forwarded->term, 42u);
  // The sender's copy of the sending end is gone with the run.
  EXPECT_FALSE(rt.run(ends.receiver.recv()));

  // One channel carried every call, one after the other.
  EXPECT_EQ(pool_of(rt, peer)->count(), 1);
}

TEST(PeerRequestSender, FailuresAreStatusesAndTheChannelGoesBack) {
  TestRuntime rt;
  FakePeerServer server(rt.executor());
  auto peer = loopback_peer(2, server.port);

  // The peer's own status comes back unchanged; the channel is given back.
  server.fake->fail("election", rpc::Status{.code = rpc::code::failed_precondition, .text = "not now"});
  PeerAnswer refused = rt.run(send_peer_request(election(), peer, 1000));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, rpc::code::failed_precondition);
  EXPECT_EQ(refused.error().text, "not now");
  EXPECT_EQ(free_of(rt, peer), std::vector<uint8_t>{0});

  // A failed ping forwards nothing.
  server.fake->fail("ping", rpc::Status{.code = rpc::code::internal, .text = "broken"});
  auto ends = make_channel<types::PingEventResponse>(1);
  PeerRequest ping{PeerRequest::Ping{types::PingEventRequest{}, std::move(ends.sender)}};
  PeerAnswer failed_ping = rt.run(send_peer_request(std::move(ping), peer, 1000));
  ASSERT_FALSE(failed_ping);
  EXPECT_EQ(failed_ping.error().text, "broken");
  EXPECT_FALSE(rt.run(ends.receiver.recv()));

  // No channel: status 14 with the pool's text; the free queue is unchanged.
  auto nowhere = loopback_peer(3, test::closed_port());
  PeerAnswer unreachable = rt.run(send_peer_request(election(), nowhere, 300));
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().code, rpc::code::unavailable);
  EXPECT_EQ(unreachable.error().text.rfind("connecting endpoint http://127.0.0.1:", 0), 0u) << unreachable.error().text;
  EXPECT_TRUE(free_of(rt, nowhere).empty());
}

TEST(PeerRequestSender, APingWhoseReceiverIsGoneStillAnswersOne) {
  TestRuntime rt;
  FakePeerServer server(rt.executor());
  auto peer = loopback_peer(2, server.port);
  auto ends = make_channel<types::PingEventResponse>(1);
  { auto gone = std::move(ends.receiver); }
  PeerRequest ping{PeerRequest::Ping{types::PingEventRequest{}, std::move(ends.sender)}};
  PeerAnswer a = rt.run(send_peer_request(std::move(ping), peer, 1000));
  ASSERT_TRUE(a) << a.error().text;
  EXPECT_EQ(a->result, 1u);
}

TEST(PeerRequestSender, EveryCallHasADeadlineAndZeroMeansOneSecond) {
  TestRuntime rt;
  FakePeerServer server(rt.executor());
  auto peer = loopback_peer(2, server.port);
  server.fake->hold = true;

  // A peer that never answers: each kind ends with the deadline status,
  // also with a time-out of 0 (which would otherwise send a call without a
  // deadline, or with one of 0 ms), and gives its channel back. A call's
  // time-out also bounds the channel's connect, so the 50 ms call comes
  // once the first call has connected the channel: on a busy machine a
  // connect can take longer than that, and the call then fails as
  // unreachable, rightly, but not with the status looked at here.
  types::ClusterComplete complete;
  const std::pair<uint16_t, PeerRequest> cases[] = {
      {0, election()},
      {50, election()},
      {0, PeerRequest{PeerRequest::Commit{complete}}},
      {0, PeerRequest{PeerRequest::Checkout{types::CheckoutInput{}}}},
  };
  for (const auto& [timeout, request] : cases) {
    PeerAnswer a = rt.run(send_peer_request(request, peer, timeout), std::chrono::seconds(10));
    ASSERT_FALSE(a) << fmt_peer_request(request);
    EXPECT_EQ(a.error().code, rpc::code::cancelled) << fmt_peer_request(request) << ": " << a.error().text;
  }
  // One channel served them all, given back after each.
  EXPECT_EQ(free_of(rt, peer), std::vector<uint8_t>{0});
}

TEST(PeerServices, FetchDataAndTermVersionsAreWired) {
  TestRuntime rt;
  FakePeerServer server(rt.executor());
  test::SmFixture node;
  SmServices s;
  add_peer_services(s);
  ASSERT_TRUE(s.fetch_data);
  ASSERT_TRUE(s.prepare_for_upgrade);
  types::WalDataRequest r;
  r.term = 12;
  auto answer = rt.run(s.fetch_data(node.h, loopback_peer(2, server.port), r, 1000));
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_EQ(answer->term, 12u);
}

// ------------------------------------------------------- term versions

types::DataVersionCompact dv(uint64_t term, uint32_t last, std::optional<types::DataSubVersion> least = {}) {
  types::DataVersionCompact v;
  v.term = term;
  v.last = last;
  v.least = least;
  return v;
}
types::DataSubVersion sub(uint32_t least, uint32_t max, uint32_t miss) {
  return types::DataSubVersion{.least = least, .max = max, .miss = miss};
}
types::PingEventResponse reply_from(uint64_t n, std::vector<types::DataVersionCompact> versions) {
  types::PingEventResponse r;
  r.data_version = std::move(versions);
  r.base = types::BaseApi{.version = 1, .caller_idx = 0, .peer = node_id(n)};
  return r;
}

TEST(TermsBehind, KeepsTheHigherRankedVersionWithItsPeer) {
  struct Case {
    std::string name;
    types::DataVersionCompact first, second;
    uint64_t winner;  // node of the reply whose version stays
  };
  const Case cases[] = {
      {"greater last", dv(5, 3, sub(1, 3, 0)), dv(5, 4), 3},
      {"smaller last", dv(5, 4), dv(5, 3, sub(1, 3, 0)), 2},
      {"a range over none", dv(5, 4), dv(5, 4, sub(1, 2, 0)), 3},
      {"none over a range", dv(5, 4, sub(1, 2, 0)), dv(5, 4), 2},
      {"greater max", dv(5, 4, sub(1, 2, 0)), dv(5, 4, sub(1, 3, 0)), 3},
      {"greater least", dv(5, 4, sub(1, 3, 0)), dv(5, 4, sub(2, 3, 0)), 3},
      {"fewer missing", dv(5, 4, sub(2, 3, 1)), dv(5, 4, sub(2, 3, 0)), 3},
      {"more missing", dv(5, 4, sub(2, 3, 0)), dv(5, 4, sub(2, 3, 1)), 2},
      {"equal keeps the first", dv(5, 4, sub(2, 3, 1)), dv(5, 4, sub(2, 3, 1)), 2},
  };
  for (const auto& c : cases) {
    TermVersions map;
    terms_behind(map, reply_from(2, {c.first}));
    terms_behind(map, reply_from(3, {c.second}));
    ASSERT_EQ(map.size(), 1u) << c.name;
    const auto& kept = map.at(5);
    EXPECT_EQ(kept.peer, node_id(c.winner)) << c.name;
    auto expected = c.winner == 2 ? c.first : c.second;
    expected.peer = node_id(c.winner);
    EXPECT_EQ(kept, expected) << c.name;
  }

  // A reply without base stores its versions without a peer.
  TermVersions map;
  types::PingEventResponse anonymous;
  anonymous.data_version = {dv(7, 1)};
  terms_behind(map, anonymous);
  EXPECT_FALSE(map.at(7).peer);
}

awaitable<void> add_peers(SmHandle h, std::vector<SharedPeer> peers) {
  auto w = co_await h.peers->write();
  for (auto& p : peers) w->push_back(p);
}

TEST(PrepareForUpgrade, MergesEveryPeersVersionsAlsoAfterTheRuleIsMet) {
  TestRuntime rt;
  FakePeerServer a(rt.executor()), b(rt.executor()), late(rt.executor());
  a.fake->id = node_id(2);
  b.fake->id = node_id(3);
  late.fake->id = node_id(4);
  a.fake->pong.data_version = {dv(5, 4, sub(1, 2, 2)), dv(6, 2)};
  b.fake->pong.data_version = {dv(5, 4, sub(1, 3, 1))};
  // Half of three is met by a and b; the late peer still counts.
  late.fake->pong.data_version = {dv(8, 3, sub(1, 1, 2))};
  late.fake->delay = std::chrono::milliseconds(300);

  test::SmFixture node;
  {
    auto apply = [&]() -> awaitable<void> {
      auto cfg = co_await node.h.cfg->write();
      cfg->tcp_timeout_ms = 5000;
    };
    rt.run(apply());
  }
  node.h.cycle_counter->store(11);
  rt.run(add_peers(node.h, {loopback_peer(2, a.port), loopback_peer(3, b.port), loopback_peer(4, late.port)}));

  TermVersions got = rt.run(prepare_for_upgrade(node.h));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got.at(5), [] {
    auto v = dv(5, 4, sub(1, 3, 1));
    v.peer = node_id(3);
    return v;
  }());
  EXPECT_EQ(got.at(6).peer, node_id(2));
  EXPECT_EQ(got.at(8).peer, node_id(4));

  // The request: this node's id, caller 0, runs = the counter before its increment.
  auto asked = a.fake->last<types::PingEventRequest>("ping");
  ASSERT_TRUE(asked.base);
  EXPECT_EQ(asked.base->peer, node_id(1));
  EXPECT_EQ(asked.base->caller_idx, 0u);
  EXPECT_EQ(asked.runs, 11u);
  EXPECT_TRUE(asked.ps);
  EXPECT_EQ(node.h.cycle_counter->load(), 12u);

  EXPECT_TRUE(node.log.contains("prepare for upgrade: 3 terms ")) << testing::PrintToString(node.log.lines());
  EXPECT_TRUE(node.log.contains("\t 5 missed: 1 of 4"));
  EXPECT_TRUE(node.log.contains("\t 8 missed: 2 of 3"));
  EXPECT_FALSE(node.log.contains("\t 6 missed"));  // no range, no line
}

TEST(PrepareForUpgrade, NoPeersOrNoAnswersGiveAnEmptyMap) {
  TestRuntime rt;
  test::SmFixture node;
  node.h.cycle_counter->store(3);

  // No peers: nothing is sent and the counter stays.
  EXPECT_TRUE(rt.run(prepare_for_upgrade(node.h)).empty());
  EXPECT_EQ(node.h.cycle_counter->load(), 3u);
  EXPECT_TRUE(node.log.contains("prepare for upgrade: 0 terms "));

  // Every peer fails: asked, nothing merged.
  FakePeerServer failing(rt.executor());
  failing.fake->pong.data_version = {dv(5, 4)};
  failing.fake->fail("ping", rpc::Status{.code = rpc::code::internal, .text = "no"});
  rt.run(add_peers(node.h, {loopback_peer(2, failing.port), loopback_peer(3, test::closed_port())}));
  EXPECT_TRUE(rt.run(prepare_for_upgrade(node.h)).empty());
  EXPECT_EQ(failing.fake->calls("ping"), 1);
  EXPECT_EQ(node.h.cycle_counter->load(), 4u);
}

}  // namespace
}  // namespace qz::rmc
