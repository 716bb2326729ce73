#pragma once
// SQL statements of the database side. Replicated row changes are executed on
// a superuser connection on behalf of peers, so every piece of a change that
// reaches the database is made safe here:
//   - identifiers (schema, table, column, role) are quoted as identifiers,
//     embedded double quotes doubled;
//   - values (column values, the token, sequence names) are statement
//     parameters ($1, $2, ...): they travel apart from the statement text,
//     in text form, and the database never parses them as SQL, whatever
//     their bytes and whatever encoding the session meets;
//   - numbers of our own (term, sub-term, version) are written by us, never
//     copied from input text.
// Keeps DB-1 and DB-2 (docs/design/database-side.md).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "gen/base.hpp"
#include "gen/cluster.hpp"
#include "gen/db.hpp"
#include "pg/connection.hpp"

namespace qz::serv::qcluster {

// The text a parameter carries for `value` in `column` (its `oid` the
// type's), read by the database with the column's own input function:
// integers in decimal; a double as the shortest positional decimal that
// reads back the same (never exponent notation), -0 as "-0", NaN and the
// infinities as "NaN", "Infinity", "-Infinity"; for a float4 column a double
// that is a float4 as the float's own shortest digits (so that it reads as
// that float4); "true"/"false"; a text as it is; nothing (SQL null) for a
// value holding nothing.
std::optional<std::string> value_text(const types::ColumnRef& column, const types::VarType& value);

// The row statement of one change, a single statement whose values are its
// parameters (value_text, the type left to the database to take from the
// column, as for an untyped literal):
//   insert (1)    insert into <table> (<key columns, then other new columns>)
//                 values ($1, ...); "default values" when there is no column
//   update (0)    update <table> set <every new value>
//                 where <key conditions> and <conditions on old non-key values>
//   delete (2)    delete from <table> where <key conditions>
//   truncate (3)  delete from <table> [where <key conditions>]
// A key value is the column's old value when the change has old data holding
// it, else its new value. A condition is `"col" = $n`, `"col" is null`, or,
// for a text value of a built-in type without an equality of values (json,
// xml, the geometric types, and a few more, and their arrays),
// `"col"::text = $n`: the column's text form; for a text value of a type
// made in the database (composite, enum, domain: the column's type oid 16384
// or above), `"col" = case when false then "col" else $n end`, a value of the
// column's own type. A type without `=` that is not built in (a domain or
// composite over json, say) is refused by the database.
// Values of columns that the table's column list does not name are left out.
// Conditions and lists follow column-number order, parameters the order in
// which they appear in the text.
// Failures: no table; an action outside 0 to 3; an update without any new
// value; an update or delete without any condition (it would change or
// remove every row of the table). A truncate without key values removes
// every row, as truncate means.
Result<pg::Statement> build_dml_statement(const types::DbInputEntity& entity);

// The count of the rows that the row statement of `entity`, an update or
// delete, names: "select count(*) from <table> where <its conditions>",
// the conditions and parameters as build_dml_statement makes them.
// Failures: build_dml_statement's; any other action; no condition.
Result<pg::Statement> build_count_statement(const types::DbInputEntity& entity);

// Each reported update or delete is one row. When the row statement of
// `entity` changed `rows` rows and that is more than one (identical rows of a
// table without a primary key: the statement cannot name one of them), the
// refusal text: "Refused the update of "s"."t": it matched <n> rows where a
// change is of one row (identical rows of a table without a primary key)".
std::optional<std::string> more_than_one_row(const types::DbInputEntity& entity, std::uint64_t rows);

// The gRPC code a failed row statement is answered with, by the SQLSTATE of
// the database's error: 10 (aborted) for a conflict with another change,
// which a later try may pass (a transaction rollback, class 40; a constraint
// that another row violates, class 23; a lock not granted, 55P03; a
// statement cancelled by a time-out, 57014); 9 (failed precondition) for any
// other error of the database, which the same statement meets again (an
// operator the type lacks, a malformed value); nullopt without SQLSTATE (the
// database was not reached).
std::optional<int> statement_failure_code(std::string_view sqlstate);

// "schema"."table" (only "table" when the schema is empty).
std::string table_text(const types::TableRef& table);

// The statement that draws the sequence's next value and, when it is below
// `val` (read as a signed 64-bit number), sets the sequence to `val`. The
// sequence name is a parameter read as regclass, so it is parsed as a
// (possibly quoted, schema-qualified) name and never as SQL. It always
// consumes one value of the sequence.
pg::Statement sequence_catchup_statement(const types::SequenceValue& seq);

// The statements that open every transaction applying replicated data:
//   BEGIN [TRANSACTION ISOLATION LEVEL <level>]
//   SET LOCAL SESSION AUTHORIZATION "<role>"   when the role is not empty
//   SET LOCAL qz.sync = '<term>_<subterm>'     when both are given and not 0
//   select pg_catalog.set_config('qz.jwt', $1, true)
//                                              when the token is not empty
// Isolation 1 read uncommitted, 2 repeatable read, 3 serializable, above 3
// read committed; 0 and below add no level. Every setting lasts only for the
// transaction, so nothing of it outlives COMMIT, ROLLBACK or PREPARE.
std::vector<pg::Statement> transaction_preamble_statements(
    const types::DbInputEntity& entity, std::optional<std::pair<std::uint64_t, std::uint32_t>> term_subterm);

// Where a replicated transaction runs, and so how it takes on its change's
// role (docs/design/database-access.md, "The apply role").
enum class Seat {
  // The server's own connection, for a change of a superuser role or of no
  // role: SET LOCAL SESSION AUTHORIZATION.
  server,
  // A connection logged in as the apply role: SET LOCAL ROLE.
  apply_role,
};

// The preamble of a transaction that applies replicated changes on `seat`:
// transaction_preamble_statements with the role taken on as `seat` says.
std::vector<pg::Statement> apply_preamble_statements(
    const types::DbInputEntity& entity, std::optional<std::pair<std::uint64_t, std::uint32_t>> term_subterm,
    Seat seat);

// The statement that gives the transaction back to the connection's own
// role on `seat` (for the server's own rows), and the one that takes on
// `role` again.
std::string own_role_statement(Seat seat);
std::string change_role_statement(Seat seat, const std::string& role);

// The name of a prepared transaction: "<term>_<subterm>_<version>".
std::string prepared_tx_name(const types::EntityKey& key);

}  // namespace qz::serv::qcluster
