/*
 * Turns rows of the constraint queries into Constraint values and tests a change's columns against
 * such values. Decoding is strict: the first column that cannot be read ends from_row with its
 * error, and no partly filled Constraint is returned. The test works only on the lists it is
 * handed, so it neither queries the database nor takes a lock.
 */
#include "catalog/constraint.hpp"

#include <algorithm>

#include "i18n.hpp"

namespace qz::serv::catalog {

Result<ConstraintType> constraint_type_from_sql(const pg::RowReader& row, std::string_view column) {
  auto col = row.index(column);
  if (!col) return std::unexpected(col.error());
  const auto& result = row.result();
  const std::string prefix = "column \"" + std::string(column) + "\": ";
  // The column's declared type is checked before its value, so a query that returns the kind as
  // text fails even where that text is a single letter.
  if (result.column_type(*col) != pg::kCharOid)
    return fail(prefix + "expected the type \"char\" (oid 18), got oid " + std::to_string(result.column_type(*col)));
  if (result.is_null(row.row(), *col)) return fail(prefix + "unexpected NULL");
  auto value = result.value(row.row(), *col);
  if (value.size() != 1) return fail(prefix + "a \"char\" value must be exactly one byte");
  switch (value[0]) {
    case 'c': return ConstraintType::Check;
    case 'f': return ConstraintType::ForeignKey;
    case 'p': return ConstraintType::PrimaryKey;
    case 't': return ConstraintType::Trigger;
    case 'u': return ConstraintType::Unique;
    case 'x': return ConstraintType::Exclusion;
    default: break;
  }
  return fail(lookup_args("unknown-type", {{"structName", std::string("ConstraintType")}, {"string", std::string(value)}}));
}

Result<Constraint> Constraint::from_row(const pg::RowReader& row) {
  Constraint c;
  auto oid = row.oid("oid");
  if (!oid) return std::unexpected(oid.error());
  auto name = row.text("conname");
  if (!name) return std::unexpected(name.error());
  auto ns = row.oid("connamespace");
  if (!ns) return std::unexpected(ns.error());
  auto type = constraint_type_from_sql(row, "contype");
  if (!type) return std::unexpected(type.error());
  auto rel = row.oid("conrelid");
  if (!rel) return std::unexpected(rel.error());
  auto frel = row.oid("confrelid");
  if (!frel) return std::unexpected(frel.error());
  auto key = row.int16_array("conkey");
  if (!key) return std::unexpected(key.error());
  c.oid = *oid;
  c.conname = std::move(*name);
  c.connamespace = *ns;
  c.contype = *type;
  c.conrelid = *rel;
  c.confrelid = *frel;
  c.conkey = std::move(*key);
  return c;
}

bool touches_key_constraint(const std::vector<Constraint>& constraints, const std::vector<std::int16_t>& changed_columns,
                            std::int32_t action) {
  if (action != 0 && action != 1) return false;
  for (const auto& c : constraints) {
    if (!c.conkey) continue;
    for (auto column : *c.conkey) {
      // The first covered column that changed settles a constraint. With changed columns {2, 3}, a
      // primary key on {2} is left by the break and a unique constraint on {3} then returns true;
      // if only column 2 changed, neither returns true.
      if (std::find(changed_columns.begin(), changed_columns.end(), column) == changed_columns.end()) continue;
      if (c.contype == ConstraintType::ForeignKey || c.contype == ConstraintType::Unique) return true;
      break;  // another kind: this constraint does not count
    }
  }
  return false;
}

}  // namespace qz::serv::catalog
