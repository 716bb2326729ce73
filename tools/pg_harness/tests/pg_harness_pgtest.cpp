/*
 * Starts real PostgreSQL servers through PgInstance and judges them by what they answer over SQL.
 * The first test runs two servers side by side and follows them from their settings to the removal
 * of their folders; the second changes a setting through a conf.d file and a restart. Neither sets
 * bin_dir, so both need the PostgreSQL programs in the default folder.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "pg_harness/pg_harness.hpp"

using qz::testing::PgInstance;
using qz::testing::PgOptions;

TEST(PgHarness, TwoInstancesWithOwnSettingsThenCleanUp) {
  // Declared outside the block so that the paths outlive the instances, whose destructors run at
  // its closing brace.
  std::filesystem::path root_a, root_b;
  {
    // The quote in it's-a checks the escaping: it has to be doubled in postgresql.conf and come
    // back single from "show".
    auto a = PgInstance::start({.settings = {{"max_prepared_transactions", "10"}, {"qz.node", "it's-a"}}});
    ASSERT_TRUE(a) << a.error().text;
    auto b = PgInstance::start({.settings = {{"qz.node", "node-b"}}});
    ASSERT_TRUE(b) << b.error().text;
    root_a = (*a)->root_dir();
    root_b = (*b)->root_dir();
    EXPECT_NE((*a)->port(), (*b)->port());
    EXPECT_LT((*a)->socket_dir().string().size(), 100u);

    EXPECT_EQ((*a)->scalar("show max_prepared_transactions").value_or("?"), "10");
    EXPECT_EQ((*a)->scalar("show qz.node").value_or("?"), "it's-a");
    EXPECT_EQ((*b)->scalar("show qz.node").value_or("?"), "node-b");
    EXPECT_EQ((*b)->scalar("show port").value_or("?"), std::to_string((*b)->port()));
    EXPECT_EQ((*b)->scalar("show unix_socket_directories").value_or("?"), (*b)->socket_dir().string());

    ASSERT_TRUE((*a)->exec("create table t(id int, name text); insert into t values (1, 'x'), (2, null)"));
    auto rows = (*a)->query("select id, name from t order by id");
    ASSERT_TRUE(rows) << rows.error().text;
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ((*rows)[0], (qz::testing::PgRow{"1", "x"}));
    EXPECT_EQ((*rows)[1], (qz::testing::PgRow{"2", std::nullopt}));

    auto bad = (*a)->query("select * from missing_table");
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().text.find("missing_table"), std::string::npos);
  }
  EXPECT_FALSE(std::filesystem::exists(root_a));
  EXPECT_FALSE(std::filesystem::exists(root_b));
}

TEST(PgHarness, DebianLayoutReadsConfDOnRestart) {
  auto pg = PgInstance::start({.debian_layout = true});
  ASSERT_TRUE(pg) << pg.error().text;
  auto& p = **pg;
  ASSERT_FALSE(p.conf_d_dir().empty());
  EXPECT_EQ(p.config_file().filename(), "postgresql.conf");
  EXPECT_EQ(p.config_file().parent_path() / "conf.d", p.conf_d_dir());
  EXPECT_EQ(p.scalar("show config_file").value_or("?"), p.config_file().string());

  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the restart reads it. A reload would not be enough, as PostgreSQL takes
  // max_prepared_transactions at server start only.
  std::ofstream(p.conf_d_dir() / "qz.conf") << "\nmax_prepared_transactions = 100\nqz.node = 'n1'\n";
  ASSERT_TRUE(p.restart());
  EXPECT_EQ(p.scalar("show max_prepared_transactions").value_or("?"), "100");
  EXPECT_EQ(p.scalar("show qz.node").value_or("?"), "n1");
}
