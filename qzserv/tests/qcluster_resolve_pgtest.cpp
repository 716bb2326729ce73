// Incoming change resolution against a real catalogue: validation, key and
// unique constraints, foreign keys, sequences, the configuration table
// itself, ignored tables and missing settings.
#include <gtest/gtest.h>

#include "globals.hpp"
#include "qcluster/resolve.hpp"
#include "support/db_side.hpp"
#include "support/runtime.hpp"

namespace qz::serv {
namespace {

using test::run;
using types::Action;
using types::VarType;

// Passed as the node for each change; UpdatesAndBoundaries expects it back as the input's orig.
const types::PeerUuid kNode{0x3333, 0x444444444444};

// The server, its catalogue and the process-wide settings are set up once and shared by the tests
// below. The changes are built in memory and handed to the resolver; the tests run no row
// statements, so the tables stay empty and only the settings can differ from one test to the next.
class Resolution : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The static raw pointer takes over ownership from the smart pointer, so the server outlives
    // each single test and ends only with the delete in TearDownTestSuite.
    pg_ = test::start_postgres().release();
    // PostgreSQL refuses to create a database inside a transaction block, and the tables need a
    // connection to the new one, so this runs apart from the batch below.
    ASSERT_TRUE(pg_->exec("create database shop"));
    auto made = pg_->exec(
        "create table customers (id int primary key);"
        "create table orders (id serial primary key, code text unique, note text, counter bigserial, "
        "cust int references customers(id));"
        "create table ignored (id int primary key); create table unsettled (id int primary key);"
        "create table nocoid (id int primary key); create table configured (id int primary key);"
        "create table qz_config (id serial primary key, name varchar(80), module char not null default ' ', "
        "value varchar(250) not null)",
        "shop");
    ASSERT_TRUE(made) << made.error().text;
    test::use_database(*pg_, "shop");
    run([]() -> boost::asio::awaitable<void> {
      {
        // The inner block releases the lock on the arguments before the lock on the parameters is
        // taken, so the two are not held together.
        auto& args = ARG_CONFIG();
        auto guard = co_await args.lock.write();
        // Makes changes of this table count as settings; ConfigurationTableRows depends on it.
        args.value.config_table = "public.qz_config";
      }
      auto& params = CONFIG_PARAMS();
      auto guard = co_await params.lock.write();
      // Commit mode None under id 1: a change of this table still resolves and reports its id, but
      // needs no cluster round.
      types::CfgTabl ignore = types::CfgTabl::with_id(1);
      ignore.cluster_commit = types::ClusterCommit{types::ClusterCommitNone{}};
      // The map key is the module, a dot and the name. The name itself starts with a dot, hence
      // the two dots: "A" + "." + ".shop.public.ignored".
      params.value["A..shop.public.ignored"] = ConfigParam{.name = ".shop.public.ignored", .module = "A", .cfg = ignore};
      params.value["A..shop.public.orders"] =
          ConfigParam{.name = ".shop.public.orders", .module = "A", .cfg = types::CfgTabl::with_id(2)};
      // An entry without cfg is refused as an unknown configuration. That differs from customers,
      // which has no entry at all and gets the default rule.
      params.value["A..shop.public.unsettled"] = ConfigParam{.name = ".shop.public.unsettled", .module = "A"};
      // Here cfg is present but default-constructed, without the id that with_id sets, so the
      // record is refused as invalid.
      params.value["A..shop.public.nocoid"] =
          ConfigParam{.name = ".shop.public.nocoid", .module = "A", .cfg = types::CfgTabl{}};
    }());
  }
  static void TearDownTestSuite() { delete pg_; }

  Result<qcluster::Resolved> resolve(types::DbInputEntity e) {
    return run(qcluster::resolve_incoming_action(std::move(e), kNode, qcluster::ReportedBy::LocalExtension, log_.logger));
  }
  types::TableRef table(const std::string& name) { return test::table_ref(*pg_, "shop", name); }

  static qz::testing::PgInstance* pg_;
  // GoogleTest builds a new fixture object for each test, so a search in this log finds only lines
  // of the running test.
  test::TestLog log_;
};
qz::testing::PgInstance* Resolution::pg_ = nullptr;

// Each case starts from a usable table and spoils one thing, so the expected text shows which
// check refused it. The entity carries no old or new values, and none of these refusals depends on
// them.
TEST_F(Resolution, RefusesMalformedChanges) {
  types::TableRef orders = table("orders");
  types::TableRef nameless = orders;
  // With all three names empty the printed key keeps just its separators: "A." followed by ".",
  // "." and "." gives "A....".
  nameless.db = nameless.schema = nameless.table = "";
  types::TableRef no_oid = orders;
  no_oid.oid = 0;
  types::TableRef no_columns = orders;
  no_columns.columns.clear();
  struct Case {
    std::optional<types::TableRef> table;
    int32_t action;
    std::string text;
  };
  const Case cases[] = {
      {std::nullopt, Action::Insert, "An empty 'table' field"},
      {nameless, Action::Insert, "An empty 'table' field: A...."},
      {no_oid, Action::Insert, "An empty oid on 'table' field: A..shop.public.orders"},
      {no_columns, Action::Insert, "An empty columns on 'table' field: A..shop.public.orders"},
      {orders, 7, "An invalid 'action' field value: 7"},
      {table("unsettled"), Action::Insert, "An unknown configuration for: A..shop.public.unsettled"},
      {table("nocoid"), Action::Insert, "An invalid configuration record for: A..shop.public.nocoid"},
  };
  for (const auto& c : cases) {
    types::DbInputEntity e;
    e.tx = 1;
    e.table = c.table;
    e.action = c.action;
    auto r = resolve(e);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text, c.text);
    EXPECT_EQ(r.error().grpc_code, 2);
  }
}

// Two results are checked apart: whether the change must go to the cluster, and whether the
// primary key alone can stand as its boundary. Changing a unique or foreign key column can collide
// with other rows, so these cases expect no boundaries.
TEST_F(Resolution, UpdatesAndBoundaries) {
  types::TableRef orders = table("orders");
  const uint32_t id = test::attnum(orders, "id"), code = test::attnum(orders, "code"),
                 note = test::attnum(orders, "note"), cust = test::attnum(orders, "cust");
  // The key is 1 on both sides, so only the second column decides the outcome.
  auto update = [&](uint32_t column, VarType from, VarType to) {
    return test::change(orders, Action::Update, 1, {{id, VarType::make_int(1)}, {column, from}},
                        {{id, VarType::make_int(1)}, {column, to}});
  };
  struct Case {
    const char* what;
    types::DbInputEntity entity;
    bool needs_cluster;
    bool pk_boundary;
  };
  // The float cases pin down what counts as a change. NaN against NaN does, and so does 0.0
  // against -0.0, although plain floating-point comparison calls those two equal. They use the
  // text column note, so the comparison goes by the values sent and not by the column's type.
  const Case cases[] = {
      {"nothing changed", update(note, VarType::make_text("a"), VarType::make_text("a")), false, true},
      {"plain column", update(note, VarType::make_text("a"), VarType::make_text("b")), true, true},
      {"unique column", update(code, VarType::make_text("a"), VarType::make_text("b")), true, false},
      {"foreign key column", update(cust, VarType::make_int(1), VarType::make_int(2)), true, false},
      {"NaN never equals itself", update(note, VarType::make_flt(std::nan("")), VarType::make_flt(std::nan(""))), true,
       true},
      {"-0 is another value than 0", update(note, VarType::make_flt(0.0), VarType::make_flt(-0.0)), true, true},
      {"0.0 stays 0.0", update(note, VarType::make_flt(0.0), VarType::make_flt(0.0)), false, true},
  };
  for (const auto& c : cases) {
    auto r = resolve(c.entity);
    ASSERT_TRUE(r) << c.what << ": " << r.error().text;
    EXPECT_EQ(r->needs_cluster, c.needs_cluster) << c.what;
    EXPECT_EQ(r->input.boundaries.has_value(), c.pk_boundary) << c.what;
    // The id comes from the settings stored for orders during set-up.
    EXPECT_EQ(r->input.table, types::CfgId{2}) << c.what;
    EXPECT_EQ(r->input.orig, kNode);
  }
}

// A serial column owns a sequence that other nodes must move past the inserted value. The cases
// show which columns and which value types yield an entry; an empty list means no sequence is
// touched.
TEST_F(Resolution, SequenceValues) {
  types::TableRef orders = table("orders");
  const uint32_t id = test::attnum(orders, "id"), counter = test::attnum(orders, "counter");
  // PostgreSQL names the sequence of a serial column table_column_seq. Both parts are quoted here
  // because the name is later read as a regclass.
  const std::string id_seq = "\"public\".\"orders_id_seq\"", counter_seq = "\"public\".\"orders_counter_seq\"";
  struct Case {
    const char* what;
    types::DbInputEntity entity;
    std::vector<types::SequenceValue> seqs;
  };
  // An insert with id 1 and counter 100 yields only id_seq at 1, as counter is no key column. The
  // update moves counter from 5 to 100 and yields only counter_seq at 100, as id stays 1. Text
  // counts when it reads as a non-negative integer: "42" gives 42, "-5" gives nothing.
  const Case cases[] = {
      {"insert with an integer key", test::change(orders, Action::Insert, 1, {}, {{id, VarType::make_int(42)}}),
       {{.val = 42, .name = id_seq}}},
      {"insert with a text key", test::change(orders, Action::Insert, 1, {}, {{id, VarType::make_text("42")}}),
       {{.val = 42, .name = id_seq}}},
      {"negative text", test::change(orders, Action::Insert, 1, {}, {{id, VarType::make_text("-5")}}), {}},
      {"double", test::change(orders, Action::Insert, 1, {}, {{id, VarType::make_flt(42)}}), {}},
      {"insert: only key columns count",
       test::change(orders, Action::Insert, 1, {}, {{id, VarType::make_int(1)}, {counter, VarType::make_int(100)}}),
       {{.val = 1, .name = id_seq}}},
      {"update of a sequence column",
       test::change(orders, Action::Update, 1, {{id, VarType::make_int(1)}, {counter, VarType::make_int(5)}},
                    {{id, VarType::make_int(1)}, {counter, VarType::make_int(100)}}),
       {{.val = 100, .name = counter_seq}}},
      {"delete", test::change(orders, Action::Delete, 1, {{id, VarType::make_int(1)}}, {}), {}},
  };
  for (const auto& c : cases) {
    auto r = resolve(c.entity);
    ASSERT_TRUE(r) << c.what << ": " << r.error().text;
    EXPECT_EQ(r->input.seqs, c.seqs) << c.what;
  }
}

TEST_F(Resolution, TableSettings) {
  auto ignored = resolve(test::change(table("ignored"), Action::Insert, 1, {}, {{1, VarType::make_int(1)}}));
  ASSERT_TRUE(ignored) << ignored.error().text;
  EXPECT_FALSE(ignored->needs_cluster);
  EXPECT_EQ(ignored->input.table, types::CfgId{1});

  // No settings: the default rule applies, with a warning.
  types::TableRef customers = table("customers");
  // Clears the database name to show that it is filled in before the settings are looked up: the
  // warning below already prints shop in the key.
  customers.db = "";
  // A truncate without values names no row, so there is no key to build boundaries from.
  auto plain = resolve(test::change(customers, Action::Truncate, 1, {}, {}));
  ASSERT_TRUE(plain) << plain.error().text;
  EXPECT_TRUE(plain->needs_cluster);
  EXPECT_FALSE(plain->input.cfg);
  EXPECT_FALSE(plain->input.boundaries);
  EXPECT_EQ(plain->input.entity->table->db, "shop") << "the node's database fills an empty db";
  // The table name stands between the Unicode isolate marks U+2068 and U+2069; a search text
  // without them would not match.
  EXPECT_TRUE(log_.contains("No cluster configuration found for table \u2068A..shop.public.customers\u2069"));
}

// Resolving a change of the configuration table also updates the settings in memory. The steps
// depend on their order: the refused row comes first, then an accepted one, then a change of the
// table it describes.
TEST_F(Resolution, ConfigurationTableRows) {
  types::TableRef config = table("qz_config");
  const uint32_t id = test::attnum(config, "id"), name = test::attnum(config, "name"),
                 value = test::attnum(config, "value");
  auto row = [&](std::string v) {
    return test::change(config, Action::Insert, 1, {},
                        {{id, VarType::make_int(7)}, {name, VarType::make_text(".shop.public.configured")},
                         {value, VarType::make_text(std::move(v))}});
  };
  auto bad = resolve(row("Cg*="));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().grpc_code, 13);
  // rfind with position 0 matches only at the start, so this is a prefix test. The tail is the
  // decoder's own message and is left open.
  EXPECT_EQ(bad.error().text.rfind("Unable to read as config format. Please use: qz_ct_encode(). The error is: ", 0),
            0u);

  ASSERT_TRUE(resolve(row("")));
  // The next change of the described table uses the new settings.
  auto next = resolve(test::change(table("configured"), Action::Insert, 1, {}, {{1, VarType::make_int(1)}}));
  ASSERT_TRUE(next) << next.error().text;
  // Set-up stores nothing for configured, so these settings can only come from the row just
  // resolved; its id column, 7, has become the settings id.
  EXPECT_EQ(next->input.cfg, types::CfgTabl::with_id(7));
  EXPECT_EQ(next->input.table, types::CfgId{7});
}

}  // namespace
}  // namespace qz::serv
