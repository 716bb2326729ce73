// The node's data version: the per-file listing of finished sub-terms and
// gaps, the rebuild over all open files, and the term marks.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "records/accessors.hpp"
#include "road/catch_up.hpp"
#include "road/unconfirmed.hpp"
#include "road/data_version.hpp"
#include "support/sm_fixture.hpp"

namespace qz::rmc {
namespace {

using boost::asio::awaitable;
using types::SubtermState;

constexpr auto kDone = SubtermState::PartyCommited;
constexpr auto kOpen = SubtermState::WalSaved;

class DataVersionTest : public ::testing::Test {
 protected:
  test::SmFixture node;

  // A file of `term` holding one version per listed (sub-term, state), its
  // completed mark set to `mark`.
  std::shared_ptr<WalFile> file(uint64_t term, std::vector<std::pair<uint32_t, SubtermState>> subterms, uint32_t mark) {
    auto f = node.open_term(term);
    for (auto [s, st] : subterms) node.put_rows(*f, s, 1, st);
    f->least_completed_subterm.store(mark);
    return f;
  }
};

TEST_F(DataVersionTest, PerFileListing) {
  struct Case {
    std::string name;
    std::vector<std::pair<uint32_t, SubtermState>> subterms;
    uint32_t mark;
    std::optional<std::vector<uint32_t>> listed;  // none: the file yields nothing
    uint32_t last;
    uint32_t mark_after;
    bool all_completed;
    // Named lacking below the first entry, which is no completed mark
    // then: the file missed the term's beginning.
    std::vector<uint32_t> except = {};
  };
  const std::vector<Case> cases{
      {"all finished up to the mark",
       {{1, kDone}, {2, kDone}, {3, kDone}, {4, kDone}, {5, kDone}},
       5,
       std::vector<uint32_t>{5},
       5,
       5,
       true},
      {"an unfinished sub-term inside",
       {{1, kDone}, {2, kDone}, {3, kDone}, {4, kDone}, {5, kDone}, {6, kOpen}, {7, kDone}},
       5,
       std::vector<uint32_t>{5, 7},
       7,
       5,
       false},
      {"first sub-term 3 with mark 0", {{3, kDone}, {4, kDone}}, 0, std::vector<uint32_t>{3, 4}, 4, 0, false, {1, 2}},
      // 1 is held here, 2 is not: the mark stays at 1 (WAL-7).
      {"first sub-term 3 with mark 1", {{3, kDone}, {4, kDone}}, 1, std::vector<uint32_t>{1, 3, 4}, 4, 1, false},
      // As when sub-term 1 were still there: finished sub-terms leave the
      // registry (release_finished).
      {"sub-term 1 left the registry", {{2, kDone}}, 1, std::vector<uint32_t>{2}, 2, 2, true},
      // Finished sub-terms below the mark leave the registry in any order:
      // the hole of 2 is no sub-term missing here.
      {"a hole below the mark", {{1, kDone}, {3, kDone}, {4, kDone}, {5, kDone}}, 4, std::vector<uint32_t>{5}, 5, 5,
       true},
      // An apply stores its records finished: no state change moves the
      // mark past them, this listing does. Listed at the old mark, they
      // would read as lacking here, and the leader would refuse this
      // node's next change on a row they touched.
      {"records stored finished past the mark",
       {{4, kDone}, {5, SubtermState::ClusterCommited}, {6, SubtermState::ClusterCommited}},
       4,
       std::vector<uint32_t>{6},
       6,
       6,
       true},
      {"a sub-term never logged right above the mark",
       {{333, kDone}, {334, kDone}},
       331,
       std::vector<uint32_t>{331, 333, 334},
       334,
       331,
       false},
      {"a new file whose first sub-term is open", {{1, kOpen}, {2, kDone}}, 0, std::vector<uint32_t>{2}, 2, 0, false,
       {1}},
      {"nothing finished at all", {{1, kOpen}}, 0, std::nullopt, 0, 0, false},
      {"nothing in memory: the mark alone", {}, 4, std::vector<uint32_t>{4}, 4, 4, true},
  };
  uint64_t term = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = file(++term, c.subterms, c.mark);
    auto dv = file_data_version(*f, nullptr);
    ASSERT_EQ(dv.has_value(), c.listed.has_value());
    if (dv) {
      EXPECT_EQ(dv->term, term);
      EXPECT_EQ(dv->subterm, *c.listed);
      EXPECT_EQ(dv->last, c.last);
      EXPECT_EQ(dv->except, c.except);
    }
    EXPECT_EQ(f->least_completed_subterm.load(), c.mark_after);
    EXPECT_EQ(f->all_completed.load(), c.all_completed);
    // A rebuild follows every commit: with nothing new in the file it
    // lists the same, and the mark stays where it is.
    auto again = file_data_version(*f, nullptr);
    ASSERT_EQ(again.has_value(), dv.has_value());
    if (again) {
      EXPECT_EQ(again->subterm, dv->subterm);
      EXPECT_EQ(again->last, dv->last);
      EXPECT_EQ(again->except, dv->except);
    }
    EXPECT_EQ(f->least_completed_subterm.load(), c.mark_after);
  }
}

TEST_F(DataVersionTest, RebuildCollapsesCompleteFilesAndKeepsTheRest) {
  // No file: everything empty, all recent.
  node.h.completed_term->store(4);
  test::run_async([&]() -> awaitable<void> { co_await build_data_version(node.h, 7); });
  EXPECT_EQ(node.h.completed_term->load(), 0u);
  EXPECT_EQ(node.h.aux_flag->load(), 1);
  EXPECT_EQ(node.h.aux_count->load(), 0u);

  // Two complete files: only the later one is kept.
  file(2, {{1, kDone}, {2, kDone}}, 2);
  file(3, {{1, kDone}}, 1);
  std::vector<types::DataVersion> versions;
  std::vector<types::DataVersionCompact> compact;
  auto rebuild = [&](uint64_t from) {
    test::run_async([&]() -> awaitable<void> {
      co_await build_data_version(node.h, from);
      versions = *co_await node.h.data_versions->read();
      compact = *co_await term_table(node.h)->read();
    });
  };
  rebuild(2);
  ASSERT_EQ(versions.size(), 1u);
  EXPECT_EQ(versions[0].term, 3u);
  EXPECT_EQ(versions[0].subterm, std::vector<uint32_t>{1});
  EXPECT_EQ(node.h.completed_term->load(), 3u);
  EXPECT_EQ(node.h.aux_flag->load(), 1);

  // A gapped file after them: it alone is listed; the rebuild starts at
  // completed_term even when asked for a later term.
  file(4, {{1, kDone}, {2, kOpen}, {3, kDone}}, 1);
  rebuild(9);
  ASSERT_EQ(versions.size(), 1u);
  EXPECT_EQ(versions[0].term, 4u);
  EXPECT_EQ(versions[0].subterm, (std::vector<uint32_t>{1, 3}));
  EXPECT_EQ(node.h.completed_term->load(), 3u);
  EXPECT_EQ(node.h.aux_flag->load(), 0);
  EXPECT_EQ(node.h.aux_count->load(), 2u);
  ASSERT_EQ(compact.size(), 1u);
  EXPECT_EQ(compact[0].term, 4u);
  EXPECT_EQ(compact[0].least, (types::DataSubVersion{.least = 1, .max = 3, .miss = 0}));
}

TEST_F(DataVersionTest, TraceOnlyWithTheSwitch) {
  file(2, {{1, kDone}}, 1);
  test::run_async([&]() -> awaitable<void> { co_await build_data_version(node.h, 2); });
  EXPECT_FALSE(node.log.contains("build_data_version"));
  test::run_async([&]() -> awaitable<void> {
    auto cfg = co_await node.h.cfg->write();
    cfg->verbose_vo = VerboseCfg::parse("dv");
  });
  test::run_async([&]() -> awaitable<void> { co_await build_data_version(node.h, 2); });
  EXPECT_TRUE(node.log.contains("build_data_version: (2) all_done 1/1"));
}

TEST_F(DataVersionTest, AdvanceMovesOverCompleteFilesBelowTheTop) {
  auto complete = [&](uint64_t term, bool yes) {
    auto f = node.open_term(term);
    f->least_completed_subterm.store(3);
    f->max_completed_subterm.store(yes ? 3 : 5);
  };
  complete(1, true);
  complete(2, true);
  complete(3, false);
  complete(4, true);
  complete(6, true);

  struct Case {
    uint64_t start, term, want_max, want_completed;
  };
  const std::vector<Case> cases{
      {1, 5, 5, 2},                // stops at the first file whose marks differ
      {3, 5, 5, 3},                // that file itself: nothing moves
      {4, 6, 6, 4},                // the top term's own file is not looked at
      {4, 9, 9, 6}, {9, 2, 2, 9},  // completed_term above the top walks nothing
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start);
    node.h.completed_term->store(c.start);
    node.h.max_term->store(0);
    test::run_async([&]() -> awaitable<void> { co_await advance_subterm_counters(node.h, c.term); });
    EXPECT_EQ(node.h.max_term->load(), c.term);
    EXPECT_EQ(node.h.completed_term->load(), c.want_completed);
  }
}

TEST_F(DataVersionTest, StartUpLoadRebuilds) {
  // Files written before a restart: term 2 complete, term 3 with a gap.
  file(2, {{1, kDone}, {2, kDone}}, 2);
  file(3, {{1, kDone}, {2, kOpen}, {3, kDone}}, 0);
  test::SmFixture restarted;
  test::run_async([&]() -> awaitable<void> {
    auto live = co_await restarted.h.cfg->write();
    live->fs_dir = node.dir.path().string();
  });
  std::vector<types::DataVersion> versions;
  test::run_async([&]() -> awaitable<void> {
    auto steps = data_version_load_steps(restarted.h);
    auto loaded = co_await load_wals(restarted.h, steps);
    EXPECT_TRUE(loaded) << (loaded ? "" : loaded.error().text);
    versions = *co_await restarted.h.data_versions->read();
  });
  EXPECT_EQ(restarted.h.max_term->load(), 3u);
  ASSERT_EQ(versions.size(), 1u);
  EXPECT_EQ(versions[0].term, 3u);
  EXPECT_EQ(versions[0].subterm, (std::vector<uint32_t>{1, 3}));
}

TEST_F(DataVersionTest, AnOlderTermWithAGapStaysThroughARestart) {
  // Term 2 misses sub-term 2 (the node was away while it was applied);
  // term 3, which follows, is complete.
  file(2, {{1, kDone}, {3, kDone}}, 1);
  file(3, {{1, kDone}, {2, kDone}}, 2);
  test::SmFixture restarted;
  test::run_async([&]() -> awaitable<void> {
    auto live = co_await restarted.h.cfg->write();
    live->fs_dir = node.dir.path().string();
  });
  std::vector<types::DataVersion> versions;
  test::run_async([&]() -> awaitable<void> {
    auto steps = data_version_load_steps(restarted.h);
    auto loaded = co_await load_wals(restarted.h, steps);
    EXPECT_TRUE(loaded) << (loaded ? "" : loaded.error().text);
    versions = *co_await restarted.h.data_versions->read();
  });
  // The gap of term 2 is still listed, so that a catch-up plans it.
  ASSERT_EQ(versions.size(), 2u);
  EXPECT_EQ(versions[0].term, 2u);
  EXPECT_EQ(versions[0].subterm, (std::vector<uint32_t>{1, 3}));
  EXPECT_EQ(versions[1].term, 3u);
  EXPECT_EQ(restarted.h.completed_term->load(), 0u);
}

// HELD-1, "held means its outcome is held" (docs/design/convergence.md):
// a node presents a sub-term as held only when it holds its outcome. A
// party member dropped from a party that went on logs its part rolled
// back, unconfirmed, and its completed mark passes it; its data version
// names it in `except`, and its term stays listed (a complete term would
// otherwise collapse into the next, read as held whole), until the origin's
// word settles it. So after a start, from the log. Before, the sub-term
// read as held, and the leader took the node's clients' changes of its
// rows from the values the party had moved past.
TEST_F(DataVersionTest, AnUnconfirmedRollbackIsNamedUntilItsOutcomeIsKnown) {
  file(2, {{1, kDone}, {2, SubtermState::Rollback}, {3, kDone}}, 3);
  file(3, {{1, kDone}}, 1);
  note_unconfirmed_rollback(node.h, 2, 2);
  std::vector<types::DataVersion> versions;
  auto rebuild = [&](SmHandle& h, uint64_t from) {
    test::run_async([&]() -> awaitable<void> {
      co_await build_data_version(h, from);
      versions = *co_await h.data_versions->read();
    });
  };
  // ---- unconfirmed: named, its term listed though an earlier rebuild
  // counted it complete
  node.h.completed_term->store(3);
  rebuild(node.h, 3);
  ASSERT_EQ(versions.size(), 2u);
  EXPECT_EQ(versions[0].term, 2u);
  EXPECT_EQ(versions[0].subterm, std::vector<uint32_t>{3});
  EXPECT_EQ(versions[0].except, std::vector<uint32_t>{2});
  EXPECT_EQ(versions[1].term, 3u);
  EXPECT_TRUE(versions[1].except.empty());

  // ---- a start takes the log's rollback for unconfirmed again, before
  // the data version it builds
  test::SmFixture restarted;
  test::run_async([&]() -> awaitable<void> {
    auto live = co_await restarted.h.cfg->write();
    live->fs_dir = node.dir.path().string();
  });
  test::run_async([&]() -> awaitable<void> {
    auto steps = data_version_load_steps(restarted.h);
    steps.files_in = [&] { note_rollbacks_in_log(restarted.h); };
    auto loaded = co_await load_wals(restarted.h, steps);
    EXPECT_TRUE(loaded) << (loaded ? "" : loaded.error().text);
    versions = *co_await restarted.h.data_versions->read();
  });
  ASSERT_FALSE(versions.empty());
  EXPECT_EQ(versions[0].term, 2u);
  EXPECT_EQ(versions[0].except, std::vector<uint32_t>{2});

  // ---- settled by its origin's word: held, and the complete terms
  // collapse again
  confirm_rollback(node.h, 2, 2);
  rebuild(node.h, 3);
  ASSERT_EQ(versions.size(), 1u);
  EXPECT_EQ(versions[0].term, 3u);
  EXPECT_TRUE(versions[0].except.empty());
}

}  // namespace
}  // namespace qz::rmc
