/*
 * Builds the SQL texts around the table of applied marks and runs none of them. Each text derives
 * the table's name from the configuration table's name in the same way, so creating, granting,
 * inserting, looking up and pruning all address one table. Terms are written as signed 64-bit
 * numbers to suit the bigint column.
 */
#include "records/applied_marks.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "records/sql_quote.hpp"

namespace qz::rmc {

namespace {

std::string schema_of(std::string_view config_table) {
  // Splits at the last dot: "a.b.cfg" gives "a.b", and "cfg" gives "public".
  const auto dot = config_table.rfind('.');
  return dot == std::string_view::npos ? std::string("public") : std::string(config_table.substr(0, dot));
}

}  // namespace

std::string applied_marks_table(std::string_view config_table) {
  return sql_qualified_name(schema_of(config_table) + ".qz_applied");
}

std::string applied_marks_grant_sql(std::string_view config_table, std::string_view role) {
  const std::string grantee = sql_qualified_name(role);
  return "grant usage on schema " + sql_qualified_name(schema_of(config_table)) + " to " + grantee +
         "; grant insert on " + applied_marks_table(config_table) + " to " + grantee;
}

std::string applied_marks_create_sql(std::string_view config_table) {
  return "create table if not exists " + applied_marks_table(config_table) +
         " (term bigint not null, subterm bigint not null, primary key (term, subterm))";
}

std::vector<std::string> applied_mark_insert_statements(std::string_view config_table, uint64_t term,
                                                        uint32_t subterm, std::chrono::milliseconds lock_wait) {
  // PostgreSQL takes a lock_timeout of 0 as no limit, so a wait of 0 or less becomes 1 ms. This
  // statement must come before the insert it bounds, and the insert must stay at kMarkInsertAt.
  return {fmt::format("set local lock_timeout = {}", std::max<int64_t>(lock_wait.count(), 1)),
          fmt::format("insert into {} (term, subterm) values ({}, {})", applied_marks_table(config_table),
                      static_cast<int64_t>(term), subterm),
          "set local lock_timeout to default"};
}

std::string applied_marks_among_sql(std::string_view config_table, uint64_t term,
                                    const std::vector<uint32_t>& subterms) {
  // string_agg yields null over no rows, which coalesce turns into the empty text. Asked for 3, 5
  // and 9 with marks for 9 and 3, it returns "3 9". An empty list would produce "in ()", a syntax
  // error.
  return fmt::format(
      "select coalesce(string_agg(subterm::text, ' ' order by subterm), '') from {} where term = {} and subterm in "
      "({})",
      applied_marks_table(config_table), static_cast<int64_t>(term), fmt::join(subterms, ", "));
}

std::string applied_marks_prune_sql(std::string_view config_table, uint64_t term, uint32_t below, uint32_t limit) {
  const std::string table = applied_marks_table(config_table);
  // PostgreSQL's delete takes no limit, so the inner select picks the rows by ctid. With marks 1
  // to 10, `below` 8 and `limit` 5, the first run returns 5 and the next 2.
  return fmt::format(
      "with gone as (delete from {0} where ctid in (select ctid from {0} where term = {1} and subterm < {2} "
      "limit {3}) returning 1) select count(*) from gone",
      table, static_cast<int64_t>(term), below, limit);
}

}  // namespace qz::rmc
