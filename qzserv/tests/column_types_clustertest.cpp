// Every column type copied exactly: three qzserv processes, each with its
// own PostgreSQL instance in its own time zone. One row per type and edge
// value is inserted at node 0, updated at node 1 and deleted at node 2;
// after each step every node's rows are compared as text. A type that
// cannot be carried is refused with an error of its own kind (status 9),
// never taken for a conflict. And a change is of one row: an update of one
// of two identical rows of a table without a primary key is refused, and
// every node keeps both rows as they were.
// Checks DB-2 (docs/design/database-side.md).

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cluster_harness/cluster_harness.hpp"

namespace qz::serv {
namespace {

using namespace std::chrono_literals;
using testing::LocalCluster;
using standin::TxRequest;

constexpr auto kLeaderWait = 40s;
constexpr auto kSameWait = 15s;

// Every node's rows as text in the same session settings.
constexpr const char* kRows =
    "with s as materialized (select set_config('TimeZone', 'UTC', false), set_config('DateStyle', 'ISO, MDY', false),"
    " set_config('extra_float_digits', '1', false), set_config('IntervalStyle', 'postgres', false))"
    " select coalesce((select string_agg(k::text, E'\\n' order by id) from public.kinds k), '-') || E'\\n' ||"
    " (select string_agg(j::text, ',' order by j::text) from public.jobs j) from s";

struct Case {
  const char* column;  // also names the case
  const char* type;
  const char* first;   // the inserted value, as SQL
  const char* second;  // the value the update writes
  bool update_refused = false;  // the type cannot be carried: refused, status 9
};

// Columns may repeat: each case is a row of its own.
const Case kCases[] = {
    {"i2", "int2", "32767", "-32768"},
    {"i4", "int4", "2147483647", "-2147483648"},
    {"i8", "int8", "9223372036854775807", "-9223372036854775808"},
    {"n", "numeric", "12.500", "'NaN'"},
    {"n", "numeric", "-0.000001", "1e40"},
    {"f8", "float8", "'-0'", "0"},
    {"f8", "float8", "0", "'-0'"},
    {"f8", "float8", "1e-300", "'Infinity'"},
    {"f8", "float8", "'NaN'", "1.7976931348623157e308"},
    {"f8", "float8", "0.1", "'-Infinity'"},
    {"f4", "float4", "1.1", "'-0'"},
    {"f4", "float4", "3.4028235e38", "0.1"},
    {"f4", "float4", "'NaN'", "1e-45"},
    {"f4", "float4", "'-0'", "16777217"},
    {"b", "bool", "true", "false"},
    {"t", "text", R"(E'quote'' back\\ slash "dq" \t tab')", "'é ∑ 😀 ' || chr(1)"},
    {"t", "text", "''", "repeat('x', 100000)"},
    {"vc", "varchar(5)", "'ab '", "'abcde'"},
    {"ch", "char(3)", "'a'", "'abc'"},
    {"by", "bytea", R"('\x00ff27')", "''"},
    {"d", "date", "'2026-02-28'", "'infinity'"},
    {"ts", "timestamp", "'2026-03-08 02:30:00.000001'", "'-infinity'"},
    {"tz", "timestamptz", "'2026-03-08 02:30:00+00'", "'1999-12-31 23:59:59.999999-03:30'"},
    {"tm", "time", "'24:00'", "'00:00:00.5'"},
    {"ttz", "timetz", "'12:00+05:30'", "'12:00-03:30'"},
    {"iv", "interval", "'1 year 2 mons -3 days 04:05:06.789'", "'-1 microsecond'"},
    {"u", "uuid", "'7c0de000-0000-4000-8000-000000000001'", "'ffffffff-ffff-ffff-ffff-ffffffffffff'"},
    {"ip", "inet", "'192.168.0.1/24'", "'::1'"},
    {"cd", "cidr", "'10.0.0.0/8'", "'2001:db8::/32'"},
    {"m", "money", "12.34", "-0.01"},
    {"bt", "bit(4)", "B'1010'", "B'0101'"},
    {"vb", "varbit", "B''", "B'1'"},
    {"tv", "tsvector", "'a:1 b:2'", "''"},
    {"j", "json", R"('{"b":1, "a":[1,2], "a":3}')", "'1e3'"},
    {"j", "json", "'null'", R"('"s"')"},
    {"j", "json", "null", "'null'"},
    {"j", "json", R"('"s"')", "null"},
    {"jb", "jsonb", R"('{"a": 1}')", "'null'"},
    {"x", "xml", R"('<a b="1">t</a>')", "'<b/>'"},
    {"pt", "point", "'(1.5,-0)'", "'(0,0)'"},
    {"bx", "box", "'(1,1),(0,0)'", "'(2,0.5),(0,0)'"},
    {"ia", "int[]", "'{1,NULL,3}'", "'{}'"},
    {"ta", "text[]", R"(array['a,b', 'c"d', '', null])", "'{{a,b},{c,d}}'"},
    {"ja", "json[]", R"(array['{"a":1}'::json, 'null'])", "'{}'"},
    {"pr", "public.pair", R"q(row(1, 'x y)"'))q", "row(null, '')"},
    {"pr", "public.pair", "row(null, null)", "row(2, 'z')"},
    {"e", "public.mood", "'happy'", "'sad'"},
    {"dp", "public.posint", "5", "6"},
    {"dj", "public.jdoc", "'{}'", "'[]'", true},
};

std::string schema() {
  std::string columns;
  std::vector<std::string> seen;
  for (const auto& c : kCases) {
    if (std::find(seen.begin(), seen.end(), c.column) != seen.end()) continue;
    seen.push_back(c.column);
    columns += fmt::format(", {} {}", c.column, c.type);
  }
  return "create type public.pair as (a int, b text);"
         "create type public.mood as enum ('sad', 'happy');"
         "create domain public.posint as int check (value > 0);"
         "create domain public.jdoc as json;"
         "create table public.kinds (id int primary key" +
         columns +
         ");"
         "create table public.jobs (name text, taken bool);"
         "insert into public.jobs values ('x', false), ('x', false)";
}

TEST(ColumnTypesTest, EveryTypeIsCopiedExactlyAtEveryNode) {
  // ---- Step: three nodes in three time zones, the same tables at each.
  auto c = LocalCluster::start({.nodes = 3, .qzserv = QZSERV_BINARY});
  ASSERT_TRUE(c) << c.error().text;
  auto& cluster = **c;
  // QZ_FAULT_LOGS=<folder> keeps every node's whole server log of a failure.
  struct KeepLogs {
    LocalCluster& cluster;
    ~KeepLogs() {
      if (::testing::Test::HasFailure()) cluster.keep_logs("ColumnTypes");
    }
  } keep_logs{cluster};
  ASSERT_TRUE(cluster.exec_all(schema()));
  const char* zones[] = {"UTC", "Asia/Kolkata", "America/St_Johns"};
  for (int i = 0; i < 3; ++i) {
    auto zoned = cluster.node(i).pg->exec(fmt::format("alter database postgres set timezone = '{}'", zones[i]));
    ASSERT_TRUE(zoned) << zoned.error().text;
  }
  ASSERT_TRUE(cluster.start_servers());
  auto view = cluster.wait_for_leader(kLeaderWait);
  ASSERT_TRUE(view) << view.error().text;
  for (int i = 0; i < 3; ++i) {
    auto s = cluster.standin(i);
    ASSERT_TRUE(s) << s.error().text;
    for (const char* table : {"public.kinds", "public.jobs"}) ASSERT_TRUE((*s)->watch(table));
  }
  // A node takes writes once it has joined its leader and caught up after
  // its start, and its changes commit once their party member has caught
  // up too: until then a change is refused, or fails at its commit. Each
  // node commits a row of its own, and deletes it, before the cases start.
  for (int i = 0; i < 3; ++i) {
    auto s = cluster.standin(i);
    ASSERT_TRUE(s) << s.error().text;
    for (const std::string& sql : {fmt::format("insert into public.kinds (id) values ({})", -1 - i),
                                   fmt::format("delete from public.kinds where id = {}", -1 - i)}) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      for (;;) {
        auto r = (*s)->run(TxRequest{.statements = {sql}});
        ASSERT_TRUE(r) << r.error().text;
        if (r->committed) break;
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "node " << i << " refuses writes: " << r->error;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
    }
  }

  // One transaction per case at `node`; its outcome checked against the
  // case's expectation.
  auto run = [&](int node, const Case& k, int id, const std::string& sql, bool refused) {
    SCOPED_TRACE(fmt::format("case {} ({} {} -> {}) at node {}: {}", id, k.type, k.first, k.second, node, sql));
    auto s = cluster.standin(node);
    ASSERT_TRUE(s) << s.error().text;
    // A conflict (another change of the row not yet settled at a member:
    // a refused change's rollback on its way there) is retried, as a client
    // retries it; at most 30 times, 200 ms apart.
    auto r = (*s)->run(TxRequest{.statements = {sql}});
    for (int again = 0; again < 30 && r && !r->committed && r->error.rfind("modify refused (9): ", 0) != 0 &&
                        (r->error.find("came first") != std::string::npos ||
                         r->error.find("Conflict") != std::string::npos);
         ++again) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      r = (*s)->run(TxRequest{.statements = {sql}});
    }
    ASSERT_TRUE(r) << r.error().text;
    if (!refused) {
      EXPECT_TRUE(r->committed) << r->error;
      return;
    }
    EXPECT_FALSE(r->committed);
    EXPECT_EQ(r->error.rfind("modify refused (9): ", 0), 0u) << r->error;
  };
  auto same_everywhere = [&](const char* step) {
    auto same = cluster.wait_for_same(kRows, kSameWait);
    ASSERT_TRUE(same) << step << ": " << same.error().text;
  };

  // ---- Step: every row inserted at node 0.
  for (int id = 1; const auto& k : kCases) {
    run(0, k, id, fmt::format("insert into public.kinds (id, {}) values ({}, {})", k.column, id, k.first), false);
    ++id;
  }
  same_everywhere("after the inserts");

  // ---- Step: every row updated at node 1 (each update names the row by
  // every old value at the other nodes).
  for (int id = 1; const auto& k : kCases) {
    run(1, k, id, fmt::format("update public.kinds set {} = {} where id = {}", k.column, k.second, id),
        k.update_refused);
    ++id;
  }
  same_everywhere("after the updates");

  // ---- Step: every row deleted at node 2. A row whose update was refused
  // is deleted at node 1, which made the refused change: until its rollback
  // reaches the leader, the others' changes of the row conflict with it
  // (status 10, "still under way").
  for (int id = 1; const auto& k : kCases) {
    run(k.update_refused ? 1 : 2, k, id, fmt::format("delete from public.kinds where id = {}", id), false);
    ++id;
  }
  same_everywhere("after the deletes");
  auto left = cluster.node(0).pg->scalar("select count(*) from public.kinds");
  ASSERT_TRUE(left) << left.error().text;
  EXPECT_EQ(*left, "0");

  // ---- Step: one of two identical rows of a table without a primary key,
  // by its place at node 1, and then both in one statement: neither can be
  // named at the other nodes, so both are refused and every node keeps
  // ('x', false) twice.
  const Case jobs{"taken", "bool", "false", "true"};
  run(1, jobs, 0, "update public.jobs set taken = true where ctid = (select ctid from public.jobs limit 1)", true);
  run(1, jobs, 0, "update public.jobs set taken = true", true);
  same_everywhere("after the updates of identical rows");
  for (int i = 0; i < 3; ++i) {
    auto rows = cluster.node(i).pg->scalar("select string_agg(name || taken, ',') from public.jobs");
    ASSERT_TRUE(rows) << rows.error().text;
    EXPECT_EQ(*rows, "xfalse,xfalse") << "node " << i;
  }
}

}  // namespace
}  // namespace qz::serv
