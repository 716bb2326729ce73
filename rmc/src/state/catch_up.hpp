#pragma once
// Catch-up of missed data. The node works out which sub-terms of which terms
// it lacks, from its own data versions (SmHandle::data_versions) and from
// what its peers report (a TermVersions map), and fetches them: each batch
// first from its own log files (do_handle_data on itself), then from the
// peers one at a time. Every answer with records is handed to the apply
// path (SmServices::apply) as a received apply, so it is written to the log
// and applied to the database there.
//
// Lifecycle of the load state during one catch-up:
//   1. admission: one compare-and-swap moves load_state to DataLoading from
//      any other value; a node already in DataLoading refuses the second
//      catch-up ("request for upgrade_data rejected, because already
//      loading") and changes nothing;
//   2. plan and fetch (nothing fails towards the caller: every failure is
//      logged, the catch-up goes on with the next peer, batch or term);
//   3. load_state becomes DataLoaded, however the fetches went, also when
//      the task is cancelled half-way.
//
// Callers: the dispatcher (a Merge with pull), the save path between
// check-in attempts, and the election loop. Each awaits it in its own task;
// it spawns nothing and holds no lock across a call.

#include <cstdint>
#include <map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "gen/messages.hpp"
#include "state/handle.hpp"
#include "state/services.hpp"

namespace qz::rmc {

// The most sub-terms asked for in one batch.
inline constexpr size_t kBatchSubtermSize = 10;

// Every sub-term from 1 to the highest of `v.last` and the held ones that
// `v.subterm` does not list, ascending. `v.subterm` is ascending; a held 0
// counts for nothing. So held {1, 2, 5} with last 7 gives {3, 4, 6, 7} and
// held {3, 5} with last 5 gives {1, 2, 4}.
std::vector<uint32_t> missed_subterms(const types::DataVersion& v);

// The fetch plan: for each term, the ascending sub-terms to fetch.
struct CatchUpPlan {
  std::map<uint64_t, std::vector<uint32_t>> terms;
  uint64_t total = 0;  // sub-terms in all lists
};

// Plans a catch-up from the node's data versions (ascending by term) and
// the peers' version map:
//   - a term of `own` without a peer entry: its missed sub-terms;
//   - a term of `own` with a peer entry P: its missed sub-terms, every
//     number strictly between P.least.least and P.least.max, and every
//     number from own.last + 1 up to P.least.max (P.last without a range)
//     that it does not hold;
//   - a term only the peers report: every sub-term from 1 up to P.last
//     (this node holds nothing of that term).
// `log` receives the planning's debug and info lines.
CatchUpPlan plan_catch_up(const std::vector<types::DataVersion>& own, TermVersions peers, spdlog::logger& log);

// Runs one catch-up (see above) with the peers' version map.
boost::asio::awaitable<void> upgrade_data(SmHandle h, TermVersions peers);

// Fetches one batch (at most kBatchSubtermSize entries, ascending, each
// asking for every version) of one term: own log first, then the peers in
// list order until one answer holds every sub-term still wanted. A term of
// 0 or an empty batch does nothing. `timeout_ms` is passed to each peer
// call unchanged.
boost::asio::awaitable<void> upgrade_data_term(SmHandle h, uint64_t term,
                                               std::vector<types::WalDataEntityRequest> batch, uint16_t timeout_ms);

}  // namespace qz::rmc
