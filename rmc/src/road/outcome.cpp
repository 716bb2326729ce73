#include "road/outcome.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "records/accessors.hpp"
#include "records/applied_marks.hpp"
#include "road/checkin.hpp"
#include "road/decision.hpp"
#include "road/member_outcome.hpp"
#include "road/origin_outcome.hpp"
#include "road/ready.hpp"
#include "wal/wal.hpp"

namespace qz::rmc {

namespace {

using SteadyClock = std::chrono::steady_clock;
using types::SubtermState;

boost::asio::awaitable<void> sleep_for(SteadyClock::duration d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace

size_t release_finished_data(const SmHandle& h, std::chrono::steady_clock::duration retention, bool keep_unchecked) {
  const auto before = SteadyClock::now() - retention;
  size_t dropped = 0;
  for (const auto& [term, file] : h.wal_files->snapshot())
    if (file)
      dropped += release_finished(*file, before,
                                  keep_unchecked ? first_unchecked(h, term) : std::numeric_limits<uint32_t>::max());
  return dropped;
}

boost::asio::awaitable<size_t> prune_applied_marks(const SmHandle& h, MarksPruned& pruned, uint32_t budget) {
  std::string config_table;
  {
    auto cfg = co_await h.cfg->read();
    config_table = cfg->cfg_table;
  }
  size_t deleted = 0;
  for (const auto& [term, file] : h.wal_files->snapshot()) {
    if (!file || budget == 0) continue;
    // A mark is the only record that a sub-term is in this database: it
    // stays while the registry holds the sub-term (the start-up's check of
    // this origin's own sub-terms looks at those) and while a start-up
    // would load it again. The in-memory marks can be ahead of both.
    uint32_t below = std::min(file->least_completed_subterm.load(), file->cluster_least_completed_subterm.load());
    if (auto lowest = file->lowest_registered_subterm()) below = std::min(below, *lowest);
    auto& done = pruned.below[term];
    if (below <= done) continue;
    auto& [start, taken] = pruned.load_start[term];
    if (const auto now = SteadyClock::now(); taken == SteadyClock::time_point{} || now - taken >= kLoadStartReuse) {
      start = wal_load_start(*file).value_or(std::numeric_limits<uint32_t>::max());
      taken = now;
    }
    below = std::min(below, start);
    if (below <= done) continue;
    auto gone = co_await db_value(h, applied_marks_prune_sql(config_table, term, below, budget));
    if (!gone) {
      h.log->debug("outcome: applied marks of term {}: {}", term, gone.error().text);
      co_return deleted;
    }
    uint32_t count = 0;
    std::from_chars(gone->data(), gone->data() + gone->size(), count);
    deleted += count;
    if (count < budget) done = below;  // none left below the mark
    budget -= std::min(count, budget);
  }
  co_return deleted;
}

boost::asio::awaitable<void> outcome_loop(SmHandle h) {
  std::map<std::string, SteadyClock::time_point> first_seen;
  std::vector<LocalCheck> checks;
  MarksPruned marks_pruned;
  bool started = false;
  for (;;) {
    co_await sleep_for(std::chrono::seconds(1));
    // The prepared transactions first: a database side that is gone ends
    // the loop with the node.
    const std::string names_sql(kPreparedNamesSql);
    auto names = co_await db_value(h, names_sql);
    if (!names && names.error().text == kChannelClosed) co_return;
    types::PeerUuid own;
    uint64_t term = 0;
    {
      auto node = co_await h.node_state->read();
      own = node->id;
      term = node->term;
    }
    uint32_t grace_sec = 1;
    {
      auto cfg = co_await h.cfg->read();
      grace_sec = std::max<uint32_t>(cfg->def_sql_timeout_sec, 1) + 1;
    }
    prune_claims(h, own);
    (void)co_await prune_checkin_records(h, term, std::chrono::seconds(grace_sec));
    // Finished sub-terms leave the registry once the steps right after
    // their end are past; the log file answers for them from then on.
    const auto retention = std::max<SteadyClock::duration>(std::chrono::seconds(grace_sec), kFinishedRetention);
    (void)co_await prune_applied_marks(h, marks_pruned, kMarksPrunedPerRound);
    auto ready = co_await check_cluster_ready(h);
    if (!ready) continue;
    if (ready->single_node) {
      release_finished_data(h, retention, false);
      continue;
    }
    const std::string prefix = co_await cfg_prefix(h);
    if (!started) {
      started = true;
      co_await after_start(h, own, checks, prefix);
    }
    co_await check_own_commits(h, own, checks, prefix);
    if (names) co_await resolve_member_prepared(h, own, *names, first_seen, std::chrono::seconds(grace_sec), prefix);
    (void)co_await settle_finished_prepared(h, own, std::chrono::seconds(grace_sec), prefix);
    (void)co_await resolve_unfinished(h, own, std::chrono::seconds(grace_sec), prefix);
    // After the start's own round: it re-applies what the registry loaded.
    release_finished_data(h, retention);
  }
}

}  // namespace qz::rmc
