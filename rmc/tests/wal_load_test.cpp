// Start-up loading of the log folder: which files are loaded, in which
// order, what the node's counters become, and the failures that stop it.
// Also the awaitable forms of the store operations.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

#include "support/async_run.hpp"
#include "support/wal_fixture.hpp"
#include "wal/vote_file.hpp"
#include "wal/wal_api.hpp"
#include "wal/wal_load.hpp"

namespace qz::rmc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

constexpr sys_days day(int d) { return sys_days{year(2024) / 3 / d}; }

class WalLoad : public ::testing::Test {
 protected:
  test::TempDir dir;
  test::LogCapture log;
  WalFiles files;
  std::atomic<uint64_t> max_term{77}, completed_term{77};
  std::atomic<uint32_t> subterm_counter{77};
  std::atomic<uint8_t> load_state{0};
  std::vector<TermLoaded> terms;
  std::vector<uint64_t> advanced, built;

  WalEnv env_at(sys_days day) {
    WalEnv env = test::make_env(dir.path(), false, log);
    env.now = [day] { return system_clock::time_point(day + hours(12)); };
    return env;
  }
  // Creates a file on `day` and gives it `name` when set.
  fs::path make_file(sys_days day, uint64_t term, const std::string& leader, uint32_t records = 0,
                     const std::string& name = "") {
    auto f = create_wal_file(env_at(day), leader, term, "test");
    EXPECT_TRUE(f) << f.error().text;
    for (uint32_t s = 1; s <= records; ++s)
      EXPECT_TRUE(insert_with_state(**f, {.entity = test::input_entity(s), .subterm = s, .version = 1}));
    fs::path p = (*f)->path();
    if (!name.empty()) {
      fs::rename(p, dir.path() / name);
      p = dir.path() / name;
    }
    return p;
  }
  // A file of `term` with one record per listed sub-term, each in its state.
  void make_term(uint64_t term, std::vector<std::pair<uint32_t, types::SubtermState>> subterms) {
    auto f = create_wal_file(env_at(day(10)), "L", term, "test");
    ASSERT_TRUE(f) << f.error().text;
    for (auto [s, st] : subterms) {
      ASSERT_TRUE(insert_with_state(**f, {.entity = test::input_entity(100 * term + s), .subterm = s, .version = 1}));
      ASSERT_TRUE(set_subterm_state(**f, s, st));
    }
  }
  Result<void> load(WalEnv env, WalDirLock* lock = nullptr, WalFiles* into = nullptr) {
    return load_wals(LoadWalsArgs{.env = std::move(env),
                                  .dir_lock = lock,
                                  .files = into ? into : &files,
                                  .max_term = &max_term,
                                  .completed_term = &completed_term,
                                  .subterm_counter = &subterm_counter,
                                  .load_state = &load_state,
                                  .log_prefix = "n1",
                                  .add_term = [this](const TermLoaded& t) { terms.push_back(t); },
                                  .advance_subterm_counters = [this](uint64_t t) { advanced.push_back(t); },
                                  .build_data_version = [this](uint64_t t) { built.push_back(t); }});
  }
};

TEST_F(WalLoad, LoadsRecentFilesInNameOrder) {
  make_file(day(7), 1, "L");
  make_file(day(6), 2, "L");  // older than the cut-off
  // Two files of term 5: number 10 sorts after number 9, whatever the
  // folder's own order, so its header wins.
  make_file(day(10), 5, "L", 0, "qz_20240310_10.wal");
  make_file(day(10), 5, "B", 3, "qz_20240310_9.wal");
  test::write_file(dir.path() / "qz_2024x307_1.wal", "x");
  make_file(day(1), 1, "L", 0, "qz_20240301_5.wal");  // old, complete, below the running term
  fs::create_directory(dir.path() / "qz_20240307_2.wal");
  fs::create_symlink(dir.path() / "qz_20240307_1.wal", dir.path() / "qz_20240308_1.wal");

  WalEnv env = env_at(day(10));
  log.clear();
  ASSERT_TRUE(load(env));
  EXPECT_EQ(files.size(), 2u);
  ASSERT_TRUE(files.get(5));
  EXPECT_EQ(files.get(5)->prefix().leader, "L");
  EXPECT_TRUE(files.get(1));
  EXPECT_FALSE(files.get(2));
  EXPECT_EQ(max_term.load(), 5u);
  // Neither file of term 5 has a completed sub-term: "none" equals "none".
  EXPECT_EQ(completed_term.load(), 5u);
  // Taken from the file that first raised the highest term (number 9).
  EXPECT_EQ(subterm_counter.load(), 4u);
  EXPECT_EQ(load_state.load(), static_cast<uint8_t>(LoadState::WalFilesLoaded));
  EXPECT_EQ(advanced, std::vector<uint64_t>{5});
  EXPECT_EQ(built, std::vector<uint64_t>{5});
  ASSERT_EQ(terms.size(), 3u);
  EXPECT_EQ(terms.back().leader, "L");
  EXPECT_TRUE(log.contains(
      fmt::format("warning Failed to load WAL-file {} wrong format: x3: not a decimal number",
                  (dir.path() / "qz_2024x307_1.wal").string())));
  EXPECT_TRUE(log.contains("info 2 WAL-files are successfully loaded"));
  EXPECT_TRUE(log.contains("debug Max term set to: 5, max sub-term set to: 4"));
  EXPECT_TRUE(log.contains("debug [n1] state LoadingWal -> WalFilesLoaded by load_wals"));
  // The old file of term 2 is complete and below the running term: opened,
  // not kept.
  EXPECT_FALSE(log.contains("Keeping WAL-file qz_20240306_1.wal"));

  // Every well-formed name counts for the numbering, old ones included.
  EXPECT_EQ(env.numbers->highest("20240301"), 5);
  auto next = create_wal_file(env, "L", 6, "test");
  ASSERT_TRUE(next);
  EXPECT_EQ((*next)->path().filename(), "qz_20240310_11.wal");
}

TEST_F(WalLoad, CacheDaysZeroLoadsOnlyToday) {
  make_file(day(9), 1, "L");
  make_file(day(10), 2, "L");
  WalEnv env = env_at(day(10));
  env.cfg->set(WalSettings{.fs_dir = dir.path().string(), .fs_sync = false, .fs_cache_days = 0});
  ASSERT_TRUE(load(env));
  EXPECT_EQ(files.size(), 1u);
  EXPECT_TRUE(files.get(2));
  EXPECT_EQ(subterm_counter.load(), 2u);  // header only: last sub-term taken as 1
}

TEST_F(WalLoad, MissingFolderIsCreatedAndNothingLoaded) {
  WalEnv env = env_at(day(10));
  const fs::path sub = dir.path() / "wal";
  env.cfg->set(WalSettings{.fs_dir = sub.string()});
  ASSERT_TRUE(load(env));
  EXPECT_TRUE(fs::is_directory(sub));
  EXPECT_TRUE(log.contains("info No WAL-files found or they are too old"));
  EXPECT_EQ(load_state.load(), 1);
  EXPECT_EQ(max_term.load(), 77u);
  EXPECT_EQ(subterm_counter.load(), 77u);
  EXPECT_EQ(built, std::vector<uint64_t>{0});
  EXPECT_TRUE(advanced.empty());

  env.cfg->set(WalSettings{.fs_dir = (dir.path() / "a" / "b").string()});
  auto r = load(env);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text.starts_with("Failed to create directory")) << r.error().text;
}

TEST_F(WalLoad, BadFilesStopTheStart) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"qz_20240310.wal", "", "Wrong format! Expected: qz_yearMONTHday_idx.wal"},
      {"qz_20240310_1.wal", "", "File {} has no valid header"},
      {"qz_20240310_2.wal", test::hex("40 64 61 74 00 00 00 0A 01 00"),
       "Error while reading WAL-file {}, error: Wrong atom header [64, 100, 97, 116] readen while expecting [64, "
       "119, 97, 108]"},
      // Past the cut-off too: it may hold the running term or a term not
      // complete, and no file is left out on a guess.
      {"qz_20240301_1.wal", "", "File {} has no valid header"},
  };
  for (const auto& c : cases) {
    test::TempDir d;
    const fs::path p = d.path() / c.name;
    test::write_file(p, c.bytes);
    WalEnv env = env_at(day(10));
    env.cfg->set(WalSettings{.fs_dir = d.path().string()});
    auto r = load(env);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text, fmt::format("Failed to load WAL-file {}, error: {}", p.string(),
                                          fmt::format(fmt::runtime(c.error), p.string())));
    EXPECT_TRUE(log.contains(fmt::format("error Failed to load WAL-file {}", p.string())));
  }
}

TEST_F(WalLoad, StartTermIsTheLowestTermNotComplete) {
  using types::SubtermState;
  constexpr auto done = SubtermState::PartyCommited;
  constexpr auto open = SubtermState::WalSaved;
  struct Case {
    std::string name;
    std::vector<std::pair<uint64_t, std::vector<std::pair<uint32_t, SubtermState>>>> terms;
    uint64_t completed, start;
  };
  const std::vector<Case> cases = {
      // Sub-term 2 of term 5 never reached this node: the node lacks it
      // until a catch-up brings it, so term 5 stays in the data version.
      {"hole then complete", {{5, {{1, done}, {3, done}}}, {6, {{1, done}, {2, done}}}}, 0, 5},
      {"open sub-term between complete terms",
       {{4, {{1, done}}}, {5, {{1, done}, {2, open}}}, {6, {{1, done}}}}, 4, 5},
      {"all complete", {{4, {{1, done}}}, {5, {}}, {6, {{1, done}, {2, done}}}}, 6, 6},
      {"only the newest open", {{4, {{1, done}}}, {5, {{1, open}}}}, 4, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& entry : fs::directory_iterator(dir.path())) fs::remove(entry.path());
    built.clear();
    for (const auto& [term, subterms] : c.terms) make_term(term, subterms);
    WalFiles loaded;
    ASSERT_TRUE(load(env_at(day(10)), nullptr, &loaded));
    EXPECT_EQ(completed_term.load(), c.completed);
    EXPECT_EQ(built, std::vector<uint64_t>{c.start});
  }
}

// A term lasts until a leader is lost, a file fills or the sub-term limit is
// reached, so the running term's file is often older than the cut-off. Left
// out, a restarted leader would start its sub-term counter at 1 again and
// hand out keys it already gave, and its data version would lack the term.
// The running term (the vote file's) and every term not complete are loaded
// whatever their age, with every term above the lowest of them; the cut-off
// applies only below.
TEST_F(WalLoad, TheRunningTermAndTermsNotCompleteAreLoadedWhateverTheirAge) {
  using types::SubtermState;
  struct File {
    int day;
    uint64_t term;
    uint32_t subterms;  // one record each, sub-terms 1..subterms
    bool complete;
  };
  struct Case {
    std::string name;
    std::vector<File> files;
    uint64_t vote_term;  // 0: no vote file
    std::vector<uint64_t> loaded;
    uint32_t counter;  // the sub-term counter after the load
    uint64_t start;    // the start term of the data version
  };
  const std::vector<Case> cases = {
      {"the running term's file is five days old",
       {{2, 5, 2, true}, {5, 6, 3, true}}, 6, {6}, 4, 6},
      {"the running term's file is old and open",
       {{2, 5, 2, true}, {5, 6, 3, false}}, 6, {6}, 4, 6},
      {"no vote file: the highest term runs", {{2, 5, 2, true}, {5, 6, 3, true}}, 0, {6}, 4, 6},
      {"an old term not complete, a recent one complete",
       {{1, 4, 2, false}, {2, 5, 1, true}, {9, 7, 2, true}}, 7, {4, 5, 7}, 3, 4},
      {"old complete terms below a recent running one",
       {{1, 4, 2, true}, {2, 5, 1, true}, {9, 7, 2, true}}, 7, {7}, 3, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& entry : fs::directory_iterator(dir.path())) fs::remove(entry.path());
    built.clear();
    for (const auto& f : c.files) {
      auto file = create_wal_file(env_at(day(f.day)), "L", f.term, "test");
      ASSERT_TRUE(file) << file.error().text;
      for (uint32_t st = 1; st <= f.subterms; ++st) {
        ASSERT_TRUE(insert_with_state(**file, {.entity = test::input_entity(st), .subterm = st, .version = 1}));
        if (f.complete) { ASSERT_TRUE(set_subterm_state(**file, st, SubtermState::PartyCommited)); }
      }
    }
    if (c.vote_term != 0) { ASSERT_TRUE(write_vote_file(dir.path(), VoteRecord{.term = c.vote_term, .voted_term = 0})); }
    WalFiles loaded;
    ASSERT_TRUE(load(env_at(day(10)), nullptr, &loaded));
    std::vector<uint64_t> terms_loaded;
    for (const auto& [t, f] : loaded.snapshot()) terms_loaded.push_back(t);
    EXPECT_EQ(terms_loaded, c.loaded);
    EXPECT_EQ(subterm_counter.load(), c.counter);
    EXPECT_EQ(built, std::vector<uint64_t>{c.start});
  }
}

TEST_F(WalLoad, ASecondStoreOnTheFolderNeitherLoadsNorWrites) {
  const fs::path path = make_file(day(10), 3, "L", 2);
  WalDirLock first;
  ASSERT_TRUE(load(env_at(day(10)), &first));
  ASSERT_EQ(first.held(), dir.path());

  // While the first store runs: an append in flight (bytes behind the last
  // record, which a load would cut) and a file being created.
  test::write_file(path, test::read_file(path) + "in flight");
  const fs::path creating = dir.path() / ".qz_20240310_2.wal.new";
  test::write_file(creating, "header");
  const std::string bytes = test::read_file(path);

  load_state = 0;
  built.clear();
  WalDirLock second;
  WalFiles none;
  auto r = load(env_at(day(10)), &second, &none);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text,
            fmt::format("WAL-files folder {} is locked by another process or store (another server of this node, or a "
                        "node set to the same fs_dir); it is not loaded or written here",
                        dir.path().string()));
  EXPECT_EQ(none.size(), 0u);
  EXPECT_EQ(load_state.load(), 0);
  EXPECT_TRUE(built.empty());
  EXPECT_EQ(test::read_file(path), bytes);
  EXPECT_TRUE(fs::exists(creating));
}

TEST_F(WalLoad, TheLockIsReleasedWithItsHolder) {
  auto held = std::make_unique<WalDirLock>();
  ASSERT_TRUE(held->acquire(dir.path()));
  EXPECT_TRUE(held->acquire(dir.path())) << "taken again by its holder";
  WalDirLock other;
  EXPECT_FALSE(other.acquire(dir.path()));
  held.reset();
  EXPECT_TRUE(other.acquire(dir.path()));
  EXPECT_EQ(other.held(), dir.path());
}

TEST_F(WalLoad, AFileOfAnotherNodeStopsTheStart) {
  const fs::path path = make_file(day(10), 2, "L", 1);  // written by node "n1" (the fixture's)
  const std::string bytes = test::read_file(path) + "tail";
  test::write_file(path, bytes);

  // Node n2 set to the folder of node n1.
  WalEnv other = env_at(day(10));
  other.cfg->set(WalSettings{.uuid = "n2", .fs_dir = dir.path().string()});
  auto r = load(other);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, fmt::format("Failed to load WAL-file {0}, error: WAL-file {0} belongs to node n1, not to "
                                        "this node n2; the file is left unchanged",
                                        path.string()));
  EXPECT_EQ(test::read_file(path), bytes);
  EXPECT_EQ(files.size(), 0u);

  // The same node id in another case is the same node.
  fs::remove(path);
  WalEnv lower = env_at(day(10));
  lower.cfg->set(WalSettings{.uuid = "0000000a-0000-0000-0000-00000000000b", .fs_dir = dir.path().string()});
  ASSERT_TRUE(create_wal_file(lower, "L", 1, "test"));
  WalEnv upper = env_at(day(10));
  upper.cfg->set(WalSettings{.uuid = "0000000A-0000-0000-0000-00000000000B", .fs_dir = dir.path().string()});
  ASSERT_TRUE(load(upper));
  EXPECT_EQ(files.size(), 1u);
}

TEST_F(WalLoad, UnfinishedCreationsAreRemoved) {
  make_file(day(10), 1, "L", 1);
  const fs::path stale = dir.path() / ".qz_20240310_2.wal.new";
  const fs::path other = dir.path() / ".qz_notes";
  test::write_file(stale, "half a header");
  test::write_file(other, "kept");
  WalDirLock lock;
  ASSERT_TRUE(load(env_at(day(10)), &lock));
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(other));
  EXPECT_EQ(files.size(), 1u);
  EXPECT_TRUE(log.contains(fmt::format("warning Removed the unfinished WAL-file {} left by an interrupted creation",
                                       stale.string())));
}

TEST(WalLoadIntoHandle, FilesTermRecordsAndCounters) {
  test::TempDir dir;
  test::LogCapture log;
  const std::string peer_text = "00000000-0000-0000-0000-0000000000aa";
  const std::string self = "00000000-0000-0000-0000-000000000001";
  {
    WalEnv env = test::make_env(dir.path(), false, log);
    env.cfg->set(WalSettings{.uuid = self, .fs_dir = dir.path().string(), .fs_sync = false});
    env.now = [] { return system_clock::now(); };
    auto a = create_wal_file(env, peer_text, 4, "test");
    ASSERT_TRUE(a);
    ASSERT_TRUE(insert_with_state(**a, {.entity = test::input_entity(1), .subterm = 1, .version = 1}));
    auto b = create_wal_file(env, "somebody-else", 6, "test");
    ASSERT_TRUE(b);
    for (uint32_t s = 1; s <= 3; ++s)
      ASSERT_TRUE(insert_with_state(**b, {.entity = test::input_entity(s), .subterm = s, .version = 1}));
  }
  SmCfg cfg;
  cfg.uuid = self;
  cfg.cfg_prefix = "n1";
  cfg.fs_dir = (dir.path() / "not-yet").string();
  cfg.fs_sync = false;
  SmHandle h = make_sm_handle({.cfg = cfg, .log = log.logger(), .ctx = make_node_context()});
  const auto peer_id = node_id_from_text(peer_text);
  log.clear();

  auto peer = make_shared_locked<PeerInfo>(PeerInfo{.uuid = peer_id});
  qz::test::run_async([&]() -> boost::asio::awaitable<void> {
    auto peers = co_await h.peers_by_uuid->write();
    peers->emplace(peer_id, peer);
    peers.unlock();
    // Settings applied after the handle was made are the ones loaded by.
    auto live = co_await h.cfg->write();
    live->fs_dir = dir.path().string();
  });

  std::vector<uint64_t> built;
  WalLoadSteps steps{.build_data_version = [&built](uint64_t t) -> boost::asio::awaitable<void> {
    built.push_back(t);
    co_return;
  }};
  const auto before = steady_clock::now();
  qz::test::run_async([&]() -> boost::asio::awaitable<void> {
    auto r = co_await load_wals(h, steps);
    EXPECT_TRUE(r) << (r ? "" : r.error().text);
  });
  EXPECT_EQ(h.wal_files->size(), 2u);
  EXPECT_EQ(h.max_term->load(), 6u);
  EXPECT_EQ(h.subterm_counter->load(), 4u);
  EXPECT_EQ(h.load_state->load(), static_cast<uint8_t>(LoadState::WalFilesLoaded));
  // Both terms hold sub-terms still open (state New), so neither is
  // complete: the data version is rebuilt from the lower one, term 4. (The
  // load once started from the highest term whose two completed marks
  // agreed, 6 here, which left term 4 out of the data version.)
  EXPECT_EQ(built, std::vector<uint64_t>{4});
  EXPECT_EQ(h.completed_term->load(), 0u);
  EXPECT_TRUE(h.store->dir_lock.held() == dir.path()) << "the node's store holds its folder";
  EXPECT_TRUE(log.contains("[n1] state LoadingWal -> WalFilesLoaded by load_wals"));

  std::map<uint64_t, TermRecord> terms;
  qz::test::run_async([&]() -> boost::asio::awaitable<void> {
    auto held = co_await h.terms->read();
    terms = *held;
  });
  ASSERT_EQ(terms.size(), 2u);
  // The leader of term 4 is a peer of this node; that of term 6 is not.
  const TermRecord& four = terms.at(4);
  EXPECT_TRUE(four.leader.is_shared());
  EXPECT_EQ(four.leader.shared(), peer);
  EXPECT_FALSE(terms.at(6).leader.is_set());
  // Created in the current 4096-second tick: started at most one tick ago.
  EXPECT_LE(four.started, steady_clock::now());
  EXPECT_GE(four.started, before - seconds(4096));
}

TEST(WalLoadState, OnlyRaises) {
  test::LogCapture log;
  std::atomic<uint8_t> cell{static_cast<uint8_t>(LoadState::HistoryLoaded)};
  set_load_state(cell, LoadState::WalFilesLoaded, "p", "t", *log.logger());
  set_load_state(cell, LoadState::HistoryLoaded, "p", "t", *log.logger());
  EXPECT_EQ(cell.load(), 4);
  EXPECT_TRUE(log.lines().empty());
  set_load_state(cell, LoadState::DataLoading, "p", "upgrade", *log.logger());
  EXPECT_EQ(cell.load(), 5);
  EXPECT_TRUE(log.contains("[p] state HistoryLoaded -> DataLoading by upgrade"));
  EXPECT_EQ(load_state_from_u8(9), LoadState::LoadingWal);
  EXPECT_EQ(fmt_load_state(LoadState::HistoryLoadError), "HistoryLoadError");
}

TEST(WalDir, RelativeSettingNamesTheFolderBelowTheCurrentDirectory) {
  auto r = resolve_wal_dir("data/./x/../wal");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, fs::current_path() / "data" / "wal");
  EXPECT_EQ(*resolve_wal_dir("/var/vornal"), fs::path("/var/vornal"));
}

TEST(WalAsync, OperationsRunOffTheCallersThread) {
  test::TempDir dir;
  test::LogCapture log;
  WalEnv env = test::make_env(dir.path(), true, log);
  boost::asio::io_context ctx;
  WalIo io(2);  // joined before the context it posts back to is destroyed
  bool done = false;
  std::thread::id caller;
  boost::asio::co_spawn(
      ctx,
      [&]() -> boost::asio::awaitable<void> {
        caller = std::this_thread::get_id();
        // Named arguments: g++ 12 mis-destroys braced temporaries that live
        // across a co_await.
        std::string leader = "L", tag = "test";
        auto f = co_await async_create_wal_file(io, env, leader, 9, tag);
        EXPECT_TRUE(f);
        InsertArgs args{.entity = test::input_entity(1), .subterm = 1, .version = 1};
        auto r = co_await async_insert_with_state(io, *f, std::move(args));
        EXPECT_TRUE(r && !*r);
        EXPECT_TRUE(co_await async_set_subterm_state(io, *f, 1, types::SubtermState::PartyCommited));
        auto rec = co_await async_read_wal_record(io, *f, 1, 1);
        EXPECT_TRUE(rec && rec->state == 5);
        EXPECT_EQ(std::this_thread::get_id(), caller);
        done = true;
      },
      boost::asio::detached);
  ctx.run_for(seconds(10));
  EXPECT_TRUE(done);
}

}  // namespace
}  // namespace qz::rmc
