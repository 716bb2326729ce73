// The qzsetup binary against a real PostgreSQL instance, with the systemctl
// stand-in and the stand-in extension files. The instance runs from a
// relocated copy of the installation, so the extension is installed into
// folders below the test's temporary folder, never into the machine's own.

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "support/setup_host.hpp"

namespace qz::setup {
namespace {

using namespace testing_support;
namespace fs = std::filesystem;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::size_t index_of(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<std::size_t>(std::find(lines.begin(), lines.end(), line) - lines.begin());
}

// Connects with `url` and returns the first value of `sql`, or the error.
std::string query_with_url(const std::string& url, const std::string& sql) {
  PGconn* conn = PQconnectdb(url.c_str());
  std::string answer;
  if (PQstatus(conn) != CONNECTION_OK) {
    answer = std::string("connection failed: ") + PQerrorMessage(conn);
  } else {
    PGresult* res = PQexec(conn, sql.c_str());
    answer = PQresultStatus(res) == PGRES_TUPLES_OK && PQntuples(res) > 0 ? PQgetvalue(res, 0, 0)
                                                                           : std::string(PQerrorMessage(conn));
    PQclear(res);
  }
  PQfinish(conn);
  return answer;
}

class SetupRun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the set-up runs as root";
    host = std::make_unique<RealPgHost>();
    ASSERT_NE(host->pg(), nullptr) << host->start_error();
  }
  std::unique_ptr<RealPgHost> host;
};

TEST_F(SetupRun, SevenStepsInstallConfigureAndStartANode) {
  auto& pg = *host->pg();

  // A dry run first: it queries PostgreSQL but changes nothing there or on
  // disk. Its closing test finds no qz_info on a node not yet set up.
  auto dry = host->run({"--dry_run", "-t", "app."});
  EXPECT_EQ(dry.status, 30) << dry.out << dry.err;
  EXPECT_TRUE(has(dry.out, "[Dry run] SQL: \"\u2068CREATE EXTENSION IF NOT EXISTS qzpgxt SCHEMA app\u2069\""));
  EXPECT_EQ(pg.scalar("select count(*) from pg_namespace where nspname = 'app'").value_or("?"), "0");
  EXPECT_EQ(pg.scalar("select count(*) from pg_extension where extname = 'qzpgxt'").value_or("?"), "0");
  EXPECT_EQ(pg.scalar("select count(*) from pg_roles where rolname = 'qz_apply'").value_or("?"), "0");
  EXPECT_FALSE(fs::exists(host->pg_lib_dir() / "qzpgxt.so"));
  EXPECT_FALSE(fs::exists(host->pg_extension_dir() / "qzpgxt.control"));
  EXPECT_FALSE(fs::exists(host->conf_d_dir() / "qz.conf"));
  EXPECT_TRUE(fs::is_empty(host->unit_dir()));
  EXPECT_FALSE(fs::exists(host->work_dir()));
  for (const auto& call : host->systemctl_calls())  // only the check's questions
    EXPECT_TRUE(call.starts_with("status ") || call.starts_with("is-enabled ")) << call;

  auto r = host->run({});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "\nEverything is up and running!\n")) << r.out;

  // Step 2: the extension's files, readable by all; the include file. The
  // module's build is named after this host's C library.
  fs::path module;
  for (const auto& e : fs::directory_iterator(host->ext_dir()))
    if (e.path().extension() == ".so") module = e.path();
  ASSERT_FALSE(module.empty());
  for (const auto& [source, target] : std::vector<std::pair<fs::path, fs::path>>{
           {module, host->pg_lib_dir() / "qzpgxt.so"},
           {host->ext_dir() / "qzpgxt.control", host->pg_extension_dir() / "qzpgxt.control"},
           {host->ext_dir() / "qzpgxt--1.1.sql", host->pg_extension_dir() / "qzpgxt--1.1.sql"}}) {
    SCOPED_TRACE(target.string());
    EXPECT_EQ(read_file(target), read_file(source));
    const auto perms = fs::status(target).permissions();
    EXPECT_EQ(perms & fs::perms::others_read, fs::perms::others_read);
  }
  EXPECT_EQ(read_file(host->conf_d_dir() / "qz.conf"),
            "\nmax_prepared_transactions = 100\nqz.node = '" + std::string(kNodeId) + "'\n");

  // Steps 1, 3, 4: schema, extension (its module loads), table.
  EXPECT_EQ(pg.scalar("select qz_module_loaded()::text").value_or("?"), "true");
  EXPECT_EQ(pg.scalar("select string_agg(column_name || ':' || data_type, ',' order by ordinal_position) "
                      "from information_schema.columns where table_schema = 'public' and table_name = 'qz_config'")
                .value_or("?"),
            "id:integer,name:character varying,module:character,value:character varying");
  EXPECT_EQ(pg.scalar("select count(*) from public.qz_config").value_or("?"), "0");
  // With step 4 the apply role: it logs in, is no superuser, creates no
  // roles and inherits nothing.
  const std::string apply_role =
      "select rolcanlogin::text || ' ' || rolsuper::text || ' ' || rolcreaterole::text || ' ' || rolinherit::text "
      "from pg_roles where rolname = 'qz_apply'";
  EXPECT_EQ(pg.scalar(apply_role).value_or("?"), "true false false false");

  // Step 5: the unit, byte for byte, and a connection text that connects.
  const std::string url = "postgresql://postgres@/postgres?host=" + pg.socket_dir().string() +
                          "&port=" + std::to_string(pg.port());
  EXPECT_EQ(read_file(host->unit_dir() / "qzserver.service"),
            "[Unit]\n"
            " Description=QZServer\n"
            "\n"
            " [Service]\n"
            " Type=simple\n"
            " User=postgres\n"
            " Group=postgres\n"
            " ExecStart=" + (host->bin_dir() / "qzserv").string() + " '" + url + "' public.qz_config\n"
            " WorkingDirectory=" + host->work_dir().string() + "\n"
            " KillMode=process\n"
            " StandardOutput=append:/var/log/vornal/qzserver.log\n"
            " StandardError=append:/var/log/vornal/qzserver_error.log\n"
            "\n"
            " [Install]\n"
            " WantedBy=multi-user.target");
  EXPECT_EQ(query_with_url(url, "select current_database() || ' ' || current_user || ' ' || "
                                "(select count(*) from public.qz_config)"),
            "postgres postgres 0");
  struct stat st {};
  ASSERT_EQ(stat(host->work_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, pg.os_uid());  // the server's user owns its working folder
  ASSERT_EQ(stat(host->log_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);  // root opens the logs: their folder stays root's
  EXPECT_EQ(fs::read_symlink(host->pooler_link()), host->bin_dir() / "poolvex");

  // Step 6: PostgreSQL restarted before the server starts; the pooler has
  // no unit and is not started. After the restart qz.node is known.
  const auto calls = host->systemctl_calls();
  EXPECT_LT(index_of(calls, "enable qzserver.service"), index_of(calls, "restart postgresql.service"));
  EXPECT_LT(index_of(calls, "restart postgresql.service"), index_of(calls, "start qzserver.service"));
  EXPECT_LT(index_of(calls, "start qzserver.service"), calls.size());
  EXPECT_EQ(index_of(calls, "start poolvex.service"), calls.size());
  EXPECT_EQ(pg.scalar("show qz.node").value_or("?"), kNodeId);
  EXPECT_EQ(pg.scalar("show max_prepared_transactions").value_or("?"), "100");
  EXPECT_EQ(pg.scalar("select value from qz_info('o') where name = 'node'").value_or("?"), kNodeId);

  // A second run is refused without --force and changes nothing.
  const std::string unit_before = read_file(host->unit_dir() / "qzserver.service");
  auto again = host->run({"--uuid", "11111111-2222-4333-8444-555555555555"});
  EXPECT_EQ(again.status, 2) << again.out << again.err;  // --uuid given twice
  auto refused = host->run({});
  EXPECT_EQ(refused.status, 0);
  EXPECT_TRUE(has(refused.out, "Setup action cancelled, because"));
  EXPECT_FALSE(has(refused.out, "Everything is"));
  EXPECT_EQ(read_file(host->unit_dir() / "qzserver.service"), unit_before);

  // With --force the set-up runs again; the include file stays as it was;
  // the apply role is made what it must be again.
  ASSERT_TRUE(pg.exec("alter role qz_apply superuser inherit"));
  auto forced = host->run({"--force"});
  EXPECT_EQ(forced.status, 0) << forced.out << forced.err;
  EXPECT_EQ(pg.scalar(apply_role).value_or("?"), "true false false false");
  EXPECT_TRUE(has(forced.out, "Previously created settings table \"\u2068public.qz_config\u2069\" found, skipping..."));

  // Purge: services stopped, disabled and deleted, link and files gone.
  const auto calls_before_purge = static_cast<std::ptrdiff_t>(host->systemctl_calls().size());
  auto purge = run_qzsetup({"--purge", "all"}, {.env = host->env()});
  EXPECT_EQ(purge.status, 0) << purge.out << purge.err;
  EXPECT_FALSE(fs::exists(host->unit_dir() / "qzserver.service"));
  EXPECT_FALSE(fs::exists(host->pooler_link()));
  for (const fs::path& f : {host->pg_lib_dir() / "qzpgxt.so", host->pg_extension_dir() / "qzpgxt.control",
                            host->pg_extension_dir() / "qzpgxt--1.1.sql"})
    EXPECT_FALSE(fs::exists(f)) << f;
  const auto all_calls = host->systemctl_calls();
  const std::vector<std::string> after(all_calls.begin() + calls_before_purge, all_calls.end());
  EXPECT_LT(index_of(after, "stop qzserver.service"), index_of(after, "disable qzserver.service"));
  EXPECT_LT(index_of(after, "disable qzserver.service"), index_of(after, "daemon-reload"));
  EXPECT_LT(index_of(after, "daemon-reload"), after.size());
}

TEST_F(SetupRun, TargetAndDatabaseReachTheServersConnection) {
  auto& pg = *host->pg();
  ASSERT_TRUE(pg.exec("create database appdb"));
  auto r = host->run({"-t", "app.node_cfg", "-d", "appdb"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  EXPECT_EQ(pg.scalar("select extnamespace::regnamespace::text from pg_extension where extname = 'qzpgxt'", "appdb")
                .value_or("?"),
            "app");
  EXPECT_EQ(pg.scalar("select to_regclass('app.node_cfg') is not null", "appdb").value_or("?"), "t");
  EXPECT_EQ(pg.scalar("select count(*) from pg_extension where extname = 'qzpgxt'").value_or("?"), "0");

  // The unit starts the server with the URL of appdb and the new table.
  const std::string unit = read_file(host->unit_dir() / "qzserver.service");
  const auto open = unit.find(" '"), close = unit.find("' ", open + 2);
  ASSERT_NE(close, std::string::npos) << unit;
  const std::string url = unit.substr(open + 2, close - open - 2);
  EXPECT_TRUE(unit.substr(close).starts_with("' app.node_cfg\n")) << unit;
  EXPECT_EQ(query_with_url(url, "select current_database() || ' ' || (select count(*) from app.node_cfg)"),
            "appdb 0");
}

// The server writes into its configuration table and qz_applied as its own
// role: a schema or table of another role, there before the set-up, could
// turn that write into the other role's code run as the server's role.
TEST_F(SetupRun, SchemaOrTableOfAnotherRoleIsRefused) {
  auto& pg = *host->pg();
  ASSERT_TRUE(pg.exec("create role app; create schema app authorization app"));
  struct Case {
    const char* name;
    const char* change;  // before the run
    const char* refusal;
  };
  const Case cases[] = {
      {"schema", "", "The \u2068schema app (app)\u2069 belongs to a role"},
      {"configuration table", "alter schema app owner to postgres; create table app.cfg (id int); "
                              "alter table app.cfg owner to app",
       "The \u2068table app.cfg (app)\u2069 belongs to a role"},
      {"applied marks", "drop table app.cfg; create table app.qz_applied (term bigint); "
                        "alter table app.qz_applied owner to app",
       "The \u2068table app.qz_applied (app)\u2069 belongs to a role"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (*c.change) { ASSERT_TRUE(pg.exec(c.change)); }
    auto r = host->run({"-t", "app.cfg"});
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_TRUE(has(r.out + r.err, c.refusal)) << r.out << r.err;
    EXPECT_EQ(pg.scalar("select count(*) from pg_extension where extname = 'qzpgxt'").value_or("?"), "0");
  }
}

}  // namespace
}  // namespace qz::setup
