#pragma once
// The page index of a log file: every "@adr" page atom of the file in
// memory, each mapping up to 1000 (sub-term, version) pairs to the file
// position and the SubtermState of their record, with per-page completion
// statistics. The page operations take no locks; their owner (WalFile,
// wal/wal.hpp) guards the page list.
//
// A page body on disk (21036 bytes behind the 9-byte atom header):
//   0 prev u32 | 4 next u32 | 8 count u32 | 12 first_subterm u32 |
//   16 last_subterm u32 | 20 first_tx u64 | 28 last_tx u64 |
//   36 1000 items of 21 bytes: tx u64, subterm u32, version u32,
//      position u32, state u8; unused slots are zero.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <spdlog/logger.h>

#include "common/error.hpp"

namespace qz::rmc {

inline constexpr uint32_t kPageItems = 1000;
inline constexpr uint32_t PAGE_ITEM_SIZE = 21;
inline constexpr uint32_t PAGE_HEADER_SIZE = 36;
inline constexpr uint32_t PAGE_SIZE = PAGE_HEADER_SIZE + kPageItems * PAGE_ITEM_SIZE;  // 21036
inline constexpr uint32_t kPageAtomSize = 9 + PAGE_SIZE;                                // 21045
// Offsets inside a page body of the fields rewritten in place.
inline constexpr uint32_t kPageNextOffset = 4;
inline constexpr uint32_t kPageCountersOffset = 8;
inline constexpr uint32_t kPageCountersSize = 28;

struct PageItem {
  uint64_t tx = 0;
  uint32_t subterm = 0;
  uint32_t version = 0;
  uint32_t position = 0;  // file offset of the record's "@dat" atom
  uint8_t state = 0;      // a SubtermState number

  void encode(std::string& out) const;
  static PageItem decode(const char* p);  // 21 bytes
  friend bool operator==(const PageItem&, const PageItem&) = default;
};

// The decoded page atom.
struct PageBody {
  uint64_t first_tx = 0;
  uint64_t last_tx = 0;
  std::vector<PageItem> items{};  // length = the page's count
  uint32_t prev = 0;
  uint32_t next = 0;
  uint32_t first_subterm = 0;
  uint32_t last_subterm = 0;
};

// Completion statistics of one page (see Page::calc_max_least).
struct PageStats {
  std::optional<uint32_t> least_completed;
  std::optional<uint32_t> max_completed;
  std::optional<uint32_t> least_cluster_completed;
  std::optional<uint32_t> max_cluster_completed;
};

// The item that Page::find matched.
struct FoundItem {
  size_t index = 0;
  uint32_t position = 0;
  uint8_t state = 0;
};

// One page of the index. Every page of an open file keeps its items in
// memory for as long as the file is open, so nothing is read back lazily.
class Page {
 public:
  PageBody body;
  uint32_t position = 0;  // file offset of this page's "@adr" atom

  // An empty page with room for 1000 items.
  static Page make(std::optional<uint32_t> prev);
  // A page from a decoded atom; its statistics are computed at once (and
  // logged at debug level when `log` is given).
  static Page from_body(PageBody b, uint32_t position, spdlog::logger* log);

  bool has_room() const { return body.items.size() < kPageItems; }
  size_t count() const { return body.items.size(); }
  std::optional<uint32_t> next_link() const { return body.next ? std::optional(body.next) : std::nullopt; }
  bool covers(uint32_t subterm) const { return body.first_subterm <= subterm && subterm <= body.last_subterm; }

  // Appends an item and widens the page's ranges; none when the page is
  // full. Marks the statistics stale.
  std::optional<size_t> add_item(uint64_t tx, uint32_t subterm, uint32_t version, uint8_t state, uint32_t position);
  // First item with the pair, none when the sub-term lies outside the page.
  std::optional<FoundItem> find(uint32_t subterm, uint32_t version) const;
  // (position, item index) of every item of the sub-term, in item order.
  std::vector<std::pair<uint32_t, size_t>> items_of_subterm(uint32_t subterm) const;
  // Changes one item's state; marks the statistics stale when it changed.
  bool set_state(size_t index, uint8_t state);

  // The 21036-byte body; free slots are zero.
  std::string encode() const;
  // The 28 counter bytes (count, sub-term range, tx range).
  std::string encode_counters() const;
  // Errors: a body shorter than its header or than its `count` items, and a
  // count above 1000.
  static Result<PageBody> decode(std::string_view body);

  // Recomputes the statistics cache; logs at debug level when `log` given.
  void calc_max_least(spdlog::logger* log);
  // The cached statistics, recomputed first when stale.
  const PageStats& stats(spdlog::logger* log);
  // Least and max both present and equal.
  bool fully_completed(spdlog::logger* log);
  bool fully_cluster_completed(spdlog::logger* log);
  void invalidate_stats() { stats_.reset(); }

 private:
  std::optional<PageStats> stats_;  // none while stale
};

// File-level combinations of the page statistics, walking the pages from
// the last to the first (all comparisons unsigned).
std::optional<uint32_t> page_max_completed(std::vector<Page>& pages, spdlog::logger* log);
std::optional<uint32_t> page_cluster_max_completed(std::vector<Page>& pages, spdlog::logger* log);
std::optional<uint32_t> page_least_completed(std::vector<Page>& pages, spdlog::logger* log);
std::optional<uint32_t> page_cluster_completed(std::vector<Page>& pages, spdlog::logger* log);
// The largest x such that every sub-term 1..x is held in the pages and all
// of its items are finished (state PartyCommited or later; with cluster,
// ClusterCommited or Rollback); 0 when sub-term 1 is not. The page
// statistics above pass over sub-terms a page does not hold; this bound
// does not, so a sub-term never logged here stops it (WAL-7 in
// docs/design/wal-store.md).
uint32_t page_held_completed(const std::vector<Page>& pages, bool cluster);
// The cluster-completed mark a file opened with these pages starts with:
// the lower of page_cluster_completed (0 without one) and
// page_held_completed(pages, true).
uint32_t page_load_cluster_mark(std::vector<Page>& pages, spdlog::logger* log);
// A bound at or below the least sub-term that opening a file with these
// pages puts into the registry (WAL-9 in docs/design/wal-store.md): the
// load's cluster-completed mark itself, else the lowest first sub-term of
// the pages; none without pages.
std::optional<uint32_t> page_load_start(std::vector<Page>& pages, spdlog::logger* log);
// The largest last sub-term of all pages; none without pages.
std::optional<uint32_t> page_last_subterm(const std::vector<Page>& pages);

// Text of grouped (key, value) pairs for a log line: base 10 and the pairs
// (7,1), (7,2), (9,5) give "[3]: 1,2; [1]: 5" behind a leading "[".
std::string fmt_grouped_numbers(const std::set<std::pair<uint32_t, uint32_t>>& pairs, uint64_t base);

}  // namespace qz::rmc
