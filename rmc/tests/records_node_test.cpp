/*
 * Pins the exact text and values that node records yield: elapsed times, peer states, peer and
 * ping summaries, and the uuid a peer id resolves to. Where a text contains an age, one clock
 * reading both builds the record and formats it, so the result does not depend on how fast the
 * test runs. The peer tests start from the same sample record, and those that need its lock run as
 * coroutines.
 */
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "records/node.hpp"
#include "support/async_run.hpp"

namespace qz::rmc {
namespace {

using namespace std::chrono_literals;

// Counts are cut, not rounded, and each upper limit still belongs to the smaller unit: 100000s is
// 27.7 hours and prints 27h, while one second more prints 1d. Seconds and milliseconds need a
// whole count above one, so 1500ms stays in milliseconds and 1ms prints as 1000mc. Both 999ns and
// the negative span give 0mc.
TEST(FmtElapsedTest, UnitBoundaries) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  };
  const Case cases[] = {
      {100000s, "27h."},  {100001s, "1d."},    {3 * 86400s + 5s, "3d."},
      {5000s, "83min."},  {5001s, "1h."},      {100s, "100sec."},
      {101s, "1min."},    {2s, "2sec."},       {1500ms, "1500ms."},
      {1s, "1000ms."},    {2ms, "2ms."},       {1ms, "1000mc."},
      {1999us, "1999mc."}, {0ns, "0mc."},      {999ns, "0mc."},
      {-5s, "0mc."},
  };
  for (const auto& c : cases) EXPECT_EQ(fmt_elapsed(c.d), c.want) << c.d.count() << " ns";
}

TEST(PeerStateTest, TextForms) {
  const auto now = Clock::now();
  const auto ago = now - 2s;
  struct Case {
    PeerState s;
    const char* want;
  };
  // For Spare the flag picks the plus or minus sign. Paused, Good and Leader print no age, and
  // Conflict and Collision print theirs without a colon.
  const Case cases[] = {
      {{PeerState::Off, false, ago}, "Off: 2sec."},
      {{PeerState::Paused, false, ago}, "Paused"},
      {{PeerState::Conflict, false, ago}, "Conflict 2sec."},
      {{PeerState::Good, false, ago}, "Good"},
      {{PeerState::Collision, false, ago}, "Collision 2sec."},
      {{PeerState::Spare, true, ago}, "Spare+: 2sec."},
      {{PeerState::Spare, false, ago}, "Spare-: 2sec."},
      {{PeerState::GoodCandidate, false, ago}, "GoodCandidate: 2sec."},
      {{PeerState::Leader, false, ago}, "Leader"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.s.fmt(now), c.want);
}

TEST(PeerStateTest, ReportedPingState) {
  using P = types::PingState;
  // The mapping loses detail: Off and Paused are reported as Good and Conflict as Collision, so a
  // tag cannot be recovered from the reported state.
  const std::pair<PeerState::Tag, P::Value> cases[] = {
      {PeerState::Off, P::Good},       {PeerState::Paused, P::Good},     {PeerState::Conflict, P::Collision},
      {PeerState::Good, P::Good},      {PeerState::Collision, P::Collision}, {PeerState::Spare, P::Spare},
      {PeerState::GoodCandidate, P::Good}, {PeerState::Leader, P::Leader},
  };
  for (auto [tag, want] : cases) EXPECT_EQ(ping_state_of(PeerState{.tag = tag}), want) << int(tag);
}

PeerInfo sample_peer() {
  PeerInfo p;
  // The short form keeps the first byte and the last three, hence 01..543210 in the texts below.
  p.uuid = types::PeerUuid{0x0123456789abcdefull, 0xfedcba9876543210ull};
  p.address = boost::asio::ip::make_address("10.0.0.5");
  p.port = 7421;
  p.state = types::PingState::Good;
  p.ps.uptm = 42;
  return p;
}

TEST(PeerInfoTest, TextWithAndWithoutRegion) {
  PeerInfo p = sample_peer();
  EXPECT_EQ(p.fmt(), "01..543210:10.0.0.5:7421, Good, Ping: uptime: 42");
  p.region = "eu";
  EXPECT_EQ(p.fmt(), "01..543210:10.0.0.5:7421, Good, Region: eu, Ping: uptime: 42");
  p.catching_up = true;
  EXPECT_EQ(p.fmt(), "01..543210:10.0.0.5:7421, Good (catching up), Region: eu, Ping: uptime: 42");
  p.catching_up = false;
  // IPv6 addresses get no brackets, so the separator, the address and the port run together as
  // :::1:7421.
  p.address = boost::asio::ip::make_address("::1");
  p.region.clear();
  p.state = types::PingState::Na;
  EXPECT_EQ(p.fmt(), "01..543210:::1:7421, Na, Ping: uptime: 42");
}

TEST(PingStatTest, TextWithAndWithoutMeasurements) {
  const auto now = Clock::now();
  PingStat s;
  s.ps.uptm = 9;
  EXPECT_EQ(s.fmt(now), "uptime: 9, recent -, took -; run# 0");
  s.run = 12;
  s.recent = now - 3s;
  // 150s is past the 100s limit for seconds, so it prints as whole minutes: 150 / 60 gives 2.
  s.took = 150s;
  EXPECT_EQ(s.fmt(now), "uptime: 9, recent 3sec., took 2min.; run# 12");
}

TEST(PeerIdTest, TagsAndIds) {
  const types::PeerUuid own{1, 2};
  auto peer = make_shared_locked<PeerInfo>(sample_peer());
  const PeerId unset;
  const PeerId self = PeerId::own();
  const PeerId other = PeerId::from_shared(peer);
  EXPECT_FALSE(unset.is_set());
  EXPECT_FALSE(unset.is_shared());
  EXPECT_TRUE(self.is_set());
  EXPECT_FALSE(self.is_shared());
  EXPECT_TRUE(other.is_set());
  EXPECT_TRUE(other.is_shared());
  EXPECT_FALSE(PeerId::from_shared(nullptr).is_set());

  test::run_async([&]() -> boost::asio::awaitable<void> {
    EXPECT_EQ(co_await read_peer_id(unset, own), std::nullopt);
    EXPECT_EQ(co_await read_peer_id(self, own), own);
    EXPECT_EQ(co_await read_peer_id(other, own), sample_peer().uuid);

    // A cell naming this node takes no lock: it answers while a writer
    // holds the peer record.
    auto w = co_await peer->write();
    EXPECT_EQ(co_await read_peer_id(self, own), own);
  });
}

TEST(NewPeerStateTest, CollisionCausedByThePeer) {
  auto peer = make_shared_locked<PeerInfo>(sample_peer());
  test::run_async([&]() -> boost::asio::awaitable<void> {
    // Gives a lower bound for the change's timestamp; equality must pass, since two clock readings
    // may coincide.
    const auto before = Clock::now();
    const StateChange c = co_await new_peer_state(peer, 17, 1);
    EXPECT_EQ(c.state.tag, PeerState::Collision);
    EXPECT_GE(c.state.since, before);
    EXPECT_EQ(c.cause, sample_peer().uuid);
    EXPECT_EQ(c.term, 17u);
    EXPECT_EQ(c.counter, 0u);
    EXPECT_EQ(c.eligible, 1);
  });
}

}  // namespace
}  // namespace qz::rmc
