#pragma once
// The order in which a node takes the changes of a row.
//
// Every node must apply the committed changes of a row in the order in
// which they committed, or hold the row back; never by whether the row's
// values happen to match. Values cannot carry the order: an amount moved
// out of an account and back returns to its earlier value, and an update
// built on the later value then matches at a node that lacks both moves,
// which can never take them afterwards. What carries the order is the key:
//
//   1. A change of a row checks in at the leader only when the change's
//      origin holds every earlier change of the row the leader knows of
//      (road/checkin.cpp refuses it otherwise: "Conflict with a concurrent
//      change of the same row: change {T}.{s} of {schema}.{table} ... not
//      yet applied at the origin"), and only when no transaction with a
//      higher key has changed the row (a later statement of a long
//      transaction that began before the other one: "... of a transaction
//      that began after this one ..., changed the row first"). So along a
//      row, the keys of its changes rise in the order in which they
//      committed.
//   2. A node therefore takes a change with key (T, s) only when every
//      change with a lower key that may touch one of its rows is settled
//      here: committed here, or rolled back by its origin's decision. What
//      holds a change back is an earlier committed change of one of its
//      rows that this node lacks: one a peer holds committed, or one
//      prepared here (its origin may have decided to commit it). A lower
//      key this node does not hold finished is asked of the peers (the
//      leader of the term holds every check-in with its rows); one open
//      there came after ours on any common row, or never finishes.
//
// earlier_change_lacking() is that test; the party member's modify, the
// apply of committed data (live and by the catch-up) ask it before they
// send a change to the database (road/member.cpp, road/apply.cpp), and the origin asks it
// of its client's change for the earlier terms (road/origin.cpp): the
// leader of a later term may never have held an earlier term's tail, so
// its check-in cannot tell that the origin lacks a change there (TAIL-1).
// The design note docs/design/convergence.md gives the argument for every
// road.

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "gen/messages.hpp"
#include "records/handle.hpp"
#include "road/rows.hpp"

namespace qz::rmc {

struct OrderQuery {
  uint64_t term = 0;
  uint32_t subterm = 0;  // the change's own sub-term
  RowSet rows;           // the rows it changes
  // Sub-terms of `term` that the same request takes to the database before
  // this one, in order: they count as settled.
  std::set<uint32_t> going_first;
  // Ask the peers about lower sub-terms this node holds nothing of.
  bool ask_peers = true;
  // Judge the earlier terms only, each to its end, and none of `term`'s
  // own sub-terms: the origin's question about its client's change
  // (TAIL-1, docs/design/convergence.md), whose own term the leader of
  // that term judges at the check-in.
  bool earlier_terms_only = false;
};

// The lower sub-terms the peers told of that can never hold one change
// back: committed or open with other rows, or rolled back by their origin.
// Kept across the judgements of one change, so that a change judged again
// asks only about the rest.
struct OrderMemo {
  std::set<SubtermKey> cleared;
};

// The earliest lower key that may touch `q.rows` and is not settled here,
// as described above; none when the change may be taken now. Holds no lock
// across a call; asks each peer at most once per page of sub-terms.
// `memo` (may be null) is read and added to.
boost::asio::awaitable<std::optional<SubtermKey>> earlier_change_lacking(SmHandle h, OrderQuery q,
                                                                         OrderMemo* memo = nullptr);

// KEY-1 in depth (keys rise along a row): the lowest key above (term,
// subterm) of a change of `change`'s rows that this node's log registry
// holds (the changes of the last seconds), not rolled back by its origin's
// decision, and whose order against `change` shows in the rows (an insert
// into a table without a key commutes with all but a truncate); none when
// there is none. `change`, keyed (term, subterm), would commit on top of it
// with the lower key. Takes the registries'
// shared locks only; no lock of the handle.
std::optional<SubtermKey> higher_key_of_rows(const SmHandle& h, uint64_t term, uint32_t subterm,
                                             const types::DbInputEntity& change);

// The same, checked again every 50 ms until nothing lacks or `limit` has
// passed: the lower changes are usually
// on their way here (their applies, a rollback's announcement).
boost::asio::awaitable<std::optional<SubtermKey>> wait_for_earlier_changes(SmHandle h, OrderQuery q,
                                                                           std::chrono::milliseconds limit);

// How long a received change waits for the earlier ones before it is held
// back (the apply answers failure and the catch-up brings it in order; a
// modify is refused as a conflict).
inline constexpr std::chrono::milliseconds kOrderWait{500};

// The most lower sub-terms asked of the peers in one request, and of one
// term in one judgement: a node lacking more of a term is far behind, and
// a change waits for its catch-up.
inline constexpr size_t kOrderAskLimit = 64;
inline constexpr size_t kOrderAskMost = 1024;

// The sub-terms above the highest known of an earlier term that are asked
// for at once to find the term's end, and how many terms below a change's
// this node holds nothing of are looked at that way.
inline constexpr uint32_t kOrderProbe = 8;
inline constexpr uint64_t kOrderProbeTerms = 16;

}  // namespace qz::rmc
