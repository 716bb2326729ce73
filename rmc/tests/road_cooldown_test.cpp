// The cool-down hold of committed changes at their origin: the changes
// survive their encoding, are served while the log file's registry has let
// them go, and leave the hold when their cool-down is over, each at its own
// time, with the sweep ending once nothing is held.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "road/cooldown.hpp"
#include "road/fanout.hpp"
#include "support/sm_fixture.hpp"

namespace qz::rmc {
namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;
using test::SmFixture;
using types::DbInputEntity;

DbInputEntity change(uint64_t tx, std::string role) {
  DbInputEntity e;
  e.tx = tx;
  e.action = types::Action::Insert;
  e.user_role = std::move(role);
  return e;
}

TEST(CooldownEncoding, ChangesComeBackAsTheyWere) {
  struct Case {
    std::string name;
    std::vector<DbInputEntity> changes;
  };
  const std::vector<Case> cases{
      {"none", {}},
      {"one", {change(7, "a")}},
      {"several, one of them empty", {change(7, "a"), DbInputEntity{}, change(9, std::string(300, 'x'))}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = encode_changes(c.changes);
    auto back = decode_changes(bytes);
    ASSERT_TRUE(back);
    EXPECT_TRUE(*back == c.changes);
  }
  // Cut anywhere inside, the bytes give nothing rather than fewer changes.
  const std::string bytes = encode_changes({change(7, "a"), change(8, "b")});
  for (size_t cut : {size_t{2}, size_t{5}, bytes.size() - 1}) {
    SCOPED_TRACE(cut);
    EXPECT_FALSE(decode_changes(std::string_view(bytes).substr(0, cut)));
  }
}

TEST(Cooldown, HeldChangesAreServedUntilTheirCooldownEnds) {
  SmFixture fx;
  auto file = fx.open_term(1);
  ASSERT_TRUE(file);
  fx.put_rows(*file, 1, 2, types::SubtermState::ClusterCommited);
  fx.put_rows(*file, 2, 1, types::SubtermState::ClusterCommited);

  test::run_async([&]() -> awaitable<void> {
    // --- both sub-terms are held: the first for a moment, the second longer
    std::vector<std::vector<DbInputEntity>> logged;
    for (uint32_t subterm : {1u, 2u}) {
      auto changes = co_await subterm_changes(fx.h, file, subterm);
      EXPECT_TRUE(changes);
      if (!changes) co_return;
      logged.push_back(*changes);
    }
    EXPECT_EQ(logged[0].size(), 2u);
    auto executor = co_await boost::asio::this_coro::executor;
    const auto now = std::chrono::steady_clock::now();
    hold_for_cooldown(executor, fx.h,
                      HeldChanges{.term = 1, .subterm = 1, .timeout_sec = 1, .file = file,
                                  .changes = encode_changes(logged[0])},
                      now);
    hold_for_cooldown(executor, fx.h,
                      HeldChanges{.term = 1, .subterm = 2, .timeout_sec = 1, .file = file,
                                  .changes = encode_changes(logged[1])},
                      now + 1500ms);
    const HeldCount count = held_count(fx.h);
    EXPECT_EQ(count.transactions, 2u);
    EXPECT_LT(count.bytes, encode_changes(logged[0]).size() + encode_changes(logged[1]).size() + 400);

    // --- the registry lets them go: the hold answers for them
    release_finished(*file, std::chrono::steady_clock::now() + 1h);
    EXPECT_FALSE(file->cached_versions(1));
    EXPECT_FALSE(file->cached_versions(2));
    auto held = co_await subterm_changes(fx.h, file, 1);
    EXPECT_TRUE(held);
    if (held) {
      EXPECT_TRUE(*held == logged[0]);
    }

    // --- the first one's cool-down ends at the next sweep, the second's not yet
    co_await qz::test::sleep_for(1300ms);
    EXPECT_FALSE(held_changes(fx.h, 1, 1));
    auto second = held_changes(fx.h, 1, 2);
    EXPECT_TRUE(second);
    if (second) {
      EXPECT_TRUE(*second == logged[1]);
    }
    // The log file answers for the first one now.
    auto from_file = co_await subterm_changes(fx.h, file, 1);
    EXPECT_TRUE(from_file);
    if (from_file) {
      EXPECT_TRUE(*from_file == logged[0]);
    }
  });
  // run_async returned: nothing was left pending, so the sweep ended.
  EXPECT_EQ(held_count(fx.h).transactions, 0u);
  EXPECT_FALSE(held_changes(fx.h, 1, 2));
}

// A sweep whose runtime goes away before it ran (a node's runtime stopped,
// the node kept) does not keep the next runtime's held changes from being
// swept.
TEST(Cooldown, ASweepLostWithItsRuntimeIsStartedAgain) {
  SmFixture fx;
  auto file = fx.open_term(1);
  ASSERT_TRUE(file);
  {
    boost::asio::io_context gone;
    boost::asio::co_spawn(
        gone,
        [&]() -> awaitable<void> {
          auto executor = co_await boost::asio::this_coro::executor;
          hold_for_cooldown(executor, fx.h,
                            HeldChanges{.term = 1, .subterm = 1, .file = file, .changes = encode_changes({change(1, "a")})},
                            std::chrono::steady_clock::now());
        },
        boost::asio::detached);
    gone.run_for(50ms);
  }
  EXPECT_EQ(held_count(fx.h).transactions, 1u);
  test::run_async([&]() -> awaitable<void> {
    auto executor = co_await boost::asio::this_coro::executor;
    hold_for_cooldown(executor, fx.h,
                      HeldChanges{.term = 1, .subterm = 2, .file = file, .changes = encode_changes({change(2, "b")})},
                      std::chrono::steady_clock::now());
    co_return;
  });
  EXPECT_EQ(held_count(fx.h).transactions, 0u);
}

}  // namespace
}  // namespace qz::rmc
