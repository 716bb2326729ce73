#pragma once
// The apply fan-out: after a transaction has been committed at its party,
// the origin sends the committed row changes to every peer outside the
// party ("/rg.Grpc/apply", one task per peer), records the sub-term's final
// state and, when every recipient took the data, keeps the data for the
// cool-down, asks every peer to check the sub-term out and releases the
// data kept in memory.
//
// Sub-term states recorded: ClusterCommited when every recipient answered
// with success (or there was no recipient); NodesCommited when a recipient
// failed, when there was no data to send to the recipients, or when the
// party itself did not commit completely. NodesCommited ends the task: no
// cool-down, no check-out, the data stays.
//
// Locks: the peers list, a peer record and node_state are read-locked
// only to copy out; the log store's registry is copied out. No lock is held
// while a peer is called.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/channel.hpp"
#include "gen/messages.hpp"
#include "records/cluster_records.hpp"
#include "records/handle.hpp"
#include "rpc/status.hpp"
#include "wal/wal.hpp"

namespace qz::rmc {

// The row changes of a sub-term of `file`, in version order: from the
// registry while it holds every one of them, else from the changes held for
// their cool-down (road/cooldown.hpp), else read from the file (a finished
// sub-term leaves the registry: release_finished). Commit and
// rollback records carry no row change and are left out.
boost::asio::awaitable<Result<std::vector<types::DbInputEntity>>> subterm_changes(const SmHandle& h,
                                                                                 std::shared_ptr<WalFile> file,
                                                                                 uint32_t subterm);

// Sends the committed data of `tx` (its key's sub-term, every version in
// ascending order, state WalSaved, this node's envelope with caller index
// 0) to every peer whose id is not in `tx.party`, in the order of the peers
// list, and awaits every answer. True when every recipient answered with
// success, and when there is no recipient; false when one failed and when
// there were recipients but no data to send. Log lines: "[{prefix}] cluster
// apply [{key}] send to: {n}", "[{prefix}] cluster_apply sent
// {key}-{changes} to#{i}/{n} {t}sec", "[{prefix}] cluster_apply fail:
// {message}", "[{prefix}] cluster_apply complete {key}[{changes}] on
// {ok}/{received}(ok/rcvd) affected: {sum}, {elapsed}/{t}sec"; and for the
// missing data "[{prefix}] cluster_apply no term data to send {key}",
// "[{prefix}] cluster_apply no data to send {key}", "[{prefix}]
// cluster_apply no data version send {key}-{version}".
boost::asio::awaitable<bool> cluster_apply(SmHandle h, PendingTx tx);

// The apply task that cluster_complete starts and does not await. Runs
// cluster_apply; on failure, or when `party_committed` is false (a party
// member did not commit), records NodesCommited (a failure to record it is
// logged "save state on apply: {}") and ends. Otherwise records
// ClusterCommited, asks for the term's data version and reads
// tx_data_cooldown_sec (now). With 0 it broadcasts the check-out at once
// (original, the key's term and sub-term, rule Nodes(0), time-out from
// tx.timeout_sec) and releases the file's data below its cluster-wide
// completed mark (check_out_after_cooldown); otherwise it hands the
// transaction's changes to the node's cool-down hold (road/cooldown.hpp),
// whose sweep does both once the cool-down is over, and ends.
boost::asio::awaitable<void> apply_task(SmHandle h, PendingTx tx, std::shared_ptr<WalFile> wal,
                                        bool party_committed = true);

// Tells every peer that the transaction's sub-term was rolled back: one
// apply per peer carrying the sub-term in state Rollback without data. A
// peer outside the party holds the sub-term finished at once (the leader
// its check-in record, the others a rollback record) instead of fetching it
// later, which takes it out of the parties meanwhile. A party member holds
// it rolled back already and learns that the rollback is its origin's
// decision, not the cleanup of a member dropped from a party that went on
// (road/unconfirmed.hpp), so the rows it changed hold
// nothing back there any longer. Failures are logged at debug level only:
// the catch-up brings the sub-term to a peer that missed it.
boost::asio::awaitable<void> announce_rollback(SmHandle h, PendingTx tx);

// One apply call to one peer: connect time-out and deadline from
// `timeout_sec` (see budget_connect_ms and budget_deadline in
// road/origin.hpp); the outcome (no channel: status 14 with the pool's
// text) goes to `sender`, or is dropped when nobody listens.
boost::asio::awaitable<void> apply_to_peer(Sender<types::rpc::Outcome<types::CommonReply>> sender, uint64_t term,
                                           std::vector<types::WalData> data, std::optional<types::BaseApi> base,
                                           SharedPeer peer, uint32_t timeout_sec);

}  // namespace qz::rmc
