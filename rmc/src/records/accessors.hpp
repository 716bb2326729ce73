#pragma once
// Small readers of the handle's shared records. Each takes one lock of one
// record, as a reader, copies out what it needs and releases the lock before
// it returns; none holds two locks, and none fails.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "gen/messages.hpp"
#include "records/handle.hpp"

namespace qz::rmc {

// A copy of cfg.cfg_prefix (read lock of cfg).
boost::asio::awaitable<std::string> cfg_prefix(const SmHandle& h);

// The table's own commit rule when `table` carries one (noted, see
// note_table_rule), otherwise cfg.def_cluster_commit (read lock of cfg,
// taken in both cases).
boost::asio::awaitable<types::ClusterCommit> cluster_commit_for(const SmHandle& h, const types::CfgTabl* table);

// Notes a table's own commit rule met while running (NodeContext::
// table_rules); no lock but the context's mutex, no wait.
void note_table_rule(const SmHandle& h, const types::ClusterCommit& rule);

// Every commit rule a change of some table may have committed under, as far
// as this node knows: the default, the tables' own rules of the start's
// configuration, and those met since.
boost::asio::awaitable<std::vector<types::ClusterCommit>> commit_rules(const SmHandle& h);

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

// ------------------------------------------------------ the log's health
// A node whose log cannot be written (a full or failing disk) must not be
// picked for parties: it reports itself Spare in its ping answers while its
// last storage failure is younger than kLogFailureHold. Past that it takes
// part again; a write that fails again marks it anew.
inline constexpr std::chrono::seconds kLogFailureHold{5};
// Whether `text`, an error of the log store, tells of its storage failing
// (a write, a header patch, a flush, no space), not of a refused record.
bool is_storage_failure(std::string_view text);
// Marks the log unwritable from now on when `text` is a storage failure.
void note_log_failure(const SmHandle& h, std::string_view text);
// False while the last storage failure is younger than kLogFailureHold.
bool log_writable(const SmHandle& h);
// Whether the node has caught up after its start (SmHandle::caught_up; a
// handle without the flag has). SC-7 in docs/design/state-core.md.
inline bool has_caught_up(const SmHandle& h) { return !h.caught_up || h.caught_up->load(); }

// The node's RUN_COUNTER and TERM_TABLE (from its NodeContext).
inline const std::shared_ptr<std::atomic<uint8_t>>& run_counter(const SmHandle& h) { return h.ctx->run_counter; }
inline const Shared<std::vector<types::DataVersionCompact>>& term_table(const SmHandle& h) {
  return h.ctx->term_table;
}

}  // namespace qz::rmc
