/*
 * Decides whether this node may take part in cluster work, giving either a snapshot of its id,
 * term and leader or the first refusal's text. Settings and peer handles are copied out first; the
 * peers are then counted and weighed as a quorum, and the node's own record is judged last. A lone
 * unconfigured node bypasses those checks but must still have a bound address.
 */
#include "road/ready.hpp"

#include <vector>

#include <fmt/format.h>

namespace qz::rmc {

bool peer_counts_as_up(types::PingState s) {
  return s != types::PingState::Na && s != types::PingState::Collision;
}

bool peers_quorum(uint32_t up, uint32_t total) {
  if (total <= 1) return true;
  if (total == 2) return up >= 2;
  // With 3 peers the bound is 2.0, so 2 up pass; with 4 it is 2.5, so 2 fail and 3 pass.
  return static_cast<float>(up) >= (static_cast<float>(total) + 1.0f) * 0.5f;
}

namespace {

// The refusal of the own-state rules, or none when ready.
std::optional<std::string> own_state_refusal(const NodeState& node) {
  const PeerState& s = node.state.state;
  switch (s.tag) {
    case PeerState::Off:
      return "node is OFF";
    case PeerState::Conflict:
    case PeerState::Collision:
      return "off or conflict with cluster";
    case PeerState::Spare:
      return "not joined cluster yet";
    case PeerState::Leader:
      if (node.leader.tag() == PeerId::Tag::Own) return std::nullopt;
      if (node.leader.tag() == PeerId::Tag::Unset) return "cluster leader discrepancy - not self";
      return "cluster leader discrepancy - other than self";
    case PeerState::Paused:
    case PeerState::Good:
    case PeerState::GoodCandidate:
      if (node.leader.is_set()) return std::nullopt;
      return fmt::format("cluster not ready - have no leader set [{}:{}] ", node.id.fmt(), s.fmt());
  }
  // Reached only by a tag outside the cases above, which is refused like Off.
  return "node is OFF";
}

}  // namespace

boost::asio::awaitable<Result<ReadyInfo>> check_cluster_ready(const SmHandle& h) {
  uint16_t peers_setting = 0;
  uint8_t min_cluster_size = 0;
  {
    auto cfg = co_await h.cfg->read();
    peers_setting = cfg->peers;
    min_cluster_size = cfg->min_cluster_size;
  }
  std::vector<SharedPeer> records;
  {
    auto map = co_await h.peers_by_uuid->read();
    records.reserve(map->size());
    // Copies the shared handles, so the map's lock is not held while each peer's own lock is
    // awaited below.
    for (const auto& [id, peer] : *map) records.push_back(peer);
  }
  const auto total = static_cast<uint32_t>(records.size());

  // An empty map alone is not enough: with peers configured, the quorum passes at total 0, and the
  // database flag and own state decide.
  const bool single_node = total == 0 && peers_setting == 0 && min_cluster_size == 1;
  if (single_node) {
    h.log->debug("Commit on the single node! Cluster is not configured.");
  } else {
    uint32_t up = 0;
    for (const auto& peer : records) {
      auto p = co_await peer->read();
      if (peer_counts_as_up(p->state)) ++up;
    }
    if (!peers_quorum(up, total))
      co_return fail(fmt::format("cluster more than half nodes off: {} is on of {} total nodes", up, total));
    if (!h.db_ready->load())
      co_return fail(
          fmt::format("Cluster of nodes {}/{} or it's DB are not ready to save data", total, peers_setting));
    // This guard ends with the branch, before the node is read again below.
    auto node = co_await h.node_state->read();
    if (auto refusal = own_state_refusal(*node)) co_return fail(std::move(*refusal));
  }

  auto node = co_await h.node_state->read();
  if (!node->bound_addr) co_return fail("not bind");
  ReadyInfo info{
      .id = node->id,
      .term = node->term,
      .leader = node->leader,
      .base = types::BaseApi{.version = 1, .caller_idx = 1, .peer = node->id},
      .single_node = single_node,
  };
  co_return info;
}

}  // namespace qz::rmc
