#include "election/vote.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "records/accessors.hpp"
#include "records/cluster_rows.hpp"
#include "wal/vote_file.hpp"

namespace qz::rmc {

namespace code = types::rpc::code;
using types::rpc::status;

bool set_term(const SmHandle& h, NodeState& node, uint64_t term) {
  if (term <= node.term) return false;
  node.term = term;
  node.since = Clock::now();
  uint64_t seen = h.max_term->load();
  while (seen < term && !h.max_term->compare_exchange_weak(seen, term)) {
  }
  h.subterm_counter->store(1);
  return true;
}

std::string fmt_vote(const Vote& v, Clock::time_point now) {
  return fmt::format("{} for {} at {}", v.candidate.short_text(), v.term, fmt_elapsed(now - v.time));
}

std::string fmt_u128(const types::PeerUuid& id) {
  unsigned __int128 n = id.to_u128();
  if (n == 0) return "0";
  std::string digits;
  while (n != 0) {
    digits.push_back(static_cast<char>('0' + static_cast<int>(n % 10)));
    n /= 10;
  }
  std::reverse(digits.begin(), digits.end());
  return digits;
}

namespace {

// The vote decision taken under node_state's write lock: an answer now, or
// the state to judge the candidate by.
struct VoteStep {
  std::optional<types::rpc::Status> refused;
  bool granted = false;        // decided already (leader, or a candidate's rival)
  PeerState state{};           // the state to judge by otherwise
  types::PeerUuid own;         // this node's id
};

int64_t whole_ms(Clock::duration d) {
  return std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

types::rpc::Status refusal(int c, std::string text) { return types::rpc::Status{c, std::move(text), {}, {}}; }

// A candidate holding its own vote meets a rival: only a greater id wins it
// over, and then the vote is the rival's.
bool rival_wins(const types::PeerUuid& rival, const types::PeerUuid& own) { return own < rival; }

// A cell for the peer record of `id` (read lock of peers_by_uuid); Unset
// when `id` is absent or not a peer of this node.
boost::asio::awaitable<PeerId> cell_of(const SmHandle& h, std::optional<types::PeerUuid> id) {
  if (!id) co_return PeerId{};
  auto map = co_await h.peers_by_uuid->read();
  auto it = map->find(*id);
  if (it == map->end()) co_return PeerId{};
  co_return PeerId::from_shared(it->second);
}

std::string candidacy_age(const PeerState& s, Clock::time_point now) { return fmt_elapsed(now - s.since); }

}  // namespace

namespace {

types::rpc::Op<types::CommonReply> decide_vote(SmHandle h, types::ElectionEventRequest request) {
  if (!request.base) co_return status(code::invalid_argument, "invalid ElectionEventRequest");
  if (!request.base->peer) co_return status(code::invalid_argument, "no peer in request");
  const types::PeerUuid cand = *request.base->peer;
  const uint64_t to_term = request.to_term;
  if (!(co_await cell_of(h, cand)).is_set())
    co_return status(code::failed_precondition, fmt::format("unknown candidate {}", cand.fmt()));
  if (to_term == kNoTerm) co_return status(code::invalid_argument, fmt::format("invalid term {}", to_term));

  uint16_t tcp_timeout_ms = 0;
  uint16_t term_min_sec = 0;
  {
    auto cfg = co_await h.cfg->read();
    tcp_timeout_ms = cfg->tcp_timeout();  // 0 stands for 1000 ms
    term_min_sec = cfg->term_min_sec;
  }
  uint32_t own_rank = 0;
  {
    auto ps = co_await h.ping_stat->read();
    own_rank = ps->ps.rank;
  }

  VoteStep step;
  {
    auto w = co_await h.node_state->write();
    const auto now = Clock::now();
    NodeState& node = *w;
    const uint64_t voted_before = node.voted_term;
    const int64_t adopted_after = whole_ms(node.since - node.started_at);
    const auto term_age_s = std::chrono::duration_cast<std::chrono::seconds>(now - node.since).count();
    const uint64_t current = std::max(node.term, h.max_term->load());
    const auto leader_id = co_await read_peer_id(node.leader, node.id);
    const bool cand_is_leader = node.leader.is_shared() && leader_id && *leader_id == cand;

    if (adopted_after > static_cast<int64_t>(tcp_timeout_ms) && term_age_s < static_cast<int64_t>(term_min_sec) &&
        node.leader.is_set()) {
      step.refused = refusal(code::failed_precondition, "preventing term bouncing");
    } else if (to_term <= current) {
      step.refused =
          refusal(code::failed_precondition, fmt::format("stale term {}: the current term is {}", to_term, current));
    } else if (term_too_far(to_term, current)) {
      step.refused = refusal(code::failed_precondition,
                             fmt::format("term {} is too far above the current term {}", to_term, current));
    } else if (auto lost = node.lost_rounds.find(cand); lost != node.lost_rounds.end() && to_term <= lost->second) {
      // Its let-go came first: the candidacy is over.
      step.refused = refusal(code::failed_precondition,
                             fmt::format("the election to term {} was lost: the candidate said so", lost->second));
    } else if (node.vote && node.vote->candidate == cand) {
      // The same candidate again: judged again; a later term renews the vote.
      if (to_term < node.vote->term) {
        step.refused = refusal(code::failed_precondition, fmt::format("already voted: {}", fmt_vote(*node.vote, now)));
      } else if (to_term > node.vote->term) {
        node.vote = Vote{.term = to_term, .candidate = cand, .time = now};
        node.voted_term = std::max(node.voted_term, to_term);
      }
    } else if (node.vote && node.vote->candidate == node.id && !node.vote->settled &&
               node.state.state.tag == PeerState::GoodCandidate) {
      // This node stands itself: it yields to a greater id only.
      if (to_term >= node.vote->term && rival_wins(cand, node.id)) {
        node.vote = Vote{.term = to_term, .candidate = cand, .time = now};
        node.voted_term = std::max(node.voted_term, to_term);
        step.granted = true;
        // Its own round is lost now: it ends without waiting for the
        // peers that have not answered yet, and lets its voters go.
        if (auto yielded = std::exchange(node.on_yield, nullptr)) yielded();
      } else {
        step.refused = refusal(code::failed_precondition,
                               fmt::format("Candidate: {}", candidacy_age(node.state.state, now)));
      }
    } else if (node.vote) {
      step.refused = refusal(code::failed_precondition, fmt::format("already voted: {}", fmt_vote(*node.vote, now)));
    } else if (to_term <= node.voted_term) {
      step.refused =
          refusal(code::failed_precondition, fmt::format("already voted in term {}", node.voted_term));
    } else {
      node.vote = Vote{.term = to_term, .candidate = cand, .time = now};
      node.voted_term = to_term;
    }
    if (!step.refused && cand_is_leader) step.granted = true;
    step.state = node.state.state;
    step.own = node.id;
    // The vote is on disk before anyone hears of it; the lock keeps the
    // writes in the order of the votes.
    if (node.voted_term != voted_before) {
      auto kept = co_await keep_vote(h, node);
      if (!kept) {
        h.log->error("{}", kept.error().text);
        step.refused = refusal(code::unavailable, kept.error().text);
      }
    }
  }

  if (step.refused) co_return std::unexpected(std::move(*step.refused));
  if (step.granted) co_return types::CommonReply{.result = 1, .base = std::nullopt};

  const PeerState& s = step.state;
  auto by_rank = [&](uint64_t bonus) -> types::rpc::Outcome<types::CommonReply> {
    if (!request.ps) return status(code::invalid_argument, "no ps in request");
    if (uint64_t{request.ps->rank} + bonus >= own_rank) return types::CommonReply{.result = 1, .base = std::nullopt};
    return status(code::failed_precondition, fmt::format("rank  on state: {}", s.fmt()));
  };
  switch (s.tag) {
    case PeerState::Off:
    case PeerState::Paused:
      co_return types::CommonReply{.result = 1, .base = std::nullopt};
    case PeerState::Conflict:
    case PeerState::Good:
    case PeerState::Collision:
      co_return by_rank(3);
    case PeerState::Leader:
      co_return by_rank(4);
    case PeerState::Spare:
      if (s.eligible) co_return types::CommonReply{.result = 1, .base = std::nullopt};
      co_return status(code::failed_precondition, "Spare node can not participated in election");
    case PeerState::GoodCandidate: {
      // A candidate without its own vote (it has given it): greater ids only.
      if (rival_wins(cand, step.own)) co_return types::CommonReply{.result = 1, .base = std::nullopt};
      co_return status(code::failed_precondition, fmt::format("Candidate: {}", candidacy_age(s, Clock::now())));
    }
  }
  co_return types::CommonReply{.result = 1, .base = std::nullopt};
}

}  // namespace

types::rpc::Op<types::CommonReply> do_handle_election(SmHandle h, types::ElectionEventRequest request) {
  const std::optional<types::PeerUuid> cand = request.base ? request.base->peer : std::nullopt;
  const uint64_t to_term = request.to_term;
  auto answer = co_await decide_vote(h.clone(), std::move(request));
  if (h.log) {
    const std::string prefix = co_await cfg_prefix(h);
    const std::string who = cand ? cand.value().short_text() : std::string("?");
    if (answer) {
      h.log->debug("[e:{}] vote for {} in term {}: granted", prefix, who, to_term);
    } else {
      h.log->debug("[e:{}] vote for {} in term {}: refused, {}", prefix, who, to_term, answer.error().text);
    }
  }
  co_return answer;
}

types::rpc::Op<types::CommonReply> do_handle_confirm(SmHandle h, types::CompleteEventRequest request) {
  if (!request.base) co_return status(code::invalid_argument, "invalid CompleteEventRequest");
  if (!request.base->peer) co_return status(code::invalid_argument, "no peer in request");
  if (request.term == 0 || request.term == kNoTerm) co_return status(code::invalid_argument, "invalid term request");
  const types::PeerUuid sender = *request.base->peer;

  bool elec = false;
  {
    auto cfg = co_await h.cfg->read();
    elec = cfg->verbose_vo.get(VerboseCfg::elec);
  }
  const std::optional<types::PeerUuid> sender_opt = sender;
  PeerId sender_cell = co_await cell_of(h, sender_opt);
  if (!sender_cell.is_set())
    co_return status(code::failed_precondition, fmt::format("unknown sender {}", sender.fmt()));
  PeerId back_cell = co_await cell_of(h, request.back);
  PeerId rsvr_cell = co_await cell_of(h, request.rsvr);

  bool advanced = false;
  std::optional<types::rpc::Status> refused;
  {
    auto w = co_await h.node_state->write();
    NodeState& node = *w;
    const uint64_t current = std::max(node.term, h.max_term->load());
    if (term_too_far(request.term, current)) {
      refused = refusal(code::failed_precondition,
                        fmt::format("term {} is too far above the current term {}", request.term, current));
    } else if (!request.commit) {
      // The sender's election to request.term is lost: the vote it holds
      // of that round or an older one is let go, and a vote request of the
      // round that comes in later is refused. A vote for a newer round of
      // the same candidate stays.
      uint64_t& lost = node.lost_rounds[sender];
      lost = std::max(lost, request.term);
      if (node.vote && node.vote->candidate == sender && node.vote->term <= request.term) {
        h.log->debug("[e:{}] vote for {} in term {} let go: its election failed", co_await cfg_prefix(h),
                     sender.short_text(), node.vote->term);
        node.vote.reset();
      }
    } else {
      // A candidate whose election is won is telling the others so: it
      // takes no leader of that term or an older one meanwhile. Were it to
      // follow one, the others would still take its confirmation and follow
      // it in the newer term, while it leads nothing: no node would lead.
      const bool settled_own = node.vote && node.vote->settled && node.vote->candidate == node.id;
      if (request.term < current) {
        refused = refusal(code::failed_precondition,
                          fmt::format("stale confirmation for term {}: the current term is {}", request.term, current));
      } else if (settled_own && request.term <= node.vote->term) {
        refused = refusal(code::failed_precondition,
                          fmt::format("stale confirmation for term {}: this node's own election to term {} is won",
                                      request.term, node.vote->term));
      } else if (request.term == node.term) {
        const auto leader_id = co_await read_peer_id(node.leader, node.id);
        if (leader_id && *leader_id != sender) {
          refused = refusal(code::failed_precondition,
                            fmt::format("term {} is led by {}", request.term, leader_id->fmt()));
        } else {
          node.leader = sender_cell;
          node.back = back_cell;
          node.rsvr = rsvr_cell;
          node.vote.reset();
        }
      } else {
        if (node.term != 0) {
          TermRecord ended{.term = node.term,
                           .leader = node.leader,
                           .back = node.back,
                           .rsvr = node.rsvr,
                           .source = PeerId{},
                           .started = node.since};
          auto terms = co_await h.terms->write();
          (*terms)[ended.term] = std::move(ended);
        }
        advanced = set_term(h, node, request.term);
        node.leader = sender_cell;
        node.back = back_cell;
        node.rsvr = rsvr_cell;
        node.vote.reset();
        // The adopted term is on disk before the sender hears of it.
        if (advanced) {
          if (auto kept = co_await keep_vote(h, node); !kept) {
            h.log->error("{}", kept.error().text);
            refused = refusal(code::unavailable, kept.error().text);
          }
        }
        const auto tag = node.state.state.tag;
        if (tag == PeerState::Leader || tag == PeerState::GoodCandidate) {
          StateChange good = node.state;
          good.state = PeerState{.tag = PeerState::Good, .eligible = false, .since = Clock::now()};
          good.cause = sender;
          good.term = node.term;
          good.counter = 0;
          node.state = good;
        }
      }
      if (!refused) {
        if (elec) {
          h.log->debug("[e:{}] confirmed_to_term {}: {}, state completed to {}", node.port, advanced, node.term,
                       node.state.state.fmt());
        }
        const std::string prefix = co_await cfg_prefix(h);
        h.log->info("[e:{}] Cluster election confirmed to term {} for {}", prefix, node.term, fmt_u128(sender));
      }
    }
  }
  if (refused) co_return std::unexpected(std::move(*refused));

  if (advanced) {
    run_counter(h)->store(1);
    h.up_flag->store(true);
    co_await save_term_and_leader(h, request.term, sender.fmt());
    co_await delete_cluster_setting(h, "single");
  }
  co_return types::CommonReply{.result = 1, .base = std::nullopt};
}

}  // namespace qz::rmc
