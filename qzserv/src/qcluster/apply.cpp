#include "qcluster/apply.hpp"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "globals.hpp"
#include "pg/connection.hpp"
#include "qcluster/resolve.hpp"
#include "qcluster/sql.hpp"
#include "qcluster/transactions.hpp"

namespace qz::serv::qcluster {

namespace asio = boost::asio;

namespace {

// Sends a notice while the requester still listens; a gone requester gets
// no further notices.
asio::awaitable<void> notify(Sender<rmc::ApplyNotice>& pipe, bool& pipe_up, rmc::ApplyNotice notice) {
  if (!pipe_up) co_return;
  auto sent = co_await pipe.send(std::move(notice));
  if (!sent) pipe_up = false;
}

}  // namespace

asio::awaitable<DbReply> cluster_event_apply(rmc::DbCmd::Apply command, Logger logger) {
  // Each record's transaction runs on the seat of its role (seat_for_role):
  // the connection held is kept while records of the same seat follow.
  // A role's seat is looked up once per command.
  std::optional<pg::PooledConnection> conn;
  Seat conn_seat = Seat::server;
  std::map<std::string, Seat> seats;
  auto take_seat = [&](const std::string& role) -> asio::awaitable<Result<Seat>> {
    Seat seat = Seat::server;
    if (auto known = seats.find(role); known != seats.end()) {
      seat = known->second;
    } else if (!role.empty()) {
      if (!conn || conn_seat != Seat::apply_role) {
        conn.reset();
        auto taken = co_await apply_connection();
        if (!taken) co_return std::unexpected(taken.error());
        conn = std::move(*taken);
        conn_seat = Seat::apply_role;
      }
      auto looked = co_await seat_for_role(**conn, role);
      if (!looked) co_return std::unexpected(looked.error());
      seat = seats[role] = *looked;
    }
    if (!conn || conn_seat != seat) {
      conn.reset();
      // (No co_await inside a conditional expression: GCC 12 destroys its
      // temporaries twice.)
      Result<pg::PooledConnection> taken = fail("no connection");
      if (seat == Seat::apply_role) {
        taken = co_await apply_connection();
      } else {
        taken = co_await pooled_connection();
      }
      if (!taken) co_return std::unexpected(taken.error());
      conn = std::move(*taken);
      conn_seat = seat;
    }
    co_return seat;
  };
  bool pipe_up = static_cast<bool>(command.pipe);
  std::uint64_t total = 0;
  // A record's notices wait until the record is committed: the requester
  // logs every notice it gets as done, so none may name a record that was
  // rolled back.
  std::vector<rmc::ApplyNotice> held;
  auto flush = [&]() -> asio::awaitable<void> {
    for (auto& notice : held) co_await notify(command.pipe, pipe_up, std::move(notice));
    held.clear();
  };

  // The body; a failure text ends it, and the caller rolls back.
  auto run = [&]() -> asio::awaitable<Result<void>> {
    for (std::size_t r = 0; r < command.data.size(); ++r) {
      auto& record = command.data[r];
      if (record.state == types::CommitAction::Rollback) continue;
      if (record.state != types::CommitAction::Prepare && record.state != types::CommitAction::Commit) {
        logger->error("cluster_event_apply skipped record {}.{}: state {} is neither prepare, commit nor rollback",
                      command.term, record.subterm, record.state);
        continue;
      }
      const bool prepare = record.state == types::CommitAction::Prepare;
      const bool needs_tx = !prepare && !record.data.empty();
      // The record's transaction opens (preamble and applied mark) in the
      // round trip of its first row statement, or at its end when no change
      // runs one. Whether an earlier transaction put this sub-term into the
      // database already (the process died before its log recorded it, or
      // the origin applies its own sub-term again after a restart) shows
      // there: its changes are then not run again, and the record is
      // reported as applied, as the first apply would have reported it.
      std::vector<pg::Statement> preamble;
      std::string role;
      Seat seat = Seat::server;
      if (needs_tx) {
        role = record.data.front().user_role;
        auto seated = co_await take_seat(role);
        if (!seated) co_return std::unexpected(seated.error());
        seat = *seated;
        preamble = apply_preamble_statements(record.data.front(), std::pair{command.term, record.subterm}, seat);
      }
      pg::Connection* db = conn ? &**conn : nullptr;
      bool opened = false;
      bool in_already = false;
      bool committed = false;  // the COMMIT went with the last row statement
      auto note_in_already = [&] {
        logger->info("cluster_event_apply: {}.{} is in this database already, counted as applied", command.term,
                     record.subterm);
      };
      std::uint32_t version = 0;
      for (auto& change : record.data) {
        ++version;
        auto resolved = co_await resolve_incoming_action(std::move(change), command.origin, ReportedBy::Peer, logger);
        if (!resolved) co_return std::unexpected(resolved.error());
        types::ClusterInput input = std::move(resolved->input);
        types::CheckinReply checkin;
        checkin.key = types::EntityKey{command.term, record.subterm, version};
        input.checkin = std::move(checkin);

        if (!resolved->needs_cluster) {
          types::WalData one;
          one.subterm = record.subterm;
          one.data.push_back(*input.entity);
          one.state = record.state;
          one.prev = record.prev;
          held.push_back(rmc::ApplyNotice{rmc::ApplyNotice::Unapplied{std::move(one)}});
          continue;
        }
        if (in_already) {
          held.push_back(rmc::ApplyNotice{rmc::ApplyNotice::Applied{std::move(input)}});
          continue;
        }
        if (prepare) {
          logger->warn("requested prepare on apply?");
          held.push_back(rmc::ApplyNotice{rmc::ApplyNotice::Prepare{std::move(input)}});
          continue;
        }
        auto statement = build_dml_statement(*input.entity);
        if (!statement) co_return fail("DB error: " + statement.error().text);
        logger->debug("SQL[{}_tx{}_key:{}]> {}", uuid_tail(command.origin), input.entity->tx,
                      input.checkin->key->fmt(), statement->sql);
        // One round trip: the row statement, its sequences' catch-up and,
        // for the record's last change when its row count needs no look
        // (only an update's or a delete's does, below), the COMMIT; for the
        // command's last record also the connection's reset behind it.
        const auto action = input.entity->action;
        const bool counted = action == types::Action::Update || action == types::Action::Delete;
        std::vector<pg::Statement> batch{std::move(*statement)};
        for (const auto& seq : input.seqs) batch.push_back(sequence_catchup_statement(seq));
        const bool with_commit = !counted && version == record.data.size();
        if (with_commit) batch.push_back("COMMIT");
        const pg::QueryOptions options{.then_reset = with_commit && r + 1 == command.data.size()};
        BatchOutcome ran;
        if (!opened) {
          opened = true;
          auto marked =
              co_await insert_applied_mark(*db, command.term, record.subterm, seat, role, preamble, batch, options);
          if (!marked) co_return std::unexpected(marked.error());
          if (!marked->fresh) {
            in_already = true;
            note_in_already();
            held.push_back(rmc::ApplyNotice{rmc::ApplyNotice::Applied{std::move(input)}});
            continue;
          }
          ran = std::move(marked->then);
        } else {
          ran = co_await run_batch(*db, batch, options);
        }
        if (ran.failed) {
          if (*ran.failed == 0) co_return fail("DB error: " + ran.error.text);
          if (*ran.failed <= input.seqs.size()) co_return fail("DB sequence update execute error: " + ran.error.text);
          co_return std::unexpected(std::move(ran.error));  // the COMMIT
        }
        const std::uint64_t rows = ran.results.front().affected_rows();
        // Every change is one row. An update or delete that finds none means
        // this node lacks an earlier change of the row: the record is not
        // done here, and the catch-up brings it again after what it lacks.
        if (rows == 0 && counted)
          co_return fail(fmt::format("Row not found: change {} of {} matched no row, an earlier change is missing here",
                                     input.checkin->key->fmt(), table_text(*input.entity->table)));
        // Nor may it change several rows here (identical rows of a table
        // without a primary key): the node holds back instead.
        if (auto refusal = more_than_one_row(*input.entity, rows)) co_return fail(*refusal);
        committed = with_commit;
        total += rows;
        held.push_back(rmc::ApplyNotice{rmc::ApplyNotice::Applied{std::move(input)}});
      }
      if (needs_tx && !committed) {
        if (!opened) {
          // No change ran a statement: the mark alone goes in.
          auto marked = co_await insert_applied_mark(*db, command.term, record.subterm, seat, role, preamble);
          if (!marked) co_return std::unexpected(marked.error());
          in_already = !marked->fresh;
          if (in_already) note_in_already();
        }
        const std::string end = in_already ? "ROLLBACK" : "COMMIT";
        auto ended = co_await db->execute(end);
        if (!ended) co_return std::unexpected(ended.error());
      }
      co_await flush();
    }
    co_return Result<void>{};
  };

  auto ran = co_await run();
  if (!ran) {
    const std::string text = ran.error().text;
    logger->error("cluster_event_apply will be rollback after error: {}", text);
    if (conn) {
      auto rolled_back = co_await (*conn)->execute("ROLLBACK");
      if (!rolled_back) logger->error("rollback after error: {}, with error: {}", text, rolled_back.error().text);
    }
    co_return fail(text);
  }
  logger->debug("cluster_event_applied: {} rows in {} tx(s), pipe up: {}", total, command.data.size(), pipe_up);
  co_return total;
}

}  // namespace qz::serv::qcluster
