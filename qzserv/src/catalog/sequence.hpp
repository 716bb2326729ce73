#pragma once
// Table columns that own a sequence: serial columns (dependency kind "a") and
// identity columns (kind "i") of ordinary tables (relkind "r").
//
// Names read from the catalogue are kept as names (schema and relation apart,
// unquoted); SQL that uses them quotes them with QualifiedName::quoted().

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "pg/connection.hpp"

namespace qz::serv::catalog {

struct QualifiedName {
  std::string schema;
  std::string name;

  // "schema"."name", safe to put into SQL text.
  std::string quoted() const;
  // schema.name, for logs and messages.
  std::string text() const { return schema + "." + name; }

  friend bool operator==(const QualifiedName&, const QualifiedName&) = default;
  friend auto operator<=>(const QualifiedName&, const QualifiedName&) = default;
};

struct SequenceColumn {
  QualifiedName sequence;
  std::uint32_t sequence_oid = 0;
  QualifiedName table;
  std::uint32_t table_oid = 0;
  std::uint32_t attnum = 0;  // the column number, its 16-bit sign extended
  std::string column_name;

  // Reads one row of the sequence queries (columns by name).
  static Result<SequenceColumn> from_row(const pg::RowReader& row);

  friend bool operator==(const SequenceColumn&, const SequenceColumn&) = default;
};

// Every sequence-owning column of every ordinary table.
inline constexpr std::string_view kAllSequencesSql = R"(
SELECT sn.nspname AS sequence_schema, s.relname AS sequence_name, s.oid AS sequence_oid,
       tn.nspname AS table_schema, t.relname AS table_name, t.oid AS table_oid,
       a.attnum, a.attname AS column_name
FROM pg_catalog.pg_depend d
     JOIN pg_catalog.pg_class s ON s.oid = d.objid AND s.relkind = 'S'
     JOIN pg_catalog.pg_namespace sn ON sn.oid = s.relnamespace
     JOIN pg_catalog.pg_class t ON t.oid = d.refobjid AND t.relkind = 'r'
     JOIN pg_catalog.pg_namespace tn ON tn.oid = t.relnamespace
     JOIN pg_catalog.pg_attribute a ON a.attrelid = d.refobjid AND a.attnum = d.refobjsubid
WHERE d.classid = 'pg_catalog.pg_class'::regclass
  AND d.refclassid = 'pg_catalog.pg_class'::regclass
  AND d.deptype IN ('a', 'i')
)";
// The same for the table whose oid is $1.
std::string table_sequences_sql();

}  // namespace qz::serv::catalog
