#pragma once
// The term task: the one receiver of the term channel. It keeps the node's
// terms (elections, the term history) and the work that follows a term's
// data (catch-up, data-version rebuilds, check-outs). It takes TermSignal
// values one at a time and finishes each before the next:
//
//   Election     run one election (election_step)
//   PullHistory  load missing term history from the peers (pull_history)
//   Upgrade      fetch the listed terms' missed data (upgrade_data)
//   TermData     rebuild the data version from a term on
//                (SmServices::build_data_version)
//   Checkout     check a sub-term out at one peer or at all (checkout_signal)
//
// Signals the task gives itself (PullHistory after a won election, Upgrade
// after a history pull) go to a queue inside the task, never to its own
// channel: the task would wait on itself when the channel is full. Queued
// follow-ups are handled before the next signal is taken from the channel.
// The task ends when the channel is closed and empty. A signal whose
// handling throws is logged at error level and the task goes on.
//
// One election, for to_term = the highest term known or voted in (term,
// max_term, voted_term) + 1:
//   1. Without peers the node leads to_term at once: state Leader, leader
//      this node, set_term, the row "term" written.
//   2. It stands when its term may change (older than term_min_sec, or no
//      leader known) and its state allows: Good, GoodCandidate, Leader, and
//      Spare with its flag.
//   3. Candidacy: state GoodCandidate, and its vote for itself in to_term
//      (so it gives no other vote in that term unless a rival with a
//      greater id asks, election/vote.hpp).
//   4. The vote broadcast (rule Half) over the peer links; time-out
//      tcp_timeout_ms, 0 standing for 1000 ms.
//   5. When the votes were won and the node still holds its own vote, the
//      vote is settled (given to no one else from now on); the confirmation
//      goes out with commit set, rule Half, at most three times. A lost
//      election sends it once with commit clear, rule Nodes(1).
//   6. The term the node was in is archived into `terms` (term 0 never).
//   7. Won when it is still a candidate holding its settled vote, the votes
//      were won and a confirmation succeeded: Leader of to_term, leader this
//      node, set_term; RUN_COUNTER and up_flag set; rows "term" and
//      "leader_uuid" written; PullHistory queued. Lost: the state before
//      the candidacy comes back, unless another leader's confirmation moved
//      the node on meanwhile; its own vote is dropped.
// No lock is held across a broadcast.
//
// A history pull (when a leader is known and the state is up) moves the
// load state through HistoryLoading to HistoryLoaded, merges pull_terms's
// records into `terms`, then asks the peers for their term versions
// (SmServices::prepare_for_upgrade; peer links' own when unset) and queues
// Upgrade with them when there are any.

#include <cstdint>
#include <deque>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "common/channel.hpp"
#include "gen/messages.hpp"
#include "records/term_signal.hpp"
#include "records/handle.hpp"

namespace qz::rmc {

// The task body; spawned once by the state machine's start. Keeps EL-3
// and EL-5 (docs/design/elections.md).
boost::asio::awaitable<void> term_loop(SmHandle h, Receiver<TermSignal> signals);

// Handles one signal to its end; follow-up signals are appended to `later`.
boost::asio::awaitable<void> handle_term_signal(SmHandle h, TermSignal signal,
                                               std::deque<TermSignal>& later);

// One election (see above). Never fails.
boost::asio::awaitable<void> election_step(SmHandle h, std::deque<TermSignal>& later);

// The history pull (see above). Never fails.
boost::asio::awaitable<void> pull_history(SmHandle h, std::deque<TermSignal>& later);

// A check-out: with a target, "/rg.Grpc/checkout" to that peer alone (none
// sent when it is not a peer of this node); without, to every peer with the
// rule Nodes(number of peers), and when every peer confirmed, the sub-term
// becomes ClusterCommited in the term's open log file. The request's base
// is this node's own for the broadcast, as given for a target. Nothing
// without peers. Time-out tcp_timeout_ms (0 stands for 1000 ms). Outcomes
// are dropped.
boost::asio::awaitable<void> checkout_signal(SmHandle h, types::CheckoutInput input,
                                             std::optional<types::PeerUuid> target);

}  // namespace qz::rmc
