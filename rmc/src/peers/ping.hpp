#pragma once
// The node's heartbeat: the ping handler (the body of "/rg.Grpc/ping") and
// the ping loop, one task per node that pings every peer in turn, keeps the
// peers' statistics and states, and moves the node's own state.
//
// What a ping carries both ways: the sender's leader, term, per-term
// versions (TERM_TABLE), log count and own Ps, and its base (version 1, a
// caller index, the sender's id). The reply adds the callee's state as a
// PingState and its `up` flag.
//
// The loop, cycle after cycle:
//   1. waits until the live settings are complete (uuid, host, port and
//      min_cluster_size set) and the peer listener is bound; then takes a
//      private copy of the settings (prefix, ping_err_cnt_off,
//      cold_start_sec, verbose switches, min_cluster_size, tick);
//   2. pings the peers one after the other (peer index i is the callee's
//      caller_idx), each call with the deadline tcp_timeout_ms (0: 1000 ms),
//      read from the live settings at the start of every cycle;
//   3. on a reply: counts it (good, spare, up), notes the leader it names,
//      updates this node's and the peer's statistics, leaves Off for Spare
//      after the first good reply, and reacts to a reported collision;
//      on a failure: counts it against the peer (`cerr`), switches the peer
//      off (Na, its channels cleared) once its failures exceed
//      ping_err_cnt_off, and declares a leader lost after its third
//      consecutive failure outside the cold-start window. A peer that cannot
//      be reached at all (no channel) counts as a failed ping too;
//   4. after the round: a leader whose log file of its term is broken
//      stepping down and asking for a new term, the cold start (Spare ->
//      Good, elections until a leader is known), a node that has not
//      joined becoming a voter,
//      the adoption of the leader the cluster reports, the expiry of an old
//      vote, the catch-up request, the catch-up watch (data missed while
//      running, catch_up.hpp) and the late election request;
//   5. sleeps ping_tick_sleep_ms (3 s when no peer is configured).
// Election and catch-up requests go to the term task's channel and are
// not waited for.
//
// Locks: each record is locked briefly, one at a time, and never across a
// call to a peer (only the pooled channel's own mutex is held for the call).
// Where two are held, the node's own state comes first (handle.hpp): the
// failure step decides under the peer's lock, releases it, and only then
// takes node_state.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "common/channel.hpp"
#include "gen/messages.hpp"
#include "records/cluster_records.hpp"
#include "records/handle.hpp"
#include "records/services.hpp"
#include "rpc/status.hpp"

namespace qz::rmc {

// The message of the bound channel (capacity 1): the configuration listener
// has applied one configuration.
struct ConfigApplied {};

// The body of "/rg.Grpc/ping". Records what the caller reports about itself
// in its peer record: its Ps (when the request carries one) and a state,
// Leader when it claims to lead and this node knows no leader or the same
// one, Collision when it claims to lead and this node follows another node
// (itself included), Good otherwise, except that a Spare record stays Spare
// (the caller said so in its last answer to this node's ping; its next Good
// answer lifts it). Answers this node's view: state (ping_state_of; Spare
// instead of Good while its log cannot be written or it is catching up),
// leader, term, TERM_TABLE, log count, own Ps, up flag and a base with this
// node's id and the caller's caller_idx.
// Status 3: "invalid PingEventRequest" (no base), "no peer in request"
// (base without peer), "no peer" (caller not configured here); nothing is
// changed then. Keeps PH-1 (docs/design/peer-health.md).
boost::asio::awaitable<types::rpc::Outcome<types::PingEventResponse>> do_handle_ping(SmHandle h,
                                                                                     types::PingEventRequest request);

// The ping task: runs the loop on `bound_rx` (the configuration listener's
// notices) for the life of the state machine. It never returns; it ends
// when its runtime drops it or when it is cancelled.
boost::asio::awaitable<void> ping_task(SmHandle h, Receiver<ConfigApplied> bound_rx);

// The counts of one cycle.
struct PingRound {
  uint64_t good = 0;   // replies with a known state other than Na
  uint64_t spare = 0;  // Spare, or Good without leader from a node up for at most cold_start_sec
  uint64_t up = 0;     // replies with `up` set
  uint64_t voters = 0; // replies in state Good or Leader: nodes that vote
  // Reported leader -> (state, term) of the report kept: the leader's own
  // report wins over the others', otherwise the first one stays.
  std::map<types::PeerUuid, std::pair<types::PingState, uint64_t>> leaders;
  // The highest-ranked version each term has at a peer that answered
  // (terms_behind), for the catch-up watch.
  TermVersions versions;
  // The peers counted in `spare`.
  std::set<types::PeerUuid> spare_peers;
};

// The loop's state and steps. ping_task runs it; tests drive the steps.
// Keeps PH-1 to PH-4 (docs/design/peer-health.md) and its part of EL-1 and
// EL-3 (docs/design/elections.md).
class PingLoop {
 public:
  explicit PingLoop(SmHandle h);

  // Waits for a complete configuration and a bound listener, then takes the
  // private copy of the settings. When the bound channel closes first, logs
  // the error and goes on with the settings' defaults.
  boost::asio::awaitable<void> wait_for_config(Receiver<ConfigApplied>& bound_rx);
  // One cycle, its closing sleep included.
  boost::asio::awaitable<void> cycle_once();

  // The steps of one peer's ping (see the file comment).
  boost::asio::awaitable<void> ping_peer(std::size_t index, std::size_t count, uint16_t timeout_ms, PingRound& round);
  boost::asio::awaitable<void> on_reply(const SharedPeer& peer, const types::PingEventResponse& reply,
                                        std::chrono::nanoseconds rtt, PingRound& round);
  boost::asio::awaitable<void> on_failure(const SharedPeer& peer, const std::string& message, uint16_t deadline_ms);
  boost::asio::awaitable<void> after_cycle(const PingRound& round, std::size_t count, bool cold_start);
  // Notes the round's Spare answers; whether this is a cold start (every
  // peer has answered Spare, within the warm-up).
  bool note_spare_answers(const PingRound& round, std::size_t count);

  // How long the loop has been running.
  std::chrono::nanoseconds running() const { return Clock::now() - start; }

  SmHandle h;
  SmCfg cfg{};                       // the private copy
  Clock::time_point start = Clock::now();
  uint32_t cycle = 0;
  // Every peer has answered as starting (Spare) since the loop began, not
  // necessarily in one round: on a busy machine some ping of every round
  // can come back late, and a cold start that waited for one round without
  // a late ping would never be seen.
  bool all_pinged = false;
  std::set<types::PeerUuid> pinged_spare;
  bool cold_started = false;  // a cold start was seen within the warm-up
  // Rounds in a row, after the warm-up, in which most peers answered and
  // neither they nor this node knew a leader (the late election).
  uint32_t leaderless_rounds = 0;
  static constexpr uint32_t kLeaderlessRounds = 3;
  CatchUpWatch watch;  // sub-terms missed while running (SmServices::watch_catch_up)
  // Since when the leader this node follows has answered as not leading the
  // node's term (that leader and that term); unset while it leads it.
  struct Astray {
    types::PeerUuid leader;
    uint64_t term = 0;
    Clock::time_point since;
  };
  std::optional<Astray> leader_astray;

 private:
  boost::asio::awaitable<types::PingEventRequest> build_request(uint32_t caller_idx);
  boost::asio::awaitable<void> request_election(bool catch_up);
  boost::asio::awaitable<void> judge_own_leader(const SharedPeer& peer, const types::PingEventResponse& reply);
  // A leader whose log file of its term is broken steps down and asks for
  // a new term.
  boost::asio::awaitable<void> leave_broken_term();

  // The steps of on_reply.
  boost::asio::awaitable<void> count_reply(const SharedPeer& peer, const types::PingEventResponse& reply,
                                           types::PingState s, PingRound& round);
  // A leader that hears of a newer term `peer_term` steps down.
  boost::asio::awaitable<void> leave_older_term(uint64_t peer_term);
  boost::asio::awaitable<void> note_answer(const SharedPeer& peer, const types::PingEventResponse& reply,
                                           types::PingState s, std::chrono::nanoseconds rtt, bool was_off,
                                           PingRound& round);
  boost::asio::awaitable<void> on_collision(const SharedPeer& peer);

  // The steps of after_cycle. The node's own state as read once at the top
  // of the round's end; later steps decide on it and check it again under
  // the write lock where they change the state.
  struct CycleView {
    uint64_t term = 0;
    std::optional<types::PeerUuid> leader;
    types::PeerUuid own;
    bool spare = false;
    uint64_t won_term = 0;  // the term of this node's own election, won and being confirmed
  };
  boost::asio::awaitable<void> join_cold_start(const PingRound& round, std::size_t count, bool cold_start);
  boost::asio::awaitable<CycleView> read_cycle_view();
  boost::asio::awaitable<void> join_fresh_start(const PingRound& round, std::size_t count, const CycleView& view);
  boost::asio::awaitable<void> adopt_reported_leader(const PingRound& round, std::size_t count, const CycleView& view,
                                                     uint32_t old);
  boost::asio::awaitable<void> take_reported_leader(const types::PeerUuid& named, uint64_t reported_term,
                                                    const SharedPeer& record, const CycleView& view);
  boost::asio::awaitable<void> expire_old_vote();
  boost::asio::awaitable<void> late_election(const PingRound& round, std::size_t count, const CycleView& view,
                                             uint32_t old);
};

// The `ps` of a peer after one good reply: `old` updated with the round trip
// `rtt`, the loop's running time `up` and this host's load figure (none:
// `load` keeps its old value). `ping` is smoothed (0.3 old + 0.7 new, in
// units of 0.1 ms), `uptm` is min(up, 65535) seconds, `cerr` 0, `rank`
// ping * f + e with f = ln(load + e) / ln(uptm + e) (1 when load equals
// uptm), at most 65535. Single precision throughout; negative values clamp
// to 0, large ones to the field's top, fractions are dropped.
types::Ps updated_ps(types::Ps old, std::chrono::nanoseconds rtt, std::chrono::nanoseconds up,
                     std::optional<float> load);

// This host's load figure: one-minute load average x MemFree / MemTotal x
// 100, at most 1000; none when either figure cannot be read.
std::optional<float> host_load();

}  // namespace qz::rmc
