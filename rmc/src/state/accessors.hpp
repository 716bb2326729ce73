#pragma once
// Small readers of the handle's shared records. Each takes one lock of one
// record, as a reader, copies out what it needs and releases the lock before
// it returns; none holds two locks, and none fails.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "gen/messages.hpp"
#include "state/handle.hpp"

namespace qz::rmc {

// A copy of cfg.cfg_prefix (read lock of cfg).
boost::asio::awaitable<std::string> cfg_prefix(const SmHandle& h);

// The table's own commit rule when `table` carries one, otherwise
// cfg.def_cluster_commit (read lock of cfg, taken in both cases).
boost::asio::awaitable<types::ClusterCommit> cluster_commit_for(const SmHandle& h, const types::CfgTabl* table);

// The number of entries of `peers` (read lock of peers).
boost::asio::awaitable<std::size_t> peers_count(const SmHandle& h);

// A new reference to entry `index` of `peers`; null when index >= the
// length (read lock of peers).
boost::asio::awaitable<SharedPeer> peer_at(const SmHandle& h, std::size_t index);

// BaseApi{version 1, caller_idx, peer = this node's id} (read lock of
// node_state).
boost::asio::awaitable<types::BaseApi> read_locked_head(const SmHandle& h, uint32_t caller_idx);

// The id that the node's leader cell names (see read_peer_id). Takes no lock
// of `node` itself: the caller holds node_state's lock, or has a copy; a
// Shared cell's peer record is read-locked briefly (node_state before a peer
// record, as the lock order allows).
boost::asio::awaitable<std::optional<types::PeerUuid>> uuid_of(const NodeState& node);
// uuid_of as hyphenated lower-case UUID text; the empty text for no leader.
boost::asio::awaitable<std::string> uuid_string_of(const NodeState& node);

// The node's RUN_COUNTER and TERM_TABLE (from its NodeContext).
inline const std::shared_ptr<std::atomic<uint8_t>>& run_counter(const SmHandle& h) { return h.ctx->run_counter; }
inline const Shared<std::vector<types::DataVersionCompact>>& term_table(const SmHandle& h) {
  return h.ctx->term_table;
}

}  // namespace qz::rmc
