#include "road/member_outcome.hpp"

#include <charconv>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/reply.hpp"
#include "peers/peer.hpp"
#include "records/accessors.hpp"
#include "records/applied_marks.hpp"
#include "road/fanout.hpp"
#include "road/member.hpp"
#include "road/decision.hpp"
#include "road/origin_outcome.hpp"
#include "wal/wal_api.hpp"

namespace qz::rmc {

namespace {

using SteadyClock = std::chrono::steady_clock;
using types::SubtermState;

// The origin and transaction id of a sub-term held here: the pending entry
// of a live transaction, else the logged change.
boost::asio::awaitable<std::optional<std::pair<types::PeerUuid, uint64_t>>> origin_of(const SmHandle& h,
                                                                                       const types::EntityKey& key,
                                                                                       const types::PeerUuid& own) {
  {
    auto pending = co_await h.pending_txs->read();
    for (const auto& [pk, entry] : *pending)
      if (entry.key.term == key.term && entry.key.subterm == key.subterm)
        co_return std::pair{pk.origin, pk.tx};
  }
  auto file = h.wal_files->get(key.term);
  if (!file) co_return std::nullopt;
  if (auto look = look_at(*file, key.subterm, own); look && look->origin && look->tx != 0)
    co_return std::pair{*look->origin, look->tx};
  // Not in the registry (finished here and let go, or below the mark the
  // start-up loads from): the file holds the changes with their origin.
  auto changes = co_await subterm_changes(h, file, key.subterm);
  if (!changes) co_return std::nullopt;
  for (const auto& change : *changes)
    if (change.origin && change.tx != 0) co_return std::pair{*change.origin, change.tx};
  co_return std::nullopt;
}

// The origin's answer ("db") about its transaction `tx` and sub-term `key`.
boost::asio::awaitable<types::rpc::Outcome<types::PingDbEventResponse>> ask_origin(const SmHandle& h,
                                                                                   const types::PeerUuid& origin,
                                                                                   uint64_t tx,
                                                                                   const types::EntityKey& key) {
  SharedPeer peer;
  {
    auto map = co_await h.peers_by_uuid->read();
    if (auto it = map->find(origin); it != map->end()) peer = it->second;
  }
  if (!peer) co_return types::rpc::status(types::rpc::code::unavailable, "unknown origin");
  uint16_t timeout_ms = 1000;
  {
    auto cfg = co_await h.cfg->read();
    timeout_ms = static_cast<uint16_t>(std::max<uint32_t>(cfg->tcp_timeout(), 1000));
  }
  types::PingDbEventRequest request;
  request.tx = tx;
  request.key = key;
  request.base = co_await read_locked_head(h, 0);
  auto call = [&request, timeout_ms](types::GrpcClient& client,
                                     types::rpc::CallOptions) -> types::GrpcClient::Op<types::PingDbEventResponse> {
    return client.db(request, types::rpc::CallOptions{std::chrono::milliseconds(timeout_ms)});
  };
  co_return co_await call_peer<types::PingDbEventResponse>(peer, timeout_ms, call);
}

// A sub-term of another origin unfinished in this node's log: its first
// version's key, its origin and the origin's transaction.
struct Unfinished {
  types::EntityKey key;
  types::PeerUuid origin;
  uint64_t tx = 0;
};

// Finishes `u` here as if its origin's complete `step` had come.
boost::asio::awaitable<types::rpc::Outcome<types::CommonReply>> complete_here(const SmHandle& h, const Unfinished& u,
                                                                              types::CommitAction step) {
  types::ClusterComplete cc;
  cc.txid = u.tx;
  cc.commit = static_cast<int32_t>(step.value);
  cc.key = u.key;
  cc.orig = u.origin;
  cc.base = co_await read_locked_head(h, 0);
  co_return co_await do_handle_complete(h, std::move(cc));
}

// The registry's sub-terms whose first version is in a state `wanted`
// takes and older than `grace`, with the origin and transaction their
// records name (`own` for one of this node's own transactions); those whose
// records name neither are left out.
template <class Wanted>
std::vector<Unfinished> logged_unfinished(const SmHandle& h, const types::PeerUuid& own,
                                          SteadyClock::duration grace, Wanted wanted) {
  std::vector<Unfinished> out;
  const auto now = SteadyClock::now();
  for (const auto& [term, file] : h.wal_files->snapshot()) {
    if (!file) continue;
    for (const uint32_t subterm : file->registered_subterms()) {
      auto versions = file->cached_versions(subterm);
      if (!versions || versions->empty() || !versions->begin()->second) continue;
      const auto& first = *versions->begin()->second;
      if (!wanted(first.state.load()) || now - first.created < grace) continue;
      Unfinished d{.key = types::EntityKey{term, subterm, versions->begin()->first}, .origin = {}, .tx = 0};
      bool known = false;
      for (const auto& [version, entry] : *versions) {
        if (!entry) continue;
        if (entry->local_tx != 0) {
          d.origin = own;
          known = true;
        }
        if (!entry->entity) continue;
        if (entry->entity->tx != 0) d.tx = entry->entity->tx;
        if (entry->entity->origin && entry->local_tx == 0 && !known) {
          d.origin = *entry->entity->origin;
          known = true;
        }
      }
      if (known && d.tx != 0) out.push_back(d);
    }
  }
  return out;
}

// The words of a list the database gave separated by spaces.
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find(' ', at);
    if (end == std::string_view::npos) end = text.size();
    if (end > at) out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

}  // namespace

// Asks the origin how the prepared transaction `key` ended and finishes it
// here accordingly; an origin that does not know yet or does not answer is
// asked again on a later round.
boost::asio::awaitable<void> resolve_prepared(const SmHandle& h, const types::PeerUuid& own,
                                              const types::EntityKey& key, const std::string& prefix) {
  auto found = co_await origin_of(h, key, own);
  if (!found) {
    h.log->warn("[{}] outcome: prepared {} has no origin in the log; left as it is", prefix, key.fmt());
    co_return;
  }
  const auto [origin, tx] = *found;
  if (origin == own) co_return;
  auto answer = co_await ask_origin(h, origin, tx, key);
  if (!answer) {
    h.log->warn("[{}] outcome: prepared {}: origin [{}] does not answer ({}); asking again", prefix, key.fmt(),
                origin.short_text(), answer.error().text);
    co_return;
  }
  types::CommitAction step = types::CommitAction::Commit;
  if (answer->state == types::DbTxState::Commit) {
    step = types::CommitAction::Commit;
  } else if (answer->state == types::DbTxState::Rollback) {
    step = types::CommitAction::Rollback;
  } else {
    h.log->info("[{}] outcome: prepared {}: origin [{}] has not decided ({} {}); asking again", prefix, key.fmt(),
                origin.short_text(), answer->state, answer->text);
    co_return;
  }
  const Unfinished u{.key = key, .origin = origin, .tx = tx};
  auto done = co_await complete_here(h, u, step);
  if (done)
    h.log->warn("[{}] outcome: prepared {} finished as its origin [{}] decided: {}", prefix, key.fmt(),
                origin.short_text(), step.fmt());
  else
    h.log->error("[{}] outcome: prepared {}: {} failed: {}", prefix, key.fmt(), step.fmt(), done.error().text);
}

// The prepared transactions of our naming in the own database, each
// resolved once it has been seen prepared for longer than `grace`.
boost::asio::awaitable<void> resolve_member_prepared(const SmHandle& h, const types::PeerUuid& own,
                                                     const std::string& names,
                                                     std::map<std::string, SteadyClock::time_point>& first_seen,
                                                     SteadyClock::duration grace, const std::string& prefix) {
  std::map<std::string, SteadyClock::time_point> seen;
  const auto now = SteadyClock::now();
  std::vector<types::EntityKey> due;
  for (const std::string_view word : words(names)) {
    const std::string gid(word);
    auto key = parse_prepared_name(gid);
    if (!key) continue;
    auto it = first_seen.find(gid);
    const auto since = it == first_seen.end() ? now : it->second;
    seen[gid] = since;
    if (now - since >= grace) due.push_back(*key);
  }
  first_seen = std::move(seen);
  for (const auto& key : due) co_await resolve_prepared(h, own, key, prefix);
}

namespace {

// Whether the sub-term is finished in this node's log: committed here
// (PartyCommited or later) or rolled back; one that left the registry lies
// at or below the completed mark.
bool finished_here(const SmHandle& h, const types::EntityKey& key) {
  auto file = h.wal_files->get(key.term);
  if (!file) return false;
  if (auto versions = file->cached_versions(key.subterm); versions && !versions->empty() && versions->begin()->second)
    return versions->begin()->second->state.load() >= SubtermState::PartyCommited;
  return key.subterm <= file->least_completed_subterm.load();
}

// Lets go of the pending entries whose transaction is over here for longer
// than `grace`: a modify that came after its transaction's end (it passed
// the rolled-back test before the Rollback, or came after the apply had
// brought the committed data to a member dropped from the party) registers
// an entry that no complete removes, and an origin's entry stays when a
// status question rolled its sub-term back after the client had gone. The
// open transaction such a late modify left is rolled back with it.
boost::asio::awaitable<size_t> sweep_finished_pending(const SmHandle& h, const types::PeerUuid& own,
                                                      SteadyClock::duration grace) {
  const auto before = SteadyClock::now() - grace;
  std::vector<std::pair<PendingTxKey, types::EntityKey>> over;
  {
    auto pending = co_await h.pending_txs->read();
    for (const auto& [pk, entry] : *pending) {
      if (entry.started > before || !finished_here(h, entry.key)) continue;
      // The origin's own: only rolled back (a committed one's entry went with its complete).
      if (pk.origin == own) {
        auto file = h.wal_files->get(entry.key.term);
        if (!file || logged_decision(*file, entry.key.subterm) != Decision::Rollback) continue;
      }
      over.emplace_back(pk, entry.key);
    }
  }
  size_t swept = 0;
  for (const auto& [pk, key] : over) {
    // An entry of the origin goes only once its client's transaction is
    // over: a complete that found none would answer success.
    if (pk.origin == own) {
      auto local = co_await local_transaction_state(h, pk.tx);
      if (!local || *local == "in progress") continue;
    }
    {
      auto pending = co_await h.pending_txs->write();
      auto it = pending->find(pk);
      if (it == pending->end() || it->second.key.term != key.term || it->second.key.subterm != key.subterm) continue;
      pending->erase(it);
    }
    ++swept;
    h.log->info("outcome: transaction {} of [{}] ({}) is over here: its pending entry is let go", pk.tx,
                pk.origin.short_text(), key.fmt());
    if (pk.origin == own || !h.db_cmd_tx) continue;
    auto [reply_tx, reply_rx] = reply_channel<DbResult>();
    DbCmd cmd{DbCmd::Complete{pk.origin, pk.tx, key, types::CommitAction::Rollback, std::move(reply_tx)}};
    Sender<DbCmd> tx = h.db_cmd_tx;
    if (co_await tx.send(std::move(cmd))) (void)co_await reply_rx.recv();
  }
  co_return swept;
}

}  // namespace

boost::asio::awaitable<size_t> resolve_unfinished(const SmHandle& h, const types::PeerUuid& own,
                                                  std::chrono::steady_clock::duration grace,
                                                  const std::string& prefix) {
  const std::vector<Unfinished> due =
      logged_unfinished(h, own, grace, [](uint8_t state) { return state <= SubtermState::WalSaved; });

  size_t rolled_back = 0;
  for (const Unfinished& d : due) {
    if (d.origin == own) {
      // This node's own transaction: its answer is the decision.
      const types::PingDbEventRequest request{.tx = d.tx, .key = d.key, .base = std::nullopt};
      auto answer = co_await origin_outcome(h, request);
      if (!answer || *answer != types::DbTxState::Rollback) continue;
      {
        auto pending = co_await h.pending_txs->write();
        auto it = pending->find(PendingTxKey{own, d.tx});
        if (it != pending->end() && it->second.key.term == d.key.term && it->second.key.subterm == d.key.subterm)
          pending->erase(it);
      }
      ++rolled_back;
      continue;
    }
    auto answer = co_await ask_origin(h, d.origin, d.tx, d.key);
    if (!answer) {
      h.log->debug("[{}] outcome: unfinished {}: origin [{}] does not answer ({})", prefix, d.key.fmt(),
                   d.origin.short_text(), answer.error().text);
      continue;
    }
    if (answer->state != types::DbTxState::Rollback) continue;
    // Rolled back at its origin: the open transaction, the log and the
    // pending entry here follow.
    auto done = co_await complete_here(h, d, types::CommitAction::Rollback);
    if (done) {
      h.log->warn("[{}] outcome: unfinished {} rolled back as its origin [{}] did", prefix, d.key.fmt(),
                  d.origin.short_text());
      ++rolled_back;
    } else {
      h.log->error("[{}] outcome: unfinished {}: Rollback failed: {}", prefix, d.key.fmt(), done.error().text);
    }
  }
  (void)co_await sweep_finished_pending(h, own, grace);
  co_return rolled_back;
}

boost::asio::awaitable<size_t> settle_finished_prepared(const SmHandle& h, const types::PeerUuid& own,
                                                        std::chrono::steady_clock::duration grace,
                                                        const std::string& prefix) {
  // The registry first, the database after: a sub-term is logged prepared
  // only once its PREPARE TRANSACTION succeeded, so one whose name the
  // database no longer lists afterwards was finished there.
  std::map<uint64_t, std::vector<Unfinished>> by_term;
  // At the origin ClusterSaved is its decision, not a prepared transaction
  // of this database.
  for (const Unfinished& u :
       logged_unfinished(h, own, grace, [](uint8_t state) { return state == SubtermState::ClusterSaved; }))
    if (u.origin != own) by_term[u.key.term].push_back(u);
  if (by_term.empty()) co_return 0;

  const std::string names_sql(kPreparedNamesSql);
  auto names = co_await db_value(h, names_sql);
  if (!names) {
    h.log->debug("[{}] outcome: prepared transactions unknown: {}", prefix, names.error().text);
    co_return 0;
  }
  std::set<std::pair<uint64_t, uint32_t>> still_prepared;
  for (const std::string_view gid : words(*names))
    if (auto key = parse_prepared_name(gid)) still_prepared.insert({key->term, key->subterm});
  std::string config_table;
  {
    auto cfg = co_await h.cfg->read();
    config_table = cfg->cfg_table;
  }

  size_t settled = 0;
  for (auto& [term, list] : by_term) {
    const uint64_t t = term;
    std::erase_if(list, [&](const Unfinished& p) { return still_prepared.contains({t, p.key.subterm}); });
    if (list.empty()) continue;
    std::vector<uint32_t> subterms;
    for (const auto& p : list) subterms.push_back(p.key.subterm);
    auto marks = co_await db_value(h, applied_marks_among_sql(config_table, term, subterms));
    if (!marks) {
      h.log->debug("[{}] outcome: applied marks of term {}: {}", prefix, term, marks.error().text);
      continue;
    }
    std::set<uint32_t> marked;
    for (const std::string_view word : words(*marks)) {
      uint32_t s = 0;
      if (std::from_chars(word.data(), word.data() + word.size(), s).ec == std::errc{}) marked.insert(s);
    }
    for (const auto& p : list) {
      const bool committed = marked.contains(p.key.subterm);
      const types::CommitAction step = committed ? types::CommitAction::Commit : types::CommitAction::Rollback;
      auto done = co_await complete_here(h, p, step);
      if (!done) {
        h.log->error("[{}] outcome: prepared {} is no longer prepared in the database; logging its {} failed: {}",
                     prefix, p.key.fmt(), step.fmt(), done.error().text);
        continue;
      }
      ++settled;
      h.log->warn("[{}] outcome: prepared {} was finished in the database before its end reached the log: {} ({})",
                  prefix, p.key.fmt(), step.fmt(), committed ? "its applied mark is there" : "no applied mark");
    }
  }
  co_return settled;
}

std::optional<types::EntityKey> parse_prepared_name(std::string_view gid) {
  uint64_t parts[3] = {0, 0, 0};
  const char* p = gid.data();
  const char* end = gid.data() + gid.size();
  for (int i = 0; i < 3; ++i) {
    auto [next, ec] = std::from_chars(p, end, parts[i]);
    if (ec != std::errc{} || next == p) return std::nullopt;
    p = next;
    if (i < 2) {
      if (p == end || *p != '_') return std::nullopt;
      ++p;
    }
  }
  if (p != end || parts[0] == 0 || parts[1] > UINT32_MAX || parts[2] > UINT32_MAX) return std::nullopt;
  return types::EntityKey{parts[0], static_cast<uint32_t>(parts[1]), static_cast<uint32_t>(parts[2])};
}

}  // namespace qz::rmc
