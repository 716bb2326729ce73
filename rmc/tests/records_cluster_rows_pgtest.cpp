// The settings statements run on a real PostgreSQL server: insert, update of
// the first row only, a term that never goes down, values that hold quotes
// and dollar signs, and the delete.

#include <string>

#include <gtest/gtest.h>

#include "pg_harness/pg_harness.hpp"
#include "records/cluster_rows.hpp"

namespace qz::rmc {
namespace {

TEST(ClusterRowsPgTest, StatementsOnTheConfigurationTable) {
  auto pg = testing::PgInstance::start();
  ASSERT_TRUE(pg) << pg.error().text;
  auto& db = **pg;
  ASSERT_TRUE(db.exec("create table public.qz_config (id serial primary key, name varchar(80), "
                      "module char not null default ' ', value varchar(250) not null)"));
  ASSERT_TRUE(db.exec("insert into public.qz_config (name, module, value) values ('term', 'N', 'other module')"));
  const std::string t = "public.qz_config";
  auto run = [&](const std::string& sql) {
    auto r = db.exec(sql);
    EXPECT_TRUE(r) << (r ? "" : r.error().text) << "\n" << sql;
  };
  auto value = [&](const std::string& name) {
    auto v = db.scalar("select string_agg(value, '|' order by id) from public.qz_config where module = 'C' and name = '" +
                       name + "'");
    return v ? *v : std::string("<none>");
  };

  // First write inserts, later ones update the one row.
  run(setting_upsert_sql(t, "term", "7"));
  EXPECT_EQ(value("term"), "7");
  run(setting_upsert_sql(t, "term", "12"));
  EXPECT_EQ(value("term"), "12");
  // A lower term does not replace a higher stored one.
  run(setting_upsert_sql(t, "term", "9"));
  EXPECT_EQ(value("term"), "12");
  // Rows of other modules are never touched.
  EXPECT_EQ(db.scalar("select value from public.qz_config where module = 'N'").value_or("?"), "other module");

  // Quotes, backslashes, dollar quotes and placeholders are plain text.
  const std::string nasty = "x'; drop table public.qz_config; --$$ \\ _table_";
  run(setting_upsert_sql(t, "leader_uuid", nasty));
  EXPECT_EQ(value("leader_uuid"), nasty);
  run(setting_upsert_sql(t, "leader_uuid", "b"));
  EXPECT_EQ(value("leader_uuid"), "b");

  run(setting_upsert_sql(t, "single", "7"));
  EXPECT_EQ(value("single"), "7");
  run(setting_delete_sql(t, "single"));
  EXPECT_EQ(value("single"), "<none>");
  run(setting_delete_sql(t, "single"));  // nothing left to delete
  EXPECT_EQ(db.scalar("select count(*) from public.qz_config").value_or("?"), "3");
}

}  // namespace
}  // namespace qz::rmc
