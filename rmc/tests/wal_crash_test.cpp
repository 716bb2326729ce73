// Fault injection: an append is stopped or torn after each of its write
// steps (a process crash), or loses one of its unsynced writes (a machine
// crash). The file must always load again, keep every acknowledged record,
// and take further appends.
// Checks WAL-3 and WAL-4 (docs/design/wal-store.md).

#include <gtest/gtest.h>

#include <functional>

#include "support/wal_fixture.hpp"
#include "wal/wal.hpp"

namespace qz::rmc {
namespace {

namespace fs = std::filesystem;

struct Scenario {
  const char* name;
  uint32_t before;  // acknowledged records before the faulty append
};
void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

class WalCrash : public ::testing::TestWithParam<Scenario> {
 protected:
  test::TempDir base_dir;
  test::LogCapture log;
  fs::path base_file;

  static types::WalEntity entity_of(uint32_t s) { return test::input_entity(1000 + s); }

  void SetUp() override {
    WalEnv env = test::make_env(base_dir.path(), false, log);
    auto f = create_wal_file(env, "L", 1, "test");
    ASSERT_TRUE(f);
    for (uint32_t s = 1; s <= GetParam().before; ++s)
      ASSERT_TRUE(insert_with_state(**f, {.entity = entity_of(s), .subterm = s, .version = 1}));
    base_file = (*f)->path();
  }

  struct Run {
    test::TempDir dir;
    fs::path path;
    std::shared_ptr<test::FaultPlan> plan = std::make_shared<test::FaultPlan>();
    std::string durable;
    Result<bool> result;
  };

  // Copies the base file, opens it through the failing double with
  // `fs_sync` on and runs the faulty append under `plan`.
  std::unique_ptr<Run> run(int stop_at, bool tear) {
    auto r = std::make_unique<Run>();
    r->path = r->dir.path() / base_file.filename();
    fs::copy_file(base_file, r->path);
    WalEnv env = test::make_env(r->dir.path(), true, log);
    env.open = test::failing_opener(r->plan);
    auto f = load_wal_file(env, r->path);
    EXPECT_TRUE(f) << f.error().text;
    r->durable = test::read_file(r->path);
    {
      std::lock_guard lk(r->plan->mu);
      r->plan->armed = true;
      r->plan->stop_at = stop_at;
      r->plan->tear = tear;
    }
    uint32_t s = GetParam().before + 1;
    r->result = insert_with_state(**f, {.entity = entity_of(s), .subterm = s, .version = 1});
    return r;
  }

  // Loads the file as it was left, checks every acknowledged record, then
  // appends one more and loads again.
  void check_after_crash(const fs::path& path, bool acknowledged, const std::string& what) {
    SCOPED_TRACE(what);
    WalEnv env = test::make_env(path.parent_path(), true, log);
    auto g = load_wal_file(env, path);
    ASSERT_TRUE(g) << g.error().text;
    const uint32_t before = GetParam().before;
    for (uint32_t s = 1; s <= before; ++s) {
      auto rec = read_wal_record(**g, s, 1);
      ASSERT_TRUE(rec) << rec.error().text;
      ASSERT_EQ(rec->entity, entity_of(s));
    }
    auto x = read_wal_record(**g, before + 1, 1);
    if (acknowledged) {
      ASSERT_TRUE(x) << "an acknowledged record was lost";
    }
    if (x) {
      EXPECT_EQ(x->entity, entity_of(before + 1));
    }
    size_t items = 0;
    for (const auto& p : (*g)->pages()) items += p.items.size();
    EXPECT_EQ(items, before + (x ? 1 : 0));
    EXPECT_EQ((*g)->end(), fs::file_size(path)) << "the tail was not cut";

    const uint32_t y = before + 2;
    auto more = insert_with_state(**g, {.entity = entity_of(y), .subterm = y, .version = 1});
    ASSERT_TRUE(more) << more.error().text;
    g->reset();
    auto h = load_wal_file(env, path);
    ASSERT_TRUE(h) << h.error().text;
    auto yrec = read_wal_record(**h, y, 1);
    ASSERT_TRUE(yrec) << yrec.error().text;
    EXPECT_EQ(yrec->entity, entity_of(y));
  }
};

TEST_P(WalCrash, EveryCrashPointLoads) {
  // A clean append tells how many steps (writes and the sync) it takes.
  auto clean = run(-1, false);
  ASSERT_TRUE(clean->result) << clean->result.error().text;
  const int steps = clean->plan->steps;
  ASSERT_GE(steps, 4);

  // Process crash: the append stops, or tears its write, at each step.
  for (int k = 0; k < steps; ++k) {
    for (bool tear : {false, true}) {
      auto r = run(k, tear);
      EXPECT_FALSE(r->result) << "step " << k;
      check_after_crash(r->path, false, fmt::format("stop at step {}{}", k, tear ? ", torn" : ""));
    }
  }

  // Machine crash before the sync returned: the durable image plus any
  // subset of the append's writes; here each write lost alone, and all.
  auto at_sync = run(steps - 1, false);
  ASSERT_FALSE(at_sync->result);
  const auto pending = at_sync->plan->pending;
  ASSERT_EQ(static_cast<int>(pending.size()), steps - 1);
  for (size_t lost = 0; lost <= pending.size(); ++lost) {
    std::string image = at_sync->durable;
    if (lost < pending.size()) {
      for (size_t i = 0; i < pending.size(); ++i) {
        if (i == lost) continue;
        const auto& w = pending[i];
        if (image.size() < w.offset + w.bytes.size()) image.resize(w.offset + w.bytes.size(), '\0');
        image.replace(w.offset, w.bytes.size(), w.bytes);
      }
    }
    test::write_file(at_sync->path, image);
    check_after_crash(at_sync->path, false,
                      lost < pending.size() ? fmt::format("write {} lost", lost) : std::string("all writes lost"));
  }

  // The acknowledged append survives as it is.
  check_after_crash(clean->path, true, "no crash");
}

INSTANTIATE_TEST_SUITE_P(Appends, WalCrash,
                         ::testing::Values(Scenario{"FirstRecord", 0}, Scenario{"IntoAPage", 2},
                                           Scenario{"NewPage", 1000}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(WalCrashLoad, ACutTailIsLoggedAndACountAbove1000Refused) {
  test::TempDir dir;
  test::LogCapture log;
  WalEnv env = test::make_env(dir.path(), false, log);
  auto f = create_wal_file(env, "L", 1, "test");
  ASSERT_TRUE(f);
  ASSERT_TRUE(insert_with_state(**f, {.entity = test::commit_entity(5), .subterm = 1, .version = 1}));
  const fs::path path = (*f)->path();
  f->reset();
  std::string bytes = test::read_file(path);
  const size_t page = 165;

  // Count 2 covers a slot that was never written.
  std::string two = bytes;
  two.replace(page + 9 + 8, 4, test::hex("00 00 00 02"));
  test::write_file(path, two + "stray");
  auto g = load_wal_file(env, path);
  ASSERT_TRUE(g) << g.error().text;
  EXPECT_EQ((*g)->pages()[0].items.size(), 1u);
  EXPECT_TRUE(log.contains("page at 165 counts 2 items, 1 of them written"));
  g->reset();
  EXPECT_EQ(test::read_file(path), bytes) << "page and tail repaired";

  // A record whose content belongs to another key (here tx 6 under the
  // item of tx 5) is not the item's record.
  std::string foreign = bytes;
  const size_t rec = page + kPageAtomSize;
  ASSERT_EQ(foreign.substr(rec + 15), test::hex("08 05 10 01"));
  foreign[rec + 16] = 6;
  test::write_file(path, foreign);
  log.clear();
  auto h = load_wal_file(env, path);
  ASSERT_TRUE(h) << h.error().text;
  EXPECT_TRUE((*h)->pages()[0].items.empty());
  EXPECT_TRUE(log.contains("page at 165 counts 1 items, 0 of them written"));
  h->reset();

  std::string many = bytes;
  many.replace(page + 9 + 8, 4, test::hex("00 00 03 E9"));
  test::write_file(path, many);
  auto bad = load_wal_file(env, path);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text, "Failed to read Wal-file TOC: page count 1001 exceeds 1000");
}

// Damage that no interrupted group of appends can leave stops the load,
// names the file and the offset, and leaves the file as it is; the last
// group's traces are still cut.
TEST(WalCrashLoad, DamageBeyondTheLastGroupStopsTheLoad) {
  test::TempDir dir;
  test::LogCapture log;
  WalEnv env = test::make_env(dir.path(), false, log);
  auto f = create_wal_file(env, "L", 1, "test");
  ASSERT_TRUE(f);
  // Three pages: two full ones and the newest with more records than one
  // group of appends can leave unflushed.
  const uint32_t newest = kGroupAppends + 3;
  for (uint32_t s = 1; s <= 2000 + newest; ++s)
    ASSERT_TRUE(insert_with_state(**f, {.entity = test::input_entity(s), .subterm = s, .version = 1}));
  const auto pages = (*f)->pages();
  ASSERT_EQ(pages.size(), 3u);
  const fs::path path = (*f)->path();
  f->reset();
  const std::string base = test::read_file(path);
  const uint64_t p1 = 165, p2 = pages[0].next, p3 = pages[1].next;
  auto body = [](uint64_t page) { return page + 9; };
  auto item = [&](uint64_t page, size_t i) { return body(page) + 36 + 21 * i; };
  auto record = [&](size_t page, size_t i) { return uint64_t{pages[page].items[i].position}; };
  auto count = [&](std::string& b, uint32_t n) {
    std::string be;
    put_u32(be, n);
    b.replace(body(p3) + 8, 4, be);
  };

  struct Case {
    std::string name;
    std::function<void(std::string&)> damage;
    uint64_t offset;
  };
  const std::vector<Case> cases = {
      {"first page atom", [&](std::string& b) { b[p1 + 3] = 'x'; }, p1},
      {"record of a full page", [&](std::string& b) { b[record(1, 10)] = 'x'; }, item(p2, 10)},
      {"link of a full page cut", [&](std::string& b) { b.replace(body(p2) + 4, 4, std::string(4, '\0')); },
       p3},
      {"newest page's count a group and one below its records", [&](std::string& b) { count(b, 2); },
       record(2, 2)},
      {"first record of the newest page", [&](std::string& b) { b[record(2, 0)] = 'x'; }, item(p3, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = base;
    c.damage(bytes);
    test::write_file(path, bytes);
    auto g = load_wal_file(env, path);
    ASSERT_FALSE(g);
    EXPECT_TRUE(g.error().text.starts_with(fmt::format("WAL-file {} is damaged at offset {}: ", path.string(), c.offset)))
        << g.error().text;
    EXPECT_TRUE(g.error().text.ends_with("; the file is left unchanged")) << g.error().text;
    EXPECT_EQ(test::read_file(path), bytes);
  }

  // The last group's traces, each loading without the records they touch:
  // the last record torn; the count a whole group below its records; a
  // group's first record lost while the later ones and their items were
  // written.
  struct Trace {
    std::string name;
    std::function<void(std::string&)> crash;
    size_t kept;  // items of the newest page after the load
  };
  const size_t first_of_group = newest - kGroupAppends;
  const std::vector<Trace> traces = {
      {"last record torn", [&](std::string& b) { b.resize(b.size() - 3); }, newest - 1},
      {"count a group below", [&](std::string& b) { count(b, static_cast<uint32_t>(first_of_group)); },
       first_of_group},
      {"first record of the group lost",
       [&](std::string& b) { b.replace(record(2, first_of_group), 9, std::string(9, '\0')); }, first_of_group},
  };
  for (const auto& t : traces) {
    SCOPED_TRACE(t.name);
    std::string bytes = base;
    t.crash(bytes);
    test::write_file(path, bytes);
    auto g = load_wal_file(env, path);
    ASSERT_TRUE(g) << g.error().text;
    EXPECT_EQ((*g)->pages()[2].items.size(), t.kept);
    EXPECT_EQ((*g)->end(), t.kept < newest ? record(2, t.kept) : base.size());
  }
}

TEST(WalCrashLoad, AFailedFlushMakesTheFileRefuseWrites) {
  test::TempDir dir;
  test::LogCapture log;
  auto plan = std::make_shared<test::FaultPlan>();
  WalEnv env = test::make_env(dir.path(), true, log);
  env.open = test::failing_opener(plan);
  auto f = create_wal_file(env, "L", 1, "test");
  ASSERT_TRUE(f);
  // The first record: page atom, record, header, then the sync fails once.
  plan->armed = true;
  plan->crash = false;
  plan->stop_at = 3;
  auto r = insert_with_state(**f, {.entity = test::commit_entity(5), .subterm = 1, .version = 1});
  ASSERT_FALSE(r);
  const std::string broken = fmt::format("WAL-file {} failed to flush, error: injected failure", (*f)->path().string());
  EXPECT_EQ(r.error().text, broken);
  // The kernel may have dropped the unsynced pages: nothing more is
  // accepted on this file, although the disk works again.
  EXPECT_EQ(insert_with_state(**f, {.entity = test::commit_entity(6), .subterm = 2, .version = 1}).error().text, broken);
  EXPECT_FALSE((*f)->entry(1, 1));
  EXPECT_TRUE(load_wal_file(test::make_env(dir.path(), true, log), (*f)->path()));
}

// A write that fails part-way reports failure; what it wrote must not be
// made durable by the next flush, which a later write shares: a restart
// would find the failed record, or a state change half applied.
// A synced log file of term 1 whose writes follow a fault plan, with
// sub-term 1 written.
struct PlannedFile {
  test::TempDir dir;
  test::LogCapture log;
  std::shared_ptr<test::FaultPlan> plan = std::make_shared<test::FaultPlan>();
  std::shared_ptr<WalFile> file;

  PlannedFile() {
    WalEnv env = test::make_env(dir.path(), true, log);
    env.open = test::failing_opener(plan);
    auto f = create_wal_file(env, "L", 1, "test");
    EXPECT_TRUE(f);
    if (!f) return;
    file = *f;
    EXPECT_TRUE(insert_with_state(*file, {.entity = test::input_entity(1), .subterm = 1, .version = 1}));
  }
  // The next writes' step `at` fails, once.
  void fail_once(int at) {
    plan->armed = true;
    plan->crash = false;
    plan->stop_at = at;
  }
  Result<std::shared_ptr<WalFile>> reload() { return load_wal_file(test::make_env(dir.path(), true, log), file->path()); }
};

// A write that fails part-way reports failure; what it wrote must not be
// made durable by the next flush, which a later write shares: a restart
// would find the failed record, or a state change half applied.
TEST(WalCrashLoad, AWriteThatFailsPartWayLeavesNothingForTheNextFlush) {
  struct Case {
    std::string name;
    int stop_at;  // the failing step of the second append: record, counters, item, header
  };
  const Case cases[] = {{"the record", 0}, {"the page counters", 1}, {"the page item", 2}, {"the header patch", 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PlannedFile p;
    ASSERT_TRUE(p.file);
    p.fail_once(c.stop_at);
    EXPECT_FALSE(insert_with_state(*p.file, {.entity = test::input_entity(2), .subterm = 2, .version = 1}));
    p.plan->armed = false;
    // A state change's flush (a next append would write over the failed
    // one's item on its own).
    ASSERT_TRUE(set_subterm_state(*p.file, 1, types::SubtermState::PartyCommited));
    auto g = p.reload();
    ASSERT_TRUE(g) << g.error().text;
    EXPECT_FALSE((*g)->entry(2, 1)) << "the failed record came back";
    EXPECT_EQ(highest_subterm(**g), 1u);
  }
  // A state change whose second item fails: the first is put back.
  PlannedFile p;
  ASSERT_TRUE(p.file);
  ASSERT_TRUE(insert_with_state(*p.file, {.entity = test::input_entity(1), .subterm = 1, .version = 2}));
  p.fail_once(1);  // the second item
  EXPECT_FALSE(set_subterm_state(*p.file, 1, types::SubtermState::Rollback));
  p.plan->armed = false;
  ASSERT_TRUE(insert_with_state(*p.file, {.entity = test::input_entity(2), .subterm = 2, .version = 1}));
  auto g = p.reload();
  ASSERT_TRUE(g) << g.error().text;
  for (uint32_t v : {1u, 2u}) {
    auto e = (*g)->entry(1, v);
    ASSERT_TRUE(e) << v;
    EXPECT_EQ(e->state.load(), static_cast<uint8_t>(types::SubtermState::New)) << v;
  }
}

}  // namespace
}  // namespace qz::rmc
