#include "qcluster/core.hpp"

#include <charconv>
#include <chrono>
#include <string_view>
#include <variant>

#include <boost/asio/this_coro.hpp>

#include "common/spawn.hpp"
#include "globals.hpp"
#include "qcluster/apply.hpp"
#include "qcluster/sql.hpp"
#include "qcluster/transactions.hpp"
#include "rpc/status.hpp"

// GCC 12 loses track of std::expected's active member when a reply slot
// hands an undelivered DbReply back, and warns of a read that cannot happen.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace qz::serv::qcluster {

namespace asio = boost::asio;

namespace {

// Answers on `reply`; a requester that is gone gets a log line instead.
void answer(ReplySender<DbReply>& reply, DbReply result, const std::string& event, bool quiet, const Logger& logger) {
  const std::string text = db_reply_text(result);
  if (!reply) {
    logger->warn("reply error: {}", rmc::kChannelClosed);
    return;
  }
  if (!reply.send(std::move(result))) {
    if (quiet) {
      logger->debug("DB cluster_event_handler({}) NO listener: {}", event, text);
    } else {
      logger->warn("DB cluster_event_handler({}) NO listener: {}", event, text);
    }
  }
}

}  // namespace

asio::awaitable<DbReply> run_status(const std::string& sql, ReplySender<std::string>& value) {
  auto conn = co_await pooled_connection();
  if (!conn) co_return std::unexpected(conn.error());
  // A status query is one of ours (see DbCmd::Status): no reset after it.
  auto rows = co_await (*conn)->query(sql, {}, {.keeps_session = true});
  if (!rows) co_return std::unexpected(rows.error());
  if (rows->rows() != 1) co_return fail("query returned " + std::to_string(rows->rows()) + " rows, expected one");
  if (rows->columns() < 1) co_return fail("query returned no column");
  if (value) (void)value.send(std::string(rows->value(0, 0)));  // a requester gone meanwhile is no failure
  co_return 1u;
}

asio::awaitable<DbReply> run_count_rows(const types::DbInputEntity& entity) {
  auto statement = build_count_statement(entity);
  if (!statement) co_return fail("DB error: " + statement.error().text, types::rpc::code::failed_precondition);
  auto conn = co_await pooled_connection();
  if (!conn) co_return std::unexpected(conn.error());
  // A plain select of committed rows: it waits for no row lock and sets
  // nothing, so the session is left as it was.
  auto rows = co_await (*conn)->query(statement->sql, std::move(statement->params), {.keeps_session = true});
  if (!rows) {
    co_return fail("DB error: " + rows.error().text, statement_failure_code((*conn)->last_sqlstate()));
  }
  if (rows->rows() != 1 || rows->columns() < 1) co_return fail("DB error: the count returned no row");
  const std::string_view text = rows->value(0, 0);
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc{} || end != text.data() + text.size()) co_return fail("DB error: not a count: " + std::string(text));
  co_return n;
}

asio::awaitable<DbReply> run_sql(const std::string& sql, const std::optional<types::DbInputEntity>& entity) {
  auto conn = co_await pooled_connection();
  if (!conn) co_return std::unexpected(conn.error());
  auto& db = **conn;
  auto step = [&](const std::string& text) -> asio::awaitable<Result<void>> {
    auto done = co_await db.execute(text);
    if (done) co_return Result<void>{};
    // Never hand the connection back inside a (failed) transaction block.
    (void)co_await db.execute("ROLLBACK");
    co_return std::unexpected(done.error());
  };
  if (entity) {
    auto begun = co_await db.pipeline(transaction_preamble_statements(*entity, std::nullopt));
    if (!begun) {
      (void)co_await db.execute("ROLLBACK");
      co_return std::unexpected(begun.error());
    }
  }
  if (auto ran = co_await step(sql); !ran) co_return std::unexpected(ran.error());
  if (entity) {
    const std::string commit = "COMMIT";
    if (auto committed = co_await step(commit); !committed) co_return std::unexpected(committed.error());
  }
  co_return 1u;
}

asio::awaitable<void> cluster_event_handler(rmc::DbCmd command, Logger logger) {
  const std::string event = rmc::db_cmd_name(command);
  // Each branch moves the reply slot out first: the work may consume the rest.
  if (auto* c = std::get_if<rmc::DbCmd::Modify>(&command.cmd)) {
    auto reply = std::move(c->reply);
    auto result = co_await apply_modify(std::move(c->input), logger, c->answer_by);
    answer(reply, std::move(result), event, false, logger);
  } else if (auto* c = std::get_if<rmc::DbCmd::Complete>(&command.cmd)) {
    auto reply = std::move(c->reply);
    auto result = co_await complete_transaction(c->node, c->tx, c->key, c->commit, logger);
    answer(reply, std::move(result), event, false, logger);
  } else if (auto* c = std::get_if<rmc::DbCmd::Apply>(&command.cmd)) {
    auto reply = std::move(c->reply);
    auto result = co_await cluster_event_apply(std::move(*c), logger);
    answer(reply, std::move(result), event, true, logger);
  } else if (auto* c = std::get_if<rmc::DbCmd::Status>(&command.cmd)) {
    auto reply = std::move(c->reply);
    auto result = co_await run_status(c->sql, c->value);
    answer(reply, std::move(result), event, false, logger);
  } else if (auto* c = std::get_if<rmc::DbCmd::Sql>(&command.cmd)) {
    auto reply = std::move(c->reply);
    auto result = co_await run_sql(c->sql, c->entity);
    answer(reply, std::move(result), event, false, logger);
  } else if (auto* c = std::get_if<rmc::DbCmd::CountRows>(&command.cmd)) {
    auto reply = std::move(c->reply);
    auto result = co_await run_count_rows(c->entity);
    answer(reply, std::move(result), event, false, logger);
  }
}

asio::awaitable<void> cluster_event_loop(Receiver<rmc::DbCmd> commands, Logger logger) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    std::optional<rmc::DbCmd> command = co_await commands.recv();
    if (!command) break;
    spawn(executor, cluster_event_handler(std::move(*command), logger));
  }
}

}  // namespace qz::serv::qcluster
