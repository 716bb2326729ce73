#include "peers/ping.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "peers/peer.hpp"
#include "peers/term_versions.hpp"
#include "records/accessors.hpp"
#include "wal/vote_file.hpp"
#include "wal/wal_api.hpp"

namespace qz::rmc {

namespace asio = boost::asio;
namespace rpc = types::rpc;
using namespace std::chrono_literals;
using types::PingState;

namespace {

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

uint64_t whole_seconds(std::chrono::nanoseconds d) {
  if (d.count() < 0) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

// A single-precision value as an unsigned 32-bit field: negative (and NaN)
// gives 0, too large the field's top; the fraction is dropped.
uint32_t to_u32(float v) {
  if (!(v > 0.0f)) return 0;
  if (v >= 4294967295.0f) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(v);
}

// The `uptm` of a `Ps`: whole seconds of `up`, at most 65535.
uint32_t uptm_of(std::chrono::nanoseconds up) {
  return static_cast<uint32_t>(std::min<uint64_t>(whole_seconds(up), 65535));
}

// The settings the loop needs before it pings anyone.
bool config_complete(const SmCfg& c) {
  return !c.uuid.empty() && !c.host.empty() && c.port != 0 && c.min_cluster_size != 0;
}

const uint16_t kDefaultTcpTimeoutMs = SmCfg{}.tcp_timeout_ms;

// The live time-out setting as a deadline: 0 stands for 1000 ms.
uint16_t deadline_of(uint16_t timeout_ms) { return timeout_ms == 0 ? 1000 : timeout_ms; }

// The uuid of the leader cell from the peers' map (small): the leader's own
// record is not locked. Not found (a record no longer in the map): nullopt.
std::optional<std::optional<types::PeerUuid>> leader_in(const PeerId& cell, const types::PeerUuid& own,
                                                        const std::map<types::PeerUuid, SharedPeer>& peers) {
  switch (cell.tag()) {
    case PeerId::Tag::Unset:
      return std::optional<types::PeerUuid>{};
    case PeerId::Tag::Own:
      return std::optional<types::PeerUuid>{own};
    case PeerId::Tag::Shared:
      break;
  }
  const SharedPeer record = cell.shared();
  for (const auto& [id, p] : peers)
    if (p == record) return std::optional<types::PeerUuid>{id};
  return std::nullopt;
}

// Whether this node's log file of `term` is broken (a flush of it failed):
// it takes no write of that term for the rest of the process.
bool term_file_broken(const SmHandle& h, uint64_t term) {
  const auto file = h.wal_files ? h.wal_files->get(term) : nullptr;
  return file && file->broken();
}

}  // namespace

// ------------------------------------------------------------ the handler

// The handler runs on the peer server's own thread and answers from the
// records' snapshots: a lock of the shared records may be held by a task of
// the runtime that waits its turn behind the transactions' work (the FIFO
// lock hands it over before the task runs), and a ping that waited for it
// would miss its deadline on a node that is only busy.
asio::awaitable<rpc::Outcome<types::PingEventResponse>> do_handle_ping(SmHandle h, types::PingEventRequest request) {
  if (!request.base) co_return rpc::status(rpc::code::invalid_argument, "invalid PingEventRequest");
  if (!request.base->peer) co_return rpc::status(rpc::code::invalid_argument, "no peer in request");
  const types::PeerUuid caller = *request.base->peer;

  const auto node = h.node_state->snapshot();
  const auto peers = h.peers_by_uuid->snapshot();
  PingState own_state = ping_state_of(node->state.state);
  const uint64_t term = node->term;
  const types::PeerUuid own = node->id;
  std::optional<types::PeerUuid> leader;
  if (auto found = leader_in(node->leader, own, *peers)) {
    leader = *found;
  } else {
    leader = co_await read_peer_id(node->leader, own);
  }
  // A node that cannot write its log, or is catching up on data it missed,
  // is not current: it answers Spare, which keeps it out of the parties the
  // leader hands out until it answers Good again. A broken file of its term
  // keeps it out until a new term brings a new file: past the failure's
  // hold it would otherwise go back into parties and fail each.
  if (own_state == PingState::Good &&
      (!log_writable(h) || term_file_broken(h, term) ||
       load_state_from_u8(h.load_state->load()) == LoadState::DataLoading))
    own_state = PingState::Spare;
  const bool up = h.up_flag->load();

  auto it = peers->find(caller);
  if (it == peers->end()) co_return rpc::status(rpc::code::invalid_argument, "no peer");
  const SharedPeer peer = it->second;

  // The caller's record takes what the ping says; the answer does not wait
  // for it: when the record is busy the update follows on its own, in the
  // lock's order (try_write never jumps its queue).
  auto update = [ps = request.ps, claims = request.leader && *request.leader == caller, leader, caller,
                 catching_up = request.catching_up](PeerInfo& p) {
    if (ps) p.ps = *ps;
    p.catching_up = catching_up;
    if (claims) {
      p.state = (!leader || *leader == caller) ? PingState::Leader : PingState::Collision;
    } else if (p.state != PingState::Spare) {
      // Spare is the caller's own word in its answers to this node's pings
      // (PingLoop::on_reply); only such an answer makes it Good again.
      p.state = PingState::Good;
    }
  };
  if (auto p = peer->try_write()) {
    update(**p);
  } else {
    auto executor = co_await asio::this_coro::executor;
    auto later = [](SharedPeer record, decltype(update) apply) -> asio::awaitable<void> {
      auto p = co_await record->write();
      apply(*p);
    };
    asio::co_spawn(executor, later(peer, std::move(update)), asio::detached);
  }

  types::PingEventResponse reply;
  reply.leader = leader;
  reply.term = term;
  reply.state = static_cast<int32_t>(own_state.value);
  reply.up = up;
  reply.base = types::BaseApi{.version = 1, .caller_idx = request.base->caller_idx, .peer = own};
  reply.logc = h.log_count->snapshot()->logc;
  reply.ps = h.ping_stat->snapshot()->ps;
  reply.data_version = *term_table(h)->snapshot();
  reply.catching_up = !has_caught_up(h);
  co_return reply;
}

// ------------------------------------------------------------ statistics

std::optional<float> host_load() {
  double average = 0;
  if (getloadavg(&average, 1) != 1) return std::nullopt;
  std::ifstream meminfo("/proc/meminfo");
  if (!meminfo) return std::nullopt;
  std::optional<double> total, free;
  std::string line;
  while (std::getline(meminfo, line) && !(total && free)) {
    std::istringstream in(line);
    std::string key;
    double value = 0;
    if (!(in >> key >> value)) continue;
    if (key == "MemTotal:") total = value;
    if (key == "MemFree:") free = value;
  }
  if (!total || !free || *total <= 0) return std::nullopt;
  return static_cast<float>(average) * static_cast<float>(*free) / static_cast<float>(*total) * 100.0f;
}

types::Ps updated_ps(types::Ps ps, std::chrono::nanoseconds rtt, std::chrono::nanoseconds up,
                     std::optional<float> load) {
  constexpr float e = 2.7182817f;
  if (load) ps.load = *load > 1000.0f ? 1000 : to_u32(*load);
  const float rtt_us = static_cast<float>(std::chrono::duration_cast<std::chrono::microseconds>(rtt).count());
  ps.ping = to_u32(static_cast<float>(ps.ping) * 0.3f + (rtt_us / 100.0f) * 0.7f);
  ps.uptm = uptm_of(up);
  ps.cerr = 0;
  const float f = ps.load == ps.uptm
                      ? 1.0f
                      : std::log(static_cast<float>(ps.load) + e) / std::log(static_cast<float>(ps.uptm) + e);
  const float rank = static_cast<float>(ps.ping) * f + e;
  ps.rank = rank > 65535.0f ? 65535 : to_u32(rank);
  return ps;
}

// ------------------------------------------------------------ the loop

PingLoop::PingLoop(SmHandle handle) : h(std::move(handle)) {}

asio::awaitable<void> PingLoop::wait_for_config(Receiver<ConfigApplied>& bound_rx) {
  start = Clock::now();
  co_await sleep_for(10ms);
  cfg = SmCfg{};
  for (;;) {
    bool complete = false;
    {
      auto live = co_await h.cfg->read();
      complete = config_complete(*live);
    }
    if (!complete) {
      auto applied = co_await bound_rx.recv();
      if (!applied) {
        h.log->error("[smp:{}] init spawn_ping_all break as no sender for configure", cfg.cfg_prefix);
        break;
      }
    }
    bool bound = false;
    {
      auto node = co_await h.node_state->read();
      bound = node->bound_addr.has_value();
    }
    if (!bound) {
      h.log->warn("[smp:{}] init PingEventRequest no bind, waiting for resources ", cfg.cfg_prefix);
      // The defaults' time-out, at most 100 ms (g++ 12: no SmCfg temporary
      // in a statement with co_await).
      const auto pause = std::chrono::milliseconds(std::min<uint16_t>(kDefaultTcpTimeoutMs, 100));
      co_await sleep_for(pause);
      continue;
    }
    {
      auto live = co_await h.cfg->read();
      if (config_complete(*live)) {
        cfg = live->clone();
        break;
      }
    }
    co_await sleep_for(10ms);
  }
  cycle = 0;
  all_pinged = false;
  pinged_spare.clear();
}

asio::awaitable<void> PingLoop::cycle_once() {
  ++cycle;
  const std::size_t count = co_await peers_count(h);
  if (count == 0) {
    co_await sleep_for(3s);
    co_return;
  }
  PingRound round;
  uint16_t timeout_ms = 0;
  {
    auto live = co_await h.cfg->read();
    timeout_ms = live->tcp_timeout_ms;
  }
  for (std::size_t i = 0; i < count; ++i) co_await ping_peer(i, count, timeout_ms, round);

  const bool cold_start = note_spare_answers(round, count);

  if (cfg.verbose_vo.get(VerboseCfg::ping) &&
      (cycle == 1 || (cfg.verbose_each != 0 && cycle % cfg.verbose_each == 0))) {
    h.log->debug("[p:{}] ping #{} [{} / {} (spare) / {} / ({} minimum)]  {}", cfg.cfg_prefix, cycle, round.good,
                 round.spare, count, cfg.min_cluster_size, cold_start ? "cold" : "");
  }
  co_await after_cycle(round, count, cold_start);
  co_await sleep_for(std::chrono::milliseconds(cfg.ping_tick_sleep_ms));
}

bool PingLoop::note_spare_answers(const PingRound& round, std::size_t count) {
  if (!all_pinged) {
    pinged_spare.insert(round.spare_peers.begin(), round.spare_peers.end());
    all_pinged = round.spare >= count || pinged_spare.size() >= count;
  }
  return all_pinged && whole_seconds(running()) <= cfg.cold_start_sec;
}

asio::awaitable<types::PingEventRequest> PingLoop::build_request(uint32_t caller_idx) {
  types::PingEventRequest request;
  types::PeerUuid own;
  {
    auto node = co_await h.node_state->read();
    request.leader = co_await uuid_of(*node);
    request.term = node->term;
    own = node->id;
  }
  {
    auto table = co_await term_table(h)->read();
    request.data_version = *table;
  }
  request.base = types::BaseApi{.version = 1, .caller_idx = caller_idx, .peer = own};
  request.catching_up = !has_caught_up(h);
  {
    auto count = co_await h.log_count->read();
    request.logc = count->logc;
  }
  request.runs = cycle;
  {
    auto stat = co_await h.ping_stat->read();
    request.ps = stat->ps;
  }
  co_return request;
}

asio::awaitable<void> PingLoop::ping_peer(std::size_t index, std::size_t count, uint16_t timeout_ms,
                                          PingRound& round) {
  const auto sent = Clock::now();
  const types::PingEventRequest request = co_await build_request(static_cast<uint32_t>(index));
  SharedPeer peer = co_await peer_at(h, index);
  if (!peer) {
    h.log->warn("[sm.p:{}] no tcp to peer# {} / {}", cfg.cfg_prefix, index, count);
    co_return;
  }
  const uint16_t deadline_ms = deadline_of(timeout_ms);

  auto channel = co_await get_peer_client(peer, h.log, timeout_ms, PoolKind::pings);
  if (!channel) {
    std::string who;
    {
      auto p = co_await peer->read();
      who = p->uuid.short_text();
    }
    h.log->error("[sm.p:{}] getting client to ping [{}]: {}", cfg.cfg_prefix, who, channel.error().text);
    // A peer that cannot be reached at all fails like a ping that got no
    // answer: otherwise a stopped leader would never be declared lost.
    co_await on_failure(peer, channel.error().text, deadline_ms);
    co_return;
  }

  rpc::Outcome<types::PingEventResponse> outcome = rpc::status(rpc::code::unknown, "");
  std::chrono::nanoseconds rtt{};
  {
    auto guard = co_await (*channel)->mutex.lock();
    const rpc::CallOptions options{std::chrono::milliseconds(deadline_ms)};
    outcome = co_await (*channel)->client.ping(request, options);
    rtt = Clock::now() - sent;
  }
  const uint8_t pool_index = (*channel)->index;
  channel->reset();
  co_await release_peer_client(peer, pool_index, PoolKind::pings);

  if (outcome) {
    co_await on_reply(peer, *outcome, rtt, round);
  } else {
    co_await on_failure(peer, outcome.error().text, deadline_ms);
  }
}

asio::awaitable<void> PingLoop::on_reply(const SharedPeer& peer, const types::PingEventResponse& reply,
                                         std::chrono::nanoseconds rtt, PingRound& round) {
  const PingState s = PingState::from_i32(reply.state).value_or(PingState::Na);
  // 1. The round's counts and the leader the peer reports.
  co_await count_reply(peer, reply, s, round);
  // 2. The node's own state as the reply finds it.
  bool was_off = false;
  bool deposed = false;
  {
    auto node = co_await h.node_state->read();
    was_off = node->state.state.tag == PeerState::Off;
    deposed = reply.term > node->term && node->leader.tag() == PeerId::Tag::Own;
  }
  // 3. A peer in a newer term deposes this node as leader.
  if (deposed) co_await leave_older_term(reply.term);
  // 4. The leader this node follows, judged by its own answer.
  co_await judge_own_leader(peer, reply);
  // 5. What the answer tells of the peer and of this node.
  switch (s.value) {
    case PingState::Na:
      co_return;
    case PingState::Good:
    case PingState::Spare:
    case PingState::Leader:
      co_await note_answer(peer, reply, s, rtt, was_off, round);
      break;
    case PingState::Collision:
      co_await on_collision(peer);
      break;
  }
  ++round.good;
}

asio::awaitable<void> PingLoop::count_reply(const SharedPeer& peer, const types::PingEventResponse& reply,
                                            PingState s, PingRound& round) {
  if (s == PingState::Spare ||
      (s == PingState::Good && reply.ps && reply.ps->uptm <= cfg.cold_start_sec && !reply.leader)) {
    ++round.spare;
    round.spare_peers.insert((co_await peer->read())->uuid);
  }
  if (reply.up) ++round.up;
  if (s == PingState::Good || s == PingState::Leader) ++round.voters;
  if (reply.leader) {
    const types::PeerUuid named = *reply.leader;
    const auto report = std::make_pair(s, reply.term);
    const bool own_claim = reply.base && reply.base->peer && *reply.base->peer == named;
    if (own_claim) {
      round.leaders[named] = report;
    } else {
      round.leaders.emplace(named, report);
    }
  }
}

// A peer in a newer term: another node won an election this node never
// heard the outcome of (it was paused or cut off past the time-outs, and
// the winner's confirmations missed it). It leads no more: it steps down
// and drops itself as leader, and the end of the round adopts the leader
// the peers report.
asio::awaitable<void> PingLoop::leave_older_term(uint64_t peer_term) {
  const std::string prefix = co_await cfg_prefix(h);
  auto node = co_await h.node_state->write();
  if (peer_term > node->term && node->leader.tag() == PeerId::Tag::Own) {
    node->leader = PeerId{};
    if (node->state.state.tag == PeerState::Leader)
      node->state.state = PeerState{.tag = PeerState::Good, .eligible = false, .since = Clock::now()};
    h.log->info("[p:{}] a peer is in term {} past this node's term {}: no longer its leader", prefix, peer_term,
                node->term);
  }
}

// A Good, Spare or Leader answer: this node's ping figures, the peer's
// health and word, and this node, switched Off when the reply came, that
// hears again.
asio::awaitable<void> PingLoop::note_answer(const SharedPeer& peer, const types::PingEventResponse& reply,
                                            PingState s, std::chrono::nanoseconds rtt, bool was_off,
                                            PingRound& round) {
  const auto up = running();
  const auto load = host_load();
  {
    auto stat = co_await h.ping_stat->write();
    stat->uptime = static_cast<uint32_t>(std::min<uint64_t>(whole_seconds(up), 4294967295ull));
    // The uptime every reply and request of this node carries: a peer
    // counts a node that answers Good without a leader as starting
    // (Spare) only while it is within the cold start. Left at 0 it made
    // every leaderless node count as starting for good, and most of
    // them hold a node back from following a leader.
    stat->ps.uptm = uptm_of(up);
    stat->took = up;
    stat->recent = Clock::now();
    ++stat->run;
  }
  {
    auto p = co_await peer->write();
    p->ps = updated_ps(p->ps, rtt, up, load);
    // The peer's word on whether it takes part: Spare (not joined, catching
    // up, or its log cannot be written) until it answers Good again.
    if (s == PingState::Spare || (s == PingState::Good && p->state == PingState::Spare)) p->state = s;
    // Whether it takes changes yet: a node that has not caught up since
    // its start refuses every modify, so no party may name it. Its
    // state stays as it answered: elections go by that alone.
    p->catching_up = reply.catching_up;
  }
  terms_behind(round.versions, reply);
  if (was_off) {
    const std::string prefix = co_await cfg_prefix(h);
    auto node = co_await h.node_state->write();
    if (node->state.state.tag == PeerState::Off) {
      node->state.state =
          PeerState{.tag = PeerState::Spare, .eligible = node->state.eligible != 0, .since = Clock::now()};
      h.log->debug("[p:{}] Status changed from OFF to {}", prefix, node->state.state.fmt());
    }
  }
}

// A Collision answer: only a node that has a term and follows another node
// reacts.
asio::awaitable<void> PingLoop::on_collision(const SharedPeer& peer) {
  auto node = co_await h.node_state->write();
  if (node->term == 0 || !node->leader.is_shared()) co_return;
  switch (node->state.state.tag) {
    case PeerState::Off:
      node->state.state.tag = PeerState::Collision;
      break;
    case PeerState::Good:
    case PeerState::GoodCandidate:
      node->state = co_await new_peer_state(peer, node->term, 1);
      break;
    case PeerState::Spare:
      node->state = co_await new_peer_state(peer, node->term, node->state.state.eligible ? 1 : 0);
      break;
    default:
      break;
  }
}

// The leader this node follows answers its pings, so it is never declared
// lost, yet it may lead another term than the node's: it took a newer one
// (it follows another winner, or won again itself, and the confirmation
// missed this node), or it never took the node's term (a winner whose
// confirmation reached this node and then failed at the others, or that
// restarted before it took the lead). A node that follows someone adopts
// nobody and asks for no election, so it would follow a non-leader for
// good. A newer term drops the leader at once; any other answer that does
// not lead the node's term drops it once it has lasted past the time a
// winner takes to confirm (three rounds of one time-out each). The end of
// the round then follows the leader the peers report, or asks for an
// election.
asio::awaitable<void> PingLoop::judge_own_leader(const SharedPeer& peer, const types::PingEventResponse& reply) {
  types::PeerUuid from;
  {
    auto p = co_await peer->read();
    from = p->uuid;
  }
  uint64_t term = 0;
  {
    auto node = co_await h.node_state->read();
    if (!node->leader.is_shared()) {
      leader_astray.reset();
      co_return;
    }
    const auto followed = co_await uuid_of(*node);
    if (!followed || *followed != from) co_return;
    term = node->term;
  }
  if (reply.term == term && reply.leader && *reply.leader == from) {
    leader_astray.reset();
    co_return;
  }
  const auto now = Clock::now();
  bool drop = reply.term > term;
  if (!drop) {
    if (!leader_astray || leader_astray->leader != from || leader_astray->term != term)
      leader_astray = Astray{.leader = from, .term = term, .since = now};
    uint16_t t = 0;
    {
      auto live = co_await h.cfg->read();
      t = live->tcp_timeout();
    }
    drop = now - leader_astray->since > std::chrono::milliseconds(5 * static_cast<int64_t>(t));
  }
  if (!drop) co_return;
  const std::string prefix = co_await cfg_prefix(h);
  auto node = co_await h.node_state->write();
  const auto followed = node->leader.is_shared() ? co_await uuid_of(*node) : std::nullopt;
  if (!followed || *followed != from || node->term != term) co_return;
  node->leader = PeerId{};
  leader_astray.reset();
  h.log->info("[p:{}] the leader {} of term {} answers {} in term {}: no longer following it", prefix,
              from.short_text(), term,
              reply.leader ? (*reply.leader == from ? std::string("as leader") : "following " + reply.leader->short_text())
                           : std::string("without a leader"),
              reply.term);
}

asio::awaitable<void> PingLoop::on_failure(const SharedPeer& peer, const std::string& message,
                                           uint16_t deadline_ms) {
  const bool cold = whole_seconds(running()) <= cfg.cold_start_sec;
  uint16_t err_cnt_off = 0;
  std::string prefix;
  {
    auto live = co_await h.cfg->read();
    err_cnt_off = live->ping_err_cnt_off;
    prefix = live->cfg_prefix;
  }
  std::optional<types::PeerUuid> leader;
  {
    auto node = co_await h.node_state->read();
    leader = co_await uuid_of(*node);
  }

  // Decided under the peer's lock alone; node_state is taken only after it
  // is released (the node's own state ranks before a peer record).
  bool leader_lost = false;
  bool switched_off = false;
  std::shared_ptr<PeerClientPool> pool;
  std::shared_ptr<PeerClientPool> ping_pool;
  std::string suffix;
  std::string who;
  types::PeerUuid peer_id;
  {
    auto p = co_await peer->write();
    peer_id = p->uuid;
    leader_lost = leader && *leader == p->uuid && !cold && p->ps.cerr >= 2;
    if (p->ps.cerr < std::numeric_limits<uint32_t>::max()) ++p->ps.cerr;
    if (p->ps.cerr >= err_cnt_off) {
      suffix = " (switched off)";
      if (p->state != PingState::Na && p->ps.cerr > err_cnt_off) {
        p->state = PingState::Na;
        switched_off = true;
        pool = p->pool;
        ping_pool = p->ping_pool;
      }
    }
    who = fmt::format("{}:{}:{}", p->uuid.short_text(), p->address.to_string(), p->port);
  }

  if (leader_lost) {
    bool cleared = false;
    {
      auto node = co_await h.node_state->write();
      // Still following that very peer (it may have changed meanwhile).
      if (node->leader.is_shared()) {
        const auto followed = co_await uuid_of(*node);
        if (followed == peer_id) {
          node->leader = PeerId{};
          cleared = true;
        }
      }
    }
    if (cleared) co_await request_election(false);
  }
  if (switched_off) {
    unsigned held = pool ? co_await pool->clear() : 0;
    if (ping_pool) held += co_await ping_pool->clear();
    h.log->warn("[sm:{}] cleared [{}] connections", prefix, held);
  }
  h.log->warn("[sm:{}] doing ping to [{}] error: {} {}, timeout: {}", prefix, who, suffix, message, deadline_ms);
}

asio::awaitable<void> PingLoop::request_election(bool catch_up) {
  if (!h.term_tx) co_return;
  TermSignal signal = catch_up ? TermSignal{TermSignal::PullHistory{}}
                                   : TermSignal{TermSignal::Election{}};
  (void)co_await h.term_tx.send(std::move(signal));  // a closed channel drops the request
}

asio::awaitable<void> PingLoop::leave_broken_term() {
  uint64_t term = 0;
  {
    auto node = co_await h.node_state->read();
    if (node->leader.tag() != PeerId::Tag::Own) co_return;
    term = node->term;
  }
  if (!term_file_broken(h, term)) co_return;
  {
    auto node = co_await h.node_state->write();
    if (node->leader.tag() != PeerId::Tag::Own || node->term != term) co_return;
    node->leader = PeerId{};
    if (node->state.state.tag == PeerState::Leader)
      node->state.state = PeerState{.tag = PeerState::Good, .eligible = false, .since = Clock::now()};
    h.log->warn("[p:{}] the log file of term {} is broken: no longer its leader, asking for a new term",
                cfg.cfg_prefix, term);
  }
  co_await request_election(false);
}

// The steps of the end of a round, in this order; each later step decides on
// what the earlier ones left.
asio::awaitable<void> PingLoop::after_cycle(const PingRound& round, std::size_t count, bool cold_start) {
  // 1. A leader whose running term's file broke (a flush failed) can take no
  //    write of the cluster: every check-in would fail with the flush error
  //    until the process restarts. It leads no more and asks for a new term,
  //    whose new file it (or another winner) writes.
  co_await leave_broken_term();

  // 2. Cold start: the whole cluster starts together.
  co_await join_cold_start(round, count, cold_start);

  // 3. The cycle counter.
  const uint32_t old = h.cycle_counter->fetch_add(1);
  if (old >= 65535) h.cycle_counter->store(32768);

  // 4. The node's own state, read once: the steps below decide on it.
  const CycleView view = co_await read_cycle_view();

  // 5. Fresh start: nobody reports a leader, but most peers are up.
  co_await join_fresh_start(round, count, view);

  // 6. Adopting the one leader the cluster reports.
  if (round.leaders.size() == 1) co_await adopt_reported_leader(round, count, view, old);

  // 7. An old vote expires after ten network time-outs.
  co_await expire_old_vote();

  // 8. Catch-up once a leader is known and the log files are loaded.
  if (round.leaders.size() == 1) {
    bool has_leader = false;
    {
      auto node = co_await h.node_state->read();
      has_leader = node->leader.is_set();
    }
    if (has_leader && h.load_state->load() == static_cast<uint8_t>(LoadState::WalFilesLoaded)) {
      co_await request_election(true);
    }
  }

  // 9. Data missed while running (applies that failed while this node was
  //    stopped, its database down or a peer unreachable): caught up when the
  //    gap outlives a check interval.
  if (h.term_ends) h.term_ends->note(round.versions);
  if (const SmServices* s = services_of(h); s && s->watch_catch_up) {
    co_await s->watch_catch_up(h, watch, round.versions);
  }

  // 10. Late election: still nobody leads.
  co_await late_election(round, count, view, old);
}

asio::awaitable<void> PingLoop::join_cold_start(const PingRound& round, std::size_t count, bool cold_start) {
  const double half = static_cast<double>(count) * 0.5;
  if (cold_start) {
    cold_started = true;
    const std::string prefix = co_await cfg_prefix(h);
    auto node = co_await h.node_state->write();
    if (node->state.state.tag == PeerState::Spare) {
      h.log->info("[{}] cluster cold start detected, all nodes state will be changed from Spare to Main", prefix);
      node->state.state.tag = PeerState::Good;
      node->state.state.eligible = false;
    }
  }
  // A node that saw the cold start within its warm-up stands until the
  // cluster has a leader, not only until its warm-up ends: a peer may become
  // able to vote only later (its own warm-up ended before the others came
  // up, see the fresh start), and a node that has never joined a term is
  // not asked by the late election.
  const bool cold_election =
      cold_start || (cold_started && round.leaders.empty() && run_counter(h)->load() == 0);
  if (cold_election && (static_cast<int64_t>(round.good) >= static_cast<int64_t>(cfg.min_cluster_size) - 1 ||
                        static_cast<double>(round.up) > half)) {
    bool no_leader = false;
    {
      auto node = co_await h.node_state->read();
      no_leader = !node->leader.is_set();
    }
    if (no_leader) {
      const std::string prefix = co_await cfg_prefix(h);
      h.log->debug("[p:{}] all pinged, requesting election", prefix);
      co_await request_election(false);
    }
  }
}

asio::awaitable<PingLoop::CycleView> PingLoop::read_cycle_view() {
  CycleView view;
  auto node = co_await h.node_state->read();
  view.term = node->term;
  view.leader = co_await uuid_of(*node);
  view.own = node->id;
  view.spare = node->state.state.tag == PeerState::Spare;
  if (node->vote && node->vote->settled && node->vote->candidate == view.own) view.won_term = node->vote->term;
  co_return view;
}

// A node that has not joined since its start (still Spare, following
// nobody) takes the fresh start's step in any later round in which most
// peers answer and none reports a leader: when it started first and its
// warm-up ended before the others came up, it sees no cold start, and as a
// Spare it would refuse every vote for good, so a cluster that needs its
// vote would never elect a leader. It only votes: it asks for no election
// of its own.
asio::awaitable<void> PingLoop::join_fresh_start(const PingRound& round, std::size_t count, const CycleView& view) {
  const double half = static_cast<double>(count) * 0.5;
  const bool fresh =
      round.leaders.empty() && cycle < 2u * cfg.ping_err_cnt_off && static_cast<double>(round.up) > half;
  const bool unjoined_voter =
      round.leaders.empty() && view.spare && !view.leader && static_cast<double>(round.good) > half;
  if (!fresh && !unjoined_voter) co_return;
  auto node = co_await h.node_state->write();
  // Still Spare: a collision may have moved it on since the view was read.
  if (fresh || node->state.state.tag == PeerState::Spare) {
    h.log->debug("[p:{}] node set ON after restart/refresh, No leader, no term ", cfg.cfg_prefix);
    node->state.state.tag = PeerState::Good;
    node->state.state.eligible = false;
  }
}

// A node that has not joined since its start (still Spare) adopts the
// leader of its own term in any round, not only in the second: a restarted
// node whose second round saw no agreed report would otherwise stay out of
// the cluster until the next term. It also joins when it already follows
// that very leader (a confirmation reached it while it was Spare, which
// leaves the state as it is): no other round would ever make it Good. A
// node that dropped a lost leader is no longer Spare and waits for a newer
// term, unless that leader answers again as the leader of the node's own
// term (it was restarted, or stopped for a while): the others never left
// it, so no newer term would come, and the node would stay out for good.
// Most peers answering Spare hold a node back, except an unjoined follower
// that hears its leader answer as the leader of its own term: when a
// confirmation reached several nodes before their first full round, they
// answer Spare to each other, and each waiting for the others would keep
// all of them out.
//
// A leader is taken only with the term it was reported for, and never for
// a term below the node's own: taking it while keeping a newer own term
// would pair it with a term it never won, and every peer this node pings
// would hear so (the second round's rule applies only to a report of the
// node's own term). A node takes itself as leader only of a term it won
// (node_won_term): a deposed leader told "leader = you" for a newer term
// would otherwise lead that term beside its real winner and hand out its
// keys again.
asio::awaitable<void> PingLoop::adopt_reported_leader(const PingRound& round, std::size_t count,
                                                      const CycleView& view, uint32_t old) {
  const double half = static_cast<double>(count) * 0.5;
  const auto& [named, report] = *round.leaders.begin();
  const auto [reported_state, reported_term] = report;
  const bool unjoined_follower = view.spare && view.leader && *view.leader == named;
  const bool leader_answered =
      unjoined_follower && reported_state == PingState::Leader && reported_term == view.term;
  // A node whose own election is won and being confirmed follows no leader
  // of that term or an older one (as the confirmation handler).
  const bool takes = (static_cast<double>(round.spare) <= half || leader_answered) &&
                     (!view.leader || unjoined_follower) && reported_term > view.won_term &&
                     (reported_state == PingState::Good || reported_state == PingState::Leader ||
                      named == view.own) &&
                     (reported_term > view.term ||
                      (reported_term == view.term && (old == 1 || view.spare || reported_state == PingState::Leader)));
  if (!takes) co_return;

  SharedPeer record;
  bool won = false;
  if (named != view.own) {
    auto peers = co_await h.peers_by_uuid->read();
    auto it = peers->find(named);
    if (it != peers->end()) record = it->second;
  } else {
    // Nor of a term whose file is broken: it stepped down from it.
    won = co_await node_won_term(h, reported_term) && !term_file_broken(h, reported_term);
    if (!won)
      h.log->warn("[p:{}] a peer names this node leader of term {}, which it did not win or cannot write: not taken",
                  cfg.cfg_prefix, reported_term);
  }
  if (!won && !record) co_return;
  if (named == view.own) {
    h.log->debug("[p:{}] node set ON after restart/refresh, AS leader: {} on term {}", cfg.cfg_prefix,
                 named.short_text(), reported_term);
  } else {
    h.log->debug("[p:{}] node set ON after restart/refresh, leader: {} on term {}", cfg.cfg_prefix,
                 named.short_text(), reported_term);
  }
  co_await take_reported_leader(named, reported_term, record, view);
}

asio::awaitable<void> PingLoop::take_reported_leader(const types::PeerUuid& named, uint64_t reported_term,
                                                     const SharedPeer& record, const CycleView& view) {
  auto node = co_await h.node_state->write();
  // The decision stands on the state read at the top of the round's end; a
  // confirmation or an election may have moved it on while the lock was
  // awaited (a confirmation of a newer term for another node, say). Taken
  // over anyway, the report would make this node leader of that newer term
  // beside its real winner. The next round decides on what holds then.
  const std::optional<types::PeerUuid> leader_now = co_await uuid_of(*node);
  const bool moved_on = node->term != view.term || leader_now != view.leader ||
                        (node->state.state.tag == PeerState::Spare) != view.spare;
  if (moved_on) {
    h.log->debug("[p:{}] the state moved on to term {} meanwhile: the report of term {} is not taken",
                 cfg.cfg_prefix, node->term, reported_term);
    co_return;
  }
  // max_term is the highest term known and never goes down; the sub-term
  // counter starts again only with a term new to this node.
  uint64_t known = h.max_term->load();
  while (known < reported_term && !h.max_term->compare_exchange_weak(known, reported_term)) {
  }
  if (reported_term > known) {
    h.subterm_counter->store(1);
  } else {
    uint32_t counter = h.subterm_counter->load();
    while (counter < 1 && !h.subterm_counter->compare_exchange_weak(counter, 1)) {
    }
  }
  if (reported_term > node->term) {
    node->since = Clock::now();
    node->term = reported_term;
    if (auto kept = co_await keep_vote(h, *node); !kept) h.log->error("[p:{}] {}", cfg.cfg_prefix, kept.error().text);
  }
  if (named == view.own) {
    node->leader = PeerId::own();
    node->state.state.tag = PeerState::Leader;
  } else {
    node->leader = PeerId::from_shared(record);
    node->state.state.tag = PeerState::Good;
    node->state.state.eligible = false;
  }
}

asio::awaitable<void> PingLoop::expire_old_vote() {
  uint64_t limit_ms = 0;
  {
    auto live = co_await h.cfg->read();
    limit_ms = 10ull * live->tcp_timeout();
  }
  // A candidate's vote for itself is its election's and ends with it.
  auto expired = [&](const NodeState& node) {
    return node.vote && node.vote->candidate != node.id &&
           Clock::now() - node.vote->time > std::chrono::milliseconds(limit_ms);
  };
  bool old_vote = false;
  {
    auto node = co_await h.node_state->read();
    old_vote = expired(*node);
  }
  if (old_vote) {
    auto node = co_await h.node_state->write();
    if (expired(*node)) node->vote.reset();
  }
}

// The node has run elections before, most peers are up or would vote (they
// answer Good or Leader), and still nobody leads. A peer restarted since the
// last leader is not up (it has joined no term since its start) and asks
// for no election of its own: were only the up ones counted, two of four
// nodes killed at once would leave the other two waiting for a majority
// that never comes.
//
// A node that has stood in no election since its start asks as well once
// most peers have answered without a leader for kLeaderlessRounds rounds in
// a row after its warm-up, if it has joined as a voter (Good): when every
// node was restarted while the cluster had no leader, one after the other
// and each past the warm-up of the one before, none saw a cold start and
// none has stood, and nobody would ever ask. It is the cold start's
// decision, taken late: no peer knows a leader to follow.
asio::awaitable<void> PingLoop::late_election(const PingRound& round, std::size_t count, const CycleView& view,
                                              uint32_t old) {
  const double half = static_cast<double>(count) * 0.5;
  const bool most_answer = static_cast<double>(round.up) > half || static_cast<double>(round.voters) > half;
  // A node that has stood before asks with most of the cluster, itself (up,
  // a voter) with the peers: counted over the peers alone, a three-node
  // cluster that lost its leader saw one of two peers, "not most", and a
  // first election lost to a split vote was never asked for again.
  const double cluster_half = (static_cast<double>(count) + 1.0) * 0.5;
  const bool most_of_cluster = static_cast<double>(round.up) + 1.0 > cluster_half ||
                               static_cast<double>(round.voters) + 1.0 > cluster_half;
  const bool warmed_up = whole_seconds(running()) > cfg.cold_start_sec;
  leaderless_rounds =
      (!view.leader && round.leaders.empty() && most_answer && warmed_up) ? leaderless_rounds + 1 : 0;
  const bool stood_before = run_counter(h)->load() != 0;
  if (view.leader || !((stood_before && most_of_cluster) ||
                       (!view.spare && leaderless_rounds > kLeaderlessRounds && most_answer)))
    co_return;
  const uint32_t n = static_cast<uint32_t>(count) + 1;
  bool go = true;
  if (n >= 2 && n > old) {
    const auto nanos = static_cast<uint64_t>(running().count()) % 1000000000ull;
    go = nanos % (static_cast<uint64_t>(old) + n) <= n / 2;
  }
  if (go) {
    const std::string prefix = co_await cfg_prefix(h);
    h.log->info("[p:{}] all pinged, but no cluster leader detected and set, then requesting election...", prefix);
    co_await request_election(false);
  }
}

asio::awaitable<void> ping_task(SmHandle h, Receiver<ConfigApplied> bound_rx) {
  PingLoop loop(std::move(h));
  {
    // Dropped once the settings are complete: the configuration listener's
    // later notices then find no receiver and are skipped, instead of
    // waiting for ever on a full channel that nobody reads any more.
    Receiver<ConfigApplied> rx = std::move(bound_rx);
    co_await loop.wait_for_config(rx);
  }
  for (;;) co_await loop.cycle_once();
}

}  // namespace qz::rmc
