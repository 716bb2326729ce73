/*
 * Holds a log file's page index in memory, converts pages to and from their disk bytes, and
 * derives how far the sub-terms are finished. A loaded page goes through Page::decode and
 * Page::from_body, which fills the cached statistics. add_item and set_state drop that cache and
 * the next stats() call rebuilds it, so code that edits `body` directly has to call
 * invalidate_stats. The file-level functions combine the per-page marks by walking the pages
 * backwards, while page_held_completed recounts the items themselves, and the load functions build
 * on both.
 */
#include "wal/paging.hpp"

#include <fmt/format.h>

#include "wal/atom.hpp"

namespace qz::rmc {

namespace {

std::string opt_text(const std::optional<uint32_t>& v) { return v ? std::to_string(*v) : std::string("NONE"); }

// Ordered from least to most finished; calc_max_least relies on this order when it takes the
// minimum.
enum class SubClass : uint8_t { Open, Completed, ClusterComplete };

}  // namespace

// Writes 8 + 4 + 4 + 4 + 1 = 21 bytes; the order must match the offsets 0, 8, 12, 16 and 20 that
// decode reads.
void PageItem::encode(std::string& out) const {
  put_u64(out, tx);
  put_u32(out, subterm);
  put_u32(out, version);
  put_u32(out, position);
  out.push_back(static_cast<char>(state));
}

PageItem PageItem::decode(const char* p) {
  return PageItem{.tx = get_u64(p),
                  .subterm = get_u32(p + 8),
                  .version = get_u32(p + 12),
                  .position = get_u32(p + 16),
                  .state = static_cast<uint8_t>(p[20])};
}

// Link 0 stands for no previous page. The page's own position stays 0 until the caller sets it.
Page Page::make(std::optional<uint32_t> prev) {
  Page p;
  p.body.prev = prev.value_or(0);
  p.body.items.reserve(kPageItems);
  return p;
}

Page Page::from_body(PageBody b, uint32_t position, spdlog::logger* log) {
  Page p;
  p.body = std::move(b);
  p.body.items.reserve(kPageItems);
  p.position = position;
  p.calc_max_least(log);
  return p;
}

// The returned index is what set_state takes; it stays valid because items are only appended here.
std::optional<size_t> Page::add_item(uint64_t tx, uint32_t subterm, uint32_t version, uint8_t state,
                                     uint32_t position) {
  if (!has_room()) return std::nullopt;
  bool first = body.items.empty();
  body.items.push_back(
      PageItem{.tx = tx, .subterm = subterm, .version = version, .position = position, .state = state});
  // The range starts as 0/0, so without `first` the lower bound would stick at 0. Sub-terms 5, 3,
  // 8 give 5/5, then 3/5, then 3/8.
  if (first || subterm < body.first_subterm) body.first_subterm = subterm;
  if (subterm > body.last_subterm) body.last_subterm = subterm;
  if (body.first_tx == 0 || tx < body.first_tx) body.first_tx = tx;
  if (tx > body.last_tx) body.last_tx = tx;
  stats_.reset();
  return body.items.size() - 1;
}

// The range test is only a quick way out: a covered sub-term may still be a gap, so the items are
// scanned, and with duplicates the earliest added wins.
std::optional<FoundItem> Page::find(uint32_t subterm, uint32_t version) const {
  if (!covers(subterm)) return std::nullopt;
  for (size_t i = 0; i < body.items.size(); ++i) {
    const auto& it = body.items[i];
    if (it.subterm == subterm && it.version == version)
      return FoundItem{.index = i, .position = it.position, .state = it.state};
  }
  return std::nullopt;
}

std::vector<std::pair<uint32_t, size_t>> Page::items_of_subterm(uint32_t subterm) const {
  std::vector<std::pair<uint32_t, size_t>> out;
  if (!covers(subterm)) return out;
  for (size_t i = 0; i < body.items.size(); ++i)
    if (body.items[i].subterm == subterm) out.emplace_back(body.items[i].position, i);
  return out;
}

// An index outside the page throws std::out_of_range. An unchanged state returns false and keeps
// the cached statistics.
bool Page::set_state(size_t index, uint8_t state) {
  auto& it = body.items.at(index);
  if (it.state == state) return false;
  it.state = state;
  stats_.reset();
  return true;
}

// These are bytes 8 to 35 of the page body, which is why encode can embed them and they can also
// be rewritten in place at kPageCountersOffset.
std::string Page::encode_counters() const {
  std::string out;
  out.reserve(kPageCountersSize);
  put_u32(out, static_cast<uint32_t>(body.items.size()));
  put_u32(out, body.first_subterm);
  put_u32(out, body.last_subterm);
  put_u64(out, body.first_tx);
  put_u64(out, body.last_tx);
  return out;
}

std::string Page::encode() const {
  std::string out;
  out.reserve(PAGE_SIZE);
  put_u32(out, body.prev);
  put_u32(out, body.next);
  out += encode_counters();
  for (const auto& it : body.items) it.encode(out);
  // Pads the unused slots: with 3 items the text is 36 + 63 = 99 bytes and 20937 zero bytes
  // follow.
  out.resize(PAGE_SIZE, '\0');
  return out;
}

// The ranges are taken from the stored counters and not recomputed from the items. A body shorter
// than a full page is accepted if it holds its `count` items; 2 items need 78 bytes.
Result<PageBody> Page::decode(std::string_view b) {
  if (b.size() < PAGE_HEADER_SIZE) return fail(fmt::format("page body of {} bytes is too short", b.size()));
  PageBody p;
  p.prev = get_u32(b.data());
  p.next = get_u32(b.data() + 4);
  uint32_t count = get_u32(b.data() + 8);
  p.first_subterm = get_u32(b.data() + 12);
  p.last_subterm = get_u32(b.data() + 16);
  p.first_tx = get_u64(b.data() + 20);
  p.last_tx = get_u64(b.data() + 28);
  // Checked before `count` sizes anything or drives the loop below.
  if (count > kPageItems) return fail(fmt::format("page count {} exceeds {}", count, kPageItems));
  if (b.size() < PAGE_HEADER_SIZE + size_t{count} * PAGE_ITEM_SIZE)
    return fail(fmt::format("page body of {} bytes cannot hold {} items", b.size(), count));
  p.items.reserve(kPageItems);
  for (uint32_t i = 0; i < count; ++i) p.items.push_back(PageItem::decode(b.data() + PAGE_HEADER_SIZE + i * PAGE_ITEM_SIZE));
  return p;
}

void Page::calc_max_least(spdlog::logger* log) {
  // Classify each sub-term the page holds; sub-terms of the range that the
  // page does not hold are gaps and take no part.
  std::map<uint32_t, SubClass> cls;
  for (const auto& it : body.items) {
    // States 0 to 4 are open, 7 and 8 are cluster complete, and all others count as completed
    // only.
    SubClass c = it.state < 5 ? SubClass::Open
                 : (it.state == 7 || it.state == 8) ? SubClass::ClusterComplete
                                                    : SubClass::Completed;
    auto [pos, inserted] = cls.try_emplace(it.subterm, c);
    // The least finished item decides for its sub-term: versions in states 7 and 3 make it Open.
    if (!inserted) pos->second = std::min(pos->second, c);
  }
  PageStats s;
  bool open_seen = false, cluster_broken = false;
  // The map runs in ascending order. The least mark is the last finished sub-term before the first
  // open one, the max mark the highest finished one anywhere. With 1 and 2 finished, 3 open and 4
  // finished, they are 2 and 4.
  for (const auto& [sub, c] : cls) {
    if (c == SubClass::Open) open_seen = true;
    if (c != SubClass::Open) {
      if (!open_seen) s.least_completed = sub;
      s.max_completed = sub;
    }
    if (c == SubClass::ClusterComplete) {
      if (!cluster_broken) s.least_cluster_completed = sub;
      s.max_cluster_completed = sub;
    } else {
      // A sub-term that is merely completed ends the cluster run too, whereas the run above ends
      // only at an open one.
      cluster_broken = true;
    }
  }
  stats_ = s;
  if (log)
    log->debug("calc_max_least: {}/{} min/max, Completed: {}/{}, Cluster completed: {}/{} (least/max), items {}",
               body.first_subterm, body.last_subterm, opt_text(s.least_completed), opt_text(s.max_completed),
               opt_text(s.least_cluster_completed), opt_text(s.max_cluster_completed), body.items.size());
}

// The reference points into the cache, so copy what is needed before add_item, set_state or
// invalidate_stats drops it.
const PageStats& Page::stats(spdlog::logger* log) {
  if (!stats_) calc_max_least(log);
  return *stats_;
}

// Equal marks mean that no finished sub-term lies above an open one; open ones may still follow.
// With 1 and 2 finished and 3 open, both marks are 2 and the result is true. A page without a
// finished sub-term gives false.
bool Page::fully_completed(spdlog::logger* log) {
  const auto& s = stats(log);
  return s.least_completed && s.max_completed && *s.least_completed == *s.max_completed;
}

bool Page::fully_cluster_completed(spdlog::logger* log) {
  const auto& s = stats(log);
  return s.least_cluster_completed && s.max_cluster_completed && *s.least_cluster_completed == *s.max_cluster_completed;
}

namespace {

using StatOf = std::optional<uint32_t> (*)(Page&, spdlog::logger*);

// Takes the last page that has a value and compares it with its direct predecessor only. Page
// values 7, 5, none give 7: the last page is passed over, then 5 loses to 7.
std::optional<uint32_t> max_walk(std::vector<Page>& pages, spdlog::logger* log, StatOf stat) {
  for (size_t i = pages.size(); i-- > 0;) {
    auto v = stat(pages[i], log);
    if (!v) continue;
    if (i > 0) {
      auto w = stat(pages[i - 1], log);
      if (w && *w > *v) v = w;
    }
    return v;
  }
  return std::nullopt;
}

// `held` is the candidate carried towards the first page. Say the last page gives 1500: an earlier
// page whose marks are equal leaves it alone, and one with marks 400 and 900 lowers it to 400.
std::optional<uint32_t> least_walk(std::vector<Page>& pages, spdlog::logger* log, StatOf stat,
                                   bool (Page::*full)(spdlog::logger*)) {
  std::optional<uint32_t> held;
  for (size_t i = pages.size(); i-- > 0;) {
    Page& p = pages[i];
    if (!held) {
      held = stat(p, log);
      continue;
    }
    if ((p.*full)(log)) continue;
    if (auto w = stat(p, log)) {
      held = std::min(*held, *w);
    } else if (p.body.first_subterm < *held) {
      // This page has items below the candidate but no finished run at its start, so the candidate
      // cannot stand; the search begins anew with the page before it.
      held.reset();
    }
  }
  return held;
}

}  // namespace

// The pages are not const because stats() may have to refill a stale cache.
std::optional<uint32_t> page_max_completed(std::vector<Page>& pages, spdlog::logger* log) {
  return max_walk(pages, log, [](Page& p, spdlog::logger* l) { return p.stats(l).max_completed; });
}

std::optional<uint32_t> page_cluster_max_completed(std::vector<Page>& pages, spdlog::logger* log) {
  return max_walk(pages, log, [](Page& p, spdlog::logger* l) { return p.stats(l).max_cluster_completed; });
}

std::optional<uint32_t> page_least_completed(std::vector<Page>& pages, spdlog::logger* log) {
  return least_walk(
      pages, log, [](Page& p, spdlog::logger* l) { return p.stats(l).least_completed; }, &Page::fully_completed);
}

std::optional<uint32_t> page_cluster_completed(std::vector<Page>& pages, spdlog::logger* log) {
  return least_walk(
      pages, log, [](Page& p, spdlog::logger* l) { return p.stats(l).least_cluster_completed; },
      &Page::fully_cluster_completed);
}

// Merges the items of all pages first, so a sub-term spread over several pages counts as finished
// only if every one of its items is.
uint32_t page_held_completed(const std::vector<Page>& pages, bool cluster) {
  std::map<uint32_t, bool> done;  // sub-term -> every item of it finished
  for (const auto& p : pages)
    for (const auto& it : p.body.items) {
      const bool d = cluster ? (it.state == 7 || it.state == 8) : it.state >= 5;
      auto [pos, inserted] = done.try_emplace(it.subterm, d);
      if (!inserted) pos->second = pos->second && d;
    }
  uint32_t c = 0;
  for (const auto& [s, d] : done) {
    if (s == 0) continue;
    // Stops at the first gap or unfinished sub-term: with 1, 2 and 4 finished, 4 is not 2 + 1 and
    // the result is 2.
    if (s != c + 1 || !d) break;
    c = s;
  }
  return c;
}

// If the statistics give 10 but sub-term 6 is held in no page, the recount stops at 5 and 5 is the
// mark.
uint32_t page_load_cluster_mark(std::vector<Page>& pages, spdlog::logger* log) {
  return std::min(page_cluster_completed(pages, log).value_or(0), page_held_completed(pages, true));
}

std::optional<uint32_t> page_load_start(std::vector<Page>& pages, spdlog::logger* log) {
  if (pages.empty()) return std::nullopt;
  if (const uint32_t mark = page_load_cluster_mark(pages, log); mark != 0) return mark;
  std::optional<uint32_t> start;
  // Scans every page, as nothing here promises that pages are ordered by sub-term. A page without
  // items has first sub-term 0 and pulls the bound down to 0.
  for (const auto& p : pages)
    if (!start || p.body.first_subterm < *start) start = p.body.first_subterm;
  return start;
}

std::optional<uint32_t> page_last_subterm(const std::vector<Page>& pages) {
  std::optional<uint32_t> r;
  for (const auto& p : pages)
    if (!r || p.body.last_subterm > *r) r = p.body.last_subterm;
  return r;
}

// The set is sorted by key, which puts equal keys side by side. `base` must not be below a key, or
// the unsigned difference wraps to a huge number. An empty set gives just "[".
std::string fmt_grouped_numbers(const std::set<std::pair<uint32_t, uint32_t>>& pairs, uint64_t base) {
  std::string out = "[";
  bool first = true;
  uint32_t prev_key = 0;
  for (const auto& [key, value] : pairs) {
    // `first` is needed because prev_key starts at 0, and a leading key of 0 would otherwise pass
    // for a repeated one.
    if (!first && key == prev_key) {
      out += fmt::format(",{}", value);
    } else {
      if (!first) out += "; [";
      out += fmt::format("{}]: {}", base - key, value);
    }
    first = false;
    prev_key = key;
  }
  return out;
}

}  // namespace qz::rmc
