#include <gnu/libc-version.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/utsname.h>

#include <algorithm>
#include <memory>

#include "actions/psql.hpp"
#include "support/printers.hpp"
#include "pg_config.hpp"
#include "pg_harness/pg_harness.hpp"

namespace qz::setup {
namespace {

using qz::testing::PgInstance;

class PsqlAgainstServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto pg = PgInstance::start({.debian_layout = true});
    ASSERT_TRUE(pg) << pg.error().text;
    pg_ = std::move(*pg);
  }
  static void TearDownTestSuite() { pg_.reset(); }

  void SetUp() override { ASSERT_NE(pg_, nullptr); }

  // What SetupConfig holds once the socket folder and port are known.
  static SetupConfig config() {
    SetupConfig c;
    c.socket_dir = pg_->socket_dir().string();
    c.port = pg_->port();
    c.uid = pg_->os_uid();
    return c;
  }

  static std::unique_ptr<PgInstance> pg_;
};
std::unique_ptr<PgInstance> PsqlAgainstServer::pg_;

TEST_F(PsqlAgainstServer, RunPsqlUsesTheSocketFolderAndPort) {
  EXPECT_EQ(run_psql(config(), "select 1", config().uid), CommandOutcome<std::string>("1"));
  EXPECT_EQ(run_psql(config(), "select 'a' union all select 'b'", config().uid),
            CommandOutcome<std::string>("a\n b"));  // tuples only: rows without headers
  EXPECT_TRUE(run_psql(config(), "select 1 where false", config().uid).is_empty());
  EXPECT_TRUE(run_psql(config(), "select null", config().uid).is_empty());
  EXPECT_EQ(run_psql(config(), "select current_user", config().uid), CommandOutcome<std::string>("postgres"));

  // An SQL error is a Code failure carrying psql's message.
  auto bad = run_psql(config(), "select * from no_such_table", config().uid);
  ASSERT_TRUE(bad.failed());
  EXPECT_EQ(bad.error().kind, CommandError::Kind::Code);
  EXPECT_EQ(bad.error().code, 1);
  EXPECT_NE(bad.error().output.find("no_such_table"), std::string::npos);

  // Without the socket folder and port psql looks elsewhere and finds nothing.
  SetupConfig nowhere = config();
  nowhere.port = static_cast<std::uint16_t>(pg_->port() == 1 ? 2 : 1);
  auto lost = run_psql(nowhere, "select 1", nowhere.uid);
  ASSERT_TRUE(lost.failed());
  EXPECT_EQ(lost.error().code, 2);
}

TEST_F(PsqlAgainstServer, SchemaProbesAndCreation) {
  auto c = config();
  EXPECT_EQ(schema_exists(c), true);  // public
  c.schema = "app";
  EXPECT_EQ(schema_exists(c), false);
  EXPECT_EQ(create_schema(c), true);  // psql prints "CREATE SCHEMA"
  EXPECT_EQ(schema_exists(c), true);
  EXPECT_EQ(create_schema(c), true);  // IF NOT EXISTS: again fine
  EXPECT_EQ(schema_exists(c, std::string("public")), true);

  // A plain name is folded to lower case as PostgreSQL folds it in CREATE
  // SCHEMA App: that schema is app, and it is there.
  c.schema = "App";
  EXPECT_EQ(create_schema(c), true);
  EXPECT_EQ(schema_exists(c), true);
  EXPECT_EQ(pg_->scalar("select count(*) from pg_namespace where nspname in ('App', 'app')").value_or("?"), "1");
  EXPECT_EQ(schema_exists(c, std::string("PUBLIC")), true);
  EXPECT_EQ(schema_exists(c, std::string("Missing")), false);

  // A name with quotes and blanks creates exactly that schema and nothing else.
  c.schema = "we'ird \"one\"; drop schema app";
  EXPECT_EQ(schema_exists(c), false);
  EXPECT_EQ(create_schema(c), true);
  EXPECT_EQ(schema_exists(c), true);
  EXPECT_EQ(schema_exists(c, std::string("app")), true);
}

TEST_F(PsqlAgainstServer, DryRunPrintsChangesButStillRunsQueries) {
  auto c = config();
  c.dry_run = true;
  c.schema = "dry";
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(create_schema(c), true);
  EXPECT_EQ(create_extension(c), true);
  EXPECT_EQ(schema_exists(c), false);  // the query ran; nothing was created
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "[Dry run] SQL: \"\u2068CREATE SCHEMA IF NOT EXISTS dry;\u2069\"\n"
            "[Dry run] SQL: \"\u2068CREATE EXTENSION IF NOT EXISTS qzpgxt SCHEMA dry\u2069\"\n");
}

TEST_F(PsqlAgainstServer, TableAndExtensionProbes) {
  auto c = config();
  EXPECT_EQ(table_exists(c, "public.qz_config"), false);  // to_regclass prints an empty line
  ASSERT_TRUE(pg_->exec("create table public.qz_config (id serial primary key)"));
  EXPECT_EQ(table_exists(c, "public.qz_config"), true);
  // A quote in the name stays inside the literal: no second statement runs.
  auto odd = table_exists(c, "public.qz_config'); drop table public.qz_config; select ('");
  EXPECT_NE(odd, CommandResult<bool>(true));
  EXPECT_EQ(table_exists(c, "public.qz_config"), true);

  EXPECT_EQ(extension_exists(c), false);
  // The extension's files are not installed here: CREATE EXTENSION fails in psql.
  auto created = create_extension(c);
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().kind, CommandError::Kind::Code);
  EXPECT_NE(created.error().output.find("qzpgxt"), std::string::npos);
  EXPECT_EQ(drop_extension(c), true);  // "DROP EXTENSION" with a notice
}

TEST_F(PsqlAgainstServer, ServerVersionOfTheRunningServerIsAccepted) {
  const PgConfFile conf{.socket_dir = pg_->socket_dir().string(), .port = pg_->port()};
  const ServerVersion v = server_version(conf, pg_->os_uid(), "postgres");
  EXPECT_EQ(v.major, 15);
  EXPECT_EQ(v.version, pg_->scalar("show server_version").value().substr(0, v.version.size()));
  EXPECT_TRUE(v.version.starts_with("15."));
}

TEST_F(PsqlAgainstServer, ReadsTheServersOwnConfigurationFile) {
  const PgConfFile expected{.socket_dir = pg_->socket_dir().string(), .port = pg_->port()};
  EXPECT_EQ(read_postgresql_conf(pg_->config_file().string()), expected);
  EXPECT_EQ(read_postgresql_conf(pg_->config_file().parent_path().string()), expected);
  EXPECT_EQ(run_psql(config(), "show config_file;", config().uid),
            CommandOutcome<std::string>(pg_->config_file().string()));
}

TEST(HostDiscovery, RealPgConfigLddAndUname) {
  auto out = run_command("/usr/lib/postgresql/15/bin/pg_config", {}, std::nullopt);
  ASSERT_TRUE(out.has_value());
  auto map = parse_pg_config(out.value());
  EXPECT_EQ(map["PKGLIBDIR"], "/usr/lib/postgresql/15/lib");
  EXPECT_EQ(map["SHAREDIR"], "/usr/share/postgresql/15");
  EXPECT_EQ(map["VERSION"].substr(0, 14), "PostgreSQL 15.");

  auto glibc = glibc_version();
  ASSERT_TRUE(glibc.has_value()) << glibc.error();
  const std::string running = gnu_get_libc_version();
  EXPECT_EQ(std::to_string(glibc->major) + "." + std::to_string(glibc->minor),
            running.substr(0, running.find('.', running.find('.') + 1)));

  utsname u{};
  ASSERT_EQ(uname(&u), 0);
  std::string all = std::string(u.sysname) + " " + u.nodename + " " + u.release + " " + u.version + " " + u.machine;
  std::transform(all.begin(), all.end(), all.begin(), [](unsigned char ch) { return std::tolower(ch); });
  const bool expected = all.find("debian") != std::string::npos || all.find("ubuntu") != std::string::npos;
  EXPECT_EQ(is_debian_like(), expected);
}

}  // namespace
}  // namespace qz::setup
