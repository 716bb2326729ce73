/*
 * Gives callers copies taken from the node's shared records, so that no result depends on a lock
 * still being held. The commit rule functions work on one shared list: looking up a table's rule
 * adds it there, and commit_rules later reads the list back beside the configured rules. The log
 * health functions share one time stamp, set on a storage failure and compared with the clock when
 * asked.
 */
#include "records/accessors.hpp"

#include <algorithm>
#include <mutex>

namespace qz::rmc {

boost::asio::awaitable<std::string> cfg_prefix(const SmHandle& h) {
  auto cfg = co_await h.cfg->read();
  co_return cfg->cfg_prefix;
}

void note_table_rule(const SmHandle& h, const types::ClusterCommit& rule) {
  if (!h.ctx || !h.ctx->table_rules) return;
  auto& rules = *h.ctx->table_rules;
  std::lock_guard lock(rules.mu);
  // Search and append happen under one lock, so two callers with the same rule cannot both add it.
  if (std::find(rules.met.begin(), rules.met.end(), rule) == rules.met.end()) rules.met.push_back(rule);
}

boost::asio::awaitable<std::vector<types::ClusterCommit>> commit_rules(const SmHandle& h) {
  std::vector<types::ClusterCommit> out;
  {
    auto cfg = co_await h.cfg->read();
    out = cfg->table_rules;
    // The list may hold duplicates: a configured rule that was also met while running appears
    // twice. The configuration lock ends with this block, before the mutex is taken.
    out.push_back(cfg->def_cluster_commit);
  }
  if (h.ctx && h.ctx->table_rules) {
    auto& rules = *h.ctx->table_rules;
    std::lock_guard lock(rules.mu);
    out.insert(out.end(), rules.met.begin(), rules.met.end());
  }
  co_return out;
}

boost::asio::awaitable<types::ClusterCommit> cluster_commit_for(const SmHandle& h, const types::CfgTabl* table) {
  std::optional<types::ClusterCommit> own_rule;
  if (table != nullptr) own_rule = table->cluster_commit;  // copied before the wait
  if (own_rule) note_table_rule(h, *own_rule);
  auto cfg = co_await h.cfg->read();
  co_return own_rule ? *own_rule : cfg->def_cluster_commit;
}

boost::asio::awaitable<std::size_t> peers_count(const SmHandle& h) {
  auto peers = co_await h.peers->read();
  co_return peers->size();
}

boost::asio::awaitable<SharedPeer> peer_at(const SmHandle& h, std::size_t index) {
  auto peers = co_await h.peers->read();
  // An index based on an earlier peers_count may be out of range by now, since the two calls lock
  // separately; callers must expect null.
  if (index >= peers->size()) co_return SharedPeer{};
  co_return (*peers)[index];
}

boost::asio::awaitable<types::BaseApi> read_locked_head(const SmHandle& h, uint32_t caller_idx) {
  types::PeerUuid id;
  {
    auto node = co_await h.node_state->read();
    id = node->id;
  }
  co_return types::BaseApi{.version = 1, .caller_idx = caller_idx, .peer = id};
}

boost::asio::awaitable<std::optional<types::PeerUuid>> uuid_of(const NodeState& node) {
  co_return co_await read_peer_id(node.leader, node.id);
}

boost::asio::awaitable<std::string> uuid_string_of(const NodeState& node) {
  const auto id = co_await uuid_of(node);
  co_return id ? id->fmt() : std::string();
}

bool is_storage_failure(std::string_view text) {
  // The match is a case-sensitive substring search, so a mark is found inside a longer message
  // such as "write: No space left on device".
  for (std::string_view mark : {"Write operation failed", "Failed to patch WAL-file", "Unable to write to WAL-file",
                                "failed to flush", "No space left on device", "Disk quota exceeded",
                                "Read-only file system", "Input/output error"})
    if (text.find(mark) != std::string_view::npos) return true;
  return false;
}

void note_log_failure(const SmHandle& h, std::string_view text) {
  if (!h.log_failed_at || !is_storage_failure(text)) return;
  const int64_t now = Clock::now().time_since_epoch().count();
  // Zero is reserved for "no failure noted", as log_writable reads it, so a clock reading of 0 is
  // stored as 1.
  h.log_failed_at->store(now == 0 ? 1 : now);
}

bool log_writable(const SmHandle& h) {
  if (!h.log_failed_at) return true;
  const int64_t at = h.log_failed_at->load();
  if (at == 0) return true;
  // The stored count is in ticks of the same Clock that note_log_failure used; both must change
  // together. A failure 4 seconds old still gives false, one exactly 5 seconds old gives true.
  const Clock::time_point failed{Clock::duration(at)};
  return Clock::now() - failed >= kLogFailureHold;
}

}  // namespace qz::rmc
