/*
 * Learns from the peers how far each term reaches, by sending one ping and reducing the answers to
 * a single best version per term. Replies flow through a channel to a collector task that runs
 * beside the broadcast, so the merging map belongs to that task alone until it is handed back. The
 * caller awaits the broadcast first and the collector's answer second.
 */
#include "peers/term_versions.hpp"

#include <boost/asio/this_coro.hpp>
#include <optional>
#include <utility>

#include "common/channel.hpp"
#include "common/reply.hpp"
#include "common/spawn.hpp"
#include "peers/peer.hpp"
#include "records/accessors.hpp"

namespace qz::rmc {

namespace asio = boost::asio;

namespace {

// True when `s` ranks above `v` (see terms_behind).
bool ranks_higher(const types::DataVersionCompact& s, const types::DataVersionCompact& v) {
  // The comparison is strict, and two versions that both lack `least` also give false. With `last`
  // 40 on both sides and `least` of max 38 and least 30 on both, a `miss` of 2 ranks above a
  // `miss` of 5.
  if (s.last != v.last) return s.last > v.last;
  if (!v.least) return s.least.has_value();
  if (!s.least) return false;
  if (s.least->max != v.least->max) return s.least->max > v.least->max;
  if (s.least->least != v.least->least) return s.least->least > v.least->least;
  return s.least->miss < v.least->miss;
}

// Merges every reply until the last sending end is gone, then hands the map
// over on `done`.
asio::awaitable<void> collect_upgrade_replies(Receiver<types::PingEventResponse> replies,
                                              ReplySender<TermVersions> done) {
  TermVersions map;
  while (std::optional<types::PingEventResponse> reply = co_await replies.recv()) terms_behind(map, *reply);
  auto sent = done.send(std::move(map));
  (void)sent;
}

}  // namespace

void terms_behind(TermVersions& map, const types::PingEventResponse& reply) {
  std::optional<types::PeerUuid> from;
  if (reply.base) from = reply.base->peer;
  for (const auto& s : reply.data_version) {
    // A term not yet in the map is taken without a ranking. A term listed twice in one reply meets
    // its own earlier entry here and must outrank it.
    auto it = map.find(s.term);
    if (it != map.end() && !ranks_higher(s, it->second)) continue;
    types::DataVersionCompact stored = s;
    // Overwrites whatever peer the entry carried, so the stored version names the node that sent
    // the reply.
    stored.peer = from;
    map.insert_or_assign(s.term, std::move(stored));
  }
}

asio::awaitable<TermVersions> prepare_for_upgrade(SmHandle h) {
  TermVersions result;
  const std::size_t count = co_await peers_count(h);
  if (count > 0) {
    uint16_t timeout_ms = 0;
    {
      // Each record is read in a block of its own, so its lock is gone before the next block
      // starts and none is held during the broadcast.
      auto cfg = co_await h.cfg->read();
      timeout_ms = cfg->tcp_timeout_ms;
    }
    types::Ps ps;
    {
      auto stat = co_await h.ping_stat->read();
      ps = stat->ps;
    }
    uint32_t logc = 0;
    {
      auto lc = co_await h.log_count->read();
      logc = lc->logc;
    }
    types::PingEventRequest request;
    {
      // Stays locked while the leader is resolved and the term table copied, so that leader, term
      // and id come from one state of the node.
      auto st = co_await h.node_state->read();
      request.runs = h.cycle_counter->fetch_add(1);
      request.leader = co_await uuid_of(*st);
      request.term = st->term;
      request.base = types::BaseApi{.version = 1, .caller_idx = 0, .peer = st->id};
      auto table = co_await term_table(h)->read();
      request.data_version = *table;
    }
    request.logc = logc;
    request.ps = ps;

    auto ends = make_channel<types::PingEventResponse>(count);
    auto [done_tx, done_rx] = reply_channel<TermVersions>();
    auto executor = co_await asio::this_coro::executor;
    // Started before the broadcast, so that replies are taken out of the channel while others are
    // still arriving.
    qz::spawn(executor, collect_upgrade_replies(std::move(ends.receiver), std::move(done_tx)));

    // The sending end is moved, not copied. One left in this coroutine would keep the collector
    // waiting for more replies, and the wait on `done_rx` below would never end.
    PeerRequest ping{PeerRequest::Ping{.request = std::move(request), .responses = std::move(ends.sender)}};
    types::ClusterCommit half{types::ClusterCommitHalf{}};
    // Its verdict is not looked at: whatever arrived is merged.
    ReplyCount ignored = co_await cluster_reply(h, std::move(ping), half, timeout_ms);
    (void)ignored;

    // Every sending end is gone once the broadcast has returned: the
    // collector has merged every reply when it answers.
    std::optional<TermVersions> merged = co_await done_rx.recv();
    // With no answer from the collector the result stays the empty map, the same as with no peers.
    if (merged) result = std::move(*merged);
  }

  if (h.log) {
    h.log->debug("prepare for upgrade: {} terms ", result.size());
    for (const auto& [term, version] : result) {
      if (version.least) h.log->debug("\t {} missed: {} of {}", term, version.least->miss, version.last);
    }
  }
  co_return result;
}

}  // namespace qz::rmc
