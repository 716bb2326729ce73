#pragma once
// Term history: which node led each past term and when it started
// (SmHandle::terms). Terms end on this node through confirmations and won
// elections; terms that lie between the terms of two log files this node
// holds, without a file of their own, are gaps, and the node asks its peers
// for them.
//
//   pull_terms         the asking side: the gaps, asked of the peers one
//                      after another ("/rg.Grpc/history") until enough
//                      records are learned; run by the term task;
//   do_handle_history  the answering side, the body of "/rg.Grpc/history".
//
// Locks: only reads, each alone, none across a peer call; a peer record is
// read-locked inside `terms` to read a leader's id (the lock order allows).

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "gen/messages.hpp"
#include "records/handle.hpp"
#include "rpc/typed.hpp"

namespace qz::rmc {

// The ranges to ask for, from the ascending terms of the open log files:
// for neighbours p, k with k != p + 1, the range [p, k); `missing` is the sum
// of k - p. Terms 3, 4, 7, 10 give [4, 7), [7, 10) and 6. Terms below the
// first and above the last are never asked for.
struct HistoryGaps {
  std::vector<types::TermHistory> ranges;
  uint64_t missing = 0;
};
HistoryGaps history_gaps(const std::vector<uint64_t>& terms);

// Asks the peers, in the order of `peers`, for the gaps of this node's log
// files (none asked when there is no gap), each call with a channel from the
// peer's pool and the deadline tcp_timeout_ms (0 stands for 1000 ms), until
// at least `missing` records are learned. From each answer, in its order:
// an entry without a leader, with a leader that is not a peer of this node,
// or for a term already learned is dropped; otherwise a TermRecord with that
// leader, `source` the peer that answered, `started` now minus the answer's
// minutes (the clock's epoch when that lies before it). A failed call is
// logged at warning level "pull_terms {}" and the next peer is asked.
// Never fails.
boost::asio::awaitable<std::map<uint64_t, TermRecord>> pull_terms(SmHandle h);

// The most term records one history answer carries.
inline constexpr std::size_t kHistoryMaxEntries = 4096;

// The body of "/rg.Grpc/history":
//   load_state below HistoryLoaded, HistoryLoadError aside: 14 "Not yet loaded";
//   HistoryLoadError: 10 "HistoryLoadError";
//   otherwise the records of `terms` in any requested range (from_term <=
//   term < to_term), ascending, each once however many ranges hold it, at
//   most kHistoryMaxEntries of them (the lowest): the term, the leader's id
//   when it is a peer (absent when unset or this node), the whole minutes
//   since the term started; then the node's data versions and its base.
types::rpc::Op<types::HistoryEventResponse> do_handle_history(SmHandle h, types::HistoryEventRequest request);

}  // namespace qz::rmc
