#include "road/checkin.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "records/accessors.hpp"
#include "records/services.hpp"
#include "records/term_post.hpp"
#include "road/invariants.hpp"
#include "road/row_order.hpp"
#include "road/unconfirmed.hpp"
#include "wal/paging.hpp"
#include "wal/wal_api.hpp"
#include "wal/wal_load.hpp"

namespace qz::rmc {

namespace rpc = types::rpc;

namespace {

spdlog::logger& logger_of(const SmHandle& h) { return h.log ? *h.log : *spdlog::default_logger(); }

// Value equality of the conflict check: no value equals only no value;
// values of different kinds differ; doubles by floating-point equality.
bool same_value(const types::VarType* x, const types::VarType* y) {
  const bool xv = x && x->value, yv = y && y->value;
  if (!xv || !yv) return xv == yv;
  if (x->value->index() != y->value->index()) return false;
  return std::visit(
      [&](const auto& a) {
        using T = std::decay_t<decltype(a)>;
        return a == std::get<T>(*y->value);
      },
      *x->value);
}

const types::VarType* value_at(const types::DbInputEntity& e, uint32_t attnum) {
  auto it = e.new_data.find(attnum);
  return it == e.new_data.end() ? nullptr : &it->second;
}

// An unknown action counts as Insert.
types::Action action_of(int32_t n) { return types::Action::from_i32(n).value_or(types::Action::Insert); }

bool same_table(const types::TableRef& a, const types::TableRef& b) {
  return a.table == b.table && a.schema == b.schema && a.db == b.db;
}

// A new sub-term of the current term: never 0 and never one the term's
// file already holds.
uint32_t take_subterm(const SmHandle& h, const std::shared_ptr<WalFile>& file) {
  uint64_t floor = 1;
  if (file) floor = std::max<uint64_t>(floor, uint64_t{highest_subterm(*file)} + 1);
  const uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(floor, std::numeric_limits<uint32_t>::max()));
  auto& counter = *h.subterm_counter;
  uint32_t cur = counter.load();
  while (cur < want && !counter.compare_exchange_weak(cur, want)) {
  }
  return counter.fetch_add(1);
}

struct ScanResult {
  std::set<types::PeerUuid> parent;
  std::set<types::PeerUuid> preferred;
  // The origins of the changes of the same rows that the new change's
  // origin has not seen, in the order of their sub-terms.
  std::vector<types::PeerUuid> holders;
  std::set<std::pair<uint32_t, uint32_t>> required;
};

boost::asio::awaitable<void> collect_party(const std::shared_ptr<void>& kept, ScanResult& out) {
  SharedPartyPeers pp = party_peers_of(kept);
  if (!pp) co_return;
  auto peers = co_await pp->read();
  for (const auto& p : peers->parent) {
    auto rec = co_await p->read();
    out.parent.insert(rec->uuid);
  }
  for (const auto& p : peers->party) {
    auto rec = co_await p->read();
    out.preferred.insert(rec->uuid);
  }
}

// The rows a change names by primary key (the row it reads, the row it
// leaves); none for a table without a primary key.
std::set<std::string> keyed_rows(const types::DbInputEntity& e) {
  std::set<std::string> out;
  for (const auto& r : change_rows(e))
    if (r.key != "*") out.insert(r.key);
  return out;
}

// How long a check-in waits for another one of a common row to be written.
constexpr auto kRowClaimWait = std::chrono::seconds(2);

// A check-in's hold on its rows at this leader, from before its scan until
// its record is written: a second check-in of a common row waits for it,
// so that its scan sees the first one's record. Without it both could scan
// before either wrote, find the row free, and both get a key (EL-4 in
// docs/design/elections.md).
class RowClaim {
 public:
  RowClaim(std::shared_ptr<CheckinRows> claims, const RowSet& rows) : claims_(std::move(claims)) {
    for (const auto& r : rows) rows_.emplace_back(r.table, r.key);
  }
  RowClaim(const RowClaim&) = delete;
  RowClaim& operator=(const RowClaim&) = delete;
  ~RowClaim() { release(); }

  // Lets the rows go (from any thread; once).
  void release() {
    if (!claims_) return;
    std::lock_guard lock(claims_->mu);
    if (!held_) return;
    held_ = false;
    for (const auto& r : rows_) claims_->rows.erase(claims_->rows.find(r));
  }

  // True once held; false when another check-in held a common row for
  // longer than kRowClaimWait.
  boost::asio::awaitable<bool> take() {
    if (!claims_ || rows_.empty()) co_return true;
    const auto until = std::chrono::steady_clock::now() + kRowClaimWait;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    for (;;) {
      {
        std::lock_guard lock(claims_->mu);
        if (!meets_claimed()) {
          for (const auto& r : rows_) claims_->rows.insert(r);
          held_ = true;
          co_return true;
        }
      }
      if (std::chrono::steady_clock::now() >= until) co_return false;
      timer.expires_after(std::chrono::milliseconds(1));
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
  }

 private:
  // Under the lock: a row of ours is claimed, or its table as a whole, or
  // (for our whole table) any row of it.
  bool meets_claimed() const {
    for (const auto& [table, key] : rows_) {
      if (key == "*") {
        auto it = claims_->rows.lower_bound({table, std::string()});
        if (it != claims_->rows.end() && it->first == table) return true;
      } else if (claims_->rows.contains({table, key}) || claims_->rows.contains({table, "*"})) {
        return true;
      }
    }
    return false;
  }

  std::shared_ptr<CheckinRows> claims_;
  std::vector<std::pair<std::string, std::string>> rows_;
  bool held_ = false;
};

using ScanEntries = std::vector<std::pair<uint32_t, std::shared_ptr<SubtermEntry>>>;

// SEEN-1, "unseen changes are refused" (docs/design/convergence.md). The
// records of the sub-terms of `wanted` (ascending) that this leader let go
// of from its registry, read back from its log file, as the scan reads
// registered ones: a row change with its logged state. The registry lets a
// finished sub-term go once this node holds it (release_finished, the
// cluster mark's release), and a start loads only what is not complete
// there, while a node back from a pause may lack it still. The page index
// tells first which of them are only rolled back here, settled by their
// origin (`confirmed`): those cannot be one the origin lacks, and are not
// read. Sub-terms the file does not hold are left out. Error: past
// kCheckinLogReadMost to read, or a record that cannot be read; the leader
// then cannot answer for them, and refuses.
boost::asio::awaitable<Result<ScanEntries>> let_go_entries(const SmHandle& h, const std::shared_ptr<WalFile>& file,
                                                           const std::vector<uint32_t>& wanted,
                                                           const std::function<bool(uint32_t)>& confirmed) {
  ScanEntries out;
  if (wanted.empty()) co_return out;
  const std::set<uint32_t> want(wanted.begin(), wanted.end());
  std::map<uint32_t, bool> only_rolled_back;
  for (const auto& page : file->pages())
    for (const auto& item : page.items) {
      if (!want.contains(item.subterm)) continue;
      const bool rolled_back =
          item.state == types::SubtermState::Rollback || item.state == types::SubtermState::Collision;
      auto [it, added] = only_rolled_back.try_emplace(item.subterm, rolled_back);
      if (!added) it->second = it->second && rolled_back;
    }
  std::vector<uint32_t> to_read;
  for (const auto& [s, rolled_back] : only_rolled_back)
    if (!rolled_back || !confirmed(s)) to_read.push_back(s);
  if (to_read.size() > kCheckinLogReadMost)
    co_return fail(fmt::format("the origin lacks {} finished sub-terms of term {} that this leader holds only in its "
                               "log, more than a check-in reads ({}): the change is taken once the origin has caught "
                               "up",
                               to_read.size(), file->term(), kCheckinLogReadMost));
  for (const uint32_t s : to_read) {
    Result<std::vector<VersionedRecord>> records;
    if (h.store)
      records = co_await async_read_subterm_records(h.store->io, file, s);
    else
      records = read_subterm_records(*file, s);
    if (!records && records.error().grpc_code == kNotInFile) continue;
    if (!records)
      co_return fail(fmt::format("sub-term {}.{} of this leader's log cannot be read: {}", file->term(), s,
                                 records.error().text));
    for (auto& [version, rec] : *records) {
      auto* change = std::get_if<types::DbInputEntity>(&rec.entity.value);
      if (!change) continue;  // a rollback or commit record
      auto entry = std::make_shared<SubtermEntry>();
      entry->entity = std::make_shared<const types::DbInputEntity>(std::move(*change));
      entry->subterm = s;
      entry->position = rec.position;
      entry->state = rec.state;
      out.emplace_back(s, std::move(entry));
    }
  }
  co_return out;
}

}  // namespace

uint8_t check_checkin_conflict(const types::DbInputEntity& stored, const types::DbInputEntity& incoming, bool same_row,
                               bool committed) {
  std::unordered_set<std::string> incoming_keys;
  std::unordered_map<std::string, uint32_t> incoming_columns;
  if (incoming.table)
    for (const auto& c : incoming.table->columns) {
      if (c.pk) incoming_keys.insert(c.name);
      incoming_columns[c.name] = c.attnum;
    }
  std::unordered_set<std::string> stored_keys;
  std::unordered_set<uint32_t> stored_key_nums;
  std::map<uint32_t, uint32_t> renumbered;
  if (stored.table)
    for (const auto& c : stored.table->columns) {
      if (c.pk) {
        stored_keys.insert(c.name);
        stored_key_nums.insert(c.attnum);
      }
      if (auto it = incoming_columns.find(c.name); it != incoming_columns.end() && it->second != c.attnum)
        renumbered[c.attnum] = it->second;
    }
  auto translated = [&](uint32_t k) {
    auto it = renumbered.find(k);
    return it == renumbered.end() ? k : it->second;
  };

  if (stored_keys.size() != incoming_keys.size()) return 1;
  if (!stored_keys.empty()) {
    for (uint32_t k : stored_key_nums)
      if (!same_value(value_at(stored, k), value_at(incoming, translated(k)))) return 0;
    if (!same_row) return 0;
  }
  for (const auto& [k, v] : stored.new_data) {
    if (stored_key_nums.contains(k)) continue;
    if (!same_value(&v, value_at(incoming, translated(k)))) return committed ? 3 : 4;
  }
  return 0;
}

uint64_t party_size_for(const types::ClusterCommit& rule, uint64_t n) {
  uint64_t x = 0;
  switch (rule.kind()) {
    case types::ClusterCommit::Half: {
      if (n == 0) {
        x = 1;
        break;
      }
      const float half = std::ceil((static_cast<float>(n) + 1.0f) * 0.5f);
      x = half >= 18446744073709551615.0f ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(half);
      break;
    }
    case types::ClusterCommit::All:
      x = n;
      break;
    case types::ClusterCommit::Nodes:
      x = std::get<types::ClusterCommitNodes>(rule.value).at_least;
      break;
    case types::ClusterCommit::Ignore:
      x = 1;
      break;
  }
  return x == 0 ? 0 : x - 1;
}

std::vector<std::string> party_short_ids(const std::vector<types::PeerUuid>& ids) {
  std::vector<std::string> out;
  out.reserve(ids.size());
  for (const auto& id : ids) out.push_back(id.short_text());
  return out;
}

boost::asio::awaitable<void> request_new_term(SmHandle h) {
  TermSignal signal{TermSignal::Election{}};
  co_await post_term_signal(h, std::move(signal));
}

boost::asio::awaitable<Result<std::shared_ptr<WalFile>>> get_or_create(SmHandle h, types::EntityKey key,
                                                                       std::string caller) {
  if (auto file = get_wal(h, key.term)) co_return file;
  std::string leader;
  {
    auto node = co_await h.node_state->read();
    leader = co_await uuid_string_of(*node);
  }
  auto guard = co_await h.wal_create->lock();
  // The file another caller opened meanwhile, or a term the start left
  // closed for its age: its own file again.
  auto reopened = co_await reopen_closed_term(h, key.term, caller);
  if (!reopened) co_return std::unexpected(reopened.error());
  if (*reopened) co_return *reopened;
  auto created =
      co_await async_create_wal_file(h.store->io, h.store->env, std::move(leader), key.term, std::move(caller));
  if (!created) co_return std::unexpected(created.error());
  h.wal_files->put(*created);
  co_return *created;
}

boost::asio::awaitable<size_t> prune_checkin_records(SmHandle h, uint64_t current_term, Clock::duration idle) {
  struct Held {
    types::PeerUuid origin;
    uint64_t tx = 0;
    SharedCheckinRecord record;
  };
  std::vector<Held> held;
  {
    auto records = co_await h.checkin_records->read();
    for (const auto& [origin, by_tx] : *records)
      for (const auto& [tx, record] : by_tx) held.push_back(Held{origin, tx, record});
  }
  const auto now = Clock::now();
  std::vector<Held> gone;
  for (auto& r : held) {
    CheckinRecord rec;
    {
      auto locked = co_await r.record->read();
      rec = *locked;
    }
    const uint64_t term = rec.term.value_or(current_term);
    // Ended: its sub-term is finished in this node's log (committed or
    // rolled back; one that left the registry lies below the completed mark).
    bool ended = false;
    if (auto file = get_wal(h, term)) {
      auto versions = file->cached_versions(rec.subterm);
      if (versions && !versions->empty() && versions->begin()->second)
        ended = versions->begin()->second->state.load() >= types::SubtermState::PartyCommited;
      else
        ended = rec.subterm <= file->least_completed_subterm.load();
    }
    if (ended || (term < current_term && now - rec.touched >= idle)) gone.push_back(std::move(r));
  }
  if (gone.empty()) co_return 0;
  size_t dropped = 0;
  auto records = co_await h.checkin_records->write();
  for (const auto& r : gone) {
    auto o = records->find(r.origin);
    if (o == records->end()) continue;
    if (auto it = o->second.find(r.tx); it != o->second.end() && it->second == r.record) {
      o->second.erase(it);
      ++dropped;
    }
    if (o->second.empty()) records->erase(o);
  }
  co_return dropped;
}

namespace {

// What a check-in knows once its request is checked (steps 1 and 2): each
// value read once there and passed to the later steps.
struct Asked {
  const types::CheckinInput& input;
  const types::ClusterInput& ci;
  const types::DbInputEntity& change;  // *ci.entity
  uint64_t T = 0;                      // the term this node leads
  types::PeerUuid own_id;
  types::PeerUuid orig;
  uint64_t tx = 0;
};

// Step 1: only the leader checks changes in. Its term and id.
boost::asio::awaitable<rpc::Outcome<std::pair<uint64_t, types::PeerUuid>>> leader_term(const SmHandle& h) {
  auto node = co_await h.node_state->read();
  if (node->state.state.tag != PeerState::Leader)
    co_return rpc::status(rpc::code::invalid_argument, "not a cluster leader");
  co_return std::pair<uint64_t, types::PeerUuid>{node->term, node->id};
}

// Step 2: request checks.
rpc::Outcome<void> check_request(const types::CheckinInput& input, uint64_t T) {
  if (!input.entity) return rpc::status(rpc::code::invalid_argument, "no data entry in request");
  const types::ClusterInput& ci = *input.entity;
  if (!ci.orig) return rpc::status(rpc::code::invalid_argument, "no origin in request");
  if (!ci.entity) return rpc::status(rpc::code::invalid_argument, "no data in request");
  if (!ci.entity->origin) return rpc::status(rpc::code::invalid_argument, "no origin host in data request");
  if (!ci.entity->table) return rpc::status(rpc::code::invalid_argument, "no table in request");
  if (!ci.base) return rpc::status(rpc::code::invalid_argument, "invalid request - no api version");
  if (!ci.base->peer) return rpc::status(rpc::code::invalid_argument, "no peer in request");

  // KEY-1 (keys rise along a row, docs/design/convergence.md): a later
  // change of a transaction checks in only at the leader of the term its
  // first change took, which holds every key of that term it handed out.
  // A leader of a later term may lack that term's tail (a sub-term above
  // the transaction's that changed the same row and committed), and would
  // let the lower key commit on top of it. The client rolls back and runs
  // the transaction again, in the new term.
  if (input.used && input.used->term != T)
    return rpc::status(rpc::code::aborted,
                       fmt::format("Transaction {} began in term {} ({}) and the leader leads term {}: a later "
                                   "change cannot be ordered against that term's other changes here; roll the "
                                   "transaction back and run it again [{}]",
                                   ci.entity->tx, input.used->term, input.used->fmt(), T, ci.orig->short_text()));
  return {};
}

// The terms scanned: each the origin lists, and each of this node's terms
// that it does not list from its first listed one on, the running term
// always: the origin lists no term it has finished nothing of (the
// running one right after a term change), so every change there is
// unseen. A term below its first listed one is one it has finished.
std::vector<types::DataVersion> scanned_terms(const SmHandle& h, const std::vector<types::DataVersion>& listed,
                                              uint64_t T) {
  std::vector<types::DataVersion> scanned = listed;
  uint64_t from = T;
  for (const auto& dv : listed) from = std::min(from, dv.term);
  for (const auto& [t, file] : h.wal_files->snapshot()) {
    if (t < from) continue;
    const bool is_listed =
        std::any_of(listed.begin(), listed.end(), [&](const types::DataVersion& dv) { return dv.term == t; });
    if (!is_listed) scanned.push_back(types::DataVersion{.term = t, .subterm = {}, .last = 0, .except = {}});
  }
  return scanned;
}

// A rollback this node holds without knowing the outcome (it was dropped
// from the party, which may have committed without it) decides nothing:
// the change's origin joins the party as for a pending change (a
// table-level change is not held back for it).
// Read once, and only when the scan meets a rolled-back record.
class Rollbacks {
 public:
  explicit Rollbacks(const SmHandle& h) : h_(h) {}
  bool confirmed(uint64_t term, uint32_t s) {
    if (!unconfirmed_) unconfirmed_ = unconfirmed_rollbacks(h_);
    return !unconfirmed_->contains({term, s});
  }

 private:
  const SmHandle& h_;
  std::optional<std::set<std::pair<uint64_t, uint32_t>>> unconfirmed_;
};

// What the scan of step 3 judges each record against, fixed for the
// check-in.
struct ScanRule {
  bool seq = false;
  bool no_boundaries = false;
  types::Action new_action = types::Action::Insert;
  // The rows the new change names by key, for the scan's same-row test.
  std::set<std::string> incoming_rows;
  const SmServices* services = nullptr;

  // The new change itself, for the rule of tables without a key.
  const types::DbInputEntity* change = nullptr;

  // Whether `stored` changed a row the new change reads or leaves. A table
  // without a primary key names its rows by their values alone, and a value
  // can come back (a task taken and freed), so the new change's statement
  // cannot tell whether it was made before a change of the table or after
  // it: any change of the table whose order shows against the new one
  // counts as one of its row (an insert there commutes with all but a
  // truncate: order_shows).
  bool same_keyed_row(const types::DbInputEntity& stored) const {
    if (change && keyless(*change) && keyless(stored)) return order_shows(stored, *change);
    if (incoming_rows.empty()) return false;
    const auto rows = keyed_rows(stored);
    return std::any_of(rows.begin(), rows.end(), [&](const std::string& r) { return incoming_rows.contains(r); });
  }
  // A record committed elsewhere whose apply failed here (asked only for a
  // change of the same row). One held meanwhile reads as committed anyway.
  bool lacking_here(const SmHandle& h, uint64_t term, uint32_t s) const {
    return services && services->is_noted_lacking && services->is_noted_lacking(h, term, s);
  }
};

// Below the first sub-term the origin lists it holds everything (that
// is its completed mark) or nothing (it missed the term's beginning),
// but for what it names in `except`: the sub-terms it lacks there, and
// those it holds only as a rollback its origin has not confirmed
// (HELD-1, "held means its outcome is held"). A change still under
// way is held finished by no node, so it is scanned from this leader's
// own completed mark (nothing below that is under way); a finished one
// not named lacking is one the origin holds. The scan once began at the
// first sub-term listed, and a node that held 1.2 but not 1.1 checked
// in a change of 1.1's rows while 1.1 was under way: both committed,
// built on the same old values.
struct OriginHolds {
  explicit OriginHolds(const types::DataVersion& v)
      : dv(v), lacks(v.except.begin(), v.except.end()), listed_from(v.subterm.empty() ? 1 : v.subterm.front()) {}
  bool operator()(uint32_t s, bool finished) const {
    if (lacks.contains(s)) return false;
    return std::binary_search(dv.subterm.begin(), dv.subterm.end(), s) || (s < listed_from && finished);
  }
  const types::DataVersion& dv;
  const std::set<uint32_t> lacks;
  const uint32_t listed_from;
};

// Every record of `file` from sub-term `start` on that this leader's log
// holds: its registry; the appends written and not yet flushed (they reach
// the registry with their flush, and a change handed out a moment ago is
// under way as much as a flushed one); and, read back from the file, the
// finished ones it let go of from the registry (SEEN-1) among those
// `read_back` asks for. Error: let_go_entries's; the leader then cannot
// answer for what it let go of.
boost::asio::awaitable<Result<ScanEntries>> logged_entries(const SmHandle& h, const std::shared_ptr<WalFile>& file,
                                                           uint32_t start,
                                                           const std::function<bool(uint32_t)>& read_back,
                                                           const std::function<bool(uint32_t)>& confirmed) {
  // (The file's I/O mutex is taken on the store's threads.)
  ScanEntries entries;
  if (h.store) {
    auto read_entries = [file, start] { return file->entries_with_unflushed_from(start); };
    entries = co_await h.store->io.run(std::move(read_entries));
  } else {
    entries = file->entries_from(start);
  }
  std::set<uint32_t> registered;
  for (const auto& [s, entry] : entries) registered.insert(s);
  const uint32_t let_go_to =
      std::max(file->least_completed_subterm.load(), file->cluster_least_completed_subterm.load());
  std::vector<uint32_t> wanted;
  for (uint64_t s = std::max<uint32_t>(start, 1); s <= let_go_to; ++s) {
    const auto sub = static_cast<uint32_t>(s);
    if (!registered.contains(sub) && read_back(sub)) wanted.push_back(sub);
  }
  auto let_go = co_await let_go_entries(h, file, wanted, confirmed);
  if (!let_go) co_return std::unexpected(let_go.error());
  if (!let_go->empty()) {
    entries.insert(entries.end(), std::make_move_iterator(let_go->begin()), std::make_move_iterator(let_go->end()));
    std::stable_sort(entries.begin(), entries.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  }
  co_return entries;
}

// The records of one term scanned from `start` on: what the origin does
// not hold is read back from the log where this leader let it go.
boost::asio::awaitable<rpc::Outcome<ScanEntries>> term_entries(const SmHandle& h, const Asked& a,
                                                               const std::shared_ptr<WalFile>& file,
                                                               uint64_t term, uint32_t start,
                                                               const OriginHolds& origin_holds,
                                                               Rollbacks& rollbacks) {
  auto entries = co_await logged_entries(
      h, file, start, [&](uint32_t s) { return !origin_holds(s, true); },
      [&](uint32_t s) { return rollbacks.confirmed(term, s); });
  if (!entries)
    co_return rpc::status(rpc::code::aborted, fmt::format("Conflict with a concurrent change of the same row: {} [{}]",
                                                          entries.error().text, a.orig.short_text()));
  co_return std::move(*entries);
}

// A later change of a transaction checked in before: no transaction with
// a higher key may have changed the row first. The keys of a row's
// changes must rise in the order in which they commit, since the other
// nodes take them in key order (road/row_order.hpp); a sub-term is taken
// at a transaction's first change, so without this a long transaction
// could change a row after a later-numbered one had committed it. Every
// record above the transaction's key counts, wherever this leader holds
// it (logged_entries): one written and not yet flushed is in no registry,
// and a change of the same origin's other transaction, made and committed
// a moment ago, is the usual case.
boost::asio::awaitable<rpc::Outcome<void>> check_no_later_key_first(const SmHandle& h, const Asked& a,
                                                                    Rollbacks& rollbacks) {
  std::optional<types::EntityKey> began = a.input.used;
  if (!began) {
    auto records = co_await h.checkin_records->read();
    if (auto o = records->find(a.orig); o != records->end())
      if (auto r = o->second.find(a.tx); r != o->second.end()) {
        auto rec = co_await r->second->read();
        if (rec->term) began = types::EntityKey{.term = *rec->term, .subterm = rec->subterm, .version = rec->version};
      }
  }
  if (!began) co_return rpc::Outcome<void>{};
  const RowSet rows = change_rows(a.change);
  for (const auto& [t, file] : h.wal_files->snapshot()) {
    if (t < began->term) continue;
    // A later term's records are read as held in memory only: a change of a
    // transaction that began in an older term is refused at its key anyway.
    const bool own_term = t == began->term;
    auto entries = co_await logged_entries(
        h, file, own_term ? began->subterm + 1 : 1, [own_term](uint32_t) { return own_term; },
        [&, t = t](uint32_t s) { return rollbacks.confirmed(t, s); });
    if (!entries)
      co_return rpc::status(rpc::code::aborted,
                            fmt::format("Conflict with a concurrent change of the same row: {} [{}]",
                                        entries.error().text, a.orig.short_text()));
    for (const auto& [s, entry] : *entries) {
      const auto stored = entry->entity;
      if (!stored || !stored->table || !same_table(*stored->table, *a.change.table)) continue;
      const uint8_t state = entry->state.load();
      if (state == types::SubtermState::Rollback || state == types::SubtermState::Collision) {
        if (rollbacks.confirmed(t, s)) continue;
      }
      if (!rows_meet(change_rows(*stored), rows)) continue;
      co_return rpc::status(rpc::code::aborted,
                            fmt::format("Conflict with a concurrent change of the same row: change {}.{} of {}.{}, "
                                        "of a transaction that began after this one ({}.{}), changed the row "
                                        "first [{}]",
                                        t, s, stored->table->schema, stored->table->table, began->term,
                                        began->subterm, a.orig.short_text()));
    }
  }
  co_return rpc::Outcome<void>{};
}

// The refusal of a change whose origin has not applied an earlier change
// of its rows, committed (`committed`) or still under way (SEEN-1).
std::unexpected<rpc::Status> unseen_change(const Asked& a, uint64_t term, uint32_t s,
                                          const types::DbInputEntity& stored, bool committed) {
  return rpc::status(
      rpc::code::aborted,
      fmt::format("Conflict with a concurrent change of the same row: change {}.{} of {}.{} {}, not yet "
                  "applied at the origin [{}]",
                  term, s, stored.table->schema, stored.table->table,
                  committed ? "committed a newer version of the row" : "is still under way", a.orig.short_text()));
}

// Whether a record of the same table, from another origin and not held by
// the new change's origin, holds the new change's rows (true) or leaves
// them free (false); an error refuses the check-in.
rpc::Outcome<bool> stored_holds_row(const SmHandle& h, const Asked& a, const ScanRule& rule, uint64_t term,
                                    uint32_t s, const types::DbInputEntity& stored, bool committed,
                                    bool rolled_back) {
  // A change of the row that the origin has not applied, committed
  // or still under way: the new change was made on a version of the
  // row that is (or may become) old. Its row statement cannot be
  // trusted to tell: it matches where the row went back to the
  // values it read (a transfer undone by the next, committed at the
  // holder a moment before the statement reaches it while this
  // leader still counts it under way), and the earlier change could
  // then never apply at the origin after it. Committed as this
  // leader knows: its record says so, or its apply here failed (the
  // record stays as checked in, lacking here).
  if (rule.same_keyed_row(stored) && !rolled_back) {
    const bool done = committed || rule.lacking_here(h, term, s);
    if (!done && rule.seq)
      return rpc::status(rpc::code::aborted, "Your changes conflict with existing data. Please repease after a while.");
    return unseen_change(a, term, s, stored, done);
  }
  bool same_row = false;
  const types::Action old_action = action_of(stored.action);
  const bool old_removes = old_action == types::Action::Delete || old_action == types::Action::Truncate;
  switch (rule.new_action) {
    case types::Action::Update:
      same_row = old_action == types::Action::Update;
      break;
    case types::Action::Insert:
      same_row = true;
      break;
    case types::Action::Delete:
    case types::Action::Truncate:
      same_row = false;
      break;
  }
  const bool new_removes = rule.new_action == types::Action::Delete || rule.new_action == types::Action::Truncate;
  if (new_removes && old_removes) return false;
  const uint8_t code = check_checkin_conflict(stored, a.change, same_row, committed);
  if (code == 0) return false;
  if (code == 1) return rpc::status(rpc::code::aborted, "Your changes conflict with schema.");
  if (rule.seq)
    return rpc::status(rpc::code::aborted, "Your changes conflict with existing data. Please repease after a while.");
  return true;
}

// One record of the scan: noted for KEY-1, then judged against the new
// change; one that holds its rows puts its origin (and a party kept with
// it) in `scan`.
boost::asio::awaitable<rpc::Outcome<void>> scan_record(const SmHandle& h, const Asked& a, const ScanRule& rule,
                                                       uint64_t term, uint32_t s,
                                                       const std::shared_ptr<SubtermEntry>& entry,
                                                       const OriginHolds& origin_holds, Rollbacks& rollbacks,
                                                       RowKeyTop& row_top, ScanResult& scan) {
  const uint8_t state = entry->state.load();
  const bool rolled_back = state == types::SubtermState::Rollback || state == types::SubtermState::Collision;
  if (rolled_back && rollbacks.confirmed(term, s)) co_return rpc::Outcome<void>{};
  const bool committed = !rolled_back && state > types::SubtermState::ClusterSaved;
  row_top.note(term, s, entry->entity.get(), rolled_back);
  if (origin_holds(s, committed || rolled_back)) co_return rpc::Outcome<void>{};
  const auto stored = entry->entity;
  if (!stored || !stored->table || !same_table(*stored->table, *a.change.table)) co_return rpc::Outcome<void>{};
  // The origin's own changes (earlier ones of the same transaction
  // among them) are in its database already, their rows ordered by
  // its own locks.
  if (stored->origin && *stored->origin == a.orig) co_return rpc::Outcome<void>{};
  if (rule.no_boundaries) {
    // A change sent without row boundaries (a table without a primary key
    // among them) must find the table's earlier changes at its origin:
    // one under way is required first; one committed whose order shows
    // against it (both name a common row, the whole table for a keyless
    // one; an insert there commutes) is refused as for a keyed row. Its
    // statement matches where a value came back (a task taken and freed),
    // and a holder stops nothing then: it commits ahead of the earlier
    // change at its origin.
    if (!committed && !rolled_back) {
      scan.required.insert({static_cast<uint32_t>(a.T - term), s});
    } else if (committed && order_shows(*stored, a.change)) {
      co_return unseen_change(a, term, s, *stored, true);
    }
  } else {
    const auto holds = stored_holds_row(h, a, rule, term, s, *stored, committed, rolled_back);
    if (!holds) co_return std::unexpected(holds.error());
    if (!*holds) co_return rpc::Outcome<void>{};
  }
  // The change's own origin holds the row (locked while the change
  // runs, changed once it committed); a party kept with the record
  // (a table with its own commit rule) is taken too.
  if (stored->origin) scan.holders.push_back(*stored->origin);
  co_await collect_party(entry->origin, scan);
  co_return rpc::Outcome<void>{};
}

// The scan of one listed term.
boost::asio::awaitable<rpc::Outcome<void>> scan_term(const SmHandle& h, const Asked& a, const ScanRule& rule,
                                                     const types::DataVersion& dv, Rollbacks& rollbacks,
                                                     RowKeyTop& row_top, ScanResult& scan) {
  auto file = get_wal(h, dv.term);
  if (!file) co_return rpc::Outcome<void>{};
  const OriginHolds origin_holds(dv);
  uint32_t start = std::min(origin_holds.listed_from, file->least_completed_subterm.load() + 1);
  if (auto first = origin_holds.lacks.upper_bound(0); first != origin_holds.lacks.end())
    start = std::min(start, *first);
  logger_of(h).debug("do_handle_checkin: start_subterm: {}", start);
  auto entries = co_await term_entries(h, a, file, dv.term, start, origin_holds, rollbacks);
  if (!entries) co_return std::unexpected(entries.error());
  for (const auto& [s, entry] : *entries) {
    auto judged = co_await scan_record(h, a, rule, dv.term, s, entry, origin_holds, rollbacks, row_top, scan);
    if (!judged) co_return judged;
  }
  co_return rpc::Outcome<void>{};
}

// Step 5: the party's size by the table's commit rule.
boost::asio::awaitable<uint64_t> checkin_party_size(const SmHandle& h, const Asked& a) {
  uint64_t n = 0;
  {
    auto by_uuid = co_await h.peers_by_uuid->read();
    n = by_uuid->size();
  }
  const types::ClusterCommit rule = co_await cluster_commit_for(h, a.ci.cfg ? &*a.ci.cfg : nullptr);
  const uint64_t party_size = party_size_for(rule, n);
  logger_of(h).debug("checkin of {} tx {}: party_size will be: {} for: {}", a.orig.short_text(), a.tx, party_size,
                     a.ci.cfg ? "Some(" + rule.serialize() + ")" : std::string("None"));
  co_return party_size;
}

// Step 6: the party, its members and its holders (required like a parent).
struct Party {
  std::vector<types::PeerUuid> members, holders;
};

class PartyPick {
 public:
  PartyPick(const SmHandle& h, const Asked& a, const ScanResult& scan) : h_(h), a_(a), scan_(scan) {}

  bool taken(const types::PeerUuid& id) const {
    return scan_.parent.contains(id) || std::find(out.members.begin(), out.members.end(), id) != out.members.end() ||
           std::find(out.holders.begin(), out.holders.end(), id) != out.holders.end();
  }
  bool usable(const types::PeerUuid& id) const { return id != a_.orig && id != a_.own_id && !taken(id); }
  // This leader may take a place itself (as a holder, or in the last
  // resort below) when it is not the origin and can write its own log. A
  // holder stays in while this leader still catches up after its start: its
  // modify is then refused and the change fails, where leaving it out could
  // let the change commit beside the held one.
  bool leader_fits() const { return a_.own_id != a_.orig && !taken(a_.own_id) && log_writable(h_); }

  // Every holder, whatever the party's size, and required like a parent:
  // a stale row statement matches nothing where the row is held, or waits
  // there for the row's lock until the call's deadline, and any of those
  // changes may be the one that commits (the latest may fail, freeing the
  // row at its own origin while an earlier one commits). A holder left out
  // of the party (a late answer taken for a member that is out) would let
  // the new change commit beside it.
  void take_holders() {
    for (auto it = scan_.holders.rbegin(); it != scan_.holders.rend(); ++it) {
      if (!usable(*it) && !(*it == a_.own_id && leader_fits())) continue;
      out.holders.push_back(*it);
    }
  }

  // Members up to `need`: the pending changes' parties, then working peers,
  // then this leader as the last resort. Error: not enough of them.
  boost::asio::awaitable<rpc::Outcome<void>> take_members(uint64_t party_size, uint64_t need) {
    for (const auto& id : scan_.preferred) {
      if (need == 0) break;
      if (!usable(id)) continue;
      out.members.push_back(id);
      --need;
    }
    size_t total = 0;
    {
      auto peers = co_await h_.peers->read();
      total = peers->size();
      for (const auto& p : *peers) {
        if (need == 0) break;
        auto rec = co_await p->read();
        // Working: it answers Good (or leads) and takes changes (it has
        // caught up since its start; its modify is refused until then).
        const bool working =
            (rec->state == types::PingState::Good || rec->state == types::PingState::Leader) && !rec->catching_up;
        if (!working || !usable(rec->uuid)) continue;
        out.members.push_back(rec->uuid);
        --need;
      }
    }
    // The last resort: when the working peers cannot fill the party (one of
    // them stopped, or cannot write its log), the leader takes the place
    // itself, as long as it is not the origin, can write its own log and
    // has caught up after its start (as a member it would refuse the
    // modify until then). Otherwise a node whose only possible member is
    // out would refuse every write while the leader could serve.
    if (need > 0 && leader_fits() && has_caught_up(h_)) {
      logger_of(h_).debug("checkin of {} tx {}: the leader takes a place in the party", a_.orig.short_text(), a_.tx);
      out.members.push_back(a_.own_id);
      --need;
    }
    if (need > 0)
      co_return rpc::status(
          rpc::code::aborted,
          fmt::format("Not enought working nodes nodes in cluster of total [{}] to satisfy requirements: {}.", total,
                      party_size));
    co_return rpc::Outcome<void>{};
  }

  Party out;

 private:
  const SmHandle& h_;
  const Asked& a_;
  const ScanResult& scan_;
};

boost::asio::awaitable<rpc::Outcome<Party>> choose_party(const SmHandle& h, const Asked& a, const ScanResult& scan,
                                                         uint64_t party_size) {
  PartyPick pick(h, a, scan);
  pick.take_holders();
  if (party_size > scan.parent.size() + pick.out.holders.size()) {
    const uint64_t need = party_size - scan.parent.size() - pick.out.holders.size();
    auto filled = co_await pick.take_members(party_size, need);
    if (!filled) co_return std::unexpected(filled.error());
  }
  co_return std::move(pick.out);
}

// Under node_state's read lock (`now`, taken by the caller): this node
// still leads T, the term it won, and has voted in no newer election.
rpc::Outcome<void> still_leads(const SmHandle& h, const NodeState& now, uint64_t T) {
  if (now.state.state.tag != PeerState::Leader) return rpc::status(rpc::code::invalid_argument, "not a cluster leader");
  if (now.term != T)
    return rpc::status(rpc::code::aborted,
                       fmt::format("the leader's term changed from {} to {} during the check-in", T, now.term));
  if (now.vote && now.vote->term > T)
    return rpc::status(rpc::code::aborted,
                       fmt::format("the leader of term {} has voted in the election of term {}: it hands out "
                                   "no key of its term any more",
                                   T, now.vote->term));
  if (!leads_won_term(h.log.get(), now, T)) return rpc::status(rpc::code::invalid_argument, "not a cluster leader");
  return {};
}

// The transaction's check-in record, created when it is new to this
// leader (`is_new`: its first change, which takes a sub-term). Runs under
// node_state's read lock, which the caller holds.
boost::asio::awaitable<std::pair<SharedCheckinRecord, bool>> checkin_record_of(const SmHandle& h, const Asked& a) {
  SharedCheckinRecord record;
  bool is_new = false;
  if (a.input.used) {
    auto records = co_await h.checkin_records->read();
    if (auto o = records->find(a.orig); o != records->end())
      if (auto r = o->second.find(a.tx); r != o->second.end()) record = r->second;
  }
  if (!record) {
    auto records = co_await h.checkin_records->write();
    auto& by_tx = (*records)[a.orig];
    if (auto r = by_tx.find(a.tx); r != by_tx.end()) {
      record = r->second;
    } else {
      CheckinRecord fresh;
      if (a.input.used) {
        fresh.term = a.input.used->term;
        fresh.subterm = a.input.used->subterm;
        fresh.version = a.input.used->version;
      }
      record = make_shared_locked<CheckinRecord>(fresh);
      by_tx.emplace(a.tx, record);
      is_new = !a.input.used;
    }
  }
  co_return std::pair{std::move(record), is_new};
}

// The change's key from its record, under the record's write lock (and
// node_state's read lock, which the caller holds). `full`: the sub-term
// limit is reached.
struct KeyStep {
  types::EntityKey key;
  bool full = false;
};
boost::asio::awaitable<KeyStep> step_key(const SmHandle& h, const Asked& a, const SharedCheckinRecord& record,
                                         bool is_new) {
  auto& log = logger_of(h);
  const auto& used = a.input.used;
  KeyStep out;
  auto rec = co_await record->write();
  log.debug("checkin as +{}version, {}, draft: {}.{}.{}", is_new ? "sub" : "", used ? "reuse" : "",
            rec->term.value_or(0), rec->subterm, rec->version);
  rec->touched = Clock::now();
  if (is_new) {
    // Every later change of the transaction keeps this key, and checks in
    // only while this node leads T (KEY-1, take_key).
    rec->term = a.T;
    rec->subterm = take_subterm(h, get_wal(h, a.T));
    if (rec->subterm >= kSubtermLimit) {
      log.debug("Maximum sub-terms per file limit {} reached, reqesting new term...", kSubtermLimit);
      out.full = true;
    }
    out.key = types::EntityKey{.term = rec->term.value_or(a.T), .subterm = rec->subterm, .version = rec->version};
  } else {
    // The next change follows the key its origin used last. A check-in
    // that comes again (its answer was lost and the origin asked again,
    // or the message came twice) gets the key it got before: a version
    // the origin never used would stay in the log with the change in it
    // and be served with the committed sub-term. One that names no key
    // used is the transaction's first change, again.
    uint32_t next = rec->version + 1;
    if (!used)
      next = 1;
    else if (used->term == rec->term.value_or(a.T) && used->subterm == rec->subterm)
      next = used->version + 1;
    rec->version = std::max(rec->version, next);
    out.key = types::EntityKey{.term = rec->term.value_or(a.T), .subterm = rec->subterm, .version = next};
  }
  co_return out;
}

// Step 7: the key. A transaction new to this leader gets its sub-term under
// node_state's read lock, with this node still the leader of T: a term
// change (which starts the counter again) cannot come between the check
// and the taking, so no sub-term of T is ever handed out twice. The lock
// is taken before the record is created: a refused check-in leaves none.
//
// A later change is keyed under the same lock, for KEY-1: this node must
// still lead the transaction's term. And no key at all while this node
// holds a vote for a newer term (given to a candidate, or its own
// candidacy): that term's leader may hand out keys of the same rows, and
// learns nothing of what this one hands out meanwhile. The vote is
// written under node_state's write lock, so a key is taken either before
// it or not at all.
boost::asio::awaitable<rpc::Outcome<types::EntityKey>> take_key(const SmHandle& h, const Asked& a,
                                                                const RowKeyTop& row_top) {
  auto leading = co_await h.node_state->read();
  if (auto leads = still_leads(h, *leading, a.T); !leads) co_return std::unexpected(leads.error());
  const auto [record, is_new] = co_await checkin_record_of(h, a);
  const KeyStep step = co_await step_key(h, a, record, is_new);
  if (!row_top.key_rises(h.log.get(), step.key))  // KEY-1
    co_return rpc::status(rpc::code::aborted,
                          fmt::format("Conflict with a concurrent change of the same row: its key {} would not rise "
                                      "along the row [{}]",
                                      step.key.fmt(), a.orig.short_text()));
  leading.unlock();
  if (step.full) co_await request_new_term(h);  // after node_state is released: the term task takes it
  co_return step.key;
}

// Step 8: write the change in state New.
boost::asio::awaitable<rpc::Outcome<void>> write_new(const SmHandle& h, const Asked& a, const types::EntityKey& key,
                                                     const std::shared_ptr<RowClaim>& claim) {
  auto file = co_await get_or_create(h, key);
  if (!file) co_return rpc::status(rpc::code::aborted, file.error().text);
  InsertArgs args;
  args.entity.value = a.change;
  args.subterm = key.subterm;
  args.version = key.version;
  args.state = types::SubtermState::New;
  args.local_tx = a.own_id == a.orig ? 1 : 0;
  // The rows are let go as soon as the record is in the log's view (the
  // scan reads what is written and not yet flushed), before its flush; a
  // write that fails lets them go when it returns.
  args.visible = [claim] { claim->release(); };
  auto write = [file = *file, args = std::move(args), claim](auto done) mutable {
    insert_with_state(*file, std::move(args), [file, done = std::move(done)](Result<bool> r) mutable {
      done(std::move(r));
    });
    claim->release();
  };
  auto written = co_await h.store->io.run_then<Result<bool>>(std::move(write));
  if (!written) {
    note_log_failure(h, written.error().text);
    co_return rpc::status(rpc::code::aborted, written.error().text);
  }
  // A first change sent again, keyed in a term this node led before, asks
  // for nothing: the leader has moved on already.
  if (*written && key.term == a.T) {
    logger_of(h).debug("WAL-file {} exeeds the file size limit, reqesting new term...", (*file)->path().string());
    co_await request_new_term(h);
  }
  co_return rpc::Outcome<void>{};
}

}  // namespace

// The steps of a check-in, one function each:
//  1. Only the leader checks changes in (leader_term).
//  2. Request checks (check_request).
//  3. Changes of the same table that the origin has not seen (scanned_terms,
//     check_no_later_key_first, scan_term).
//  4. The origin must hold the pending table-level data first.
//  5. Party size (checkin_party_size).
//  6. Party (choose_party).
//  7. The key (take_key).
//  8. Write the change in state New (write_new).
//  9. Reply.
boost::asio::awaitable<rpc::Outcome<types::CheckinReply>> do_handle_checkin(SmHandle h, types::CheckinInput input) {
  // 1. Only the leader checks changes in.
  const auto leader = co_await leader_term(h);
  if (!leader) co_return std::unexpected(leader.error());
  const auto [T, own_id] = *leader;

  // 2. Request checks.
  if (auto checked = check_request(input, T); !checked) co_return std::unexpected(checked.error());
  const types::ClusterInput& ci = *input.entity;
  const Asked a{.input = input, .ci = ci, .change = *ci.entity, .T = T, .own_id = own_id, .orig = *ci.orig,
                .tx = ci.entity->tx};

  // 3. Changes of the same table that the origin has not seen: pending
  // ones, and committed ones too (not yet applied at the origin, so not
  // there when the origin's client read the row). A change of the same row
  // puts its origin in the new change's party: there the row statement
  // waits for the row's lock and then matches nothing, so two parties that
  // share no node (four nodes, parties of two) cannot both commit a change
  // of the row.
  const ScanRule rule{.seq = ci.cfg ? ci.cfg->sequential_consistency : false,
                      .no_boundaries = !ci.boundaries || !ci.boundaries->value,
                      .new_action = action_of(a.change.action),
                      .incoming_rows = keyed_rows(a.change),
                      .services = services_of(h),
                      .change = &a.change};
  const std::vector<types::DataVersion> scanned = scanned_terms(h, input.data_version, T);
  Rollbacks rollbacks(h);
  // From here until its record is written, no other check-in of its rows
  // scans the log.
  auto claim = std::make_shared<RowClaim>(h.checkin_rows, change_rows(a.change));
  if (!co_await claim->take())
    co_return rpc::status(rpc::code::aborted,
                          fmt::format("Conflict with a concurrent change of the same row: another check-in of a row "
                                      "of {}.{} is under way [{}]",
                                      a.change.table->schema, a.change.table->table, a.orig.short_text()));
  RowKeyTop row_top(change_rows(a.change), a.orig, a.tx);  // KEY-1, checked at the key (step 7)
  if (auto later = co_await check_no_later_key_first(h, a, rollbacks); !later)
    co_return std::unexpected(later.error());
  ScanResult scan;
  for (const auto& dv : scanned) {
    auto scanned_ok = co_await scan_term(h, a, rule, dv, rollbacks, row_top, scan);
    if (!scanned_ok) co_return std::unexpected(scanned_ok.error());
  }

  // 4. The origin must hold the pending table-level data first.
  if (!scan.required.empty())
    co_return rpc::status(rpc::code::data_loss, "Requered to run table level transactions for data: " +
                                                    fmt_grouped_numbers(scan.required, T));

  // 5. Party size. The party is settled before the key: a check-in
  // refused for want of members takes no sub-term and leaves no record. A
  // sub-term handed out and never written is held by no node, and every
  // node's completed mark of the term would stop below it.
  const uint64_t party_size = co_await checkin_party_size(h, a);

  // 6. Party: every origin of a change of the same rows that the new
  // change's origin has not seen, as a required member, then the pending
  // changes' parties, then working peers; each node once, never the
  // origin, never this node but as a holder or the last resort.
  auto party = co_await choose_party(h, a, scan, party_size);
  if (!party) co_return std::unexpected(party.error());

  // 7. The key (take_key tells how it is taken under node_state's lock).
  const auto key = co_await take_key(h, a, row_top);
  if (!key) co_return std::unexpected(key.error());

  // 8. Write the change in state New.
  if (auto written = co_await write_new(h, a, *key, claim); !written) co_return std::unexpected(written.error());

  // 9. Reply.
  logger_of(h).debug("Given {} to {} tx {} with party: {}{}{}", key->fmt(), a.change.origin->short_text(), a.tx,
                     fmt::join(party_short_ids(party->members), ", "), party->holders.empty() ? "" : ", holders: ",
                     fmt::join(party_short_ids(party->holders), ", "));
  types::CheckinReply reply;
  reply.party = std::move(party->members);
  reply.parent.assign(scan.parent.begin(), scan.parent.end());
  reply.parent.insert(reply.parent.end(), party->holders.begin(), party->holders.end());
  reply.key = *key;
  co_return reply;
}

}  // namespace qz::rmc
