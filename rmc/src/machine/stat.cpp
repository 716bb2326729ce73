/*
 * Turns the node's current state into named text rows for one module letter and sends them to
 * whoever asked. status_rows picks the builder for the letter, the builder reads the shared state
 * under read locks and adds to a Rows object, and cluster_status sends the result. The 'O' and 'E'
 * views share term_line for their "cluster" row, so both word the term and the leader alike.
 */
#include "machine/stat.hpp"

#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "road/catch_up.hpp"
#include "wal/wal_api.hpp"

namespace qz::rmc {

namespace {

// The peer's short id and "ip:port", read under its lock.
boost::asio::awaitable<std::pair<std::string, std::string>> peer_short_and_addr(const SharedPeer& peer) {
  // Both texts are made while the guard lives, so the caller gets plain strings and needs no lock
  // on the peer.
  auto p = co_await peer->read();
  co_return std::pair{p->uuid.short_text(), fmt_ip_port(PeerAddr{.port = p->port, .ip = p->address})};
}

// The "leader" row: "None", "self" or the leader's id.
boost::asio::awaitable<std::string> leader_text(const NodeState& node) {
  switch (node.leader.tag()) {
    case PeerId::Tag::Unset:
      co_return "None";
    case PeerId::Tag::Own:
      co_return "self";
    case PeerId::Tag::Shared: {
      // The peer's lock is awaited while the caller still holds the node's read lock. Code that
      // holds a peer's write lock and then waits to write the node state could block against this.
      auto p = co_await node.leader.shared()->read();
      co_return p->uuid.fmt();
    }
  }
  co_return "None";
}

// Collects rows and stamps each with the same module letter, kept as a string of one character.
// take() moves the rows out, so it is the last call on the object.
class Rows {
 public:
  explicit Rows(char module) : module_(1, module) {}
  void add(std::string name, std::string value) {
    rows_.push_back(types::InfoRow{.name = std::move(name), .value = std::move(value), .module = module_});
  }
  std::vector<types::InfoRow> take() { return std::move(rows_); }

 private:
  std::string module_;
  std::vector<types::InfoRow> rows_;
};

boost::asio::awaitable<void> overall(const SmHandle& h, Rows& rows) {
  // The guard must outlive the next line: term_line works on a reference to this state and can
  // suspend.
  auto node = co_await h.node_state->read();
  std::string line = co_await term_line(*node);
  rows.add("cluster", std::move(line));
}

boost::asio::awaitable<void> node_info(const SmHandle& h, Rows& rows) {
  {
    auto dv = co_await h.data_versions->read();
    // An empty list still gives one row with an empty value, so the reader can tell "no versions"
    // from a missing view. Otherwise rows are numbered from 0, as in data_version.0.term.
    if (dv->empty()) rows.add("data_version", "");
    for (size_t i = 0; i < dv->size(); ++i) {
      const auto& d = (*dv)[i];
      rows.add(fmt::format("data_version.{}.term", i), std::to_string(d.term));
      rows.add(fmt::format("data_version.{}.completed", i), fmt::format("{}", fmt::join(d.subterm, ", ")));
      rows.add(fmt::format("data_version.{}.missed", i), fmt::format("{}", fmt::join(missed_subterms(d), ", ")));
      rows.add(fmt::format("data_version.{}.last", i), std::to_string(d.last));
    }
  }
  const uint64_t least_term = h.completed_term->load();
  // Without a log file for that term these three rows are left out, while data_version.least_term
  // below is still reported.
  if (auto f = get_wal(*h.wal_files, least_term)) {
    rows.add("data_version.least_completed.term", std::to_string(f->term()));
    rows.add("data_version.least_completed.max_subterm", std::to_string(f->max_completed_subterm.load()));
    rows.add("data_version.least_completed.least_subterm", std::to_string(f->least_completed_subterm.load()));
  }
  rows.add("data_version.least_term", std::to_string(least_term));
  rows.add("data_version.vol", std::to_string(h.aux_count->load()));
}

boost::asio::awaitable<void> detail(const SmHandle& h, Rows& rows) {
  const auto load = fmt_load_state(load_state_from_u8(h.load_state->load()));
  // The ping text is fetched in its own block first, so the node lock is not held while waiting
  // for the ping statistics.
  std::string pings;
  {
    auto ps = co_await h.ping_stat->read();
    pings = ps->fmt();
  }
  std::string nodes;
  {
    auto node = co_await h.node_state->read();
    const auto now = Clock::now();
    const std::string self = node->id.fmt();
    std::string line = co_await term_line(*node);
    std::string leader = co_await leader_text(*node);
    rows.add("cluster", std::move(line));
    rows.add(self, fmt::format("{}:{}:{}, {}, {}, Pings: {}", node->id.short_text(), node->host, node->port,
                               node->state.state.fmt(now), load, pings));
    rows.add("term", std::to_string(node->term));
    rows.add("self", self);
    rows.add("leader", std::move(leader));
    rows.add("uptime", fmt_elapsed(now - node->started_at));
    rows.add("version", std::string(kStatusVersion));
    nodes = self;
  }
  // Held to the end so that "nodes" and "size" describe the same set. With two peers, "nodes"
  // lists three ids, this node's first, and "size" is 2 + 1 = 3.
  auto peers = co_await h.peers_by_uuid->read();
  for (const auto& [id, peer] : *peers) {
    auto p = co_await peer->read();
    const std::string text = p->uuid.fmt();
    rows.add(text, p->fmt());
    nodes += "," + text;
  }
  rows.add("nodes", nodes);
  rows.add("size", std::to_string(peers->size() + 1));
}

}  // namespace

// Combines the node's own role with the leader it has recorded, and marks pairs that contradict
// each other. In term 5, a leader that records itself ends in a bare "Leader", a non-leader with
// no recorded leader ends in "Leader: None!", and a leader that records another node shows a
// discrepancy. The caller must keep the node state locked until this completes.
boost::asio::awaitable<std::string> term_line(const NodeState& node) {
  std::string leader;
  const bool is_leader = node.state.state.tag == PeerState::Leader;
  switch (node.leader.tag()) {
    case PeerId::Tag::Unset:
      leader = is_leader ? ", discrepancy: no leader!" : ": None!";
      break;
    case PeerId::Tag::Own:
      leader = is_leader ? "" : ": Self";
      break;
    case PeerId::Tag::Shared:
      if (is_leader) {
        leader = ", discrepancy: other leader!";
      } else {
        auto [short_id, addr] = co_await peer_short_and_addr(node.leader.shared());
        leader = fmt::format(": {}:{}", short_id, addr);
      }
      break;
  }
  co_return fmt::format("Term: {}, for {}, Leader{}", node.term, fmt_elapsed(Clock::now() - node.since), leader);
}

boost::asio::awaitable<std::vector<types::InfoRow>> status_rows(const SmHandle& h, char module) {
  Rows rows(module);
  switch (module) {
    case 'O':
      co_await overall(h, rows);
      break;
    case 'I':
      co_await node_info(h, rows);
      break;
    case 'E':
      co_await detail(h, rows);
      break;
    // An unknown letter is not an error: the asker gets an empty list.
    default:
      break;
  }
  co_return rows.take();
}

boost::asio::awaitable<std::optional<std::string>> cluster_status(const SmHandle& h, char module,
                                                                  ReplySender<std::vector<types::InfoRow>> reply) {
  auto rows = co_await status_rows(h, module);
  // The send fails when nobody is waiting for the answer any more. That comes back as text for the
  // caller to handle, and an empty optional means the rows were handed over.
  if (!reply.send(std::move(rows))) co_return fmt::format("stat error: {}", kChannelClosed);
  co_return std::nullopt;
}

}  // namespace qz::rmc
