#include "road/receive.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <mutex>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/reply.hpp"
#include "common/spawn.hpp"
#include "records/accessors.hpp"
#include "records/election_post.hpp"
#include "road/catch_up.hpp"
#include "road/checkin.hpp"
#include "road/row_order.hpp"
#include "road/data_version.hpp"
#include "road/invariants.hpp"
#include "road/origin.hpp"
#include "road/outcome.hpp"
#include "road/road_state.hpp"
#include "wal/wal_api.hpp"
#include "wal/wal_load.hpp"

namespace qz::rmc {

namespace rpc = types::rpc;
using types::SubtermState;

namespace {

spdlog::logger& logger_of(const SmHandle& h) { return h.log ? *h.log : *spdlog::default_logger(); }

boost::asio::awaitable<void> signal_term_data(const SmHandle& h, uint64_t term) { co_await post_term_data(h, term); }

// Sends a command to the database side; false when it is not running.
boost::asio::awaitable<bool> send_db(const SmHandle& h, DbCmd cmd) {
  if (!h.db_cmd_tx) co_return false;
  Sender<DbCmd> tx = h.db_cmd_tx;
  auto sent = co_await tx.send(std::move(cmd));
  co_return sent.has_value();
}

// What the node's log says of one sub-term: the states of its lowest and
// highest versions and whether this node wrote it as the change's origin.
// From the sub-term registry, else from the page index (which keeps no
// origin mark).
struct SubtermLook {
  uint8_t lowest = 0;
  uint8_t highest = 0;
  bool origin = false;
};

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

// Whether `sender` is the origin of the rolled-back `item`: its changes, or
// those this node holds of the sub-term, name it.
bool rolled_back_by(const WalFile& file, const types::WalData& item, const types::PeerUuid& sender) {
  for (const auto& e : item.data)
    if (e.origin && *e.origin == sender) return true;
  if (auto versions = file.cached_versions(item.subterm))
    for (const auto& [version, entry] : *versions)
      if (entry && entry->entity && entry->entity->origin == sender) return true;
  return false;
}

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
  // (road/outcome.hpp); applying the rows beside it would wait on its locks.
  if (look && look->lowest == SubtermState::ClusterSaved && item.state == types::CommitAction::Commit) return true;
  // A record whose first change is logged committed and a later one still
  // as being applied (NodeSaved) was left by a crash while its committed
  // state was being set: the database holds it, and the apply logs it anew.
  if (look && look->lowest >= SubtermState::PartyCommited && look->highest == SubtermState::NodeSaved) return false;
  return item.subterm <= mark || (look && look->lowest >= SubtermState::PartyCommited);
}

boost::asio::awaitable<void> remove_pending(const SmHandle& h, const types::PeerUuid& origin, uint64_t tx) {
  auto pending = co_await h.pending_txs->write();
  pending->erase(PendingTxKey{origin, tx});
}

boost::asio::awaitable<void> record_state(const SmHandle& h, const types::EntityKey& key, std::string_view caller,
                                          SubtermState state) {
  auto file = find_wal_file(h, key, caller);
  if (!file) co_return;
  (void)co_await async_set_subterm_state(h.store->io, *file, key.subterm, state);
}

// Records the sub-term rolled back at this party member. Whether the whole
// transaction rolled back or only this member was dropped from its party
// (the origin going on with the others), only the origin and the members
// that committed it can tell: the catch-up watch asks them
// (road/catch_up.hpp) before the sub-term counts as settled here.
boost::asio::awaitable<void> record_member_rollback(const SmHandle& h, const types::EntityKey& key,
                                                    const types::PeerUuid& origin) {
  // Noted before the record is written: an announcement that finds the
  // record finds the note too.
  note_unconfirmed_rollback(h, key.term, key.subterm, origin);
  co_await record_state(h, key, "do_handle_complete_Rollback", SubtermState::Rollback);
}

// Records the sub-term rolled back; one this node holds nothing of yet (its
// modify is late, or never came) gets a rollback record, so that a late
// modify finds it rolled back. A change the late modify logged between the
// two looks takes the state too.
boost::asio::awaitable<void> mark_rolled_back(const SmHandle& h, const types::EntityKey& key) {
  auto file = co_await get_or_create(h, key, "do_handle_complete_Rollback");
  if (!file) co_return;
  if (auto set = co_await async_set_subterm_state(h.store->io, *file, key.subterm, SubtermState::Rollback); set)
    co_return;
  if (auto versions = (*file)->cached_versions(key.subterm); versions && !versions->empty()) {
    (void)co_await async_set_subterm_state(h.store->io, *file, key.subterm, SubtermState::Rollback);
    co_return;
  }
  InsertArgs args;
  args.entity.value = key.subterm;
  args.state = SubtermState::Rollback;
  (void)co_await async_insert_with_state(h.store->io, *file, std::move(args));
}

// The Rollbacks of party members' transactions under way at each node
// (its log store), from before their database step until their log holds
// them. A modify of such a transaction whose database step ran meanwhile
// finds it here or in the log, and rolls back what it opened: otherwise the
// Rollback's database step could find nothing open yet, and the late
// modify's transaction would stay open until its idle limit, holding its
// rows and its sub-term's applied mark (RoadState::rolling_back).
class RollingBack {
 public:
  RollingBack(const SmHandle& h, PendingTxKey k) : road_(h.road), key_(std::move(k)) {
    std::lock_guard lock(road_->rolling_back_mu);
    road_->rolling_back.insert(key_);
  }
  ~RollingBack() {
    std::lock_guard lock(road_->rolling_back_mu);
    if (auto one = road_->rolling_back.find(key_); one != road_->rolling_back.end()) road_->rolling_back.erase(one);
  }
  RollingBack(const RollingBack&) = delete;
  RollingBack& operator=(const RollingBack&) = delete;

 private:
  std::shared_ptr<RoadState> road_;
  PendingTxKey key_;
};

bool rolling_back_now(const SmHandle& h, const PendingTxKey& key) {
  std::lock_guard lock(h.road->rolling_back_mu);
  return h.road->rolling_back.contains(key);
}

boost::asio::awaitable<void> checkout_task(Sender<ElectionSignal> election_tx, types::CheckoutInput input,
                                           types::PeerUuid origin) {
  ElectionSignal signal{ElectionSignal::Checkout{std::move(input), origin}};
  (void)co_await election_tx.send(std::move(signal));
}

// Asks the election task, in a task of its own, to check the sub-term out
// at its origin.
boost::asio::awaitable<void> spawn_checkout(const SmHandle& h, uint64_t term, uint32_t subterm,
                                            types::PeerUuid origin) {
  if (!h.election_tx) co_return;
  types::CheckoutInput input;
  input.term = term;
  input.subterm = subterm;
  input.original = false;
  auto ex = co_await boost::asio::this_coro::executor;
  qz::spawn(ex, checkout_task(h.election_tx, std::move(input), origin));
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

// One update or delete of a lacking record: RowFrom (road/road_state.hpp).

std::string values_text(const std::map<uint32_t, types::VarType>& values, const std::set<uint32_t>* only) {
  std::string out;
  for (const auto& [attnum, value] : values) {
    if (only && !only->contains(attnum)) continue;
    out += fmt::format("{}:{}:{};", attnum, value.value ? static_cast<int>(value.value->index()) : -1,
                       value.to_text());
  }
  return out;
}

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

using LackingKey = std::pair<uint64_t, uint32_t>;  // term, sub-term

// The node's lacking records by key (RoadState::lacking). Bounded: the
// highest are let go past kLackingLimit.
constexpr size_t kLackingLimit = 4096;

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

boost::asio::awaitable<Result<uint32_t>> save_change_to_wal(SmHandle h, const types::ClusterInput& input,
                                                            std::map<types::PeerUuid, bool> party,
                                                            uint32_t base_timeout, uint8_t is_origin) {
  if (!input.checkin || !input.checkin->key || !input.entity) co_return fail("invalid request - no key");
  const types::EntityKey key = *input.checkin->key;
  const types::DbInputEntity& entity = *input.entity;
  const types::PeerUuid origin = input.orig.value_or(entity.origin.value_or(types::PeerUuid{}));

  const uint32_t budget = co_await change_budget(h, input, base_timeout);

  // Register the transaction. A later change keeps the entry's budget and
  // start, but moves its newest key on (the origin's next check-in sends
  // it) and makes its rule the stricter of the two: the one that needs more
  // answers, whatever number the rules carry.
  const PendingTxKey pkey{origin, entity.tx};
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

  // The party of a table with its own rule goes with the change.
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
  if (*written) {
    logger_of(h).debug("WAL-file {} exeeds the file size limit, reqesting new term...", (*file)->path().string());
    co_await request_new_term(h);
  }
  co_await advance_subterm_counters(h, key.term);
  co_await signal_term_data(h, key.term);
  co_return budget;
}

// ---------------------------------------------------------------- modify

boost::asio::awaitable<rpc::Outcome<types::ClusterReply>> do_handle_modify(SmHandle h, types::ClusterInput input,
                                                                           CallDeadline deadline) {
  if (!input.base) co_return rpc::status(rpc::code::invalid_argument, "invalid request - no api version");
  if (!input.base->peer) co_return rpc::status(rpc::code::invalid_argument, "no peer in request");
  if (!input.orig) co_return rpc::status(rpc::code::invalid_argument, "no origin peer in request");
  if (!input.entity) co_return rpc::status(rpc::code::invalid_argument, "no data in request");
  if (!input.checkin || !input.checkin->key)
    co_return rpc::status(rpc::code::invalid_argument, "invalid request - no key");
  // The call's deadline on this node's steady clock, taken once on arrival
  // as the call's own stop is: a step of the system clock moves neither.
  std::optional<std::chrono::steady_clock::time_point> answer_by;
  if (deadline)
    answer_by = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                        *deadline - std::chrono::system_clock::now());

  // A node back from a stop may lack committed changes of the rows this
  // change builds on, and so may its origin (it has no way to know): both
  // would take the change from the old values and differ from the other
  // nodes for good. Until its start's catch-up has run it takes no change,
  // as the origin takes none of its own clients. An origin that can do
  // without this member drops it; the committed change comes by its apply.
  if (!has_caught_up(h))
    co_return rpc::status(rpc::code::unavailable,
                          "This node is catching up with the cluster after its start: it takes changes once it "
                          "holds what the other nodes committed");

  // The database runs the change while the log stores it; the answer waits
  // for both. A change the log could not store is rolled back again.
  const types::PeerUuid orig = *input.orig;
  const uint64_t tx = input.entity->tx;
  const types::EntityKey key = *input.checkin->key;

  // A change that comes after its transaction's rollback (its call outlived
  // the origin's deadline) is refused: it would open a transaction and
  // register it here with nothing left to finish either.
  // A finished sub-term may have left the registry: at or below the
  // completed mark the page index tells.
  auto rolled_back = [&h, &key, pkey = PendingTxKey{orig, tx}] {
    if (rolling_back_now(h, pkey)) return true;
    auto held = get_wal(h, key.term);
    if (!held) return false;
    if (auto versions = held->cached_versions(key.subterm); versions && !versions->empty())
      return versions->begin()->second && is_rolled_back(versions->begin()->second->state.load());
    if (key.subterm > held->least_completed_subterm.load()) return false;
    auto look = look_up_subterm(*held, key.subterm);
    return look && is_rolled_back(look->lowest);
  };
  if (rolled_back())  // MEMBER-1
    co_return rpc::status(rpc::code::aborted, fmt::format("Transaction {} is rolled back already", key.fmt()));
  // Every earlier change of the rows must be here first (road/row_order.hpp):
  // matched by its old values, the change could find a row that only came
  // back to them, and the earlier changes could never be taken after it.
  OrderQuery order{.term = key.term, .subterm = key.subterm, .rows = change_rows(*input.entity)};
  std::optional<SubtermKey> lacking = co_await wait_for_earlier_changes(h, std::move(order), kOrderWait);
  if (lacking) {
    logger_of(h).warn("modify {} refused: this node lacks the earlier change {}.{} of its rows", key.fmt(),
                      lacking->first, lacking->second);
    co_return rpc::status(rpc::code::aborted,
                          fmt::format("Conflict with a concurrent change of the same row: this node lacks the "
                                      "earlier change {}.{} of the row",
                                      lacking->first, lacking->second));
  }
  // MEMBER-3: past its call's deadline the origin has its answer (the call
  // timed out) and goes on without this node; a change run now would open
  // a transaction that nothing but the idle limit ends. Nothing is run or
  // logged.
  auto past_deadline = [&answer_by] { return answer_by && std::chrono::steady_clock::now() >= *answer_by; };
  if (past_deadline()) {
    logger_of(h).warn("modify {} dropped: its call's deadline passed before it ran here", key.fmt());
    co_return rpc::status(rpc::code::aborted,
                          fmt::format("Change {} came after its call's deadline: its origin went on without this "
                                      "node",
                                      key.fmt()));
  }
  auto [reply_tx, reply_rx] = reply_channel<DbResult>();
  // MEMBER-2: the origin may wait for its slowest member until the call's
  // deadline; the open transaction's idle time counts from then.
  DbCmd cmd{DbCmd::Modify{input, std::move(reply_tx), answer_by}};
  if (!co_await send_db(h, std::move(cmd))) co_return rpc::status(rpc::code::aborted, std::string(kChannelClosed));
  std::map<types::PeerUuid, bool> no_party;
  auto saved = co_await save_change_to_wal(h, input, std::move(no_party), 0, 0);
  std::optional<DbResult> answer = co_await reply_rx.recv();
  if (!saved) {
    if (answer && *answer) {
      auto [undo_tx, undo_rx] = reply_channel<DbResult>();
      DbCmd undo{DbCmd::Complete{orig, tx, key, types::CommitAction::Rollback, std::move(undo_tx)}};
      if (co_await send_db(h, std::move(undo))) (void)co_await undo_rx.recv();
    }
    co_return rpc::status(rpc::code::aborted, saved.error().text);
  }
  if (!answer) co_return rpc::status(rpc::code::aborted, "no db");
  // The database side's code says a conflict (aborted) from a refusal that
  // will repeat (failed precondition); the origin tells them apart.
  if (!*answer) co_return rpc::status(answer->error().grpc_code.value_or(rpc::code::aborted), answer->error().text);
  // The transaction's Rollback may have come while the database step ran
  // (it waited for a row lock, or the process was stopped): its own
  // database step found nothing open then, so this one ends what it opened
  // (MEMBER-1).
  if (rolled_back()) {
    auto [undo_tx, undo_rx] = reply_channel<DbResult>();
    DbCmd undo{DbCmd::Complete{orig, tx, key, types::CommitAction::Rollback, std::move(undo_tx)}};
    if (co_await send_db(h, std::move(undo))) (void)co_await undo_rx.recv();
    co_await remove_pending(h, orig, tx);
    logger_of(h).warn("modify {} rolled back: its transaction's Rollback came while it ran", key.fmt());
    co_return rpc::status(rpc::code::aborted, fmt::format("Transaction {} is rolled back already", key.fmt()));
  }
  // MEMBER-3: the step outlasted the call's deadline (its statement waited
  // for a row lock, or the process was stopped): the origin counted this
  // member failed and drops it or fails the transaction, and its Rollback
  // may never come (a call that reaches a stopped node after its deadline
  // is not run). What the step opened is rolled back here; the log record
  // stays for the origin's Rollback or the committed data's apply.
  if (past_deadline()) {
    auto [undo_tx, undo_rx] = reply_channel<DbResult>();
    DbCmd undo{DbCmd::Complete{orig, tx, key, types::CommitAction::Rollback, std::move(undo_tx)}};
    if (co_await send_db(h, std::move(undo))) (void)co_await undo_rx.recv();
    logger_of(h).warn("modify {} rolled back: its call's deadline passed while it ran", key.fmt());
    co_return rpc::status(rpc::code::aborted,
                          fmt::format("Change {} ran past its call's deadline: its origin went on without this node",
                                      key.fmt()));
  }
  // KEY-1 in depth: a change of its rows with a higher key held here would
  // be committed under (its row lock was let go before the statement ran,
  // so its record is in the log by now). Refused for good: the origin fails
  // the transaction and its Rollback ends the one opened here.
  if (auto higher = higher_key_of_rows(h, key.term, key.subterm, *input.entity))
    co_return rpc::status(rpc::code::failed_precondition,
                          fmt::format("change {} comes after the change {}.{} of its row held here, which has a "
                                      "higher key",
                                      key.fmt(), higher->first, higher->second));
  types::ClusterReply reply;
  reply.result = static_cast<int32_t>(static_cast<uint32_t>(**answer));
  co_return reply;
}

// -------------------------------------------------------------- complete

boost::asio::awaitable<rpc::Outcome<types::CommonReply>> do_handle_complete(SmHandle h,
                                                                            types::ClusterComplete request) {
  auto& log = logger_of(h);
  if (!request.base) co_return rpc::status(rpc::code::invalid_argument, "invalid commit request");
  if (!request.base->peer) co_return rpc::status(rpc::code::invalid_argument, "no peer in request");
  if (!request.key) co_return rpc::status(rpc::code::invalid_argument, "no key in request, do checkin first");
  if (!request.orig) co_return rpc::status(rpc::code::invalid_argument, "no origin peer in request");
  const auto action = types::CommitAction::from_i32(request.commit);
  if (!action)
    co_return rpc::status(rpc::code::unknown, fmt::format("An invalid 'commit' field value: {}", request.commit));
  const types::EntityKey key = *request.key;
  const types::PeerUuid orig = *request.orig;

  // A change that cannot be logged is not prepared: its open transaction
  // is rolled back instead. A commit or rollback always reaches the
  // database, so no transaction stays open or prepared here.
  auto file = find_wal_file(h, key, "do_handle_complete_ClusterCommited");
  if (file && *action == types::CommitAction::Commit) {
    // Committed already (a repeated COMMIT, or this node asked the origin
    // first): done, the database no longer knows the prepared name.
    if (auto look = look_up_subterm(**file, key.subterm);
        look && !is_rolled_back(look->lowest) && look->lowest >= SubtermState::PartyCommited) {
      co_await remove_pending(h, orig, request.txid);
      types::CommonReply reply;
      reply.result = 1;
      co_return reply;
    }
  }
  if (file && *action == types::CommitAction::Rollback) {
    // Committed here already (this node asked the origin, which had decided
    // to commit): a Rollback that comes later is one sent to a member the
    // origin dropped from the party. It changes nothing here: the commit is
    // the transaction's outcome, and a rollback logged over it would be
    // served to the peers as the cluster's.
    if (auto look = look_up_subterm(**file, key.subterm);
        look && !is_rolled_back(look->lowest) && look->lowest >= SubtermState::PartyCommited) {
      log.warn("Rollback of {} ignored: it is committed here", key.fmt());
      co_await remove_pending(h, orig, request.txid);
      types::CommonReply reply;
      reply.result = 0;
      co_return reply;
    }
  }
  types::CommitAction step = *action;
  if (!file) {
    log.error("Reply with: {}", file.error().text);
    if (step != types::CommitAction::Prepare) {
      // goes on: the database decides the answer
    } else {
      step = types::CommitAction::Rollback;
    }
  }

  // A Rollback is under way from before its database step until its log
  // holds it: a modify of the transaction running meanwhile finds it.
  std::optional<RollingBack> under_way;
  if (step == types::CommitAction::Rollback) under_way.emplace(h, PendingTxKey{orig, request.txid});
  auto [reply_tx, reply_rx] = reply_channel<DbResult>();
  const std::string prefix = co_await cfg_prefix(h);
  log.debug("[{}] do_handle_complete send to db: {} {}", prefix, step.fmt(), key.fmt());
  DbCmd cmd{DbCmd::Complete{orig, request.txid, key, step, std::move(reply_tx)}};
  if (!co_await send_db(h, std::move(cmd))) co_return rpc::status(rpc::code::aborted, std::string(kChannelClosed));
  std::optional<DbResult> answer = co_await reply_rx.recv();

  if (!file && *action == types::CommitAction::Prepare) {
    if (answer && *answer) co_await remove_pending(h, orig, request.txid);
    co_return rpc::status(rpc::code::aborted, file.error().text);
  }

  if (!answer) {
    // The database side ended without an answer: the outcome is unknown
    // for a commit; an open or prepared transaction it dropped is gone.
    if (step != types::CommitAction::Commit) {
      co_await record_member_rollback(h, key, orig);
      co_await remove_pending(h, orig, request.txid);
    }
    co_return rpc::status(rpc::code::aborted, "no db");
  }
  if (!*answer) {
    if (step == types::CommitAction::Prepare) {
      // A failed PREPARE TRANSACTION leaves the transaction rolled back.
      co_await record_member_rollback(h, key, orig);
      co_await remove_pending(h, orig, request.txid);
      co_await signal_term_data(h, key.term);
    }
    co_return rpc::status(rpc::code::internal, answer->error().text);
  }

  const uint64_t v = **answer;
  switch (step) {
    case types::CommitAction::Prepare:
      co_await record_state(h, key, "do_handle_complete_ClusterSaved", SubtermState::ClusterSaved);
      break;
    case types::CommitAction::Commit:
      co_await record_state(h, key, "do_handle_complete_PartyCommited", SubtermState::PartyCommited);
      co_await remove_pending(h, orig, request.txid);
      break;
    case types::CommitAction::Rollback: {
      note_unconfirmed_rollback(h, key.term, key.subterm, orig);
      co_await mark_rolled_back(h, key);
      co_await remove_pending(h, orig, request.txid);
      types::CheckoutInput checkout;
      checkout.term = key.term;
      checkout.subterm = key.subterm;
      checkout.original = false;
      if (file) (void)co_await do_handle_checkout(h, std::move(checkout));
      break;
    }
  }
  co_await signal_term_data(h, key.term);
  types::CommonReply reply;
  reply.result = v;
  co_return reply;
}

// ----------------------------------------------------------------- apply

namespace {

// One record's reports from the database side, logged once the record is
// committed there.
struct RecordSteps {
  uint32_t subterm = 0;
  uint32_t seen = 0;  // reports of this record so far: the next change's version - 1
  std::vector<InsertArgs> writes;
  std::optional<types::PeerUuid> checkout_origin;
};

// Writes one record's steps; a pair already logged in an earlier state
// takes the new state instead. The sub-term's state changes as soon as a
// logged pair is met, before later versions are registered: the store
// reads a registered first version in the wanted state as the whole
// sub-term being in it, and versions released from the registry (a
// rolled-back sub-term below the cluster-wide mark) would keep their old
// state.
//
// A committed record of several changes is logged one change at a time:
// the process can die in between. Logged committed in part, it would count
// finished here and be served to peers as the whole transaction (half a
// transfer applied there). Its changes are logged as applied here
// (NodeSaved) and take the committed state together once all are in; a
// record left in part counts unfinished, the catch-up brings it again, and
// the database, which holds it already, reports every change for the log.
boost::asio::awaitable<void> write_steps(const SmHandle& h, const std::shared_ptr<WalFile>& file, uint64_t term,
                                         RecordSteps steps) {
  const bool in_parts = steps.writes.size() > 1 && steps.writes.back().state >= SubtermState::PartyCommited;
  const SubtermState final_state = steps.writes.empty() ? SubtermState(SubtermState::New) : steps.writes.back().state;
  std::optional<SubtermState> updated;
  bool all_in = true;  // every change logged, now or before (a pair held already)
  for (auto& args : steps.writes) {
    const SubtermState state = args.state;
    if (in_parts) args.state = SubtermState::NodeSaved;
    auto written = co_await async_insert_with_state(h.store->io, file, std::move(args));
    if (!written) {
      note_log_failure(h, written.error().text);
      if (is_storage_failure(written.error().text)) all_in = false;
    }
    if (written || updated == state || in_parts) continue;
    (void)co_await async_set_subterm_state(h.store->io, file, steps.subterm, state);
    updated = state;
  }
  // Only a record whose every change is logged takes the committed state.
  if (in_parts && all_in) {
    auto set = co_await async_set_subterm_state(h.store->io, file, steps.subterm, final_state);
    if (!set) note_log_failure(h, set.error().text);
  }
  if (steps.checkout_origin) co_await spawn_checkout(h, term, steps.subterm, *steps.checkout_origin);
}

// The sub-terms that an apply is taking to the database right now, by log
// file. Two applies of one sub-term (the live apply from its origin and a
// catch-up that fetched it meanwhile) must not both find it missing and
// both execute it: a second insert into a table without a key would add
// the row twice. An apply claims its sub-terms before it looks them up and
// lets go once it has logged what the database did; a later apply waits
// for the claim, then finds the sub-term held (RoadState::applying).
constexpr auto kApplyClaimWait = std::chrono::seconds(30);

class ApplyClaim {
 public:
  explicit ApplyClaim(const SmHandle& h) : road_(h.road) {}
  ApplyClaim(const ApplyClaim&) = delete;
  ApplyClaim& operator=(const ApplyClaim&) = delete;
  ~ApplyClaim() {
    std::lock_guard lock(road_->applying_mu);
    for (const auto& key : held_) road_->applying.erase(key);
  }

  // Claims every sub-term of `subterms` at once, waiting while another
  // apply holds any of them; false when that outlasts kApplyClaimWait.
  boost::asio::awaitable<bool> take(const WalFile& file, const std::set<uint32_t>& subterms) {
    const auto until = std::chrono::steady_clock::now() + kApplyClaimWait;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    for (;;) {
      {
        std::lock_guard lock(road_->applying_mu);
        bool free = true;
        for (const uint32_t s : subterms) free = free && !road_->applying.contains({&file, s});
        if (free) {
          for (const uint32_t s : subterms) {
            road_->applying.insert({&file, s});
            held_.emplace_back(&file, s);
          }
          co_return true;
        }
      }
      if (std::chrono::steady_clock::now() >= until) co_return false;
      timer.expires_after(std::chrono::milliseconds(5));
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
  }

 private:
  std::shared_ptr<RoadState> road_;
  std::vector<std::pair<const WalFile*, uint32_t>> held_;
};

}  // namespace

boost::asio::awaitable<rpc::Outcome<types::CommonReply>> do_handle_apply(SmHandle h, types::WalDataResponse request) {
  auto& log = logger_of(h);
  if (!request.base) co_return rpc::status(rpc::code::invalid_argument, "invalid WalDataResponse");
  if (!request.base->peer) co_return rpc::status(rpc::code::invalid_argument, "no peer in request");
  if (request.data.empty()) co_return rpc::status(rpc::code::invalid_argument, "no data in request");
  if (request.term == 0) co_return rpc::status(rpc::code::invalid_argument, "invalid term");
  const uint64_t term = request.term;
  const std::string prefix = co_await cfg_prefix(h);

  // The sub-term counter of the current term moves above what arrives.
  const uint32_t last_subterm = request.data.back().subterm;
  if (term == h.max_term->load() && h.completed_term->load() == term) {
    const uint32_t want = last_subterm == std::numeric_limits<uint32_t>::max() ? last_subterm : last_subterm + 1;
    uint32_t cur = h.subterm_counter->load();
    const uint32_t before = cur;
    while (cur < want && !h.subterm_counter->compare_exchange_weak(cur, want)) {
    }
    if (before != last_subterm) log.debug("Sub-term changed {} -> {}", before, last_subterm);
  }
  const types::EntityKey key{term, last_subterm, static_cast<uint32_t>(request.data.back().data.size())};


  // Leave out what the node already holds finished.
  std::vector<types::WalData> items;
  std::vector<types::WalData> rolled_back;
  auto file = get_wal(h, term);
  if (!file) {
    auto created = co_await get_or_create(h, key, "do_handle_apply");
    if (!created) co_return rpc::status(rpc::code::internal, "Failed to create WAL-file: " + created.error().text);
    file = *created;
  }
  std::set<uint32_t> subterms;
  for (const auto& item : request.data) subterms.insert(item.subterm);
  ApplyClaim claim(h);
  if (!co_await claim.take(*file, subterms))
    co_return rpc::status(rpc::code::unavailable,
                          fmt::format("Sub-terms of term {} are being applied by another request", term));
  {
    const uint32_t mark = file->least_completed_subterm.load();
    const auto looks = look_up_subterms(*file, subterms);
    const types::PeerUuid sender = *request.base->peer;
    for (auto& item : request.data) {
      // From the sub-term's origin (its announcement, or its answer to the
      // catch-up) a rollback is the transaction's outcome: one this node
      // logged as a party member is confirmed by it, and one that comes
      // after it (from the same origin) is confirmed as it is noted.
      if (item.state == types::CommitAction::Rollback) {
        if (rolled_back_by(*file, item, sender)) confirm_rollback(h, term, item.subterm);
        note_rollback_announced(h, term, item.subterm, sender);
      }
      std::optional<SubtermLook> look;
      if (auto it = looks.find(item.subterm); it != looks.end()) look = it->second;
      if (held_already(item, mark, look)) {
        log.warn("attempt to apply existing data: {}.{}", term, item.subterm);
        continue;
      }
      items.push_back(std::move(item));
    }
  }
  // Rolled-back items need nothing of the database: they are only logged.
  for (auto it = items.begin(); it != items.end();) {
    if (it->state == types::CommitAction::Rollback) {
      rolled_back.push_back(std::move(*it));
      it = items.erase(it);
    } else {
      ++it;
    }
  }
  if (!applies_once(h.log.get(), term, items))  // APPLY-1
    co_return rpc::status(rpc::code::internal, fmt::format("Sub-terms of term {} would be applied twice", term));
  // Records in key order: none goes before an earlier change of its rows
  // that is not here yet (road/row_order.hpp), nor does any after it. The
  // first record waits a while for it: it is usually on its way.
  std::vector<std::pair<LackingKey, std::vector<RowFrom>>> to_apply, held_back;
  std::optional<LackingKey> waiting_for;
  std::set<uint32_t> going_first;
  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i].state != types::CommitAction::Commit) continue;
    const LackingKey record{term, items[i].subterm};
    OrderQuery query{
        .term = term, .subterm = items[i].subterm, .rows = change_rows(items[i].data), .going_first = going_first};
    if (to_apply.empty() && !h.catch_up_apply)
      waiting_for = co_await wait_for_earlier_changes(h, std::move(query), kOrderWait);
    else
      waiting_for = co_await earlier_change_lacking(h, std::move(query));
    if (!waiting_for) {
      to_apply.emplace_back(record, rows_changed(items[i].data));
      going_first.insert(items[i].subterm);
      continue;
    }
    log.warn("[{}] do_handle_apply: {}.{} and what follows wait for the lacking {}.{} that changes the same rows",
             prefix, term, items[i].subterm, waiting_for->first, waiting_for->second);
    for (size_t j = i; j < items.size(); ++j)
      if (items[j].state == types::CommitAction::Commit)
        held_back.emplace_back(LackingKey{term, items[j].subterm}, rows_changed(items[j].data));
    items.resize(i);
    break;
  }
  log.debug("[{}] do_handle_apply sending to db from: {} TX(s): {}", prefix, key.fmt(), items.size());

  std::optional<DbResult> answer;
  const bool to_db = !items.empty();
  if (to_db) {
    auto [pipe_tx, pipe_rx] = make_channel<ApplyNotice>(1);
    auto [reply_tx, reply_rx] = reply_channel<DbResult>();
    DbCmd cmd{DbCmd::Apply{term, *request.base->peer, std::move(items), std::move(pipe_tx), std::move(reply_tx)}};
    if (!co_await send_db(h, std::move(cmd))) co_return rpc::status(rpc::code::internal, std::string(kChannelClosed));

    // Take every report until the database side lets go of the pipe; a
    // record's reports are logged once the next record's first report (or
    // the end of the pipe) shows that they are complete.
    std::optional<RecordSteps> open;
    std::vector<RecordSteps> done;
    while (std::optional<ApplyNotice> notice = co_await pipe_rx.recv()) {
      InsertArgs args;
      args.local_tx = 0;
      uint32_t subterm = 0;
      std::optional<types::PeerUuid> checkout_origin;
      if (auto* p = std::get_if<ApplyNotice::Prepare>(&notice->notice)) {
        if (!p->input.entity || !p->input.checkin || !p->input.checkin->key) continue;
        log.debug("[{}] do_handle_apply: {}", prefix, types::TxStep{types::TxStep::Prepare{p->input.entity}}.fmt());
        subterm = p->input.checkin->key->subterm;
        args.entity.value = *p->input.entity;
        args.version = p->input.checkin->key->version;
        args.state = SubtermState::NodeSaved;
      } else if (auto* a = std::get_if<ApplyNotice::Applied>(&notice->notice)) {
        if (!a->input.entity || !a->input.checkin || !a->input.checkin->key) continue;
        log.debug("[{}] do_handle_apply: {}", prefix, types::TxStep{types::TxStep::Commit{a->input.entity}}.fmt());
        subterm = a->input.checkin->key->subterm;
        args.entity.value = *a->input.entity;
        args.version = a->input.checkin->key->version;
        args.state = SubtermState::ClusterCommited;
        checkout_origin = a->input.orig;
      } else {
        // A change this node needed not execute: it is held all the same.
        auto& u = std::get<ApplyNotice::Unapplied>(notice->notice).data;
        if (u.data.empty()) continue;
        log.debug("[{}] do_handle_apply: Unapplied {}.{}", prefix, term, u.subterm);
        subterm = u.subterm;
        args.entity.value = u.data.front();
        args.state = SubtermState::ClusterCommited;
        args.version = 0;  // set below from the record's position
      }
      if (!open || open->subterm != subterm) {
        if (open) done.push_back(std::move(*open));
        open = RecordSteps{.subterm = subterm, .seen = 0, .writes = {}, .checkout_origin = {}};
      }
      ++open->seen;
      if (args.version == 0) args.version = open->seen;
      args.subterm = subterm;
      open->writes.push_back(std::move(args));
      if (checkout_origin) open->checkout_origin = checkout_origin;
      for (auto& steps : done) co_await write_steps(h, file, term, std::move(steps));
      done.clear();
    }
    log.debug("[{}] do_handle_apply: waiting for final reponse from cluster_event_handler", prefix);
    answer = co_await reply_rx.recv();
    // The database side reports a record only once it is committed there,
    // also when a later record fails: the last one is logged either way.
    if (open) co_await write_steps(h, file, term, std::move(*open));
  }

  for (auto& item : rolled_back) {
    const auto look = look_up_subterm(*file, item.subterm);
    if (look && !is_rolled_back(look->lowest) && look->lowest != SubtermState::New) {
      // Open, prepared or committed here: its own complete (or the outcome
      // round) finishes it; the log is left as it is.
      continue;
    }
    // The leader's check-in record of the sub-term (New: nothing of it ran
    // here) takes the state; otherwise a rollback record stands for it.
    if (look && look->lowest == SubtermState::New) {
      (void)co_await async_set_subterm_state(h.store->io, file, item.subterm, SubtermState::Rollback);
    } else {
      InsertArgs args;
      args.entity.value = item.subterm;
      args.state = SubtermState::Rollback;
      auto written = co_await async_insert_with_state(h.store->io, file, std::move(args));
      if (!written) (void)co_await async_set_subterm_state(h.store->io, file, item.subterm, SubtermState::Rollback);
    }
    if (!item.data.empty() && item.data.front().origin)
      co_await spawn_checkout(h, term, item.subterm, *item.data.front().origin);
  }

  // What did not commit here is lacking here. What did is held, also when
  // this node had rolled its part back as a dropped party member: its
  // outcome is known here now (HELD-1, "held means its outcome is held").
  for (auto& [record, rows] : to_apply) {
    if (held_here(h, record)) {
      forget_lacking(h, record);
      confirm_rollback(h, record.first, record.second);
    } else {
      note_lacking(h, record, std::move(rows));
    }
  }
  for (auto& [record, rows] : held_back) note_lacking(h, record, std::move(rows));

  if (answer) {
    if (*answer)
      log.debug("[{}] ClusterIf:DbCmd::Apply: Ok({})", prefix, **answer);
    else
      log.debug("[{}] ClusterIf:DbCmd::Apply: Err(\"{}\")", prefix, answer->error().text);
  }
  co_await signal_term_data(h, term);
  types::CommonReply reply;
  if (answer && !*answer) co_return rpc::status(rpc::code::internal, answer->error().text);
  if (waiting_for)
    co_return rpc::status(rpc::code::failed_precondition,
                          fmt::format("Behind: {}.{} waits for the earlier change {}.{} of the same rows, lacking here",
                                      term, held_back.front().first.second, waiting_for->first, waiting_for->second));
  if (answer) {
    reply.result = **answer;
    co_return reply;
  }
  if (!to_db) {
    // Nothing went to the database side.
    reply.result = 0;
    co_return reply;
  }
  co_return rpc::status(rpc::code::internal, "no db");
}

// -------------------------------------------------------------- checkout

boost::asio::awaitable<rpc::Outcome<types::CommonReply>> do_handle_checkout(SmHandle h, types::CheckoutInput request) {
  const types::EntityKey key{request.term, request.subterm, 0};
  auto file = find_wal_file(h, key, "do_handle_checkout");
  if (!file) co_return rpc::status(rpc::code::aborted, file.error().text);
  const auto look = look_up_subterm(**file, request.subterm);
  const uint8_t s = look ? look->highest : 0;
  // At the origin, a sub-term it decided to commit and that is not yet known
  // everywhere is checked out at every node (which marks it committed in the
  // whole cluster). One it has not decided is left to its own road or the
  // outcome resolution: its client may still roll it back, and a check-out
  // from a peer that finished the sub-term otherwise (a rollback announced
  // to it, say) is no decision of the origin's.
  // One whose client's transaction is not yet checked here waits for that
  // check (log_committed_everywhere).
  if (look && look->origin && look->lowest != SubtermState::ClusterCommited &&
      decision_of_state(look->lowest) == Decision::Commit &&
      !checkout_after_check(h, request)) {
    ElectionSignal signal{ElectionSignal::Checkout{request, std::nullopt}};
    co_await post_election_signal(h, std::move(signal));
  }
  // Elsewhere the check-out only reports: a sub-term this node has not
  // finished keeps its state until its own steps finish it.
  types::CommonReply reply;
  reply.result = s >= SubtermState::PartyCommited ? 1 : 0;
  co_return reply;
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

void set_member_services(SmServices& services) {
  services.apply = do_handle_apply;
  services.noted_lacking = noted_lacking;
  services.is_noted_lacking = is_noted_lacking;
}

// -------------------------------------------------------------------- db

boost::asio::awaitable<rpc::Outcome<types::PingDbEventResponse>> do_handle_db(SmHandle h,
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
  if (!outcome) co_return rpc::status(rpc::code::internal, "no db");
  if (!*outcome) co_return rpc::status(rpc::code::internal, outcome->error().text);
  types::DbTxState db_state = types::DbTxState::Unknown;
  if (**outcome == 1) {
    if (!value) co_return rpc::status(rpc::code::internal, "no db");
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
