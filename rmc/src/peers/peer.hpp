#pragma once
// Peer links, the calling side: how this node reaches its peers' "rg.Grpc"
// service.
//
//   PeerClientPool     the client channels opened to one peer (at most 127),
//                      reused while no caller holds them;
//   get_peer_client /  take a channel for one call / give its index back;
//   release_peer_client
//   call_peer          one call on a pooled channel: take, lock, call, give back;
//   send_peer_request  one PeerRequest to one peer, the answer as a
//                      CommonReply or a gRPC status;
//   send_checkout      "/rg.Grpc/checkout" to one peer;
//   cluster_reply      one request to every peer at once, decided by a
//                      ClusterCommit rule (ReplyCount);
//   fetch_peer_data    "/rg.Grpc/data" to one peer (SmServices::fetch_data).
//
// Life of one pooled channel (index i of a peer's pool):
//   1. opened by get_peer_client when no free index names a channel and
//      the pool holds fewer than 127 (those being opened counted); the
//      caller holds it (i is not queued). With 127 held, the caller waits,
//      within its time-out, for one to be given back;
//   2. the caller locks PooledChannel::mutex for its one call, unlocks, and
//      gives i back with release_peer_client: i joins the free queue;
//   3. a later get_peer_client takes i from the front of the queue and hands
//      the same channel out again (`reused` + 1). Should the channel still
//      be locked by a caller that has not given it back, it is handed out all
//      the same and the new caller waits on its mutex;
//   4. clear() (the ping loop, after a failed ping) empties the queue and the
//      list. Holders keep their channel until they drop it; an index they
//      give back later names a position of the new list, or none (then it is
//      dropped when it comes to the front of the queue).
//
// Time-outs are unsigned 16-bit millisecond counts, as the settings keep
// them. Everywhere one is used, as a connect time-out or as a call's
// deadline, 0 stands for 1000 ms (SmCfg::tcp_timeout): a call never goes out
// without a deadline, so no peer call can wait for ever.
//
// Locks: a peer record is read-locked only to copy out its pool, id and
// address, and never held across a connection attempt or a call. Inside a
// pool: the free queue (mutex), then the channel list (read-write); never
// both at once, except in clear(), which holds the queue while it empties
// the list. The per-channel mutex is held for the call alone.

#include <fmt/format.h>
#include <spdlog/logger.h>

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/async_lock.hpp"
#include "common/error.hpp"
#include "gen/messages.hpp"
#include "gen/rg.hpp"
#include "records/handle.hpp"
#include "records/messages.hpp"
#include "records/node.hpp"
#include "records/services.hpp"
#include "rpc/status.hpp"

namespace qz::rmc {

// The most channels one peer's pool holds (indices 0 to 126).
inline constexpr std::size_t kMaxPeerChannels = 127;

// A time-out setting as a time limit: 0 stands for 1000 ms (PL-1 in
// docs/design/peer-links.md: every peer call has a deadline).
inline std::chrono::milliseconds peer_time_limit(uint16_t timeout_ms) {
  return std::chrono::milliseconds(timeout_ms == 0 ? 1000 : timeout_ms);
}

// The deadline of a peer call made with `timeout_ms` (see peer_time_limit).
inline types::rpc::CallOptions peer_call_options(uint16_t timeout_ms) {
  return types::rpc::CallOptions{peer_time_limit(timeout_ms)};
}

// "http://<ip>:<port>"; an IPv6 address stands in square brackets.
std::string peer_endpoint(const boost::asio::ip::address& address, uint16_t port);

// ------------------------------------------------------------ the pool

// One channel of a pool. Shared by the pool and its current holders.
struct PooledChannel {
  PooledChannel(types::GrpcClient c, uint8_t i) : client(std::move(c)), index(i) {}

  AsyncMutex mutex;          // held by a caller for the duration of one call
  types::GrpcClient client;  // guarded by mutex
  const uint8_t index;       // position in the pool's list when it was opened
};
using PooledChannelRef = std::shared_ptr<PooledChannel>;

// What the pool needs to know of its peer; copied out of the peer record.
struct PeerTarget {
  std::string short_id;  // the peer's short id, for the pool's warning
  boost::asio::ip::address address{};
  uint16_t port = 0;
  std::string id{};  // the peer's id: whom its certificate must name (TLS)
  std::optional<types::rpc::TlsFiles> tls{};  // none: plaintext
};

// The client channels opened to one peer. Reached from PeerInfo::pool.
// Any number of tasks use one pool at once.
class PeerClientPool {
 public:
  PeerClientPool() = default;
  PeerClientPool(const PeerClientPool&) = delete;
  PeerClientPool& operator=(const PeerClientPool&) = delete;

  // A channel for one call (see get_peer_client).
  boost::asio::awaitable<Result<PooledChannelRef>> acquire(PeerTarget target, std::shared_ptr<spdlog::logger> log,
                                                           uint16_t timeout_ms);
  // Queues `index` at the back of the free queue; no check that it is valid
  // or already queued.
  boost::asio::awaitable<void> release(uint8_t index);
  // Empties the free queue and the list; the number of channels the list
  // held (as counted by `count`).
  boost::asio::awaitable<uint8_t> clear();

  // Times a free channel was handed out again; never reset.
  uint64_t reused() const { return reused_.load(); }
  // Channels in the list, as stored after the last addition or clear.
  uint8_t count() const { return count_.load(); }
  // A copy of the free queue, front first.
  boost::asio::awaitable<std::vector<uint8_t>> free_indices();

 private:
  // The front of the free queue, or null (a queue that is empty, or whose
  // front named a channel that is gone).
  boost::asio::awaitable<PooledChannelRef> take_free(const PeerTarget& target,
                                                    const std::shared_ptr<spdlog::logger>& log);
  // Returns once the free queue holds an index (it takes none). Waiters
  // queue in arrival order; cancellable at any point.
  boost::asio::awaitable<void> wait_for_free();

  AsyncMutex free_mutex_;
  std::deque<uint8_t> free_;  // guarded by free_mutex_
  std::atomic<std::size_t> free_size_{0};  // free_.size(), stored under free_mutex_
  AsyncMutex waiters_;        // held by the caller first in line for a free channel
  AsyncRwLock channels_lock_;
  std::vector<PooledChannelRef> channels_;  // guarded by channels_lock_; position = index
  std::atomic<std::size_t> opening_{0};     // connections being made; raised under channels_lock_
  std::atomic<uint64_t> reused_{0};
  std::atomic<uint8_t> count_{0};
};

// A new peer record holding `info`, with empty pools where it has none.
SharedPeer make_peer_record(PeerInfo info);

// Which pool of a peer: the calls of everything but the ping loop, or the
// ping loop's own.
enum class PoolKind { calls, pings };

// The pool of `peer`; an empty one is attached first when the record has
// none (write lock of the peer, briefly). Never null.
boost::asio::awaitable<std::shared_ptr<PeerClientPool>> peer_pool(SharedPeer peer, PoolKind kind = PoolKind::calls);

// A channel to `peer` for one call: a free channel of its pool when there is
// one, otherwise a new connection to peer_endpoint(address, port) made
// within `timeout_ms` (0: 1000 ms); when 127 channels are held already, the
// first one given back, waited for within `timeout_ms`. `log`, when set, receives the warning
// "Existing [{short id}] gRPC client reused[{reused}] error: operation would
// block" when the free channel handed out is still locked by a caller.
// Errors (texts):
//   "connecting endpoint {endpoint} with error {reason}"  the connection failed
//                                                         or timed out;
//   "too much connections to the: {ip}:{port}"            127 channels are held
//                                                         and none came back
//                                                         within `timeout_ms`.
// The caller locks the channel's mutex for the call, then unlocks and gives
// the index back with release_peer_client, whatever the call's outcome.
// No peer-record lock is held while connecting (PL-2 in
// docs/design/peer-links.md); a failure is the caller's (PL-3).
boost::asio::awaitable<Result<PooledChannelRef>> get_peer_client(SharedPeer peer, std::shared_ptr<spdlog::logger> log,
                                                                 uint16_t timeout_ms, PoolKind kind = PoolKind::calls);
boost::asio::awaitable<Result<PooledChannelRef>> get_peer_client(SharedPeer peer, uint16_t timeout_ms);

// Returns `index` to the free queue of the peer's pool of `kind`. Never fails.
boost::asio::awaitable<void> release_peer_client(SharedPeer peer, uint8_t index, PoolKind kind = PoolKind::calls);

// One call on a pooled channel to `peer`: takes a channel (connect time-out
// `timeout_ms`), locks it, awaits `call(client, options)` with the deadline
// peer_call_options(timeout_ms), unlocks, gives the index back (also when
// the call fails or throws), and yields the call's outcome. A channel that
// cannot be had is status 14 (unavailable) with the pool's text.
// `call` is a callable (types::GrpcClient&, rpc::CallOptions) ->
// awaitable<rpc::Outcome<R>>; build it into a named variable first (g++ 12
// and temporaries with captures in a co_await statement).
template <class R, class Call>
boost::asio::awaitable<types::rpc::Outcome<R>> call_peer(SharedPeer peer, uint16_t timeout_ms, Call call) {
  auto channel = co_await get_peer_client(peer, timeout_ms);
  if (!channel) co_return types::rpc::status(types::rpc::code::unavailable, std::move(channel.error().text));
  const uint8_t index = (*channel)->index;
  std::exception_ptr failure;
  types::rpc::Outcome<R> outcome = types::rpc::status(types::rpc::code::unknown, "");
  try {
    auto guard = co_await (*channel)->mutex.lock();
    outcome = co_await call((*channel)->client, peer_call_options(timeout_ms));
  } catch (...) {
    failure = std::current_exception();
  }
  channel->reset();
  co_await release_peer_client(peer, index);
  if (failure) std::rethrow_exception(failure);
  co_return outcome;
}

// ------------------------------------------------------ one peer, one call

// The answer of one peer: its CommonReply, or the call's status.
using PeerAnswer = types::rpc::Outcome<types::CommonReply>;

// Sends `request` to `peer` with the rpc of its kind (peer_request_method)
// on a pooled channel, deadline peer_call_options(timeout_ms):
//   Election, CompleteElection, Commit  the CommonReply as received;
//   Entity    a CommonReply with the ClusterReply's signed result widened to
//             64 bits (-1 gives 18446744073709551615), no base;
//   Checkout  send_checkout, unchanged;
//   Ping      the PingEventResponse goes to the request's channel (waiting
//             for room; dropped when its receiver is gone) and the answer is
//             a CommonReply with result 1, no base.
// A failure is the call's status unchanged; no channel is status 14 with
// the pool's text. The request, and with it a Ping's sending end, is dropped
// when this ends, on every path. Writes no log line; never retries.
boost::asio::awaitable<PeerAnswer> send_peer_request(PeerRequest request, SharedPeer peer, uint16_t timeout_ms);

// "/rg.Grpc/checkout" with `input` unchanged to `peer` on a pooled channel,
// deadline peer_call_options(timeout_ms): the peer's CommonReply, or the
// call's status ("Service was not ready: {}", code 2, for a channel that is
// not ready; code 14 with the pool's text when no channel can be had).
// Writes no log line; never retries.
boost::asio::awaitable<PeerAnswer> send_checkout(types::CheckoutInput input, SharedPeer peer, uint16_t timeout_ms);

// "/rg.Grpc/data" to `peer` on a pooled channel, connect time-out and
// deadline from `timeout_ms`. The form of SmServices::fetch_data.
boost::asio::awaitable<types::rpc::Outcome<types::WalDataResponse>> fetch_peer_data(SmHandle h, SharedPeer peer,
                                                                                    types::WalDataRequest request,
                                                                                    uint16_t timeout_ms);

// ------------------------------------------------------------ broadcast

// The outcome of one broadcast.
struct ReplyCount {
  uint64_t sum = 0;              // sum of the results of the ok answers
  uint64_t total = 0;            // peers asked
  uint64_t ok = 0;               // ok answers counted
  uint64_t errors = 0;           // failed answers counted
  std::set<std::string> failed;  // distinct status texts of the failed answers
  bool success = false;          // the rule was met

  friend bool operator==(const ReplyCount&, const ReplyCount&) = default;
};

// "ok" or "not_ok", ": ", ok, then " (" errors " error(s))" when errors is
// not 0, " / ", total, " (expected)", then ", " and each failure text.
// "ok: 2 (1 error(s)) / 3 (expected), peer is down".
std::string fmt_reply_count(const ReplyCount& r);

// The quorum test: Half when ok > total * 0.5 (single precision), All when
// ok >= total, Nodes(n) when ok >= n, Ignore always.
bool quorum_met(const types::ClusterCommit& rule, uint64_t ok, uint64_t total);

// How a broadcast reaches one peer; send_peer_request in the server, a fake
// network in tests.
using PeerSend = std::function<boost::asio::awaitable<PeerAnswer>(PeerRequest, SharedPeer, uint16_t)>;

// Sends `request` to every peer at once, each in a task of its own with its
// own copy, and counts the answers until `rule` is met or every peer has
// answered. Election and CompleteElection first:
//   - go to the leader alone when the node's leader cell names another node
//     (the record is copied out and node_state released before the call); a
//     failed answer ends the broadcast: sum 0, total 1, ok 0, errors 1, its
//     text in `failed`, no success. A lost candidate's let-go (a
//     CompleteElection with `commit` clear) goes to every peer at once:
//     held back by a leader that does not answer, its voters would keep
//     their votes for a round that is over and refuse every other
//     candidate.
// With exactly one peer an election is decided by that peer's answer like
// any other broadcast: a two-node cluster with one node down elects nobody.
// The counting may finish before the last answer; later answers are dropped,
// and their tasks end as soon as they have them (they never wait on the
// finished counter). The call returns after every peer's task has ended, so
// it lasts as long as the slowest call (bounded by its deadline), except for
// Election and CompleteElection, which return once the counting is done (a
// candidate that holds the votes it needs is not kept waiting for a silent
// peer while a rival takes its vote away). Their counting is also done as
// soon as the rule can no longer be met, whatever the answers still to
// come: a lost candidate lets its voters go at once instead of holding them
// until a silent peer's time-out (the next candidate would find them all
// "already voted"). For
// Election and CompleteElection the "elec" verbose switch adds debug lines.
// Never fails; a task that fails is logged "[s:{prefix}] {what}". Keeps
// PL-1 (docs/design/peer-links.md) and its part of EL-3
// (docs/design/elections.md).
boost::asio::awaitable<ReplyCount> cluster_reply(SmHandle h, PeerRequest request, types::ClusterCommit rule,
                                                 uint16_t timeout_ms);
// The same over `send`.
boost::asio::awaitable<ReplyCount> cluster_reply_via(PeerSend send, SmHandle h, PeerRequest request,
                                                     types::ClusterCommit rule, uint16_t timeout_ms);

// --------------------------------------------------------------- services

// Fills SmServices::fetch_data (fetch_peer_data) and
// SmServices::prepare_for_upgrade (peers/term_versions.hpp).
void add_peer_services(SmServices& services);

}  // namespace qz::rmc

// "{}" of a ReplyCount writes fmt_reply_count.
template <>
struct fmt::formatter<qz::rmc::ReplyCount> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const qz::rmc::ReplyCount& r, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(qz::rmc::fmt_reply_count(r), ctx);
  }
};
