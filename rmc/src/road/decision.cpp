/*
 * Settles and remembers how sub-terms end, and keeps new changes off rows whose committed change
 * may not yet be in this node's database. Outcomes are read from the states in the log, while a
 * claim fixes commit or rollback before the log shows it. Rows of a committed sub-term are held
 * from hold_decided_rows or hold_start_rows until the check of its client's transaction;
 * stale_row_refusal consults them meanwhile. A ClusterCommited or check-out arriving before that
 * check is parked in `unchecked`, and local_check_done carries it out. Rows, claims and decided
 * lists each have their own mutex, and none is held across a co_await.
 */
#include "road/decision.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/channel.hpp"
#include "common/reply.hpp"
#include "records/term_post.hpp"
#include "wal/wal_api.hpp"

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
      // The latest sub-term to hold a row takes it over from an earlier one, whose own list still
      // names it; release_rows therefore compares term and sub-term before it erases.
      rows.by_row[name] = c;
      mine.push_back(std::move(name));
    }
  // A change without row names, such as one to a table without a primary key, leaves no empty list
  // behind, yet the sub-term still gets its `unchecked` entry below.
  if (mine.empty()) rows.of_subterm.erase({c.term, c.subterm});
  // An entry that is already there stays as it is, with the ClusterCommited or check-out parked in
  // it.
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

}  // namespace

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
      // Taking the entry out under the lock settles the race with log_committed_everywhere and
      // checkout_after_check: either they parked their work before this and it is found here, or
      // they find no entry and the work is not parked.
      waited = std::move(it->second);
      rows.unchecked.erase(it);
    }
  }
  if (!waited) co_return;
  // ClusterCommited goes before a parked check-out: when both were noted, only the state is
  // written and the check-out is dropped.
  if (waited->everywhere && waited->file && h.store) {
    auto saved = co_await async_set_subterm_state(h.store->io, waited->file, subterm, SubtermState::ClusterCommited);
    if (!saved) h.log->error("outcome: {}.{} state: {}", term, subterm, saved.error().text);
    co_await post_term_data(h, term);
  } else if (waited->checkout) {
    co_await post_term_signal(h, TermSignal{TermSignal::Checkout{std::move(*waited->checkout), std::nullopt}});
  }
}

// The least sub-term of `term` whose check is still to come; the largest
// number when none. The registry keeps it and every sub-term above it
// (release_finished): once the check is done its ClusterCommited must be
// able to move the file's cluster-wide mark over them.
uint32_t first_unchecked(const SmHandle& h, uint64_t term) {
  std::lock_guard lock(h.road->rows_mu);
  const auto& unchecked = held_rows(h).unchecked;
  // lower_bound may land in a later term, hence the comparison of the term. With (5,9) and (7,3)
  // unchecked, term 5 gives 9, while term 6 lands on (7,3) and gives the largest number.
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
  // A query that succeeds without sending a value gives an empty string, not an error.
  co_return value.value_or(std::string());
}

std::optional<OwnLook> look_at(const WalFile& file, uint32_t subterm, const types::PeerUuid& own) {
  auto versions = file.cached_versions(subterm);
  if (!versions || versions->empty()) return std::nullopt;
  OwnLook look;
  // The state of the first version stands for the whole sub-term, as in logged_decision; a first
  // version without an entry reads as 0.
  look.lowest = versions->begin()->second ? versions->begin()->second->state.load() : 0;
  for (const auto& [version, entry] : *versions) {
    if (!entry) continue;
    // 0 means that no version has been taken yet. Versions without an entry are passed over, so
    // first_version and last_version span only those that have one.
    if (look.first_version == 0) look.first_version = version;
    look.last_version = version;
    // Either sign makes the sub-term this node's own: a local transaction on an entry, or its own
    // id as the recorded origin. Only the first sets written_here, which hold_start_rows uses to
    // leave such sub-terms out.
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

std::vector<DecidedBefore> decided_before_start(const SmHandle& h, const types::PeerUuid& own, size_t* seen,
                                                Decision wanted) {
  std::vector<DecidedBefore> out;
  if (!h.wal_files) return out;
  for (const auto& [term, file] : h.wal_files->snapshot()) {
    if (!file) continue;
    for (const uint32_t subterm : file->registered_subterms()) {
      // Counts each registered sub-term looked at, before the filter, so the number can be larger
      // than the list returned.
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
  // Asked again under the lock: of two callers that both got past the first test, the second finds
  // the work done.
  if (h.start_rows_held->load()) return;
  for (const auto& d : decided_before_start(h, own, nullptr))
    if (!d.look.written_here && d.look.tx != 0 && d.look.lowest != SubtermState::ClusterCommited)
      hold_rows_locked(h, LocalCheck{d.term, d.subterm, d.look.tx}, d.look.changes);
  auto& left = held_rows(h).left_undecided;
  for (const auto& d : decided_before_start(h, own, nullptr, Decision::Undecided))
    if (!d.look.written_here && d.look.tx != 0)
      left[d.look.tx] = types::EntityKey{d.term, d.subterm, d.look.first_version};
  // Set last, so that a caller who passes the unlocked test above finds the rows and the undecided
  // list already filled.
  h.start_rows_held->store(true);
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
    // A state not named above counts as undecided, so a new final state has to be added here or
    // its sub-terms will never read as decided.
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
  // The first claim stands and later ones do not change it. The return value is the outcome that
  // stands, not whether this call won: after a claim to commit, a claim to roll back gets true and
  // its caller must give way.
  auto [it, added] = h.road->claims.try_emplace(ClaimKey{origin, term, subterm}, Claim{commit, SteadyClock::now()});
  return it->second.commit;
}

void release_claim(const SmHandle& h, const types::PeerUuid& origin, uint64_t term, uint32_t subterm) {
  std::lock_guard lock(h.road->claims_mu);
  h.road->claims.erase(ClaimKey{origin, term, subterm});
}

Decision logged_decision(const WalFile& file, uint32_t subterm) {
  auto versions = file.cached_versions(subterm);
  // Undecided also covers a sub-term without cached versions, which may simply have left the
  // registry; prune_claims tells that case apart by the file's completed mark.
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
    // Claims of other origins, and those whose term has no log file here, are kept.
    if (who == origin)
      if (auto file = h.wal_files->get(term)) {
        auto versions = file->cached_versions(subterm);
        // Without versions the completed mark decides. With the mark at 40, a claim on 38 is
        // dropped because the sub-term is finished and gone from the registry; one on 41 stays, as
        // its record may still come.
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
  // No claim at all must stay distinct from a claim to roll back, which is returned as false.
  if (it == map.end()) return std::nullopt;
  return it->second.commit;
}

std::optional<types::EntityKey> left_undecided(const SmHandle& h, const types::PeerUuid& own, uint64_t tx) {
  // Must run before the lock below is taken, as it locks rows_mu itself.
  hold_start_rows(h, own);
  std::lock_guard lock(h.road->rows_mu);
  const auto& left = held_rows(h).left_undecided;
  auto it = left.find(tx);
  if (it == left.end()) return std::nullopt;
  return it->second;
}

void forget_left_undecided(const SmHandle& h, uint64_t tx) {
  std::lock_guard lock(h.road->rows_mu);
  // The entry does not come back: hold_start_rows fills this map once per start. The log is left
  // untouched.
  held_rows(h).left_undecided.erase(tx);
}

boost::asio::awaitable<Result<void>> roll_back_left_undecided(const SmHandle& h, const types::PeerUuid& own,
                                                              const types::EntityKey& key) {
  auto file = h.wal_files->get(key.term);
  if (!file) co_return fail(fmt::format("no log file of term {}", key.term));
  if (logged_decision(*file, key.subterm) == Decision::Rollback) co_return Result<void>{};
  if (!h.store) co_return fail("the log store is not started");
  // True means another caller's claim to commit came first. That claim is not this call's to
  // release, so it stays.
  if (claim_outcome(h, own, key.term, key.subterm, false)) co_return fail("its commit is under way");
  // Looked at again under the claim: a commit logged meanwhile stands.
  if (logged_decision(*file, key.subterm) == Decision::Commit) {
    // The claim to roll back would contradict the logged commit, so it is withdrawn.
    release_claim(h, own, key.term, key.subterm);
    co_return fail("it is committed");
  }
  auto saved = co_await async_set_subterm_state(h.store->io, file, key.subterm, SubtermState::Rollback);
  // If the write failed the claim is kept: a commit still cannot be claimed, and a repeated call
  // gets the same answer from claim_outcome and tries the write again.
  if (saved) release_claim(h, own, key.term, key.subterm);
  co_return saved;
}

void hold_decided_rows(const SmHandle& h, const types::EntityKey& key, uint64_t tx, const WalFile& file) {
  std::vector<types::DbInputEntity> changes;
  if (auto versions = file.cached_versions(key.subterm))
    for (const auto& [version, entry] : *versions)
      if (entry && entry->entity) changes.push_back(*entry->entity);
  // The changes are copied out of the log before the lock is taken, which keeps the time under it
  // short. A sub-term without versions is still marked as unchecked.
  std::lock_guard lock(h.road->rows_mu);
  hold_rows_locked(h, LocalCheck{key.term, key.subterm, tx}, changes);
}

void release_decided_rows(const SmHandle& h, const types::EntityKey& key) {
  release_rows(h, key.term, key.subterm);
  std::lock_guard lock(h.road->rows_mu);
  // Drops whatever was parked in the entry without carrying it out, unlike local_check_done.
  // release_rows takes the same mutex, so it has to return before the lock here.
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
      // Success here means parked, not written: the log shows ClusterCommited only after
      // local_check_done has saved it.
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
  // Once ClusterCommited is parked the check-out is not needed and is dropped. True tells the
  // caller that the request has been dealt with either way.
  if (!it->second.everywhere) it->second.checkout = request;
  return true;
}

bool local_check_pending(const SmHandle& h, uint64_t term, uint32_t subterm) {
  std::lock_guard lock(h.road->rows_mu);
  return held_rows(h).unchecked.contains({term, subterm});
}

boost::asio::awaitable<Result<std::string>> local_transaction_state(const SmHandle& h, uint64_t tx) {
  // txid_status gives NULL for a transaction too old to be known; the '-' keeps that apart from a
  // failed query and from an empty value.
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
    // For schema "public", table "t" and key column 1 holding 42, the name is
    // "6:public1:t/1v2:42".
    std::string name = fmt::format("{}:{}{}:{}", t.schema.size(), t.schema, t.table.size(), t.table);
    bool keyed = false;
    for (const auto& column : t.columns) {
      if (!column.pk) continue;
      keyed = true;
      auto v = values.find(column.attnum);
      if (v == values.end() || !v->second.value) {
        // A null or absent key value is marked "n", so it differs from an empty text, which gives
        // "v0:".
        name += fmt::format("/{}n", column.attnum);
        continue;
      }
      const std::string text = v->second.to_text();
      name += fmt::format("/{}v{}:{}", column.attnum, text.size(), text);
    }
    return keyed ? std::optional<std::string>(std::move(name)) : std::nullopt;
  };
  // A change that moves a row to another key names both rows; when the key stays the same, the
  // second name is found in the list and left out.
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
        // A transaction may change a row again after its own earlier change, so rows it holds
        // itself do not count against it.
        if (row == rows.by_row.end() || row->second.tx == change.tx) continue;
        const LocalCheck& c = row->second;
        // Several rows of one sub-term need only one question to the database. The checks are
        // copied because the lock must be gone before the awaits below.
        if (std::none_of(held.begin(), held.end(),
                         [&c](const LocalCheck& o) { return o.term == c.term && o.subterm == c.subterm; }))
          held.push_back(c);
      }
    }
  }
  for (const auto& c : held) {
    auto status = co_await local_transaction_state(h, c.tx);
    if (status && *status == "committed") {
      // Only the rows are let go here. The `unchecked` entry stays, so a parked ClusterCommited
      // still waits for local_check_done.
      release_rows(h, c.term, c.subterm);
      continue;
    }
    // Still open: it holds the row's lock, so the change cannot have been
    // made from the row's values before it.
    if (status && *status == "in progress") continue;
    // Reached for an aborted transaction, one too old to be known, or a failed query: without
    // proof that the committed change is in the database, the new one is refused. The first such
    // sub-term ends the loop.
    co_return fmt::format(
        "A change of this row that the cluster committed ({}.{}) is not yet in this node's database: its "
        "client's transaction {} is {}. The row takes changes again once the committed one is applied here",
        c.term, c.subterm, c.tx, status ? *status : "of unknown state (" + status.error().text + ")");
  }
  co_return std::nullopt;
}

}  // namespace qz::rmc
