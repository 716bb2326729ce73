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

// Step 3 of a vote, under node_state's write lock: the rules that answer
// now (refused, or granted as the candidate's rival), or a vote taken that
// the state judges in step 5. `leader_id` is the node's leader, `now` the
// time of the request.
void judge_vote(const SmHandle& h, NodeState& node, const types::PeerUuid& cand, uint64_t to_term,
                uint16_t tcp_timeout_ms, uint16_t term_min_sec, Clock::time_point now, VoteStep& step) {
  const int64_t adopted_after = whole_ms(node.since - node.started_at);
  const auto term_age_s = std::chrono::duration_cast<std::chrono::seconds>(now - node.since).count();
  const uint64_t current = std::max(node.term, h.max_term->load());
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
      step.refused =
          refusal(code::failed_precondition, fmt::format("Candidate: {}", candidacy_age(node.state.state, now)));
    }
  } else if (node.vote) {
    step.refused = refusal(code::failed_precondition, fmt::format("already voted: {}", fmt_vote(*node.vote, now)));
  } else if (to_term <= node.voted_term) {
    step.refused = refusal(code::failed_precondition, fmt::format("already voted in term {}", node.voted_term));
  } else {
    node.vote = Vote{.term = to_term, .candidate = cand, .time = now};
    node.voted_term = to_term;
  }
}

// Steps 3 and 4 of a vote, under one write lock of node_state: the rules,
// then the vote on disk before anyone hears of it; the lock keeps the
// writes in the order of the votes.
boost::asio::awaitable<VoteStep> take_vote(SmHandle& h, const types::PeerUuid& cand, uint64_t to_term,
                                           uint16_t tcp_timeout_ms, uint16_t term_min_sec) {
  VoteStep step;
  auto w = co_await h.node_state->write();
  const auto now = Clock::now();
  NodeState& node = *w;
  const uint64_t voted_before = node.voted_term;
  const auto leader_id = co_await read_peer_id(node.leader, node.id);
  const bool cand_is_leader = node.leader.is_shared() && leader_id && *leader_id == cand;
  judge_vote(h, node, cand, to_term, tcp_timeout_ms, term_min_sec, now, step);
  if (!step.refused && cand_is_leader) step.granted = true;
  step.state = node.state.state;
  step.own = node.id;
  if (node.voted_term != voted_before) {
    auto kept = co_await keep_vote(h, node);
    if (!kept) {
      h.log->error("{}", kept.error().text);
      step.refused = refusal(code::unavailable, kept.error().text);
    }
  }
  co_return step;
}

// Step 5 of a vote: a vote neither refused nor granted by the rules is
// judged by this node's state, and against its rank `own_rank`.
types::rpc::Outcome<types::CommonReply> judge_by_state(const VoteStep& step, const types::PeerUuid& cand,
                                                       const std::optional<types::Ps>& cand_ps, uint32_t own_rank) {
  const PeerState& s = step.state;
  auto by_rank = [&](uint64_t bonus) -> types::rpc::Outcome<types::CommonReply> {
    if (!cand_ps) return status(code::invalid_argument, "no ps in request");
    if (uint64_t{cand_ps->rank} + bonus >= own_rank) return types::CommonReply{.result = 1, .base = std::nullopt};
    return status(code::failed_precondition, fmt::format("rank  on state: {}", s.fmt()));
  };
  switch (s.tag) {
    case PeerState::Off:
    case PeerState::Paused:
      return types::CommonReply{.result = 1, .base = std::nullopt};
    case PeerState::Conflict:
    case PeerState::Good:
    case PeerState::Collision:
      return by_rank(3);
    case PeerState::Leader:
      return by_rank(4);
    case PeerState::Spare:
      if (s.eligible) return types::CommonReply{.result = 1, .base = std::nullopt};
      return status(code::failed_precondition, "Spare node can not participated in election");
    case PeerState::GoodCandidate: {
      // A candidate without its own vote (it has given it): greater ids only.
      if (rival_wins(cand, step.own)) return types::CommonReply{.result = 1, .base = std::nullopt};
      return status(code::failed_precondition, fmt::format("Candidate: {}", candidacy_age(s, Clock::now())));
    }
  }
  return types::CommonReply{.result = 1, .base = std::nullopt};
}

types::rpc::Op<types::CommonReply> decide_vote(SmHandle h, types::ElectionEventRequest request) {
  // 1. The request: a known candidate and a term.
  if (!request.base) co_return status(code::invalid_argument, "invalid ElectionEventRequest");
  if (!request.base->peer) co_return status(code::invalid_argument, "no peer in request");
  const types::PeerUuid cand = *request.base->peer;
  const uint64_t to_term = request.to_term;
  if (!(co_await cell_of(h, cand)).is_set())
    co_return status(code::failed_precondition, fmt::format("unknown candidate {}", cand.fmt()));
  if (to_term == kNoTerm) co_return status(code::invalid_argument, fmt::format("invalid term {}", to_term));

  // 2. The settings and this node's rank.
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

  // 3 and 4. The rules, and the vote on disk.
  VoteStep step = co_await take_vote(h, cand, to_term, tcp_timeout_ms, term_min_sec);
  if (step.refused) co_return std::unexpected(std::move(*step.refused));
  if (step.granted) co_return types::CommonReply{.result = 1, .base = std::nullopt};

  // 5. The node's state.
  co_return judge_by_state(step, cand, request.ps, own_rank);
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

namespace {

// The cells of a confirmation's sender, back-up and reserve.
struct ConfirmCells {
  PeerId sender;
  PeerId back;
  PeerId rsvr;
};

// A lost election (commit clear): the sender's election to `term` is lost:
// the vote it holds of that round or an older one is let go, and a vote
// request of the round that comes in later is refused. A vote for a newer
// round of the same candidate stays. Under node_state's write lock.
boost::asio::awaitable<void> let_go_lost_round(const SmHandle& h, NodeState& node, const types::PeerUuid& sender,
                                               uint64_t term) {
  uint64_t& lost = node.lost_rounds[sender];
  lost = std::max(lost, term);
  if (node.vote && node.vote->candidate == sender && node.vote->term <= term) {
    h.log->debug("[e:{}] vote for {} in term {} let go: its election failed", co_await cfg_prefix(h),
                 sender.short_text(), node.vote->term);
    node.vote.reset();
  }
}

// A won election's confirmation of a term past the node's own: the node's
// term goes into the history, the node takes the new term and its leader,
// the adopted term is on disk before the sender hears of it, and a leader
// or candidate becomes Good. Whether the term moved on, or the refusal
// when the write failed. Under node_state's write lock.
boost::asio::awaitable<bool> enter_confirmed_term(const SmHandle& h, NodeState& node, const types::PeerUuid& sender,
                                                  uint64_t term, const ConfirmCells& cells,
                                                  std::optional<types::rpc::Status>& refused) {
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
  const bool advanced = set_term(h, node, term);
  node.leader = cells.sender;
  node.back = cells.back;
  node.rsvr = cells.rsvr;
  node.vote.reset();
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
  co_return advanced;
}

// A won election (commit set): the node follows the sender in its term.
// A candidate whose own election is won is telling the others so: it takes
// no leader of that term or an older one meanwhile. Were it to follow one,
// the others would still take its confirmation and follow it in the newer
// term, while it leads nothing: no node would lead. Whether the term moved
// on. Under node_state's write lock.
boost::asio::awaitable<bool> follow_winner(const SmHandle& h, NodeState& node, const types::PeerUuid& sender,
                                           uint64_t term, uint64_t current, const ConfirmCells& cells, bool elec,
                                           std::optional<types::rpc::Status>& refused) {
  bool advanced = false;
  const bool settled_own = node.vote && node.vote->settled && node.vote->candidate == node.id;
  if (term < current) {
    refused = refusal(code::failed_precondition,
                      fmt::format("stale confirmation for term {}: the current term is {}", term, current));
  } else if (settled_own && term <= node.vote->term) {
    refused = refusal(code::failed_precondition,
                      fmt::format("stale confirmation for term {}: this node's own election to term {} is won", term,
                                  node.vote->term));
  } else if (term == node.term) {
    const auto leader_id = co_await read_peer_id(node.leader, node.id);
    if (leader_id && *leader_id != sender) {
      refused = refusal(code::failed_precondition, fmt::format("term {} is led by {}", term, leader_id->fmt()));
    } else {
      node.leader = cells.sender;
      node.back = cells.back;
      node.rsvr = cells.rsvr;
      node.vote.reset();
    }
  } else {
    advanced = co_await enter_confirmed_term(h, node, sender, term, cells, refused);
  }
  if (!refused) {
    if (elec) {
      h.log->debug("[e:{}] confirmed_to_term {}: {}, state completed to {}", node.port, advanced, node.term,
                   node.state.state.fmt());
    }
    const std::string prefix = co_await cfg_prefix(h);
    h.log->info("[e:{}] Cluster election confirmed to term {} for {}", prefix, node.term, fmt_u128(sender));
  }
  co_return advanced;
}

}  // namespace

types::rpc::Op<types::CommonReply> do_handle_confirm(SmHandle h, types::CompleteEventRequest request) {
  // 1. The request: a known sender and a term.
  if (!request.base) co_return status(code::invalid_argument, "invalid CompleteEventRequest");
  if (!request.base->peer) co_return status(code::invalid_argument, "no peer in request");
  if (request.term == 0 || request.term == kNoTerm) co_return status(code::invalid_argument, "invalid term request");
  const types::PeerUuid sender = *request.base->peer;

  bool elec = false;
  {
    auto cfg = co_await h.cfg->read();
    elec = cfg->verbose_vo.get(VerboseCfg::elec);
  }
  ConfirmCells cells;
  const std::optional<types::PeerUuid> sender_opt = sender;
  cells.sender = co_await cell_of(h, sender_opt);
  if (!cells.sender.is_set())
    co_return status(code::failed_precondition, fmt::format("unknown sender {}", sender.fmt()));
  cells.back = co_await cell_of(h, request.back);
  cells.rsvr = co_await cell_of(h, request.rsvr);

  // 2. Under one write lock of node_state: a lost round let go, or the
  //    winner followed.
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
      co_await let_go_lost_round(h, node, sender, request.term);
    } else {
      advanced = co_await follow_winner(h, node, sender, request.term, current, cells, elec, refused);
    }
  }
  if (refused) co_return std::unexpected(std::move(*refused));

  // 3. A term new to this node: the node has joined, and the rows say so.
  if (advanced) {
    run_counter(h)->store(1);
    h.up_flag->store(true);
    co_await save_term_and_leader(h, request.term, sender.fmt());
    co_await delete_cluster_setting(h, "single");
  }
  co_return types::CommonReply{.result = 1, .base = std::nullopt};
}

}  // namespace qz::rmc
