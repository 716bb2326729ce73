#pragma once
// The request dispatcher: the one consumer of the process_call channel, over
// which the local service forwards the extension's requests. Calls run in
// lanes: the Save and Commit calls of one local transaction (its id) in one
// lane, the other calls (Register, Status, Merge) in one more lane. A lane
// runs one call at a time to its end, reply included, in the order the
// calls were sent; lanes run side by side, so a slow transaction holds back
// only its own later calls, and the transactions of different sessions
// overlap. New work and the work that finishes what is under way are let
// in apart: a Commit, or a Save of a transaction whose earlier Save was let
// in and whose Commit has not ended, goes at once (at most kMaxCallsInFlight
// calls in all), while every other call takes one of kMaxNewCallsInFlight
// places and is parked, in its order, until one is free. A transaction
// under way holds a database connection at each party member until its
// Commit, so a Commit that queued behind new transactions would leave
// those waiting for the connections it holds, until all of them time out
// (PL-6 in docs/design/peer-links.md).
// A call never passes an earlier parked call of its own lane. A Save whose
// requester gave up meanwhile (its local call passed its deadline) is not
// started: it is logged and its place goes on to the next call. Once
// kMaxParkedCalls calls are parked the next waits in the channel, and the
// local service's senders wait once it is full, so a burst of writers
// cannot start more transactions at once than the peer links carry.
//
//   Save      cluster_save (SmServices), its CallResult forwarded unchanged;
//   Commit    cluster_complete (SmServices), likewise;
//             without cluster coordination both answer an error
//             (kNoClusterSave / kNoClusterComplete), never a success;
//   Register  dropped unanswered (the requester sees its reply slot closed);
//   Status    the status report of the letter (machine/stat.hpp);
//   Merge     with `pull`: the catch-up first (road/catch_up.hpp), with the
//             peers' term versions when the peer links provide them; then
//             without a key the status rows of "I", with a key the key
//             report below.
//
// Key report of T.S.V (every row's letter "I"): with `force_commit`, the
// sub-term's state is first set to ClusterCommited. A sub-term in the log
// file's registry gives one row per cached version for V = 0, else the row
// of version V ("T.S.V" = describe_wal_entry); a sub-term not cached is read
// from the file (version 1 for V = 0) as "loaded: {State}". A failure is
// answered as the single row ("T.S.V", failure text, "I"):
//   "no term [T] in cache!"           the term has no open log file;
//   "no data vesions [T.S] in cache!" the sub-term is cached without records;
//   "no data [T.S.V] in cache!"       version V is not cached;
//   and the texts of set_subterm_state and read_wal_record.
//
// Failures the requester cannot be told about (its reply slot is gone,
// Register) are logged as "[smp:{prefix}] process_call: {text}". The task
// ends, after the line "[sp:{prefix}] no more process_call", once every
// sender is gone and every queued call of every lane has been handled.

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/channel.hpp"
#include "gen/messages.hpp"
#include "records/handle.hpp"
#include "records/messages.hpp"

namespace qz::rmc {

// Calls taken and not yet handled to their end (queued in a lane or
// running), at most. Each running Save or Commit holds at most one channel
// to each peer (its party members), so with the bound the calls of
// transactions stay below the 127 channels a peer's pool holds; the
// fan-out of committed data (which does not go through the dispatcher)
// waits for a free channel where it has to.
inline constexpr std::size_t kMaxCallsInFlight = 120;
// Of them, calls that start new work (the first Save of a transaction, and
// the calls that are not a transaction's: Register, Status, Merge). A
// party member holds a database connection for each open transaction, from
// a pool of ten: more new transactions in flight than that only queue at
// the member for those connections, and past their peer time-out they fail
// (64 in flight: a third of 3,000 transactions of 200 writers through one
// node failed so, against none with 16).
inline constexpr std::size_t kMaxNewCallsInFlight = 16;
// Calls taken and parked for want of a place, at most.
inline constexpr std::size_t kMaxParkedCalls = 256;

// Keeps SC-2 (docs/design/state-core.md) and PL-6
// (docs/design/peer-links.md).
boost::asio::awaitable<void> process_call(SmHandle h, Receiver<CallKind> calls);

// The key report of a Merge with a key (see above); never fails: a failure
// is its single row.
boost::asio::awaitable<std::vector<types::InfoRow>> key_report(const SmHandle& h, const types::MergeRequest& request);

}  // namespace qz::rmc
