#include "election/election.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/spawn.hpp"
#include "election/history.hpp"
#include "election/vote.hpp"
#include "peers/peer.hpp"
#include "peers/term_versions.hpp"
#include "records/accessors.hpp"
#include "records/cluster_rows.hpp"
#include "records/term_post.hpp"
#include "records/services.hpp"
#include "wal/wal_api.hpp"
#include "wal/vote_file.hpp"
#include "wal/wal_load.hpp"

namespace qz::rmc {

namespace {

// Whether a node in `s` stands when its term may change.
bool stands_in(const PeerState& s) {
  switch (s.tag) {
    case PeerState::Good:
    case PeerState::GoodCandidate:
    case PeerState::Leader:
      return true;
    case PeerState::Spare:
      return s.eligible;
    default:
      return false;
  }
}

// The history pull's gate: Good, GoodCandidate, Leader and an eligible
// Spare are up.
bool is_up(const PeerState& s) { return stands_in(s); }

// Without peers: this node leads the next term at once.
boost::asio::awaitable<void> lead_alone(SmHandle& h) {
  auto w = co_await h.node_state->write();
  const uint64_t current = std::max(w->term, h.max_term->load());
  if (current >= kNoTerm - 1) co_return;
  const uint64_t to_term = current + 1;
  co_await save_term_and_leader(h, to_term, w->id.fmt());
  w->state.state = PeerState{.tag = PeerState::Leader, .eligible = false, .since = Clock::now()};
  w->leader = PeerId::own();
  w->back = PeerId{};
  w->rsvr = PeerId{};
  set_term(h, *w, to_term);
  if (auto kept = co_await keep_vote(h, *w); !kept) h.log->error("{}", kept.error().text);
  const std::string prefix = co_await cfg_prefix(h);
  h.log->info("[e:{}] Cluster got a self leader on term {}", prefix, to_term);
}

// Whether the node stands now: its term may change (older than
// term_min_sec, or no leader) and its state takes part.
bool may_stand(const NodeState& node, uint16_t term_min_sec, uint64_t highest, Clock::time_point now) {
  const bool may_change = std::chrono::duration_cast<std::chrono::seconds>(now - node.since).count() >
                              static_cast<int64_t>(term_min_sec) ||
                          !node.leader.is_set();
  return may_change && stands_in(node.state.state) && highest < kNoTerm - 1;
}

// How long a node that would stand waits first: a follower a random
// quarter to half of the peer time-out `t`; a node without a leader whose
// last round failed (it voted in a term past its own, for itself or
// another candidate, and that term never became its own) a random quarter
// to whole time-out; none for a node that leads, or has no leader and
// has not stood or voted since its term began (a cold start, a lost
// leader). Nothing when it would not stand at all.
boost::asio::awaitable<std::optional<std::chrono::milliseconds>> wait_before_standing(SmHandle& h,
                                                                                       uint16_t term_min_sec,
                                                                                       uint16_t t) {
  auto r = co_await h.node_state->read();
  const uint64_t highest = std::max({r->term, h.max_term->load(), r->voted_term});
  if (!may_stand(*r, term_min_sec, highest, Clock::now())) co_return std::nullopt;
  thread_local std::mt19937 gen{std::random_device{}()};
  if (r->leader.tag() == PeerId::Tag::Own) co_return std::chrono::milliseconds{0};
  if (!r->leader.is_set()) {
    if (r->voted_term <= r->term) co_return std::chrono::milliseconds{0};
    std::uniform_int_distribution<int> pick(t / 4, t);
    co_return std::chrono::milliseconds{pick(gen)};
  }
  std::uniform_int_distribution<int> pick(t / 4, t / 2);
  co_return std::chrono::milliseconds{pick(gen)};
}

// The vote broadcast of one candidacy, its counts handed over on `counted`
// (nothing when the round is over by then: they are dropped).
boost::asio::awaitable<void> ask_for_votes(SmHandle h, PeerRequest request, uint16_t t,
                                           Sender<std::optional<ReplyCount>> counted) {
  const types::ClusterCommit half{};
  ReplyCount pool = co_await cluster_reply(std::move(h), std::move(request), half, t);
  std::optional<ReplyCount> outcome{std::move(pool)};
  (void)counted.try_send(std::move(outcome));
}

// The settings one election reads once.
struct ElectionSettings {
  uint16_t term_min_sec = 0;
  uint16_t t = 0;  // the peer time-out, ms
  std::string prefix;
};

boost::asio::awaitable<ElectionSettings> read_election_settings(SmHandle& h) {
  auto cfg = co_await h.cfg->read();
  co_return ElectionSettings{.term_min_sec = cfg->term_min_sec, .t = cfg->tcp_timeout(), .prefix = cfg->cfg_prefix};
}

// What a candidacy keeps from its start to its end.
struct Candidacy {
  uint64_t to_term = 0;
  std::string term_age;
  StateChange before;  // the state, term and leader when the candidacy began
  uint64_t before_term = 0;
  std::optional<types::PeerUuid> before_leader;
  types::BaseApi base;
};

// Step 3: decide and stand, under one write lock: nothing changes in
// between. Nothing when the node does not stand (any more). Its vote is
// yielded to a rival by sending nothing on `counted`.
boost::asio::awaitable<std::optional<Candidacy>> stand(SmHandle& h, const ElectionSettings& s,
                                                       Clock::time_point waited_from,
                                                       const Sender<std::optional<ReplyCount>>& counted) {
  Candidacy c;
  auto w = co_await h.node_state->write();
  NodeState& node = *w;
  const auto now = Clock::now();
  const auto age = now - node.since;
  // Past the highest term known and past every term it has voted in: a
  // lost round is followed by a round for a new term.
  const uint64_t highest = std::max({node.term, h.max_term->load(), node.voted_term});
  if (!may_stand(node, s.term_min_sec, highest, now)) co_return std::nullopt;
  if (node.vote && node.vote->candidate != node.id && node.vote->time >= waited_from) {
    h.log->debug("[e:{}] not standing: voted for {} in term {} meanwhile", s.prefix, node.vote->candidate.short_text(),
                 node.vote->term);
    co_return std::nullopt;
  }
  c.to_term = highest + 1;
  c.term_age = fmt_elapsed(age);
  c.base = types::BaseApi{.version = 1, .caller_idx = 0, .peer = node.id};
  c.before = node.state;
  c.before_term = node.term;
  c.before_leader = co_await read_peer_id(node.leader, node.id);
  node.state.state = PeerState{.tag = PeerState::GoodCandidate, .eligible = false, .since = now};
  node.vote = Vote{.term = c.to_term, .candidate = node.id, .time = now, .settled = false};
  node.voted_term = c.to_term;
  node.on_yield = [yielded = counted]() mutable { (void)yielded.try_send(std::nullopt); };
  // Its own vote is on disk before it asks for any other.
  if (auto kept = co_await keep_vote(h, node); !kept) {
    h.log->error("[e:{}] not standing for term {}: {}", s.prefix, c.to_term, kept.error().text);
    node.state = c.before;
    node.vote.reset();
    node.on_yield = nullptr;
    co_return std::nullopt;
  }
  co_return c;
}

// Step 4: the vote broadcast. Whether the votes were won; lost as soon as
// the node gives its own vote to a rival.
boost::asio::awaitable<bool> gather_votes(SmHandle& h, const ElectionSettings& s, const Candidacy& c,
                                          Sender<std::optional<ReplyCount>> counted_tx,
                                          Receiver<std::optional<ReplyCount>>& counted_rx) {
  types::Ps ps;
  {
    auto r = co_await h.ping_stat->read();
    ps = r->ps;
  }
  h.log->info("[e:{}] Starting a Leader node election for term {}", s.prefix, c.to_term);

  types::ElectionEventRequest ask;
  ask.to_term = c.to_term;
  ask.ps = ps;
  ask.base = c.base;
  PeerRequest pool_request{PeerRequest::Election{std::move(ask)}};
  auto executor = co_await boost::asio::this_coro::executor;
  qz::spawn(executor, ask_for_votes(h, std::move(pool_request), s.t, counted_tx));
  { auto mine = std::move(counted_tx); }
  std::optional<std::optional<ReplyCount>> first = co_await counted_rx.recv();
  ReplyCount pool;
  if (first && *first) {
    pool = std::move(**first);
    h.log->debug("[e:{}] election_broadcast_pool to term [{}]: {} of {}", s.prefix, c.to_term, fmt_reply_count(pool),
                 c.term_age);
  } else {
    h.log->debug("[e:{}] election_broadcast_pool to term [{}]: its vote was given to a rival of {}", s.prefix,
                 c.to_term, c.term_age);
  }
  co_return pool.success;
}

// Step 5, first half: a won election is settled before anyone is told:
// from here on this node gives its vote in to_term to no rival. Whether it
// is still won.
boost::asio::awaitable<bool> settle_win(SmHandle& h, uint64_t to_term) {
  auto w = co_await h.node_state->write();
  const bool own_vote = w->vote && w->vote->candidate == w->id && w->vote->term == to_term;
  if (own_vote && w->state.state.tag == PeerState::GoodCandidate) {
    w->vote->settled = true;
    co_return true;
  }
  co_return false;
}

// Step 5, second half: the confirmation; a won election's at most three
// times.
boost::asio::awaitable<ReplyCount> confirm_outcome(SmHandle& h, const ElectionSettings& s, const Candidacy& c,
                                                   bool won) {
  const types::ClusterCommit half{};
  ReplyCount confirmed;
  int attempts = 0;
  for (;;) {
    ++attempts;
    types::CompleteEventRequest done;
    done.commit = won;
    done.term = c.to_term;
    done.base = c.base;
    PeerRequest confirm_request{PeerRequest::CompleteElection{std::move(done)}};
    const types::ClusterCommit rule = won ? half : types::ClusterCommit::nodes(1);
    confirmed = co_await cluster_reply(h, std::move(confirm_request), rule, s.t);
    if (!won || confirmed.success || attempts > 2) break;
  }
  h.log->debug("[e:{}] election_broadcast_confirm to [{}] won({}): {} retry?{}", s.prefix, c.to_term, won,
               fmt_reply_count(confirmed), attempts);
  co_return confirmed;
}

// Step 6: the term the node was in goes into the history, won or lost.
boost::asio::awaitable<void> archive_current_term(SmHandle& h) {
  TermRecord ended;
  {
    auto r = co_await h.node_state->read();
    ended = TermRecord{.term = r->term,
                       .leader = r->leader,
                       .back = r->back,
                       .rsvr = r->rsvr,
                       .source = PeerId{},
                       .started = r->since};
  }
  if (ended.term != 0) {
    auto terms = co_await h.terms->write();
    (*terms)[ended.term] = std::move(ended);
  }
}

// Step 7, under one write lock: whether the node leads to_term now; lost,
// the state before the candidacy comes back.
boost::asio::awaitable<bool> take_outcome(SmHandle& h, const ElectionSettings& s, const Candidacy& c, bool won,
                                          const ReplyCount& confirmed) {
  auto w = co_await h.node_state->write();
  NodeState& node = *w;
  node.on_yield = nullptr;  // the round is over
  const bool holds_vote =
      node.vote && node.vote->candidate == node.id && node.vote->term == c.to_term && node.vote->settled;
  const bool leads = node.state.state.tag == PeerState::GoodCandidate && won && confirmed.success && holds_vote;
  if (leads) {
    node.state.state = PeerState{.tag = PeerState::Leader, .eligible = false, .since = Clock::now()};
    node.leader = PeerId::own();
    node.back = PeerId{};
    node.rsvr = PeerId{};
    node.vote.reset();
    set_term(h, node, c.to_term);
    // The vote for to_term is on disk already: a restart stands past it
    // even when this write fails.
    if (auto kept = co_await keep_vote(h, node); !kept) h.log->error("[e:{}] {}", s.prefix, kept.error().text);
    h.log->info("[e:{}] Cluster has elected a new Leader for term {}: {}", s.prefix, c.to_term,
                fmt_reply_count(confirmed));
    co_return true;
  }
  h.log->info("[e:{}] Election failed to {}: {} on state {}", s.prefix, c.to_term, fmt_reply_count(confirmed),
              node.state.state.fmt());
  // The earlier state comes back only when neither the term nor the leader
  // moved during the candidacy: a confirmation (or a ping adoption) that
  // moved them set the state that belongs to them. A Leader state never
  // comes back unless this node is still its own leader: leading a term
  // whose leader cell names another node would hand out that node's keys a
  // second time.
  const auto leader_now = co_await read_peer_id(node.leader, node.id);
  if (node.term == c.before_term && leader_now == c.before_leader) {
    node.state = c.before;
    if (c.before.state.tag == PeerState::Leader && node.leader.tag() != PeerId::Tag::Own)
      node.state.state = PeerState{.tag = PeerState::Good, .eligible = false, .since = Clock::now()};
  } else if (node.state.state.tag == PeerState::GoodCandidate) {
    node.state.state = PeerState{.tag = PeerState::Good, .eligible = false, .since = Clock::now()};
  }
  if (node.vote && node.vote->candidate == node.id) node.vote.reset();
  co_return false;
}

}  // namespace

// The steps are numbered as in election/election.hpp.
boost::asio::awaitable<void> election_step(SmHandle h, std::deque<TermSignal>& later) {
  // 1. Without peers.
  if (co_await peers_count(h) == 0) {
    co_await lead_alone(h);
    co_return;
  }
  const ElectionSettings s = co_await read_election_settings(h);

  // 2. A follower lets the node it follows stand first. A term change asked
  //    for at every node at once (a log file full everywhere after the same
  //    write) otherwise starts every candidacy together, round after round
  //    in step: a candidate passes its vote to the first greater rival it
  //    hears, and with a node down no candidate may then gather the votes of
  //    all the others. The wait is random, so that followers standing after
  //    a lost leader do not meet in step either; one that gave its vote
  //    meanwhile leaves the round to that candidate. Nodes without a leader
  //    wait too after a failed round: standing all at once again, round
  //    after round, each one's rivals would split the votes between them
  //    every time (a candidate gives its vote to the first greater rival it
  //    hears), and with a node cut off none may gather the votes it needs.
  const auto waited_from = Clock::now();
  const auto wait = co_await wait_before_standing(h, s.term_min_sec, s.t);
  if (!wait) co_return;
  if (wait->count() > 0) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, *wait);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }

  // 3. Candidacy. The vote broadcast's counts, or nothing as soon as this
  //    node gives its own vote to a rival: the round is lost then, and it
  //    does not wait for the peers still to answer (a silent one for its
  //    whole time-out) while the votes it was given are held from every
  //    other candidate.
  auto [counted_tx, counted_rx] = make_channel<std::optional<ReplyCount>>(2);
  const std::optional<Candidacy> c = co_await stand(h, s, waited_from, counted_tx);
  if (!c) co_return;

  // 4. The vote broadcast.
  bool won = co_await gather_votes(h, s, *c, std::move(counted_tx), counted_rx);

  // 5. Settled when won, then the confirmation.
  if (won) won = co_await settle_win(h, c->to_term);
  const ReplyCount confirmed = co_await confirm_outcome(h, s, *c, won);

  // 6. The term the node was in goes into the history.
  co_await archive_current_term(h);

  // 7. Leader of to_term, or back to the state before the candidacy.
  if (!co_await take_outcome(h, s, *c, won, confirmed)) co_return;
  run_counter(h)->store(1);
  h.up_flag->store(true);
  co_await save_term_and_leader(h, c->to_term, c->base.peer->fmt());
  h.log->debug("[{}] election successfull, pull history, current queue cap: {}", s.prefix, later.size());
  later.push_back(TermSignal{TermSignal::PullHistory{}});
}

boost::asio::awaitable<void> pull_history(SmHandle h, std::deque<TermSignal>& later) {
  {
    auto r = co_await h.node_state->read();
    const auto leader = co_await uuid_of(*r);
    if (!leader) {
      h.log->warn("request for upgrade_data_logs rejected, because the Leader is not set");
      co_return;
    }
    if (!is_up(r->state.state)) {
      h.log->warn("request for upgrade_data_logs rejected, because the state is not UP");
      co_return;
    }
  }
  co_await set_load_state(h, LoadState::HistoryLoading, "pull_history");
  auto learned = co_await pull_terms(h);
  if (!learned.empty()) {
    auto terms = co_await h.terms->write();
    for (auto& [term, record] : learned) (*terms)[term] = std::move(record);
  }
  co_await set_load_state(h, LoadState::HistoryLoaded, "pull_history");

  // What to fetch is planned from what the peers hold, not from this
  // node's own versions.
  TermVersions peers_hold;
  const SmServices* services = services_of(h);
  if (services && services->prepare_for_upgrade) {
    peers_hold = co_await services->prepare_for_upgrade(h);
  } else {
    peers_hold = co_await prepare_for_upgrade(h);
  }
  if (!peers_hold.empty()) {
    later.push_back(TermSignal{TermSignal::Upgrade{std::move(peers_hold)}});
  } else if (h.caught_up) {
    h.caught_up->store(true);  // the peers hold nothing this node lacks
  }
}

boost::asio::awaitable<void> checkout_signal(SmHandle h, types::CheckoutInput input,
                                             std::optional<types::PeerUuid> target) {
  uint16_t t = 0;
  {
    auto cfg = co_await h.cfg->read();
    t = cfg->tcp_timeout_ms;
  }
  const std::size_t n = co_await peers_count(h);
  if (n == 0) co_return;

  if (target) {
    SharedPeer peer;
    {
      auto map = co_await h.peers_by_uuid->read();
      auto it = map->find(*target);
      if (it != map->end()) peer = it->second;
    }
    // The call is made after the map's lock is released.
    if (peer) co_await send_checkout(std::move(input), peer, t);
    co_return;
  }

  input.base = co_await read_locked_head(h, 0);
  const uint64_t term = input.term;
  const uint32_t subterm = input.subterm;
  PeerRequest request{PeerRequest::Checkout{std::move(input)}};
  const types::ClusterCommit every = types::ClusterCommit::nodes(static_cast<uint32_t>(n));
  const ReplyCount all = co_await cluster_reply(h, std::move(request), every, t);
  if (!all.success || !h.store) co_return;
  auto file = h.wal_files->get(term);
  if (!file) co_return;
  // Asked for at the origin only of a sub-term it decided to commit
  // (do_handle_checkout): every node holds it now.
  co_await async_set_subterm_state(h.store->io, file, subterm, types::SubtermState::ClusterCommited);
}

boost::asio::awaitable<void> handle_term_signal(SmHandle h, TermSignal signal,
                                               std::deque<TermSignal>& later) {
  if (std::holds_alternative<TermSignal::Election>(signal.signal)) {
    co_await election_step(h, later);
  } else if (std::holds_alternative<TermSignal::PullHistory>(signal.signal)) {
    co_await pull_history(h, later);
  } else if (auto* up = std::get_if<TermSignal::Upgrade>(&signal.signal)) {
    // The catch-up runs beside this loop, not in it: every record it applies
    // signals TermData to this loop, so a loop that awaited the catch-up
    // would stop taking signals, the channel would fill and the apply (and
    // with it every other sender of a signal) would wait for ever. The
    // catch-up admits one run at a time itself.
    const SmServices* services = services_of(h);
    if (services && services->upgrade_data) {
      qz::spawn(co_await boost::asio::this_coro::executor, services->upgrade_data(h, std::move(up->terms)));
    } else {
      h.log->warn("upgrade: {}", kNoCatchUp);
    }
  } else if (auto* td = std::get_if<TermSignal::TermData>(&signal.signal)) {
    // Requests merged while this one waited: the lowest term covers them.
    const uint64_t term = std::min(td->term, take_term_data(h).value_or(td->term));
    const SmServices* services = services_of(h);
    if (services && services->build_data_version) {
      co_await services->build_data_version(h, term);
    } else {
      h.log->warn("term data {}: {}", term, kNoDataVersion);
    }
  } else if (auto* co = std::get_if<TermSignal::Checkout>(&signal.signal)) {
    // Beside the loop: a check-out waits for its peers' answers (up to their
    // time-outs when one is stopped), and elections must not wait for it.
    qz::spawn(co_await boost::asio::this_coro::executor, checkout_signal(h, std::move(co->input), co->target));
  }
}

namespace {

// One signal; a failure of its handler is logged and the task goes on, so
// that one bad signal never ends the node's elections.
boost::asio::awaitable<void> handle_guarded(SmHandle& h, TermSignal signal, std::deque<TermSignal>& later) {
  std::string failure;
  try {
    co_await handle_term_signal(h, std::move(signal), later);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) h.log->error("[e:{}] term task: {}", co_await cfg_prefix(h), failure);
}

}  // namespace

boost::asio::awaitable<void> term_loop(SmHandle h, Receiver<TermSignal> signals) {
  std::deque<TermSignal> later;
  for (;;) {
    if (!later.empty()) {
      TermSignal next = std::move(later.front());
      later.pop_front();
      co_await handle_guarded(h, std::move(next), later);
      continue;
    }
    std::optional<TermSignal> next = co_await signals.recv();
    if (!next) break;
    co_await handle_guarded(h, std::move(*next), later);
  }
}

}  // namespace qz::rmc
