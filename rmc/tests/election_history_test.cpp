// Term history: the gaps a node asks its peers for, and the answering side
// (load states, ranges, leaders that are this node).

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "election/history.hpp"
#include "support/async_run.hpp"
#include "support/sm_fixture.hpp"
#include "wal/wal_api.hpp"

namespace qz::rmc {
namespace {

using boost::asio::awaitable;
using test::node_id;
using types::TermHistory;

TEST(HistoryGapsTest, Table) {
  struct Case {
    std::vector<uint64_t> held;
    // A range joins two held neighbours more than one apart, both ends being held terms.
    // Consecutive terms, a single term and an empty list give none.
    std::vector<TermHistory> ranges;
    // The sum of the widths `to - from`, which counts the held term at the start of each range
    // too: {3, 4, 7, 10} gives 3 + 3 = 6, while the absent terms are 5, 6, 8 and 9.
    uint64_t missing;
  };
  const Case cases[] = {
      {{3, 4, 7, 10}, {{4, 7}, {7, 10}}, 6},
      {{5, 6, 7}, {}, 0},
      {{5}, {}, 0},
      {{}, {}, 0},
      {{1, 3}, {{1, 3}}, 2},
  };
  for (const auto& c : cases) {
    const HistoryGaps g = history_gaps(c.held);
    EXPECT_EQ(g.ranges, c.ranges);
    EXPECT_EQ(g.missing, c.missing);
  }
}

// A failed history load has its own code and text, apart from the "not yet" states. DataLoadError
// is still answered, because the history was loaded before that stage.
TEST(HistoryHandlerTest, LoadStates) {
  struct Case {
    LoadState state;
    int code;  // 0: answered
    std::string text;
  };
  const Case cases[] = {
      {LoadState::LoadingWal, 14, "Not yet loaded"},     {LoadState::WalFilesLoaded, 14, "Not yet loaded"},
      {LoadState::HistoryLoading, 14, "Not yet loaded"}, {LoadState::HistoryLoadError, 10, "HistoryLoadError"},
      {LoadState::HistoryLoaded, 0, ""},                 {LoadState::DataLoadError, 0, ""},
  };
  for (const auto& c : cases) {
    test::SmFixture f(1);
    // Stored directly because set_load_state only raises; the case's state then holds whatever the
    // fixture began with.
    f.h.load_state->store(static_cast<uint8_t>(c.state));
    test::run_async([&]() -> awaitable<void> {
      auto out = co_await do_handle_history(f.h.clone(), types::HistoryEventRequest{});
      if (c.code == 0) {
        EXPECT_TRUE(out);
        // The check above does not end the coroutine, and an ASSERT would expand to a plain
        // return, which a coroutine cannot contain, so the access is guarded by hand.
        if (out) {
          EXPECT_TRUE(out->terms.empty());
          EXPECT_EQ(out->base, (types::BaseApi{.version = 1, .caller_idx = 0, .peer = node_id(1)}));
        }
      } else {
        EXPECT_FALSE(out);
        if (!out) {
          EXPECT_EQ(out.error().code, c.code);
          EXPECT_EQ(out.error().text, c.text);
        }
      }
    });
  }
}

TEST(HistoryHandlerTest, RangesAndLeaders) {
  test::SmFixture f(1);
  f.h.load_state->store(static_cast<uint8_t>(LoadState::HistoryLoaded));
  test::run_async([&]() -> awaitable<void> {
    SharedPeer p2 = co_await f.add_peer(2);
    {
      // The guard ends with this block; if still held, it would keep the handler from reading the
      // terms.
      auto t = co_await f.h.terms->write();
      // Ages are reported in whole minutes, rounded down: 119 seconds gives 1. That start leaves
      // about a second of slack before the handler's own clock reading would make it 2.
      const auto now = Clock::now();
      (*t)[3] = TermRecord{.term = 3, .leader = PeerId::from_shared(p2), .started = now - std::chrono::minutes(90)};
      (*t)[4] = TermRecord{.term = 4, .leader = PeerId::own(), .started = now - std::chrono::seconds(119)};
      (*t)[6] = TermRecord{.term = 6, .leader = PeerId{}, .started = now + std::chrono::minutes(5)};
    }
    {
      auto dv = co_await f.h.data_versions->write();
      dv->push_back(types::DataVersion{.term = 6, .subterm = {1}, .last = 1, .except = {}});
    }
    types::HistoryEventRequest req;
    // [3, 5), an empty range, an inverted one, and [4, 7) overlapping.
    req.terms = {{3, 5}, {5, 5}, {7, 3}, {4, 7}};
    auto out = co_await do_handle_history(f.h.clone(), req);
    EXPECT_TRUE(out);
    if (!out) co_return;
    // Answers follow the order of the request and are not merged: [3, 5) gives 3 and 4, the empty
    // and inverted ranges give nothing, and [4, 7) gives 4 again, passes over 5, which has no
    // record, and ends with 6.
    std::vector<types::TermHistoryData> want{
        {.term = 3, .leader = node_id(2), .started_min_ago = 90},
        {.term = 4, .leader = std::nullopt, .started_min_ago = 1},  // this node leads: no id
        {.term = 4, .leader = std::nullopt, .started_min_ago = 1},
        {.term = 6, .leader = std::nullopt, .started_min_ago = 0},  // a start ahead of now counts as now
    };
    EXPECT_EQ(out->terms, want);
    EXPECT_EQ(out->data_version.size(), 1u);
  });
}

// One small request with many wide ranges gets a bounded answer.
TEST(HistoryHandlerTest, AnswerIsBoundedHoweverManyRangesAreAsked) {
  test::SmFixture f(1);
  f.h.load_state->store(static_cast<uint8_t>(LoadState::HistoryLoaded));
  test::run_async([&]() -> awaitable<void> {
    {
      auto t = co_await f.h.terms->write();
      for (uint64_t term = 1; term <= 50; ++term) {
        TermRecord r;
        r.term = term;
        r.started = Clock::now();
        (*t)[term] = r;
      }
    }
    types::HistoryEventRequest req;
    // Each range covers all 50 held terms, so an uncut answer would have 300 * 50 = 15000 entries.
    // The upper end also means that the handler has to walk the held terms, as counting through
    // the range would not finish.
    req.terms.assign(300, types::TermHistory{.from_term = 0, .to_term = UINT64_MAX});
    auto out = co_await do_handle_history(f.h.clone(), req);
    EXPECT_TRUE(out);
    if (!out) co_return;
    EXPECT_EQ(out->terms.size(), kMaxHistoryTerms);
    // The cut drops the tail of the answer, so it still begins with the lowest held term.
    EXPECT_EQ(out->terms.front().term, 1u);
  });
}

}  // namespace
}  // namespace qz::rmc
