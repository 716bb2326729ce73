/*
 * Turns changes into sets of row names and compares those sets. The name sets built by change_rows
 * feed rows_meet, where the key "*" stands for a whole table, and order_shows combines the two
 * before it lets inserts into keyless tables pass. Nothing here keeps state or takes a lock, so
 * the calls may come in any order.
 */
#include "road/rows.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace qz::rmc {

namespace {

std::string table_name(const types::TableRef& t) { return fmt::format("{}.{}.{}", t.db, t.schema, t.table); }

}  // namespace

RowSet change_rows(const types::DbInputEntity& change) {
  RowSet out;
  if (!change.table) return out;
  const std::string table = table_name(*change.table);
  const auto action = types::Action::from_i32(change.action);
  std::vector<const types::ColumnRef*> keys;
  for (const auto& c : change.table->columns)
    if (c.pk) keys.push_back(&c);
  if (keys.empty() || (action && *action == types::Action::Truncate)) {
    out.insert(RowName{table, "*"});
    return out;
  }
  // By name: the nodes may number a table's columns differently.
  std::sort(keys.begin(), keys.end(), [](const auto* a, const auto* b) { return a->name < b->name; });
  // An action code that does not decode counts as both reading and leaving rows, so the set names
  // too many rows rather than too few.
  const bool reads_old = !action || *action != types::Action::Insert;
  const bool leaves_new = !action || *action != types::Action::Delete;
  for (const auto* data : {reads_old ? &change.old_data : nullptr, leaves_new ? &change.new_data : nullptr}) {
    if (!data || data->empty()) continue;
    std::string key;
    bool whole = true;
    for (const auto* c : keys) {
      auto it = data->find(c->attnum);
      if (it == data->end() || !it->second.value) {
        whole = false;
        break;
      }
      // Key columns b and a give "a=index:text;b=index:text;". The index of the value's type keeps
      // values of different types apart even when their text agrees.
      key += fmt::format("{}={}:{};", c->name, it->second.value->index(), it->second.to_text());
    }
    // A key that cannot be read names no row in particular: the table.
    out.insert(RowName{table, whole ? std::move(key) : std::string("*")});
  }
  return out;
}

RowSet change_rows(const std::vector<types::DbInputEntity>& changes) {
  RowSet out;
  for (const auto& c : changes) {
    auto rows = change_rows(c);
    out.insert(rows.begin(), rows.end());
  }
  return out;
}

bool rows_meet(const RowSet& a, const RowSet& b) {
  std::set<std::string> whole_a, whole_b;
  for (const auto& r : a)
    if (r.key == "*") whole_a.insert(r.table);
  for (const auto& r : b)
    if (r.key == "*") whole_b.insert(r.table);
  // The exact match covers equal keys and "*" on both sides; the whole-table sets cover "*" on one
  // side only. With {t, "*"} in a and one keyed row of t in b, this loop finds nothing and the
  // next one returns true.
  for (const auto& r : a)
    if (b.contains(r) || whole_b.contains(r.table)) return true;
  for (const auto& r : b)
    if (whole_a.contains(r.table)) return true;
  return false;
}

namespace {

bool is_action(const types::DbInputEntity& change, types::Action a) {
  const auto action = types::Action::from_i32(change.action);
  return action && *action == a;
}

}  // namespace

bool keyless(const types::DbInputEntity& change) {
  return change.table &&
         std::none_of(change.table->columns.begin(), change.table->columns.end(), [](const auto& c) { return c.pk; });
}

bool order_shows(const types::DbInputEntity& a, const types::DbInputEntity& b) {
  if (!rows_meet(change_rows(a), change_rows(b))) return false;
  const auto loose_insert = [](const types::DbInputEntity& c) {
    return keyless(c) && is_action(c, types::Action::Insert);
  };
  const auto truncate = [](const types::DbInputEntity& c) { return is_action(c, types::Action::Truncate); };
  // Two keyless inserts into one table meet through "*" yet end here with false; an insert against
  // a truncate passes both tests and gives true.
  if (loose_insert(a) && !truncate(b)) return false;
  if (loose_insert(b) && !truncate(a)) return false;
  return true;
}

}  // namespace qz::rmc
