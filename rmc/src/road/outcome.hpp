#pragma once
// The outcome loop: the rounds that settle transactions whose last step
// went missing (road/origin_outcome.hpp: the origin's side;
// road/member_outcome.hpp: the member's), and the release of what is
// finished from memory and from the database's applied marks.
//
//   outcome_loop      once a second: the claims and check-in records whose
//                     transactions are over are dropped; that check, and at a member every
//                     prepared transaction of ours older than the grace
//                     period is resolved by asking its origin ("db") and
//                     committing or rolling it back as the origin says; an
//                     origin that does not answer is asked again (never a
//                     guess). Sub-terms held unfinished (New, WalSaved) past
//                     the grace period are put to their origins the same
//                     way (resolve_unfinished). After a start, the origin's own decided
//                     sub-terms that never reached the whole cluster are
//                     applied again to the peers. Every round ends by
//                     letting the sub-terms finished here leave the
//                     registry (release_finished_data): from then on the
//                     log file answers for them (their changes, the
//                     origin's decision, a late modify's refusal). Each
//                     round also deletes the applied marks in the database
//                     that no apply needs any more (prune_applied_marks).

#include <chrono>
#include <cstdint>
#include <map>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "records/handle.hpp"

namespace qz::rmc {

// How long a finished sub-term stays in the registry at least (the loop
// keeps it for the grace period when that is longer).
inline constexpr std::chrono::seconds kFinishedRetention{10};

// Lets every sub-term that is finished here (at or below its file's
// completed mark) and whose records are older than `retention` leave the
// registry of its file (release_finished, wal/wal.hpp). Gives how many went.
// The origin's own sub-terms whose ClusterCommited waits for their check
// stay, with every sub-term after them (release_finished's `keep_from`),
// unless `keep_unchecked` is false: a node alone runs no check.
size_t release_finished_data(const SmHandle& h, std::chrono::steady_clock::duration retention,
                             bool keep_unchecked = true);

// How many applied marks one round of the outcome loop deletes at most.
inline constexpr uint32_t kMarksPrunedPerRound = 5000;

// What prune_applied_marks keeps between its rounds, per term.
struct MarksPruned {
  // How far the marks are gone: a term whose marks did not move costs
  // nothing.
  std::map<uint64_t, uint32_t> below;
  // The least sub-term a start-up would load (wal_load_start, a walk over
  // every item of the file) and when it was taken: taken again after
  // kLoadStartReuse. A write that could lower it meanwhile (a record of a
  // sub-term below it) keeps its sub-term in the registry longer than that,
  // and the registry bounds the pruning too.
  std::map<uint64_t, std::pair<uint32_t, std::chrono::steady_clock::time_point>> load_start;
};
inline constexpr std::chrono::seconds kLoadStartReuse{2};

// Deletes the applied marks (records/applied_marks.hpp) that no apply needs
// any more: of every log file, those below both its completed mark and its
// cluster-wide completed mark, below the lowest sub-term its registry holds,
// and below the least sub-term a start-up would load from it as written
// (wal_load_start). No catch-up brings such a sub-term again, and neither
// this process's start-up check of the origin's own sub-terms nor that of
// a later start looks at it: a mark they need, gone, would let an apply run
// a second time. At most `budget` rows. Gives how many went; a database
// side that does not answer ends the round.
boost::asio::awaitable<size_t> prune_applied_marks(const SmHandle& h, MarksPruned& pruned, uint32_t budget);

boost::asio::awaitable<void> outcome_loop(SmHandle h);

}  // namespace qz::rmc
