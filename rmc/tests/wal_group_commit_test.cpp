// Group commit: concurrent appends and state changes of one file share a
// flush, none reports success before a flush that covered its writes, memory
// shows nothing before it is durable, and a failed flush fails every writer
// waiting for it.
// Checks WAL-1 to WAL-3 (docs/design/wal-store.md).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <thread>

#include "road/data_version.hpp"
#include "support/wal_fixture.hpp"
#include "wal/wal.hpp"

namespace qz::rmc {
namespace {

using namespace std::chrono_literals;
using types::SubtermState;

// Writes through to the real file and numbers every completed write by the
// thread that made it. A flush covers the writes completed before it
// started. A gate can hold a flush, and a flush can be made to fail.
struct FlushLog {
  std::mutex mu;
  std::condition_variable cv;
  uint64_t writes = 0;   // completed writes
  uint64_t durable = 0;  // writes below this number are flushed
  int flushes = 0;
  bool in_flush = false;
  bool hold = false;       // the next flush waits until `hold` is off
  bool fail_next = false;  // the next flush fails
  std::map<std::thread::id, uint64_t> last_write;  // number + 1 of a thread's last write
  std::map<std::thread::id, int> writes_by;

  // Whether every write of the calling thread is flushed.
  bool mine_durable() {
    std::lock_guard lk(mu);
    auto it = last_write.find(std::this_thread::get_id());
    return it == last_write.end() || it->second <= durable;
  }
  template <class P>
  bool wait_for(P pred) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 10s, [&] { return pred(); });
  }
};

class CountingFile final : public FileIo {
 public:
  CountingFile(std::unique_ptr<FileIo> inner, std::shared_ptr<FlushLog> log)
      : inner_(std::move(inner)), log_(std::move(log)) {}
  Result<size_t> read_at(uint64_t offset, char* buf, size_t n) override { return inner_->read_at(offset, buf, n); }
  Result<uint64_t> size() override { return inner_->size(); }
  Result<void> sync_all() override { return inner_->sync_all(); }
  Result<void> truncate(uint64_t size) override { return inner_->truncate(size); }
  Result<void> write_at(uint64_t offset, std::string_view bytes) override {
    auto r = inner_->write_at(offset, bytes);
    std::lock_guard lk(log_->mu);
    auto id = std::this_thread::get_id();
    log_->last_write[id] = ++log_->writes;
    ++log_->writes_by[id];
    log_->cv.notify_all();
    return r;
  }
  Result<void> sync_data() override {
    std::unique_lock lk(log_->mu);
    EXPECT_FALSE(log_->in_flush) << "two flushes of one file at once";
    log_->in_flush = true;
    const uint64_t cover = log_->writes;
    log_->cv.notify_all();
    log_->cv.wait_for(lk, 10s, [&] { return !log_->hold; });
    const bool failing = std::exchange(log_->fail_next, false);
    lk.unlock();
    Result<void> r = failing ? fail("injected failure") : inner_->sync_data();
    lk.lock();
    if (r) log_->durable = std::max(log_->durable, cover);
    ++log_->flushes;
    log_->in_flush = false;
    log_->cv.notify_all();
    return r;
  }

 private:
  std::unique_ptr<FileIo> inner_;
  std::shared_ptr<FlushLog> log_;
};

class WalGroupCommit : public ::testing::Test {
 protected:
  test::TempDir dir;
  test::LogCapture log;
  std::shared_ptr<FlushLog> flushes = std::make_shared<FlushLog>();
  WalEnv env = [this] {
    WalEnv e = test::make_env(dir.path(), true, log);
    e.open = [fl = flushes](const std::filesystem::path& p, OpenMode m) -> Result<std::unique_ptr<FileIo>> {
      auto inner = open_posix_file(p, m);
      if (!inner) return std::unexpected(inner.error());
      return std::unique_ptr<FileIo>(new CountingFile(std::move(*inner), fl));
    };
    return e;
  }();
  std::shared_ptr<WalFile> f;

  void SetUp() override {
    auto c = create_wal_file(env, "L", 3, "test");
    ASSERT_TRUE(c) << c.error().text;
    f = *c;
  }
  Result<bool> put(uint32_t s, uint32_t v = 1) {
    return insert_with_state(*f, {.entity = test::input_entity(100 * s + v), .subterm = s, .version = v,
                                  .state = SubtermState::WalSaved});
  }
  static uint8_t state_of(const WalFile& file, uint32_t s, uint32_t v) {
    for (const auto& p : file.pages())
      for (const auto& it : p.items)
        if (it.subterm == s && it.version == v) return it.state;
    return 255;
  }
  // Holds the next flush and starts `first` on its own thread; returns once
  // that flush is waiting at the gate.
  std::thread start_held(std::function<void()> first) {
    {
      std::lock_guard lk(flushes->mu);
      flushes->hold = true;
    }
    std::thread t(std::move(first));
    EXPECT_TRUE(flushes->wait_for([&] { return flushes->in_flush; }));
    return t;
  }
  void release() {
    std::lock_guard lk(flushes->mu);
    flushes->hold = false;
    flushes->cv.notify_all();
  }
};

TEST_F(WalGroupCommit, WritersBehindARunningFlushShareTheNextOne) {
  // Sub-terms 1 and 2 make the page and tell how many writes an append
  // into it takes.
  ASSERT_TRUE(put(1));
  const uint64_t before = flushes->writes;
  ASSERT_TRUE(put(2));
  const int per_append = static_cast<int>(flushes->writes - before);
  const int flushes_before = flushes->flushes;

  // A appends sub-term 3 and holds its flush. Meanwhile the state of 3 is
  // changed (on the written page, before 3 is durable), then four more
  // appends go into the same page: none of them waits for A's flush to
  // write, and all of them share the next flush.
  std::atomic<int> ok{0};
  auto append = [&](uint32_t s) {
    return [&, s] {
      auto r = put(s);
      EXPECT_TRUE(r) << r.error().text;
      EXPECT_TRUE(flushes->mine_durable()) << "sub-term " << s << " acknowledged before its flush";
      ok += r.has_value();
    };
  };
  std::thread a = start_held(append(3));
  std::vector<std::thread> later;
  later.emplace_back([&] {
    auto r = set_subterm_state(*f, 3, SubtermState::PartyCommited);
    EXPECT_TRUE(r) << r.error().text;
    EXPECT_TRUE(flushes->mine_durable()) << "state change acknowledged before its flush";
    ok += r.has_value();
  });
  ASSERT_TRUE(flushes->wait_for([&] { return flushes->writes_by[later.back().get_id()] == 1; }));
  for (uint32_t s = 4; s <= 7; ++s) {
    later.emplace_back(append(s));
    ASSERT_TRUE(flushes->wait_for([&] { return flushes->writes_by[later.back().get_id()] == per_append; }));
  }

  // Nothing of it is in memory while A's flush runs.
  for (uint32_t s = 3; s <= 7; ++s) {
    EXPECT_FALSE(read_wal_record(*f, s, 1)) << s;
    EXPECT_FALSE(f->entry(s, 1)) << s;
  }
  EXPECT_EQ(f->pages()[0].items.size(), 2u);

  release();
  a.join();
  for (auto& t : later) t.join();
  EXPECT_EQ(ok.load(), 6);
  EXPECT_EQ(flushes->flushes - flushes_before, 2) << "A's flush, then one for the five writes behind it";

  // The state change made between appends of the page stays, in memory and
  // on disk.
  auto check = [](const WalFile& file) {
    ASSERT_EQ(file.pages()[0].items.size(), 7u);
    for (uint32_t s = 1; s <= 7; ++s) {
      EXPECT_EQ(state_of(file, s, 1), s == 3 ? 5 : 1) << s;
      auto rec = read_wal_record(file, s, 1);
      ASSERT_TRUE(rec) << rec.error().text;
      EXPECT_EQ(rec->entity, test::input_entity(100 * s + 1));
    }
  };
  check(*f);
  EXPECT_EQ(f->entry(3, 1)->state.load(), 5);
  EXPECT_EQ(f->end(), std::filesystem::file_size(f->path()));
  auto again = load_wal_file(env, f->path());
  ASSERT_TRUE(again) << again.error().text;
  check(**again);
}

TEST_F(WalGroupCommit, AFailedFlushFailsEveryWriterWaitingForIt) {
  ASSERT_TRUE(put(1));
  const uint64_t before = flushes->writes;
  ASSERT_TRUE(put(2));
  const int per_append = static_cast<int>(flushes->writes - before);
  {
    std::lock_guard lk(flushes->mu);
    flushes->fail_next = true;
  }
  std::vector<std::string> errors(4);
  auto append = [&](uint32_t s) {
    return [&, s] {
      auto r = put(s);
      EXPECT_FALSE(r) << "sub-term " << s;
      if (!r) errors[s - 3] = r.error().text;
    };
  };
  // A's flush fails; B and C wrote while it ran, D changes a state of a
  // durable sub-term: all of them fail, also those the flush did not cover.
  std::thread a = start_held(append(3));
  std::vector<std::thread> later;
  for (uint32_t s = 4; s <= 5; ++s) {
    later.emplace_back(append(s));
    ASSERT_TRUE(flushes->wait_for([&] { return flushes->writes_by[later.back().get_id()] == per_append; }));
  }
  later.emplace_back([&] {
    auto r = set_subterm_state(*f, 1, SubtermState::PartyCommited);
    EXPECT_FALSE(r);
    if (r) return;
    errors[3] = r.error().text;
  });
  ASSERT_TRUE(flushes->wait_for([&] { return flushes->writes_by[later.back().get_id()] == 1; }));
  release();
  a.join();
  for (auto& t : later) t.join();

  const std::string broken = fmt::format("WAL-file {} failed to flush, error: injected failure", f->path().string());
  for (const auto& e : errors) EXPECT_EQ(e, broken);
  EXPECT_EQ(flushes->flushes, 3) << "the failed flush is the last one";
  for (uint32_t s = 3; s <= 5; ++s) EXPECT_FALSE(f->entry(s, 1)) << s;
  EXPECT_EQ(f->pages()[0].items.size(), 2u);
  EXPECT_EQ(state_of(*f, 1, 1), 1);
  EXPECT_EQ(put(6).error().text, broken);
}

// The reporting forms: a writer that finds a flush running returns once its
// bytes are written, without waiting; the flushing thread goes on with the
// next flush and reports to it, after that flush, with its outcome.
TEST_F(WalGroupCommit, AWriterBehindARunningFlushIsToldByTheFlushingThread) {
  for (const bool failing : {false, true}) {
    SCOPED_TRACE(failing ? "the running flush fails" : "the flushes succeed");
    if (failing) {  // a file of its own: the failed flush breaks it
      auto c = create_wal_file(env, "L", 4, "test");
      ASSERT_TRUE(c) << c.error().text;
      f = *c;
    }
    ASSERT_TRUE(put(1));
    ASSERT_TRUE(put(2));
    const int flushes_before = flushes->flushes;
    {
      std::lock_guard lk(flushes->mu);
      flushes->fail_next = failing;
    }
    struct Told {
      std::optional<std::string> error;
      std::thread::id by;
      uint64_t durable = 0;  // flushed writes when it was told
    };
    std::mutex mu;
    std::vector<Told> told;
    auto tell = [&](std::optional<std::string> error) {
      Told t{.error = std::move(error), .by = std::this_thread::get_id()};
      {
        std::lock_guard lk(flushes->mu);
        t.durable = flushes->durable;
      }
      std::lock_guard lk(mu);
      told.push_back(std::move(t));
    };

    std::thread a = start_held([&] { EXPECT_EQ(put(3).has_value(), !failing); });
    const std::thread::id flusher = a.get_id();
    insert_with_state(*f, {.entity = test::input_entity(401), .subterm = 4, .version = 1,
                           .state = SubtermState::WalSaved},
                      [&](Result<bool> r) { tell(r ? std::nullopt : std::optional(r.error().text)); });
    set_subterm_state(*f, 1, SubtermState::PartyCommited,
                      [&](Result<void> r) { tell(r ? std::nullopt : std::optional(r.error().text)); });
    uint64_t written = 0;
    {
      std::lock_guard lk(flushes->mu);
      written = flushes->writes;
      EXPECT_TRUE(flushes->in_flush) << "the writers returned only after the flush";
    }
    {
      std::lock_guard lk(mu);
      EXPECT_TRUE(told.empty()) << "told before the flush that covers the writes";
    }

    release();
    a.join();
    std::lock_guard lk(mu);
    ASSERT_EQ(told.size(), 2u);
    const std::string broken =
        fmt::format("WAL-file {} failed to flush, error: injected failure", f->path().string());
    for (const auto& t : told) {
      EXPECT_EQ(t.by, flusher);
      if (failing) {
        EXPECT_EQ(t.error, broken);
      } else {
        EXPECT_EQ(t.error, std::nullopt);
        EXPECT_GE(t.durable, written) << "told before its writes were flushed";
      }
    }
    EXPECT_EQ(flushes->flushes - flushes_before, failing ? 1 : 2) << "the running flush, then one for both";
    if (!failing) {
      EXPECT_EQ(f->entry(4, 1)->state.load(), 1);
      EXPECT_EQ(state_of(*f, 1, 1), 5);
    }
  }
}

// A writer on a thread that must not block: its hand-offs are recorded
// here instead of run, so the test runs the flusher and the pool's work.
struct HandOffs {
  int flusher_asked = 0;
  std::vector<std::move_only_function<void()>> pool;
  WriteHandOff hand{.to_pool = [this](std::move_only_function<void()> w) { pool.push_back(std::move(w)); },
                    .to_flusher = [this] { ++flusher_asked; }};
};

struct Told {
  std::optional<std::string> error;
  std::thread::id by;
};

// The writer writes its bytes itself and never flushes; one flusher run
// makes one flush for every write noted, and only then are the writers
// told (with the flush's failure when it fails).
TEST_F(WalGroupCommit, ARuntimeWriterWritesItselfAndLeavesTheFlushToTheFlusher) {
  for (const bool failing : {false, true}) {
    SCOPED_TRACE(failing ? "the flush fails" : "the flush succeeds");
    if (failing) {  // a file of its own: the failed flush breaks it
      auto c = create_wal_file(env, "L", 4, "test");
      ASSERT_TRUE(c) << c.error().text;
      f = *c;
    }
    ASSERT_TRUE(put(1));
    HandOffs h;
    std::vector<Told> told;
    auto tell = [&](auto r) { told.push_back({r ? std::nullopt : std::optional(r.error().text), std::this_thread::get_id()}); };
    const int flushes_before = flushes->flushes;
    const int mine_before = flushes->writes_by[std::this_thread::get_id()];
    {
      std::lock_guard lk(flushes->mu);
      flushes->fail_next = failing;
    }
    insert_with_state(*f, {.entity = test::input_entity(201), .subterm = 2, .version = 1, .state = SubtermState::WalSaved},
                      [&](Result<bool> r) { tell(r); }, h.hand);
    set_subterm_state(*f, 1, SubtermState::PartyCommited, [&](Result<void> r) { tell(r); }, h.hand);
    EXPECT_GT(flushes->writes_by[std::this_thread::get_id()], mine_before) << "the writer wrote its bytes itself";
    EXPECT_EQ(flushes->flushes, flushes_before) << "the writer flushed";
    EXPECT_TRUE(told.empty()) << "told before a flush";
    EXPECT_EQ(h.flusher_asked, 1) << "one flusher for both writes";
    EXPECT_FALSE(f->entry(2, 1)) << "memory shows an unflushed append";

    int batches = 0;
    std::thread flusher([&] { flush_written(*f, [&] { ++batches; }); });
    const std::thread::id flusher_id = flusher.get_id();
    flusher.join();
    EXPECT_EQ(flushes->flushes - flushes_before, 1) << "one flush covers both";
    EXPECT_EQ(batches, 1);
    ASSERT_EQ(told.size(), 2u);
    const std::string broken = fmt::format("WAL-file {} failed to flush, error: injected failure", f->path().string());
    for (const auto& t : told) {
      EXPECT_EQ(t.by, flusher_id);
      EXPECT_EQ(t.error, failing ? std::optional(broken) : std::nullopt);
    }
    told.clear();
    insert_with_state(*f, {.entity = test::input_entity(301), .subterm = 3, .version = 1, .state = SubtermState::WalSaved},
                      [&](Result<bool> r) { tell(r); }, h.hand);
    if (failing) {
      EXPECT_TRUE(f->broken());
      EXPECT_FALSE(f->entry(2, 1));
      EXPECT_EQ(state_of(*f, 1, 1), 1);
      ASSERT_EQ(told.size(), 1u) << "a broken file refuses at once";
      EXPECT_EQ(told[0].error, broken);
      EXPECT_EQ(h.flusher_asked, 1);
    } else {
      EXPECT_EQ(f->entry(2, 1)->state.load(), 1);
      EXPECT_EQ(state_of(*f, 1, 1), 5);
      EXPECT_TRUE(told.empty());
      EXPECT_EQ(h.flusher_asked, 2) << "the flusher that found nothing left is asked for again";
      flush_written(*f, {});
      EXPECT_TRUE(f->entry(3, 1));
    }
  }
}

// Behind a flush that a blocking writer runs, the writer asks for no
// flusher: the flushing thread goes on and covers its write. With fs_sync
// off no flusher is needed at all: the writer reports itself.
TEST_F(WalGroupCommit, ARuntimeWriterBehindARunningFlushOrWithoutSyncNeedsNoFlusher) {
  ASSERT_TRUE(put(1));
  HandOffs h;
  std::vector<Told> told;
  auto tell = [&](Result<bool> r) {
    told.push_back({r ? std::nullopt : std::optional(r.error().text), std::this_thread::get_id()});
  };
  std::thread a = start_held([&] { EXPECT_TRUE(put(2)); });
  const std::thread::id blocking = a.get_id();
  insert_with_state(*f, {.entity = test::input_entity(301), .subterm = 3, .version = 1, .state = SubtermState::WalSaved},
                    tell, h.hand);
  EXPECT_EQ(h.flusher_asked, 0);
  EXPECT_TRUE(told.empty());
  release();
  a.join();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].by, blocking);
  EXPECT_EQ(told[0].error, std::nullopt);
  EXPECT_TRUE(f->entry(3, 1));

  WalSettings unsynced = env.cfg->get();
  unsynced.fs_sync = false;
  env.cfg->set(unsynced);
  const int flushes_before = flushes->flushes;
  insert_with_state(*f, {.entity = test::input_entity(401), .subterm = 4, .version = 1, .state = SubtermState::WalSaved},
                    tell, h.hand);
  EXPECT_EQ(h.flusher_asked, 0);
  EXPECT_EQ(flushes->flushes, flushes_before);
  ASSERT_EQ(told.size(), 2u);
  EXPECT_EQ(told[1].by, std::this_thread::get_id());
  EXPECT_TRUE(f->entry(4, 1));
}

// An append that would have to wait for the earlier appends' flush (past a
// full group, or one that starts a page) writes nothing on the writer's
// thread: it goes on on the pool, its pair still claimed, and is written
// once the flush let it.
TEST_F(WalGroupCommit, AnAppendThatWouldWaitForAFlushGoesOnOnThePool) {
  struct Case {
    const char* name;
    uint32_t filled;  // appends made durable before
    uint32_t queued;  // unflushed appends the writer writes itself
  };
  for (const Case& c : {Case{"past a full group", 0, kGroupAppends}, Case{"starting a page", 999, 1}}) {
    SCOPED_TRACE(c.name);
    auto created = create_wal_file(env, "L", 10 + c.filled, "test");
    ASSERT_TRUE(created) << created.error().text;
    f = *created;
    WalSettings s = env.cfg->get();
    s.fs_sync = false;  // quick to fill; the file is flushed below
    env.cfg->set(s);
    for (uint32_t i = 1; i <= c.filled; ++i) ASSERT_TRUE(put(i));
    s.fs_sync = true;
    env.cfg->set(s);
    HandOffs h;
    std::atomic<int> ok{0};
    auto count = [&](Result<bool> r) {
      EXPECT_TRUE(r) << r.error().text;
      ++ok;
    };
    const uint32_t last = c.filled + c.queued + 1;
    for (uint32_t i = c.filled + 1; i < last; ++i)
      insert_with_state(*f, {.entity = test::input_entity(100 * i + 1), .subterm = i, .version = 1,
                             .state = SubtermState::WalSaved},
                        count, h.hand);
    const uint64_t written = flushes->writes;
    insert_with_state(*f, {.entity = test::input_entity(100 * last + 1), .subterm = last, .version = 1,
                           .state = SubtermState::WalSaved},
                      count, h.hand);
    EXPECT_EQ(flushes->writes, written) << "the writer wrote although it had to wait";
    ASSERT_EQ(h.pool.size(), 1u);
    // Its pair is claimed: a second insert of it is refused at once.
    auto again = insert_with_state(*f, {.entity = test::input_entity(100 * last + 1), .subterm = last, .version = 1});
    EXPECT_FALSE(again);
    std::thread pool([&] { h.pool[0](); });
    std::thread flusher([&] { flush_written(*f, {}); });
    pool.join();
    flusher.join();
    EXPECT_EQ(ok.load(), static_cast<int>(c.queued + 1));
    EXPECT_TRUE(f->entry(last, 1));
    size_t items = 0;
    for (const auto& p : f->pages()) items += p.items.size();
    EXPECT_EQ(items, last);
  }
}

TEST_F(WalGroupCommit, ManyWritersAcrossPagesKeepEveryAcknowledgedRecord) {
  // 16 threads, each appending its own sub-terms and changing their states,
  // across page boundaries (1600 appends).
  constexpr uint32_t kThreads = 16, kEach = 100;
  std::atomic<int> ops{0};
  std::vector<std::thread> ts;
  for (uint32_t t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      for (uint32_t i = 0; i < kEach; ++i) {
        const uint32_t s = 1 + t * kEach + i;
        auto r = put(s);
        ASSERT_TRUE(r) << r.error().text;
        ASSERT_TRUE(flushes->mine_durable());
        if (i % 2 == 0) {
          auto st = set_subterm_state(*f, s, SubtermState::PartyCommited);
          ASSERT_TRUE(st) << st.error().text;
          ASSERT_TRUE(flushes->mine_durable());
          ++ops;
        }
        ++ops;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_LT(flushes->flushes, ops.load()) << "no flush was shared";
  std::cout << "[          ] " << ops.load() << " writes, " << flushes->flushes << " flushes\n";

  auto check = [&](const WalFile& file) {
    size_t items = 0;
    for (const auto& p : file.pages()) items += p.items.size();
    EXPECT_EQ(items, kThreads * kEach);
    for (uint32_t s = 1; s <= kThreads * kEach; ++s)
      EXPECT_EQ(state_of(file, s, 1), (s - 1) % kEach % 2 == 0 ? 5 : 1)
          << s;
  };
  check(*f);
  EXPECT_EQ(f->end(), std::filesystem::file_size(f->path()));
  auto again = load_wal_file(env, f->path());
  ASSERT_TRUE(again) << again.error().text;
  check(**again);
  const auto mem = f->pages(), disk = (*again)->pages();
  ASSERT_EQ(mem.size(), disk.size());
  for (size_t i = 0; i < mem.size(); ++i) EXPECT_EQ(mem[i].items, disk[i].items) << "page " << i;
}

// A sub-term whose first record is still being written is registered
// before it holds a version. The data version must count it unfinished:
// taken as nothing, it let the sub-terms after it pass for the finished
// run right above the mark, and the mark then jumped over sub-term 1,
// which this node never had (an apply of it was then left out as held).
TEST_F(WalGroupCommit, ASubtermBeingWrittenIsNoFinishedOneForTheDataVersion) {
  for (uint32_t s = 3; s <= 6; ++s) {
    ASSERT_TRUE(put(s));
    ASSERT_TRUE(set_subterm_state(*f, s, SubtermState::PartyCommited));
  }
  ASSERT_TRUE(put(7));  // open
  std::thread writing = start_held([&] { EXPECT_TRUE(put(2)); });
  (void)file_data_version(*f, nullptr);
  EXPECT_EQ(f->least_completed_subterm.load(), 0u);
  EXPECT_FALSE(f->all_completed.load());
  release();
  writing.join();
}

}  // namespace
}  // namespace qz::rmc
