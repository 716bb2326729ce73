#pragma once
// The cluster readiness test that the save of a change and the two-phase
// complete run before any cluster work for a transaction.
//
// It reads, one record at a time and only as a reader: the settings (peers,
// min_cluster_size), the peer map with the state every peer last reported,
// the database-check flag and the node's own state. It changes nothing and
// logs only the single-node line. Values read under different locks may
// change in between; the callers use the result at once.

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"
#include "gen/messages.hpp"
#include "records/handle.hpp"
#include "records/node.hpp"

namespace qz::rmc {

// What a ready node hands its caller.
struct ReadyInfo {
  types::PeerUuid id;     // this node's id
  uint64_t term = 0;      // the node's term (NodeState::term)
  PeerId leader;          // a copy of the node's leader cell
  types::BaseApi base;    // version 1, caller_idx 1, peer = id
  bool single_node = false;  // the unconfigured single node (no peers, peers 0, min_cluster_size 1)
};

// Whether a peer's reported state counts as up: every state but Na and
// Collision.
bool peer_counts_as_up(types::PingState s);

// Whether `up` of `total` peers is a quorum: total 0 or 1 needs nothing,
// 2 needs both, 3 or more need at least (total + 1) / 2 (single precision).
bool peers_quorum(uint32_t up, uint32_t total);

// The test, in this order (the first refusal is the result, as its text):
//  1. the unconfigured single node (empty peer map, setting peers 0,
//     min_cluster_size 1) is ready: the debug line "Commit on the single
//     node! Cluster is not configured." and steps 2 to 4 are skipped;
//  2. "cluster more than half nodes off: {up} is on of {total} total nodes";
//  3. "Cluster of nodes {total}/{peers setting} or it's DB are not ready to
//     save data" while db_ready is false;
//  4. by the own state and leader cell: "node is OFF" (Off), "off or
//     conflict with cluster" (Conflict, Collision), "not joined cluster yet"
//     (Spare), "cluster leader discrepancy - not self" / "- other than self"
//     (Leader whose cell is unset / names a peer), "cluster not ready - have
//     no leader set [{own id}:{own state}] " (Paused, Good, GoodCandidate
//     without a leader); ready otherwise;
//  5. "not bind" while the peer listener is not bound.
// Locks: cfg; peers_by_uuid (released before any peer record is read);
// each peer record in turn; node_state. Never two at once.
boost::asio::awaitable<Result<ReadyInfo>> check_cluster_ready(const SmHandle& h);

}  // namespace qz::rmc
