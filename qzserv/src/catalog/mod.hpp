#pragma once
// The server's in-memory catalogue of the node's database: each table's
// constraints and its sequence-owning columns, used to check incoming row
// changes.
//
// CATALOG is filled by load_catalog during the configuration load (all
// tables), and afterwards one table at a time, on the first change of a
// table it does not know yet (load_table_constraints, then
// store_table_constraints: the table's constraints and its sequence columns
// together, so tables created after start-up are covered too). Nothing is
// removed or refreshed while the server runs.
//
// Oids are this node's own: a change from a peer carries the origin's table
// oid, which names another table here or none (nodes create their tables in
// their own order). Such a change finds its table by schema and name
// (local_table_oid) before it consults the catalogue.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "catalog/constraint.hpp"
#include "catalog/sequence.hpp"
#include "common/error.hpp"
#include "globals.hpp"
#include "pg/connection.hpp"

namespace qz::serv::catalog {

struct Catalog {
  // Table oid -> its constraints in the database's order; an empty list means
  // the table was loaded and has none.
  std::map<std::uint32_t, std::vector<Constraint>> constraints;
  // Table oid -> column number -> the column's sequence.
  std::map<std::uint32_t, std::map<std::uint32_t, SequenceColumn>> sequences;
  // Schema and table name -> the table's oid on this node, for the tables
  // that changes from peers named so far.
  std::map<QualifiedName, std::uint32_t> oids;
};

// The process-wide catalogue (see globals.hpp for the Guarded rules). It is
// never held together with another global's lock.
Guarded<Catalog>& CATALOG();

// Time limit of each catalogue query made while changes are resolved (one
// table at a time). The whole-catalogue load at start-up is given its limit
// by the caller: the server's start-up budget.
inline constexpr std::chrono::seconds kCatalogQueryLimit{2};

// Loads every table's constraints and sequence columns on `client`:
// constraints replace CATALOG's whole constraint map; then, under the write
// lock, the sequence query runs and its columns are merged in. Fails with the
// database's (or a row decoder's) text; a failed constraint query leaves
// CATALOG untouched, a failed sequence query leaves the new constraints and
// the old sequences.
// Each of the two queries within `limit`.
boost::asio::awaitable<Result<void>> load_catalog(pg::Connection& client,
                                                  std::chrono::milliseconds limit = kCatalogQueryLimit);

// Puts each column under its table and column number, replacing what was
// there; entries not mentioned stay.
void merge_sequences(Catalog& catalog, std::vector<SequenceColumn> columns);

// What the catalogue knows of one table.
struct TableCatalog {
  std::vector<Constraint> constraints;
  std::vector<SequenceColumn> sequences;
};

// Loads one table's constraints and sequence columns on a pooled connection.
// Failures: "err-catalog-db-connection" (no connection) or
// "err-catalog-sql-failed" (a query or a row failed), each with `error`.
boost::asio::awaitable<Result<TableCatalog>> load_table_constraints(std::uint32_t table_oid);

// Stores a loaded table into CATALOG, replacing its constraints and its
// sequence columns.
boost::asio::awaitable<void> store_table_constraints(std::uint32_t table_oid, TableCatalog table);

// The oid of this node's ordinary or partitioned table `table` (schema and
// name as they are, unquoted): from CATALOG when asked before, else by one
// query on a pooled connection, kept in CATALOG when found. Nothing when the
// database has no such table (not kept: it may be created later). Failures
// as load_table_constraints.
boost::asio::awaitable<Result<std::optional<std::uint32_t>>> local_table_oid(const QualifiedName& table);

// Under the read lock: the table's constraints, or nothing when not loaded.
boost::asio::awaitable<std::optional<std::vector<Constraint>>> table_constraints(std::uint32_t table_oid);
// Under the read lock: the table's sequence columns, or nothing.
boost::asio::awaitable<std::optional<std::map<std::uint32_t, SequenceColumn>>> table_sequences(std::uint32_t table_oid);

}  // namespace qz::serv::catalog
