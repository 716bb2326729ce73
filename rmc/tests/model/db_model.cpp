/*
 * Keeps tables in memory with transactions, row locks and two-phase commit, and answers database
 * commands from a channel against them. A replicated transaction runs begin, mark, tag and its
 * changes, then ends through finish, which checks the order of keys, publishes pending values and
 * frees the rows. A change that meets another transaction's lock returns Wait, and coroutines
 * repeat it until a time limit. side_loop starts one coroutine for each command; these share the
 * maps in Side, where an open transaction is taken out while in use. The helpers run, finish and
 * check_order expect mu_ to be held.
 */
#include "model/db_model.hpp"

#include <algorithm>
#include <charconv>
#include <random>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/spawn.hpp"
#include "rpc/status.hpp"

namespace qz::rmc::model {

namespace asio = boost::asio;
using asio::awaitable;

std::string value_text(const types::VarType& v) {
  if (!v.value) return "null";
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        // The branches must be `if constexpr`: joining quotes to a number or bool would not
        // compile. The quotes keep the text '1' apart from the number 1.
        if constexpr (std::is_same_v<T, std::string>)
          return "'" + x + "'";
        else if constexpr (std::is_same_v<T, bool>)
          return x ? "true" : "false";
        else
          return fmt::format("{}", x);
      },
      *v.value);
}

types::TableRef TableDef::ref() const {
  types::TableRef t;
  t.oid = oid;
  t.schema = "public";
  t.table = name;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    // Column numbers start at 1, so columns[0] is column 1. `pk` and the Row maps use the same
    // numbers.
    const auto attnum = static_cast<uint32_t>(i + 1);
    t.columns.push_back(types::ColumnRef{.attnum = attnum, .oid = 20, .name = columns[i], .pk = pk.contains(attnum)});
  }
  return t;
}

namespace {

// The WHERE clause of an update or delete, as the server's row statement
// writes it.
std::vector<std::pair<uint32_t, types::VarType>> conditions(const TableDef& def, const types::DbInputEntity& e) {
  std::vector<std::pair<uint32_t, types::VarType>> where;
  // The old key value wins, so an update that changes the key finds the row under its former key:
  // with old {1: 5} and new {1: 9} the condition is column 1 = 5. A key column in neither map adds
  // no condition.
  for (uint32_t k : def.pk) {
    if (auto it = e.old_data.find(k); it != e.old_data.end())
      where.emplace_back(k, it->second);
    else if (auto nt = e.new_data.find(k); nt != e.new_data.end())
      where.emplace_back(k, nt->second);
  }
  // An update must also match its old non-key values; a delete is matched by key alone.
  if (e.action == types::Action::Update)
    for (const auto& [k, v] : e.old_data)
      if (!def.pk.contains(k) && k >= 1 && k <= def.columns.size()) where.emplace_back(k, v);
  return where;
}

// An empty condition list matches every row, so callers refuse it first.
bool matches(const Row& row, const std::vector<std::pair<uint32_t, types::VarType>>& where) {
  for (const auto& [k, v] : where) {
    auto it = row.find(k);
    // A column missing from the row counts as null.
    const bool row_null = it == row.end() || !it->second.value;
    // A null condition works like IS NULL: it accepts a null in the row and nothing else.
    if (!v.value) {
      if (!row_null) return false;
      continue;
    }
    if (row_null || !(it->second == v)) return false;  // "=" never matches null
  }
  return true;
}

// "none" stands for a row that does not exist, as before an insert or after a delete.
std::string row_text(const std::optional<Row>& row) {
  if (!row) return "none";
  std::string text = "(";
  for (const auto& [k, v] : *row) text += (text.size() > 1 ? ", " : "") + value_text(v);
  return text + ")";
}

// Key columns missing from both rows count as equal, and with an empty key any two rows would be
// the same. The insert check therefore asks for a key before it calls this.
bool same_key(const TableDef& def, const Row& a, const Row& b) {
  for (uint32_t k : def.pk) {
    auto x = a.find(k), y = b.find(k);
    if ((x == a.end()) != (y == b.end())) return false;
    if (x != a.end() && !(x->second == y->second)) return false;
  }
  return true;
}

}  // namespace

Database::Database(std::vector<TableDef> tables) {
  for (auto& t : tables) {
    // The name is copied first because `t` is moved from in the next statement.
    const std::string name = t.name;
    tables_[name] = Table{std::move(t), {}};
  }
  // The marks live outside tables_, so they stay out of dump and can't be reached by a change's
  // table name. Both columns form the key, which makes a repeated (term, subterm) a duplicate.
  marks_.def = TableDef{.name = "qz_applied", .columns = {"term", "subterm"}, .pk = {1, 2}, .oid = 1};
}

uint64_t Database::begin(uint64_t instance) {
  std::lock_guard l(mu_);
  const uint64_t xid = next_xid_++;
  // The entry stays after the transaction ends, so txid_status can still answer for it. Instance 0
  // means that no instance owns the transaction, and drop_instance leaves it alone.
  txns_[xid] = Txn{.instance = instance};
  return xid;
}

// Looks up by table name alone, and gives null for a change without a table or with an unknown
// one. The caller holds mu_.
Database::Table* Database::table_of(const types::DbInputEntity& e) {
  if (!e.table) return nullptr;
  auto it = tables_.find(e.table->table);
  return it == tables_.end() ? nullptr : &it->second;
}

// Makes one attempt at a change, with mu_ held by the caller. Wait and Error leave rows and locks
// as they were, so the same call can be repeated after Wait; Done carries the number of rows
// changed.
Database::Step Database::run(uint64_t xid, Table& t, const types::DbInputEntity& e, bool one_row) {
  auto& txn = txns_.at(xid);
  if (txn.state != TxState::Open) return Step{Step::Error, 0, "current transaction is not open"};
  // A transaction sees its own pending value, which is empty for a row it has deleted. Other rows
  // show what was last committed.
  auto visible = [&](const MRow& r) -> const std::optional<Row>& {
    return r.owner == xid && r.has_pending ? r.pending : r.committed;
  };
  auto known = [&](uint32_t k) { return k >= 1 && k <= t.def.columns.size(); };
  if (e.action == types::Action::Insert) {
    Row row;
    for (const auto& [k, v] : e.new_data)
      if (known(k)) row[k] = v;
    if (!t.def.pk.empty()) {
      for (const auto& r : t.rows) {
        // Another transaction's row may end up with its committed or its pending value, so a key
        // clash with either has to wait for the outcome. If that transaction is deleting key 5, an
        // insert of key 5 waits: a rollback would bring the old row back.
        if (r->owner != 0 && r->owner != xid) {
          if ((r->committed && same_key(t.def, *r->committed, row)) ||
              (r->pending && same_key(t.def, *r->pending, row)))
            return Step{Step::Wait};
          continue;
        }
        // Judged by the visible value, so a row deleted earlier in this same transaction does not
        // block its key.
        if (const auto& v = visible(*r); v && same_key(t.def, *v, row))
          return Step{Step::Error, 0,
                      fmt::format("ERROR:  duplicate key value violates unique constraint \"{}_pkey\"", t.def.name)};
      }
    }
    // The row has no committed value yet. Others can't see it, and after a rollback finish removes
    // it.
    auto r = std::make_shared<MRow>(
        MRow{.committed = std::nullopt, .has_pending = true, .pending = row, .owner = xid, .table = t.def.name});
    t.rows.push_back(r);
    txn.touched.push_back(r);
    return Step{Step::Done, 1};
  }
  if (e.action != types::Action::Update && e.action != types::Action::Delete)
    return Step{Step::Error, 0, "action not in the model"};
  const auto where = conditions(t.def, e);
  if (where.empty() || (e.action == types::Action::Delete && t.def.pk.empty()))
    return Step{Step::Error, 0, "Refused a change without key or old values: it would change every row"};
  std::vector<std::shared_ptr<MRow>> hit;
  for (const auto& r : t.rows) {
    // A row locked elsewhere is judged by its committed value. Waiting is decided while rows are
    // still being collected, before the first one is changed.
    if (r->owner != 0 && r->owner != xid) {
      if (r->committed && matches(*r->committed, where)) return Step{Step::Wait};
      continue;
    }
    // With one_row the first match is kept, but the scan goes on, so a locked match further down
    // still makes the change wait.
    if (const auto& v = visible(*r); v && matches(*v, where) && !(one_row && !hit.empty())) hit.push_back(r);
  }
  // A replicated change (tagged with its key before it runs) lands on the
  // values it was made on: the old values it carries.
  if (!txn.tags.empty() && t.def.name != marks_.def.name) {
    // The greatest key among the tags, compared by term first: 4.1 is above 3.9.
    std::pair<uint64_t, uint32_t> key{};
    for (const auto& u : txn.tags) key = std::max(key, std::pair{u.term, u.subterm});
    for (const auto& r : hit) {
      const auto& now = visible(*r);
      bool same = true;
      // An update has already matched on its known old values, so a difference can show only for a
      // delete, which was matched by its key.
      for (const auto& [k, v] : e.old_data) {
        if (!known(k)) continue;
        auto it = now->find(k);
        const bool row_null = it == now->end() || !it->second.value;
        if (row_null != !v.value || (!row_null && !(it->second == v))) same = false;
      }
      if (same) continue;
      const std::string name = row_name(t.def, now);
      // A keyed row's history is stored under its name and so survives a delete and a new insert.
      // A keyless row carries its history itself.
      const LastChange last = t.def.pk.empty() ? r->last : row_keys_[name];
      // Held back until commit, where check_order reports it; a rolled back transaction reports
      // nothing.
      txn.made_on.push_back(fmt::format(
          "a change of {} with key {}.{} (x{}) landed on {}, made on {}; the row's last change here came with key "
          "{}.{} (x{})",
          name, key.first, key.second, xid, row_text(now), row_text(e.old_data), last.key.first, last.key.second,
          last.xid));
    }
  }
  for (const auto& r : hit) {
    // Stays empty for a delete. An update starts from the visible row, so columns it does not name
    // keep their values and several updates in one transaction add up.
    std::optional<Row> next;
    if (e.action == types::Action::Update) {
      next = *visible(*r);
      for (const auto& [k, v] : e.new_data)
        if (known(k)) (*next)[k] = v;
    }
    // Taking ownership is the lock. A row this transaction already owns is in `touched` already
    // and is not added twice.
    if (r->owner != xid) {
      r->owner = xid;
      txn.touched.push_back(r);
    }
    r->has_pending = true;
    r->pending = std::move(next);
  }
  return Step{Step::Done, hit.size()};
}

Database::Step Database::change(uint64_t xid, const types::DbInputEntity& e, bool one_row) {
  std::lock_guard l(mu_);
  Table* t = table_of(e);
  if (!t) return Step{Step::Error, 0, "ERROR:  relation does not exist"};
  return run(xid, *t, e, one_row);
}

// Looks at committed values only, takes no row locks and needs no transaction, so it doesn't
// return Wait.
Database::Step Database::count_committed(const types::DbInputEntity& e) {
  std::lock_guard l(mu_);
  Table* t = table_of(e);
  if (!t) return Step{Step::Error, 0, "ERROR:  relation does not exist"};
  if (e.action != types::Action::Update && e.action != types::Action::Delete)
    return Step{Step::Error, 0, "Refused to count the rows of a change that is no update or delete"};
  const auto where = conditions(t->def, e);
  if (where.empty()) return Step{Step::Error, 0, "Refused to count the rows of a change without key or old values"};
  uint64_t n = 0;
  for (const auto& r : t->rows) n += r->committed && matches(*r->committed, where);
  return Step{Step::Done, n};
}

// Records that a sub-term is applied, inside the transaction that applies it, so both become
// visible together. Done with 0 rows tells the caller that the mark was there before; a mark held
// by another open transaction gives Wait.
Database::Step Database::mark(uint64_t xid, uint64_t term, uint32_t subterm) {
  std::lock_guard l(mu_);
  types::DbInputEntity e;
  e.action = types::Action::Insert;
  e.new_data[1] = types::VarType::make_int(static_cast<int64_t>(term));
  e.new_data[2] = types::VarType::make_int(subterm);
  Step s = run(xid, marks_, e);
  // Relies on the wording of the duplicate error in run; change both together.
  if (s.kind == Step::Error && s.error.find("duplicate key") != std::string::npos) return Step{Step::Done, 0};
  return s;
}

// Tag before the first change: run compares old values only for a tagged transaction.
void Database::tag(uint64_t xid, KeyUse use) {
  std::lock_guard l(mu_);
  txns_.at(xid).tags.push_back(use);
}

void Database::trace_to(std::function<void(const std::string&)> sink) {
  std::lock_guard l(mu_);
  trace_ = std::move(sink);
}

// Gives for example "t (5)" for table t with key value 5, and "?" for a key column without a
// value. The result is also the index into row_keys_, so one row must give the same text each
// time.
std::string Database::row_name(const TableDef& def, const std::optional<Row>& values) const {
  if (def.pk.empty()) return def.name + " (keyless)";
  std::string name = def.name + " (";
  for (uint32_t k : def.pk) {
    auto it = values ? values->find(k) : Row::const_iterator{};
    name += (name.back() == '(' ? "" : ", ") + (values && it != values->end() ? value_text(it->second) : "?");
  }
  return name + ")";
}

// Keeps the first 20 texts but counts on: after 25 calls the list has 20 and the count is 25. The
// sink runs with mu_ held, so it must not call back into a method that locks.
void Database::order_fault(std::string text) {
  if (!name_.empty()) text = name_ + ": " + text;
  if (fault_sink_) fault_sink_(text);
  if (order_faults_.size() < 20) order_faults_.push_back(std::move(text));
  ++order_fault_count_;
}

void Database::on_fault(std::string name, std::function<void(const std::string&)> sink) {
  std::lock_guard l(mu_);
  name_ = std::move(name);
  fault_sink_ = std::move(sink);
}

// Must run before finish publishes the values, while pending still holds the new row and committed
// the old one.
void Database::check_order(uint64_t xid, const Txn& txn) {
  std::pair<uint64_t, uint32_t> key{};
  for (const auto& u : txn.tags) key = std::max(key, std::pair{u.term, u.subterm});
  if (key.first == 0) return;  // no replicated change: the seed rows, a change no one else needs
  for (const auto& f : txn.made_on) order_fault(f);
  bool rows = false;
  for (const auto& r : txn.touched) {
    if (r->owner != xid || r->table == marks_.def.name) continue;
    auto t = tables_.find(r->table);
    if (t == tables_.end()) continue;
    rows = true;
    const auto& def = t->second.def;
    // A deleted row has no pending value, so its name comes from the committed one.
    const std::string name = row_name(def, r->pending ? r->pending : r->committed);
    LastChange* last = def.pk.empty() ? &r->last : &row_keys_[name];
    // A keyed row deleted and inserted again by one transaction is met
    // twice here, both times with its key.
    if (last->xid != xid && last->key >= key)
      order_fault(fmt::format("a change of {} with key {}.{} (x{}) {} {}.{} (x{}){}", name, key.first, key.second, xid,
                              last->key == key ? "landed a second time: key" : "landed after one with key",
                              last->key.first, last->key.second, last->xid,
                              last->key == key ? " changed the row here before" : ""));
    // The stored key only rises, so a late 4.1 leaves 4.2 in place for the next comparison.
    if (last->key <= key) *last = LastChange{key, xid};
  }
  // A transaction that changed no table rows, only its mark, does not claim the key.
  if (!rows) return;
  // emplace keeps the first transaction seen with a key; another one with the same key is then
  // reported.
  auto [it, fresh] = committed_keys_.emplace(key, xid);
  if (!fresh && it->second != xid)
    order_fault(fmt::format("sub-term {}.{} landed here twice: in x{} and now in x{}", key.first, key.second,
                            it->second, xid));
}

std::vector<std::string> Database::order_faults(std::size_t* count) {
  std::lock_guard l(mu_);
  // The total may exceed the length of the returned list, which is capped.
  if (count) *count = order_fault_count_;
  return order_faults_;
}

// Ends a transaction, with mu_ held. Tracing and the order check come first because they need the
// old and new values side by side and the rows still owned.
void Database::finish(uint64_t xid, Txn& txn, bool commit) {
  if (commit && trace_) {
    std::string keys;
    for (const auto& u : txn.tags) keys += fmt::format(" {}.{}", u.term, u.subterm);
    for (const auto& [name, t] : tables_)
      for (const auto& r : t.rows)
        if (r->owner == xid && std::find(txn.touched.begin(), txn.touched.end(), r) != txn.touched.end())
          trace_(fmt::format("commit x{}{}{}: {} {} -> {}", xid, keys.empty() ? "" : " carrying", keys, name,
                             row_text(r->committed), row_text(r->pending)));
  }
  if (commit) check_order(xid, txn);
  for (auto& r : txn.touched) {
    if (r->owner != xid) continue;
    // An empty pending value makes the row empty here, which is how a delete takes effect.
    if (commit) r->committed = r->pending;
    r->has_pending = false;
    r->pending.reset();
    r->owner = 0;
  }
  txn.touched.clear();
  txn.state = commit ? TxState::Committed : TxState::Aborted;
  if (commit) key_uses_.insert(key_uses_.end(), txn.tags.begin(), txn.tags.end());
  if (!txn.gid.empty()) prepared_.erase(txn.gid);
  // No value and no owner: a committed delete or a rolled back insert. A row another transaction
  // is still inserting has an owner and stays.
  auto dead = [](const std::shared_ptr<MRow>& r) { return !r->committed && r->owner == 0; };
  for (auto& [name, t] : tables_) std::erase_if(t.rows, dead);
  std::erase_if(marks_.rows, dead);
}

std::optional<std::string> Database::prepare(uint64_t xid, const std::string& gid) {
  std::lock_guard l(mu_);
  auto& txn = txns_.at(xid);
  if (prepared_.contains(gid)) {
    // A name in use aborts this transaction, as PostgreSQL does when PREPARE TRANSACTION fails.
    // Its own gid is still empty, so finish does not erase the entry of the transaction that holds
    // the name.
    finish(xid, txn, false);
    return fmt::format("ERROR:  transaction identifier \"{}\" is already in use", gid);
  }
  // The rows keep their owner, so a prepared transaction goes on blocking others until
  // finish_prepared.
  txn.state = TxState::Prepared;
  txn.gid = gid;
  txn.instance = 0;  // lives in the database from now on
  prepared_[gid] = xid;
  return std::nullopt;
}

void Database::commit(uint64_t xid) {
  std::lock_guard l(mu_);
  auto& txn = txns_.at(xid);
  // A transaction that is prepared or has ended is left alone, so a repeated call does nothing. An
  // unknown id throws from at().
  if (txn.state == TxState::Open) finish(xid, txn, true);
}

void Database::rollback(uint64_t xid) {
  std::lock_guard l(mu_);
  auto& txn = txns_.at(xid);
  if (txn.state == TxState::Open) finish(xid, txn, false);
}

bool Database::finish_prepared(const std::string& gid, bool commit) {
  std::lock_guard l(mu_);
  auto it = prepared_.find(gid);
  if (it == prepared_.end()) return false;
  // Copied out first, because finish erases the entry that `it` points to.
  const uint64_t xid = it->second;
  finish(xid, txns_.at(xid), commit);
  return true;
}

// Plays the loss of an instance's connections: its open transactions roll back, while prepared
// ones remain and wait for finish_prepared.
std::size_t Database::drop_instance(uint64_t instance) {
  std::lock_guard l(mu_);
  std::size_t n = 0;
  for (auto& [xid, txn] : txns_)
    if (txn.instance == instance && instance != 0 && txn.state == TxState::Open) {
      finish(xid, txn, false);
      ++n;
    }
  return n;
}

// Prepared counts as in progress, since its outcome is still undecided. An id that was not handed
// out gives an empty result.
std::optional<std::string> Database::txid_status(uint64_t xid) {
  std::lock_guard l(mu_);
  auto it = txns_.find(xid);
  if (it == txns_.end()) return std::nullopt;
  switch (it->second.state) {
    case TxState::Open:
    case TxState::Prepared:
      return "in progress";
    case TxState::Committed:
      return "committed";
    case TxState::Aborted:
      return "aborted";
  }
  return std::nullopt;
}

std::vector<std::string> Database::prepared_names() {
  std::lock_guard l(mu_);
  std::vector<std::string> out;
  for (const auto& [gid, xid] : prepared_) out.push_back(gid);
  return out;
}

// A mark in a transaction that is open or prepared does not count yet.
bool Database::has_mark(uint64_t term, uint32_t subterm) {
  std::lock_guard l(mu_);
  const Row want{{1, types::VarType::make_int(static_cast<int64_t>(term))}, {2, types::VarType::make_int(subterm)}};
  return std::any_of(marks_.rows.begin(), marks_.rows.end(),
                     [&want](const std::shared_ptr<MRow>& r) { return r->committed && *r->committed == want; });
}

// Prepared transactions are not counted. Without clients_too, those begun with instance 0 are left
// out as well.
std::size_t Database::open_count(bool clients_too) {
  std::lock_guard l(mu_);
  std::size_t n = 0;
  for (const auto& [xid, txn] : txns_)
    if (txn.state == TxState::Open && (clients_too || txn.instance != 0)) ++n;
  return n;
}

std::map<std::string, std::vector<std::string>> Database::dump() {
  std::lock_guard l(mu_);
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& [name, t] : tables_) {
    auto& rows = out[name];
    for (const auto& r : t.rows) {
      if (!r->committed) continue;
      std::string text = "(";
      for (std::size_t i = 1; i <= t.def.columns.size(); ++i) {
        // A missing column prints like a stored null, so both forms of one row dump alike.
        auto it = r->committed->find(static_cast<uint32_t>(i));
        text += (i > 1 ? ", " : "") + (it == r->committed->end() ? std::string("null") : value_text(it->second));
      }
      rows.push_back(text + ")");
    }
    // Sorted by text, so databases that received the same rows in a different order give equal
    // dumps.
    std::sort(rows.begin(), rows.end());
  }
  return out;
}

// Compares the key with column 1 alone, whatever the table's key is. An unknown table name throws
// from at().
std::optional<Row> Database::row_by_key(const std::string& table, const types::VarType& key) {
  std::lock_guard l(mu_);
  for (const auto& r : tables_.at(table).rows)
    if (r->committed) {
      auto it = r->committed->find(1);
      if (it != r->committed->end() && it->second == key) return *r->committed;
    }
  return std::nullopt;
}

std::vector<KeyUse> Database::key_uses() {
  std::lock_guard l(mu_);
  return key_uses_;
}

namespace {
// One map for the whole process, shared by all databases. set_table_rules must fill it before
// resolved_input looks up a rule; a later call replaces the entries with the same oid and keeps
// the rest.
std::map<uint32_t, types::ClusterCommit>& table_rules() {
  static std::map<uint32_t, types::ClusterCommit> rules;
  return rules;
}
}  // namespace

void set_table_rules(const std::vector<TableDef>& tables) {
  for (const auto& t : tables) table_rules()[t.oid] = t.rule;
}

types::ClusterInput resolved_input(const types::DbInputEntity& e, types::PeerUuid origin, bool& needs_cluster) {
  types::ClusterInput in;
  // False only for an update that alters nothing. With old {2: 7}, new {2: 7} gives false and new
  // {2: 8} gives true; a new value without an old one counts as a change.
  needs_cluster = e.action != types::Action::Update;
  if (e.action == types::Action::Update)
    for (const auto& [k, v] : e.new_data)
      if (auto it = e.old_data.find(k); it == e.old_data.end() || !(it->second == v)) needs_cluster = true;
  bool has_key = false;
  if (e.table)
    for (const auto& c : e.table->columns)
      if (c.pk && (e.old_data.contains(c.attnum) || e.new_data.contains(c.attnum))) has_key = true;
  // Boundaries are set only when the change carries a value for a key column, old or new.
  if (has_key) in.boundaries = types::BoundaryType{types::PkBoundary{}};
  types::CfgTabl cfg = types::CfgTabl::with_id(e.table ? e.table->oid : 0);
  auto rule = table_rules().find(e.table ? e.table->oid : 0);
  cfg.cluster_commit = rule == table_rules().end() ? types::ClusterCommit{types::ClusterCommitHalf{0}} : rule->second;
  in.table = cfg.coid;
  in.cfg = cfg;
  in.entity = e;
  in.orig = origin;
  return in;
}

// ------------------------------------------------------------ waiting

awaitable<void> pause_for(std::chrono::milliseconds d) {
  // Suspends this coroutine alone; the executor can run others meanwhile, among them the one that
  // will release the lock.
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

namespace {

// Repeats `step` until it gives something other than Wait. It runs at least once, even with a
// limit of zero. On timeout the transaction is still open, and the caller has to roll it back.
template <class F>
awaitable<Database::Step> waiting(F step, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    Database::Step s = step();
    if (s.kind != Database::Step::Wait) co_return s;
    if (std::chrono::steady_clock::now() >= until)
      co_return Database::Step{Database::Step::Error, 0, "ERROR:  canceling statement due to lock timeout"};
    co_await pause_for(std::chrono::milliseconds(2));
  }
}

}  // namespace

awaitable<Database::Step> run_waiting(Database& db, uint64_t xid, const types::DbInputEntity& e,
                                      std::chrono::milliseconds limit) {
  co_return co_await waiting([&] { return db.change(xid, e); }, limit);
}

// ------------------------------------------------------- the database side

namespace {

// State shared by the command coroutines and idle timers of one database side. They hold it by
// shared_ptr, so it lives until the last of them ends.
struct Side {
  DbSideArgs a;
  std::mutex rng_mu;  // guards rng
  std::mt19937_64 rng;
  std::mutex mu;  // guards the two maps
  std::map<std::pair<types::PeerUuid, uint64_t>, std::pair<uint64_t, uint64_t>> open;  // -> (xid, serial)
  // The (origin, tx) pairs that are prepared here; modify refuses further changes for them.
  std::set<std::pair<types::PeerUuid, uint64_t>> prepared;
  std::map<uint64_t, types::EntityKey> last_run;  // open transaction -> the key of its last change
  uint64_t serial = 0;

  // Takes the transaction out of the map, so the idle timer can't roll it back while a command
  // works on it. The caller must then put it back with store_open or end it.
  std::optional<uint64_t> take_open(const types::PeerUuid& n, uint64_t tx) {
    std::lock_guard l(mu);
    auto it = open.find({n, tx});
    if (it == open.end()) return std::nullopt;
    uint64_t xid = it->second.first;
    open.erase(it);
    return xid;
  }
};

std::string gid_of(const types::EntityKey& k) { return fmt::format("{}_{}_{}", k.term, k.subterm, k.version); }

// As the server's database side: idle from the change's end, or from the
// origin's call deadline when that is later.
awaitable<void> expire(std::shared_ptr<Side> s, types::PeerUuid n, uint64_t tx, uint64_t serial,
                       std::optional<std::chrono::steady_clock::time_point> answer_by) {
  const auto now = std::chrono::steady_clock::now();
  // With an answer due in 2 s and an idle limit of 5 s the timer sleeps 7 s; a deadline already
  // past adds nothing.
  const auto until_answer = answer_by && *answer_by > now
                                ? std::chrono::duration_cast<std::chrono::milliseconds>(*answer_by - now)
                                : std::chrono::milliseconds(0);
  co_await pause_for(until_answer + s->a.idle_limit);
  std::optional<uint64_t> xid;
  {
    std::lock_guard l(s->mu);
    auto it = s->open.find({n, tx});
    // The serial tells whether the transaction was used since. If this timer was started with
    // serial 1 and a later change stored 2, it leaves the transaction to the newer timer.
    if (it != s->open.end() && it->second.second == serial) {
      xid = it->second.first;
      s->open.erase(it);
    }
  }
  if (xid) s->a.db->rollback(*xid);
}

awaitable<void> store_open(std::shared_ptr<Side> s, types::PeerUuid n, uint64_t tx, uint64_t xid,
                           std::optional<std::chrono::steady_clock::time_point> answer_by) {
  uint64_t serial = 0;
  std::optional<uint64_t> replaced;
  {
    std::lock_guard l(s->mu);
    serial = ++s->serial;
    auto& slot = s->open[{n, tx}];
    // A new slot starts as (0, 0), so a non-zero id is a transaction left under the same key. It
    // is rolled back below, or its locks would stay.
    if (slot.first != 0) replaced = slot.first;
    slot = {xid, serial};
  }
  if (replaced) s->a.db->rollback(*replaced);
  spawn(co_await asio::this_coro::executor, expire(s, n, tx, serial, answer_by));
}

// Runs one change of an origin's transaction. The first change begins, marks and tags a local
// transaction, and later ones continue it from the open map. Success returns the row count and
// leaves the transaction open for complete; a database error rolls back the whole of it.
awaitable<DbResult> modify(std::shared_ptr<Side> s, types::ClusterInput input,
                           std::optional<std::chrono::steady_clock::time_point> answer_by) {
  Database& db = *s->a.db;
  if (!input.entity) co_return fail("No entity set - validation failed");
  const auto& e = *input.entity;
  if (e.tx == 0) co_return fail("Wrong flow");
  if (!input.checkin || !input.checkin->key) co_return fail("No entity key set - validation failed");
  const auto key = *input.checkin->key;
  const auto node = input.orig.value_or(types::PeerUuid{});
  std::optional<uint64_t> xid = s->take_open(node, e.tx);
  bool prepared = false;
  {
    std::lock_guard l(s->mu);
    prepared = s->prepared.contains({node, e.tx});
  }
  if (prepared) {
    if (xid) db.rollback(*xid);
    co_return fail(fmt::format("Transaction already prepared: [tx{}] key {}", e.tx, key.fmt()));
  }
  if (!xid) {
    // With nothing open only a first change may start a transaction. Version 2 here means the
    // earlier change is gone, for example rolled back by the idle timer, and running it alone
    // would apply half.
    if (key.version > 1) co_return fail(fmt::format("Wrong version: {}", key.version));
    xid = db.begin(s->a.instance);
    auto m = co_await waiting([&] { return db.mark(*xid, key.term, key.subterm); }, s->a.lock_wait);
    if (m.kind == Database::Step::Error) {
      db.rollback(*xid);
      co_return fail("DB error: " + m.error);
    }
    // No row inserted means the mark was committed before, so this sub-term must not run again.
    if (m.rows == 0) {
      db.rollback(*xid);
      co_return fail(fmt::format("Already applied here: [tx{}] key {}", e.tx, key.fmt()));
    }
    db.tag(*xid, KeyUse{key.term, key.subterm, node, e.tx});
  } else {
    // A change delivered twice runs once, as the server's database side does.
    std::optional<types::EntityKey> last;
    {
      std::lock_guard l(s->mu);
      if (auto it = s->last_run.find(*xid); it != s->last_run.end()) last = it->second;
    }
    if (last && last->term == key.term && last->subterm == key.subterm && key.version <= last->version) {
      // take_open removed the transaction from the map, so it goes back with a new timer. The
      // repeat is refused, but the work done so far is kept.
      co_await store_open(s, node, e.tx, *xid, answer_by);
      co_return fail(fmt::format("Change {} ran here already: [tx{}]", key.fmt(), e.tx), types::rpc::code::aborted);
    }
  }
  int64_t slow_ms = 0;
  if (s->a.slow_per_mille > 0) {
    std::lock_guard l(s->rng_mu);
    // The draw is 0 to 999, so a setting of 50 slows about 5 of 100 changes. The lock covers only
    // the draws, not the pause.
    if (std::uniform_int_distribution<int>(0, 999)(s->rng) < s->a.slow_per_mille)
      slow_ms = std::uniform_int_distribution<int64_t>(1, s->a.slow_max.count())(s->rng);
  }
  if (slow_ms > 0) co_await pause_for(std::chrono::milliseconds(slow_ms));
  auto step = co_await run_waiting(db, *xid, e, s->a.lock_wait);
  if (step.kind == Database::Step::Error) {
    db.rollback(*xid);
    co_return fail("DB error: " + step.error);
  }
  {
    std::lock_guard l(s->mu);
    // Recorded after the change has succeeded, for the repeat check above.
    s->last_run[*xid] = key;
  }
  co_await store_open(s, node, e.tx, *xid, answer_by);
  co_return step.rows;
}

// Ends or prepares a transaction. One still open is finished directly; otherwise the prepared one
// is looked up by the name built from the key, so that key must equal the one used to prepare.
awaitable<DbResult> complete(std::shared_ptr<Side> s, types::PeerUuid node, uint64_t tx, types::EntityKey key,
                             types::CommitAction commit) {
  Database& db = *s->a.db;
  std::optional<uint64_t> open = s->take_open(node, tx);
  if (commit == types::CommitAction::Prepare) {
    if (!open)
      co_return fail(fmt::format("Expected TX to PREPARE existing transaction, but NO open TX found [{}] {}", tx,
                                 key.fmt()));
    if (key.term == 0) {
      db.rollback(*open);
      co_return fail("Is not valid: " + gid_of(key));
    }
    // On an error prepare has already aborted the transaction, so no rollback follows.
    if (auto err = db.prepare(*open, gid_of(key))) co_return fail("DB error: " + *err);
    std::lock_guard l(s->mu);
    s->prepared.insert({node, tx});
    co_return 1u;
  }
  const bool is_commit = commit == types::CommitAction::Commit;
  bool was_prepared = false;
  {
    std::lock_guard l(s->mu);
    was_prepared = s->prepared.erase({node, tx}) > 0;
  }
  // The prepared transaction is the one to finish. An open one beside it is dropped, and the code
  // goes on to the lookup by name.
  if (open && was_prepared) {
    db.rollback(*open);
    open.reset();
  }
  if (open) {
    if (is_commit)
      db.commit(*open);
    else
      db.rollback(*open);
    co_return 1u;
  }
  if (key.term == 0) co_return fail("Is not valid: " + gid_of(key));
  // Rolling back something unknown succeeds, as there is nothing left to undo. A commit needs the
  // prepared transaction or, when it is repeated, the mark.
  if (db.finish_prepared(gid_of(key), is_commit) || !is_commit) co_return 1u;
  // No longer prepared: committed already when its applied mark is there.
  if (db.has_mark(key.term, key.subterm)) co_return 1u;
  co_return fail(fmt::format("DB error: ERROR:  prepared transaction with identifier \"{}\" does not exist",
                             gid_of(key)));
}

// Applies the records of one term in order, each committed record with data in its own
// transaction. An error ends the call, but records committed before it stay, and a later call
// skips those by their marks.
awaitable<DbResult> apply(std::shared_ptr<Side> s, DbCmd::Apply& c) {
  Database& db = *s->a.db;
  std::vector<ApplyNotice> held;
  uint64_t total = 0;
  bool pipe_up = static_cast<bool>(c.pipe);
  for (auto& record : c.data) {
    if (record.state == types::CommitAction::Rollback) continue;
    if (record.state != types::CommitAction::Prepare && record.state != types::CommitAction::Commit) continue;
    const bool prepare = record.state == types::CommitAction::Prepare;
    // A prepared record runs nothing here; its changes are just passed on as notices.
    const bool needs_tx = !prepare && !record.data.empty();
    std::optional<uint64_t> xid;
    bool in_already = false;
    if (needs_tx) {
      xid = db.begin(s->a.instance);
      auto m = co_await waiting([&] { return db.mark(*xid, c.term, record.subterm); }, s->a.lock_wait);
      if (m.kind == Database::Step::Error) {
        db.rollback(*xid);
        co_return fail("DB error: " + m.error);
      }
      // The sub-term is in already: its changes are reported as applied without running, and the
      // transaction, opened only to find this out, is rolled back below.
      in_already = m.rows == 0;
      const auto& first = record.data.front();
      db.tag(*xid, KeyUse{c.term, record.subterm, first.origin.value_or(c.origin), first.tx});
    }
    uint32_t version = 0;
    for (auto& change : record.data) {
      // Counts the skipped changes too: if the second of three alters nothing, the third still
      // gets version 3.
      ++version;
      bool needs_cluster = true;
      types::ClusterInput input = resolved_input(change, c.origin, needs_cluster);
      input.checkin = types::CheckinReply{};
      input.checkin->key = types::EntityKey{c.term, record.subterm, version};
      if (!needs_cluster) {
        types::WalData one;
        one.subterm = record.subterm;
        one.data.push_back(*input.entity);
        one.state = record.state;
        one.prev = record.prev;
        held.push_back(ApplyNotice{ApplyNotice::Unapplied{std::move(one)}});
        continue;
      }
      if (in_already || prepare) {
        if (in_already)
          held.push_back(ApplyNotice{ApplyNotice::Applied{std::move(input)}});
        else
          held.push_back(ApplyNotice{ApplyNotice::Prepare{std::move(input)}});
        continue;
      }
      auto step = co_await run_waiting(db, *xid, *input.entity, s->a.lock_wait);
      if (step.kind == Database::Step::Error) {
        db.rollback(*xid);
        co_return fail("DB error: " + step.error);
      }
      const auto action = input.entity->action;
      // A replicated update or delete must find its row. Rolling back keeps the sub-term unmarked,
      // so it can be applied again later.
      if (step.rows == 0 && (action == types::Action::Update || action == types::Action::Delete)) {
        db.rollback(*xid);
        co_return fail(fmt::format("Row not found: change {} of public.{} matched no row, an earlier change is "
                                   "missing here",
                                   input.checkin->key->fmt(), input.entity->table->table));
      }
      total += step.rows;
      held.push_back(ApplyNotice{ApplyNotice::Applied{std::move(input)}});
    }
    if (xid) {
      if (in_already)
        db.rollback(*xid);
      else
        db.commit(*xid);
    }
    // Notices wait until the transaction has ended, so the receiver doesn't hear of a change that
    // is then rolled back. A closed pipe stops the notices but not the applying.
    for (auto& n : held) {
      if (!pipe_up) break;
      if (!co_await c.pipe.send(std::move(n))) pipe_up = false;
    }
    held.clear();
  }
  co_return total;
}

// The value of one of the server's status queries.
Result<std::string> status_value(Database& db, const std::string& sql) {
  // Collects the runs of digits in a text: "[12, 7]" gives 12 and 7. A number that ends the text
  // is added after the loop.
  auto ids_in = [](std::string_view text) {
    std::vector<uint64_t> ids;
    uint64_t v = 0;
    bool in = false;
    for (char ch : text) {
      if (ch >= '0' && ch <= '9') {
        v = v * 10 + static_cast<uint64_t>(ch - '0');
        in = true;
      } else if (in) {
        ids.push_back(v);
        v = 0;
        in = false;
      }
    }
    if (in) ids.push_back(v);
    return ids;
  };
  if (sql.find("pg_prepared_xacts") != std::string::npos) {
    std::string out;
    for (const auto& gid : db.prepared_names()) out += (out.empty() ? "" : " ") + gid;
    return out;
  }
  if (sql.find("unnest(array[") != std::string::npos) {
    const auto from = sql.find("array[");
    const auto to = sql.find(']', from);
    std::string out;
    // For array[5,6], with 5 committed and 6 unknown, the result is "5:committed;6:-".
    for (uint64_t id : ids_in(std::string_view(sql).substr(from, to - from)))
      out += fmt::format("{}{}:{}", out.empty() ? "" : ";", id, db.txid_status(id).value_or("-"));
    return out;
  }
  if (auto at = sql.find("txid_status(BIGINT '"); at != std::string::npos) {
    auto ids = ids_in(std::string_view(sql).substr(at));
    auto st = ids.empty() ? std::nullopt : db.txid_status(ids.front());
    // An unknown id gives "-" when the query has a coalesce and an empty text otherwise.
    const bool coalesce = sql.find("coalesce") != std::string::npos;
    return st.value_or(coalesce ? "-" : "");
  }
  if (sql.find("delete from") != std::string::npos) return std::string("0");  // marks are kept
  if (auto at = sql.find("where term = "); at != std::string::npos && sql.find("qz_applied") < at) {
    // The committed marks of one term among some sub-terms.
    const auto in = sql.find("subterm in (", at);
    if (in == std::string::npos) return fail("the model does not know the query: " + sql);
    // The term is read between the two phrases and the sub-terms from the second on. "where term =
    // 4 and subterm in (1,2,3)" with marks for 1 and 3 gives "1 3".
    const auto term = ids_in(std::string_view(sql).substr(at, in - at));
    std::string out;
    for (uint64_t s : ids_in(std::string_view(sql).substr(in)))
      if (!term.empty() && db.has_mark(term.front(), static_cast<uint32_t>(s)))
        out += fmt::format("{}{}", out.empty() ? "" : " ", s);
    return out;
  }
  return fail("the model does not know the query: " + sql);
}

awaitable<void> handle(std::shared_ptr<Side> s, DbCmd cmd) {
  if (auto* m = std::get_if<DbCmd::Modify>(&cmd.cmd)) {
    // The reply is taken out before the command's other parts are moved on. A failed send is
    // ignored: the requester may be gone, but the work is done.
    auto reply = std::move(m->reply);
    auto r = co_await modify(s, std::move(m->input), m->answer_by);
    (void)reply.send(std::move(r));
  } else if (auto* c = std::get_if<DbCmd::Complete>(&cmd.cmd)) {
    auto reply = std::move(c->reply);
    auto r = co_await complete(s, c->node, c->tx, c->key, c->commit);
    (void)reply.send(std::move(r));
  } else if (auto* a = std::get_if<DbCmd::Apply>(&cmd.cmd)) {
    auto reply = std::move(a->reply);
    auto r = co_await apply(s, *a);
    // Lets go of the pipe before the reply is sent, so the notices have ended by the time the
    // requester sees the result.
    a->pipe = Sender<ApplyNotice>{};
    (void)reply.send(std::move(r));
  } else if (auto* st = std::get_if<DbCmd::Status>(&cmd.cmd)) {
    auto v = status_value(*s->a.db, st->sql);
    // The value goes out before the reply, so whoever waits for the reply finds it there. On
    // failure only the reply is sent.
    if (v) {
      (void)st->value.send(std::move(*v));
      (void)st->reply.send(DbResult(1));
    } else {
      (void)st->reply.send(DbResult(std::unexpected(v.error())));
    }
  } else if (auto* q = std::get_if<DbCmd::Sql>(&cmd.cmd)) {
    (void)q->reply.send(DbResult(1));
  } else if (auto* n = std::get_if<DbCmd::CountRows>(&cmd.cmd)) {
    const Database::Step counted = s->a.db->count_committed(n->entity);
    if (counted.kind == Database::Step::Done)
      (void)n->reply.send(DbResult(counted.rows));
    else
      (void)n->reply.send(fail("DB error: " + counted.error, types::rpc::code::failed_precondition));
  }
}

// One coroutine for each command, so a change that waits for a lock does not hold up the commit
// that would release it. Commands may therefore finish in another order than they came.
awaitable<void> side_loop(std::shared_ptr<Side> s, Receiver<DbCmd> commands) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    std::optional<DbCmd> cmd = co_await commands.recv();
    // The channel is closed. Commands already started run on and keep Side alive.
    if (!cmd) co_return;
    spawn(ex, handle(s, std::move(*cmd)));
  }
}

}  // namespace

void spawn_db_side(asio::any_io_executor ex, Receiver<DbCmd> commands, DbSideArgs args) {
  auto s = std::make_shared<Side>();
  s->a = std::move(args);
  // The instance is mixed in so that instances given the same seed draw different delays, while
  // the same pair starts the same sequence again.
  s->rng.seed(s->a.seed * 2654435761u + s->a.instance);
  spawn(ex, side_loop(std::move(s), std::move(commands)));
}

}  // namespace qz::rmc::model
