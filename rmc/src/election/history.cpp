/*
 * Fills holes in a node's record of past terms by asking its peers, and answers the same question
 * when they ask. pull_terms turns the terms of the log files into ranges through history_gaps,
 * sends one request with all of them to peer after peer, and returns the merged records without
 * storing them. do_handle_history serves the stored records once the load state allows it. Start
 * times travel as whole minutes of age, so the clocks of two nodes need not agree.
 */
#include "election/history.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include "peers/peer.hpp"
#include "records/accessors.hpp"
#include "wal/wal_api.hpp"

namespace qz::rmc {

namespace code = types::rpc::code;

// Needs ascending terms. A range begins at the held term p itself, so p's own record is asked for
// and counted too: 4, 7 gives [4, 7) and adds 3, not 2. While p is 0 there is no lower neighbour
// to compare with.
HistoryGaps history_gaps(const std::vector<uint64_t>& terms) {
  HistoryGaps out;
  uint64_t p = 0;
  for (uint64_t k : terms) {
    if (p != 0 && p + 1 != k) {
      out.ranges.push_back(types::TermHistory{.from_term = p, .to_term = k});
      out.missing += k - p;
    }
    p = k;
  }
  return out;
}

namespace {

// Now minus `minutes`, or the clock's epoch when that lies before it.
Clock::time_point started_ago(Clock::time_point now, uint32_t minutes) {
  const auto back = std::chrono::duration_cast<Clock::duration>(std::chrono::minutes(minutes));
  if (now.time_since_epoch() < back) return Clock::time_point{};
  return now - back;
}

}  // namespace

boost::asio::awaitable<std::map<uint64_t, TermRecord>> pull_terms(SmHandle h) {
  std::map<uint64_t, TermRecord> learned;
  std::vector<uint64_t> held;
  for (const auto& [term, _] : h.wal_files->snapshot()) held.push_back(term);
  const HistoryGaps gaps = history_gaps(held);
  if (gaps.ranges.empty()) co_return learned;

  uint16_t t = 0;
  {
    auto cfg = co_await h.cfg->read();
    t = cfg->tcp_timeout_ms;
  }
  types::HistoryEventRequest request;
  request.terms = gaps.ranges;
  request.base = co_await read_locked_head(h, 0);

  const std::size_t n = co_await peers_count(h);
  // Learned terms are map keys, so a term told by two peers counts once towards the stop.
  for (std::size_t i = 0; i < n && learned.size() < gaps.missing; ++i) {
    SharedPeer peer = co_await peer_at(h, i);
    if (!peer) continue;
    auto call = [&request](types::GrpcClient& client, types::rpc::CallOptions options) {
      return client.history(request, options);
    };
    auto answer = co_await call_peer<types::HistoryEventResponse>(peer, t, call);
    if (!answer) {
      h.log->warn("pull_terms {}", answer.error().text);
      continue;
    }
    const auto now = Clock::now();
    for (const auto& entry : answer->terms) {
      if (!entry.leader || learned.contains(entry.term)) continue;
      SharedPeer leader;
      {
        auto map = co_await h.peers_by_uuid->read();
        auto it = map->find(*entry.leader);
        if (it != map->end()) leader = it->second;
      }
      // The term stays unlearned, so it still counts as missing and the next peer is asked.
      if (!leader) continue;
      TermRecord record{.term = entry.term,
                        .leader = PeerId::from_shared(leader),
                        .back = PeerId{},
                        .rsvr = PeerId{},
                        .source = PeerId::from_shared(peer),
                        .started = started_ago(now, entry.started_min_ago)};
      learned.emplace(entry.term, std::move(record));
    }
  }
  co_return learned;
}

types::rpc::Op<types::HistoryEventResponse> do_handle_history(SmHandle h, types::HistoryEventRequest request) {
  const LoadState state = load_state_from_u8(h.load_state->load());
  // Tested before the ordering below, so a failed load gets its own code wherever it stands in the
  // enum.
  if (state == LoadState::HistoryLoadError) co_return types::rpc::status(code::aborted, "HistoryLoadError");
  if (state < LoadState::HistoryLoaded) co_return types::rpc::status(code::unavailable, "Not yet loaded");

  types::HistoryEventResponse reply;
  if (!request.terms.empty()) {
    auto terms = co_await h.terms->read();
    const auto now = Clock::now();
    // At most kMaxHistoryTerms records, however many and however wide the
    // ranges: the rest is missing from the answer, and the caller asks again
    // for what it still lacks.
    for (const auto& range : request.terms) {
      if (range.from_term >= range.to_term) continue;
      for (auto it = terms->lower_bound(range.from_term); it != terms->end() && it->first < range.to_term; ++it) {
        // Leaves this range only; with the answer full, each later range stops here at its first
        // record.
        if (reply.terms.size() >= kMaxHistoryTerms) break;
        const TermRecord& r = it->second;
        types::TermHistoryData d;
        d.term = r.term;
        // Without a peer record the leader stays unset, and pull_terms on the asking side drops
        // such an entry.
        if (r.leader.is_shared()) {
          auto peer = co_await r.leader.shared()->read();
          d.leader = peer->uuid;
        }
        // A start later than now counts as age zero, since a negative count would wrap in the
        // unsigned field. Minutes round down: 119 seconds give 1.
        const auto age = std::max(Clock::duration::zero(), now - r.started);
        const auto minutes = std::chrono::duration_cast<std::chrono::seconds>(age).count() / 60;
        d.started_min_ago = static_cast<uint32_t>(
            std::min<int64_t>(minutes, std::numeric_limits<uint32_t>::max()));
        reply.terms.push_back(std::move(d));
      }
    }
  }
  {
    auto dv = co_await h.data_versions->read();
    reply.data_version = *dv;
  }
  reply.base = co_await read_locked_head(h, 0);
  co_return reply;
}

}  // namespace qz::rmc
