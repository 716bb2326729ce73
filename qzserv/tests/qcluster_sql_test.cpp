// The SQL statements of the database side: row statements and their
// parameters, value texts, the sequence catch-up and the transaction
// preamble. What PostgreSQL makes of them is shown by the pg tests; here the
// exact texts, the parameters and the refusals.
// Checks DB-1 and DB-2 (docs/design/database-side.md).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "qcluster/sql.hpp"

namespace qz::serv::qcluster {
namespace {

using types::VarType;
using Values = std::vector<std::optional<std::string>>;

// Keeps the order of the parameters, so element 0 is $1. An empty optional stands for SQL null. A
// wrong type is recorded as a failure but does not stop the collection.
Values values_of(const pg::Statement& statement) {
  Values out;
  for (const auto& p : statement.params) {
    EXPECT_EQ(p.type, 0u) << "the type is the column's, taken by the database";
    out.push_back(p.value);
  }
  return out;
}

// The two key columns are first and last on purpose: a builder that merely followed the table's
// order would put "b" after "name" and fail the first case of RowStatements.
types::TableRef orders() {
  types::TableRef t;
  t.oid = 1;
  t.schema = "s";
  t.table = "t";
  t.columns = {{.attnum = 1, .name = "id", .pk = true},
               {.attnum = 2, .name = "name"},
               {.attnum = 3, .name = "flag"},
               {.attnum = 4, .name = "b", .pk = true}};
  return t;
}

// The action is a plain number so that invalid ones can be passed too. In the cases below 0
// updates, 1 inserts, 2 deletes and 3 truncates. The maps are keyed by attnum, not by position.
types::DbInputEntity entity(int32_t action, std::map<uint32_t, VarType> old_data,
                            std::map<uint32_t, VarType> new_data) {
  types::DbInputEntity e;
  e.tx = 1;
  e.table = orders();
  e.action = action;
  e.old_data = std::move(old_data);
  e.new_data = std::move(new_data);
  return e;
}

// Placeholders are numbered once through the whole statement, so the order of the values must
// follow the text from left to right. Both are compared for each case, as a correct text with
// swapped values would write wrong rows.
TEST(SqlBuilders, RowStatements) {
  struct Case {
    const char* what;
    types::DbInputEntity entity;
    std::string sql;
    Values values;
  };
  // In the update with a null, the set list takes $1 to $3 (5, null, false) and the condition goes
  // on with $4 and $5 (5, true). A null to be set is a parameter without a value. A null in a
  // condition becomes "is null" and uses no parameter, since "= null" is never true in SQL.
  const Case cases[] = {
      {"insert: key columns first",
       entity(1, {}, {{2, VarType::make_text("O'Neil")}, {1, VarType::make_int(5)}, {4, VarType::make_int(7)}}),
       R"(insert into "s"."t" ("id", "b", "name") values ($1, $2, $3))", {"5", "7", "O'Neil"}},
      {"insert without values", entity(1, {}, {}), R"(insert into "s"."t" default values)", {}},
      {"update: key then old non-key conditions; null set",
       entity(0, {{1, VarType::make_int(5)}, {3, VarType::make_bool(true)}},
              {{1, VarType::make_int(5)}, {3, VarType::make_bool(false)}, {2, VarType{}}}),
       R"(update "s"."t" set "id" = $1, "name" = $2, "flag" = $3 where "id" = $4 and "flag" = $5)",
       {"5", std::nullopt, "false", "5", "true"}},
      {"update without key uses the old values",
       entity(0, {{2, VarType::make_text("a")}}, {{2, VarType::make_text("b")}}),
       R"(update "s"."t" set "name" = $1 where "name" = $2)", {"b", "a"}},
      {"delete: null key value", entity(2, {{1, VarType::make_int(1)}, {4, VarType{}}}, {}),
       R"(delete from "s"."t" where "id" = $1 and "b" is null)", {"1"}},
      {"key from new data when old data lacks it", entity(2, {}, {{1, VarType::make_uint(9)}}),
       R"(delete from "s"."t" where "id" = $1)", {"9"}},
      {"truncate by key", entity(3, {{1, VarType::make_int(2)}}, {}), R"(delete from "s"."t" where "id" = $1)",
       {"2"}},
      {"truncate without key removes every row", entity(3, {}, {}), R"(delete from "s"."t")", {}},
      {"values of unknown columns are left out",
       entity(1, {}, {{1, VarType::make_int(1)}, {99, VarType::make_text("x")}}),
       R"(insert into "s"."t" ("id") values ($1))", {"1"}},
  };
  for (const auto& c : cases) {
    auto statement = build_dml_statement(c.entity);
    ASSERT_TRUE(statement) << c.what << ": " << statement.error().text;
    EXPECT_EQ(statement->sql, c.sql) << c.what;
    EXPECT_EQ(values_of(*statement), c.values) << c.what;
  }
}

// The count of the rows a change names uses the row statement's own
// conditions and values, so it counts exactly the rows the statement would
// change at another node; a change no node could run is refused as there.
TEST(SqlBuilders, RowCounts) {
  struct Case {
    const char* what;
    types::DbInputEntity entity;
    std::string sql;  // empty: refused
    Values values;
  };
  // Without a set list the numbering starts at the conditions: the update that ends in $4 and $5
  // above has $1 and $2 here. An insert names no existing row, so there is nothing to count and it
  // is refused.
  const Case cases[] = {
      {"update: key then old non-key conditions",
       entity(0, {{1, VarType::make_int(5)}, {3, VarType::make_bool(true)}},
              {{1, VarType::make_int(5)}, {3, VarType::make_bool(false)}}),
       R"(select count(*) from "s"."t" where "id" = $1 and "flag" = $2)", {"5", "true"}},
      {"update without key: the old values", entity(0, {{2, VarType::make_text("a")}}, {{2, VarType::make_text("b")}}),
       R"(select count(*) from "s"."t" where "name" = $1)", {"a"}},
      {"delete: null key value", entity(2, {{1, VarType::make_int(1)}, {4, VarType{}}}, {}),
       R"(select count(*) from "s"."t" where "id" = $1 and "b" is null)", {"1"}},
      {"insert", entity(1, {}, {{1, VarType::make_int(1)}}), "", {}},
      {"update without new values", entity(0, {{2, VarType::make_text("a")}}, {}), "", {}},
      {"delete without key values", entity(2, {{2, VarType::make_text("a")}}, {}), "", {}},
  };
  for (const auto& c : cases) {
    auto statement = build_count_statement(c.entity);
    if (c.sql.empty()) {
      // The message is evaluated only if the expectation fails, that is, when a statement does
      // exist and can be read.
      EXPECT_FALSE(statement) << c.what << ": " << statement->sql;
      continue;
    }
    ASSERT_TRUE(statement) << c.what << ": " << statement.error().text;
    EXPECT_EQ(statement->sql, c.sql) << c.what;
    EXPECT_EQ(values_of(*statement), c.values) << c.what;
  }
}

// Types without an equality of values compare their text form; a type of
// the database's own takes the column's type from a CASE. Other types use
// `=` (above).
TEST(SqlBuilders, TextComparisons) {
  // No column is marked as key, so each condition comes from the old value of the one changed
  // column and shows how that type is compared.
  types::TableRef t;
  t.oid = 1;
  t.schema = "s";
  t.table = "k";
  // The oid of each column selects the form of its comparison; the column name plays no part in
  // it. 16500 lies above 16384, where PostgreSQL starts numbering objects created by users.
  t.columns = {{.attnum = 1, .oid = 700, .name = "f4"},   {.attnum = 3, .oid = 114, .name = "j"},
               {.attnum = 4, .oid = 142, .name = "x"},    {.attnum = 5, .oid = 600, .name = "pt"},
               {.attnum = 6, .oid = 199, .name = "ja"},   {.attnum = 7, .oid = 3802, .name = "jb"},
               {.attnum = 8, .oid = 16500, .name = "pair"}};
  auto update = [&](uint32_t attnum, VarType old_value, VarType new_value) {
    types::DbInputEntity e;
    e.table = t;
    e.action = 0;
    e.old_data = {{attnum, std::move(old_value)}};
    e.new_data = {{attnum, std::move(new_value)}};
    return e;
  };
  struct Case {
    const char* what;
    types::DbInputEntity entity;
    std::string sql;
    Values values;
  };
  // For the float4 case the old value is 1.1f widened to double; it must be written as "1.1", or
  // the server would compare with other digits than the column's. In the last case the CASE never
  // yields its first branch: that branch only gives the untyped $2 the type of "pair". A null old
  // value needs neither cast nor CASE and becomes "is null".
  const Case cases[] = {
      {"float4 by its value", update(1, VarType::make_flt(static_cast<double>(1.1f)), VarType::make_flt(-0.0)),
       R"(update "s"."k" set "f4" = $1 where "f4" = $2)", {"-0", "1.1"}},
      {"json by its text", update(3, VarType::make_text("{\"a\": 1}"), VarType::make_text("null")),
       R"(update "s"."k" set "j" = $1 where "j"::text = $2)", {"null", "{\"a\": 1}"}},
      {"xml by its text", update(4, VarType::make_text("<a/>"), VarType::make_text("<b/>")),
       R"(update "s"."k" set "x" = $1 where "x"::text = $2)", {"<b/>", "<a/>"}},
      {"point by its text", update(5, VarType::make_text("(1,2)"), VarType{}),
       R"(update "s"."k" set "pt" = $1 where "pt"::text = $2)", {std::nullopt, "(1,2)"}},
      {"json[] by its text", update(6, VarType::make_text("{1}"), VarType::make_text("{2}")),
       R"(update "s"."k" set "ja" = $1 where "ja"::text = $2)", {"{2}", "{1}"}},
      {"null json is null", update(3, VarType{}, VarType::make_text("1")),
       R"(update "s"."k" set "j" = $1 where "j" is null)", {"1"}},
      {"jsonb has its equality", update(7, VarType::make_text("{}"), VarType::make_text("[]")),
       R"(update "s"."k" set "jb" = $1 where "jb" = $2)", {"[]", "{}"}},
      {"a type of the database's own takes the column's type", update(8, VarType::make_text("(1,a)"), VarType{}),
       R"(update "s"."k" set "pair" = $1 where "pair" = case when false then "pair" else $2 end)",
       {std::nullopt, "(1,a)"}},
  };
  for (const auto& c : cases) {
    auto statement = build_dml_statement(c.entity);
    ASSERT_TRUE(statement) << c.what << ": " << statement.error().text;
    EXPECT_EQ(statement->sql, c.sql) << c.what;
    EXPECT_EQ(values_of(*statement), c.values) << c.what;
  }
}

// A missing condition must end in an error, not in a statement without a where clause. Old values
// of non-key columns are enough for an update but not for a delete. A truncate without key is the
// exception and may empty the table, as RowStatements shows.
TEST(SqlBuilders, RefusesStatementsWithoutCondition) {
  struct Case {
    const char* what;
    types::DbInputEntity entity;
    std::string text;
  };
  const Case cases[] = {
      {"update without key or old value", entity(0, {}, {{2, VarType::make_text("b")}}),
       "Refused an update of s.t without key or old values: it would change every row"},
      {"update without new value", entity(0, {{1, VarType::make_int(1)}}, {}),
       "Refused an update of s.t without new values"},
      {"delete without key", entity(2, {{2, VarType::make_text("a")}}, {}),
       "Refused a delete from s.t without key values: it would remove every row"},
      {"unknown action", entity(9, {}, {}), "An invalid 'action' field value: 9"},
  };
  for (const auto& c : cases) {
    auto statement = build_dml_statement(c.entity);
    // Must stop the test here: the next line reads the error, which exists only if the builder
    // refused.
    ASSERT_FALSE(statement) << c.what << ": " << statement->sql;
    EXPECT_EQ(statement.error().text, c.text) << c.what;
  }
  // An entity without a table is refused as well, before any name or column is needed.
  types::DbInputEntity no_table;
  EXPECT_FALSE(build_dml_statement(no_table));
}

// Names cannot be sent as parameters, so they go into the text in double quotes with inner quotes
// doubled: My"Schema becomes "My""Schema". Values never enter the text and must arrive byte for
// byte, with their quotes, backslash and multi-byte character unchanged.
TEST(SqlBuilders, NamesAreQuotedAndValuesAreParameters) {
  const std::string hostile = "x' or 1=1 --\\ \xe3\x82\xbd";  // ends in a character of several bytes
  types::DbInputEntity e = entity(2, {{1, VarType::make_text(hostile)}}, {});
  e.table->schema = "My\"Schema";
  e.table->table = "select";
  // Renaming the key column does not detach its value, because values find their column by attnum
  // 1.
  e.table->columns[0].name = "Id\" = 1 or \"Id";
  auto statement = build_dml_statement(e);
  ASSERT_TRUE(statement) << statement.error().text;
  EXPECT_EQ(statement->sql, R"(delete from "My""Schema"."select" where "Id"" = 1 or ""Id" = $1)");
  EXPECT_EQ(values_of(*statement), Values{hostile});
}

// The text must read back as the same value in the column. The column matters only for floats: the
// same double is written differently for float4 and for float8.
TEST(SqlBuilders, ValueTexts) {
  const double inf = std::numeric_limits<double>::infinity();
  const types::ColumnRef any{.attnum = 1, .oid = 701, .name = "c"};
  const types::ColumnRef float4{.attnum = 1, .oid = 700, .name = "c"};
  struct Case {
    // A reference is enough, as both columns are locals that outlive the cases.
    const types::ColumnRef& column;
    VarType value;
    std::optional<std::string> text;
  };
  // Doubles get the fewest digits that still identify them, without an exponent: 2.0 is "2" and
  // 1e300 is a 1 with 300 zeros. 1.1f widened is "1.100000023841858" as a double but "1.1" for
  // float4. The double 0.1 is not exactly a float4, so even there it keeps its double digits,
  // "0.1".
  const Case cases[] = {
      {any, VarType::make_int(-42), "-42"},
      {any, VarType::make_uint(18446744073709551615ull), "18446744073709551615"},
      {any, VarType::make_flt(0.1), "0.1"},
      {any, VarType::make_flt(2.0), "2"},
      {any, VarType::make_flt(-123.456), "-123.456"},
      {any, VarType::make_flt(0.00125), "0.00125"},
      {any, VarType::make_flt(0.0), "0"},
      {any, VarType::make_flt(-0.0), "-0"},
      {any, VarType::make_flt(1e300), "1" + std::string(300, '0')},
      {any, VarType::make_flt(static_cast<double>(1.1f)), "1.100000023841858"},
      {any, VarType::make_flt(std::nan("")), "NaN"},
      {any, VarType::make_flt(inf), "Infinity"},
      {any, VarType::make_flt(-inf), "-Infinity"},
      // A float4 column: a double that is a float4 in the float's digits.
      {float4, VarType::make_flt(static_cast<double>(1.1f)), "1.1"},
      {float4, VarType::make_flt(0.1), "0.1"},
      {float4, VarType::make_flt(-0.0), "-0"},
      {float4, VarType::make_flt(std::nan("")), "NaN"},
      {any, VarType::make_bool(true), "true"},
      {any, VarType::make_text("a'b\\c"), "a'b\\c"},
      {any, VarType{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(value_text(c.column, c.value), c.text) << c.column.oid;
}

// The sequence is moved forward only. If nextval gives 5 and the value is 42, setval makes the
// following number 43; if nextval gives 50, the CASE has no matching branch, yields null and
// leaves the sequence at 50. The name is a parameter, so quotes and dollar signs in it need no
// escaping.
TEST(SqlBuilders, SequenceCatchUp) {
  const auto statement = sequence_catchup_statement({.val = static_cast<uint64_t>(-1), .name = R"("public"."t$qz$'")"});
  EXPECT_EQ(statement.sql,
            "select case when pg_catalog.nextval($1::pg_catalog.regclass) < $2::pg_catalog.int8 "
            "then pg_catalog.setval($1::pg_catalog.regclass, $2::pg_catalog.int8) end");
  // The value read as signed.
  EXPECT_EQ(values_of(statement), (Values{R"("public"."t$qz$'")", "-1"}));
}

// The order of the statements is part of the contract: SET LOCAL and a local set_config last until
// the end of the transaction, so BEGIN has to come first.
TEST(SqlBuilders, Preamble) {
  auto texts = [](const std::vector<pg::Statement>& statements) {
    std::vector<std::string> out;
    for (const auto& s : statements) out.push_back(s.sql);
    return out;
  };
  // With nothing set on the entity and no transaction numbers, only the bare BEGIN remains.
  types::DbInputEntity e;
  EXPECT_EQ(texts(transaction_preamble_statements(e, std::nullopt)), std::vector<std::string>{"BEGIN"});
  e.iso = 2;
  e.user_role = "App\"Role";
  e.jwt = "to'k\\en";
  // The pair 5 and 3 becomes '5_3'. The role is an identifier and is quoted like a table name. The
  // token goes through set_config because SET accepts no parameters, and its final true limits the
  // setting to the transaction.
  const auto full = transaction_preamble_statements(e, std::pair{uint64_t{5}, uint32_t{3}});
  EXPECT_EQ(texts(full), (std::vector<std::string>{"BEGIN TRANSACTION ISOLATION LEVEL repeatable read",
                                                   "SET LOCAL SESSION AUTHORIZATION \"App\"\"Role\"",
                                                   "SET LOCAL qz.sync = '5_3'",
                                                   "select pg_catalog.set_config('qz.jwt', $1, true)"}));
  // The comparison above does not stop the test when it fails, so the size is asserted before
  // element 3 is read.
  ASSERT_EQ(full.size(), 4u);
  EXPECT_EQ(values_of(full[3]), Values{"to'k\\en"});
  types::DbInputEntity levels;
  // The level 7 falls back to read committed, while -1 further down names no level at all. The
  // second number of the pair is 0 here, and then no qz.sync statement is made.
  levels.iso = 7;
  EXPECT_EQ(texts(transaction_preamble_statements(levels, std::pair{uint64_t{5}, uint32_t{0}})),
            std::vector<std::string>{"BEGIN TRANSACTION ISOLATION LEVEL read committed"});
  levels.iso = -1;
  EXPECT_EQ(texts(transaction_preamble_statements(levels, std::nullopt)), std::vector<std::string>{"BEGIN"});
  // The parts are joined as term, subterm, version, so each prepared transaction is named by all
  // three numbers.
  EXPECT_EQ(prepared_tx_name({.term = 7, .subterm = 2, .version = 3}), "7_2_3");
}

}  // namespace
}  // namespace qz::serv::qcluster
