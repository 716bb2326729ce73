// The qzsetup binary's seven steps on a fake host: PostgreSQL answers through
// a psql stand-in, systemd through the systemctl stand-in, and every folder
// the tool writes lies below a temporary folder.

#include <gnu/libc-version.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

#include "actions/utils.hpp"
#include "support/setup_host.hpp"

namespace qz::setup {
namespace {

using namespace testing_support;
namespace fs = std::filesystem;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

bool called(const std::vector<std::string>& calls, const std::string& prefix) {
  return std::any_of(calls.begin(), calls.end(), [&](const std::string& c) { return c.starts_with(prefix); });
}

std::size_t index_of(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<std::size_t>(std::find(lines.begin(), lines.end(), line) - lines.begin());
}

// Nothing of the set-up happened: no statement that changes the database, no
// file, unit, folder or service.
void expect_untouched(const FakeHost& host) {
  for (const auto& sql : host.psql_calls())
    EXPECT_FALSE(sql.starts_with("CREATE") || sql.starts_with("create") || sql.starts_with("DROP")) << sql;
  EXPECT_FALSE(called(host.systemctl_calls(), "enable"));
  EXPECT_FALSE(called(host.systemctl_calls(), "start"));
  EXPECT_FALSE(called(host.systemctl_calls(), "restart"));
  EXPECT_TRUE(fs::is_empty(host.unit_dir()));
  EXPECT_TRUE(fs::is_empty(host.pg_lib_dir()));
  EXPECT_TRUE(fs::is_empty(host.pg_extension_dir()));
  EXPECT_FALSE(fs::exists(host.conf_d_dir()));
  EXPECT_FALSE(fs::exists(host.work_dir()));
  EXPECT_FALSE(fs::exists(host.pooler_link()));
}

class SetupFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the set-up runs as root";
  }
  void write_pg_config(const std::string& body) {
    std::ofstream(host.standins() / "pg_config", std::ios::trunc) << "#!/bin/sh\n" << body;
  }
  FakeHost host;
};

TEST_F(SetupFlow, PoolerAndDockerScriptWithTargetAndDatabase) {
  const fs::path ini = host.root() / "pgbouncer.ini", script = host.root() / "run.sh";
  auto r = host.run({"-t", "app.cfg", "-d", "appdb", "-g", ini.string(), "--docker_bootstrap", script.string()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "Everything is up and running!"));

  // Both units, the pooler's with its configuration file.
  const std::string pooler = read_file(host.unit_dir() / "poolvex.service");
  EXPECT_TRUE(has(pooler, "\n ExecStart=" + (host.bin_dir() / "poolvex").string() + " " + ini.string() + "\n"));
  EXPECT_TRUE(has(pooler, "StandardError=append:/var/log/vornal/poolvex_error.log\n"));
  EXPECT_TRUE(has(read_file(host.unit_dir() / "qzserver.service"),
                  "' app.cfg\n"));  // the configuration table follows the URL
  EXPECT_EQ(fs::read_symlink(host.pooler_link()), host.bin_dir() / "poolvex");

  const auto calls = host.systemctl_calls();
  EXPECT_LT(index_of(calls, "restart postgresql.service"), index_of(calls, "start qzserver.service"));
  EXPECT_LT(index_of(calls, "start qzserver.service"), calls.size());
  EXPECT_LT(index_of(calls, "enable poolvex.service"), calls.size());
  EXPECT_LT(index_of(calls, "start poolvex.service"), calls.size());

  // psql works on the named database and the target's schema.
  const auto sql = host.psql_calls();
  EXPECT_LT(index_of(sql, "CREATE EXTENSION IF NOT EXISTS qzpgxt SCHEMA app"), sql.size());
  EXPECT_LT(index_of(sql, "select * from app.qz_info('o');"), sql.size());

  // The docker script: executable, every word quoted for the shell.
  const std::string server = (host.bin_dir() / "qzserv").string();
  EXPECT_EQ(read_file(script),
            "#!/bin/bash\n"
            "set -Eeu\n"
            "\n"
            " cd " + host.work_dir().string() + "\n"
            "sudo su -c '" + server + " '\\''postgresql://postgres@/appdb?host=/run/qz-fake-socket&port=5499'\\'' app.cfg' "
            ">> /var/log/vornal/qzserver.log postgres &\n"
            "sudo su -c '" + (host.bin_dir() / "poolvex").string() + " " + ini.string() +
                "' postgres 2> /var/log/vornal/poolvex.log &\n");
  EXPECT_EQ(fs::status(script).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
}

TEST_F(SetupFlow, WithoutPoolerConfigurationThePoolerIsNeitherInstalledNorStarted) {
  auto r = host.run({"--failfast"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_FALSE(fs::exists(host.unit_dir() / "poolvex.service"));
  EXPECT_FALSE(called(host.systemctl_calls(), "start poolvex"));
  EXPECT_FALSE(has(r.err, "poolvex"));
  // The pooler's program is linked all the same.
  EXPECT_EQ(fs::read_symlink(host.pooler_link()), host.bin_dir() / "poolvex");
}

TEST_F(SetupFlow, RepairTouchesOnlyTheDatabase) {
  auto r = host.run({"--repair"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "\nEverything is up and running!\n"));  // nothing installed: no restart to ask for
  const auto sql = host.psql_calls();
  for (const char* statement : {"CREATE EXTENSION IF NOT EXISTS qzpgxt", "select * from public.qz_info('o');"})
    EXPECT_LT(index_of(sql, statement), sql.size()) << statement;
  EXPECT_TRUE(called(sql, "create table if not exists public.qz_config"));
  EXPECT_TRUE(host.systemctl_calls().empty());
  EXPECT_TRUE(fs::is_empty(host.unit_dir()));
  EXPECT_TRUE(fs::is_empty(host.pg_lib_dir()));
  EXPECT_FALSE(fs::exists(host.conf_d_dir()));
  EXPECT_FALSE(fs::exists(host.work_dir()));
  EXPECT_FALSE(fs::exists(host.pooler_link()));
}

TEST_F(SetupFlow, DryRunPrintsAndChangesNothing) {
  const fs::path script = host.root() / "run.sh";
  host.psql_answers["SELECT schema_name"] = {""};  // the schema is missing
  host.write_psql();
  auto r = host.run({"--dry_run", "-t", "app.", "-g", (host.root() / "pgb.ini").string(), "--docker_bootstrap",
                     script.string()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  expect_untouched(host);
  EXPECT_FALSE(fs::exists(script));
  for (const std::string& line : std::vector<std::string>
       {"[Dry run] SQL: \"\u2068CREATE SCHEMA IF NOT EXISTS app;\u2069\"",
        "[Dry run] SQL: \"\u2068CREATE EXTENSION IF NOT EXISTS qzpgxt SCHEMA app\u2069\"",
        "[Dry run] SQL: \"\u2068create table if not exists app.qz_config (id serial primary key, name varchar(80), "
        "module char not null default ' ', value varchar(250) not null)\u2069\"",
        "[Dry run]: copy \"\u2068" + (host.ext_dir() / "qzpgxt.control").string() + "\u2069\" into \"\u2068" +
            (host.pg_extension_dir() / "qzpgxt.control").string() + "\u2069\" ",
        "[Dry run] Service: \"\u2068enable\u2069 \u2068qzserver\u2069\"",
        "[Dry run] Service: \"\u2068restart\u2069 \u2068postgresql\u2069\"",
        "[Dry run] Service: \"\u2068start\u2069 \u2068qzserver\u2069\"",
        "[Dry run] Service: \"\u2068start\u2069 \u2068poolvex\u2069\"",
        "[Dry run] Service: \"\u2068ln\u2069 \u2068" + (host.bin_dir() / "poolvex").string() + "\u2069\"",
        "[Dry run]: copy \"\u2068#!/bin/bash\nset -Eeu\n", "Everything is up and running!"})
    EXPECT_TRUE(has(r.out, line)) << line << "\n" << r.out;
}

TEST_F(SetupFlow, TheClosingTextTellsWhatIsLeftToDo) {
  // Restart declined: the services still start; the tool asks for a restart.
  {
    FakeHost h;
    auto args = h.base_args();
    args.erase(std::find(args.begin(), args.end(), "--silent"));
    auto env = h.env();
    auto r = run_qzsetup(args, {.stdin_text = "n\n", .env = env, .cwd = h.root()});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "Would you like to restart PostgreSQL server? [y/n] "));
    EXPECT_TRUE(has(r.out, "\nEverything is set up, please restart PostgreSQL to complete!\n"));
    EXPECT_FALSE(called(h.systemctl_calls(), "restart"));
    EXPECT_TRUE(called(h.systemctl_calls(), "start qzserver.service"));
  }
  // A service did not start, without --failfast: reported, status 0, and
  // never "up and running"; the closing text names what did not start.
  struct Failed {
    std::string fail, report, closing;
  };
  const Failed failed[] = {
      {"start:qzserver.service", "Failed to start \"\u2068qzserver\u2069\" Systemctl Unit.",
       "Everything is set up, but the \"qzserver\" service did not start: please check it!"},
      {"start:poolvex.service", "Failed to start \"\u2068poolvex\u2069\" Systemctl Unit.",
       "Everything is set up, but the \"poolvex\" service did not start: please check it!"},
      {"start:qzserver.service start:poolvex.service", "Failed to start \"\u2068poolvex\u2069\" Systemctl Unit.",
       "Everything is set up, but the \"qzserver\" and \"poolvex\" services did not start: please check them!"},
  };
  for (const auto& c : failed) {
    SCOPED_TRACE(c.fail);
    FakeHost h;
    auto r = h.run({"-g", (h.root() / "pgb.ini").string()}, {.env = {{"QZ_SYSTEMCTL_FAIL", c.fail}}});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, c.report)) << r.out;
    EXPECT_FALSE(has(r.out, "Everything is up and running!"));
    EXPECT_TRUE(has(r.out, "\n" + c.closing + "\n")) << r.out;
  }
}

// systemctl returns when the restart's job is done, and PostgreSQL may take
// longer to stop and start than a quick query may take to answer.
TEST_F(SetupFlow, ASlowButGoodRestartIsWaitedFor) {
  const std::string slow = "sleep " + std::to_string(kCommandLimit.count() + 2);
  auto r = host.run({"--failfast"}, {.env = {{"QZ_SYSTEMCTL_PG_RESTART", slow}}});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_FALSE(has(r.out + r.err, "Unable to restart Postgres")) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "\nEverything is up and running!\n")) << r.out;
}

// With --force the units of running services are written again: systemd
// must read them again and the services must restart, or the old server
// keeps running with what the old unit said.
TEST_F(SetupFlow, AForcedRunRestartsTheServicesWhoseUnitsItRewrote) {
  const std::string ini = (host.root() / "pgb.ini").string();
  ASSERT_EQ(host.run({"-g", ini}).status, 0);
  const auto before = host.systemctl_calls().size();

  auto r = host.run({"--force", "-g", ini});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const auto all = host.systemctl_calls();
  const std::vector<std::string> calls(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
  for (const std::string unit : {"qzserver.service", "poolvex.service"}) {
    EXPECT_LT(index_of(calls, "daemon-reload"), index_of(calls, "restart " + unit)) << unit;
    EXPECT_LT(index_of(calls, "restart " + unit), calls.size()) << unit;
    EXPECT_EQ(index_of(calls, "start " + unit), calls.size()) << unit;
  }
  EXPECT_TRUE(has(r.out, "Restarting \"\u2068qzserver\u2069\" service...")) << r.out;
}

TEST_F(SetupFlow, VerboseRunShowsWhatItWritesAndTheNodesAnswer) {
  // -v twice is simply verbose; option values that are not paths ("./" or
  // "/" first) are dropped without a word. A strict umask still leaves what
  // PostgreSQL must read readable by it.
  auto r = host.run({"-v", "-v", "--docker_bootstrap", "run.sh", "--pg_config", "etc/postgresql.conf"},
                    {.umask = 077});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_FALSE(fs::exists(host.root() / "run.sh"));

  const fs::path conf_d = host.root() / "etc/conf.d";  // from "show config_file;"
  for (const fs::path& p :
       {conf_d, conf_d / "qz.conf", host.pg_lib_dir() / "qzpgxt.so", host.unit_dir() / "qzserver.service"})
    EXPECT_EQ(fs::status(p).permissions() & fs::perms::others_read, fs::perms::others_read) << p;
  EXPECT_EQ(fs::status(conf_d).permissions() & fs::perms::others_exec, fs::perms::others_exec);
  const std::string unit = (host.unit_dir() / "qzserver.service").string();
  for (const std::string& part : std::vector<std::string>{
           "\nConfig file: \u2068" + (conf_d / "qz.conf").string() + "\u2069\nI'm going to setup postgres database",
           "\nCreated directory: \u2068" + conf_d.string() + "\u2069 \n",  // ends in a blank: no error
           "\nPerform Service: \"\u2068" + unit + "\u2069 \u2068[Unit]\n Description=QZServer\n",
           "\nTesting...\nSQL> select * from public.qz_info('o');\nnode | " + std::string(kNodeId) +
               " | o\nPlease use PgBouncer connection to access Postgresql database OR manually call cluster "
               "synchronization on transaction commit. See https://vornal.example for more details.\n"})
    EXPECT_TRUE(has(r.out, part)) << part << "\n---\n" << r.out;
}

// systemd (StandardOutput=append:) and the docker script's shell open the
// services' logs as root: the log folder must stay root's, and nothing in it
// may lead root elsewhere.
TEST_F(SetupFlow, TheLogFolderStaysRootsAndNoLogLeadsElsewhere) {
  const passwd* pg = getpwnam("postgres");
  ASSERT_NE(pg, nullptr);
  auto owner = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st;
  };

  // A new host: the working folder goes to the service's account, the log
  // folder stays root's.
  {
    auto r = host.run({});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(owner(host.work_dir()).st_uid, pg->pw_uid);
    const struct stat logs = owner(host.log_dir());
    EXPECT_EQ(logs.st_uid, 0u);
    EXPECT_EQ(logs.st_mode & 022, 0u);
  }

  // A host set up before: the account owns the log folder and has planted
  // a link to a file root must not create, one to a file it must not grow,
  // and a hard link; its own old log is kept.
  FakeHost h;
  const fs::path logs = h.log_dir(), preload = h.root() / "ld.so.preload", victim = h.root() / "victim";
  fs::create_directories(logs);
  ASSERT_EQ(::chown(logs.c_str(), pg->pw_uid, pg->pw_gid), 0);
  fs::permissions(logs, fs::perms(0775));
  std::ofstream(victim) << "keep";
  fs::create_symlink(preload, logs / "qzserver.log");
  fs::create_symlink(victim, logs / "qzserver_error.log");
  fs::create_hard_link(victim, logs / "poolvex.log");
  std::ofstream(logs / "poolvex_error.log") << "old log";

  auto r = h.run({});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const struct stat folder = owner(logs);
  EXPECT_EQ(folder.st_uid, 0u);
  EXPECT_EQ(folder.st_mode & 022, 0u);
  for (const char* planted : {"qzserver.log", "qzserver_error.log", "poolvex.log"})
    EXPECT_FALSE(fs::exists(fs::symlink_status(logs / planted))) << planted;
  EXPECT_EQ(read_file(logs / "poolvex_error.log"), "old log");
  EXPECT_FALSE(fs::exists(preload));
  EXPECT_EQ(read_file(victim), "keep");
}

// conf.d belongs to PostgreSQL's account. A link it left where the include
// file goes counts as an include file that is there: root writes nothing
// through it.
TEST_F(SetupFlow, AnIncludeFileLinkIsNeverWrittenThrough) {
  const passwd* pg = getpwnam("postgres");
  ASSERT_NE(pg, nullptr);
  const fs::path conf_d = host.conf_d_dir(), target = host.root() / "ld.so.preload";
  fs::create_directories(conf_d);
  ASSERT_EQ(::chown(conf_d.c_str(), pg->pw_uid, pg->pw_gid), 0);
  fs::create_symlink(target, conf_d / "qz.conf");

  auto r = host.run({});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_FALSE(fs::exists(target));
  EXPECT_TRUE(fs::is_symlink(conf_d / "qz.conf"));
  EXPECT_FALSE(has(r.out, "Creating an extension configuration file..."));
}

// Build names come from a folder listing and reach the units, the docker
// script and the copies: a build that fits the host but whose name is not a
// plain file name is refused like a build that does not fit.
TEST_F(SetupFlow, ABuildWhoseNameIsNotAPlainFileNameIsRefused) {
  std::string glibc = gnu_get_libc_version();  // "2.36"
  glibc = glibc.substr(0, glibc.find('.', glibc.find('.') + 1));
  glibc[glibc.find('.')] = '_';
  struct Case {
    const char* what;
    const char* folder;  // "bin" or "ext"
    std::string planted;
  };
  const Case cases[] = {
      {"server unit line", "bin", "qzserv-" + glibc + "-\nUser=root"},
      {"pooler quote", "bin", "poolvex-" + glibc + "-x' y"},
      {"extension control character", "ext", "qzpgxt_15-" + glibc + ".so.\x1b[2J"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeHost h;
    const fs::path folder = h.root() / c.folder;
    // Only the odd build fits.
    for (const auto& e : fs::directory_iterator(folder))
      if (e.path().filename() == c.planted.substr(0, c.planted.find('-')) || e.path().extension() == ".so")
        fs::remove(e.path());
    std::ofstream(folder / c.planted) << "#!/bin/sh\nexit 0\n";
    fs::permissions(folder / c.planted, fs::perms(0755));

    auto r = h.run({"--dry_run", "-g", (h.root() / "pgb.ini").string()});
    EXPECT_EQ(r.status, 4) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "is not a plain file name")) << r.out;
    EXPECT_FALSE(has(r.out, "ExecStart=")) << r.out;
    // The name is shown with its control characters spelled out.
    EXPECT_FALSE(has(r.out, "\nUser=root")) << r.out;
    EXPECT_FALSE(has(r.out, "\x1b")) << r.out;
    expect_untouched(h);
  }
}

// Root runs the docker script at each container start: the service account
// must never be able to change it. Its folder must be root's alone (a
// folder the account owns, the working folder say, is refused, and so is a
// link or a second name left in one), and the script is made new, root's,
// whatever was at its name.
TEST_F(SetupFlow, TheDockerScriptIsRootsAloneInAFolderOfRootsAlone) {
  const passwd* pg = getpwnam("postgres");
  ASSERT_NE(pg, nullptr);
  struct Case {
    const char* name;
    std::function<void(const fs::path& folder, const fs::path& victim)> prepare;
  };
  auto give_to_account = [pg](const fs::path& folder) {
    ASSERT_EQ(::chown(folder.c_str(), pg->pw_uid, pg->pw_gid), 0);
  };
  const Case cases[] = {
      {"a folder of the account", [&](const fs::path& folder, const fs::path&) { give_to_account(folder); }},
      {"a folder of root that its group may change",
       [](const fs::path& folder, const fs::path&) { fs::permissions(folder, fs::perms(0775)); }},
      // The account could rename the folder away and put one of its own in
      // its place after the check.
      {"a folder of root inside a folder of the account",
       [&](const fs::path& folder, const fs::path&) { give_to_account(folder.parent_path()); }},
      {"a link left in a folder of the account",
       [&](const fs::path& folder, const fs::path& victim) {
         give_to_account(folder);
         fs::create_symlink(victim, folder / "run.sh");
       }},
      {"a second name left in a folder of the account",
       [&](const fs::path& folder, const fs::path& victim) {
         give_to_account(folder);
         fs::create_hard_link(victim, folder / "run.sh");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost h;
    const fs::path folder = h.root() / "docker", victim = h.root() / "victim";
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms(0755));
    std::ofstream(victim) << "keep";
    fs::permissions(victim, fs::perms(0600));
    c.prepare(folder, victim);

    auto r = h.run({"--docker_bootstrap", (folder / "run.sh").string()});
    EXPECT_EQ(r.status, 10) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "Failed to write the Docker entripoint")) << r.out;
    EXPECT_EQ(read_file(victim), "keep");
    EXPECT_EQ(fs::status(victim).permissions(), fs::perms(0600));
    struct stat st {};
    if (::lstat((folder / "run.sh").c_str(), &st) == 0) { EXPECT_FALSE(S_ISREG(st.st_mode) && st.st_nlink == 1); }
  }

  // In a folder of root's alone, a file of the account at the script's name
  // (from an earlier set-up, say) is replaced by a new file of root's.
  FakeHost h;
  const fs::path script = h.root() / "run.sh";
  std::ofstream(script) << "old script, longer than the new one would be if it were not replaced whole";
  ASSERT_EQ(::chown(script.c_str(), pg->pw_uid, pg->pw_gid), 0);
  fs::permissions(script, fs::perms(0666));
  auto r = h.run({"--docker_bootstrap", script.string()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(read_file(script).starts_with("#!/bin/bash\n"));
  EXPECT_FALSE(has(read_file(script), "old script"));
  struct stat st {};
  ASSERT_EQ(::lstat(script.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  for (const auto& entry : fs::directory_iterator(h.root()))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".run.sh")) << entry.path();  // no temporary left
}

// The extension's files are copied as root and made readable by all: a
// link left in the extension folder, to a file only root may read, is never
// followed, whichever of the files it stands for.
TEST_F(SetupFlow, ExtensionFilesAreNeverCopiedThroughALink) {
  for (const char* name : {"qzpgxt.control", "qzpgxt--1.1.sql"}) {
    SCOPED_TRACE(name);
    FakeHost h;
    const fs::path secret = h.root() / "secret";
    std::ofstream(secret) << "root only";
    fs::permissions(secret, fs::perms(0600));
    fs::remove(h.ext_dir() / name);
    fs::create_symlink(secret, h.ext_dir() / name);

    auto r = h.run({});
    EXPECT_EQ(r.status, 21) << r.out << r.err;
    EXPECT_TRUE(has(r.out + r.err, "Too many levels of symbolic links")) << r.out << r.err;
    for (const auto& entry : fs::recursive_directory_iterator(h.root() / "pg"))
      if (entry.is_regular_file()) { EXPECT_FALSE(has(read_file(entry.path()), "root only")) << entry.path(); }
  }
}

TEST_F(SetupFlow, SchemaCreationAsksFirst) {
  host.psql_answers["SELECT schema_name"] = {""};
  host.write_psql();
  auto args = host.base_args();
  args.erase(std::find(args.begin(), args.end(), "--silent"));
  args.insert(args.end(), {"-t", "app.cfg"});

  auto declined = run_qzsetup(args, {.stdin_text = "no\n", .env = host.env(), .cwd = host.root()});
  EXPECT_EQ(declined.status, 20) << declined.out << declined.err;
  EXPECT_TRUE(has(declined.out, "Schema \"\u2068app\u2069\" does not exist.\nWould you like to create schema "
                                "\"\u2068app\u2069\"? [y/n] "));
  EXPECT_TRUE(has(declined.err, "Please create schema \"\u2068app\u2069\" yourself or run \u2068qzsetup\u2069 with "
                                "--silent parameter enabled."));
  expect_untouched(host);

  auto accepted = run_qzsetup(args, {.stdin_text = "Y\ny\n", .env = host.env(), .cwd = host.root()});
  EXPECT_EQ(accepted.status, 0) << accepted.out << accepted.err;
  EXPECT_LT(index_of(host.psql_calls(), "CREATE SCHEMA IF NOT EXISTS app;"), host.psql_calls().size());
}

// Each way the tool can fail for a user, with its status and its message.
struct FailureCase {
  std::string name;
  std::function<void(FakeHost&, std::vector<std::string>& args, std::map<std::string, std::string>& env)> arrange;
  int status;
  std::string text;             // found in standard output or standard error
  bool before_changes = false;  // ends before anything changed
};

void psql(FakeHost& h, const std::string& prefix, FakeHost::Answer answer) {
  h.psql_answers[prefix] = std::move(answer);
  h.write_psql();
}

void pg_config(FakeHost& h, const std::string& lines) {
  std::ofstream(h.standins() / "pg_config", std::ios::trunc) << "#!/bin/sh\n" << lines;
}

// A program of the host replaced by a script.
void standin(FakeHost& h, const std::string& name, const std::string& body) {
  std::ofstream(h.standins() / name, std::ios::trunc) << "#!/bin/sh\n" << body;
  fs::permissions(h.standins() / name, fs::perms(0755));
}

const std::vector<FailureCase>& failure_cases() {
  static const std::vector<FailureCase> cases = {
      {"pg_config missing",
       [](FakeHost& h, auto&, auto& env) {
         fs::remove(h.standins() / "pg_config");
         env["PATH"] = h.standins().string();
       },
       3, "An essential component \u2068pg_config\u2069 is not found.", true},
      {"pg_config not executable",
       [](FakeHost& h, auto&, auto& env) {
         fs::permissions(h.standins() / "pg_config", fs::perms(0644));
         env["PATH"] = h.standins().string();
       },
       7, "pg_config exit with an error", true},
      {"database name not ASCII", [](FakeHost&, auto& args, auto&) { args.insert(args.end(), {"-d", "d\u00e9mo"}); },
       23, "is not ASCII!", true},
      {"no PKGLIBDIR", [](FakeHost& h, auto&, auto&) { pg_config(h, "echo 'SHAREDIR = /x'\n"); }, 4,
       "\u2068PKGLIBDIR\u2069 is not set.", true},
      {"no SHAREDIR", [](FakeHost& h, auto&, auto&) { pg_config(h, "echo 'PKGLIBDIR = /x'\n"); }, 5,
       "\u2068SHAREDIR\u2069 is not set.", true},
      {"no server build", [](FakeHost& h, auto&, auto&) { fs::remove(h.bin_dir() / "qzserv"); }, 4,
       "Suitable file version is not found", true},
      {"no extension build",
       [](FakeHost& h, auto&, auto&) {
         for (const auto& e : fs::directory_iterator(h.ext_dir()))
           if (e.path().extension() == ".so") fs::remove(e.path());
       },
       4, "Suitable file version is not found", true},
      {"PostgreSQL too old", [](FakeHost& h, auto&, auto&) { psql(h, "show server_version;", {"9.6.24"}); }, 22,
       "Unsupported PostgreSQL version: '\u20689.6.24\u2069'", true},
      {"C library version unreadable",
       [](FakeHost& h, auto&, auto&) { standin(h, "ldd", "echo 'ldd (GNU libc) unknown'\n"); },
       4, "An error on reading 'ldd' output to obtain a GLIBC version number", true},
      {"PostgreSQL version unreadable", [](FakeHost& h, auto&, auto&) { psql(h, "show server_version;", {"devel"}); },
       22, "Unable to detect PostgreSQL version: '\u2068devel\u2069'", true},
      {"PostgreSQL unreachable", [](FakeHost& h, auto&, auto&) { psql(h, "show server_version;", {"no server", 2}); },
       2, "Unable to connect to local PostgreSQL server.", true},
      {"no configuration file path", [](FakeHost& h, auto&, auto&) { psql(h, "show config_file;", {""}); }, 2,
       "PostgreSQL returns an empty string while asking for configuration file path.", true},
      {"configuration file without a folder", [](FakeHost& h, auto&, auto&) { psql(h, "show config_file;", {"/"}); },
       2, "has no folder to hold conf.d.", true},
      {"no socket folder", [](FakeHost& h, auto&, auto&) { psql(h, "show unix_socket_directories", {""}); }, 2,
       "PostgreSQL returns no Unix socket folder.", true},
      {"port out of range", [](FakeHost& h, auto&, auto&) { psql(h, "show port;", {"70000"}); }, 100,
       "'\u206870000\u2069' invalid PostgreSQL port number.", true},
      {"no port", [](FakeHost& h, auto&, auto&) { psql(h, "show port;", {""}); }, 2,
       "PostgreSQL returns no port number.", true},
      {"SQL script missing", [](FakeHost& h, auto&, auto&) { fs::remove(h.ext_dir() / "qzpgxt--1.1.sql"); }, 8,
       "Could not find an \u2068extension SQL-script\u2069 \"\u2068qzpgxt--1.1.sql\u2069\"", true},
      {"relative binary folder",
       [](FakeHost&, auto& args, auto&) {
         *(std::find(args.begin(), args.end(), "-b") + 1) = "bin";  // found from the working folder
       },
       9, "The folder: \"\u2068bin\u2069\" is not an absolute path", true},
      {"schema query fails",
       [](FakeHost& h, auto&, auto&) { psql(h, "SELECT schema_name", {"permission denied", 1}); }, 2,
       "Unable to check the schema existence.", true},
      {"schema creation fails",
       [](FakeHost& h, auto&, auto&) {
         psql(h, "SELECT schema_name", {""});
         psql(h, "CREATE SCHEMA", {"denied", 1});
       },
       2, "Failed to create schema \"\u2068public\u2069\", psql exit with error:"},
      {"library folder missing",
       [](FakeHost& h, auto&, auto&) {
         pg_config(h, "echo 'PKGLIBDIR = " + (h.root() / "no-lib").string() + "'\necho 'SHAREDIR = " +
                          (h.root() / "pg/share").string() + "'\n");
       },
       21, "Unable to copy extension binary \"\u2068qzpgxt.so\u2069\" to PostgreSQL folder"},
      {"include file cannot be written",
       [](FakeHost& h, auto&, auto&) {
         std::ofstream(h.root() / "etc/blocked") << "a file, not a folder";
         psql(h, "show config_file;", {(h.root() / "etc/blocked/postgresql.conf").string()});
       },
       12, "Unable to create an extension configuration file."},
      {"extension creation fails",
       [](FakeHost& h, auto&, auto&) { psql(h, "CREATE EXTENSION", {"could not open extension control file", 1}); },
       11, "Unable to install extension \"\u2068qzpgxt\u2069\" into \"\u2068postgres\u2069\" database"},
      {"extension creation says nothing", [](FakeHost& h, auto&, auto&) { psql(h, "CREATE EXTENSION", {""}); }, 11,
       "External command psql returned an empty string."},
      {"table query fails", [](FakeHost& h, auto&, auto&) { psql(h, "select to_regclass(", {"no", 1}); }, 2,
       "An error while checking the previously created table."},
      {"table creation fails", [](FakeHost& h, auto&, auto&) { psql(h, "create table", {"no", 1}); }, 2,
       "Failed to create configuration table \"\u2068public.qz_config\u2069\", psql exit code: \u20681\u2069"},
      {"working folder cannot be created",
       [](FakeHost& h, auto&, auto&) { fs::remove_all(h.host_root() / "var"); }, 10,
       "Failed to create \"\u2068"},
      {"working folder cannot be handed over", [](FakeHost& h, auto&, auto&) { standin(h, "chown", "exit 1\n"); }, 10,
       "Failed to set permissions on \u2068"},
      {"unit folder missing",
       [](FakeHost& h, auto& args, auto& env) {
         *(std::find(args.begin(), args.end(), "--systemd") + 1) = (h.root() / "no-units").string();
         env["QZ_SYSTEMCTL_UNIT_DIR"] = (h.root() / "no-units").string();
       },
       10, "Failed to create \"\u2068qzserver\u2069\" Systemctl Unit."},
      {"unit cannot be enabled", [](FakeHost&, auto&, auto& env) { env["QZ_SYSTEMCTL_FAIL"] = "enable:qzserver.service"; },
       10, "Failed to enable \"\u2068qzserver\u2069\" Systemctl Unit."},
      {"log folder is a link",
       [](FakeHost& h, auto&, auto&) {
         fs::create_directories(h.root() / "elsewhere");
         fs::create_symlink(h.root() / "elsewhere", h.log_dir());
       },
       10, "is a link or not a folder"},
      {"pooler cannot be linked", [](FakeHost& h, auto&, auto&) { fs::remove_all(h.host_root() / "usr"); }, 10,
       "Failed to enable \"\u2068poolvex\u2069\" Systemctl Unit."},
      {"docker script cannot be written",
       [](FakeHost& h, auto& args, auto&) {
         args.insert(args.end(), {"--docker_bootstrap", (h.root() / "no-such-folder/run.sh").string()});
       },
       10, "Failed to write the Docker entripoint"},
      {"restart fails with failfast",
       [](FakeHost&, auto& args, auto& env) {
         args.push_back("--failfast");
         env["QZ_SYSTEMCTL_PG_RESTART"] = "false";
       },
       10, "Unable to restart Postgres"},
      {"server start fails with failfast",
       [](FakeHost&, auto& args, auto& env) {
         args.push_back("--failfast");
         env["QZ_SYSTEMCTL_FAIL"] = "start:qzserver.service";
       },
       10, "Failed to start \"\u2068qzserver\u2069\" Systemctl Unit."},
      {"pooler start fails with failfast",
       [](FakeHost& h, auto& args, auto& env) {
         args.insert(args.end(), {"--failfast", "-g", (h.root() / "pgb.ini").string()});
         env["QZ_SYSTEMCTL_FAIL"] = "start:poolvex.service";
       },
       10, "Failed to start \"\u2068poolvex\u2069\" Systemctl Unit."},
      {"test fails", [](FakeHost& h, auto&, auto&) { psql(h, "select * from ", {"function qz_info does not exist", 1}); },
       30, "Test failed."},
  };
  return cases;
}

TEST_F(SetupFlow, EachFailureEndsWithItsStatus) {
  for (const auto& c : failure_cases()) {
    SCOPED_TRACE(c.name);
    FakeHost h;
    auto args = h.base_args();
    auto env = h.env();
    c.arrange(h, args, env);
    auto r = run_qzsetup(args, {.env = env, .cwd = h.root()});
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_TRUE(has(r.out + r.err, c.text)) << c.text << "\n" << r.out << r.err;
    EXPECT_FALSE(has(r.out, "Everything is"));
    if (c.before_changes) expect_untouched(h);
  }
}

// Every statement goes to the database named with --dbname: a host whose
// "postgres" database cannot be reached is set up all the same.
TEST_F(SetupFlow, EveryStatementGoesToTheNamedDatabase) {
  fs::rename(host.standins() / "psql", host.standins() / "psql-any-db");
  standin(host, "psql",
          "[ \"$4 $5\" = '-d appdb' ] || { echo \"FATAL: database $5 cannot be reached\" >&2; exit 2; }\n"
          "exec \"$(dirname \"$0\")/psql-any-db\" \"$@\"\n");
  auto r = host.run({"-d", "appdb"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "\nEverything is up and running!\n")) << r.out;
  EXPECT_LT(index_of(host.psql_calls(), "show server_version;"), host.psql_calls().size());
}

TEST_F(SetupFlow, InjectionAttemptsAreRefusedBeforeAnythingChanges) {
  const std::vector<std::vector<std::string>> attempts = {
      {"--uuid", "00000000-0000-0000-0000-000000000000'; DROP TABLE x; --"},
      {"--uuid", "5b0a8f0e-3c1d-4e2f-9a7b-1c2d3e4f5a6b\nshared_preload_libraries = 'evil'"},
      {"-t", "public.qz_config;drop table users"},
      {"-t", "app\".x"},
      {"-t", "1app.cfg"},
      {"-U", "postgres;touch /tmp/qz-pwned"},
      {"-U", "postgres\nExecStartPre=/bin/evil"},
      {"-d", "postgres host=evil.example"},
      {"-d", "postgres?sslmode=disable&host=/tmp"},
      {"-b", "/usr/local/bin/vornal'; touch /tmp/qz-pwned; '"},
      {"--systemd", "/etc/systemd/system\n"},
      {"-g", "/etc/pgb.ini\" && evil \""},
      {"--docker_bootstrap", "./run`evil`.sh"},
      {"--pg_config", "/etc/postgresql/15/main/postgresql.conf'"},
      {"-f", "/etc/postgresql\\15"},
      {"-f", "/etc/postgresql/\xff/main"},
  };
  for (const auto& attempt : attempts) {
    SCOPED_TRACE(attempt[0] + " " + attempt[1]);
    FakeHost h;
    auto args = h.base_args();
    if (auto at = std::find(args.begin(), args.end(), attempt[0]); at != args.end())
      *(at + 1) = attempt[1];  // each option once
    else
      args.insert(args.end(), attempt.begin(), attempt.end());
    auto r = run_qzsetup(args, {.env = h.env(), .cwd = h.root()});
    EXPECT_EQ(r.status, 23) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "Wrong parameter: ")) << r.out;
    EXPECT_TRUE(h.psql_calls().empty());
    expect_untouched(h);
  }
}

TEST_F(SetupFlow, PurgeStopsDisablesAndDeletesWhatTheSetUpInstalled) {
  const fs::path ini = host.root() / "pgb.ini";
  ASSERT_EQ(host.run({"-g", ini.string()}).status, 0);
  ASSERT_TRUE(fs::exists(host.unit_dir() / "qzserver.service"));
  ASSERT_EQ(run_qzsetup({"--purge", "x"}, {.env = host.env()}).status, 0);
  EXPECT_FALSE(fs::exists(host.unit_dir() / "qzserver.service"));
  EXPECT_FALSE(fs::exists(host.unit_dir() / "poolvex.service"));
  EXPECT_FALSE(fs::exists(host.pooler_link()));
  EXPECT_TRUE(fs::is_empty(host.pg_lib_dir()));
  EXPECT_TRUE(fs::is_empty(host.pg_extension_dir()));

  const auto calls = host.systemctl_calls();
  for (const char* unit : {"qzserver.service", "poolvex.service"}) {
    const std::string u = unit;
    EXPECT_LT(index_of(calls, "stop " + u), index_of(calls, "disable " + u)) << u;
    EXPECT_LT(index_of(calls, "disable " + u), calls.size()) << u;
  }
  EXPECT_EQ(calls.back(), "daemon-reload");
}

TEST_F(SetupFlow, PurgeFindsTheUnitOfAnInactiveService) {
  ASSERT_EQ(host.run({}).status, 0);
  // The server's service is enabled but not running.
  fs::remove(host.root() / "systemctl/qzserver.service.active");
  auto r = run_qzsetup({"--purge", "x"}, {.env = host.env()});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_FALSE(fs::exists(host.unit_dir() / "qzserver.service")) << r.out << r.err;
  EXPECT_FALSE(called(host.systemctl_calls(), "stop qzserver"));
}

}  // namespace
}  // namespace qz::setup
