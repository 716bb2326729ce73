#pragma once
// Table constraints as pg_catalog.pg_constraint stores them, and the test
// whether a row change touches a unique or foreign key.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "pg/connection.hpp"

namespace qz::serv::catalog {

// The kind of a constraint: the letter of pg_constraint.contype.
enum class ConstraintType : char {
  Check = 'c',
  ForeignKey = 'f',
  PrimaryKey = 'p',
  Trigger = 't',
  Unique = 'u',
  Exclusion = 'x',
};

// Decodes column `column` of `row` as a ConstraintType. The column must be of
// PostgreSQL's one-byte type "char", not NULL, exactly one byte, and one of
// the six letters; an unknown letter gives the catalogue text "unknown-type"
// (structName "ConstraintType", string the letter). Other failures name the
// column and the reason.
Result<ConstraintType> constraint_type_from_sql(const pg::RowReader& row, std::string_view column);

struct Constraint {
  std::uint32_t oid = 0;
  std::string conname;
  std::uint32_t connamespace = 0;
  ConstraintType contype = ConstraintType::Check;
  std::uint32_t conrelid = 0;   // the table
  std::uint32_t confrelid = 0;  // the referenced table of a foreign key, else 0
  std::optional<std::vector<std::int16_t>> conkey;  // covered columns; absent for NULL

  // Reads one row of the constraint queries (columns by name).
  static Result<Constraint> from_row(const pg::RowReader& row);

  friend bool operator==(const Constraint&, const Constraint&) = default;
};

// All constraints; the same for one table with the table's oid as $1.
inline constexpr std::string_view kAllConstraintsSql =
    "SELECT oid, conname, connamespace, contype, conrelid, confrelid, conkey FROM pg_catalog.pg_constraint";
inline constexpr std::string_view kTableConstraintsSql =
    "SELECT oid, conname, connamespace, contype, conrelid, confrelid, conkey FROM pg_catalog.pg_constraint "
    "WHERE conrelid = $1";

// True when `action` is an update (0) or insert (1) and one of
// `changed_columns` is covered by a unique or foreign-key constraint. A
// column covered only by another kind (a primary key alone, a check, ...)
// does not count, nor does a constraint without column list.
bool touches_key_constraint(const std::vector<Constraint>& constraints, const std::vector<std::int16_t>& changed_columns,
                            std::int32_t action);

}  // namespace qz::serv::catalog
