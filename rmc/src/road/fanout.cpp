/*
 * Carries a finished transaction from its origin to the peers: the committed changes go to those
 * that took no part, a rollback notice goes to every listed peer. On the commit side apply_task
 * drives cluster_apply, which gathers the changes, spawns one apply_to_peer per recipient and
 * counts the answers that come back over a channel. That result, together with whether the party
 * committed, decides if the sub-term is logged NodesCommited, or goes on to
 * log_committed_everywhere and then to its check-out, at once or after a cool-down.
 * announce_rollback fans out the same way, but its answers are only counted and logged.
 */
#include "road/fanout.hpp"

#include <chrono>
#include <set>
#include <string>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/spawn.hpp"
#include "peers/peer.hpp"
#include "records/accessors.hpp"
#include "records/term_post.hpp"
#include "road/cooldown.hpp"
#include "road/store.hpp"
#include "road/decision.hpp"
#include "road/rule.hpp"
#include "wal/wal_api.hpp"

namespace qz::rmc {

namespace {

using types::rpc::Outcome;
using Answer = Outcome<types::CommonReply>;

// The committed row changes of the key's sub-term, in version order.
boost::asio::awaitable<std::vector<types::DbInputEntity>> committed_changes(const SmHandle& h,
                                                                           const types::EntityKey& key,
                                                                           const std::string& prefix) {
  // An empty result stands for every failure here, after an error line in the log; cluster_apply
  // takes it as nothing to send and returns false.
  auto wal = h.wal_files->get(key.term);
  if (!wal) {
    h.log->error("[{}] cluster_apply no term data to send {}", prefix, key.fmt());
    co_return std::vector<types::DbInputEntity>{};
  }
  // The registry is preferred whenever it has the sub-term; subterm_changes, which can reach the
  // file, is asked only when it has no entry at all.
  if (auto versions = wal->cached_versions(key.subterm)) {
    std::vector<types::DbInputEntity> changes;
    for (const auto& [version, entry] : *versions) {
      if (!entry || !entry->entity) {
        h.log->error("[{}] cluster_apply no data version send {}-{}", prefix, key.fmt(), version);
        continue;
      }
      changes.push_back(*entry->entity);
    }
    co_return changes;
  }
  auto changes = co_await subterm_changes(h, std::move(wal), key.subterm);
  if (!changes) {
    h.log->error("[{}] cluster_apply no data to send {}: {}", prefix, key.fmt(), changes.error().text);
    co_return std::vector<types::DbInputEntity>{};
  }
  co_return std::move(*changes);
}

}  // namespace

// Tries three sources in order: the registry, the changes held for a cool-down, then the log file.
// Only the last reads the store and can fail. `h` is taken by reference, so the caller must keep
// it alive until the result is awaited.
boost::asio::awaitable<Result<std::vector<types::DbInputEntity>>> subterm_changes(const SmHandle& h,
                                                                                 std::shared_ptr<WalFile> file,
                                                                                 uint32_t subterm) {
  std::vector<types::DbInputEntity> changes;
  // The registry counts only if every version has its entity. With versions 1 and 2 filled and 3
  // without one, the two already copied are dropped and the next source is asked, so a partial
  // list is never returned from here.
  if (auto versions = file->cached_versions(subterm); versions && !versions->empty()) {
    bool whole = true;
    for (const auto& [version, entry] : *versions) {
      if (!entry || !entry->entity) {
        whole = false;  // a commit or rollback record, or one still being written: the file tells
        break;
      }
      changes.push_back(*entry->entity);
    }
    if (whole) co_return changes;
    changes.clear();
  }
  // This has to come before the file read, which moves `file` away.
  if (auto held = held_changes(h, file->term(), subterm)) co_return std::move(*held);
  if (!h.store) co_return fail(std::string("the log store is not started"));
  auto records = co_await async_read_subterm_records(h.store->io, std::move(file), subterm);
  if (!records) co_return std::unexpected(records.error());
  for (auto& [version, rec] : *records)
    if (auto* change = std::get_if<types::DbInputEntity>(&rec.entity.value)) changes.push_back(std::move(*change));
  co_return changes;
}

// Everything is taken by value because the task is spawned and runs on by itself. A failed call is
// sent as an answer too, so the receiver can tell a refusal from a task that ended without
// answering.
boost::asio::awaitable<void> apply_to_peer(Sender<Answer> sender, uint64_t term, std::vector<types::WalData> data,
                                           std::optional<types::BaseApi> base, SharedPeer peer,
                                           uint32_t timeout_sec) {
  // Lives in the coroutine's frame across the await below, which is what lets the lambda hold it
  // by reference.
  const types::WalDataResponse request{.term = term, .data = std::move(data), .base = std::move(base)};
  auto call = [&request, timeout_sec](types::GrpcClient& client, types::rpc::CallOptions) -> types::GrpcClient::Op<types::CommonReply> {
    return client.apply(request, budget_deadline(timeout_sec));
  };
  Answer outcome = co_await call_peer<types::CommonReply>(peer, budget_connect_ms(timeout_sec), call);
  (void)co_await sender.send(std::move(outcome));
}

namespace {

// The peers that took no part in `tx` (they learn of it afterwards), and how
// many peers there are in all.
struct Outside {
  std::vector<SharedPeer> peers;
  std::size_t total = 0;
};

// The list is copied under its lock and the lock dropped before each peer is locked in turn. With
// 5 peers of which 3 are in the party, the result is 2 peers and a total of 5.
boost::asio::awaitable<Outside> peers_outside(const SmHandle& h, const PendingTx& tx) {
  std::vector<SharedPeer> all;
  {
    auto list = co_await h.peers->read();
    all = *list;
  }
  Outside out{.total = all.size()};
  for (const auto& peer : all) {
    types::PeerUuid id;
    {
      auto p = co_await peer->read();
      id = p->uuid;
    }
    if (!tx.party.contains(id)) out.peers.push_back(peer);
  }
  co_return out;
}

}  // namespace

// True when nobody was left to tell or when every recipient answered without error; one failure or
// missing answer makes it false.
boost::asio::awaitable<bool> cluster_apply(SmHandle h, PendingTx tx) {
  const Outside outside = co_await peers_outside(h, tx);
  const std::vector<SharedPeer>& recipients = outside.peers;
  const std::string prefix = co_await cfg_prefix(h);
  const auto& key = tx.key;
  if (recipients.empty()) {
    // Every peer took part: nothing is missing anywhere.
    if (outside.total != tx.party.size())
      h.log->warn("[{}] cluster apply failed: no peers to send apply: {}", prefix, key.fmt());
    co_return true;
  }
  h.log->debug("[{}] cluster apply [{}] send to: {}", prefix, key.fmt(), recipients.size());

  std::vector<types::DbInputEntity> changes = co_await committed_changes(h, key, prefix);
  const size_t n = changes.size();
  if (n == 0) {
    // The recipients would stay without the transaction: not a success.
    h.log->warn("[{}] cluster_apply no data to send {}", prefix, key.fmt());
    co_return false;
  }
  std::vector<types::WalData> data(1);
  data[0].subterm = key.subterm;
  data[0].data = std::move(changes);
  data[0].state = types::SubtermState::WalSaved;
  // Read once before the loop, so all recipients get the same base.
  const types::BaseApi base = co_await read_locked_head(h, 0);

  Channel<Answer> channel = make_channel<Answer>(1);
  const auto started = Clock::now();
  auto executor = co_await boost::asio::this_coro::executor;
  uint32_t sent = 0;
  for (const auto& peer : recipients) {
    qz::spawn(executor, apply_to_peer(channel.sender, key.term, data, base, peer, tx.timeout_sec));
    ++sent;
    h.log->debug("[{}] cluster_apply sent {}-{} to#{}/{} {}sec", prefix, key.fmt(), n, sent, recipients.size(),
                 tx.timeout_sec);
  }
  channel.sender = Sender<Answer>{};  // the receiver sees the end once every task has answered

  uint32_t received = 0, ok = 0;
  uint64_t affected = 0;
  // Ends at the expected count or when the channel closes, whichever is first. With 3 sent and one
  // task gone without answering, it stops at 2 received, and 2 == 3 gives false.
  while (received < sent) {
    std::optional<Answer> answer = co_await channel.receiver.recv();
    if (!answer) break;
    ++received;
    if (*answer) {
      ++ok;
      affected += (*answer)->result;
    } else {
      h.log->error("[{}] cluster_apply fail: {}", prefix, answer->error().text);
    }
  }
  h.log->debug("[{}] cluster_apply complete {}[{}] on {}/{}(ok/rcvd) affected: {}, {}/{}sec", prefix, key.fmt(), n,
               ok, received, affected, fmt_elapsed(Clock::now() - started), tx.timeout_sec);
  co_return ok == sent;
}

// Unlike cluster_apply this does not leave out the party: all peers are told. A peer that cannot
// be reached costs only a debug line, and the caller gets no result.
boost::asio::awaitable<void> announce_rollback(SmHandle h, PendingTx tx) {
  std::vector<SharedPeer> outside;
  {
    auto peers = co_await h.peers->read();
    outside = *peers;
  }
  if (outside.empty()) co_return;
  const types::EntityKey key = tx.key;
  std::vector<types::WalData> data(1);
  data[0].subterm = key.subterm;
  // The entry carries no changes; the sub-term and this state are the whole message.
  data[0].state = types::CommitAction::Rollback;
  const types::BaseApi base = co_await read_locked_head(h, 0);
  Channel<Answer> channel = make_channel<Answer>(1);
  auto executor = co_await boost::asio::this_coro::executor;
  for (const auto& peer : outside)
    qz::spawn(executor, apply_to_peer(channel.sender, key.term, data, base, peer, tx.timeout_sec));
  // The loop below has no count to stop at: it ends only when the last sender is gone, so keeping
  // this one would leave it waiting forever.
  channel.sender = Sender<Answer>{};
  size_t ok = 0;
  while (std::optional<Answer> answer = co_await channel.receiver.recv()) {
    if (*answer)
      ++ok;
    else
      h.log->debug("rollback of {} not announced: {}", key.fmt(), answer->error().text);
  }
  h.log->debug("rollback of {} announced to {}/{} peers", key.fmt(), ok, outside.size());
}

// Needs a started `h.store`, which is used without a check. The peers outside the party are sent
// the changes even when `party_committed` is false; the flag only matters afterwards.
boost::asio::awaitable<void> apply_task(SmHandle h, PendingTx tx, std::shared_ptr<WalFile> wal,
                                        bool party_committed) {
  // Copied out first, because `tx` is moved into cluster_apply.
  const types::EntityKey key = tx.key;
  const uint32_t timeout_sec = tx.timeout_sec;
  const bool applied = co_await cluster_apply(h, std::move(tx));
  // Some node may still lack the commit, so the sub-term is logged NodesCommited and neither the
  // term post nor the check-out follows.
  if (!applied || !party_committed) {
    auto saved = co_await async_set_subterm_state(h.store->io, wal, key.subterm, types::SubtermState::NodesCommited);
    if (!saved) h.log->error("save state on apply: {}", saved.error().text);
    co_return;
  }
  // An error here is logged only; the steps below still run.
  if (auto all = co_await log_committed_everywhere(h, wal, key); !all)
    h.log->error("save state on apply: {}", all.error().text);
  co_await post_term_data(h, key.term);

  uint16_t cooldown = 0;
  {
    auto cfg = co_await h.cfg->read();
    cooldown = cfg->tx_data_cooldown_sec;
  }
  // Zero means no cool-down: the check-out is awaited inside this task and nothing is encoded or
  // held.
  if (cooldown == 0) {
    co_await check_out_after_cooldown(h, key.term, key.subterm, timeout_sec, std::move(wal));
    co_return;
  }
  // The changes wait out the cool-down encoded, with the node's other held
  // changes; this task ends here.
  HeldChanges held{.term = key.term, .subterm = key.subterm, .timeout_sec = timeout_sec, .file = wal};
  // If the registry no longer has the sub-term, `held.changes` keeps its default and the entry is
  // held with its file alone.
  if (auto versions = wal->cached_versions(key.subterm)) {
    std::vector<types::DbInputEntity> changes;
    for (const auto& [version, entry] : *versions)
      if (entry && entry->entity) changes.push_back(*entry->entity);
    held.changes = encode_changes(changes);
  }
  // Counted from this point, after the sends and the encoding: a cool-down of 30 falls due 30
  // seconds from now, on a clock that wall-time changes do not move.
  const auto due = std::chrono::steady_clock::now() + std::chrono::seconds(cooldown);
  auto executor = co_await boost::asio::this_coro::executor;
  hold_for_cooldown(executor, h, std::move(held), due);
}

}  // namespace qz::rmc
