// The cluster settings rows: quoting of the table name and the values, the
// order in which one node's writes reach the database side, and the row
// "term" that never goes down.
// Checks EL-6 (docs/design/elections.md).

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/spawn.hpp"
#include "records/cluster_rows.hpp"
#include "records/sql_quote.hpp"
#include "support/async_run.hpp"
#include "support/fake_db.hpp"
#include "support/sm_fixture.hpp"

namespace qz::rmc {
namespace {

using boost::asio::awaitable;
using test::run_async;
using test::SmFixture;

TEST(SqlQuoteTest, Table) {
  struct Case {
    std::string in;
    std::string literal;
    std::string qualified;
  };
  const Case cases[] = {
      {"public.qz_config", "E'public.qz_config'", R"("public"."qz_config")"},
      {"Public.QZ_Config", "E'Public.QZ_Config'", R"("public"."qz_config")"},
      {"qz_config", "E'qz_config'", R"("qz_config")"},
      {R"("My Schema"."T")", R"(E'"My Schema"."T"')", R"("My Schema"."T")"},
      {"x'; drop table t; --", "E'x''; drop table t; --'", R"("x'; drop table t; --")"},
      {R"(a\'b)", R"(E'a\\''b')", R"("a\'b")"},
      {R"(s.t"x)", R"(E's.t"x')", R"("s"."t""x")"},
      {"", "E''", R"("")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sql_text_literal(c.in), c.literal) << c.in;
    EXPECT_EQ(sql_qualified_name(c.in), c.qualified) << c.in;
  }
}

TEST(ClusterRowsTest, StatementTexts) {
  EXPECT_EQ(setting_upsert_sql("public.qz_config", "leader_uuid", "x'_table_$$"),
            "with found as (select id from \"public\".\"qz_config\" where name::text = E'leader_uuid'::text and "
            "module::text = 'C'::text order by id limit 1),\n"
            "upd as (update \"public\".\"qz_config\" set value = E'x''_table_$$' where id in (select id from found) "
            "returning id)\n"
            "insert into \"public\".\"qz_config\" (name, module, value) select E'leader_uuid', 'C', E'x''_table_$$' "
            "where not exists (select 1 from found);\n");
  // The term row updates only a smaller (or non-numeric) stored value.
  const std::string term = setting_upsert_sql("public.qz_config", "term", "42");
  EXPECT_NE(term.find("where id in (select id from found) and case when value::text ~ '^[0-9]{1,19}$'::text then "
                      "value::numeric < 42 else true end returning id"),
            std::string::npos)
      << term;
  EXPECT_EQ(setting_delete_sql("public.qz_config", "single"),
            "\ndelete from \"public\".\"qz_config\" where module::text = 'C'::text and name::text = E'single'::text;\n");
}

TEST(ClusterRowsTest, WritesArriveInOrderAndTermNeverGoesDown) {
  SmFixture f;
  test::FakeDb db(f.h);
  run_async([&]() -> awaitable<void> {
    {
      auto cfg = co_await f.h.cfg->write();
      cfg->cfg_table = "public.qz_config";
    }
    co_await save_cluster_setting(f.h, "term", "7");
    co_await save_cluster_setting(f.h, "leader_uuid", "a");
    co_await save_cluster_setting(f.h, "term", "6");  // below 7: dropped
    co_await save_cluster_setting(f.h, "term", "8");
    co_await delete_cluster_setting(f.h, "single");
    co_await save_cluster_setting(f.h, "leader_uuid", "b");
    auto sql = co_await db.take(5);
    EXPECT_EQ(sql.size(), 5u);
    sql.resize(5);
    auto has = [&](std::size_t i, const std::string& part) { return sql[i].find(part) != std::string::npos; };
    EXPECT_TRUE(has(0, "E'7'"));
    EXPECT_TRUE(has(1, "E'a'"));
    EXPECT_TRUE(has(2, "E'8'"));
    EXPECT_TRUE(has(3, "delete from"));
    EXPECT_TRUE(has(4, "E'b'"));
    EXPECT_TRUE(co_await db.idle());
  });
}

// Two term changes saved side by side: the leader row never names an older
// term's leader than the term row. Each term's two rows arrive together;
// the older term's pair is dropped once a newer term is queued.
TEST(ClusterRowsTest, TermAndLeaderTravelAsOneUnit) {
  SmFixture f;
  test::FakeDb db(f.h);
  run_async([&]() -> awaitable<void> {
    {
      auto cfg = co_await f.h.cfg->write();
      cfg->cfg_table = "public.qz_config";
    }
    // The older change reads the configuration while the newer one is
    // queued: held on the cfg lock, it queues after the newer one.
    std::optional<WriteLocked<SmCfg>> cfg_held = co_await f.h.cfg->write();
    bool older_done = false;
    qz::spawn(co_await boost::asio::this_coro::executor, [&]() -> awaitable<void> {
      co_await save_term_and_leader(f.h, 7, "a");
      older_done = true;
    }());
    co_await test::yield();
    cfg_held.reset();
    co_await save_term_and_leader(f.h, 8, "b");
    for (int i = 0; i < 100 && !older_done; ++i) co_await test::yield();
    EXPECT_TRUE(older_done);
    co_await save_term_and_leader(f.h, 8, "b");  // the same again: kept
    auto sql = co_await db.take(4);
    EXPECT_EQ(sql.size(), 4u);
    sql.resize(4);
    auto has = [&](std::size_t i, const std::string& part) { return sql[i].find(part) != std::string::npos; };
    EXPECT_TRUE(has(0, "E'8'"));
    EXPECT_TRUE(has(1, "E'b'"));
    EXPECT_TRUE(has(2, "E'8'"));
    EXPECT_TRUE(has(3, "E'b'"));
    EXPECT_TRUE(co_await db.idle());
  });
  // A leader row applies only while no higher term is stored.
  EXPECT_NE(leader_upsert_sql("public.qz_config", "b", 8)
                .find("and value::text ~ '^[0-9]{1,19}$'::text and value::numeric > 8)"),
            std::string::npos);
}

TEST(ClusterRowsTest, ClosedDatabaseSideDropsWrites) {
  SmFixture f;
  run_async([&]() -> awaitable<void> {
    {
      test::FakeDb gone(f.h);  // its receiver goes away here
    }
    co_await save_cluster_setting(f.h, "term", "3");
    co_await save_cluster_setting(f.h, "term", "4");
    for (int i = 0; i < 100; ++i) {
      {
        std::lock_guard lock(f.h.cluster_rows->mu);
        if (!f.h.cluster_rows->draining) break;
      }
      co_await test::yield();
    }
    std::lock_guard lock(f.h.cluster_rows->mu);
    EXPECT_FALSE(f.h.cluster_rows->draining);
    EXPECT_TRUE(f.h.cluster_rows->pending.empty());
  });
}

}  // namespace
}  // namespace qz::rmc
