// Whose rights the row statements of replicated changes run with, against a
// real PostgreSQL: the owner of a replicated table writes a trigger that
// tries to become superuser while its own changes are applied here, by a
// party member's open transaction and by the apply of a committed record.
#include <gtest/gtest.h>

#include "support/db_side.hpp"
#include "support/runtime.hpp"

namespace qz::serv {
namespace {

using types::Action;
using types::CommitAction;
using types::VarType;

const types::PeerUuid kOrigin{0x3333, 0x0000000c0ffe};

class ApplyRole : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pg_ = test::start_postgres().release();
    ASSERT_TRUE(pg_->exec("create database shop"));
    // `app` owns its table and a trigger that tries every way up: back to
    // the session's login user, and from there to a superuser role. `seen`
    // records who the trigger ran as.
    auto made = pg_->exec(
        "create role app; grant app to qz_apply;"
        "create schema owned authorization app;"
        "set role app;"
        "create table owned.t (id int primary key, v text);"
        "create table owned.seen (at text, who text);"
        "create function owned.climb() returns trigger language plpgsql as $$ begin"
        "  insert into owned.seen values ('trigger', current_user);"
        "  begin set local session authorization default; alter role app superuser;"
        "  exception when others then null; end;"
        "  begin set local role none; set local role postgres; alter role app superuser;"
        "  exception when others then null; end;"
        "  begin reset role; alter role app superuser;"
        "  exception when others then null; end;"
        "  return new; end $$;"
        "create trigger climb before insert on owned.t for each row execute function owned.climb();"
        "reset role",
        "shop");
    ASSERT_TRUE(made) << made.error().text;
    test::use_database(*pg_, "shop");
  }
  static void TearDownTestSuite() { delete pg_; }

  void SetUp() override {
    log_ = std::make_unique<test::TestLog>();
    db_ = std::make_unique<test::DbSide>(log_->logger);
    t_ = test::table_ref(*pg_, "shop", "owned.t");
  }
  void TearDown() override {
    db_.reset();
    EXPECT_EQ(scalar("select count(*) from pg_prepared_xacts"), "0");
    ASSERT_TRUE(pg_->exec("truncate owned.t, owned.seen; alter role app nosuperuser", "shop"));
  }

  static std::string scalar(const std::string& sql) {
    auto v = pg_->scalar(sql, "shop");
    return v ? *v : "<" + v.error().text + ">";
  }

  types::DbInputEntity put(int id, const std::string& role) {
    auto e = test::change(t_, Action::Insert, 40, {}, {{1, VarType::make_int(id)}, {2, VarType::make_text("x")}});
    e.user_role = role;
    return e;
  }

  // Applies the insert of `id` made by `role`: on a party member (modify,
  // prepare, commit) or as a committed record.
  void apply(int id, const std::string& role, bool member) {
    if (member) {
      const types::EntityKey key{.term = 3, .subterm = static_cast<uint32_t>(id), .version = 1};
      auto modified = db_->modify(test::party_input(put(id, role), kOrigin, key));
      ASSERT_TRUE(modified) << modified.error().text;
      auto prepared = db_->complete(kOrigin, 40, key, CommitAction::Prepare);
      ASSERT_TRUE(prepared) << prepared.error().text;
      auto committed = db_->complete(kOrigin, 40, key, CommitAction::Commit);
      ASSERT_TRUE(committed) << committed.error().text;
    } else {
      types::WalData record;
      record.subterm = static_cast<uint32_t>(id);
      record.state = CommitAction::Commit;
      record.data.push_back(put(id, role));
      std::vector<types::WalData> data;
      data.push_back(std::move(record));
      auto [notices, reply] = db_->apply(4, kOrigin, std::move(data));
      ASSERT_TRUE(reply) << reply.error().text;
    }
  }

  static qz::testing::PgInstance* pg_;
  std::unique_ptr<test::TestLog> log_;
  std::unique_ptr<test::DbSide> db_;
  types::TableRef t_;
};
qz::testing::PgInstance* ApplyRole::pg_ = nullptr;

// The owner's trigger runs as the owner and stays there; the row goes in.
TEST_F(ApplyRole, AnOwnersTriggerCannotClimbDuringTheApply) {
  for (bool member : {true, false}) {
    SCOPED_TRACE(member ? "party member" : "apply");
    const int id = member ? 1 : 2;
    apply(id, "app", member);
    EXPECT_EQ(scalar("select rolsuper from pg_roles where rolname = 'app'"), "f");
    EXPECT_EQ(scalar("select count(*) from owned.t where id = " + std::to_string(id)), "1");
    EXPECT_EQ(scalar("select string_agg(at || ':' || who, ',') from owned.seen"), "trigger:app");
    ASSERT_TRUE(pg_->exec("truncate owned.seen", "shop"));
  }
}

// A change a superuser made runs with a superuser's rights, as it did at its
// origin; a role the apply role may not act as is refused, and nothing of
// its change goes in.
TEST_F(ApplyRole, SuperusersChangesAndRolesNotGranted) {
  ASSERT_TRUE(pg_->exec("create role stranger; grant insert on owned.t to stranger; "
                        "grant usage on schema owned to stranger",
                        "shop"));
  for (bool member : {true, false}) {
    SCOPED_TRACE(member ? "party member" : "apply");
    const int id = member ? 3 : 4;
    apply(id, "postgres", member);
    EXPECT_EQ(scalar("select count(*) from owned.t where id = " + std::to_string(id)), "1");
    EXPECT_EQ(scalar("select string_agg(at || ':' || who, ',') from owned.seen"), "trigger:postgres");
    // The trigger's climb passed, as it passes at the origin when a
    // superuser writes into the owner's table.
    ASSERT_TRUE(pg_->exec("truncate owned.seen; alter role app nosuperuser", "shop"));
  }
  auto modified = db_->modify(test::party_input(put(5, "stranger"), kOrigin, {.term = 3, .subterm = 5, .version = 1}));
  ASSERT_FALSE(modified);
  EXPECT_EQ(modified.error().text, "ERROR: permission denied to set role \"stranger\"");
  types::WalData record;
  record.subterm = 6;
  record.state = CommitAction::Commit;
  record.data.push_back(put(6, "stranger"));
  std::vector<types::WalData> data;
  data.push_back(std::move(record));
  auto [notices, reply] = db_->apply(4, kOrigin, std::move(data));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().text, "ERROR: permission denied to set role \"stranger\"");
  EXPECT_EQ(scalar("select count(*) from owned.t"), "2");
  EXPECT_EQ(scalar("select count(*) from owned.seen"), "0");
}

// The apply role is checked before each transaction: once it is, or may
// become, a role that could make itself superuser, nothing runs as it.
TEST_F(ApplyRole, AnApplyRoleThatCouldClimbIsRefused) {
  struct Case {
    const char* what;
    const char* make;
    const char* undo;
    const char* text;
  };
  const Case cases[] = {
      {"member of a superuser role", "create role boss superuser; grant boss to app",
       "drop role boss",
       "The apply role qz_apply is, or may become, a role that can make itself superuser (boss): "
       "revoke that membership"},
      {"creates roles", "alter role qz_apply createrole", "alter role qz_apply nocreaterole",
       "The apply role qz_apply is, or may become, a role that can make itself superuser (qz_apply): "
       "revoke that membership"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(pg_->exec(c.make));
    auto modified =
        db_->modify(test::party_input(put(7, "app"), kOrigin, {.term = 3, .subterm = 7, .version = 1}));
    ASSERT_TRUE(pg_->exec(c.undo));
    ASSERT_FALSE(modified);
    EXPECT_EQ(modified.error().text, c.text);
    EXPECT_EQ(scalar("select count(*) from owned.seen"), "0");
  }
}

}  // namespace
}  // namespace qz::serv
