#include "road/outcome.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/channel.hpp"
#include "common/reply.hpp"
#include "common/spawn.hpp"
#include "peers/peer.hpp"
#include "records/accessors.hpp"
#include "records/applied_marks.hpp"
#include "records/election_post.hpp"
#include "road/checkin.hpp"
#include "road/member.hpp"
#include "road/store.hpp"
#include "road/fanout.hpp"
#include "road/origin.hpp"
#include "road/ready.hpp"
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
    co_await post_election_signal(h, ElectionSignal{ElectionSignal::Checkout{std::move(*waited->checkout), std::nullopt}});
  }
}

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

// --------------------------------------------------------------- helpers

boost::asio::awaitable<void> sleep_for(SteadyClock::duration d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(boost::asio::use_awaitable);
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

// What the log holds of one sub-term: its lowest state and whether `own`
// is its origin (the registry only; none when it holds no entry).
struct OwnLook {
  uint8_t lowest = 0;
  bool mine = false;
  bool written_here = false;  // written by this process (not loaded at its start)
  uint64_t tx = 0;
  std::optional<types::PeerUuid> origin;
  std::vector<types::DbInputEntity> changes;  // in version order
  uint32_t first_version = 0;
  uint32_t last_version = 0;
};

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

}  // namespace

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

// The names of the prepared transactions of the node's database, as one
// value separated by spaces.
constexpr std::string_view kPreparedNamesSql =
    "select coalesce(string_agg(gid, ' '), '') from pg_prepared_xacts where database = current_database()";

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

namespace {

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

// ------------------------------------------------------------- public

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

size_t release_finished_data(const SmHandle& h, std::chrono::steady_clock::duration retention, bool keep_unchecked) {
  const auto before = SteadyClock::now() - retention;
  size_t dropped = 0;
  for (const auto& [term, file] : h.wal_files->snapshot())
    if (file)
      dropped += release_finished(*file, before,
                                  keep_unchecked ? first_unchecked(h, term) : std::numeric_limits<uint32_t>::max());
  return dropped;
}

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

boost::asio::awaitable<size_t> prune_applied_marks(const SmHandle& h, MarksPruned& pruned, uint32_t budget) {
  std::string config_table;
  {
    auto cfg = co_await h.cfg->read();
    config_table = cfg->cfg_table;
  }
  size_t deleted = 0;
  for (const auto& [term, file] : h.wal_files->snapshot()) {
    if (!file || budget == 0) continue;
    // A mark is the only record that a sub-term is in this database: it
    // stays while the registry holds the sub-term (the start-up's check of
    // this origin's own sub-terms looks at those) and while a start-up
    // would load it again. The in-memory marks can be ahead of both.
    uint32_t below = std::min(file->least_completed_subterm.load(), file->cluster_least_completed_subterm.load());
    if (auto lowest = file->lowest_registered_subterm()) below = std::min(below, *lowest);
    auto& done = pruned.below[term];
    if (below <= done) continue;
    auto& [start, taken] = pruned.load_start[term];
    if (const auto now = SteadyClock::now(); taken == SteadyClock::time_point{} || now - taken >= kLoadStartReuse) {
      start = wal_load_start(*file).value_or(std::numeric_limits<uint32_t>::max());
      taken = now;
    }
    below = std::min(below, start);
    if (below <= done) continue;
    auto gone = co_await db_value(h, applied_marks_prune_sql(config_table, term, below, budget));
    if (!gone) {
      h.log->debug("outcome: applied marks of term {}: {}", term, gone.error().text);
      co_return deleted;
    }
    uint32_t count = 0;
    std::from_chars(gone->data(), gone->data() + gone->size(), count);
    deleted += count;
    if (count < budget) done = below;  // none left below the mark
    budget -= std::min(count, budget);
  }
  co_return deleted;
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

boost::asio::awaitable<void> outcome_loop(SmHandle h) {
  std::map<std::string, SteadyClock::time_point> first_seen;
  std::vector<LocalCheck> checks;
  MarksPruned marks_pruned;
  bool started = false;
  for (;;) {
    co_await sleep_for(std::chrono::seconds(1));
    // The prepared transactions first: a database side that is gone ends
    // the loop with the node.
    const std::string names_sql(kPreparedNamesSql);
    auto names = co_await db_value(h, names_sql);
    if (!names && names.error().text == kChannelClosed) co_return;
    types::PeerUuid own;
    uint64_t term = 0;
    {
      auto node = co_await h.node_state->read();
      own = node->id;
      term = node->term;
    }
    uint32_t grace_sec = 1;
    {
      auto cfg = co_await h.cfg->read();
      grace_sec = std::max<uint32_t>(cfg->def_sql_timeout_sec, 1) + 1;
    }
    prune_claims(h, own);
    (void)co_await prune_checkin_records(h, term, std::chrono::seconds(grace_sec));
    // Finished sub-terms leave the registry once the steps right after
    // their end are past; the log file answers for them from then on.
    const auto retention = std::max<SteadyClock::duration>(std::chrono::seconds(grace_sec), kFinishedRetention);
    (void)co_await prune_applied_marks(h, marks_pruned, kMarksPrunedPerRound);
    auto ready = co_await check_cluster_ready(h);
    if (!ready) continue;
    if (ready->single_node) {
      release_finished_data(h, retention, false);
      continue;
    }
    const std::string prefix = co_await cfg_prefix(h);
    if (!started) {
      started = true;
      co_await after_start(h, own, checks, prefix);
    }
    co_await check_own_commits(h, own, checks, prefix);
    if (names) co_await resolve_member_prepared(h, own, *names, first_seen, std::chrono::seconds(grace_sec), prefix);
    (void)co_await settle_finished_prepared(h, own, std::chrono::seconds(grace_sec), prefix);
    (void)co_await resolve_unfinished(h, own, std::chrono::seconds(grace_sec), prefix);
    // After the start's own round: it re-applies what the registry loaded.
    release_finished_data(h, retention);
  }
}

// -------------------------------------------------------------------- db

boost::asio::awaitable<types::rpc::Outcome<types::PingDbEventResponse>> do_handle_db(SmHandle h,
                                                                              types::PingDbEventRequest request) {
  // Asked as the origin of the sub-term: the cluster's decision, not only
  // the local transaction's state (road/outcome.hpp).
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
