#pragma once
// The rows a change touches, by name: what the order rule (road/row_order.hpp),
// the check-in's KEY-1 check (road/invariants.hpp), the unconfirmed
// rollbacks (road/unconfirmed.hpp) and the road's memory
// (road/road_state.hpp) compare. A leaf: it includes no other road file.

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "gen/messages.hpp"

namespace qz::rmc {

// One row a change reads or leaves: its table ("db.schema.table") and its
// primary-key values as text. A table without a primary key, and a
// truncate, stand as the whole table (key "*"): their rows cannot be told
// apart by key.
struct RowName {
  std::string table;
  std::string key;
  auto operator<=>(const RowName&) const = default;
};
using RowSet = std::set<RowName>;

// The rows `change` reads or leaves: an update its old and new key, an
// insert its new key, a delete its old key.
RowSet change_rows(const types::DbInputEntity& change);
RowSet change_rows(const std::vector<types::DbInputEntity>& changes);

// Whether the two sets name a common row (the whole table meets every row
// of it).
bool rows_meet(const RowSet& a, const RowSet& b);

// Whether `change` is of a table without a primary key.
bool keyless(const types::DbInputEntity& change);

// Whether the order in which two changes of the same rows commit can show
// in the rows. An insert into a table without a key names no row (the
// whole table stands for it), and commutes with every change of that table
// but its truncate: rows without a key are told apart only by their
// values, so the table ends with the same rows either way.
bool order_shows(const types::DbInputEntity& a, const types::DbInputEntity& b);

// (term, sub-term) of a transaction.
using SubtermKey = std::pair<uint64_t, uint32_t>;

}  // namespace qz::rmc
