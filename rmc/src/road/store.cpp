#include "road/store.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/reply.hpp"
#include "common/spawn.hpp"
#include "records/accessors.hpp"
#include "records/term_post.hpp"
#include "road/checkin.hpp"
#include "road/data_version.hpp"
#include "road/rule.hpp"
#include "road/road_state.hpp"
#include "wal/wal_api.hpp"

namespace qz::rmc {

using types::SubtermState;

namespace {

spdlog::logger& logger_of(const SmHandle& h) { return h.log ? *h.log : *spdlog::default_logger(); }

}  // namespace

Result<std::shared_ptr<WalFile>> find_wal_file(const SmHandle& h, const types::EntityKey& key,
                                               std::string_view caller) {
  if (auto wal = h.wal_files->get(key.term)) return wal;
  return fail(fmt::format("WAL-file not found or not loaded, key: {} {}", key.fmt(), caller));
}

// Sends a command to the database side; false when it is not running.
boost::asio::awaitable<bool> send_db(const SmHandle& h, DbCmd cmd) {
  if (!h.db_cmd_tx) co_return false;
  Sender<DbCmd> tx = h.db_cmd_tx;
  auto sent = co_await tx.send(std::move(cmd));
  co_return sent.has_value();
}

// The looks of several sub-terms at once: the registry first, then one pass
// over the page index for those it does not hold. A sub-term the log does
// not hold has no look.
std::map<uint32_t, SubtermLook> look_up_subterms(const WalFile& file, const std::set<uint32_t>& subterms) {
  std::map<uint32_t, SubtermLook> out;
  std::set<uint32_t> rest;
  for (const uint32_t subterm : subterms) {
    if (auto cached = file.cached_versions(subterm); cached && !cached->empty()) {
      const auto& high = *cached->rbegin()->second;
      out[subterm] = SubtermLook{
          .lowest = cached->begin()->second->state.load(), .highest = high.state.load(), .origin = high.local_tx != 0};
    } else {
      rest.insert(subterm);
    }
  }
  if (rest.empty()) return out;
  using VersionState = std::pair<uint32_t, uint8_t>;
  std::map<uint32_t, std::pair<VersionState, VersionState>> seen;  // sub-term -> (lowest, highest)
  for (const auto& page : file.pages())
    for (const auto& item : page.items) {
      if (!rest.contains(item.subterm)) continue;
      const VersionState here{item.version, item.state};
      auto [it, added] = seen.try_emplace(item.subterm, here, here);
      if (added) continue;
      auto& [low, high] = it->second;
      if (item.version < low.first) low = here;
      if (item.version >= high.first) high = here;
    }
  for (const auto& [subterm, found] : seen)
    out[subterm] = SubtermLook{.lowest = found.first.second, .highest = found.second.second, .origin = false};
  return out;
}

std::optional<SubtermLook> look_up_subterm(const WalFile& file, uint32_t subterm) {
  auto looks = look_up_subterms(file, {subterm});
  if (looks.empty()) return std::nullopt;
  return looks.begin()->second;
}

bool is_rolled_back(uint8_t state) { return state == SubtermState::Rollback || state == SubtermState::Collision; }

// Whether an arriving item is held here already. A sub-term this node only
// rolled back (a member dropped from its party) holds nothing of committed
// data, even at or below the completed mark, which rises on Rollback too:
// a committed item goes on to the database; any other item (rolled back,
// or open at the sender) changes nothing of it. Once committed data has
// been applied over a rollback record (version 0, which keeps its state
// below the applied versions), the highest version says so, and the data
// is held. Otherwise the item is held when its sub-term is at or below the
// mark or logged PartyCommited or later.
bool held_already(const types::WalData& item, uint32_t mark, const std::optional<SubtermLook>& look) {
  if (look && is_rolled_back(look->lowest))
    return item.state != types::CommitAction::Commit ||
           (!is_rolled_back(look->highest) && look->highest >= SubtermState::PartyCommited);
  // Prepared here: committed data means its origin decided to commit, and
  // this node commits the prepared transaction itself once it learns so
  // (road/member_outcome.hpp); applying the rows beside it would wait on its locks.
  if (look && look->lowest == SubtermState::ClusterSaved && item.state == types::CommitAction::Commit) return true;
  // A record whose first change is logged committed and a later one still
  // as being applied (NodeSaved) was left by a crash while its committed
  // state was being set: the database holds it, and the apply logs it anew.
  if (look && look->lowest >= SubtermState::PartyCommited && look->highest == SubtermState::NodeSaved) return false;
  return item.subterm <= mark || (look && look->lowest >= SubtermState::PartyCommited);
}

// ------------------------------------------------ lacking records

// A committed change whose apply failed or was held back here (an earlier
// change of its rows is not here yet) is remembered as lacking, with the
// rows it changes. The order itself is kept by the key (road/row_order.hpp);
// these notes only refuse: the catch-up watch fetches them again, the
// leader counts them committed in its check-in scan, and a change of this
// node's own clients to such a row is refused (lacking_change_of_row), as
// it was made from values the cluster has moved past. In memory only: after
// a restart the start's catch-up and the key order stand in for them.

namespace {

std::string values_text(const std::map<uint32_t, types::VarType>& values, const std::set<uint32_t>* only) {
  std::string out;
  for (const auto& [attnum, value] : values) {
    if (only && !only->contains(attnum)) continue;
    out += fmt::format("{}:{}:{};", attnum, value.value ? static_cast<int>(value.value->index()) : -1,
                       value.to_text());
  }
  return out;
}

}  // namespace

std::vector<RowFrom> rows_changed(const std::vector<types::DbInputEntity>& changes) {
  std::vector<RowFrom> out;
  for (const auto& e : changes) {
    const auto action = types::Action::from_i32(e.action);
    if (!action || (*action != types::Action::Update && *action != types::Action::Delete)) continue;
    if (!e.table || e.old_data.empty()) continue;
    std::set<uint32_t> keys;
    for (const auto& c : e.table->columns)
      if (c.pk) keys.insert(c.attnum);
    const std::string table = fmt::format("{}.{}.{}|", e.table->db, e.table->schema, e.table->table);
    out.push_back(RowFrom{table + values_text(e.old_data, keys.empty() ? nullptr : &keys),
                          values_text(e.old_data, nullptr),
                          *action == types::Action::Update ? values_text(e.new_data, nullptr) : std::string()});
  }
  return out;
}

namespace {

// The node's lacking records by key (RoadState::lacking). Bounded: the
// highest are let go past kLackingLimit.
constexpr size_t kLackingLimit = 4096;

}  // namespace

// Whether this node holds the committed record now (as an arriving
// committed item would find it).
bool held_here(const SmHandle& h, const LackingKey& key) {
  auto file = h.wal_files ? h.wal_files->get(key.first) : nullptr;
  if (!file) return false;
  types::WalData committed;
  committed.subterm = key.second;
  committed.state = types::CommitAction::Commit;
  return held_already(committed, file->least_completed_subterm.load(), look_up_subterm(*file, key.second));
}

void note_lacking(const SmHandle& h, const LackingKey& key, std::vector<RowFrom> rows) {
  // Kept whatever its rows: the catch-up watch fetches every record noted
  // here again (an insert has no old row to match, but is lacking all the
  // same); the rows serve only the refusals by value.
  std::lock_guard lock(h.road->lacking_mu);
  auto& mine = h.road->lacking;
  mine[key] = std::move(rows);
  // Past the bound the highest keys go: the lowest hold the others back,
  // and what lies above them follows once they are in.
  while (mine.size() > kLackingLimit) mine.erase(std::prev(mine.end()));
}

void forget_lacking(const SmHandle& h, const LackingKey& key) {
  std::lock_guard lock(h.road->lacking_mu);
  h.road->lacking.erase(key);
}

namespace {

// The lacking record that changes one of the rows `changes` changes and is
// held nowhere here yet. Records found held meanwhile are forgotten.
std::optional<LackingKey> lacking_of_rows(const SmHandle& h, const std::vector<types::DbInputEntity>& changes) {
  const auto rows = rows_changed(changes);
  if (rows.empty()) return std::nullopt;
  std::vector<LackingKey> candidates;
  {
    std::lock_guard lock(h.road->lacking_mu);
    for (const auto& [other, other_rows] : h.road->lacking) {
      const bool same_row = std::any_of(rows.begin(), rows.end(), [&](const RowFrom& r) {
        return std::any_of(other_rows.begin(), other_rows.end(), [&](const RowFrom& o) { return r.row == o.row; });
      });
      if (same_row) candidates.push_back(other);
    }
  }
  for (const auto& other : candidates) {
    if (!held_here(h, other)) return other;
    forget_lacking(h, other);
  }
  return std::nullopt;
}

}  // namespace

// ------------------------------------------------------ save_change_to_wal

boost::asio::awaitable<uint32_t> change_budget(const SmHandle& h, const types::ClusterInput& input,
                                               uint32_t base_timeout) {
  uint64_t t = base_timeout;
  if (input.cfg)
    t = input.cfg->aggregate_timeout ? t + input.cfg->timeout_sec : std::max<uint64_t>(t, input.cfg->timeout_sec);
  uint32_t budget = static_cast<uint32_t>(std::min<uint64_t>(t, std::numeric_limits<uint32_t>::max()));
  if (budget == 0) {
    auto cfg = co_await h.cfg->read();
    budget = cfg->def_sql_timeout_sec;
  }
  if (budget == 0) budget = 1;
  co_return budget;
}

namespace {

// Step 3: registers the transaction. A later change keeps the entry's
// budget and start, but moves its newest key on (the origin's next check-in
// sends it) and makes its rule the stricter of the two: the one that needs
// more answers, whatever number the rules carry.
boost::asio::awaitable<void> register_pending(const SmHandle& h, const types::ClusterInput& input,
                                              const types::EntityKey& key, const PendingTxKey& pkey,
                                              std::map<types::PeerUuid, bool> party, uint32_t budget) {
  bool known = false;
  {
    auto pending = co_await h.pending_txs->read();
    known = pending->contains(pkey);
  }
  const uint64_t peers = co_await peers_count(h);
  {
    auto pending = co_await h.pending_txs->write();
    const types::ClusterCommit rule = co_await cluster_commit_for(h, input.cfg ? &*input.cfg : nullptr);
    if (auto it = pending->find(pkey); it != pending->end()) {
      PendingTx& tx = it->second;
      if (expected_prepared(tx.commit, peers, peers) < expected_prepared(rule, peers, peers)) tx.commit = rule;
      if (key.term == tx.last.term && key.subterm == tx.last.subterm && key.version > tx.last.version) tx.last = key;
      if (!known) {
        // Two changes arrived together: the later one merges into the entry.
        tx.timeout_sec = static_cast<uint32_t>(
            std::min<uint64_t>(uint64_t{tx.timeout_sec} + budget, std::numeric_limits<uint32_t>::max()));
        for (auto& [id, flag] : party) tx.party[id] = flag;
      }
    } else {
      PendingTx tx;
      tx.key = key;
      tx.last = key;
      tx.named = party.size();
      tx.party = std::move(party);
      tx.started = std::chrono::steady_clock::now();
      tx.commit = rule;
      tx.timeout_sec = budget;
      pending->emplace(pkey, std::move(tx));
    }
  }
}

// Step 4: the party of a table with its own rule goes with the change; none
// otherwise.
boost::asio::awaitable<SharedPartyPeers> party_peers_of(const SmHandle& h, const types::ClusterInput& input) {
  SharedPartyPeers party_peers;
  if (input.cfg && input.cfg->cluster_commit) {
    PartyPeers pp;
    auto collect = [&h](const std::vector<types::PeerUuid>& ids,
                        std::vector<SharedPeer>& out) -> boost::asio::awaitable<void> {
      auto by_uuid = co_await h.peers_by_uuid->read();
      for (const auto& id : ids)
        if (auto it = by_uuid->find(id); it != by_uuid->end()) out.push_back(it->second);
    };
    co_await collect(input.checkin->parent, pp.parent);
    co_await collect(input.checkin->party, pp.party);
    party_peers = make_shared_locked<PartyPeers>(std::move(pp));
  }
  co_return party_peers;
}

}  // namespace

// Steps of saving a change:
//   1. Request checks.
//   2. The change's time budget.
//   3. Its transaction is registered.
//   4. The party of a table with its own rule.
//   5. The change is logged.
//   6. A full file asks for a new term; the counters move on.
boost::asio::awaitable<Result<uint32_t>> save_change_to_wal(SmHandle h, const types::ClusterInput& input,
                                                            std::map<types::PeerUuid, bool> party,
                                                            uint32_t base_timeout, uint8_t is_origin) {
  // 1.
  if (!input.checkin || !input.checkin->key || !input.entity) co_return fail("invalid request - no key");
  const types::EntityKey key = *input.checkin->key;
  const types::DbInputEntity& entity = *input.entity;
  const types::PeerUuid origin = input.orig.value_or(entity.origin.value_or(types::PeerUuid{}));

  // 2.
  const uint32_t budget = co_await change_budget(h, input, base_timeout);

  // 3.
  co_await register_pending(h, input, key, PendingTxKey{origin, entity.tx}, std::move(party), budget);

  // 4.
  SharedPartyPeers party_peers = co_await party_peers_of(h, input);

  // 5.
  auto file = co_await get_or_create(h, key);
  if (!file) {
    note_log_failure(h, file.error().text);
    co_return std::unexpected(file.error());
  }
  InsertArgs args;
  args.entity.value = entity;
  args.subterm = key.subterm;
  args.version = key.version;
  args.state = SubtermState::WalSaved;
  args.origin = party_peers;
  args.local_tx = is_origin;
  auto written = co_await async_insert_with_state(h.store->io, *file, std::move(args));
  if (!written) {
    // A full or failing disk takes this node out of the parties for a while.
    note_log_failure(h, written.error().text);
    co_return std::unexpected(written.error());
  }
  // 6.
  if (*written) {
    logger_of(h).debug("WAL-file {} exeeds the file size limit, reqesting new term...", (*file)->path().string());
    co_await request_new_term(h);
  }
  co_await advance_subterm_counters(h, key.term);
  co_await post_term_data(h, key.term);
  co_return budget;
}

std::optional<std::pair<uint64_t, uint32_t>> lacking_change_of_row(const SmHandle& h,
                                                                   const types::DbInputEntity& change) {
  return lacking_of_rows(h, {change});
}

std::set<std::pair<uint64_t, uint32_t>> noted_lacking(const SmHandle& h) {
  std::set<LackingKey> keys;
  {
    std::lock_guard lock(h.road->lacking_mu);
    for (const auto& [key, rows] : h.road->lacking) keys.insert(key);
  }
  for (auto it = keys.begin(); it != keys.end();) {
    if (held_here(h, *it)) {
      forget_lacking(h, *it);
      it = keys.erase(it);
    } else {
      ++it;
    }
  }
  return keys;
}

bool is_noted_lacking(const SmHandle& h, uint64_t term, uint32_t subterm) {
  std::lock_guard lock(h.road->lacking_mu);
  return h.road->lacking.contains(LackingKey{term, subterm});
}

}  // namespace qz::rmc
