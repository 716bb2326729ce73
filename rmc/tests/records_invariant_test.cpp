// What a broken invariant does in each mode (records/invariant.hpp).
#include "records/invariant.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <sstream>
#include <string>

namespace qz::rmc {
namespace {

// Refuse: each cause is logged once, with the invariant's name and the
// values; every break is counted.
TEST(Invariant, RefuseLogsEachCauseOnceAndCountsEveryBreak) {
  InvariantModeScope refuse(InvariantMode::Refuse);
  std::ostringstream out;
  auto log = std::make_shared<spdlog::logger>("t", std::make_shared<spdlog::sinks::ostream_sink_mt>(out));
  log->set_pattern("%v");
  const uint64_t before = invariant_break_count("TEST-1");
  invariant_broken(log.get(), "TEST-1", "a", "x is 5, above 4");
  invariant_broken(log.get(), "TEST-1", "a", "x is 5, above 4");
  invariant_broken(log.get(), "TEST-1", "b", "y is 2, above 1");
  EXPECT_EQ(out.str(),
            "invariant TEST-1 broken: x is 5, above 4; the step is refused\n"
            "invariant TEST-1 broken: y is 2, above 1; the step is refused\n");
  EXPECT_EQ(invariant_break_count("TEST-1"), before + 3);
  EXPECT_EQ(invariant_break_count("TEST-2"), 0u);
}

// Abort: the process stops at the broken step, naming the invariant and
// the values.
TEST(InvariantDeathTest, AbortStopsWithTheNameAndTheValues) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        set_invariant_mode(InvariantMode::Abort);
        invariant_broken(nullptr, "TEST-1", "a", "x is 5, above 4");
      },
      "invariant TEST-1 broken: x is 5, above 4");
}

}  // namespace
}  // namespace qz::rmc
