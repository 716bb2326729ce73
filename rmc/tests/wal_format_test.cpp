// Byte layout of log files against fixtures worked out by hand from the
// format tables, and the checks a reader applies to atoms.

#include <gtest/gtest.h>

#include "support/wal_fixture.hpp"
#include "wal/atom.hpp"
#include "wal/paging.hpp"
#include "wal/wal.hpp"

namespace qz::rmc {
namespace {

using test::hex;

// The WalPrefix of a file created by node "n1" of cluster "c1" for term 7
// with leader "L" at 2024-03-10 12:00 UTC, EPOCH at 0: tick 417498.
std::string expected_prefix() {
  // The prefix is a protobuf message. Tag 0A opens field 1 and 65 hex is the length of the text
  // that follows, 101 bytes with both line breaks, so a change to the text must change this byte
  // too.
  std::string p = hex("0A 65");
  p += "\nZU-Vazazu transaction log file used to implement a sequential modification on a cluster environment\n";
  p += hex("12 02 6E 31  1A 02 63 31  22 01 4C");
  p += hex("29 07 00 00 00 00 00 00 00");
  // Fixed 64-bit protobuf fields are little-endian: DA 5E 06 reads as 0x065EDA = 417498. The atom
  // and page fields around the prefix are big-endian.
  p += hex("31 DA 5E 06 00 00 00 00 00");
  return p;
}

// Serves a byte string as a file, so that read_atom can be given headers that are cut short or
// malformed without touching the disk.
class MemFile final : public FileIo {
 public:
  explicit MemFile(std::string b) : bytes(std::move(b)) {}
  // Reads like a file: an offset at or past the end gives 0 bytes, and a range crossing the end
  // gives what is left. Neither is a failure, so a reader has to notice a cut-short atom from the
  // count.
  Result<size_t> read_at(uint64_t off, char* buf, size_t n) override {
    if (off >= bytes.size()) return size_t{0};
    size_t k = std::min(n, bytes.size() - off);
    std::copy_n(bytes.data() + off, k, buf);
    return k;
  }
  Result<void> write_at(uint64_t, std::string_view) override { return fail("read only"); }
  Result<uint64_t> size() override { return bytes.size(); }
  Result<void> sync_data() override { return {}; }
  Result<void> sync_all() override { return {}; }
  Result<void> truncate(uint64_t) override { return {}; }
  std::string bytes;
};

class WalFormat : public ::testing::Test {
 protected:
  test::TempDir dir;
  test::LogCapture log;
  WalEnv env = test::make_env(dir.path(), false, log);

  // The default term 7 and the leader "L" are the ones encoded in expected_prefix(); a test that
  // compares whole files must keep them.
  std::shared_ptr<WalFile> create(uint64_t term = 7) {
    auto f = create_wal_file(env, "L", term, "test");
    EXPECT_TRUE(f) << f.error().text;
    return *f;
  }
};

TEST_F(WalFormat, NewFileIsExactlyTheHeaderAtom) {
  auto f = create();
  EXPECT_EQ(f->path().filename(), "qz_20240310_1.wal");
  // The atom header takes 9 bytes: four of magic, a big-endian size and the version. The size
  // counts the whole atom: 9 + 24 bytes of still empty ranges + 132 of prefix = 165, or A5 hex.
  std::string want = hex("40 77 61 6C  00 00 00 A5  01") + std::string(24, '\0') + expected_prefix();
  ASSERT_EQ(want.size(), 165u);
  EXPECT_EQ(test::read_file(f->path()), want);
}

// The header's time counts whole 4096-second ticks from the epoch, both
// rounded down first; a clock before the epoch gives 0, never a wrapped value.
TEST_F(WalFormat, HeaderTimeInTicksSinceTheEpoch) {
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(test::fixed_now().time_since_epoch()).count();
  struct Case {
    const char* name;
    int64_t epoch_sec;
    uint64_t want;
  };
  // Mid-tick: 40965 / 4096 rounds down to 10, so 417498 becomes 417488. In the last case the epoch
  // lies three ticks ahead of the clock, where an unsigned difference would wrap to a huge number.
  for (const Case& c : {Case{"epoch at 0", 0, static_cast<uint64_t>(now / 4096)},
                        Case{"epoch mid-tick", 4096 * 10 + 5, static_cast<uint64_t>(now / 4096 - 10)},
                        Case{"clock before the epoch", now + 4096 * 3, 0}}) {
    test::TempDir d;
    WalEnv e = test::make_env(d.path(), false, log);
    // The epoch has to be set before the file is created, because the time goes into the prefix at
    // creation.
    e.epoch_sec = c.epoch_sec;
    auto f = create_wal_file(e, "L", 3, "test");
    ASSERT_TRUE(f) << c.name << ": " << f.error().text;
    EXPECT_EQ((*f)->prefix().time, c.want) << c.name;
    EXPECT_EQ((*f)->prefix().node, "n1") << c.name;
    EXPECT_EQ((*f)->prefix().leader, "L") << c.name;
  }
}

TEST_F(WalFormat, FirstRecordOpensThePageBehindTheHeader) {
  auto f = create();
  auto r = insert_with_state(*f, {.entity = test::commit_entity(500), .subterm = 1, .version = 1,
                                  .state = types::SubtermState::WalSaved});
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_FALSE(*r);

  // The insert rewrites the header's ranges in place: sub-terms 1..1, then transactions 500..500
  // (1F4 hex). The size stays A5, since pages and records are atoms of their own behind the
  // header.
  std::string want = hex("40 77 61 6C  00 00 00 A5  01  00 00 00 01  00 00 00 01  00 00 00 00 00 00 01 F4"
                         "  00 00 00 00 00 00 01 F4") +
                     expected_prefix();
  // Page atom at 165: prev 0, next 0, count 1, sub-terms 1..1, tx 500..500,
  // item 0 pointing at 165 + 21045 = 21210 with state WalSaved.
  want += hex("40 61 64 72  00 00 52 35  01  00 00 00 00  00 00 00 00  00 00 00 01  00 00 00 01  00 00 00 01"
              "  00 00 00 00 00 00 01 F4  00 00 00 00 00 00 01 F4");
  // An item takes 21 bytes: transaction (8), sub-term (4), version (4), file position (4) and
  // state (1). A page is written at its full size from the start, so the other 999 slots are zeros
  // and the record lands behind them.
  want += hex("00 00 00 00 00 00 01 F4  00 00 00 01  00 00 00 01  00 00 52 DA  01");
  want += std::string(999 * 21, '\0');
  // Commit record: size 20, type 1, reserved 0, prefix size 0, txid 500, commit 1.
  want += hex("40 64 61 74  00 00 00 14  01  01  00  00 00 00 00  08 F4 03 10 01");
  // 165 for the header + 21045 for the page (9 + 36 + 1000 * 21) + 20 for the record. The record's
  // 20 are 9 of atom header, 6 of type, reserved and prefix size, and 5 of protobuf, where F4 03
  // is the varint 500.
  ASSERT_EQ(want.size(), 21230u);
  EXPECT_EQ(test::read_file(f->path()), want);
}

TEST_F(WalFormat, RollbackRecordAtom) {
  DataAtom a;
  // A rollback body is a plain big-endian number instead of a protobuf message: 9 + 6 + 4 = 19
  // bytes, 13 hex. Encoding also fills in the atom's size and type, so the checks below depend on
  // this call.
  EXPECT_EQ(a.encode(test::rollback_entity(12)), hex("40 64 61 74  00 00 00 13  01  02  00  00 00 00 00  00 00 00 0C"));
  EXPECT_EQ(a.atom.size, 19u);
  EXPECT_EQ(a.type, 2);
}

TEST_F(WalFormat, ThousandAndFirstRecordOpensAndLinksANewPage) {
  auto f = create();
  // Fills the first page to its 1000 items, so the next insert has no slot left and must start a
  // page.
  for (uint32_t i = 1; i <= 1000; ++i)
    ASSERT_TRUE(insert_with_state(*f, {.entity = test::commit_entity(i), .subterm = i, .version = 1}));
  std::string before = test::read_file(f->path());
  // The end of the file is where the next atom goes, so this becomes the offset of the second
  // page.
  const uint64_t p2 = f->end();
  ASSERT_EQ(p2, before.size());
  ASSERT_TRUE(insert_with_state(*f, {.entity = test::commit_entity(1001), .subterm = 1001, .version = 1}));
  std::string after = test::read_file(f->path());

  // Page fields start 9 bytes into the atom: prev at 0, next at 4, count at 8. The pages are
  // linked both ways, so opening the second one also patches "next" in the first, which was
  // already written.
  auto u32 = [&](uint64_t at) { return get_u32(after.data() + at); };
  EXPECT_EQ(u32(165 + 9 + 8), 1000u) << "first page count";
  EXPECT_EQ(u32(165 + 9 + 4), p2) << "first page next";
  EXPECT_EQ(after.substr(p2, 9), hex("40 61 64 72 00 00 52 35 01"));
  EXPECT_EQ(u32(p2 + 9), 165u) << "new page prev";
  EXPECT_EQ(u32(p2 + 9 + 4), 0u) << "new page next";
  EXPECT_EQ(u32(p2 + 9 + 8), 1u) << "new page count";
  // Behind the atom header (9) and the page's own fields (36) comes item 0; its position sits
  // after transaction, sub-term and version, 8 + 4 + 4 = 16 bytes in.
  EXPECT_EQ(u32(p2 + 9 + 36 + 16), p2 + kPageAtomSize) << "item position";
  EXPECT_EQ(after.substr(p2 + kPageAtomSize), hex("40 64 61 74 00 00 00 14 01 01 00 00 00 00 00 08 E9 07 10 01"));
  // Only counters, items and links changed in place before p2; the prefix
  // behind the 33 header bytes is untouched.
  EXPECT_EQ(after.substr(33, 132), before.substr(33, 132));
  // Looks the record up by sub-term and version, which must reach the second page as well.
  auto rec = read_wal_record(*f, 1001, 1);
  ASSERT_TRUE(rec) << rec.error().text;
  EXPECT_EQ(rec->position, p2 + kPageAtomSize);
  ASSERT_EQ(f->pages().size(), 2u);
}

TEST(WalPage, EncodeFillsFreeSlotsWithZerosAndDecodesBack) {
  Page p = Page::make(std::nullopt);
  p.add_item(500, 3, 1, 2, 1000);
  p.add_item(600, 4, 1, 7, 2000);
  std::string b = p.encode();
  ASSERT_EQ(b.size(), PAGE_SIZE);
  // The encoded body has no atom header: 36 bytes of fields, two used items, then 998 empty slots.
  EXPECT_EQ(b.substr(36 + 2 * 21), std::string(998 * 21, '\0'));
  auto d = Page::decode(b);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->items, p.body.items);
  EXPECT_EQ(d->first_subterm, 3u);
  EXPECT_EQ(d->last_subterm, 4u);
  EXPECT_EQ(d->first_tx, 500u);
  EXPECT_EQ(d->last_tx, 600u);

  put_u32(b, 0);  // longer bodies are fine; a count above 1000 is not
  // The count sits behind prev and next, at bytes 8 to 11. 3E9 hex is 1001, one more than a page
  // has slots, so decoding must stop before it reads items past them.
  b.replace(8, 4, hex("00 00 03 E9"));
  auto bad = Page::decode(b);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text, "page count 1001 exceeds 1000");
}

TEST(WalPage, AddItemRangesAndFullPage) {
  Page p = Page::make(std::nullopt);
  p.add_item(500, 5, 1, 0, 10);
  p.add_item(0, 3, 1, 0, 20);
  p.add_item(700, 9, 1, 0, 30);
  // Sub-terms arrived as 5, 3, 9, so the range must widen at both ends and not assume ascending
  // order.
  EXPECT_EQ(p.body.first_subterm, 3u);
  EXPECT_EQ(p.body.last_subterm, 9u);
  EXPECT_EQ(p.body.first_tx, 700u);  // the rollback's 0 reset it, 700 set it again
  EXPECT_EQ(p.body.last_tx, 700u);
  EXPECT_FALSE(p.find(10, 1));
  ASSERT_TRUE(p.find(3, 1));
  EXPECT_EQ(p.find(3, 1)->position, 20u);

  while (p.has_room()) p.add_item(1, 4, static_cast<uint32_t>(p.count()), 0, 40);
  // Taken once the page is full: the refused add below has to report false and leave the items as
  // they are.
  auto before = p.body.items;
  EXPECT_FALSE(p.add_item(1, 4, 9999, 0, 50));
  EXPECT_EQ(p.body.items, before);
}

// A sub-term counts as completed when all its records are in a completed state; here 5 to 8
// complete it, but just 7 and 8 complete it for the cluster. "Least" is the end of the completed
// run from the lowest sub-term held up to the first open one, "max" the highest completed one. In
// "mixed", 4 and 5 are completed and 6 is open, giving 5; for the cluster the run ends at 4.
// Numbers not held do not break a run, as "gap" shows.
TEST(WalPage, CompletionStatistics) {
  struct Case {
    const char* name;
    std::vector<std::pair<uint32_t, uint8_t>> items;  // (sub-term, state)
    std::optional<uint32_t> least, max, cluster_least, cluster_max;
  };
  const std::vector<Case> cases = {
      {"mixed", {{4, 7}, {4, 8}, {5, 6}, {6, 2}}, 5, 5, 4, 4},
      {"gap", {{1, 7}, {3, 7}}, 3, 3, 3, 3},
      {"only open", {{2, 1}}, {}, {}, {}, {}},
      {"empty", {}, {}, {}, {}, {}},
      {"5 and 7 is not cluster-complete", {{1, 5}, {1, 7}}, 1, 1, {}, {}},
      {"open below completed", {{1, 0}, {2, 7}}, {}, 2, {}, 2},
  };
  for (const auto& c : cases) {
    Page p = Page::make(std::nullopt);
    // A sub-term listed twice stands for two records of it, and one unfinished record holds the
    // whole sub-term back.
    for (auto [s, st] : c.items) p.add_item(1, s, 1, st, 100);
    const auto& s = p.stats(nullptr);
    EXPECT_EQ(s.least_completed, c.least) << c.name;
    EXPECT_EQ(s.max_completed, c.max) << c.name;
    EXPECT_EQ(s.least_cluster_completed, c.cluster_least) << c.name;
    EXPECT_EQ(s.max_cluster_completed, c.cluster_max) << c.name;
  }
  test::LogCapture log;
  Page open = Page::make(std::nullopt);
  open.add_item(1, 2, 1, 1, 100);
  open.calc_max_least(log.logger().get());
  EXPECT_TRUE(log.contains(
      "calc_max_least: 2/2 min/max, Completed: NONE/NONE, Cluster completed: NONE/NONE (least/max), items 1"));
}

TEST(WalPage, AddingAnItemRefreshesTheStatistics) {
  Page p = Page::make(std::nullopt);
  p.add_item(1, 1, 1, 7, 100);
  EXPECT_EQ(p.stats(nullptr).max_completed, 1u);
  // The statistics were already asked for once, so a result kept from that call would still say 1;
  // adding an item must make it stale.
  p.add_item(1, 2, 1, 7, 200);
  EXPECT_EQ(p.stats(nullptr).max_completed, 2u);
}

TEST(WalPage, FileLevelWalks) {
  // Pages holding, first to last, max completed 20, 5 (or 9), 7 and none.
  auto page = [](std::optional<uint32_t> done) {
    Page p = Page::make(std::nullopt);
    if (done) p.add_item(1, *done, 1, 7, 100);
    p.add_item(1, 100, 1, 0, 100);  // an open sub-term above
    return p;
  };
  std::vector<Page> pages{page(20), page(5), page(7), page(std::nullopt)};
  // This is not the maximum over the file: the first page's 20 does not count. The answer comes
  // from the last page with a completed sub-term and the page before it: 7 against 5 here, 9
  // against 7 below.
  EXPECT_EQ(page_max_completed(pages, nullptr), 7u);
  pages[1] = page(9);
  EXPECT_EQ(page_max_completed(pages, nullptr), 9u);
  std::vector<Page> none;
  EXPECT_EQ(page_max_completed(none, nullptr), std::nullopt);
  EXPECT_EQ(page_last_subterm(none), std::nullopt);

  // Least completed: fully completed pages are skipped, the smaller value
  // of a later page wins.
  Page a = Page::make(std::nullopt), b = Page::make(std::nullopt);
  for (uint32_t s = 1; s <= 3; ++s) a.add_item(1, s, 1, 7, 100);
  b.add_item(1, 4, 1, 7, 100);
  b.add_item(1, 5, 1, 1, 100);
  std::vector<Page> two{a, b};
  // Page a is completed throughout, so its 3 does not end the walk; page b adds 4 and stops at the
  // open 5. State 7 counts for the cluster too, hence the same answer below.
  EXPECT_EQ(page_least_completed(two, nullptr), 4u);
  EXPECT_EQ(page_cluster_completed(two, nullptr), 4u);
}

TEST(WalPage, GroupedNumbers) {
  // Pairs with the same first number share a group, labelled with its distance from the second
  // argument: 10 - 7 = 3 and 10 - 9 = 1.
  EXPECT_EQ(fmt_grouped_numbers({{7, 1}, {7, 2}, {9, 5}}, 10), "[3]: 1,2; [1]: 5");
  EXPECT_EQ(fmt_grouped_numbers({}, 10), "[");
}

TEST(WalAtom, HeaderChecks) {
  struct Case {
    std::string bytes;
    std::optional<Magic> expected;
    std::string error;  // empty: an atom or no atom
    bool atom = false;
  };
  const std::string body = "xyz";
  // Size 8 is below the 9 header bytes the size includes, and 9 leaves no body. 77359400 hex is
  // 2000000000, the largest size allowed. The third case has both a foreign magic and version 2
  // and reports the version, so that check comes before the magic.
  const std::vector<Case> cases = {
      {hex("40 64 61 74 00 00 00 08 01"), kMagicDat, "Wrong atom size 8"},
      {hex("40 64 61 74 77 35 94 01 01"), kMagicDat, "The atom size 2000000001 exeed the limit 2000000000"},
      {hex("40 77 61 6C 00 00 00 0C 02") + body, kMagicDat, "Unsupported atom version 2"},
      {hex("40 64 61 74 00 00 00 09 01"), kMagicDat, "Failed to read an Atom"},
      {hex("40 77 61 6C 00 00 00 0C 01") + body, kMagicDat,
       "Wrong atom header [64, 119, 97, 108] readen while expecting [64, 100, 97, 116]"},
      {hex("40 64 61 74 00 00 00 0C 01") + body, kMagicDat, "", true},
      {hex("40 64 61 74 00 00 00 0C 01") + "xy", kMagicDat, "", false},  // cut short: no atom
      {hex("40 64 61 74 77 35 94 00 01") + body, kMagicDat, "", false},  // the limit, far past the end
      {hex("40 64 61 74 00 00 00"), kMagicDat, "", false},
      {"", std::nullopt, "", false},
  };
  for (const auto& c : cases) {
    MemFile f(c.bytes);
    auto r = read_atom(f, 0, c.expected);
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.error;
      EXPECT_EQ(r.error().text, c.error);
    } else {
      ASSERT_TRUE(r) << r.error().text;
      // A cut-short atom is a success without a value, distinct from a failure: size 12 needs
      // three body bytes, and "xy" has two.
      EXPECT_EQ(r->has_value(), c.atom) << testing::PrintToString(c.bytes);
    }
  }
  // The limit itself passes the size check.
  auto ok = read_atom_size(hex("40 64 61 74 77 35 94 00 01"));
  // Given just the nine header bytes, this checks the size without needing a body; read_atom found
  // no atom behind the same header above.
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size, 2'000'000'000u);
}

TEST(WalAtom, RecordTypesReadBack) {
  // Types 0 and 4 and above read as Unknown.
  for (uint8_t t : {0, 4, 200}) {
    // The shortest body with all fixed fields: type, reserved and a four-byte prefix size of 0. An
    // unknown type must decode without an error.
    std::string body{static_cast<char>(t), 0, 0, 0, 0, 0};
    auto e = decode_record_body(body);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind(), 0);
  }
  DataAtom a;
  auto bytes = a.encode(test::input_entity(77));
  // The encoded bytes start with the 9-byte atom header, which the body decoder does not expect.
  auto e = decode_record_body(std::string_view(bytes).substr(9));
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, test::input_entity(77));
}

TEST(WalHeaderRecord, UpdateRange) {
  WalHeader h;
  // The result tells whether the range changed: the same pair again gives false.
  EXPECT_TRUE(h.update_range(500, 3));
  EXPECT_FALSE(h.update_range(500, 3));
  EXPECT_TRUE(h.update_range(0, 2));  // a rollback resets first_tx
  EXPECT_EQ(h.first_tx, 0u);
  EXPECT_EQ(h.first_subterm, 2u);
  // A first transaction of 0 counts as unset, so 700 replaces it although it is larger.
  EXPECT_TRUE(h.update_range(700, 4));
  EXPECT_EQ(h.first_tx, 700u);
  EXPECT_EQ(h.last_tx, 700u);
  EXPECT_EQ(h.last_subterm, 4u);
  h.atom.size = 165;
  // Without a prefix just the 33 fixed bytes are encoded, for rewriting in place. The size must
  // still say 165, or a reader would lose the prefix behind them.
  EXPECT_EQ(h.encode(std::nullopt).size(), 33u);
  EXPECT_EQ(h.atom.size, 165u);
}

TEST(WalNames, ParseAndFormat) {
  EXPECT_EQ(wal_file_name("20240307", 12), "qz_20240307_12.wal");
  auto n = parse_wal_file_name("qz_20240307_12.wal");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->date8, "20240307");
  EXPECT_EQ(n->index, 12);
  EXPECT_EQ(parse_wal_file_name("qz_20240307.wal").error().text, "Wrong format! Expected: qz_yearMONTHday_idx.wal");
  // An index that is too large gets the same error as a missing one.
  EXPECT_EQ(parse_wal_file_name("qz_20240307_70000.wal").error().text,
            "Wrong format! Expected: qz_yearMONTHday_idx.wal");
  // The date is cut into year, month and day before parsing, so the error names the month part
  // "x3".
  EXPECT_EQ(parse_name_date("qz_2024x307_1.wal").error().text, "wrong format: x3: not a decimal number");
  EXPECT_FALSE(parse_name_date("qz_20241301_1.wal"));
  // Digits alone are not enough: the day must exist in that month.
  EXPECT_FALSE(parse_name_date("qz_20240230_1.wal"));
  EXPECT_EQ(parse_name_date("qz_2024").error().text, "wrong string");
}

}  // namespace
}  // namespace qz::rmc
