// The configuration load and the catalogue against a real PostgreSQL,
// through the server's globals (one pool for the whole file).
#include <gtest/gtest.h>

#include <sstream>

#include "catalog/mod.hpp"
#include "config_load.hpp"
#include "globals.hpp"
#include "support/runtime.hpp"

namespace qz::serv {
namespace {

using test::run;

// Starts one PostgreSQL instance for the whole suite and runs the configuration load, the
// catalogue lookups and the connection pool against its database shop. SetUpTestSuite puts the
// database's URL into the global configuration, because the catalogue and pool calls take no URL.
// Tests of the load make a table of their own with make_table and pass its name on through
// args_for. The instance, the catalogue and the pool are shared by the tests, so a table name can
// be created only once.
class ConfigLoad : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pg_ = test::start_postgres("3f1b7c2e-0000-4000-8000-00000000000a").release();
    ASSERT_TRUE(pg_->exec("create database shop"));
    run([]() -> boost::asio::awaitable<void> {
      auto& args = ARG_CONFIG();
      auto guard = co_await args.lock.write();
      args.value.db_url = test::url_of(*pg_, "shop");
    }());
  }
  static void TearDownTestSuite() { delete pg_; }

  // A configuration table `name` in database shop with `rows` (SQL values).
  static void make_table(const std::string& name, const std::string& rows) {
    // The name goes in unquoted, so "cfg.rows" means table rows in schema cfg. The serial ids
    // follow the order of the rows from 1, and the tests rely on that.
    auto made = pg_->exec("create schema if not exists cfg; create table " + name +
                              " (id serial primary key, name varchar(80), module char not null default ' ', "
                              "value varchar(250) not null); insert into " + name + " (name, module, value) values " + rows,
                          "shop");
    ASSERT_TRUE(made) << made.error().text;
  }

  static ArgConfig args_for(const std::string& table) {
    ArgConfig cfg = default_args();
    cfg.db_url = test::url_of(*pg_, "shop");
    cfg.config_table = table;
    cfg.table_name = table;
    return cfg;
  }

  static qz::testing::PgInstance* pg_;
};
qz::testing::PgInstance* ConfigLoad::pg_ = nullptr;

TEST_F(ConfigLoad, RowsBecomeTheParameterMap) {
  // Rows of module A are named so that their key is config_key() of the
  // table: "A." + ".<db>.<schema>.<table>". t1 holds the rule Half, encoded.
  make_table("cfg.rows",
             "('term', 'C', '12'), ('hidden', ' ', 'x'), ('lower', 'a', 'not decoded'), "
             "('.shop.public.t1', 'A', 'CgYKAggDEgA='), ('.shop.public.t2', 'A', 'rnd'), "
             "('.shop.public.t3', 'A', ''), ('term', 'C', '13'), ('current_database', 'C', 'elsewhere'), "
             "('node-b', 'N', '10.0.0.2:7500')");
  // A row without a name must not make the load fail. It is added last and takes id 10, so the ids
  // expected below stay as they are.
  ASSERT_TRUE(pg_->exec("insert into cfg.rows (name, module, value) values (null, 'C', 'nameless')", "shop"));
  ArgConfig cfg = args_for("cfg.rows");
  std::ostringstream out, err;
  auto params = run(load_configuration(cfg, {out, err}));
  ASSERT_TRUE(params) << params.error().text;
  // Both streams stay empty when the first attempt succeeds: the retry messages and the "Connected
  // in" line belong to a load that had to wait.
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(err.str(), "");

  // Gives a visible marker for an absent key, so that a failed comparison shows it instead of at()
  // throwing.
  auto value = [&](const std::string& key) {
    auto it = params->find(key);
    return it == params->end() ? std::string("<missing>") : it->second.value;
  };
  EXPECT_EQ(value("S.port"), std::to_string(pg_->port()));
  EXPECT_EQ(value("S.unix_socket_directories"), pg_->socket_dir().string());
  EXPECT_EQ(value("S.max_prepared_transactions"), "10");
  EXPECT_EQ(value("C.uuid"), "3f1b7c2e-0000-4000-8000-00000000000a");
  // Term is in the table twice, as row 1 with 12 and as row 7 with 13.
  EXPECT_EQ(value("C.term"), "13") << "the later row wins";
  EXPECT_EQ(value("C.current_database"), "elsewhere") << "a table row replaces the entry";
  EXPECT_EQ(value("N.node-b"), "10.0.0.2:7500");
  // Modules are case-sensitive: a lower-case a makes a plain entry. Its text has a space and is no
  // encoded rule, so decoding it would fail the load.
  EXPECT_EQ(value("a.lower"), "not decoded");
  EXPECT_FALSE(params->at("a.lower").cfg);
  // A row whose module is blank, the column's default, is left out of the map.
  EXPECT_EQ(params->count(" .hidden"), 0u);
  EXPECT_EQ(value("R.config"), "cfg.rows");
  EXPECT_EQ(value("R.schema"), "cfg");
  EXPECT_EQ(params->at("S.port").module, "S");

  const auto& t1 = params->at("A..shop.public.t1");
  ASSERT_TRUE(t1.cfg);
  EXPECT_EQ(t1.cfg->cluster_commit, types::ClusterCommit{types::ClusterCommitHalf{}});
  // The ids come from the position in make_table's list: t1 is the fourth row, t2 the fifth and t3
  // the sixth.
  EXPECT_EQ(t1.cfg->coid, types::CfgId{4}) << "the row id, not the stored one";
  ASSERT_TRUE(params->at("A..shop.public.t2").cfg);
  EXPECT_EQ(params->at("A..shop.public.t2").cfg->coid, types::CfgId{5});
  EXPECT_EQ(params->at("A..shop.public.t3").cfg, types::CfgTabl::with_id(6));

  // The database is the connected one, whatever a table row says.
  EXPECT_EQ(cfg.database, "shop");
  // The load writes the database name to the caller's cfg and to the global configuration, where
  // the suite's set-up filled in only db_url.
  std::string global_db = run([]() -> boost::asio::awaitable<std::string> {
    auto& args = ARG_CONFIG();
    auto guard = co_await args.lock.read();
    co_return args.value.database;
  }());
  EXPECT_EQ(global_db, "shop");
}

TEST_F(ConfigLoad, AnUndecodableTableRowFailsTheAttempt) {
  // The module alone decides that a value is decoded. This name already begins with "A.", so its
  // key would be "A.A..shop.public.t", and the value is still read as a rule.
  make_table("cfg.broken", "('A..shop.public.t', 'A', 'Cg*=')");
  auto attempt = run(load_attempt(args_for("cfg.broken")));
  ASSERT_FALSE(attempt);
  // The offset counts from zero: in "Cg*=" the character at offset 2 is the asterisk, ASCII 42.
  EXPECT_EQ(attempt.error().text, "Invalid byte 42, offset 2.");

  // The inserted database error stands between the invisible Unicode isolate marks U+2068 and
  // U+2069. They are part of the text and must be in the expected string.
  auto missing = run(load_attempt(args_for("cfg.nosuch")));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text,
            "Unable to query a configuration, error: \u2068ERROR: relation \"cfg.nosuch\" does not exist\u2069");

  // With a budget of zero no attempt is made, so the broken table is never read and nothing
  // follows "error: ".
  ArgConfig none = args_for("cfg.broken");
  none.start_up = std::chrono::seconds(0);
  std::ostringstream out, err;
  auto gave_up = run(load_configuration(none, {out, err}));
  ASSERT_FALSE(gave_up);
  EXPECT_EQ(gave_up.error().text, "Give-up after 0 attempts in 0 seconds, error: ");
}

TEST_F(ConfigLoad, CatalogueFindsKeysAndSequences) {
  auto made = pg_->exec(R"(
      create table public.parent (id serial primary key, code text unique);
      create table public.child (id bigint generated always as identity primary key,
                                 parent_id int references public.parent(id), note text, n int,
                                 unique (note, n));
      create table public.plain (x int);
      create table "Odd ""Name""" (id serial);)",
                        "shop");
  ASSERT_TRUE(made) << made.error().text;
  make_table("cfg.cat", "('term', 'C', '1')");
  // This attempt also fills the catalogue, so the tables above have to exist before it. The
  // configuration table only lets the attempt succeed.
  auto attempt = run(load_attempt(args_for("cfg.cat")));
  ASSERT_TRUE(attempt) << attempt.error().text;

  // The name is parsed as SQL by regclass, so special names must come already quoted. On a failed
  // query the result is 0 and the failure is recorded.
  auto oid_of = [&](const std::string& table) {
    auto oid = pg_->scalar("select '" + table + "'::regclass::oid", "shop");
    EXPECT_TRUE(oid) << table;
    return static_cast<std::uint32_t>(std::stoul(oid.value_or("0")));
  };
  // Joins the constraint letters in sorted order, since the order of the list is not what is
  // tested: p is a primary key, u unique, f a foreign key.
  auto kinds = [](const std::vector<catalog::Constraint>& list) {
    std::string out;
    for (const auto& c : list) out += static_cast<char>(c.contype);
    std::sort(out.begin(), out.end());
    return out;
  };
  const auto parent = oid_of("public.parent"), child = oid_of("public.child"), plain = oid_of("public.plain");

  auto parent_constraints = run(catalog::table_constraints(parent));
  ASSERT_TRUE(parent_constraints);
  EXPECT_EQ(kinds(*parent_constraints), "pu");
  auto child_constraints = run(catalog::table_constraints(child));
  ASSERT_TRUE(child_constraints);
  EXPECT_EQ(kinds(*child_constraints), "fpu");
  for (const auto& c : *child_constraints) {
    if (c.contype == catalog::ConstraintType::ForeignKey) {
      EXPECT_EQ(c.confrelid, parent);
      // Keys are column numbers counted from 1 in the order of the create table: parent_id is 2,
      // note is 3 and n is 4.
      EXPECT_EQ(c.conkey, (std::vector<std::int16_t>{2}));
    }
    if (c.contype == catalog::ConstraintType::Unique) {
      EXPECT_EQ(c.conkey, (std::vector<std::int16_t>{3, 4}));
    }
  }
  EXPECT_FALSE(run(catalog::table_constraints(plain))) << "a table without constraints has no entry after the load";

  auto parent_seq = run(catalog::table_sequences(parent));
  ASSERT_TRUE(parent_seq);
  // The sequences are keyed by the number of the column that owns them; id is column 1.
  ASSERT_EQ(parent_seq->count(1), 1u);
  EXPECT_EQ(parent_seq->at(1).sequence, (catalog::QualifiedName{"public", "parent_id_seq"}));
  EXPECT_EQ(parent_seq->at(1).table, (catalog::QualifiedName{"public", "parent"}));
  EXPECT_EQ(parent_seq->at(1).column_name, "id");
  auto child_seq = run(catalog::table_sequences(child));
  ASSERT_TRUE(child_seq) << "identity columns own their sequence too";
  EXPECT_EQ(child_seq->at(1).sequence, (catalog::QualifiedName{"public", "child_id_seq"}));
  auto odd_seq = run(catalog::table_sequences(oid_of("\"Odd \"\"Name\"\"\"")));
  ASSERT_TRUE(odd_seq);
  // Names are kept as they are, without quoting; quoted() adds the outer quotes and doubles the
  // inner ones.
  EXPECT_EQ(odd_seq->at(1).table.name, "Odd \"Name\"");
  EXPECT_EQ(odd_seq->at(1).sequence.quoted(), "\"public\".\"Odd \"\"Name\"\"_id_seq\"");

  // A table made after start-up: its constraints and sequences on first use.
  ASSERT_TRUE(pg_->exec("create table public.late (id serial primary key, k int unique)", "shop"));
  const auto late = oid_of("public.late");
  // Loading only returns what the database holds. The lookup below finds the table because
  // store_table_constraints puts the result into the catalogue.
  auto loaded = run(catalog::load_table_constraints(late));
  ASSERT_TRUE(loaded) << loaded.error().text;
  EXPECT_EQ(kinds(loaded->constraints), "pu");
  ASSERT_EQ(loaded->sequences.size(), 1u);
  run(catalog::store_table_constraints(late, std::move(*loaded)));
  auto late_seq = run(catalog::table_sequences(late));
  ASSERT_TRUE(late_seq);
  EXPECT_EQ(late_seq->at(1).sequence.name, "late_id_seq");
  // Loading a table without constraints succeeds with an empty list, unlike the lookup above,
  // which found no entry for the same table.
  auto none = run(catalog::load_table_constraints(plain));
  ASSERT_TRUE(none) << none.error().text;
  EXPECT_TRUE(none->constraints.empty());
}

TEST_F(ConfigLoad, ConstraintKindsReadStrictly) {
  auto conn = run(pooled_connection());
  ASSERT_TRUE(conn) << conn.error().text;
  // The quoted "char" is PostgreSQL's one-byte type with oid 18, not char(n). The text column
  // holds the valid letter u and must still be refused for its type.
  auto rows = run((*conn)->query(R"(select 'u'::"char" as ok, 'n'::"char" as unknown, 'u'::text as wrong_type,
                                        null::"char" as missing)"));
  ASSERT_TRUE(rows) << rows.error().text;
  pg::RowReader row(*rows, 0);
  EXPECT_EQ(catalog::constraint_type_from_sql(row, "ok"), catalog::ConstraintType::Unique);
  struct Case {
    const char* column;
    std::string error;
  };
  const Case cases[] = {
      {"unknown", "Unknown \u2068ConstraintType\u2069 '\u2068n\u2069'"},
      {"wrong_type", "column \"wrong_type\": expected the type \"char\" (oid 18), got oid 25"},
      {"missing", "column \"missing\": unexpected NULL"},
      {"nosuch", "column \"nosuch\": missing from the result"},
  };
  for (const auto& c : cases) {
    auto got = catalog::constraint_type_from_sql(row, c.column);
    ASSERT_FALSE(got) << c.column;
    EXPECT_EQ(got.error().text, c.error);
  }
}

TEST_F(ConfigLoad, OnePoolForTheProcess) {
  auto first = run(pooled_connection());
  ASSERT_TRUE(first) << first.error().text;
  auto second = run(pooled_connection());
  ASSERT_TRUE(second) << second.error().text;
  // Both connections are held at once, so the pool cannot hand the same backend out twice.
  EXPECT_NE((*first)->backend_pid(), (*second)->backend_pid());
  // The global slot is a variant; after the calls above it must hold the pool itself.
  bool holds_pool = run([]() -> boost::asio::awaitable<bool> {
    auto& slot = DB_POOL();
    auto guard = co_await slot.lock.read();
    co_return std::holds_alternative<pg::Pool>(slot.value);
  }());
  EXPECT_TRUE(holds_pool);
}

}  // namespace
}  // namespace qz::serv
