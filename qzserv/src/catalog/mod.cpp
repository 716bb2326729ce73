/*
 * Moves catalogue rows from the database into the shared CATALOG and answers lookups from it. The
 * whole load writes CATALOG itself; the one-table load only returns its result, which
 * store_table_constraints then puts in place, so those queries run without the lock. Lookups hand
 * out copies made under the read lock, and callers keep nothing that points into the shared maps.
 */
#include "catalog/mod.hpp"

#include <utility>

#include "i18n.hpp"

namespace qz::serv::catalog {
namespace {

// T needs a static from_row that takes a RowReader and returns a Result. One unreadable row fails
// the whole result, and the rows decoded before it are dropped.
template <class T>
Result<std::vector<T>> read_rows(const pg::QueryResult& result) {
  std::vector<T> out;
  out.reserve(static_cast<std::size_t>(result.rows()));
  for (int r = 0; r < result.rows(); ++r) {
    auto item = T::from_row(pg::RowReader(result, r));
    if (!item) return std::unexpected(item.error());
    out.push_back(std::move(*item));
  }
  return out;
}

// The oid of the ordinary or partitioned table named $2 in schema $1.
constexpr const char* kTableOidSql = R"(
SELECT c.oid
FROM pg_catalog.pg_class c
     JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace
WHERE n.nspname = $1 AND c.relname = $2 AND c.relkind IN ('r', 'p')
)";

std::unexpected<Error> sql_failed(const Error& e) {
  return fail(lookup_args("err-catalog-sql-failed", {{"error", e.text}}));
}

}  // namespace

Guarded<Catalog>& CATALOG() {
  // Allocated once and never deleted, so threads still running at process exit cannot find it
  // destroyed.
  static auto* g = new Guarded<Catalog>{};
  return *g;
}

void merge_sequences(Catalog& catalog, std::vector<SequenceColumn> columns) {
  // A column that owns two sequences comes as two rows with the same table and number; the later
  // row replaces the earlier.
  for (auto& column : columns) {
    auto& table = catalog.sequences[column.table_oid];
    const auto attnum = column.attnum;
    table.insert_or_assign(attnum, std::move(column));
  }
}

boost::asio::awaitable<Result<void>> load_catalog(pg::Connection& client, std::chrono::milliseconds query_limit) {
  const pg::QueryOptions limit{.timeout = query_limit};
  auto rows = co_await client.query(kAllConstraintsSql, {}, limit);
  if (!rows) co_return std::unexpected(rows.error());
  auto constraints = read_rows<Constraint>(*rows);
  if (!constraints) co_return std::unexpected(constraints.error());
  std::map<std::uint32_t, std::vector<Constraint>> by_table;
  // Only tables with at least one constraint get an entry, so a table without any still counts as
  // not loaded after this. Constraints of domains have conrelid 0 and gather under that key, which
  // is no table's oid.
  for (auto& c : *constraints) {
    const auto table = c.conrelid;
    by_table[table].push_back(std::move(c));
  }

  auto& catalog = CATALOG();
  // Held to the end, across the sequence query, so no lookup runs between the constraint swap and
  // the sequence merge; lookups wait as long as that query takes.
  auto guard = co_await catalog.lock.write();
  catalog.value.constraints = std::move(by_table);
  auto seq_rows = co_await client.query(kAllSequencesSql, {}, limit);
  if (!seq_rows) co_return std::unexpected(seq_rows.error());
  auto columns = read_rows<SequenceColumn>(*seq_rows);
  if (!columns) co_return std::unexpected(columns.error());
  merge_sequences(catalog.value, std::move(*columns));
  co_return Result<void>{};
}

boost::asio::awaitable<Result<TableCatalog>> load_table_constraints(std::uint32_t table_oid) {
  auto conn = co_await pooled_connection();
  if (!conn) co_return fail(lookup_args("err-catalog-db-connection", {{"error", conn.error().text}}));
  // The limit applies to each query anew, so the two together may take up to four seconds, besides
  // the wait for a connection.
  const pg::QueryOptions limit{.timeout = kCatalogQueryLimit};
  TableCatalog table;
  {
    std::vector<pg::Param> params{pg::Param::oid(table_oid)};
    auto rows = co_await (*conn)->query(kTableConstraintsSql, std::move(params), limit);
    if (!rows) co_return sql_failed(rows.error());
    auto constraints = read_rows<Constraint>(*rows);
    if (!constraints) co_return sql_failed(constraints.error());
    table.constraints = std::move(*constraints);
  }
  {
    std::vector<pg::Param> params{pg::Param::oid(table_oid)};
    auto rows = co_await (*conn)->query(table_sequences_sql(), std::move(params), limit);
    if (!rows) co_return sql_failed(rows.error());
    auto columns = read_rows<SequenceColumn>(*rows);
    if (!columns) co_return sql_failed(columns.error());
    table.sequences = std::move(*columns);
  }
  co_return table;
}

boost::asio::awaitable<void> store_table_constraints(std::uint32_t table_oid, TableCatalog table) {
  auto& catalog = CATALOG();
  auto guard = co_await catalog.lock.write();
  // An empty list is stored too: it marks the table as loaded.
  catalog.value.constraints.insert_or_assign(table_oid, std::move(table.constraints));
  // The merge only adds or replaces columns. If columns 1 and 3 were stored and only 1 was loaded
  // now, 3 would stay without this erase.
  catalog.value.sequences.erase(table_oid);
  merge_sequences(catalog.value, std::move(table.sequences));
}

boost::asio::awaitable<Result<std::optional<std::uint32_t>>> local_table_oid(const QualifiedName& table) {
  auto& catalog = CATALOG();
  {
    // The read lock ends with this block, before the query and before the write lock is requested
    // below. Two callers may therefore both miss the same name and both query; the later one
    // overwrites the entry.
    auto guard = co_await catalog.lock.read();
    if (auto it = catalog.value.oids.find(table); it != catalog.value.oids.end()) co_return it->second;
  }
  auto conn = co_await pooled_connection();
  if (!conn) co_return fail(lookup_args("err-catalog-db-connection", {{"error", conn.error().text}}));
  const pg::QueryOptions limit{.timeout = kCatalogQueryLimit};
  std::vector<pg::Param> params{pg::Param::text(table.schema), pg::Param::text(table.name)};
  auto rows = co_await (*conn)->query(kTableOidSql, std::move(params), limit);
  if (!rows) co_return sql_failed(rows.error());
  if (rows->rows() == 0) co_return std::nullopt;
  auto oid = pg::RowReader(*rows, 0).oid("oid");
  if (!oid) co_return sql_failed(oid.error());
  auto guard = co_await catalog.lock.write();
  catalog.value.oids.insert_or_assign(table, *oid);
  co_return *oid;
}

boost::asio::awaitable<std::optional<std::vector<Constraint>>> table_constraints(std::uint32_t table_oid) {
  auto& catalog = CATALOG();
  auto guard = co_await catalog.lock.read();
  auto it = catalog.value.constraints.find(table_oid);
  if (it == catalog.value.constraints.end()) co_return std::nullopt;
  co_return it->second;
}

// Nothing does not prove that the table was never loaded: merge_sequences makes entries only for
// columns it is given, so a loaded table without sequence columns gives nothing as well.
boost::asio::awaitable<std::optional<std::map<std::uint32_t, SequenceColumn>>> table_sequences(std::uint32_t table_oid) {
  auto& catalog = CATALOG();
  auto guard = co_await catalog.lock.read();
  auto it = catalog.value.sequences.find(table_oid);
  if (it == catalog.value.sequences.end()) co_return std::nullopt;
  co_return it->second;
}

}  // namespace qz::serv::catalog
