// Writing records and states: duplicates, size limit, state changes and the
// completion counters, concurrent inserts, and what a restart restores.
// Checks WAL-6, WAL-7 and WAL-9 (docs/design/wal-store.md).

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "records/handle.hpp"
#include "support/wal_fixture.hpp"
#include "wal/wal.hpp"

namespace qz::rmc {
namespace {

using types::SubtermState;

class WalStore : public ::testing::Test {
 protected:
  test::TempDir dir;
  test::LogCapture log;
  WalEnv env = test::make_env(dir.path(), false, log);
  std::shared_ptr<WalFile> f;

  void SetUp() override {
    auto c = create_wal_file(env, "L", 3, "test");
    ASSERT_TRUE(c) << c.error().text;
    f = *c;
  }

  Result<bool> put(uint32_t s, uint32_t v, SubtermState st = SubtermState::WalSaved) {
    return insert_with_state(*f, {.entity = test::input_entity(100 * s + v), .subterm = s, .version = v, .state = st});
  }
  std::shared_ptr<WalFile> reload() {
    auto r = load_wal_file(env, f->path());
    EXPECT_TRUE(r) << r.error().text;
    return r ? *r : nullptr;
  }
  static uint8_t state_of(const WalFile& file, uint32_t s, uint32_t v) {
    for (const auto& p : file.pages())
      for (const auto& it : p.items)
        if (it.subterm == s && it.version == v) return it.state;
    return 255;
  }
};

TEST_F(WalStore, DuplicatesAndRefusals) {
  ASSERT_TRUE(put(1, 1, SubtermState::New));
  ASSERT_TRUE(put(2, 1));

  // A pair registered as New only changes its state.
  auto again = put(1, 1, SubtermState::PartySaved);
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_FALSE(*again);
  EXPECT_EQ(f->entry(1, 1)->state.load(), 2);
  EXPECT_EQ(state_of(*reload(), 1, 1), 2);

  // ... for the same change only: another transaction's, or another
  // origin's, record over a New pair is refused and changes nothing.
  ASSERT_TRUE(put(3, 1, SubtermState::New));
  auto change_of = [](uint64_t tx, uint64_t origin) {
    auto e = test::input_entity(tx);
    std::get<types::DbInputEntity>(e.value).origin = types::PeerUuid{0, origin};
    return e;
  };
  ASSERT_TRUE(insert_with_state(*f, {.entity = change_of(400, 7), .subterm = 4, .version = 1,
                                     .state = SubtermState::New}));
  struct Clash {
    const char* name;
    uint32_t subterm;
    types::WalEntity entity;
  };
  for (const auto& c : {Clash{"other transaction", 3, test::input_entity(999)},
                        Clash{"other origin", 4, change_of(400, 8)}}) {
    SCOPED_TRACE(c.name);
    auto clash = insert_with_state(*f, {.entity = c.entity, .subterm = c.subterm, .version = 1,
                                        .state = SubtermState::PartySaved});
    ASSERT_FALSE(clash);
    EXPECT_NE(clash.error().text.find("already exists"), std::string::npos) << clash.error().text;
    EXPECT_EQ(f->entry(c.subterm, 1)->state.load(), 0);
  }
  EXPECT_EQ(f->entry(3, 1)->entity->tx, 301u);

  EXPECT_EQ(put(2, 1).error().text, "Sub-term 2 version 1 already exists. Last version is: 1");
  EXPECT_EQ(put(0, 1).error().text, "Sub-term 0 version 1 already exists. Least Sub-term is: 0");
  EXPECT_EQ(insert_with_state(*f, {.entity = types::WalEntity{}, .subterm = 5, .version = 1}).error().text,
            "Unknown data type");
  // A second version of a registered sub-term is a new record.
  ASSERT_TRUE(put(2, 2));
  EXPECT_EQ(f->versions_of(2).size(), 2u);
  EXPECT_EQ(f->pages()[0].items.size(), 5u);
}

TEST_F(WalStore, MissingSubtermBelowTheCompletedCounterIsLogged) {
  for (uint32_t s : {1, 2, 4}) ASSERT_TRUE(put(s, 1));
  for (uint32_t s : {1, 2, 4}) ASSERT_TRUE(set_subterm_state(*f, s, SubtermState::ClusterCommited));
  f->least_completed_subterm = 4;  // as if 3 had been given up on
  // Sub-term 3 was never held: it is fetched later and must be loggable.
  auto r = put(3, 1);
  ASSERT_TRUE(r) << r.error().text;
  // Sub-term 1 left the registry when it became cluster-complete but is
  // still in the page index.
  EXPECT_EQ(f->versions_of(1).size(), 0u);
  EXPECT_EQ(put(1, 1).error().text, "Sub-term 1 version 1 already exists. Least Sub-term is: 4");
}

TEST_F(WalStore, SizeLimitIsReportedAndClamped) {
  env.cfg->set(WalSettings{.fs_dir = dir.path().string(), .fs_max_file_size = 1000, .fs_sync = false});
  auto r = put(1, 1);
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_EQ(effective_max_file_size(uint64_t{1} << 40), kMaxFileSizeClamp);
  EXPECT_LT(kMaxFileSizeClamp + kMaxAtomSize + kPageAtomSize, uint64_t{1} << 32);
}

TEST_F(WalStore, SetStateErrorsAndNoOps) {
  ASSERT_TRUE(put(1, 1));
  ASSERT_TRUE(put(3, 1));
  EXPECT_EQ(set_subterm_state(*f, 9, SubtermState::PartyCommited).error().text, "Unable to set state, Page not found");
  EXPECT_EQ(set_subterm_state(*f, 2, SubtermState::PartyCommited).error().text, "Page does not contain sub-term: 2");

  log.clear();
  std::string before = test::read_file(f->path());
  ASSERT_TRUE(set_subterm_state(*f, 1, SubtermState::WalSaved));
  EXPECT_EQ(test::read_file(f->path()), before);
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(WalStore, SetStatePatchesEveryPageHoldingTheSubterm) {
  for (uint32_t v = 1; v <= 1001; ++v) ASSERT_TRUE(put(1, v));
  ASSERT_EQ(f->pages().size(), 2u);
  ASSERT_TRUE(put(2, 1));
  ASSERT_TRUE(set_subterm_state(*f, 1, SubtermState::PartyCommited));
  auto g = reload();
  EXPECT_EQ(state_of(*g, 1, 1), 5);
  EXPECT_EQ(state_of(*g, 1, 1001), 5);
  EXPECT_EQ(state_of(*g, 2, 1), 1);
  EXPECT_EQ(g->max_completed_subterm.load(), 1u);
}

TEST_F(WalStore, SetStateSkipsAPageThatOnlySpansTheSubterm) {
  // The first page holds sub-terms 1 and 3, so its range spans 2; only the
  // second page holds 2.
  for (uint32_t v = 1; v <= 999; ++v) ASSERT_TRUE(put(1, v));
  ASSERT_TRUE(put(3, 1));
  ASSERT_TRUE(put(2, 1));
  ASSERT_EQ(f->pages().size(), 2u);
  auto r = set_subterm_state(*f, 2, SubtermState::PartyCommited);
  ASSERT_TRUE(r) << r.error().text;
  auto g = reload();
  EXPECT_EQ(state_of(*g, 2, 1), 5);
  EXPECT_EQ(state_of(*g, 3, 1), 1);
}

TEST_F(WalStore, CompletedCounterCompareExchange) {
  f->least_completed_subterm = 4;
  f->max_completed_subterm = 4;
  ASSERT_TRUE(put(3, 1));
  ASSERT_TRUE(put(5, 1));
  log.clear();
  ASSERT_TRUE(set_subterm_state(*f, 5, SubtermState::PartyCommited));
  EXPECT_TRUE(log.contains("[data_version] update_completed least_completed_subterm by compare_exchange: SET -> 5"));
  EXPECT_EQ(f->least_completed_subterm.load(), 5u);
  log.clear();
  ASSERT_TRUE(set_subterm_state(*f, 3, SubtermState::PartyCommited));
  EXPECT_TRUE(log.contains("[data_version] update_completed least_completed_subterm by compare_exchange: IGN -> 5"));
  EXPECT_EQ(f->least_completed_subterm.load(), 5u);
}

TEST_F(WalStore, CompletedCounterWalksTheRegistry) {
  f->least_completed_subterm = 3;
  f->max_completed_subterm = 5;
  ASSERT_TRUE(put(3, 1, SubtermState::PartyCommited));
  ASSERT_TRUE(put(4, 1));
  ASSERT_TRUE(put(5, 1, SubtermState::PartyCommited));
  ASSERT_TRUE(put(6, 1));
  log.clear();
  ASSERT_TRUE(set_subterm_state(*f, 4, SubtermState::NodesCommited));
  EXPECT_TRUE(log.contains("[data_version] update_completed fetch_max 3 -> 5; completed subs: 3/4"));
  EXPECT_EQ(f->least_completed_subterm.load(), 5u);
}

// The mark may only pass sub-terms finished in this file: one never logged
// here (applied while this node was down) holds it until it arrives, or a
// catch-up of it is refused as existing data.
TEST_F(WalStore, CompletedCounterStopsAtASubtermNeverLogged) {
  f->least_completed_subterm = 331;  // 331 finished and no longer registered
  f->max_completed_subterm = 331;
  for (uint32_t s : {333, 334, 335}) {
    ASSERT_TRUE(put(s, 1));
    ASSERT_TRUE(set_subterm_state(*f, s, SubtermState::PartyCommited));
  }
  EXPECT_EQ(f->least_completed_subterm.load(), 331u);
  ASSERT_TRUE(put(332, 1));
  EXPECT_EQ(f->least_completed_subterm.load(), 331u);
  ASSERT_TRUE(set_subterm_state(*f, 332, SubtermState::PartyCommited));
  EXPECT_EQ(f->least_completed_subterm.load(), 335u);

  // The same hole in the cluster-wide mark; sub-terms below it may have left
  // the registry and do not stop the local one.
  for (uint32_t s : {333, 334, 335}) ASSERT_TRUE(set_subterm_state(*f, s, SubtermState::ClusterCommited));
  EXPECT_EQ(f->cluster_least_completed_subterm.load(), 0u);
  f->cluster_least_completed_subterm = 331;
  f->least_completed_subterm = 320;
  ASSERT_TRUE(set_subterm_state(*f, 332, SubtermState::ClusterCommited));
  EXPECT_EQ(f->cluster_least_completed_subterm.load(), 335u);
  ASSERT_TRUE(put(336, 1));
  ASSERT_TRUE(set_subterm_state(*f, 336, SubtermState::PartyCommited));
  EXPECT_EQ(f->least_completed_subterm.load(), 336u);
}

// A file with a sub-term missing between finished ones: the marks restored
// from it stop below the hole, and move on once the sub-term is logged.
TEST_F(WalStore, RestartKeepsTheMarksBelowASubtermNeverLogged) {
  for (uint32_t s : {1, 2, 3, 5, 6}) {
    ASSERT_TRUE(put(s, 1));
    ASSERT_TRUE(set_subterm_state(*f, s, s == 6 ? SubtermState::PartyCommited : SubtermState::ClusterCommited));
  }
  EXPECT_EQ(f->least_completed_subterm.load(), 3u);
  EXPECT_EQ(f->cluster_least_completed_subterm.load(), 3u);

  auto g = reload();
  ASSERT_TRUE(g);
  EXPECT_EQ(g->least_completed_subterm.load(), 3u);
  EXPECT_EQ(g->cluster_least_completed_subterm.load(), 3u);
  EXPECT_EQ(g->registered_subterms(), (std::vector<uint32_t>{5, 6}));

  ASSERT_TRUE(insert_with_state(*g, {.entity = test::input_entity(401), .subterm = 4, .version = 1}));
  ASSERT_TRUE(set_subterm_state(*g, 4, SubtermState::ClusterCommited));
  EXPECT_EQ(g->least_completed_subterm.load(), 6u);
  EXPECT_EQ(g->cluster_least_completed_subterm.load(), 5u);
}

// A load registers what a node that ran from the beginning holds once its
// finished sub-terms aged out (WAL-9): the sub-terms above the completed
// mark, and from this node's own first committed sub-term whose
// ClusterCommited waits for its check on. A member's sub-terms never reach
// ClusterCommited here, so a load from the cluster-wide mark registered
// nearly the whole file.
TEST_F(WalStore, ALoadRegistersOnlyWhatARunningNodeHolds) {
  const types::PeerUuid own = node_id_from_text("n1");
  const types::PeerUuid other{0, 9};
  struct Run {
    uint32_t from, to;
    const types::PeerUuid* origin;
    SubtermState state;
  };
  struct Case {
    const char* name;
    std::vector<Run> runs;
    std::vector<uint32_t> registered;  // expected after the load: [first, last]
  };
  const std::vector<Case> cases{
      {"a member's file: nothing is cluster-complete here",
       {{1, 300, &other, SubtermState::PartyCommited}, {301, 302, &other, SubtermState::WalSaved}},
       {301, 302}},
      {"an origin's file: its own ones are checked, the member's are not",
       {{1, 100, &own, SubtermState::ClusterCommited},
        {101, 200, &other, SubtermState::PartyCommited},
        {201, 300, &own, SubtermState::ClusterCommited},
        {301, 301, &own, SubtermState::NodesCommited},
        {302, 310, &other, SubtermState::PartyCommited},
        {311, 311, &own, SubtermState::WalSaved}},
       {301, 311}},
      {"an own commit left unchecked early keeps what follows it",
       {{1, 10, &own, SubtermState::ClusterCommited},
        {11, 11, &own, SubtermState::PartyCommited},
        {12, 200, &other, SubtermState::PartyCommited}},
       {11, 200}},
      {"rolled back and cluster-complete: nothing to hold",
       {{1, 150, &own, SubtermState::ClusterCommited}, {151, 300, &other, SubtermState::Rollback}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto made = create_wal_file(env, "L", 3, "test");
    ASSERT_TRUE(made) << made.error().text;
    auto file = *made;
    for (const auto& r : c.runs)
      for (uint32_t s = r.from; s <= r.to; ++s) {
        auto e = test::input_entity(s);
        std::get<types::DbInputEntity>(e.value).origin = *r.origin;
        ASSERT_TRUE(insert_with_state(*file, {.entity = std::move(e), .subterm = s, .version = 1, .state = r.state}));
      }
    auto loaded = load_wal_file(env, file->path());
    ASSERT_TRUE(loaded) << loaded.error().text;
    const auto subs = (*loaded)->registered_subterms();
    if (c.registered.empty()) {
      EXPECT_TRUE(subs.empty()) << subs.size() << " registered from " << subs.front();
      continue;
    }
    ASSERT_FALSE(subs.empty());
    EXPECT_EQ(subs.front(), c.registered[0]);
    EXPECT_EQ(subs.back(), c.registered[1]);
    EXPECT_EQ(subs.size(), c.registered[1] - c.registered[0] + 1);
  }
}

// A sub-term finished here but not yet everywhere (an origin's own one
// waiting for the check of its client's transaction) keeps itself and what
// follows it in the registry when asked to: the cluster-wide mark can then
// pass them all once it is done. Let go, they would be holes the mark
// never passes.
TEST_F(WalStore, FinishedSubtermsFromTheKeptOneOnStayUntilTheMarkPassesThem) {
  for (uint32_t s : {1, 2, 3}) ASSERT_TRUE(put(s, 1));
  ASSERT_TRUE(set_subterm_state(*f, 1, SubtermState::PartyCommited));
  for (uint32_t s : {2, 3}) ASSERT_TRUE(set_subterm_state(*f, s, SubtermState::ClusterCommited));
  ASSERT_EQ(f->least_completed_subterm.load(), 3u);
  ASSERT_EQ(f->cluster_least_completed_subterm.load(), 0u);
  EXPECT_EQ(release_finished(*f, std::chrono::steady_clock::now() + std::chrono::seconds(1), 1), 0u);
  EXPECT_EQ(f->registered_subterms(), (std::vector<uint32_t>{1, 2, 3}));

  ASSERT_TRUE(set_subterm_state(*f, 1, SubtermState::ClusterCommited));
  EXPECT_EQ(f->cluster_least_completed_subterm.load(), 3u);
}

// An apply at a node outside the party stores the sub-terms of other
// origins finished everywhere (ClusterCommited) in one write, with no state
// change after it: the marks move over them as over a state change, or the
// cluster-wide mark stops at the first such sub-term for good, and with it
// every release of the registry below it.
TEST_F(WalStore, RecordsStoredFinishedMoveTheMarksAsAStateChangeDoes) {
  ASSERT_TRUE(put(1, 1));
  ASSERT_TRUE(set_subterm_state(*f, 1, SubtermState::ClusterCommited));  // this origin's own
  ASSERT_TRUE(put(2, 1, SubtermState::ClusterCommited));                // applied: another origin's
  ASSERT_TRUE(put(3, 1, SubtermState::ClusterCommited));
  ASSERT_TRUE(put(4, 1, SubtermState::PartyCommited));
  EXPECT_EQ(f->least_completed_subterm.load(), 4u);
  EXPECT_EQ(f->cluster_least_completed_subterm.load(), 3u);
  EXPECT_EQ(f->registered_subterms(), (std::vector<uint32_t>{3, 4}));
}

TEST_F(WalStore, ClusterCompletionEvictsTheRegistry) {
  ASSERT_TRUE(put(1, 1, SubtermState::PartyCommited));
  ASSERT_TRUE(put(2, 1, SubtermState::PartyCommited));
  ASSERT_TRUE(put(3, 1));
  ASSERT_TRUE(set_subterm_state(*f, 1, SubtermState::ClusterCommited));
  ASSERT_TRUE(set_subterm_state(*f, 2, SubtermState::Rollback));
  EXPECT_EQ(f->cluster_least_completed_subterm.load(), 2u);
  EXPECT_EQ(f->registered_subterms(), (std::vector<uint32_t>{2, 3}));
  log.clear();
  ASSERT_TRUE(set_subterm_state(*f, 2, SubtermState::Rollback));
  EXPECT_TRUE(log.lines().empty());
}

// A rolled-back sub-term is evicted from the registry; committed data for it
// arriving later registers version 2 alone. Setting the sub-term's state must
// still reach version 1 on disk, not stop at the registry's first entry.
TEST_F(WalStore, SetStateReachesVersionsEvictedFromTheRegistry) {
  ASSERT_TRUE(put(1, 1, SubtermState::New));
  ASSERT_TRUE(put(2, 1, SubtermState::PartyCommited));
  ASSERT_TRUE(put(3, 1));
  ASSERT_TRUE(set_subterm_state(*f, 1, SubtermState::Rollback));
  ASSERT_TRUE(set_subterm_state(*f, 2, SubtermState::ClusterCommited));
  ASSERT_EQ(f->registered_subterms(), (std::vector<uint32_t>{2, 3}));
  ASSERT_TRUE(put(1, 2, SubtermState::ClusterCommited));
  ASSERT_TRUE(set_subterm_state(*f, 1, SubtermState::ClusterCommited));
  EXPECT_EQ(state_of(*f, 1, 1), 7);
  EXPECT_EQ(state_of(*reload(), 1, 1), 7);
}

TEST_F(WalStore, ConcurrentInsertsOfOnePairWriteItOnce) {
  for (uint32_t s = 1; s <= 40; ++s) {
    std::atomic<int> ok{0}, refused{0};
    std::atomic<bool> go{false};
    auto worker = [&] {
      while (!go.load()) std::this_thread::yield();
      auto r = put(s, 1);
      (r ? ok : refused)++;
      if (!r) {
        EXPECT_NE(r.error().text.find("already exists"), std::string::npos) << r.error().text;
      }
    };
    std::thread a(worker), b(worker);
    go = true;
    a.join();
    b.join();
    EXPECT_EQ(ok.load(), 1) << "sub-term " << s;
    EXPECT_EQ(refused.load(), 1);
  }
  size_t items = 0;
  for (const auto& p : f->pages()) items += p.items.size();
  EXPECT_EQ(items, 40u);
}

TEST_F(WalStore, RestartRestoresIndexRegistryAndCounters) {
  for (uint32_t s = 1; s <= 6; ++s) ASSERT_TRUE(put(s, 1));
  ASSERT_TRUE(insert_with_state(*f, {.entity = test::rollback_entity(7), .state = SubtermState::Rollback}));
  ASSERT_TRUE(insert_with_state(*f, {.entity = test::commit_entity(99), .subterm = 6, .version = 2}));
  for (uint32_t s = 1; s <= 4; ++s) ASSERT_TRUE(set_subterm_state(*f, s, SubtermState::ClusterCommited));
  ASSERT_TRUE(set_subterm_state(*f, 5, SubtermState::NodesCommited));

  auto g = reload();
  ASSERT_TRUE(g);
  EXPECT_EQ(g->term(), 3u);
  EXPECT_EQ(g->prefix(), f->prefix());
  EXPECT_EQ(g->header(), f->header());
  EXPECT_EQ(g->end(), f->end());
  ASSERT_EQ(g->pages().size(), f->pages().size());
  EXPECT_EQ(g->pages()[0].items, f->pages()[0].items);
  // Derived from the pages: the rollback of 7 counts as (cluster-)complete.
  EXPECT_EQ(g->least_completed_subterm.load(), 5u);
  EXPECT_EQ(g->max_completed_subterm.load(), 7u);
  EXPECT_EQ(g->cluster_least_completed_subterm.load(), 4u);
  EXPECT_EQ(g->cluster_max_completed_subterm.load(), 7u);
  // The registry holds the sub-terms above the completed mark: row
  // changes with their entity, the rollback without; commits stay out.
  EXPECT_EQ(g->registered_subterms(), (std::vector<uint32_t>{6, 7}));
  auto e = g->entry(6, 1);
  ASSERT_TRUE(e && e->entity);
  EXPECT_EQ(e->entity->tx, 601u);
  EXPECT_EQ(e->state.load(), SubtermState::WalSaved);
  ASSERT_TRUE(g->entry(7, 0));
  EXPECT_FALSE(g->entry(7, 0)->entity);
  EXPECT_FALSE(g->entry(6, 2));
  auto rec = read_wal_record(*g, 6, 2);
  ASSERT_TRUE(rec) << rec.error().text;
  EXPECT_EQ(rec->entity, test::commit_entity(99));

  // The reloaded file takes further records and states.
  ASSERT_TRUE(insert_with_state(*g, {.entity = test::input_entity(801), .subterm = 8, .version = 1}));
  ASSERT_TRUE(set_subterm_state(*g, 6, SubtermState::PartyCommited));
  EXPECT_EQ(g->least_completed_subterm.load(), 7u);
}

TEST_F(WalStore, ReadErrorsAreWrapped) {
  ASSERT_TRUE(put(1, 1));
  EXPECT_EQ(read_wal_record(*f, 2, 1).error().text, "Sub-term 2 not found in wal-file, term 3");
  // Overwrite the record's magic with the header's.
  const uint32_t pos = f->pages()[0].items[0].position;
  std::string bytes = test::read_file(f->path());
  bytes.replace(pos, 4, "@wal");
  test::write_file(f->path(), bytes);
  EXPECT_EQ(read_wal_record(*f, 1, 1).error().text,
            fmt::format("Unable to read WAL-file record, position: {} ({}, 0, 0, 1), subterm: 1, version: 1, error: "
                        "Wrong atom header [64, 119, 97, 108] readen while expecting [64, 100, 97, 116]",
                        pos, pos));
}

TEST_F(WalStore, NewFilesNeverReplaceExistingOnes) {
  // Same date, one process: numbered 1, then 2.
  auto second = create_wal_file(env, "L", 4, "test");
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)->path().filename(), "qz_20240310_2.wal");
  // A file this process does not know about holds number 3.
  test::write_file(dir.path() / "qz_20240310_3.wal", "foreign");
  auto third = create_wal_file(env, "L", 5, "test");
  ASSERT_TRUE(third);
  EXPECT_EQ((*third)->path().filename(), "qz_20240310_4.wal");
  EXPECT_EQ(test::read_file(dir.path() / "qz_20240310_3.wal"), "foreign");
  // No temporary file is left behind.
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 4);
}

}  // namespace
}  // namespace qz::rmc
