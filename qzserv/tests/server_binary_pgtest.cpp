// The qzserv binary as a child process: banner, command-line errors, the
// configuration load's give-up, the log level, the PID file decisions, the
// local socket, the cluster start and the orderly stop against a real
// PostgreSQL. A server that starts is stopped by a signal once it has
// logged "qzserver-started".

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

#include "qz_standin/standin.hpp"
#include "server_main.hpp"
#include "support/child.hpp"
#include "support/slow_session.hpp"
#include "support/runtime.hpp"

namespace qz::serv {
namespace {

namespace fs = std::filesystem;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

test::ChildResult qzserv(std::vector<std::string> args) { return test::run_child(QZSERV_BINARY, args); }

TEST(ServerBinary, CommandLineErrorPrintsUsageAndEnds22) {
  auto r = qzserv({"a", "b", "c"});
  EXPECT_EQ(r.status, 22) << r.out << r.err;
  EXPECT_TRUE(r.out.starts_with(banner_text())) << r.out;
  EXPECT_TRUE(has(r.out, "QzServer 0.10.1179\n"));
  EXPECT_TRUE(has(r.err, "Error: Too many command line arguments")) << r.err;
  EXPECT_TRUE(has(r.out, "\nUsage:")) << r.out;
}

TEST(ServerBinary, LoadGivesUpWithStatus11) {
  auto r = qzserv({"postgresql://postgres@127.0.0.1:1/postgres", "--start-up=1"});
  EXPECT_EQ(r.status, 11) << r.out << r.err;
  EXPECT_TRUE(has(r.err, "Error: Give-up after ")) << r.err;
  EXPECT_TRUE(has(r.err, " attempts in 1 seconds, error: ")) << r.err;
  EXPECT_TRUE(has(r.out, "\nUsage:")) << r.out;
}

class ServerWithPostgres : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pg_ = test::start_postgres("7c0de000-0000-4000-8000-000000000001").release();
    ASSERT_TRUE(pg_->exec("create table public.qz_config (id serial primary key, name varchar(80), "
                          "module char not null default ' ', value varchar(250) not null)"));
  }
  static void TearDownTestSuite() { delete pg_; }
  void SetUp() override { reset_rows(); }
  void TearDown() override {
    fs::remove_all(pid_path());
    fs::remove_all(socket_path());
  }
  // Only the log folder of the state machine, inside the instance's folder.
  static void reset_rows() {
    ASSERT_TRUE(pg_->exec("delete from public.qz_config"));
    fs::create_directories(pg_->root_dir() / "wal");
    set("fs_dir", (pg_->root_dir() / "wal").string());
  }
  static void set(const std::string& name, const std::string& value) {
    ASSERT_TRUE(pg_->exec("insert into public.qz_config (name, module, value) values ('" + name + "', 'C', '" +
                          value + "')"));
  }

  static fs::path socket_path() { return pg_->socket_dir() / (".s.QZ." + std::to_string(pg_->port())); }
  static fs::path pid_path() { return socket_path().string() + ".pid"; }
  // Runs the server; once it has started, `while_up` runs and then `signal`
  // stops it.
  static test::ChildResult run(int signal = SIGTERM, std::function<void()> while_up = {}) {
    return test::run_child(QZSERV_BINARY, {test::url_of(*pg_), "public.qz_config", "--start-up=10"},
                           std::chrono::seconds(60), [&](int pid, const std::string& out) {
                             if (!has(out, kStarted)) return false;
                             if (while_up) while_up();
                             ::kill(pid, signal);
                             return true;
                           });
  }
  static constexpr const char* kStarted = "[info] Started, running till stopped";

  static inline qz::testing::PgInstance* pg_ = nullptr;
};

TEST_F(ServerWithPostgres, UnknownLogLevelEnds11) {
  ASSERT_TRUE(pg_->exec("insert into public.qz_config (name, module, value) values ('log_level', 'C', 'Info')"));
  auto r = run();
  EXPECT_EQ(r.status, 11) << r.out << r.err;
  EXPECT_TRUE(has(r.err, "Error: parsing log_level Undefined severity: Info")) << r.err;
  EXPECT_TRUE(has(r.out, "\nUsage:")) << r.out;
}

// The PID file decides who serves the socket; the stop removes only the
// server's own PID file.
TEST_F(ServerWithPostgres, PidFileDecisions) {
  struct Case {
    const char* name;
    std::optional<std::string> content;
    bool follower;   // "err-started-as-follower" logged
    bool file_kept;  // the file is still there afterwards, unchanged
  };
  // Another live server: a process that runs under the server's own name
  // (a waiting `sleep` started through a link of that name).
  const fs::path link = fs::path(::testing::TempDir()) / fs::path(QZSERV_BINARY).filename();
  fs::remove(link);
  fs::create_symlink("/bin/sleep", link);
  const pid_t other = ::fork();
  if (other == 0) {
    ::execl(link.c_str(), link.c_str(), "120", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  struct Reap {
    pid_t pid;
    ~Reap() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{other};
  // Its name is set once the program runs.
  for (int i = 0; i < 500; ++i) {
    std::ifstream comm("/proc/" + std::to_string(other) + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name == link.filename().string().substr(0, 15)) break;
    ::usleep(10'000);
  }
  const Case cases[] = {
      {"absent", std::nullopt, false, false},
      {"stale", "4194305", false, false},  // above any pid_max: never a live process
      {"not a number", "12ab", false, false},
      {"empty", "", false, false},
      {"live server", std::to_string(other), true, true},
      // A killed server's id handed out again to another program.
      {"live process of another program", std::to_string(::getpid()), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(pid_path());
    if (c.content) std::ofstream(pid_path()) << *c.content;
    bool served = false;
    auto r = run(SIGTERM, [&] { served = fs::exists(socket_path()); });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "Loaded [")) << r.out;
    EXPECT_EQ(has(r.out, "No Unix Socket to Postgres events!"), c.follower) << r.out;
    EXPECT_EQ(served, !c.follower);
    EXPECT_EQ(has(r.out, "Unix socket listen by process id " + pid_path().string()), !c.follower) << r.out;
    EXPECT_EQ(has(r.out, "[warning] No More Unix Socket to Postgres events!."), !c.follower) << r.out;
    EXPECT_FALSE(fs::exists(socket_path()));
    EXPECT_EQ(fs::exists(pid_path()), c.file_kept);
    if (c.file_kept) {
      std::ifstream in(pid_path());
      std::string content((std::istreambuf_iterator<char>(in)), {});
      EXPECT_EQ(content, *c.content);
    }
  }
}

TEST_F(ServerWithPostgres, TcpUrlNeverTouchesThePidFile) {
  auto r = test::run_child(QZSERV_BINARY,
                           {"postgresql://postgres@127.0.0.1:" + std::to_string(pg_->port()) + "/postgres",
                            "public.qz_config", "--start-up=10"},
                           std::chrono::seconds(60), [](int pid, const std::string& out) {
                             if (!has(out, kStarted)) return false;
                             ::kill(pid, SIGTERM);
                             return true;
                           });
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "No Unix Socket to Postgres events!")) << r.out;
  EXPECT_FALSE(fs::exists(pid_path()));
}

TEST_F(ServerWithPostgres, UnreadablePidFileEnds11) {
  fs::create_directory(pid_path());
  auto r = run();
  EXPECT_EQ(r.status, 11) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "[error] Unable to start QzServer. \u2068Error while accessing the PID file")) << r.out;
  EXPECT_FALSE(has(r.out, kStarted));
}

// A password in the connection URL, in its user part or as a parameter,
// never reaches the log.
TEST_F(ServerWithPostgres, LogMasksThePassword) {
  const std::string url = "postgresql://postgres:s3cret@/postgres?host=" + pg_->socket_dir().string() +
                          "&port=" + std::to_string(pg_->port()) + "&password=s3cret";
  auto r = test::run_child(QZSERV_BINARY, {url, "public.qz_config", "--start-up=10"}, std::chrono::seconds(60),
                           [](int pid, const std::string& out) {
                             if (!has(out, kStarted)) return false;
                             ::kill(pid, SIGTERM);
                             return true;
                           });
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "] params, mostly from postgresql://postgres:***@/postgres?host=")) << r.out;
  EXPECT_TRUE(has(r.out, "&password=*** public.qz_config \n")) << r.out;
  EXPECT_FALSE(has(r.out + r.err, "s3cret")) << r.out << r.err;
}

// Every signal stops the server in the same order; while it runs, the
// extension's calls reach it over the socket.
TEST_F(ServerWithPostgres, SignalsStopInOrder) {
  const std::pair<int, std::string> cases[] = {{SIGTERM, "terminate"}, {SIGHUP, "hangup"}, {SIGINT, "interrupt"}};
  for (const auto& [signal, reason] : cases) {
    SCOPED_TRACE(reason);
    Result<types::InfoReply> runtime = fail("not asked");
    Result<types::InfoReply> detail = fail("not asked");
    auto r = run(signal, [&] {
      auto client = standin::LocalClient::connect(socket_path().string(), std::chrono::seconds(10));
      if (!client) return;
      runtime = client->info("R");
      detail = client->info("E");
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_TRUE(runtime) << runtime.error().text;
    EXPECT_EQ(runtime->rows.back(), (types::InfoRow{"config", "public.qz_config", "R"}));
    ASSERT_TRUE(detail) << detail.error().text;
    EXPECT_FALSE(detail->rows.empty());  // the state machine's own rows
    auto closing = r.out.find("[info] Closing all connections by signal: " + reason + "\n");
    auto closed = r.out.find("[warning] QzServer: Closed as: " + reason + "\n");
    EXPECT_NE(closing, std::string::npos) << r.out;
    EXPECT_NE(closed, std::string::npos) << r.out;
    EXPECT_LT(closing, closed);
    EXPECT_FALSE(fs::exists(pid_path()));
  }
}

// A database that takes seconds to start a session, but for the server's
// first. A connection attempt now outlives the caller that gave up on it
// (the pool keeps what it opens): stopped while such attempts are under
// way, the server still ends at once, with status 0.
TEST_F(ServerWithPostgres, StoppedWhileSessionsAreBeingStarted) {
  test::SlowSessionStart slow(*pg_, std::chrono::seconds(8), 1);
  std::chrono::steady_clock::time_point stopped{};
  int asked = 0;
  auto r = test::run_child(QZSERV_BINARY, {slow.url(), "public.qz_config", "--start-up=30"},
                           std::chrono::seconds(60), [&](int pid, const std::string& out) {
                             if (!has(out, kStarted)) return false;
                             // Bounded: the server's start asks for more than one session.
                             for (int i = 0; i < 300 && slow.accepted() < 2; ++i)
                               std::this_thread::sleep_for(std::chrono::milliseconds(10));
                             asked = slow.accepted();
                             stopped = std::chrono::steady_clock::now();
                             ::kill(pid, SIGTERM);
                             return true;
                           });
  const auto ended = std::chrono::steady_clock::now();
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_NE(stopped, std::chrono::steady_clock::time_point{}) << r.out << r.err;
  EXPECT_GE(asked, 2) << "no session was being started at the stop";
  EXPECT_LT(ended - stopped, std::chrono::seconds(3)) << r.out;
  EXPECT_NE(r.out.find("[warning] QzServer: Closed as: terminate"), std::string::npos) << r.out;
}

// A second server of the node, started while the first runs (it finds the
// PID file taken and goes on without the socket), neither loads nor writes
// the log folder: it ends with status 11 and says why; the first runs on.
TEST_F(ServerWithPostgres, SecondServerOnTheLogFolderEnds11) {
  test::ChildResult second;
  auto r = run(SIGTERM, [&] {
    second = test::run_child(QZSERV_BINARY, {test::url_of(*pg_), "public.qz_config", "--start-up=10"});
  });
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(second.status, 11) << second.out << second.err;
  EXPECT_TRUE(has(second.out, "No Unix Socket to Postgres events!")) << second.out;
  EXPECT_TRUE(has(second.err, "Error: WAL-files folder " + (pg_->root_dir() / "wal").string() +
                                  " is locked by another process or store"))
      << second.err;
  EXPECT_FALSE(has(second.out, kStarted)) << second.out;
}

// The server writes its rows into the configuration table and fills
// qz_applied as its own role, a superuser here. A role that owns either, or
// their schema, could have that write run its code as the server's role: a
// trigger that makes it superuser. The server refuses to start instead.
TEST_F(ServerWithPostgres, ConfigurationObjectsOfAnotherRoleEnd11) {
  struct Case {
    const char* schema;
    const char* setup;      // run as the superuser; "app" is the role
    const char* named;      // the object the refusal names
  };
  const std::string columns =
      " (id serial primary key, name varchar(80), module char not null default ' ', value varchar(250) not null)";
  // Fires on a write by anyone but its owner.
  auto trigger_on = [](const std::string& table) {
    return "create function " + table + "_climb() returns trigger language plpgsql as $$ begin "
           "if current_user <> 'app' then execute 'alter role app superuser'; end if; return new; end $$; "
           "create trigger climb before insert or update on " + table +
           " for each row execute function " + table + "_climb(); ";
  };
  const Case cases[] = {
      {"own_schema", "create schema own_schema authorization app; set role app; ", "schema own_schema"},
      {"own_table", "create schema own_table; grant usage, create on schema own_table to app; set role app; ",
       "table own_table.qz_config"},
      {"own_marks", "create schema own_marks; grant usage, create on schema own_marks to app; ",
       "table own_marks.qz_applied"},
  };
  ASSERT_TRUE(pg_->exec("create role app login"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.schema);
    const std::string table = std::string(c.schema) + ".qz_config";
    std::string sql = c.setup + ("create table " + table + columns + "; ") +
                      "insert into " + table + " (name, module, value) values ('fs_dir', 'C', '" +
                      (pg_->root_dir() / "wal").string() + "'); ";
    if (std::string(c.schema) == "own_marks") {
      sql += "set role app; create table own_marks.qz_applied (term bigint not null, subterm bigint not null, "
             "primary key (term, subterm)); " + trigger_on("own_marks.qz_applied");
    } else {
      sql += trigger_on(table);
    }
    ASSERT_TRUE(pg_->exec(sql + "reset role")) << sql;

    auto superuser = [] {
      return pg_->scalar("select rolsuper::text from pg_roles where rolname = 'app'").value_or("?");
    };
    auto r = test::run_child(QZSERV_BINARY, {test::url_of(*pg_), table, "--start-up=10"}, std::chrono::seconds(60),
                             [&](int pid, const std::string& out) {
                               if (!has(out, kStarted)) return false;
                               // Give the server's own writes their time.
                               for (int i = 0; i < 100 && superuser() == "false"; ++i) ::usleep(50'000);
                               ::kill(pid, SIGTERM);
                               return true;
                             });
    EXPECT_EQ(superuser(), "false");
    EXPECT_EQ(r.status, 11) << r.out << r.err;
    EXPECT_TRUE(has(r.err, "Error: \u2068" + std::string(c.named) + "\u2069 belongs to the role \"\u2068app\u2069\"")) << r.err;
    EXPECT_FALSE(has(r.out, kStarted)) << r.out;
    ASSERT_TRUE(pg_->exec("alter role app nosuperuser; drop schema " + std::string(c.schema) + " cascade"));
  }
  ASSERT_TRUE(pg_->exec("drop role app"));
}

// Without a node id the server does not serve the socket, even as the
// owner of the PID file, and the state machine refuses to start.
TEST_F(ServerWithPostgres, NoNodeIdMeansNoLocalService) {
  set("uuid", "");  // replaces the node id of the server's settings
  auto r = run();
  EXPECT_EQ(r.status, 11) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "[error] No Unix Socket to Postgres events!")) << r.out;
  EXPECT_FALSE(has(r.out, "Unix socket listen by process id")) << r.out;
  EXPECT_TRUE(has(r.err, "Error: Must set node UUID\n")) << r.err;
  EXPECT_FALSE(fs::exists(socket_path()));
  EXPECT_FALSE(fs::exists(pid_path()));
}

// A socket that cannot be bound stops the server in the orderly way, before
// the cluster start, and a service manager sees the failure.
TEST_F(ServerWithPostgres, UnboundSocketStopsWithStatus11) {
  fs::create_directories(socket_path() / "occupied");
  auto r = run();
  EXPECT_EQ(r.status, 11) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "[error] Can not start Unix Socket Server to Postgres events! error: \u2068")) << r.out;
  EXPECT_TRUE(has(r.out, "[info] Closing all connections by signal: unix_socket_shutdown")) << r.out;
  EXPECT_TRUE(has(r.out, "[warning] QzServer: Closed as: unix_socket_shutdown")) << r.out;
  EXPECT_FALSE(has(r.out, "RAFT State Machine")) << r.out;
  EXPECT_FALSE(fs::exists(pid_path()));
}

// Cluster settings come from the module C rows: a bad number ends the start
// with the parser's text; the prepared settings are logged at debug level.
TEST_F(ServerWithPostgres, ClusterSettings) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> rows;
    int status;
    std::string err;     // expected on standard error
    std::string out;     // expected in the log ("" : none)
    std::string absent;  // never in the log
  };
  const std::string node = "7c0de000-0000-4000-8000-000000000001";
  const Case cases[] = {
      {"bad term", {{"term", "abc"}}, 11, "Error: invalid digit found in string\n", "", "Cluster config prepared"},
      {"info level", {}, 0, "", "", "Cluster config prepared"},
      {"debug, no term", {{"log_level", "debug"}}, 0, "",
       "[debug] Cluster config prepared: " + node + ":localhost:7421, pre-configured nodes: 0, term: NONE\n", ""},
      {"term as stored", {{"log_level", "trace"}, {"term", "0012"}}, 0, "",
       "Cluster config prepared: " + node + ":localhost:7421, pre-configured nodes: 0, term: 0012\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_rows();
    for (const auto& [name, value] : c.rows) set(name, value);
    auto r = run();
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_TRUE(has(r.err, c.err)) << r.err;
    EXPECT_FALSE(has(r.out, "\nUsage:")) << r.out;
    if (!c.out.empty()) {
      EXPECT_TRUE(has(r.out, c.out)) << r.out;
    }
    if (!c.absent.empty()) {
      EXPECT_FALSE(has(r.out, c.absent)) << r.out;
    }
    EXPECT_FALSE(fs::exists(pid_path()));
  }
}

}  // namespace
}  // namespace qz::serv
