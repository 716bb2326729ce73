// The SQL texts of the database side: row statements, literals, the
// sequence catch-up block and the transaction preamble. What PostgreSQL makes
// of them is shown by the pg tests; here the exact texts and the refusals.
// Checks DB-1 and DB-2 (docs/design/database-side.md).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "qcluster/sql.hpp"

namespace qz::serv::qcluster {
namespace {

using types::VarType;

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

TEST(SqlBuilders, RowStatements) {
  struct Case {
    const char* what;
    types::DbInputEntity entity;
    std::string sql;
  };
  const Case cases[] = {
      {"insert: key columns first, quotes doubled",
       entity(1, {}, {{2, VarType::make_text("O'Neil")}, {1, VarType::make_int(5)}, {4, VarType::make_int(7)}}),
       R"(insert into "s"."t" ("id", "b", "name") values (5, 7, E'O''Neil'))"},
      {"insert without values", entity(1, {}, {}), R"(insert into "s"."t" default values)"},
      {"update: key then old non-key conditions; null set",
       entity(0, {{1, VarType::make_int(5)}, {3, VarType::make_bool(true)}},
              {{1, VarType::make_int(5)}, {3, VarType::make_bool(false)}, {2, VarType{}}}),
       R"(update "s"."t" set "id" = 5, "name" = null, "flag" = false where "id" = 5 and "flag" = true)"},
      {"update without key uses the old values",
       entity(0, {{2, VarType::make_text("a")}}, {{2, VarType::make_text("b")}}),
       R"(update "s"."t" set "name" = E'b' where "name" = E'a')"},
      {"delete: null key value", entity(2, {{1, VarType::make_int(1)}, {4, VarType{}}}, {}),
       R"(delete from "s"."t" where "id" = 1 and "b" is null)"},
      {"key from new data when old data lacks it", entity(2, {}, {{1, VarType::make_uint(9)}}),
       R"(delete from "s"."t" where "id" = 9)"},
      {"truncate without key removes every row", entity(3, {}, {}), R"(delete from "s"."t")"},
      {"values of unknown columns are left out",
       entity(1, {}, {{1, VarType::make_int(1)}, {99, VarType::make_text("x")}}),
       R"(insert into "s"."t" ("id") values (1))"},
  };
  for (const auto& c : cases) {
    auto sql = build_dml_statement(c.entity);
    ASSERT_TRUE(sql) << c.what << ": " << sql.error().text;
    EXPECT_EQ(*sql, c.sql) << c.what;
  }
}

// Values whose bare literal means another value, and types without an
// equality of values: the statement must still find the row and write the
// value exactly. Other types keep their plain texts (above).
TEST(SqlBuilders, TypedLiteralsAndTextComparisons) {
  types::TableRef t;
  t.oid = 1;
  t.schema = "s";
  t.table = "k";
  t.columns = {{.attnum = 1, .oid = 700, .name = "f4"},   {.attnum = 2, .oid = 701, .name = "f8"},
               {.attnum = 3, .oid = 114, .name = "j"},    {.attnum = 4, .oid = 142, .name = "x"},
               {.attnum = 5, .oid = 600, .name = "pt"},   {.attnum = 6, .oid = 199, .name = "ja"},
               {.attnum = 7, .oid = 3802, .name = "jb"},  {.attnum = 8, .oid = 16500, .name = "pair"}};
  auto update = [&](uint32_t attnum, VarType old_value, VarType new_value) {
    types::DbInputEntity e;
    e.table = t;
    e.action = 0;
    e.old_data = {{attnum, std::move(old_value)}};
    e.new_data = {{attnum, std::move(new_value)}};
    return e;
  };
  const double f11 = static_cast<double>(1.1f);
  const double nan = std::nan("");
  struct Case {
    const char* what;
    types::DbInputEntity entity;
    std::string sql;
  };
  const Case cases[] = {
      {"float4 compares and writes as float4", update(1, VarType::make_flt(f11), VarType::make_flt(-0.0)),
       R"(update "s"."k" set "f4" = '-0'::float4 where "f4" = '1.1'::float4)"},
      {"float4 special values", update(1, VarType::make_flt(nan), VarType::make_flt(0.1)),
       R"(update "s"."k" set "f4" = '0.1'::float4 where "f4" = 'NaN'::float4)"},
      {"float8 -0 keeps its sign", update(2, VarType::make_flt(0.5), VarType::make_flt(-0.0)),
       R"(update "s"."k" set "f8" = '-0'::float8 where "f8" = 0.5)"},
      {"json by its text", update(3, VarType::make_text("{\"a\": 1}"), VarType::make_text("null")),
       R"(update "s"."k" set "j" = E'null' where "j"::text = E'{"a": 1}')"},
      {"xml by its text", update(4, VarType::make_text("<a/>"), VarType::make_text("<b/>")),
       R"(update "s"."k" set "x" = E'<b/>' where "x"::text = E'<a/>')"},
      {"point by its text", update(5, VarType::make_text("(1,2)"), VarType{}),
       R"(update "s"."k" set "pt" = null where "pt"::text = E'(1,2)')"},
      {"json[] by its text", update(6, VarType::make_text("{1}"), VarType::make_text("{2}")),
       R"(update "s"."k" set "ja" = E'{2}' where "ja"::text = E'{1}')"},
      {"null json is null", update(3, VarType{}, VarType::make_text("1")),
       R"(update "s"."k" set "j" = E'1' where "j" is null)"},
      {"jsonb has its equality", update(7, VarType::make_text("{}"), VarType::make_text("[]")),
       R"(update "s"."k" set "jb" = E'[]' where "jb" = E'{}')"},
      {"a type of the database's own takes the column's type", update(8, VarType::make_text("(1,a)"), VarType{}),
       R"(update "s"."k" set "pair" = null where "pair" = case when false then "pair" else E'(1,a)' end)"},
  };
  for (const auto& c : cases) {
    auto sql = build_dml_statement(c.entity);
    ASSERT_TRUE(sql) << c.what << ": " << sql.error().text;
    EXPECT_EQ(*sql, c.sql) << c.what;
  }
}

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
    auto sql = build_dml_statement(c.entity);
    ASSERT_FALSE(sql) << c.what << ": " << *sql;
    EXPECT_EQ(sql.error().text, c.text) << c.what;
  }
  types::DbInputEntity no_table;
  EXPECT_FALSE(build_dml_statement(no_table));
}

TEST(SqlBuilders, NamesAndTextsAreQuoted) {
  types::DbInputEntity e = entity(2, {{1, VarType::make_text(R"(x' or 1=1 --\)")}}, {});
  e.table->schema = "My\"Schema";
  e.table->table = "select";
  e.table->columns[0].name = "Id\" = 1 or \"Id";
  auto sql = build_dml_statement(e);
  ASSERT_TRUE(sql) << sql.error().text;
  EXPECT_EQ(*sql, R"(delete from "My""Schema"."select" where "Id"" = 1 or ""Id" = E'x'' or 1=1 --\\')");
}

TEST(SqlBuilders, ValueLiterals) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    VarType value;
    std::string text;
  };
  const Case cases[] = {
      {VarType::make_int(-42), "-42"},
      {VarType::make_uint(18446744073709551615ull), "18446744073709551615"},
      {VarType::make_flt(0.1), "0.1"},
      {VarType::make_flt(2.0), "2"},
      {VarType::make_flt(-123.456), "-123.456"},
      {VarType::make_flt(0.00125), "0.00125"},
      {VarType::make_flt(0.0), "0"},
      {VarType::make_flt(1e300), "1" + std::string(300, '0')},
      {VarType::make_flt(std::nan("")), "'NaN'"},
      {VarType::make_flt(inf), "'Infinity'"},
      {VarType::make_flt(-inf), "'-Infinity'"},
      {VarType::make_bool(true), "true"},
      {VarType::make_text("a'b\\c"), R"(E'a''b\\c')"},
      {VarType{}, "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_literal(c.value), c.text);
}

TEST(SqlBuilders, SequenceCatchUp) {
  EXPECT_EQ(sequence_catchup_sql({.val = 42, .name = R"("public"."t_id_seq")"}),
            " do $qz$\ndeclare\n idd bigint;\nbegin\nselect nextval(E'\"public\".\"t_id_seq\"'::regclass) into idd;\n"
            "if idd < 42 THEN\n    select setval(E'\"public\".\"t_id_seq\"'::regclass, 42) into idd;\nEND IF;\nend $qz$;");
  // A value read as signed, a name that cannot end the dollar quoting.
  const std::string odd = sequence_catchup_sql({.val = static_cast<uint64_t>(-1), .name = "a$qz$b"});
  EXPECT_NE(odd.find("if idd < -1 THEN"), std::string::npos) << odd;
  EXPECT_EQ(odd.substr(0, 9), " do $qz0$") << odd;
  EXPECT_EQ(odd.substr(odd.size() - 6), "$qz0$;") << odd;
}

TEST(SqlBuilders, Preamble) {
  types::DbInputEntity e;
  EXPECT_EQ(transaction_preamble(e, std::nullopt), "BEGIN; \n");
  e.iso = 2;
  e.user_role = "App\"Role";
  e.jwt = "to'k\\en";
  EXPECT_EQ(transaction_preamble(e, std::pair{uint64_t{5}, uint32_t{3}}),
            "BEGIN TRANSACTION ISOLATION LEVEL repeatable read; \n"
            " SET LOCAL SESSION AUTHORIZATION \"App\"\"Role\"; \n"
            " SET LOCAL qz.sync = '5_3'; \n"
            " SET LOCAL qz.jwt = E'to''k\\\\en'; \n");
  types::DbInputEntity levels;
  levels.iso = 7;
  EXPECT_EQ(transaction_preamble(levels, std::pair{uint64_t{5}, uint32_t{0}}),
            "BEGIN TRANSACTION ISOLATION LEVEL read committed; \n");
  levels.iso = -1;
  EXPECT_EQ(transaction_preamble(levels, std::nullopt), "BEGIN; \n");
  EXPECT_EQ(prepared_tx_name({.term = 7, .subterm = 2, .version = 3}), "7_2_3");
}

}  // namespace
}  // namespace qz::serv::qcluster
