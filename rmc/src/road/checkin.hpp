#pragma once
// The leader's side of a check-in: for one row change of a transaction that
// started on some node (the origin), the leader looks for pending changes of
// the same table that the origin has not seen, gives the change its
// cluster-wide key (term, sub-term, version), chooses the party by the
// table's commit rule and writes the change to the term's log file in state
// New. Also the open log file of a term created on demand (get_or_create)
// and the request for a new term.
//
// Sub-terms: a transaction's first change takes a new sub-term from
// `subterm_counter`; the counter is first raised above the highest sub-term
// the term's file holds, so a sub-term is never given twice in one term,
// after a restart or a term change included. Reaching sub-term 131070 asks
// the term task for a new term; the check-in still completes.
//
// Locks (in this order): node_state read (released at once); per listed
// term the file's registry (copy-out); checkin_records read, then write
// (released before the record's lock); the record's write lock across its
// counter step; peers_by_uuid read; cfg read; peers read with one peer
// record at a time. No lock is held across the log write.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "gen/messages.hpp"
#include "records/handle.hpp"
#include "road/rule.hpp"
#include "rpc/status.hpp"
#include "wal/wal.hpp"

namespace qz::rmc {

// The most finished sub-terms of one term that a check-in reads back from
// this leader's log (the ones it let go of from memory and the origin does
// not hold, rolled back by their origin's decision left aside). An origin
// lacking more is far behind: its change is refused, and its catch-up
// brings them first.
inline constexpr size_t kCheckinLogReadMost = 1024;

// The body of "/rg.Grpc/checkin" (and of an in-process check-in at the
// leader). A transaction new to this leader takes its sub-term under
// node_state's read lock while this node still leads the term it checked
// at the start ("not a cluster leader" when it no longer leads), so a term
// change never lets one sub-term go to two transactions. Statuses:
//   3  "not a cluster leader"; missing fields: "no data entry in request",
//      "no origin in request", "no data in request", "no origin host in
//      data request", "no table in request", "invalid request - no api
//      version", "no peer in request";
//   10 "Your changes conflict with schema.", "Your changes conflict with
//      existing data. Please repease after a while.", "Conflict with a
//      concurrent change of the same row: ..." (a change of the row the
//      origin lacks or that is under way, also one this leader let go of
//      from memory and reads back from its log; more than
//      kCheckinLogReadMost of those to read), "Not enought working
//      nodes nodes in cluster of total [{}] to satisfy requirements: {}.",
//      "the leader's term changed from {T} to {now} during the check-in"
//      (a transaction new to this leader whose check-in began in term T),
//      and the texts of get_or_create and the log write;
//   15 "Requered to run table level transactions for data: " + the pending
//      sub-terms the origin lacks (fmt_grouped_numbers, base the term).
boost::asio::awaitable<types::rpc::Outcome<types::CheckinReply>> do_handle_checkin(SmHandle h,
                                                                                   types::CheckinInput input);

// The open log file of `key.term`; created (with the current leader's id
// in its header) when the node has none. The second look-up and the
// creation run under `wal_create`, so one term never gets two files.
// Error: the creation's text.
// `caller` names the creator in the store's log line.
boost::asio::awaitable<Result<std::shared_ptr<WalFile>>> get_or_create(SmHandle h, types::EntityKey key,
                                                                       std::string caller = "get_or_create");

// Drops the check-in records of transactions that have ended (their
// sub-term is finished in this node's log: committed or rolled back) and of
// those whose term is older than `current_term` and that were not checked
// in for `idle`. A transaction still in progress whose record was dropped
// is checked in again from the newest key its origin sends as `used`.
// Gives how many were dropped. Locks: checkin_records read, then each
// record read, then checkin_records write; none at once.
boost::asio::awaitable<size_t> prune_checkin_records(SmHandle h, uint64_t current_term, Clock::duration idle);

// Asks the term task for an election (a new term); a closed channel is
// ignored.
boost::asio::awaitable<void> request_new_term(SmHandle h);

// The answer of comparing a pending change (`stored`) with a new one of the
// same table (`incoming`):
//   0 no conflict (other rows; the same row with equal values; the same
//     row and `same_row` false);
//   1 the tables have different numbers of primary-key columns;
//   3 (`committed` true) / 4 (`committed` false): the same row, or any row
//     data without primary keys, with other values.
uint8_t check_checkin_conflict(const types::DbInputEntity& stored, const types::DbInputEntity& incoming, bool same_row,
                               bool committed);

// The number of peers a check-in puts into the party, over `n` peers:
// X - 1 with X = ceil((n + 1) / 2) for Half (1 for n = 0), n for All, the
// stored number v for Nodes(v), 1 for Ignore. The subtraction saturates at
// 0 (Nodes(0), "nodes>=1", and All without peers give an empty party).
uint64_t party_size_for(const types::ClusterCommit& rule, uint64_t n);

// Short texts of the ids, in order.
std::vector<std::string> party_short_ids(const std::vector<types::PeerUuid>& ids);

}  // namespace qz::rmc
