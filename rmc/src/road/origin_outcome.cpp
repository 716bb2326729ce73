#include "road/origin_outcome.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "common/channel.hpp"
#include "common/reply.hpp"
#include "common/spawn.hpp"
#include "records/accessors.hpp"
#include "records/term_post.hpp"
#include "road/fanout.hpp"
#include "road/origin.hpp"
#include "road/store.hpp"
#include "wal/wal_api.hpp"
#include "wal/wal_load.hpp"

namespace qz::rmc {

namespace {

using SteadyClock = std::chrono::steady_clock;
using types::SubtermState;

// ------------------------------------------------------------- decisions

using ClaimKey = RoadState::ClaimKey;
using Claim = RoadState::Claim;
using Unchecked = RoadState::Unchecked;

// Under h.road->rows_mu: the node's held rows.
RoadState::HeldRows& held_rows(const SmHandle& h) { return h.road->rows; }

// Under h.road->rows_mu. Holds the sub-term's ClusterCommited as well, rows or none.
void hold_rows_locked(const SmHandle& h, const LocalCheck& c, const std::vector<types::DbInputEntity>& changes) {
  auto& rows = held_rows(h);
  auto& mine = rows.of_subterm[{c.term, c.subterm}];
  for (const auto& change : changes)
    for (auto& name : row_names(change)) {
      rows.by_row[name] = c;
      mine.push_back(std::move(name));
    }
  if (mine.empty()) rows.of_subterm.erase({c.term, c.subterm});
  rows.unchecked.try_emplace({c.term, c.subterm});
}

// Lets go of the sub-term's rows; a row a newer sub-term holds stays held.
void release_rows(const SmHandle& h, uint64_t term, uint32_t subterm) {
  std::lock_guard lock(h.road->rows_mu);
  auto& rows = held_rows(h);
  auto it = rows.of_subterm.find({term, subterm});
  if (it == rows.of_subterm.end()) return;
  for (const auto& name : it->second)
    if (auto row = rows.by_row.find(name);
        row != rows.by_row.end() && row->second.term == term && row->second.subterm == subterm)
      rows.by_row.erase(row);
  rows.of_subterm.erase(it);
}

// The check of the sub-term is done (its client's transaction committed,
// or the committed changes are applied here): its rows are let go, and
// what waited for the check follows.
boost::asio::awaitable<void> local_check_done(const SmHandle& h, uint64_t term, uint32_t subterm) {
  release_rows(h, term, subterm);
  std::optional<Unchecked> waited;
  {
    std::lock_guard lock(h.road->rows_mu);
    auto& rows = held_rows(h);
    if (auto it = rows.unchecked.find({term, subterm}); it != rows.unchecked.end()) {
      waited = std::move(it->second);
      rows.unchecked.erase(it);
    }
  }
  if (!waited) co_return;
  if (waited->everywhere && waited->file && h.store) {
    auto saved = co_await async_set_subterm_state(h.store->io, waited->file, subterm, SubtermState::ClusterCommited);
    if (!saved) h.log->error("outcome: {}.{} state: {}", term, subterm, saved.error().text);
    co_await post_term_data(h, term);
  } else if (waited->checkout) {
    co_await post_term_signal(h, TermSignal{TermSignal::Checkout{std::move(*waited->checkout), std::nullopt}});
  }
}

}  // namespace

// The least sub-term of `term` whose check is still to come; the largest
// number when none. The registry keeps it and every sub-term above it
// (release_finished): once the check is done its ClusterCommited must be
// able to move the file's cluster-wide mark over them.
uint32_t first_unchecked(const SmHandle& h, uint64_t term) {
  std::lock_guard lock(h.road->rows_mu);
  const auto& unchecked = held_rows(h).unchecked;
  auto it = unchecked.lower_bound({term, 0});
  return it != unchecked.end() && it->first.first == term ? it->first.second
                                                           : std::numeric_limits<uint32_t>::max();
}

// One value from the own database; an error when the database side is not
// running or the query failed.
boost::asio::awaitable<Result<std::string>> db_value(const SmHandle& h, std::string sql) {
  if (!h.db_cmd_tx) co_return fail(std::string(kChannelClosed));
  auto [value_tx, value_rx] = reply_channel<std::string>();
  auto [reply_tx, reply_rx] = reply_channel<DbResult>();
  DbCmd cmd{DbCmd::Status{std::move(sql), std::move(value_tx), std::move(reply_tx)}};
  Sender<DbCmd> tx = h.db_cmd_tx;
  auto sent = co_await tx.send(std::move(cmd));
  if (!sent) co_return fail(std::string(kChannelClosed));
  std::optional<std::string> value = co_await value_rx.recv();
  std::optional<DbResult> outcome = co_await reply_rx.recv();
  if (!outcome) co_return fail("no db");
  if (!*outcome) co_return fail(outcome->error().text);
  co_return value.value_or(std::string());
}

std::optional<OwnLook> look_at(const WalFile& file, uint32_t subterm, const types::PeerUuid& own) {
  auto versions = file.cached_versions(subterm);
  if (!versions || versions->empty()) return std::nullopt;
  OwnLook look;
  look.lowest = versions->begin()->second ? versions->begin()->second->state.load() : 0;
  for (const auto& [version, entry] : *versions) {
    if (!entry) continue;
    if (look.first_version == 0) look.first_version = version;
    look.last_version = version;
    if (entry->local_tx != 0) look.mine = look.written_here = true;
    if (!entry->entity) continue;
    const auto& e = *entry->entity;
    if (e.origin) {
      look.origin = *e.origin;
      if (*e.origin == own) look.mine = true;
    }
    if (e.tx != 0) look.tx = e.tx;
    look.changes.push_back(e);
  }
  return look;
}

boost::asio::awaitable<Result<void>> apply_locally(const SmHandle& h, const types::PeerUuid& own, uint64_t term,
                                                   uint32_t subterm) {
  auto file = h.wal_files->get(term);
  if (!file) co_return fail(fmt::format("no log file of term {}", term));
  // A finished sub-term may have left the registry: its records are read
  // from the file then.
  auto changes = co_await subterm_changes(h, file, subterm);
  if (!changes) co_return std::unexpected(changes.error());
  if (changes->empty()) co_return fail(fmt::format("no changes of {}.{} in the log", term, subterm));
  std::vector<types::WalData> data(1);
  data[0].subterm = subterm;
  data[0].data = std::move(*changes);
  data[0].state = static_cast<int32_t>(types::CommitAction::Commit);
  if (!h.db_cmd_tx) co_return fail(std::string(kChannelClosed));
  auto [pipe_tx, pipe_rx] = make_channel<ApplyNotice>(1);
  auto [reply_tx, reply_rx] = reply_channel<DbResult>();
  DbCmd cmd{DbCmd::Apply{term, own, std::move(data), std::move(pipe_tx), std::move(reply_tx)}};
  Sender<DbCmd> tx = h.db_cmd_tx;
  auto sent = co_await tx.send(std::move(cmd));
  if (!sent) co_return fail(std::string(kChannelClosed));
  while (std::optional<ApplyNotice> notice = co_await pipe_rx.recv()) {
  }
  std::optional<DbResult> answer = co_await reply_rx.recv();
  if (!answer) co_return fail("no db");
  if (!*answer) co_return fail(answer->error().text);
  co_return Result<void>{};
}

namespace {

// The client's local transactions of committed sub-terms: committed ones
// are done, open ones are looked at again later, the others (rolled back,
// or too old for the database to know) get the committed changes applied.
boost::asio::awaitable<void> check_local_commits(const SmHandle& h, const types::PeerUuid& own,
                                                 std::vector<LocalCheck>& checks, const std::string& prefix) {
  std::string ids;
  for (const auto& c : checks) ids += fmt::format("{}{}", ids.empty() ? "" : ",", c.tx);
  auto statuses = co_await db_value(
      h, fmt::format("select string_agg(x::text || ':' || coalesce(txid_status(x), '-'), ';') "
                     "from unnest(array[{}]::bigint[]) x",
                     ids));
  if (!statuses) {
    h.log->debug("[{}] outcome: local transaction states unknown: {}", prefix, statuses.error().text);
    co_return;
  }
  std::map<uint64_t, std::string> state_of;
  for (size_t at = 0; at < statuses->size();) {
    size_t end = statuses->find(';', at);
    if (end == std::string::npos) end = statuses->size();
    const std::string_view word(statuses->data() + at, end - at);
    if (auto colon = word.find(':'); colon != std::string_view::npos) {
      uint64_t tx = 0;
      std::from_chars(word.data(), word.data() + colon, tx);
      state_of[tx] = std::string(word.substr(colon + 1));
    }
    at = end + 1;
  }
  std::vector<LocalCheck> again;
  for (const auto& c : checks) {
    const std::string& state = state_of[c.tx];
    if (state == "committed") {
      co_await local_check_done(h, c.term, c.subterm);
      continue;
    }
    if (state == "in progress" || state.empty()) {
      again.push_back(c);
      continue;
    }
    // The cluster committed what the client rolled back.
    auto applied = co_await apply_locally(h, own, c.term, c.subterm);
    if (applied) {
      h.log->warn("[{}] outcome: {}.{} committed in the cluster, its local transaction {} is {}: applied here", prefix,
                  c.term, c.subterm, c.tx, state);
      co_await local_check_done(h, c.term, c.subterm);
    } else {
      h.log->error("[{}] outcome: {}.{} committed in the cluster, its local transaction {} is {}; apply here: {}",
                   prefix, c.term, c.subterm, c.tx, state, applied.error().text);
      again.push_back(c);
    }
  }
  checks = std::move(again);
}

// This origin's sub-terms that the log holds with the decision `wanted`
// (committed ones: those not decided by this process among them), with
// what the registry holds of them.
struct DecidedBefore {
  uint64_t term = 0;
  uint32_t subterm = 0;
  std::shared_ptr<WalFile> file;
  OwnLook look;
};
std::vector<DecidedBefore> decided_before_start(const SmHandle& h, const types::PeerUuid& own, size_t* seen,
                                                Decision wanted = Decision::Commit) {
  std::vector<DecidedBefore> out;
  if (!h.wal_files) return out;
  for (const auto& [term, file] : h.wal_files->snapshot()) {
    if (!file) continue;
    for (const uint32_t subterm : file->registered_subterms()) {
      if (seen) ++*seen;
      auto look = look_at(*file, subterm, own);
      if (!look || !look->mine || decision_of_state(look->lowest) != wanted) continue;
      out.push_back(DecidedBefore{term, subterm, file, std::move(*look)});
    }
  }
  return out;
}

// Holds the rows of the committed sub-terms the log held at the start, once
// per start, before the first change of this origin's clients is looked at.
// Only those not yet ClusterCommited: the others were checked before (their
// check comes before that state) or are left to the loop's first check,
// their rows not held until it has run. Their ClusterCommited waits for the
// check too. The undecided ones of an earlier process are noted as well.
void hold_start_rows(const SmHandle& h, const types::PeerUuid& own) {
  if (!h.start_rows_held || h.start_rows_held->load()) return;
  std::lock_guard lock(h.road->rows_mu);
  if (h.start_rows_held->load()) return;
  for (const auto& d : decided_before_start(h, own, nullptr))
    if (!d.look.written_here && d.look.tx != 0 && d.look.lowest != SubtermState::ClusterCommited)
      hold_rows_locked(h, LocalCheck{d.term, d.subterm, d.look.tx}, d.look.changes);
  auto& left = held_rows(h).left_undecided;
  for (const auto& d : decided_before_start(h, own, nullptr, Decision::Undecided))
    if (!d.look.written_here && d.look.tx != 0)
      left[d.look.tx] = types::EntityKey{d.term, d.subterm, d.look.first_version};
  h.start_rows_held->store(true);
}

}  // namespace

// After a start: this origin's committed sub-terms are checked against its
// own database, and those that never reached the whole cluster are applied
// to the peers again (a peer that holds one already leaves it out).
boost::asio::awaitable<void> after_start(const SmHandle& h, const types::PeerUuid& own,
                                         std::vector<LocalCheck>& checks, const std::string& prefix) {
  uint32_t timeout_sec = 1;
  {
    auto cfg = co_await h.cfg->read();
    timeout_sec = std::max<uint32_t>(cfg->def_sql_timeout_sec, 1);
  }
  hold_start_rows(h, own);
  auto executor = co_await boost::asio::this_coro::executor;
  size_t seen = 0, mine = 0;
  for (const auto& d : decided_before_start(h, own, &seen)) {
    ++mine;
    // What this process decided is checked and applied on its usual road.
    if (d.look.written_here) continue;
    if (d.look.tx != 0) checks.push_back(LocalCheck{d.term, d.subterm, d.look.tx});
    if (d.look.lowest == SubtermState::ClusterCommited) continue;
    h.log->info("[{}] outcome: {}.{} committed before the restart, applying it to the peers again", prefix, d.term,
                d.subterm);
    PendingTx tx;
    tx.key = types::EntityKey{d.term, d.subterm, d.look.last_version};
    tx.timeout_sec = timeout_sec;
    qz::spawn(executor, apply_task(h, std::move(tx), d.file, true));
  }
  h.log->info("[{}] outcome: {} committed sub-terms of this origin among {} unfinished ones in the log", prefix, mine,
              seen);
}

namespace {

// Whether the page index holds any record of the sub-term (a finished one
// may have left the registry).
bool indexed(const WalFile& file, uint32_t subterm) {
  for (const auto& page : file.pages())
    for (const auto& item : page.items)
      if (item.subterm == subterm) return true;
  return false;
}

// The decision the file holds for a sub-term of `own` that left the
// registry (release_finished): a member that missed its commit or rollback
// may ask long after the client's transaction is gone from the database, so
// the log answers, not the database. None when the sub-term is not `own`'s,
// or not decided.
boost::asio::awaitable<std::optional<types::DbTxState>> logged_outcome(const SmHandle& h,
                                                                       std::shared_ptr<WalFile> file,
                                                                       uint32_t subterm,
                                                                       const types::PeerUuid& own) {
  if (!h.store) co_return std::nullopt;
  auto records = co_await async_read_subterm_records(h.store->io, std::move(file), subterm);
  if (!records || records->empty()) co_return std::nullopt;
  bool mine = false;
  for (const auto& [version, rec] : *records)
    if (auto* change = std::get_if<types::DbInputEntity>(&rec.entity.value))
      mine = mine || (change->origin && *change->origin == own);
  if (!mine) co_return std::nullopt;
  co_return decided_answer(records->front().record.state);
}

// Asked as the origin about a sub-term this node never stored: a check-in
// whose answer came after the save had given up, or whose client gave up.
// While the client's transaction is open a save may still store it (or it
// is in flight: the transaction is registered under that sub-term);
// otherwise nothing can commit it any more, and it is rolled back (a
// rollback record stands for it when the term's file is open here).
boost::asio::awaitable<std::optional<types::DbTxState>> never_stored(const SmHandle& h,
                                                                     const std::shared_ptr<WalFile>& file,
                                                                     const types::PeerUuid& own,
                                                                     const types::EntityKey& key, uint64_t tx) {
  {
    auto pending = co_await h.pending_txs->read();
    for (const auto& [pk, entry] : *pending)
      if (pk.origin == own && entry.key.term == key.term && entry.key.subterm == key.subterm)
        co_return types::DbTxState::InProgress;
  }
  auto status = co_await local_transaction_state(h, tx);
  if (!status) co_return std::nullopt;
  if (*status == "in progress") co_return types::DbTxState::InProgress;
  if (file) {
    InsertArgs args;
    args.entity.value = key.subterm;
    args.state = SubtermState::Rollback;
    (void)co_await async_insert_with_state(h.store->io, file, std::move(args));
  }
  h.log->info("outcome: {} was never stored here and its local transaction {} is {}: rolled back", key.fmt(), tx,
              *status == "-" ? "unknown" : *status);
  co_return types::DbTxState::Rollback;
}

}  // namespace

Decision decision_of_state(uint8_t state) {
  switch (state) {
    case SubtermState::ClusterSaved:
    case SubtermState::PartyCommited:
    case SubtermState::NodesCommited:
    case SubtermState::ClusterCommited:
      return Decision::Commit;
    case SubtermState::Rollback:
    case SubtermState::Collision:
      return Decision::Rollback;
    default:
      return Decision::Undecided;
  }
}

std::optional<types::DbTxState> decided_answer(uint8_t state) {
  switch (decision_of_state(state)) {
    case Decision::Commit:
      return types::DbTxState::Commit;
    case Decision::Rollback:
      return types::DbTxState::Rollback;
    case Decision::Undecided:
      break;
  }
  return std::nullopt;
}

bool claim_outcome(const SmHandle& h, const types::PeerUuid& origin, uint64_t term, uint32_t subterm, bool commit) {
  std::lock_guard lock(h.road->claims_mu);
  auto [it, added] = h.road->claims.try_emplace(ClaimKey{origin, term, subterm}, Claim{commit, SteadyClock::now()});
  return it->second.commit;
}

void release_claim(const SmHandle& h, const types::PeerUuid& origin, uint64_t term, uint32_t subterm) {
  std::lock_guard lock(h.road->claims_mu);
  h.road->claims.erase(ClaimKey{origin, term, subterm});
}

Decision logged_decision(const WalFile& file, uint32_t subterm) {
  auto versions = file.cached_versions(subterm);
  if (!versions || versions->empty() || !versions->begin()->second) return Decision::Undecided;
  return decision_of_state(versions->begin()->second->state.load());
}

size_t prune_claims(const SmHandle& h, const types::PeerUuid& origin) {
  std::lock_guard lock(h.road->claims_mu);
  auto& map = h.road->claims;
  size_t dropped = 0;
  for (auto it = map.begin(); it != map.end();) {
    const auto& [who, term, subterm] = it->first;
    bool logged = false;
    if (who == origin)
      if (auto file = h.wal_files->get(term)) {
        auto versions = file->cached_versions(subterm);
        logged = versions && !versions->empty() ? logged_decision(*file, subterm) != Decision::Undecided
                                                : subterm <= file->least_completed_subterm.load();
      }
    if (logged) {
      it = map.erase(it);
      ++dropped;
    } else {
      ++it;
    }
  }
  return dropped;
}

std::optional<bool> claimed_outcome(const SmHandle& h, const types::PeerUuid& origin, uint64_t term, uint32_t subterm) {
  std::lock_guard lock(h.road->claims_mu);
  auto& map = h.road->claims;
  auto it = map.find(ClaimKey{origin, term, subterm});
  if (it == map.end()) return std::nullopt;
  return it->second.commit;
}

boost::asio::awaitable<std::optional<types::DbTxState>> origin_outcome(const SmHandle& h,
                                                                       const types::PingDbEventRequest& request) {
  if (!request.key) co_return std::nullopt;
  const types::EntityKey key = *request.key;
  auto file = h.wal_files->get(key.term);
  types::PeerUuid own;
  {
    auto node = co_await h.node_state->read();
    own = node->id;
  }
  std::optional<OwnLook> look;
  if (file) look = look_at(*file, key.subterm, own);
  if (!look) {
    // A finished sub-term that left the registry answers by its logged state.
    if (file && indexed(*file, key.subterm)) co_return co_await logged_outcome(h, file, key.subterm, own);
    co_return co_await never_stored(h, file, own, key, request.tx);
  }
  if (!look->mine) co_return std::nullopt;
  if (auto decided = decided_answer(look->lowest)) co_return decided;
  // A commit claim is answered once its decision is in the log: a member
  // told Commit before that could meet another told Rollback after a
  // restart of this node.
  if (auto claimed = claimed_outcome(h, own, key.term, key.subterm))
    co_return *claimed ? types::DbTxState::InProgress : types::DbTxState::Rollback;
  // Left undecided by an earlier process of this node: the commit road went
  // with it, so nothing can commit the sub-term any more, whatever its
  // client's transaction does (its complete is refused). Answered
  // InProgress while that transaction was open, and its client committed
  // at the origin alone, it stayed undecided for good.
  if (!look->written_here) {
    hold_start_rows(h, own);  // noted before it is settled: a later call of its transaction is refused
    const types::EntityKey first{key.term, key.subterm, look->first_version};
    auto rolled = co_await roll_back_left_undecided(h, own, first);
    if (!rolled) {
      h.log->error("outcome: {} left undecided by an earlier process: {}", key.fmt(), rolled.error().text);
      co_return types::DbTxState::InProgress;
    }
    h.log->warn("outcome: {} was left undecided by an earlier process of this node: rolled back", key.fmt());
    auto executor = co_await boost::asio::this_coro::executor;
    qz::spawn(executor, roll_back_left_over_at_peers(h, first, look->tx != 0 ? look->tx : request.tx));
    co_return types::DbTxState::Rollback;
  }
  // Undecided: while the client's transaction is open, its complete may
  // still come. Once it is over (or unknown to the database), nothing can
  // commit the sub-term any more: it is rolled back here first. The
  // transaction is the one the log names; a question naming another one
  // (an unrelated, ended transaction) must not roll this one back.
  const uint64_t tx = look->tx != 0 ? look->tx : request.tx;
  if (tx != request.tx)
    h.log->debug("outcome: {} asked with transaction {}, logged with {}", key.fmt(), request.tx, tx);
  auto status = co_await local_transaction_state(h, tx);
  if (!status || *status == "in progress" || *status == "committed") co_return types::DbTxState::InProgress;
  if (claim_outcome(h, own, key.term, key.subterm, false)) co_return types::DbTxState::InProgress;
  // The commit road may have logged its decision and let go of its claim
  // meanwhile: the log is looked at again under this claim.
  if (logged_decision(*file, key.subterm) == Decision::Commit) {
    release_claim(h, own, key.term, key.subterm);
    co_return types::DbTxState::Commit;
  }
  auto saved = co_await async_set_subterm_state(h.store->io, file, key.subterm, SubtermState::Rollback);
  if (!saved) h.log->error("outcome: state of {}: {}", key.fmt(), saved.error().text);
  if (saved) release_claim(h, own, key.term, key.subterm);
  h.log->warn("outcome: {} was never decided and its local transaction {} is {}: rolled back", key.fmt(), tx,
              *status);
  co_return types::DbTxState::Rollback;
}

std::optional<types::EntityKey> left_undecided(const SmHandle& h, const types::PeerUuid& own, uint64_t tx) {
  hold_start_rows(h, own);
  std::lock_guard lock(h.road->rows_mu);
  const auto& left = held_rows(h).left_undecided;
  auto it = left.find(tx);
  if (it == left.end()) return std::nullopt;
  return it->second;
}

void forget_left_undecided(const SmHandle& h, uint64_t tx) {
  std::lock_guard lock(h.road->rows_mu);
  held_rows(h).left_undecided.erase(tx);
}

boost::asio::awaitable<Result<void>> roll_back_left_undecided(const SmHandle& h, const types::PeerUuid& own,
                                                              const types::EntityKey& key) {
  auto file = h.wal_files->get(key.term);
  if (!file) co_return fail(fmt::format("no log file of term {}", key.term));
  if (logged_decision(*file, key.subterm) == Decision::Rollback) co_return Result<void>{};
  if (!h.store) co_return fail("the log store is not started");
  if (claim_outcome(h, own, key.term, key.subterm, false)) co_return fail("its commit is under way");
  // Looked at again under the claim: a commit logged meanwhile stands.
  if (logged_decision(*file, key.subterm) == Decision::Commit) {
    release_claim(h, own, key.term, key.subterm);
    co_return fail("it is committed");
  }
  auto saved = co_await async_set_subterm_state(h.store->io, file, key.subterm, SubtermState::Rollback);
  if (saved) release_claim(h, own, key.term, key.subterm);
  co_return saved;
}

void hold_decided_rows(const SmHandle& h, const types::EntityKey& key, uint64_t tx, const WalFile& file) {
  std::vector<types::DbInputEntity> changes;
  if (auto versions = file.cached_versions(key.subterm))
    for (const auto& [version, entry] : *versions)
      if (entry && entry->entity) changes.push_back(*entry->entity);
  std::lock_guard lock(h.road->rows_mu);
  hold_rows_locked(h, LocalCheck{key.term, key.subterm, tx}, changes);
}

void release_decided_rows(const SmHandle& h, const types::EntityKey& key) {
  release_rows(h, key.term, key.subterm);
  std::lock_guard lock(h.road->rows_mu);
  held_rows(h).unchecked.erase({key.term, key.subterm});
}

boost::asio::awaitable<Result<void>> log_committed_everywhere(const SmHandle& h, std::shared_ptr<WalFile> file,
                                                              const types::EntityKey& key) {
  {
    std::lock_guard lock(h.road->rows_mu);
    auto& rows = held_rows(h);
    if (auto it = rows.unchecked.find({key.term, key.subterm}); it != rows.unchecked.end()) {
      it->second.everywhere = true;
      it->second.file = std::move(file);
      h.log->debug("{}.{} committed at every node; ClusterCommited once its client's transaction is checked",
                   key.term, key.subterm);
      co_return Result<void>{};
    }
  }
  if (!h.store) co_return fail("the log store is not started");
  co_return co_await async_set_subterm_state(h.store->io, std::move(file), key.subterm,
                                             SubtermState::ClusterCommited);
}

bool checkout_after_check(const SmHandle& h, const types::CheckoutInput& request) {
  std::lock_guard lock(h.road->rows_mu);
  auto& rows = held_rows(h);
  auto it = rows.unchecked.find({request.term, request.subterm});
  if (it == rows.unchecked.end()) return false;
  if (!it->second.everywhere) it->second.checkout = request;
  return true;
}

bool local_check_pending(const SmHandle& h, uint64_t term, uint32_t subterm) {
  std::lock_guard lock(h.road->rows_mu);
  return held_rows(h).unchecked.contains({term, subterm});
}

boost::asio::awaitable<Result<std::string>> local_transaction_state(const SmHandle& h, uint64_t tx) {
  co_return co_await db_value(h, fmt::format("select coalesce(txid_status(BIGINT '{}'), '-')", tx));
}

void note_decided(const SmHandle& h, const types::PeerUuid& origin, const types::EntityKey& key, uint64_t tx) {
  std::lock_guard lock(h.road->decided_mu);
  h.road->decided[origin].push_back(LocalCheck{key.term, key.subterm, tx});
}

std::vector<std::string> row_names(const types::DbInputEntity& change) {
  std::vector<std::string> out;
  if (!change.table) return out;
  const auto& t = *change.table;
  // Lengths first, so that no two rows share a text.
  auto name_of = [&t](const std::map<uint32_t, types::VarType>& values) {
    std::string name = fmt::format("{}:{}{}:{}", t.schema.size(), t.schema, t.table.size(), t.table);
    bool keyed = false;
    for (const auto& column : t.columns) {
      if (!column.pk) continue;
      keyed = true;
      auto v = values.find(column.attnum);
      if (v == values.end() || !v->second.value) {
        name += fmt::format("/{}n", column.attnum);
        continue;
      }
      const std::string text = v->second.to_text();
      name += fmt::format("/{}v{}:{}", column.attnum, text.size(), text);
    }
    return keyed ? std::optional<std::string>(std::move(name)) : std::nullopt;
  };
  for (const auto* values : {&change.old_data, &change.new_data}) {
    if (values->empty()) continue;
    if (auto name = name_of(*values); name && std::find(out.begin(), out.end(), *name) == out.end())
      out.push_back(std::move(*name));
  }
  return out;
}

boost::asio::awaitable<std::optional<std::string>> stale_row_refusal(const SmHandle& h, const types::PeerUuid& own,
                                                                     const types::DbInputEntity& change) {
  hold_start_rows(h, own);
  std::vector<LocalCheck> held;
  {
    std::lock_guard lock(h.road->rows_mu);
    const auto& rows = held_rows(h);
    if (!rows.by_row.empty()) {
      for (const auto& name : row_names(change)) {
        auto row = rows.by_row.find(name);
        if (row == rows.by_row.end() || row->second.tx == change.tx) continue;
        const LocalCheck& c = row->second;
        if (std::none_of(held.begin(), held.end(),
                         [&c](const LocalCheck& o) { return o.term == c.term && o.subterm == c.subterm; }))
          held.push_back(c);
      }
    }
  }
  for (const auto& c : held) {
    auto status = co_await local_transaction_state(h, c.tx);
    if (status && *status == "committed") {
      release_rows(h, c.term, c.subterm);
      continue;
    }
    // Still open: it holds the row's lock, so the change cannot have been
    // made from the row's values before it.
    if (status && *status == "in progress") continue;
    co_return fmt::format(
        "A change of this row that the cluster committed ({}.{}) is not yet in this node's database: its "
        "client's transaction {} is {}. The row takes changes again once the committed one is applied here",
        c.term, c.subterm, c.tx, status ? *status : "of unknown state (" + status.error().text + ")");
  }
  co_return std::nullopt;
}

boost::asio::awaitable<void> check_own_commits(const SmHandle& h, const types::PeerUuid& own,
                                               std::vector<LocalCheck>& checks, const std::string& prefix) {
  {
    std::lock_guard lock(h.road->decided_mu);
    auto it = h.road->decided.find(own);
    if (it != h.road->decided.end()) {
      for (auto& c : it->second) checks.push_back(c);
      h.road->decided.erase(it);
    }
  }
  if (!checks.empty()) co_await check_local_commits(h, own, checks, prefix);
}

// -------------------------------------------------------------------- db

boost::asio::awaitable<types::rpc::Outcome<types::PingDbEventResponse>> do_handle_db(SmHandle h,
                                                                              types::PingDbEventRequest request) {
  // Asked as the origin of the sub-term: the cluster's decision, not only
  // the local transaction's state (above).
  if (auto decided = co_await origin_outcome(h, request)) {
    types::PingDbEventResponse reply;
    reply.state = decided->value;
    reply.base = co_await read_locked_head(h, 0);
    co_return reply;
  }
  auto [value_tx, value_rx] = reply_channel<std::string>();
  auto [reply_tx, reply_rx] = reply_channel<DbResult>();
  DbCmd cmd{DbCmd::Status{fmt::format("select txid_status(BIGINT '{}')", request.tx), std::move(value_tx),
                          std::move(reply_tx)}};
  (void)co_await send_db(h, std::move(cmd));
  std::optional<std::string> value = co_await value_rx.recv();
  std::optional<DbResult> outcome = co_await reply_rx.recv();
  if (!outcome) co_return types::rpc::status(types::rpc::code::internal, "no db");
  if (!*outcome) co_return types::rpc::status(types::rpc::code::internal, outcome->error().text);
  types::DbTxState db_state = types::DbTxState::Unknown;
  if (**outcome == 1) {
    if (!value) co_return types::rpc::status(types::rpc::code::internal, "no db");
    if (*value == "in progress")
      db_state = types::DbTxState::InProgress;
    else if (*value == "committed")
      db_state = types::DbTxState::Commit;
    else if (*value == "aborted")
      db_state = types::DbTxState::Rollback;
  }

  std::optional<SubtermState> expected;
  if (request.key)
    if (auto file = get_wal(h, request.key->term))
      if (auto look = look_up_subterm(*file, request.key->subterm))
        expected = SubtermState::from_i32(look->lowest).value_or(SubtermState::New);

  types::PingDbEventResponse reply;
  auto checked = types::check_db_state(db_state, expected);
  if (checked) {
    reply.state = checked->value;
  } else {
    reply.state = types::DbTxState::Error;
    reply.text = checked.error();
  }
  reply.base = co_await read_locked_head(h, 0);
  co_return reply;
}

}  // namespace qz::rmc
