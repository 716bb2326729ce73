// GCC 12 loses track of std::expected's active member when the answers are
// moved through coroutine frames here (a false positive).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "support/db_side.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "common/apply_role.hpp"
#include "common/channel.hpp"
#include "common/reply.hpp"
#include "globals.hpp"
#include "qcluster/core.hpp"
#include "records/applied_marks.hpp"
#include "support/runtime.hpp"

namespace qz::serv::test {

namespace asio = boost::asio;

// Changes the process-wide configuration first, then creates the marks' table in the same database
// through pg's own connection. The settings stay in force after the call, so a later test that
// needs another database has to call this again.
void use_database(const qz::testing::PgInstance& pg, const std::string& db, int idle_sec) {
  run([&]() -> asio::awaitable<void> {
    {
      auto& params = CONFIG_PARAMS();
      // Held only to the end of this block, so the lock on the parameters is released before the
      // one on ARG_CONFIG is taken.
      auto guard = co_await params.lock.write();
      params.value["C.def_sql_timeout_sec"] = ConfigParam{.name = "def_sql_timeout_sec",
                                                          .value = std::to_string(idle_sec), .module = "C"};
    }
    auto& args = ARG_CONFIG();
    auto guard = co_await args.lock.write();
    args.value.db_url = url_of(pg, db);
    args.value.database = db;
  }());
  // The server's start-up creates the applied marks' table; these tests
  // start no server.
  std::string config_table = run([]() -> asio::awaitable<std::string> {
    auto& args = ARG_CONFIG();
    auto guard = co_await args.lock.read();
    co_return args.value.config_table;
  }());
  // Both statements go in one exec: the table has to exist before rights on it can be granted to
  // kApplyRole.
  auto made = pg.exec(rmc::applied_marks_create_sql(config_table) + "; " +
                          rmc::applied_marks_grant_sql(config_table, kApplyRole),
                      db);
  // A failed ASSERT only leaves this function; the calling test carries on unless it checks for
  // fatal failures itself.
  ASSERT_TRUE(made) << made.error().text;
}

// The sink comes first because the logger is built from it. It holds 2000 lines, and after that
// each new line pushes out the oldest, so a test should look for its text before much more is
// logged.
TestLog::TestLog()
    : sink(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(2000)),
      logger(std::make_shared<spdlog::logger>("test", sink)) {
  logger->set_level(spdlog::level::trace);
  // Level and text only, so a search never has to deal with times or logger names.
  sink->set_pattern("%l %v");
}

bool TestLog::contains(const std::string& text) const {
  // last_formatted gives a copy of the kept lines, so other threads may go on logging during the
  // search.
  for (const auto& line : sink->last_formatted()) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

// The loop owns the receiver and runs detached on runtime(), while commands_ holds the sender. The
// truncate travels through the new loop as an ordinary Sql command and waits for its answer, so it
// has to come after co_spawn. Its result is ignored on purpose.
DbSide::DbSide(std::shared_ptr<spdlog::logger> logger) {
  auto [tx, rx] = make_channel<rmc::DbCmd>(10);
  commands_.emplace(std::move(tx));
  asio::co_spawn(runtime(), qcluster::cluster_event_loop(std::move(rx), std::move(logger)), asio::detached);
  // Tests reuse keys: each one starts without the marks of the one before
  // (a database without the table, not prepared by use_database, has none).
  (void)sql("truncate " + rmc::applied_marks_table(run([]() -> asio::awaitable<std::string> {
              auto& args = ARG_CONFIG();
              auto guard = co_await args.lock.read();
              co_return args.value.config_table;
            }())));
}

// Only drops the sender. The loop is detached, so this does not wait until it has ended.
DbSide::~DbSide() { commands_.reset(); }

// Blocks the calling test thread until the answer arrives, so it must not be called from a
// runtime() thread. An empty result has two causes: the channel took no command, or the reply's
// sender went away without answering.
std::optional<rmc::DbReply> DbSide::send(rmc::DbCmd command, ReplyReceiver<rmc::DbReply> answer) {
  return run([&]() -> asio::awaitable<std::optional<rmc::DbReply>> {
    auto sent = co_await commands_->send(std::move(command));
    if (!sent) co_return std::nullopt;
    co_return co_await answer.recv();
  }());
}

rmc::DbReply DbSide::modify(types::ClusterInput input) {
  auto [reply, answer] = reply_channel<rmc::DbReply>();
  rmc::DbCmd command{rmc::DbCmd::Modify{std::move(input), std::move(reply)}};
  auto got = send(std::move(command), std::move(answer));
  // A missing answer becomes an ordinary error with the text "dropped", so tests can check it like
  // a database error.
  return got ? *got : fail("dropped");
}

rmc::DbReply DbSide::complete(types::PeerUuid node, uint64_t tx, types::EntityKey key, types::CommitAction commit) {
  auto [reply, answer] = reply_channel<rmc::DbReply>();
  rmc::DbCmd command{rmc::DbCmd::Complete{node, tx, key, commit, std::move(reply)}};
  auto got = send(std::move(command), std::move(answer));
  return got ? *got : fail("dropped");
}

rmc::DbReply DbSide::sql(std::string text, std::optional<types::DbInputEntity> entity) {
  auto [reply, answer] = reply_channel<rmc::DbReply>();
  rmc::DbCmd command{rmc::DbCmd::Sql{std::move(text), std::move(entity), std::move(reply)}};
  auto got = send(std::move(command), std::move(answer));
  return got ? *got : fail("dropped");
}

std::pair<std::optional<std::string>, rmc::DbReply> DbSide::status(std::string text) {
  auto [value_tx, value_rx] = reply_channel<std::string>();
  auto [reply, answer] = reply_channel<rmc::DbReply>();
  rmc::DbCmd command{rmc::DbCmd::Status{std::move(text), std::move(value_tx), std::move(reply)}};
  auto got = send(std::move(command), std::move(answer));
  // Read only after the answer is in. If the command ended without giving a value, its sender is
  // gone by then and the result is empty instead of a long wait.
  auto value = run(value_rx.recv());
  return {value, got ? *got : fail("dropped")};
}

std::pair<std::vector<rmc::ApplyNotice>, rmc::DbReply> DbSide::apply(uint64_t term, types::PeerUuid origin,
                                                                     std::vector<types::WalData> data) {
  // Room for one notice only, so a command with several can go on only while somebody reads. That
  // is why this method does not use send(), which would wait for the answer with the pipe unread.
  auto [pipe_tx, pipe_rx] = make_channel<rmc::ApplyNotice>(1);
  auto [reply, answer] = reply_channel<rmc::DbReply>();
  rmc::DbCmd command{rmc::DbCmd::Apply{term, origin, std::move(data), std::move(pipe_tx), std::move(reply)}};
  return run([&]() -> asio::awaitable<std::pair<std::vector<rmc::ApplyNotice>, rmc::DbReply>> {
    std::vector<rmc::ApplyNotice> notices;
    auto sent = co_await commands_->send(std::move(command));
    if (!sent) co_return std::pair{std::move(notices), rmc::DbReply(fail("not sent"))};
    // The pipe closes when the command's task drops its sender.
    while (auto notice = co_await pipe_rx.recv()) notices.push_back(std::move(*notice));
    auto got = co_await answer.recv();
    co_return std::pair{std::move(notices), got ? *got : rmc::DbReply(fail("dropped"))};
  }());
}

types::TableRef table_ref(const qz::testing::PgInstance& pg, const std::string& db, const std::string& qualified) {
  types::TableRef ref;
  // Doubles each single quote so that the name survives inside an SQL literal: "a'b" becomes
  // 'a''b'. The cast to regclass then resolves schema and quoting as PostgreSQL does.
  const std::string literal = "'" + [&] {
    std::string out;
    for (char c : qualified) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out;
  }() + "'";
  auto head = pg.query("select c.oid, n.nspname, c.relname from pg_class c join pg_namespace n on n.oid = c.relnamespace "
                       "where c.oid = " + literal + "::regclass",
                       db);
  // EXPECT, not ASSERT, because a function that returns a value cannot use ASSERT; the next line
  // leaves with an empty reference instead.
  EXPECT_TRUE(head && head->size() == 1) << (head ? "no row" : head.error().text);
  if (!head || head->size() != 1) return ref;
  ref.oid = static_cast<uint32_t>(std::stoul(*(*head)[0][0]));
  ref.db = db;
  ref.schema = *(*head)[0][1];
  ref.table = *(*head)[0][2];
  // The left join keeps the columns of a table without a primary key; coalesce turns their null
  // flag into false. System columns have numbers below 1, and dropped ones leave gaps, so attnum
  // is not a position in ref.columns.
  auto cols = pg.query("select a.attnum, a.atttypid, a.attname, coalesce(a.attnum = any(i.indkey), false) "
                       "from pg_attribute a left join pg_index i on i.indrelid = a.attrelid and i.indisprimary "
                       "where a.attrelid = " + std::to_string(ref.oid) + " and a.attnum > 0 and not a.attisdropped "
                       "order by a.attnum",
                       db);
  EXPECT_TRUE(cols) << cols.error().text;
  if (!cols) return ref;
  for (const auto& row : *cols) {
    ref.columns.push_back(types::ColumnRef{.attnum = static_cast<uint32_t>(std::stoul(*row[0])),
                                           .oid = static_cast<uint32_t>(std::stoul(*row[1])),
                                           .name = *row[2],
                                           .pk = *row[3] == "t"});
  }
  return ref;
}

types::DbInputEntity change(const types::TableRef& table, types::Action::Value action, uint64_t tx,
                            std::map<uint32_t, types::VarType> old_data, std::map<uint32_t, types::VarType> new_data) {
  types::DbInputEntity e;
  e.tx = tx;
  e.table = table;
  e.action = action;
  e.old_data = std::move(old_data);
  e.new_data = std::move(new_data);
  return e;
}

// Only the entity, the origin and the checkin key are filled in; the other fields keep their
// defaults.
types::ClusterInput party_input(types::DbInputEntity entity, types::PeerUuid origin, types::EntityKey key) {
  types::ClusterInput input;
  input.entity = std::move(entity);
  input.orig = origin;
  types::CheckinReply checkin;
  checkin.key = key;
  input.checkin = std::move(checkin);
  return input;
}

uint32_t attnum(const types::TableRef& table, const std::string& name) {
  for (const auto& c : table.columns) {
    if (c.name == name) return c.attnum;
  }
  // The test is marked as failed but goes on with 0, a number table_ref never gives to a column.
  ADD_FAILURE() << "no column " << name << " in " << table.table;
  return 0;
}

}  // namespace qz::serv::test
