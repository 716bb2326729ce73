#pragma once
// The entry of the server's database side. The replication state machine
// never touches PostgreSQL itself: it sends a DbCmd over the database command
// channel, and cluster_event_loop starts one task per command, so commands
// run concurrently and in no fixed order. Each task carries its command out
// on pooled connections and answers on the command's own reply slot.
//
//   Modify    apply_modify             (qcluster/transactions.hpp)
//   Complete  complete_transaction     (qcluster/transactions.hpp)
//   Apply     cluster_event_apply      (qcluster/apply.hpp)
//   Status    one query, one row: its first column on `value`, then 1
//   Sql       one SQL text as a batch (inside the entity's preamble and
//             COMMIT when an entity is given), then 1
//
// No failure ends the loop: every failure becomes the error text of the
// command's answer. A command whose requester is gone is carried out all
// the same; its answer is logged ("NO listener") and dropped.

#include <boost/asio/awaitable.hpp>

#include "common/channel.hpp"
#include "qcluster/lib.hpp"
#include "records/messages.hpp"

namespace qz::serv::qcluster {

// Receives commands until every sender is gone; never waits for a command's
// task, which may outlive the loop.
boost::asio::awaitable<void> cluster_event_loop(Receiver<rmc::DbCmd> commands, Logger logger);

// Carries one command out and answers it.
boost::asio::awaitable<void> cluster_event_handler(rmc::DbCmd command, Logger logger);

// The Status and Sql commands' work, without the answer.
boost::asio::awaitable<DbReply> run_status(const std::string& sql, ReplySender<std::string>& value);
boost::asio::awaitable<DbReply> run_sql(const std::string& sql, const std::optional<types::DbInputEntity>& entity);
// The CountRows command's work: the committed rows the change's statement
// names (build_count_statement), on a pooled connection. Failures: "DB
// error: <text>" (the builder's refusal with status 9, the database's error
// with its statement_failure_code), the pool's text.
boost::asio::awaitable<DbReply> run_count_rows(const types::DbInputEntity& entity);

}  // namespace qz::serv::qcluster
