#include "peers/peer.hpp"

#include <fmt/format.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <utility>
#include <variant>

#include "common/channel.hpp"
#include "common/reply.hpp"
#include "common/spawn.hpp"
#include "common/timeout.hpp"
#include "peers/term_versions.hpp"
#include "records/accessors.hpp"

namespace qz::rmc {

namespace asio = boost::asio;
namespace rpc = types::rpc;

std::string peer_endpoint(const asio::ip::address& address, uint16_t port) {
  if (address.is_v6()) return fmt::format("http://[{}]:{}", address.to_string(), port);
  return fmt::format("http://{}:{}", address.to_string(), port);
}

// ------------------------------------------------------------ the pool

asio::awaitable<PooledChannelRef> PeerClientPool::take_free(const PeerTarget& target,
                                                          const std::shared_ptr<spdlog::logger>& log) {
  std::optional<uint8_t> index;
  {
    auto guard = co_await free_mutex_.lock();
    if (!free_.empty()) {
      index = free_.front();
      free_.pop_front();
      free_size_.store(free_.size());
    }
  }
  if (!index) co_return nullptr;
  PooledChannelRef found;
  {
    auto guard = co_await channels_lock_.read();
    if (*index < channels_.size()) {
      reused_.fetch_add(1);
      found = channels_[*index];
    }
  }
  if (found) {
    if (auto probe = found->mutex.try_lock()) {
      probe->unlock();
    } else if (log) {
      log->warn("Existing [{}] gRPC client reused[{}] error: {}", target.short_id, reused_.load(),
                "operation would block");
    }
  }
  co_return found;
}

asio::awaitable<void> PeerClientPool::wait_for_free() {
  // The first in line watches the free queue; the others queue behind it.
  auto first_in_line = co_await waiters_.lock();
  asio::steady_timer tick(co_await asio::this_coro::executor);
  while (free_size_.load() == 0) {
    tick.expires_after(std::chrono::milliseconds(2));
    co_await tick.async_wait(asio::use_awaitable);
  }
}

asio::awaitable<Result<PooledChannelRef>> PeerClientPool::acquire(PeerTarget target,
                                                                  std::shared_ptr<spdlog::logger> log,
                                                                  uint16_t timeout_ms) {
  const auto limit = peer_time_limit(timeout_ms);
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // A free index may name a channel that is gone (cleared): then look again.
    bool had_free = free_size_.load() != 0;
    if (PooledChannelRef found = co_await take_free(target, log)) co_return found;
    if (had_free) continue;

    bool room = false;
    {
      auto guard = co_await channels_lock_.write();
      if (channels_.size() + opening_.load() < kMaxPeerChannels) {
        ++opening_;
        room = true;
      }
    }
    if (room) break;

    // Every channel is held: wait, within the time limit, for one to come back.
    const auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero() || !co_await with_timeout(wait_for_free(), left))
      co_return fail(fmt::format("too much connections to the: {}:{}", target.address.to_string(), target.port));
  }

  // A place is held for the new channel (opening_) while it connects, and
  // given up on every path, a cancelled caller's included.
  struct Opening {
    std::atomic<std::size_t>& count;
    ~Opening() { --count; }
  };
  std::optional<types::GrpcClient> connected;
  std::string endpoint = peer_endpoint(target.address, target.port);
  {
    Opening opening{opening_};
    auto client = co_await types::GrpcClient::connect(endpoint, limit, target.tls, target.id);
    if (!client) co_return fail(fmt::format("connecting endpoint {} with error {}", endpoint, client.error().text));
    connected.emplace(std::move(*client));
  }
  auto guard = co_await channels_lock_.write();
  if (channels_.size() >= kMaxPeerChannels) {
    // Only when a clear and new callers overtook this one: the limit holds.
    guard.unlock();
    co_return fail(fmt::format("too much connections to the: {}:{}", target.address.to_string(), target.port));
  }
  auto client = std::move(connected);
  auto made = std::make_shared<PooledChannel>(std::move(*client), static_cast<uint8_t>(channels_.size()));
  channels_.push_back(made);
  count_.store(static_cast<uint8_t>(channels_.size()));
  co_return made;
}

asio::awaitable<void> PeerClientPool::release(uint8_t index) {
  auto guard = co_await free_mutex_.lock();
  free_.push_back(index);
  free_size_.store(free_.size());
}

asio::awaitable<uint8_t> PeerClientPool::clear() {
  std::vector<PooledChannelRef> dropped;
  auto free_guard = co_await free_mutex_.lock();
  free_.clear();
  free_size_.store(0);
  {
    auto guard = co_await channels_lock_.write();
    dropped.swap(channels_);
  }
  uint8_t held = count_.exchange(0);
  free_guard.unlock();
  co_return held;  // `dropped` goes here, outside both locks
}

asio::awaitable<std::vector<uint8_t>> PeerClientPool::free_indices() {
  auto guard = co_await free_mutex_.lock();
  co_return std::vector<uint8_t>(free_.begin(), free_.end());
}

SharedPeer make_peer_record(PeerInfo info) {
  if (!info.pool) info.pool = std::make_shared<PeerClientPool>();
  if (!info.ping_pool) info.ping_pool = std::make_shared<PeerClientPool>();
  return std::make_shared<Locked<PeerInfo>>(std::move(info));
}

namespace {

std::shared_ptr<PeerClientPool>& pool_slot(PeerInfo& info, PoolKind kind) {
  return kind == PoolKind::pings ? info.ping_pool : info.pool;
}

}  // namespace

asio::awaitable<std::shared_ptr<PeerClientPool>> peer_pool(SharedPeer peer, PoolKind kind) {
  {
    auto r = co_await peer->read();
    auto pool = kind == PoolKind::pings ? r->ping_pool : r->pool;
    if (pool) co_return pool;
  }
  auto w = co_await peer->write();
  auto& slot = pool_slot(*w, kind);
  if (!slot) slot = std::make_shared<PeerClientPool>();
  co_return slot;
}

namespace {

// The pool of `peer` and what it needs of the record, copied under the
// record's read lock (released before any connection attempt).
asio::awaitable<std::pair<std::shared_ptr<PeerClientPool>, PeerTarget>> pool_and_target(SharedPeer peer,
                                                                                         PoolKind kind) {
  std::shared_ptr<PeerClientPool> pool;
  PeerTarget target;
  {
    auto r = co_await peer->read();
    pool = kind == PoolKind::pings ? r->ping_pool : r->pool;
    target.short_id = r->uuid.short_text();
    target.address = r->address;
    target.port = r->port;
    target.id = r->uuid.fmt();
    target.tls = r->tls;
  }
  if (!pool) pool = co_await peer_pool(peer, kind);
  co_return std::make_pair(std::move(pool), std::move(target));
}

}  // namespace

asio::awaitable<Result<PooledChannelRef>> get_peer_client(SharedPeer peer, std::shared_ptr<spdlog::logger> log,
                                                          uint16_t timeout_ms, PoolKind kind) {
  auto [pool, target] = co_await pool_and_target(std::move(peer), kind);
  co_return co_await pool->acquire(std::move(target), std::move(log), timeout_ms);
}

asio::awaitable<Result<PooledChannelRef>> get_peer_client(SharedPeer peer, uint16_t timeout_ms) {
  co_return co_await get_peer_client(std::move(peer), nullptr, timeout_ms);
}

asio::awaitable<void> release_peer_client(SharedPeer peer, uint8_t index, PoolKind kind) {
  auto pool = co_await peer_pool(std::move(peer), kind);
  co_await pool->release(index);
}

// ------------------------------------------------------ one peer, one call

asio::awaitable<PeerAnswer> send_checkout(types::CheckoutInput input, SharedPeer peer, uint16_t timeout_ms) {
  auto call = [&input](types::GrpcClient& client, rpc::CallOptions options) { return client.checkout(input, options); };
  co_return co_await call_peer<types::CommonReply>(std::move(peer), timeout_ms, call);
}

asio::awaitable<rpc::Outcome<types::WalDataResponse>> fetch_peer_data(SmHandle, SharedPeer peer,
                                                                      types::WalDataRequest request,
                                                                      uint16_t timeout_ms) {
  auto call = [&request](types::GrpcClient& client, rpc::CallOptions options) { return client.data(request, options); };
  co_return co_await call_peer<types::WalDataResponse>(std::move(peer), timeout_ms, call);
}

asio::awaitable<PeerAnswer> send_peer_request(PeerRequest request, SharedPeer peer, uint16_t timeout_ms) {
  auto& r = request.request;
  if (auto* checkout = std::get_if<PeerRequest::Checkout>(&r)) {
    co_return co_await send_checkout(std::move(checkout->input), std::move(peer), timeout_ms);
  }
  if (auto* e = std::get_if<PeerRequest::Election>(&r)) {
    auto call = [e](types::GrpcClient& c, rpc::CallOptions o) { return c.election(e->request, o); };
    co_return co_await call_peer<types::CommonReply>(std::move(peer), timeout_ms, call);
  }
  if (auto* e = std::get_if<PeerRequest::CompleteElection>(&r)) {
    auto call = [e](types::GrpcClient& c, rpc::CallOptions o) { return c.confirm(e->request, o); };
    co_return co_await call_peer<types::CommonReply>(std::move(peer), timeout_ms, call);
  }
  if (auto* c = std::get_if<PeerRequest::Commit>(&r)) {
    auto call = [c](types::GrpcClient& cl, rpc::CallOptions o) { return cl.complete(c->complete, o); };
    co_return co_await call_peer<types::CommonReply>(std::move(peer), timeout_ms, call);
  }
  if (auto* e = std::get_if<PeerRequest::Entity>(&r)) {
    auto call = [e](types::GrpcClient& c, rpc::CallOptions o) { return c.modify(e->input, o); };
    auto reply = co_await call_peer<types::ClusterReply>(std::move(peer), timeout_ms, call);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    types::CommonReply widened;
    widened.result = static_cast<uint64_t>(static_cast<int64_t>(reply->result));
    co_return widened;
  }
  auto& ping = std::get<PeerRequest::Ping>(r);
  auto call = [&ping](types::GrpcClient& c, rpc::CallOptions o) { return c.ping(ping.request, o); };
  auto reply = co_await call_peer<types::PingEventResponse>(std::move(peer), timeout_ms, call);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (ping.responses) {
    // A receiver that is gone already is no failure of this call.
    auto sent = co_await ping.responses.send(std::move(*reply));
    (void)sent;
  }
  types::CommonReply one;
  one.result = 1;
  co_return one;
}

// ------------------------------------------------------------ broadcast

std::string fmt_reply_count(const ReplyCount& r) {
  std::string out = fmt::format("{}: {}", r.success ? "ok" : "not_ok", r.ok);
  if (r.errors != 0) out += fmt::format(" ({} error(s))", r.errors);
  out += fmt::format(" / {} (expected)", r.total);
  for (const auto& text : r.failed) {
    out += ", ";
    out += text;
  }
  return out;
}

bool quorum_met(const types::ClusterCommit& rule, uint64_t ok, uint64_t total) {
  switch (rule.kind()) {
    case types::ClusterCommit::Half:
      return static_cast<float>(ok) > static_cast<float>(total) * 0.5f;
    case types::ClusterCommit::All:
      return ok >= total;
    case types::ClusterCommit::Nodes:
      return ok >= std::get<types::ClusterCommitNodes>(rule.value).at_least;
    case types::ClusterCommit::Ignore:
      return true;
  }
  return false;
}

namespace {

bool is_election(const PeerRequest& r) {
  return std::holds_alternative<PeerRequest::Election>(r.request) ||
         std::holds_alternative<PeerRequest::CompleteElection>(r.request);
}

// One peer's run of a broadcast. `joined` is dropped when the task ends, so
// the broadcast sees every task end when the last sender of its join channel
// is gone.
asio::awaitable<void> peer_request_task(PeerSend send, Sender<PeerAnswer> replies, PeerRequest request, SharedPeer peer,
                                        uint16_t timeout_ms, [[maybe_unused]] Sender<std::monostate> joined,
                                        std::string prefix, std::shared_ptr<spdlog::logger> log) {
  // Every task answers, whatever happens to its call: the collector counts
  // one answer per peer and would otherwise wait for ever.
  std::optional<PeerAnswer> answer;
  try {
    answer = co_await send(std::move(request), std::move(peer), timeout_ms);
  } catch (const std::exception& e) {
    if (log) log->error("[s:{}] {}", prefix, e.what());
    answer = rpc::status(rpc::code::unknown, e.what());
  } catch (...) {
    if (log) log->error("[s:{}] {}", prefix, "unknown failure");
    answer = rpc::status(rpc::code::unknown, "unknown failure");
  }
  // Fails when the collector has finished: the answer is dropped.
  auto sent = co_await replies.send(std::move(*answer));
  (void)sent;
}

struct Collected {
  uint64_t sum = 0;
  uint64_t ok = 0;
  uint64_t errors = 0;
  std::set<std::string> failed;
};

// Counts answers until the rule is met or every peer has answered (with
// `until_decided`, also once the rule can no longer be met, were every
// answer still to come an ok), then drops the receiving end (senders still
// waiting fail at once) and hands the counts over on `done`.
asio::awaitable<void> collect_replies(Receiver<PeerAnswer> replies, uint64_t total, types::ClusterCommit rule,
                                      bool until_decided, bool verbose, std::string prefix,
                                      std::shared_ptr<spdlog::logger> log, ReplySender<Collected> done) {
  Collected c;
  uint64_t received = 0;
  for (;;) {
    bool met = quorum_met(rule, c.ok, total);
    const bool lost = until_decided && !quorum_met(rule, c.ok + (total - received), total);
    if (met || lost || received >= total) {
      if (verbose && log) {
        log->debug("{} cluster_received_precheck_complete{}: {} / {} ", prefix, met ? " (as done)" : "", c.ok, total);
      }
      break;
    }
    std::optional<PeerAnswer> answer = co_await replies.recv();
    if (!answer) break;  // no sender left; cannot happen while the broadcast runs
    ++received;
    if (*answer) {
      if (verbose && log) log->debug("{} clusters node received:  ok,", prefix);
      c.sum += (*answer)->result;
      ++c.ok;
    } else {
      ++c.errors;
      c.failed.insert(answer->error().text);
    }
  }
  { Receiver<PeerAnswer> finished = std::move(replies); }
  auto sent = done.send(std::move(c));
  (void)sent;
}

// Step 1 of a broadcast: an election's request goes to the leader this
// node follows first; its refusal is the broadcast's answer (nothing when
// it agrees, or when there is nobody to ask). The leader's record is copied
// out; node_state is not held across the call. A lost candidate's let-go
// skips it: it only frees the votes its voters hold for it, and a leader
// that does not answer (or has just been followed in the meantime) must
// not keep them tied to a round that is over.
asio::awaitable<std::optional<ReplyCount>> leader_precheck(const PeerSend& send, SmHandle& h,
                                                           const PeerRequest& request, uint16_t timeout_ms) {
  const auto* confirm = std::get_if<PeerRequest::CompleteElection>(&request.request);
  const bool let_go = confirm && !confirm->request.commit;
  if (!is_election(request) || let_go) co_return std::nullopt;
  SharedPeer leader;
  {
    auto st = co_await h.node_state->read();
    if (st->leader.is_shared()) leader = st->leader.shared();
  }
  if (!leader) co_return std::nullopt;
  PeerRequest copy = request;
  PeerAnswer answer = co_await send(std::move(copy), std::move(leader), timeout_ms);
  if (answer) co_return std::nullopt;
  ReplyCount refused;
  refused.total = 1;
  refused.errors = 1;
  refused.failed.insert(answer.error().text);
  co_return refused;
}

// Step 8 of a broadcast: the counts of `total` peers and whether `rule` is
// met (nothing collected counts as no answer).
ReplyCount reply_count_of(std::optional<Collected> collected, uint64_t total, types::ClusterCommit rule) {
  ReplyCount out;
  out.total = total;
  if (collected) {
    out.sum = collected->sum;
    out.ok = collected->ok;
    out.errors = collected->errors;
    out.failed = std::move(collected->failed);
  }
  out.success = quorum_met(rule, out.ok, total);
  return out;
}

}  // namespace

asio::awaitable<ReplyCount> cluster_reply(SmHandle h, PeerRequest request, types::ClusterCommit rule,
                                          uint16_t timeout_ms) {
  PeerSend send = send_peer_request;
  co_return co_await cluster_reply_via(std::move(send), std::move(h), std::move(request), rule, timeout_ms);
}

asio::awaitable<ReplyCount> cluster_reply_via(PeerSend send, SmHandle h, PeerRequest request, types::ClusterCommit rule,
                                              uint16_t timeout_ms) {
  const bool election = is_election(request);

  // 1. Leader pre-check.
  if (auto refused = co_await leader_precheck(send, h, request, timeout_ms)) co_return std::move(*refused);

  // 2. Prefix and verbose switch.
  bool verbose = false;
  std::string node_prefix;
  {
    auto cfg = co_await h.cfg->read();
    node_prefix = cfg->cfg_prefix;
    verbose = election && cfg->verbose_vo.get(VerboseCfg::elec);
  }
  std::string prefix = fmt::format("[s.{}] {}", node_prefix, fmt_peer_request(request));

  // 3., 4. The reply channel and one task per peer.
  auto reply_channel_ends = make_channel<PeerAnswer>(10);
  Sender<PeerAnswer> replies = std::move(reply_channel_ends.sender);
  std::vector<SharedPeer> peers;
  {
    auto list = co_await h.peers->read();
    peers = *list;
  }
  const uint64_t total = peers.size();
  auto executor = co_await asio::this_coro::executor;
  auto join = make_channel<std::monostate>(1);
  for (auto& peer : peers) {
    qz::spawn(executor, peer_request_task(send, replies, request, peer, timeout_ms, join.sender, prefix, h.log));
  }
  { Sender<std::monostate> mine = std::move(join.sender); }
  // Only the peer tasks send answers: should every one of them end without
  // one, the collector sees the channel closed instead of waiting.
  { Sender<PeerAnswer> mine = std::move(replies); }

  // 5. The collector.
  auto [done_tx, done_rx] = reply_channel<Collected>();
  qz::spawn(executor, collect_replies(std::move(reply_channel_ends.receiver), total, rule, election, verbose, prefix,
                                      h.log, std::move(done_tx)));

  // 6. Every peer task ends (each drops its join sender). An election's
  // round does not wait for them: a candidate that holds the votes it needs
  // acts on them at once; while it waited for a silent peer's time-out a
  // rival could stand for a newer term and take its vote away. The tasks
  // still running end on their own, their answers dropped.
  if (!election) {
    for (;;) {
      std::optional<std::monostate> running = co_await join.receiver.recv();
      if (!running) break;
    }
  }

  // 7. The collector's counts.
  std::optional<Collected> collected = co_await done_rx.recv();
  if (verbose && h.log) h.log->debug("{} cluster_reply: with wait reply from leader and get ok", prefix);

  // 8. The count and whether the rule is met.
  co_return reply_count_of(std::move(collected), total, rule);
}

// --------------------------------------------------------------- services

void add_peer_services(SmServices& services) {
  services.fetch_data = fetch_peer_data;
  services.prepare_for_upgrade = prepare_for_upgrade;
}

}  // namespace qz::rmc
