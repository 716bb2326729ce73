// The extension stand-in against a fake local service on a Unix socket and a
// real PostgreSQL: what it reports with modify and complete, and what it
// leaves committed in the database by the answers it gets.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <filesystem>
#include <mutex>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "gen/db_service.hpp"
#include "pg_harness/pg_harness.hpp"
#include "qz_standin/standin.hpp"

namespace {

using namespace qz;
using types::VarType;

// Records every call; answers from the settings below.
class FakeLocal : public types::LocalGrpc {
 public:
  // The handlers run on the fixture's two io threads, so the call records and the settings are
  // reached under this lock. No handler awaits while holding it.
  std::mutex mu;
  std::vector<types::DbInputEntity> modifies;
  std::vector<types::ClusterComplete> completes;
  // Compared with the size of `modifies` after the push, less one, so the count restarts when a
  // test clears that vector; -1 matches no call.
  int fail_modify_at = -1;  // 0-based index of the modify call to refuse
  // While set, every complete is answered with this failure; it stays in force until a test resets
  // it.
  std::optional<types::rpc::Status> complete_failure;
  uint64_t modify_rows = 1;   // the rows every modify answers
  std::string size = "3";     // the nodes the "E" rows name

  // Records the call before deciding on it, so a refused change is in `modifies` too and counts
  // towards the index. With fail_modify_at = 1, the first push gives index 0 and passes, the
  // second gives index 1 and is refused with code 10.
  Op<types::CommonReply> modify(Request<types::DbInputEntity> r) override {
    std::lock_guard l(mu);
    modifies.push_back(r.message);
    if (static_cast<int>(modifies.size()) - 1 == fail_modify_at) {
      co_return std::unexpected(types::rpc::Status{.code = 10, .text = "party member gone"});
    }
    co_return types::CommonReply{.result = modify_rows};
  }
  // The 3 differs from the default modify answer of 1 and from the commit values 1 and 2, so a
  // test that finds it in a report knows which answer was passed on.
  Op<types::CommonReply> complete(Request<types::ClusterComplete> r) override {
    std::lock_guard l(mu);
    completes.push_back(r.message);
    if (complete_failure) co_return std::unexpected(*complete_failure);
    co_return types::CommonReply{.result = 3};
  }
  Op<types::InfoReply> info(Request<types::InfoRequest> r) override {
    std::lock_guard l(mu);
    if (r.message.input == "E")
      co_return types::InfoReply{.rows = {types::InfoRow{.name = "size", .value = size, .module = "E"}}};
    // Echoes the letters exactly as received, so the caller can see whether they changed on the
    // way.
    co_return types::InfoReply{.rows = {types::InfoRow{.name = "asked", .value = r.message.input, .module = "R"}}};
  }
  Op<types::InfoReply> merge(Request<types::MergeRequest> r) override {
    // Sends the key's term back, or "-" when the key did not arrive. It touches no recorded state
    // and so takes no lock.
    std::string key = r.message.key ? std::to_string(r.message.key->term) : "-";
    co_return types::InfoReply{.rows = {types::InfoRow{.name = "merge", .value = key, .module = "M"}}};
  }
};

class StandinTest : public ::testing::Test {
 protected:
  // Column 7 of items is dropped at once, which leaves an entry in the catalogue that the reported
  // columns must pass over. The key of pairs is declared as (b, a), against the column order, so a
  // key flag taken from position alone would be wrong.
  static void SetUpTestSuite() {
    auto started = qz::testing::PgInstance::start();
    ASSERT_TRUE(started) << started.error().text;
    // gtest needs a static member here, so ownership moves to a raw pointer that TearDownTestSuite
    // deletes.
    pg_ = std::move(*started).release();
    ASSERT_TRUE(pg_->exec("create table public.items (id bigint primary key, name text, qty int, price float8, "
                          "ok boolean, note varchar(20), dropped int); "
                          "alter table public.items drop column dropped; "
                          "create table public.pairs (a int, b int, v text, primary key (b, a))"));
  }
  static void TearDownTestSuite() {
    // Also reached when the instance failed to start; pg_ is then null and the delete does
    // nothing.
    delete pg_;
    pg_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(pg_->exec("truncate public.items, public.pairs"));
    // A new name for each test (fake-1.sock, fake-2.sock and so on), so that a socket file left by
    // one test cannot be in the way of the next.
    socket_ = std::filesystem::path(pg_->root_dir()) / ("fake-" + std::to_string(++counter_) + ".sock");
    auto served = types::LocalGrpcServer(fake_).serve(io_.get_executor(), "unix:" + socket_.string());
    ASSERT_TRUE(served) << served.error().text;
    server_ = std::move(*served);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    auto s = standin::Standin::open({.conninfo = pg_->conninfo(), .socket_path = socket_.string(),
                                     .call_timeout = std::chrono::seconds(10)});
    ASSERT_TRUE(s) << s.error().text;
    standin_.emplace(std::move(*s));
    // The tables live as long as the suite, so from the second test on this meets triggers that
    // are already installed; watch has to accept being repeated.
    ASSERT_TRUE(standin_->watch("public.items"));
    ASSERT_TRUE(standin_->watch("public.pairs"));
  }
  // The client goes first, then the server it talks to, then the guard. stop() makes run() return
  // in both threads even if work is left, and the join must come before the vector is destroyed,
  // since destroying a joinable std::thread ends the process.
  void TearDown() override {
    standin_.reset();
    server_.reset();
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  std::string scalar(const std::string& sql) {
    auto v = pg_->scalar(sql);
    return v ? *v : "error: " + v.error().text;
  }

  // Uses EXPECT because an ASSERT cannot be used in a function that returns a value. If run itself
  // fails, the caller gets an empty report with committed = false.
  standin::TxReport run(std::vector<std::string> statements, bool rollback = false) {
    auto r = standin_->run({.statements = std::move(statements), .client_rollback = rollback});
    EXPECT_TRUE(r) << (r ? "" : r.error().text);
    return r ? *r : standin::TxReport{};
  }

  static inline qz::testing::PgInstance* pg_ = nullptr;
  static inline int counter_ = 0;
  std::filesystem::path socket_;
  std::shared_ptr<FakeLocal> fake_ = std::make_shared<FakeLocal>();
  boost::asio::io_context io_;
  // Keeps io_.run() from returning while nothing is pending, such as between two calls. It is
  // built from io_ and so must be declared after it.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_ =
      boost::asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
  std::unique_ptr<types::rpc::GenericServer> server_;
  std::optional<standin::Standin> standin_;
};

// Changes are reported per row, not per statement: the two-row insert gives modifies 0 and 1, the
// update 2 and the delete 3, hence four calls for three statements.
TEST_F(StandinTest, ReportsEachRowChangeWithTableAndValuesThenCommits) {
  auto report = run({"insert into public.items values (1, 'apple', 3, 1.5, true, null), (2, 'pear', 4, -2, false, 'x')",
                     "update public.items set qty = qty + 1 where id = 1",
                     "delete from public.items where id = 2"});
  EXPECT_TRUE(report.committed) << report.error;
  EXPECT_EQ(report.complete_result, 3);
  ASSERT_EQ(fake_->modifies.size(), 4u);

  // Every entity carries the transaction, the role and the catalogue's view of the table.
  std::string txid = scalar("select xmin::text::bigint from public.items where id = 1");
  // The update wrote the surviving version of row 1 in the same transaction, so its xmin is that
  // transaction's id. On a fresh instance the 64-bit id and the 32-bit xmin are the same number.
  EXPECT_EQ(std::to_string(report.txid), txid);
  const auto& first = fake_->modifies[0];
  EXPECT_EQ(first.tx, report.txid);
  EXPECT_EQ(first.user_role, "postgres");
  EXPECT_EQ(first.iso, 0);
  ASSERT_TRUE(first.table);
  EXPECT_EQ(std::to_string(first.table->oid), scalar("select 'public.items'::regclass::oid"));
  EXPECT_EQ(first.table->db, "postgres");
  EXPECT_EQ(first.table->schema, "public");
  EXPECT_EQ(first.table->table, "items");
  // Each entry is the column number, type oid, name and key flag, in column order.
  std::vector<types::ColumnRef> columns = {{1, 20, "id", true}, {2, 25, "name", false}, {3, 23, "qty", false},
                                           {4, 701, "price", false}, {5, 16, "ok", false},
                                           {6, 1043, "note", false}};  // the dropped column is not there
  EXPECT_EQ(first.table->columns, columns);

  // Values by column type; SQL null as a value-less VarType.
  EXPECT_EQ(first.action, 1);
  EXPECT_TRUE(first.old_data.empty());
  // Keyed by column number. A null column still has its entry, as note does under 6 with an empty
  // VarType, so null can be told from a missing column.
  std::map<uint32_t, VarType> apple = {{1, VarType::make_int(1)}, {2, VarType::make_text("apple")},
                                       {3, VarType::make_int(3)}, {4, VarType::make_flt(1.5)},
                                       {5, VarType::make_bool(true)}, {6, VarType{}}};
  EXPECT_EQ(first.new_data, apple);

  // An update carries both whole rows: the old one equals what the insert reported, and the new
  // one has qty 3 + 1 = 4.
  const auto& update = fake_->modifies[2];
  EXPECT_EQ(update.action, 0);
  EXPECT_EQ(update.old_data, apple);
  EXPECT_EQ(update.new_data.at(3), VarType::make_int(4));

  // A delete fills only the old row, the mirror image of an insert.
  const auto& del = fake_->modifies[3];
  EXPECT_EQ(del.action, 2);
  EXPECT_EQ(del.old_data.at(1), VarType::make_int(2));
  EXPECT_EQ(del.old_data.at(4), VarType::make_flt(-2));
  EXPECT_TRUE(del.new_data.empty());

  ASSERT_EQ(fake_->completes.size(), 1u);
  EXPECT_EQ(fake_->completes[0].txid, report.txid);
  EXPECT_EQ(fake_->completes[0].commit, 1);
  EXPECT_EQ(scalar("select string_agg(id || ':' || qty, ',') from public.items"), "1:4");
}

TEST_F(StandinTest, CompositeKeyTruncateAndIsolationAreReported) {
  auto r = standin_->run({.statements = {"insert into public.pairs values (1, 2, 'v')", "truncate public.pairs"},
                          .isolation = standin::Isolation::serializable});
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_TRUE(r->committed) << r->error;
  ASSERT_EQ(fake_->modifies.size(), 2u);
  const auto& cols = fake_->modifies[0].table->columns;
  ASSERT_EQ(cols.size(), 3u);
  // The columns come in table order a, b, v, whatever the order inside the key, so the first two
  // carry the flag.
  EXPECT_TRUE(cols[0].pk && cols[1].pk);
  EXPECT_FALSE(cols[2].pk);
  // The enum's number goes out unchanged: serializable is 3.
  EXPECT_EQ(fake_->modifies[0].iso, 3);
  // A truncate is reported once for the table, with no row values on either side.
  EXPECT_EQ(fake_->modifies[1].action, 3);
  EXPECT_TRUE(fake_->modifies[1].old_data.empty() && fake_->modifies[1].new_data.empty());
}

// What stays in the database depends on the answers; nothing stays open.
TEST_F(StandinTest, AnswersDecideTheLocalOutcome) {
  // Each case runs a two-row insert, which makes two modify calls, so fail_modify_at 0 refuses the
  // first and 1 the second.
  struct Case {
    const char* name;
    int fail_modify_at;
    bool complete_fails;
    bool client_rollback;
    bool committed;
    std::vector<int32_t> complete_commits;  // the commit field of each complete call
  };
  // The commit field shows what was asked, not what came of it. When complete is refused, it still
  // reads 1 although the database rolls back; after a refused modify or a client rollback it reads
  // 2. Each case makes exactly one complete call.
  const Case cases[] = {
      {"server agrees", -1, false, false, true, {1}},
      {"client rollback", -1, false, true, false, {2}},
      {"complete refused", -1, true, false, false, {1}},
      {"second modify refused", 1, false, false, false, {2}},
      // The server took the refused change's check-in: it hears the end.
      {"first modify refused", 0, false, false, false, {2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(pg_->exec("truncate public.items"));
    {
      std::lock_guard l(fake_->mu);
      // Needed for more than tidy records: the fake finds the call to refuse from the size of this
      // vector, so leftovers would shift the index.
      fake_->modifies.clear();
      fake_->completes.clear();
      fake_->fail_modify_at = c.fail_modify_at;
      if (c.complete_fails) fake_->complete_failure = types::rpc::Status{.code = 2, .text = "no quorum"};
      else fake_->complete_failure.reset();
    }
    auto report = run({"insert into public.items (id) values (10), (11)"}, c.client_rollback);
    EXPECT_EQ(report.committed, c.committed) << report.error;
    EXPECT_EQ(scalar("select count(*) from public.items"), c.committed ? "2" : "0");
    std::vector<int32_t> commits;
    for (const auto& cc : fake_->completes) commits.push_back(cc.commit);
    EXPECT_EQ(commits, c.complete_commits);
    if (c.complete_fails) {
      // The report names the call, then the status code and text as the fake gave them.
      EXPECT_EQ(report.error, "complete refused (2): no quorum");
    }
    if (c.fail_modify_at >= 0) {
      EXPECT_EQ(report.error, "modify refused (10): party member gone");
    }
    EXPECT_EQ(scalar("select count(*) from pg_stat_activity where state like 'idle in transaction%'"), "0");
  }
}

// A modify's answer counts the rows the party members changed; an empty
// party (two nodes under the default rule, a table whose rule lets the
// origin commit alone) answers 0. The count decides nothing here: the
// server itself refuses a change a member found no row for.
TEST_F(StandinTest, AModifyAnsweringNoRowsCommits) {
  struct Case {
    const char* name;
    std::string statement;
  };
  // Every case starts from the single row (30, 1), and each statement changes exactly one row.
  const Case cases[] = {
      {"update", "update public.items set qty = 5 where id = 30"},
      {"delete", "delete from public.items where id = 30"},
      {"insert", "insert into public.items (id) values (31)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(pg_->exec("truncate public.items; insert into public.items (id, qty) values (30, 1)"));
    {
      std::lock_guard l(fake_->mu);
      fake_->completes.clear();
      fake_->modify_rows = 0;
    }
    auto report = standin_->run({.statements = {c.statement}});
    ASSERT_TRUE(report) << report.error().text;
    EXPECT_TRUE(report->committed) << report->error;
    // One element of value 0: one modify was answered, and its zero was kept in the report.
    EXPECT_EQ(report->modify_results, std::vector<int64_t>{0});
    ASSERT_EQ(fake_->completes.size(), 1u);
    EXPECT_EQ(fake_->completes[0].commit, 1);
    // The starting state reads "1:1". The update leaves "1:5", the delete "0:0" and the insert
    // "2:1", since sum skips the new row's null qty; so anything but "1:1" means that the change
    // stayed.
    EXPECT_NE(scalar("select count(*) || ':' || coalesce(sum(qty), 0) from public.items"), "1:1");
  }
}

TEST_F(StandinTest, FailedStatementRollsBackAndTellsTheServer) {
  // The first insert is reported before the second one runs and breaks the primary key. The server
  // has therefore heard of a change that will not stay, and must be sent complete with 2.
  auto report = run({"insert into public.items (id) values (20)", "insert into public.items (id) values (20)"});
  EXPECT_FALSE(report.committed);
  EXPECT_NE(report.error.find("duplicate key"), std::string::npos) << report.error;
  ASSERT_EQ(fake_->completes.size(), 1u);
  EXPECT_EQ(fake_->completes[0].commit, 2);
  EXPECT_EQ(scalar("select count(*) from public.items"), "0");
}

TEST_F(StandinTest, UnwatchedTablesAndServerSessionsAreNotReported) {
  ASSERT_TRUE(pg_->exec("create table if not exists public.quiet (id int)"));
  auto report = run({"insert into public.quiet values (1)"});
  EXPECT_TRUE(report.committed);
  EXPECT_TRUE(fake_->modifies.empty());
  EXPECT_TRUE(fake_->completes.empty());
  // Another session (as the server's applier would be) changes a watched table freely.
  ASSERT_TRUE(pg_->exec("insert into public.items (id) values (30)"));
  // The triggers on items fire in this session too, but capture does nothing there because the
  // session never set qz_standin.session.
  EXPECT_TRUE(fake_->modifies.empty());
}

TEST_F(StandinTest, InfoAndMergeRowsComeBack) {
  // Lower case on purpose: the fake echoes the letters, so any change of case on the way would
  // show in the value.
  auto info = standin_->info("sr");
  ASSERT_TRUE(info) << info.error().text;
  ASSERT_EQ(info->size(), 1u);
  EXPECT_EQ((*info)[0].value, "sr");
  auto merge = standin_->merge({.key = types::EntityKey{.term = 7}, .pull = true});
  ASSERT_TRUE(merge) << merge.error().text;
  // A "-" here would mean that the key was lost between the request and the service.
  EXPECT_EQ((*merge)[0].value, "7");
}

// A server that restarts on the same path: the broken connection is replaced
// by a new one (checked again) before the next call, as gRPC's own
// reconnection did.
TEST_F(StandinTest, ACallAfterTheServerRestartedGoesThrough) {
  auto client = standin::LocalClient::connect(socket_.string(), std::chrono::seconds(10));
  ASSERT_TRUE(client) << client.error().text;
  // Makes sure that the connection works before the server behind it is replaced.
  ASSERT_TRUE(client->info("a"));
  // The old server has to release the path before the new one can bind the same name.
  server_.reset();
  auto served = types::LocalGrpcServer(fake_).serve(io_.get_executor(), "unix:" + socket_.string());
  ASSERT_TRUE(served) << served.error().text;
  server_ = std::move(*served);
  // The first call may still meet the old connection's end; within a few
  // the client must be on the new server.
  bool answered = false;
  for (int i = 0; i < 3 && !answered; ++i) answered = client->info("b").has_value();
  EXPECT_TRUE(answered);
}

// The command line: output lines and exit statuses.
TEST_F(StandinTest, CommandLineRunsAndPrints) {
  // Returns the exit status and the output with stderr merged in. A command that hangs is ended
  // after 60 seconds, and timeout then exits with 124, which matches no status expected below.
  auto shell = [](const std::string& args) {
    std::string cmd = std::string("timeout 60 ") + QZ_STANDIN_BINARY + " " + args + " 2>&1";
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    char buf[512];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    int status = ::pclose(p);
    return std::pair{WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
  };
  // The single quotes keep the connection string one argument when it contains spaces.
  std::string common = "--db '" + pg_->conninfo() + "' --socket " + socket_.string();
  auto [ok, ok_out] = shell(common + " run \"insert into public.items (id) values (40)\"");
  EXPECT_EQ(ok, 0) << ok_out;
  // Action 1 is the insert; the 1 and the 3 after the arrows are the fake's answers to modify and
  // complete.
  EXPECT_NE(ok_out.find("modify public.items action 1 -> 1\ncomplete -> 3\ncommitted txid "), std::string::npos)
      << ok_out;

  {
    std::lock_guard l(fake_->mu);
    fake_->complete_failure = types::rpc::Status{.code = 2, .text = "no quorum"};
  }
  auto [refused, refused_out] = shell(common + " run \"insert into public.items (id) values (41)\"");
  // A transaction that was rolled back exits with 1, apart from the 2 for a wrong command line
  // below.
  EXPECT_EQ(refused, 1) << refused_out;
  EXPECT_NE(refused_out.find("rolled back: complete refused (2): no quorum"), std::string::npos) << refused_out;
  EXPECT_EQ(scalar("select string_agg(id::text, ',') from public.items"), "40");

  // info asks the server alone, so it has to work without --db. Each row prints as module, name
  // and value, separated by tabs.
  auto [info, info_out] = shell("--socket " + socket_.string() + " info sr");
  EXPECT_EQ(info, 0) << info_out;
  EXPECT_EQ(info_out, "R\tasked\tsr\n");
  EXPECT_EQ(shell("run").first, 2);
}

// Every value as the column's type writes it, or in the native member with
// its exact value: nothing may change on the way to the other nodes.
TEST_F(StandinTest, ValuesKeepTheirExactForm) {
  // The suite shares one instance, so leftovers are dropped first, the table before the type that
  // its column p uses.
  ASSERT_TRUE(pg_->exec(
      "drop table if exists public.kinds; drop type if exists public.pair;"
      "create type public.pair as (a int, b text);"
      "create table public.kinds (id int primary key, j json, jb jsonb, f4 real, f8 float8, ia int[], "
      "ta text[], p public.pair, ok bool, x xml, pt point)"));
  ASSERT_TRUE(standin_->watch("public.kinds"));
  struct Case {
    const char* column;
    const char* literal;  // as SQL
    VarType want;
  };
  // json keeps its input text, so the spacing, the key order and the repeated "a" must all
  // survive. A real 1.1 is sent as the double nearest to what the float holds, about 1.10000002,
  // not as 1.1. For arrays and composites, the quoting added by the outer row's text must come off
  // while their own quoting stays.
  const Case cases[] = {
      {"j", R"('{"b":1, "a":[1,2], "a":3}')", VarType::make_text(R"({"b":1, "a":[1,2], "a":3})")},
      {"j", "'1e3'", VarType::make_text("1e3")},
      {"j", "'null'", VarType::make_text("null")},
      {"j", "null", VarType{}},
      {"j", R"('"s"')", VarType::make_text(R"("s")")},
      {"jb", "'null'", VarType::make_text("null")},
      {"f4", "1.1", VarType::make_flt(static_cast<double>(1.1f))},
      {"f4", "'-0'", VarType::make_flt(-0.0)},
      {"f4", "3.4028235e38", VarType::make_flt(static_cast<double>(3.4028235e38f))},
      {"f8", "'-0'", VarType::make_flt(-0.0)},
      {"f8", "0.1", VarType::make_flt(0.1)},
      {"f8", "'1e-300'", VarType::make_flt(1e-300)},
      {"ia", "'{1,NULL,3}'", VarType::make_text("{1,NULL,3}")},
      {"ta", R"(array['a,b', 'c"d', '', null])", VarType::make_text(R"({"a,b","c\"d","",NULL})")},
      {"p", R"q(row(1, 'x y)"'))q", VarType::make_text(R"q((1,"x y)"""))q")},
      {"p", "row(null, '')", VarType::make_text(R"((,""))")},
      {"ok", "false", VarType::make_bool(false)},
      {"x", "'<a b=\"1\">t</a>'", VarType::make_text("<a b=\"1\">t</a>")},
      {"pt", "'(1.5,-0)'", VarType::make_text("(1.5,-0)")},
  };
  int id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.column) + " = " + c.literal);
    // Leaves this case's entity at index 0; the rows themselves pile up in the table, which is why
    // id grows with each case.
    fake_->modifies.clear();
    ++id;
    auto report = run({fmt::format("insert into public.kinds (id, {}) values ({}, {})", c.column, id, c.literal)});
    ASSERT_TRUE(report.committed) << report.error;
    ASSERT_EQ(fake_->modifies.size(), 1u);
    const auto& e = fake_->modifies[0];
    uint32_t attnum = 0;
    // Finds the column's number by its name. Without a match it stays 0, which no user column has,
    // and the check on the next line fails.
    for (const auto& col : e.table->columns) attnum = col.name == c.column ? col.attnum : attnum;
    ASSERT_TRUE(e.new_data.contains(attnum));
    const VarType& got = e.new_data.at(attnum);
    EXPECT_EQ(got, c.want) << "got " << (got.value ? got.to_text() : "SQL null");
    // The other columns are SQL null, not texts.
    for (const auto& col : e.table->columns) {
      // at() throws if a column is absent, so each column that was not set must be present with an
      // empty value.
      if (col.attnum != attnum && col.name != "id") { EXPECT_FALSE(e.new_data.at(col.attnum).value) << col.name; }
    }
  }
}

TEST(StandinValues, RecordTextsSplitIntoFields) {
  using Fields = std::vector<std::optional<std::string>>;
  // An empty field without quotes is null, while quotes only delimit and are taken off.
  EXPECT_EQ(*standin::record_fields("(1,,\"a b\")"), (Fields{"1", std::nullopt, "a b"}));
  // A quoted empty field is an empty string, not null. Inside quotes, a doubled quote stands for
  // one quote and a doubled backslash for one backslash.
  EXPECT_EQ(*standin::record_fields("(\"\",\"x\"\"y\",\"\\\\\")"), (Fields{"", "x\"y", "\\"}));
  EXPECT_EQ(*standin::record_fields("(,)"), (Fields{std::nullopt, std::nullopt}));
  // A row of one null column looks like this, so the result is one null field and not an empty
  // list.
  EXPECT_EQ(*standin::record_fields("()"), (Fields{std::nullopt}));
  EXPECT_FALSE(standin::record_fields("1,2"));
  // The parenthesis falls inside the quotes that were never closed, so the record has no end.
  EXPECT_FALSE(standin::record_fields("(\"open)"));
}

TEST(StandinValues, ColumnTypesMapToValueKinds) {
  struct Case {
    uint32_t oid;
    std::optional<std::string> text;
    VarType want;
  };
  // INT64_MAX is the largest value that fits an Int; the next case, of twenty digits, does not fit
  // and falls back to text instead of being cut or wrapped.
  const Case cases[] = {
      {21, "-7", VarType::make_int(-7)},
      {20, "9223372036854775807", VarType::make_int(INT64_MAX)},
      {20, "99999999999999999999", VarType::make_text("99999999999999999999")},  // not an int8: kept as text
      {700, "0.25", VarType::make_flt(0.25)},
      {700, "1.1", VarType::make_flt(static_cast<double>(1.1f))},  // the double the float holds
      {701, "-0", VarType::make_flt(-0.0)},
      {16, "f", VarType::make_bool(false)},
      {16, "t", VarType::make_bool(true)},
      {1700, "12.500", VarType::make_text("12.500")},  // numeric keeps its exact text
      {23, std::nullopt, VarType{}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(standin::column_value(c.oid, c.text), c.want) << c.oid << " " << c.text.value_or("null");
  }
  // NaN is not equal to itself, so it cannot go in the table above; the check looks at which
  // alternative the value holds.
  auto nan = standin::column_value(701, "NaN");
  ASSERT_TRUE(nan.value && nan.value->index() == 2);
}


// Someone else bound the socket's name (the server was down, the folder let
// them): the client learns who serves it before it sends a byte, and sends
// nothing to an account that is not the server's.
TEST(StandinLocalSocket, OnlyTheServersAccountGetsTheConnection) {
  constexpr uid_t kStranger = 65534;  // nobody
  struct Case {
    const char* name;
    std::vector<uid_t> server_uids;
    bool refused;
  };
  const Case cases[] = {
      {"a stranger's socket is refused", {}, true},
      {"the server's own account, named", {kStranger}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    char dir_template[] = "/tmp/qz-standin-peer-XXXXXX";
    ASSERT_NE(::mkdtemp(dir_template), nullptr);
    const std::string dir = dir_template;
    // mkdtemp makes the directory for its owner alone; the other account needs write access to
    // bind a socket in it.
    ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
    const std::string path = dir + "/.s.QZ.5999";
    // Both pipes run from the child to the test: `ready` says that the socket is listening, `told`
    // carries the number of bytes received.
    int ready[2], told[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(told), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // Changing the account needs privilege, such as root's. The group goes first, because after
    // the uid changes the process may no longer change it. _exit skips the exit handlers copied
    // from the test process, and each failing step has its own status.
    if (child == 0) {
      // The stranger: binds the name, takes one connection, and tells how
      // many bytes it was sent within a second.
      if (::syscall(SYS_setresgid, kStranger, kStranger, kStranger) != 0 ||
          ::syscall(SYS_setresuid, kStranger, kStranger, kStranger) != 0)
        ::_exit(3);
      int l = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un sa{};
      sa.sun_family = AF_UNIX;
      std::snprintf(sa.sun_path, sizeof(sa.sun_path), "%s", path.c_str());
      // The ready byte is written only after listen succeeds, so the client cannot try to connect
      // too early.
      if (::bind(l, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 || ::listen(l, 4) != 0) ::_exit(4);
      (void)!::write(ready[1], "r", 1);
      pollfd p{l, POLLIN, 0};
      if (::poll(&p, 1, 10000) != 1) ::_exit(5);
      int conn = ::accept(l, nullptr, nullptr);
      long got = 0;
      char buf[256];
      // Counts until the peer closes, a read fails or one second passes in silence; each arrival
      // starts the second anew. A refused connection ends with a count of 0.
      for (pollfd q{conn, POLLIN, 0}; ::poll(&q, 1, 1000) == 1;) {
        ssize_t n = ::read(conn, buf, sizeof(buf));
        if (n <= 0) break;
        got += n;
      }
      (void)!::write(told[1], &got, sizeof(got));
      ::_exit(0);
    }
    char r = 0;
    ASSERT_EQ(::read(ready[0], &r, 1), 1) << "the stranger did not bind the socket";
    auto client = standin::LocalClient::connect(path, std::chrono::seconds(2), c.server_uids);
    // Starts at -1 so that a count never received cannot pass for "nothing was sent".
    long sent = -1;
    ASSERT_EQ(::read(told[0], &sent, sizeof(sent)), static_cast<ssize_t>(sizeof(sent)));
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    if (c.refused) {
      ASSERT_FALSE(client);
      // 7 is gRPC's PERMISSION_DENIED; an error without a code becomes 0 here and fails the check.
      EXPECT_EQ(client.error().grpc_code.value_or(0), 7);
      EXPECT_NE(client.error().text.find("is served by uid 65534, not by the server's account"), std::string::npos)
          << client.error().text;
      EXPECT_EQ(sent, 0);
    } else {
      // The stranger never answers, so what connect returned is not checked. Bytes arriving are
      // proof enough that the named account was accepted.
      EXPECT_GT(sent, 0) << "the connection was not handed over";
    }
    for (int fd : {ready[0], ready[1], told[0], told[1]}) ::close(fd);
    std::filesystem::remove_all(dir);
  }
}

}  // namespace
