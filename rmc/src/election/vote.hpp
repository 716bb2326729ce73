#pragma once
// The voter's side of an election and the acceptance of its outcome: the
// bodies of "/rg.Grpc/election" and "/rg.Grpc/confirm", and the term change
// they share with the term task.
//
// Votes. A node gives at most one vote per term: `NodeState::vote` is the
// vote it holds (cleared by a confirmation or when the ping loop finds it
// old), `NodeState::voted_term` the highest term it ever voted in, which no
// clearing lowers. A candidate holds a vote for itself in the term it
// stands for. The voter refuses, in this order:
//   3  "invalid ElectionEventRequest"   no base
//   3  "no peer in request"             no base.peer
//   9  "preventing term bouncing"       its term was adopted after start-up
//                                       (more than tcp_timeout_ms after the
//                                       node started; 0 stands for 1000), is
//                                       younger than term_min_sec and has a
//                                       leader
//   9  "stale term {T}: the current term is {C}"
//                                       T is not above the node's term and
//                                       max_term
//   9  "term {T} is too far above the current term {C}"
//                                       T lies more than kMaxTermLeap above
//                                       C (nothing is recorded)
//   9  "the election to term {L} was lost: the candidate said so"
//                                       T is not above the last term L the
//                                       candidate's let-go (below) named
//   then by the vote it holds:
//     for the same candidate: judged again (a later term renews the vote,
//       an earlier one is refused as below);
//     for itself (it is a candidate): it grants only a rival whose id is
//       greater than its own, and then the vote passes to the rival and
//       its own round ends at once (NodeState::on_yield); otherwise 9
//       "Candidate: {age of its candidacy}". A candidate whose election is
//       won and being confirmed (its vote `settled`) yields to nobody: 9
//       "already voted: {}";
//     for another candidate: 9 "already voted: {Vote::fmt}";
//     none: 9 "already voted in term {voted_term}" when T is not above
//       voted_term, else the vote is recorded (and stays, whatever follows);
//   then, unless the candidate is the voter's current leader (granted):
//     Off, Paused                   grant
//     Conflict, Good, Collision     grant when rank + 3 >= own rank,
//                                   else 9 "rank  on state: {state}"
//     Leader                        the same with rank + 4
//     Spare                         grant with its flag, else 9 "Spare node
//                                   can not participated in election"
//     GoodCandidate                 grant a greater id only, as above
//   A rank comparison without `ps` in the request: 3 "no ps in request".
// A grant is CommonReply{result 1, no base}. Every answer is logged at debug
// level: "vote for {id} in term {T}: granted" or ": refused, {text}". So two
// candidates never both win one term: each needs the votes of more than half
// the nodes, itself included, and no node votes twice in a term; and when
// several stand at once, the one with the greatest id wins without a
// further round.
//
// Confirmations. Either kind whose term lies more than kMaxTermLeap above
// the node's current term C (its term and max_term, the greater) is refused
// first: 9 "term {T} is too far above the current term {C}"; nothing
// changes. With `commit` clear (the sender lost its election to
// `term`), a vote held for the sender in `term` or an older term is
// forgotten, and the sender's later vote requests up to `term` are refused
// (NodeState::lost_rounds): a request that was overtaken by the let-go
// would otherwise bind the vote to a round already over. With `commit` set,
// against the node's current term C (its term and max_term, the greater):
//   term < C        9 "stale confirmation for term {T}: the current term
//                   is {C}"; nothing changes;
//   term == the node's term (replayed, or confirming the term the node
//                   started in): the leader, back and rsvr cells take the
//                   sender and the named nodes unless the term already has
//                   another leader (9 "term {T} is led by {id}"); the vote
//                   is cleared; the term, its start, the sub-term counter
//                   and the settings rows stay;
//   term > C        the ending term is archived into `terms` (when not 0),
//                   the term advances (set_term), the cells are replaced,
//                   the vote is cleared, a Leader or candidate steps down to
//                   Good, RUN_COUNTER and up_flag are set and the rows
//                   "term" and "leader_uuid" are written, "single" deleted.
// Malformed requests: 3 "invalid CompleteEventRequest" (no base), "no peer
// in request", "invalid term request" (term 0).
//
// Locks: cfg and ping_stat are read first, each alone; then node_state is
// held as writer for the decision (a peer record is read-locked inside, as
// the lock order allows; terms is written inside for the archive). The
// settings rows are queued after node_state is released.

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "gen/messages.hpp"
#include "records/handle.hpp"
#include "rpc/typed.hpp"

namespace qz::rmc {

// No term is ever this: a request for it is refused, and no node stands
// for it (the next term after it would wrap to 0).
inline constexpr uint64_t kNoTerm = ~uint64_t{0};

// The furthest a vote request or a confirmation may lead beyond the node's
// current term. Terms grow by one per election; no cluster comes near 2^32
// of them, while a term near the top of the range would leave no term to
// stand for after it. A request beyond that is refused (9 "term {T} is too
// far above the current term {C}") and changes nothing.
inline constexpr uint64_t kMaxTermLeap = uint64_t{1} << 32;

// True when `term` lies more than kMaxTermLeap above `current`.
inline bool term_too_far(uint64_t term, uint64_t current) {
  return term > current && term - current > kMaxTermLeap;
}

// Moves the node to `term` when it is above its current term: term :=
// `term`, since := now, max_term raised to it, subterm_counter := 1; gives
// true. Otherwise changes nothing and gives false (a term never goes down,
// and the sub-term counter of a running term is never reset: EL-2 in
// docs/design/elections.md). The caller holds node_state's write lock
// (`node` is its value).
bool set_term(const SmHandle& h, NodeState& node, uint64_t term);

// "<short candidate id> for <term> at <age>", the age by fmt_elapsed.
std::string fmt_vote(const Vote& v, Clock::time_point now = Clock::now());

// The body of "/rg.Grpc/election". Keeps EL-1 (one vote per term) and
// EL-2 (docs/design/elections.md).
types::rpc::Op<types::CommonReply> do_handle_election(SmHandle h, types::ElectionEventRequest request);

// The body of "/rg.Grpc/confirm". Keeps EL-1 and EL-2
// (docs/design/elections.md): a stale confirmation changes nothing.
types::rpc::Op<types::CommonReply> do_handle_confirm(SmHandle h, types::CompleteEventRequest request);

// The id a confirmation prints: hi * 2^64 + lo in decimal.
std::string fmt_u128(const types::PeerUuid& id);

}  // namespace qz::rmc
