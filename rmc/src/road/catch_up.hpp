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
//      logged, the catch-up goes on with the next peer, batch or term); the
//      catch-up of the node's start (caught_up not yet set) then asks the
//      peers for their versions once more and fetches what they finished
//      while it ran and it had not planned: an apply of those lost on its
//      way here leaves no record of it on this node;
//   3. load_state becomes DataLoaded, however the fetches went, also when
//      the task is cancelled half-way.
//
// Callers: the dispatcher (a Merge with pull), the save path between
// check-in attempts, and the term task. Each awaits it in its own task;
// it spawns nothing and holds no lock across a call.
//
// While the node runs, the ping loop's catch-up watch (watch_catch_up) finds
// sub-terms it missed (an apply that failed while the node was stopped, its
// database down or the sender could not reach it) and fetches them with
// catch_up_subterms, in a task of its own, under the same admission.
//
// Only what a peer holds finished is taken from it: committed sub-terms and
// rolled-back ones. A sub-term still open at the peer is on its way through
// its own steps (modify, complete, apply); logging it here ahead of them
// would refuse this node's own modify of it as a party member.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "gen/messages.hpp"
#include "records/handle.hpp"
#include "records/services.hpp"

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
//     number from own.last + 1 up to P.least.max (P.last without a range,
//     and for a term older than `current_term`, whose sub-terms are all
//     decided) that it does not hold;
//   - a term of `closed` (term -> last sub-term: a term this node holds
//     whole from 1 to its last, its file closed for its age): the
//     sub-terms above its last up to P.last;
//   - a term only the peers report: every sub-term from 1 up to P.last
//     (this node holds nothing of that term).
// `log` receives the planning's debug and info lines.
CatchUpPlan plan_catch_up(const std::vector<types::DataVersion>& own, TermVersions peers, uint64_t current_term,
                          spdlog::logger& log, const std::map<uint64_t, uint32_t>& closed = {});

// Runs one catch-up (see above) with the peers' version map. Keeps SC-4 to
// SC-6 (docs/design/state-core.md).
boost::asio::awaitable<void> upgrade_data(SmHandle h, TermVersions peers);

// Fetches the sub-terms of `plan` (ascending per term), in batches, under
// the admission of upgrade_data; a node already loading changes nothing.
boost::asio::awaitable<void> catch_up_subterms(SmHandle h, std::map<uint64_t, std::vector<uint32_t>> plan);

// The sub-terms this node lacks, by term: plan_catch_up of its data versions
// and the peers' versions, less what it holds finished (its data version
// lists it, or it lies at or below the term file's completed mark, given by
// `mark`) and less terms above `max_term`.
std::map<uint64_t, std::set<uint32_t>> lacking_subterms(const std::vector<types::DataVersion>& own,
                                                        const TermVersions& peers,
                                                        const std::function<uint32_t(uint64_t)>& mark,
                                                        uint64_t max_term,
                                                        const std::map<uint64_t, uint32_t>& closed = {});

// Checks at most once per kCatchUpCheckEvery, once the node has joined
// (Good, GoodCandidate or Leader with a leader set) and its start-up
// catch-up is behind it (load state HistoryLoaded, DataLoaded or
// DataLoadError): a sub-term lacking at two checks in a row (so not one
// merely under way) is fetched, in a task of its own. A sub-term fetched
// before and still lacking waits twice as long each time (at most
// kCatchUpBackoffMax): one that no peer holds finished (its origin never
// stored it) costs little. `peers` are the versions the last ping round
// reported. The unconfirmed rollbacks (road/unconfirmed.hpp) are watched
// the same way and asked of every peer. The running node's road of SC-4
// (docs/design/state-core.md).
boost::asio::awaitable<void> watch_catch_up(SmHandle h, CatchUpWatch& watch, TermVersions peers);

// Sets `upgrade_data` and `watch_catch_up` of `services` to the functions above.
void add_catch_up_services(SmServices& services);

inline constexpr std::chrono::seconds kCatchUpCheckEvery{2};
// A record that failed to apply because an earlier change of its row is
// missing here is fetched again on this schedule too, so the cap bounds how
// long a chain of such records takes to come in after its first link.
inline constexpr std::chrono::seconds kCatchUpBackoffMax{16};

// Fetches one batch (at most kBatchSubtermSize entries, ascending, each
// asking for every version) of one term: own log first, then the peers in
// list order until one answer holds every sub-term still wanted. A term of
// 0 or an empty batch does nothing. `timeout_ms` is passed to each peer
// call unchanged.
// Answers how many of the batch's sub-terms arrived (own log or a peer).
// `unheard`, when given, takes `term` when the own log did not hold the
// whole batch and no peer answered at all (with data or without): such a
// probe tells nothing.
boost::asio::awaitable<size_t> upgrade_data_term(SmHandle h, uint64_t term,
                                                 std::vector<types::WalDataEntityRequest> batch,
                                                 uint16_t timeout_ms, std::set<uint64_t>* unheard = nullptr);

// Asks `peer` for the sub-terms of `request` (SmServices::fetch_data) and,
// while an answer may have left held sub-terms out for size
// (answer_may_leave_out), asks again for the ones no answer named yet; the
// result holds every answer's entries. So a sub-term the result does not
// name is one the peer does not hold. A failed call fails the whole (a
// failed call after the first as unavailable, with its text): the peer
// counts as one that did not answer.
boost::asio::awaitable<types::rpc::Outcome<types::WalDataResponse>> fetch_data_whole(
    const SmHandle& h, SharedPeer peer, types::WalDataRequest request, uint16_t timeout_ms);

}  // namespace qz::rmc
