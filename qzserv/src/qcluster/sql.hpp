#pragma once
// SQL texts of the database side. Replicated row changes are executed on a
// superuser connection on behalf of peers, so every piece of a change that
// ends up in SQL text is made safe here:
//   - identifiers (schema, table, column, role) are quoted as identifiers,
//     embedded double quotes doubled;
//   - texts (column values, the token, sequence names) are written as
//     escape-string literals E'...' with quotes and backslashes doubled,
//     which PostgreSQL reads the same whatever standard_conforming_strings
//     says;
//   - numbers are written by us, never copied from input text.
// Values are inlined as literals; the texts carry no statement parameters.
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

namespace qz::serv::qcluster {

// E'text' with ' and \ doubled.
std::string text_literal(std::string_view text);

// One column value as an SQL literal: integers in decimal; a double as the
// shortest positional decimal that reads back the same (never exponent
// notation), NaN and the infinities as 'NaN', 'Infinity', '-Infinity';
// true/false; a text as text_literal; "null" for a value holding nothing.
std::string value_literal(const types::VarType& value);

// A value as a literal for `column` (its `oid` the type's): value_literal,
// except for doubles whose bare literal would mean another value there: a
// float4 column's value as a float4 literal ('1.1'::float4, the float's
// shortest digits, so that it compares as a float4), and -0 as '-0'::float8
// (a bare -0 is the integer 0).
std::string column_literal(const types::ColumnRef& column, const types::VarType& value);

// The row statement of one change, a single statement:
//   insert (1)    insert into <table> (<key columns, then other new columns>)
//                 values (...); "default values" when there is no column
//   update (0)    update <table> set <every new value>
//                 where <key conditions> and <conditions on old non-key values>
//   delete (2)    delete from <table> where <key conditions>
//   truncate (3)  delete from <table> [where <key conditions>]
// A key value is the column's old value when the change has old data holding
// it, else its new value. A condition is `"col" = literal` (column_literal),
// `"col" is null`, or, for a text value of a built-in type without an
// equality of values (json, xml, the geometric types, and a few more, and
// their arrays), `"col"::text = E'text'`: the column's text form; for a
// text value of a type made in the database (composite, enum, domain: the
// column's type oid 16384 or above), `"col" = case when false then "col"
// else E'text' end`, a literal of the column's own type. A type without `=`
// that is not built in (a domain or composite over json, say) is refused by
// the database.
// Values of columns that the table's column list does not name are left out.
// Conditions and lists follow column-number order.
// Failures: no table; an action outside 0 to 3; an update without any new
// value; an update or delete without any condition (it would change or
// remove every row of the table). A truncate without key values removes
// every row, as truncate means.
Result<std::string> build_dml_statement(const types::DbInputEntity& entity);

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

// A DO block that draws the sequence's next value and, when it is below
// `val` (read as a signed 64-bit number), sets the sequence to `val`. The
// sequence name goes in as a literal cast to regclass, so it is parsed as a
// (possibly quoted, schema-qualified) name and never as SQL. The block
// always consumes one value of the sequence.
std::string sequence_catchup_sql(const types::SequenceValue& seq);

// The batch that opens every transaction applying replicated data:
//   BEGIN [TRANSACTION ISOLATION LEVEL <level>];
//   SET LOCAL SESSION AUTHORIZATION "<role>";   when the role is not empty
//   SET LOCAL qz.sync = '<term>_<subterm>';     when both are given and not 0
//   SET LOCAL qz.jwt = E'<token>';              when the token is not empty
// Isolation 1 read uncommitted, 2 repeatable read, 3 serializable, above 3
// read committed; 0 and below add no level. Every setting lasts only for the
// transaction, so nothing of it outlives COMMIT, ROLLBACK or PREPARE.
std::string transaction_preamble(const types::DbInputEntity& entity,
                                 std::optional<std::pair<std::uint64_t, std::uint32_t>> term_subterm);
// The same statements one by one, without their ";".
std::vector<std::string> transaction_preamble_statements(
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
std::vector<std::string> apply_preamble_statements(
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
