#include "road/data_version.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "records/accessors.hpp"
#include "road/unconfirmed.hpp"
#include "wal/completed_mark.hpp"

namespace qz::rmc {

namespace {

template <class T>
T fetch_max(std::atomic<T>& a, T v) {
  T cur = a.load();
  while (cur < v && !a.compare_exchange_weak(cur, v)) {
  }
  return cur;
}

std::string opt_text(std::optional<uint32_t> v) { return v ? std::to_string(*v) : std::string("NONE"); }

// The sub-terms missing between and after the listed ones, for the trace.
std::vector<uint32_t> missed_for_trace(const types::DataVersion& dv) {
  std::vector<uint32_t> missed;
  for (size_t i = 1; i < dv.subterm.size(); ++i) {
    const uint32_t p = dv.subterm[i - 1], n = dv.subterm[i];
    if (p >= 2 && n > p + 1)
      for (uint32_t x = p + 1; x < n; ++x) missed.push_back(x);
  }
  if (!dv.subterm.empty())
    for (uint64_t x = uint64_t{dv.subterm.back()} + 1; x <= dv.last; ++x) missed.push_back(static_cast<uint32_t>(x));
  return missed;
}

// Names in `dv.except` the sub-terms of `unconfirmed` of its term that it
// presents as held (at or below its first entry, or listed); `except`
// stays ascending, each once.
void name_unconfirmed(types::DataVersion& dv, const std::set<std::pair<uint64_t, uint32_t>>& unconfirmed) {
  if (dv.subterm.empty()) return;
  std::set<uint32_t> named(dv.except.begin(), dv.except.end());
  for (auto it = unconfirmed.lower_bound({dv.term, 0}); it != unconfirmed.end() && it->first == dv.term; ++it) {
    const uint32_t s = it->second;
    if (s <= dv.subterm.front() || std::binary_search(dv.subterm.begin(), dv.subterm.end(), s)) named.insert(s);
  }
  dv.except.assign(named.begin(), named.end());
}

}  // namespace

namespace {

// One pass over a file's registry from its completed mark `a`: the
// sub-terms finished here that the data version lists, and the marks the
// pass moves. `b` is the highest finished sub-term met, `c` the last one
// met, `d` the completed mark at the first gap.
struct RegistryWalk {
  WalFile& file;
  spdlog::logger* log;
  uint64_t T;
  uint32_t a;
  uint32_t held_below;
  uint32_t b, c, d;
  bool gaps = false, first = true;
  size_t versions = 0;
  std::vector<uint32_t> list;

  // Takes the next registered sub-term; runs under the registry's lock
  // (WalFile::for_each_registered).
  void take(uint32_t s, const SubtermVersions& vs) {
    // A sub-term registered without a version has its first record being
    // written: unfinished, whatever follows it, unless the completed marks
    // already cover it.
    if (vs.empty() && s <= held_below) {
      c = s;
      first = false;
      return;
    }
    versions += vs.size();
    const uint8_t state = vs.empty() ? uint8_t{0} : vs.rbegin()->second->state.load();
    // A first registered sub-term beyond the finished ones that left the
    // registry lies beyond a hole: a gap. The mark stays (WAL-10): a file
    // that missed the term's beginning has the mark 0, and its version
    // names what lies below its first entry lacking (step 4); one with the
    // mark 1 lists 1 first, the hole after it.
    if (first && a < 2 && s > held_below + 1) {
      gaps = true;
      if (log) log->debug("build_data_version: ({}) {}.. Subterm:{}, first gap: {} ", T, a, s, gaps);
    }
    const bool finished = state >= types::SubtermState::PartyCommited;
    // The first registered sub-term follows the mark, or the cluster-completed
    // sub-terms that left the registry; beyond those a sub-term never logged
    // here is a gap like any other.
    const bool this_gap = !finished || (first ? s > held_below + 1 : c + 1 != s);
    if (!gaps && this_gap) {
      d = b;
      const uint32_t before = fetch_max(file.least_completed_subterm, b);
      if (log) log->debug("build_data_version: ({}) [least_sub_term] {} -> {}", T, before, d);
    }
    if (log)
      log->debug("build_data_version: ({}) {}.. Subterm:{}, gaps: {} this: {} get_gap: {}, last_sub_term: {}", T, a, s,
                 gaps, this_gap, finished, c);
    gaps = gaps || this_gap;
    if (log)
      log->debug(
          "build_data_version: ({}) {}.. Subterm:{}, gaps: {} this: {}, get_gap: {} max_compl_subterm: {}, "
          "subterm: {}\n",
          T, a, s, gaps, this_gap, finished, b, list);
    if (finished && gaps) {
      if (b != 0 && b != s && (list.empty() || list.back() != b)) list.push_back(b);
      list.push_back(s);
    }
    if (finished) b = s;
    c = s;
    first = false;
  }
};

}  // namespace

// Steps of a file's data version:
//   1. The marks it starts from, read once.
//   2. One pass over the registry.
//   3. The file's marks move on.
//   4. The version, with what it lacks below its first entry.
std::optional<types::DataVersion> file_data_version(WalFile& file, spdlog::logger* log) {
  // 1.
  const uint64_t T = file.term();
  const uint32_t m = file.least_completed_subterm.load();
  const uint32_t held_below = std::max(m, file.cluster_least_completed_subterm.load());
  RegistryWalk walk{.file = file,
                    .log = log,
                    .T = T,
                    .a = m,
                    .held_below = held_below,
                    .b = m,
                    .c = m,
                    .d = m,
                    .gaps = false,
                    .first = true,
                    .versions = 0,
                    .list = {}};

  // 2. One pass over the registry under its lock, from the completed mark:
  // below it every sub-term is finished, and the registry still holds many
  // of them (the finished ones of the last seconds) and lets them go in
  // any order. Walking them would cost most of a rebuild, which runs after
  // every commit, and a hole their release leaves would read as a sub-term
  // missing here.
  file.for_each_registered(walk.a, [&walk](uint32_t s, const SubtermVersions& vs) { walk.take(s, vs); });
  std::vector<uint32_t>& list = walk.list;

  // 3. No gap met: every sub-term from the mark up to the highest one met
  // is finished here (the registry holds only what is on disk), so the
  // mark moves there. Records stored finished (an apply's, a rollback
  // record) move no state, and nothing else would move the mark over them
  // before the next check-in: listed at the old mark they would read as
  // lacking here, and the leader would refuse this node's changes on their
  // rows: a two-node cluster, where every change waits on the one other
  // node, took no update at all while it lasted.
  if (!walk.gaps && walk.b > walk.d) {
    walk.d = walk.b;
    fetch_max(file.least_completed_subterm, walk.b);
  }
  completed_mark_kept(log, T, "completed mark", file.least_completed_subterm, m);
  std::string_view status = "wip";
  if (list.empty() && walk.d != 0) {
    list.push_back(walk.d);
    status = "all_done";
  }
  if (log)
    log->debug(
        "build_data_version: ({}) {} {}/{}, (least/max) cache: {} versions, PageMgmt [{}] pages: {}/{} "
        "(least/max)",
        T, status, file.least_completed_subterm.load(), walk.b, walk.versions, file.pages().size(),
        opt_text(wal_least_completed(file)), opt_text(wal_max_completed(file)));
  fetch_max(file.max_completed_subterm, walk.b);
  file.all_completed.store(!walk.gaps && (list.empty() || walk.c == walk.d));
  if (list.empty()) return std::nullopt;
  // 4. SEEN-1 ("unseen changes are refused"): the first entry reads as the
  // completed mark (everything below it held). A file without one (it
  // missed the term's beginning) lists its first finished sub-term first:
  // what lies below it, above what left the registry finished everywhere,
  // is named lacking, or the leader would take it for held.
  std::vector<uint32_t> lacking;
  if (m == 0)
    for (uint64_t x = uint64_t{held_below} + 1; x < list.front(); ++x) lacking.push_back(static_cast<uint32_t>(x));
  return types::DataVersion{.term = T, .subterm = std::move(list), .last = walk.c, .except = std::move(lacking)};
}

boost::asio::awaitable<void> build_data_version(SmHandle h, uint64_t from_term) {
  bool dv = false;
  {
    auto cfg = co_await h.cfg->read();
    dv = cfg->verbose_vo.get(VerboseCfg::dv);
  }
  spdlog::logger* log = dv ? (h.log ? h.log.get() : spdlog::default_logger_raw()) : nullptr;
  if (log) log->debug("\nbuild_data_version: from_term: {}", from_term);
  // HELD-1 ("held means its outcome is held"): a rollback this node
  // logged as a party member, its outcome unknown (the party may have gone
  // on and committed without it), is no outcome held. The completed marks
  // pass it (other code relies on them), so the term's entry names it in
  // `except`, and such a term is listed however complete it is here: the
  // walk starts at or below it, and it does not collapse into a later one.
  const std::set<std::pair<uint64_t, uint32_t>> unconfirmed = unconfirmed_rollbacks(h);
  uint64_t from = std::min(from_term, h.completed_term->load());
  if (!unconfirmed.empty()) from = std::min(from, unconfirmed.begin()->first);

  std::vector<types::DataVersion> out;
  types::DataVersion kept;
  uint64_t least = 0;
  uint32_t vol = 0;
  bool first_file = true;
  for (const auto& [T, file] : h.wal_files->snapshot()) {
    if (T < from) continue;
    if (first_file && log) log->debug("build_data_version: start from {}..", T);
    first_file = false;
    auto r = file_data_version(*file, log);
    if (!r) {
      if (out.empty() && least == 0) least = T;
      continue;
    }
    name_unconfirmed(*r, unconfirmed);
    const bool complete = file->all_completed.load() && r->except.empty();
    if (log)
      log->debug("build_data_version: ({}) << calculated subterms:{}, missed:{} all_completed?{}", T, r->subterm,
                 missed_for_trace(*r), complete);
    if (out.empty() && complete) {
      least = T;
      kept = std::move(*r);
    } else {
      vol += static_cast<uint32_t>(r->subterm.size() + r->except.size());
      out.push_back(std::move(*r));
    }
  }
  const bool all_recent = out.empty();
  if (out.empty() && !kept.subterm.empty()) out.push_back(std::move(kept));

  h.aux_count->store(vol);
  h.completed_term->store(least);
  if (log) log->debug("build_data_version: is_all_recent: {}, least_term: {}", all_recent, least);
  h.aux_flag->store(all_recent ? 1 : 0);

  std::vector<types::DataVersionCompact> compact;
  compact.reserve(out.size());
  for (const auto& v : out) compact.push_back(types::DataSubVersion::from_subterms(v));
  if (log) log->debug("build_data_version: dataversion_compact_cached rebuild [{}]\n", compact.size());
  {
    auto table = co_await term_table(h)->write();
    *table = std::move(compact);
  }
  auto versions = co_await h.data_versions->write();
  *versions = std::move(out);
}

boost::asio::awaitable<void> advance_subterm_counters(SmHandle h, uint64_t term) {
  const uint64_t top = std::max(fetch_max(*h.max_term, term), term);
  const uint64_t start = h.completed_term->load();
  uint64_t mark = start;
  for (const auto& [t, file] : h.wal_files->snapshot()) {
    if (t < start) continue;
    if (t >= top) break;
    if (file->least_completed_subterm.load() != file->max_completed_subterm.load()) break;
    mark = t;
  }
  if (mark != start) fetch_max(*h.completed_term, mark);
  co_return;
}

WalLoadSteps data_version_load_steps(SmHandle h) {
  WalLoadSteps steps;
  steps.advance_subterm_counters = [h](uint64_t term) { return advance_subterm_counters(h, term); };
  steps.build_data_version = [h](uint64_t term) { return build_data_version(h, term); };
  return steps;
}

}  // namespace qz::rmc
