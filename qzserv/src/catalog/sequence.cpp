/*
 * Decodes rows of the sequence queries into SequenceColumn values, stopping at the first column
 * that fails, and derives the one-table query from the general one.
 */
#include "catalog/sequence.hpp"

namespace qz::serv::catalog {

// The condition is appended as text, so kAllSequencesSql has to end inside its WHERE clause; an
// ORDER BY there would break this query.
std::string table_sequences_sql() { return std::string(kAllSequencesSql) + "  AND d.refobjid = $1\n"; }

std::string QualifiedName::quoted() const { return pg::quote_ident(schema) + "." + pg::quote_ident(name); }

Result<SequenceColumn> SequenceColumn::from_row(const pg::RowReader& row) {
  SequenceColumn c;
  auto attnum = row.int64("attnum");
  if (!attnum) return std::unexpected(attnum.error());
  // Checked before narrowing, which would turn 65537 into 1. In the cast below 3 stays 3 and -1
  // becomes 4294967295.
  if (*attnum < INT16_MIN || *attnum > INT16_MAX) return fail("column \"attnum\": out of the 16-bit range");
  c.attnum = static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int16_t>(*attnum)));
  for (auto [field, column] : {std::pair{&c.sequence.schema, "sequence_schema"}, {&c.sequence.name, "sequence_name"},
                               {&c.table.schema, "table_schema"}, {&c.table.name, "table_name"},
                               {&c.column_name, "column_name"}}) {
    auto text = row.text(column);
    if (!text) return std::unexpected(text.error());
    *field = std::move(*text);
  }
  auto seq_oid = row.oid("sequence_oid");
  if (!seq_oid) return std::unexpected(seq_oid.error());
  auto table_oid = row.oid("table_oid");
  if (!table_oid) return std::unexpected(table_oid.error());
  c.sequence_oid = *seq_oid;
  c.table_oid = *table_oid;
  return c;
}

}  // namespace qz::serv::catalog
