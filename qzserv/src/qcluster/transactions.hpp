#pragma once
// Replicated transactions on a party member: row changes executed inside a
// local transaction that stays open between commands, and their two-phase
// completion. Keeps DB-3, DB-4 and DB-5 (docs/design/database-side.md).
//
// Lifecycle of one transaction, keyed by (origin node, origin transaction id):
//
//   1. open      apply_modify begins a local transaction on a pooled
//                connection (the first change, version 0 or 1) of the seat
//                of the change's role (seated_connection), inserts
//                the sub-term's applied mark first (insert_applied_mark:
//                prepared and committed with the changes), runs the change
//                in the same round trip and keeps the transaction in
//                OPEN_TRANSACTIONS between commands. A command takes the
//                entry out while it works on it, so one command at a time
//                uses the connection; it puts it back when the change
//                succeeded. A failing change rolls the whole transaction back.
//                An entry that no command takes within its idle limit (the
//                table's timeout_sec, else the server's def_sql_timeout_sec)
//                is rolled back and its connection freed. The idle time
//                counts from the change's end, or from the deadline of the
//                origin's call when that is later (MEMBER-2 in
//                docs/design/coordination-member.md).
//   2. prepared  Prepare runs PREPARE TRANSACTION '<term>_<subterm>_<version>'
//                on it; the transaction now lives in the database under that
//                name, the connection goes back to the pool, and
//                PREPARED_TRANSACTIONS marks it. Further changes of a prepared
//                transaction are refused.
//   3. finished  Commit or Rollback: COMMIT PREPARED / ROLLBACK PREPARED on a
//                fresh connection of the server's own (a superuser may
//                finish what another role prepared) outside any
//                transaction block (a
//                stray open transaction of the same key is rolled back
//                first), or plain COMMIT / ROLLBACK on the open transaction
//                when it was never prepared. The PREPARED_TRANSACTIONS entry
//                is dropped in every case. ROLLBACK PREPARED of a name the
//                database does not know succeeds: rollback is idempotent.
//
// Every connection goes back to the pool outside a transaction block: the
// pool rolls back and resets (DISCARD ALL) what it is handed, unless it ran
// only COMMIT PREPARED or ROLLBACK PREPARED, which keep the session, or was
// reset already in the round trip of the statement that ended its
// transaction (PREPARE TRANSACTION, or COMMIT / ROLLBACK of one never
// prepared).
//
// Registries: two maps behind their own std::shared_mutex, held only for
// one insertion, removal or count, never across a suspension or database
// work, and never both at once. Created on first use and never destroyed;
// the server's close empties OPEN_TRANSACTIONS (close_open_transactions).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "gen/base.hpp"
#include "gen/cluster.hpp"
#include "gen/db.hpp"
#include "pg/pool.hpp"
#include "qcluster/lib.hpp"
#include "qcluster/sql.hpp"

namespace qz::serv::qcluster {

// A local transaction begun on a pooled connection.
struct OpenTransaction {
  pg::PooledConnection conn;
  // Rolled back when no command reaches it for this long.
  std::chrono::steady_clock::duration idle_limit;
  // The key of the last change run in it: a change of that sub-term at or
  // below its version ran here already.
  types::EntityKey last{};
};

// Takes the entry of (node, tx) out of OPEN_TRANSACTIONS.
std::unique_ptr<OpenTransaction> remove_open_tx(const types::PeerUuid& node, std::uint64_t tx);
// Removes the PREPARED_TRANSACTIONS mark of (node, tx); true when there was one.
bool remove_prepared_tx(const types::PeerUuid& node, std::uint64_t tx);
// True when (node, tx) is marked prepared.
bool is_prepared_tx(const types::PeerUuid& node, std::uint64_t tx);

// The database side's part of the close, once the state machine is closed
// and while the runtime still runs: takes every transaction out of
// OPEN_TRANSACTIONS, rolls each back and hands its connection back. Waits
// one ROLLBACK time limit at most: after a failed ROLLBACK the rest are
// handed back as they are (the pool, or the database when the connection
// closes, ends them). Prepared transactions stay in the database for their outcome.
// Returns how many were open. A command still running may put one back
// afterwards; it is then ended by the database when the process exits.
boost::asio::awaitable<std::size_t> close_open_transactions(Logger logger);

// (open transactions, prepared transactions) over all nodes. Never waits: a
// registry busy at this moment counts 0.
std::pair<std::size_t, std::size_t> tx_counts();

// Executes one change of a replicated transaction (DbCmd::Modify): continues
// the open transaction of (orig, entity.tx) or begins one (preamble with the
// key's term and sub-term), brings the sequences forward, runs the row
// statement and keeps the transaction open. Answers the number of rows the
// statement affected. Failures (nothing is left open after any of them):
//   "No entity set - validation failed", "Wrong flow" (tx 0),
//   "No entity key set - validation failed", "Wrong version: <v>" (no open
//   transaction and version above 1), "Transaction already prepared: ...",
//   "Already applied here: [...] key <key>" (the sub-term's mark is
//   committed in this database), insert_applied_mark's failures,
//   the pool's text, the preamble's error text,
//   "DB sequence update execute error: <text>", "DB error: <text>" (the row
//   statement failed or was refused by build_dml_statement).
// `answer_by`: the deadline of the origin's call (DbCmd::Modify::answer_by);
// the open transaction's idle time counts from it when it is later than the
// change's end.
boost::asio::awaitable<DbReply> apply_modify(
    types::ClusterInput input, Logger logger,
    std::optional<std::chrono::steady_clock::time_point> answer_by = std::nullopt);

// Carries out DbCmd::Complete; answers 1. Failures: "Is not valid: <name>"
// (term 0), "Expected TX to PREPARE existing transaction, but NO open TX
// found [...]", the pool's text, "DB error: <text>".
boost::asio::awaitable<DbReply> complete_transaction(types::PeerUuid node, std::uint64_t tx, types::EntityKey key,
                                                     types::CommitAction commit, Logger logger);

// What statements sent together in one round trip (pg::Connection::pipeline)
// gave: a result per statement when all ran, else which one failed, with the
// database's text as it stands; the ones after it did not run.
struct BatchOutcome {
  std::vector<pg::QueryResult> results;
  std::optional<std::size_t> failed;
  Error error;
};
// Runs `statements` on `db` in one round trip (`options` as pipeline()'s).
boost::asio::awaitable<BatchOutcome> run_batch(pg::Connection& db, const std::vector<pg::Statement>& statements,
                                               pg::QueryOptions options = {});

struct Marked {
  // The mark is new: the sub-term's changes go in with this transaction.
  // false: they are in this database already (committed by an earlier
  // transaction), and nothing of `then` ran.
  bool fresh = false;
  // What the statements of `then` gave, when the mark is new.
  BatchOutcome then;
};

// Inserts the applied mark of (term, subterm) (records/applied_marks.hpp) as
// the next statement of the transaction open on `db`, in the table beside
// ARG_CONFIG's configuration table. A transaction that holds the same mark
// is waited for at most the idle limit of idle_limit_for (a prepared one's
// outcome comes later: the insert then fails, "DB error: ERROR: canceling
// statement due to lock timeout", and the caller tries again later). A mark
// that is there already fails the insert, and with it the transaction: the
// caller rolls it back. The mark is written as the connection's own user
// (own_role_statement of `seat`); the transaction's `role` (of the
// preamble, when not empty) is taken on again after it. Failures: "DB
// error: <text>".
//
// All in one round trip: with `preamble` (apply_preamble_statements)
// the transaction is opened before the mark, and a failing preamble
// statement fails the call with the database's text as it stands; `then`
// (single statements, the transaction's next ones) follows the mark, runs
// only when the mark is new, and its outcome is the caller's to read
// (Marked::then). `options` as pg::Connection::pipeline()'s.
boost::asio::awaitable<Result<Marked>> insert_applied_mark(pg::Connection& db, std::uint64_t term,
                                                           std::uint32_t subterm, Seat seat, const std::string& role,
                                                           const std::vector<pg::Statement>& preamble = {},
                                                           const std::vector<pg::Statement>& then = {},
                                                           pg::QueryOptions options = {});

// Where a transaction applying changes of `role` runs: the server's own
// connection for no role or a superuser role (one whose changes ran as a
// superuser at their origin too), the apply role's for any other.
// `apply_db` is a connection of the apply role; the answer comes from the
// catalogue, with the apply role's own check: failure when the apply role
// is, or may become (SET ROLE, also through other roles), a superuser, a
// role that may create roles, or pg_execute_server_program or
// pg_write_server_files ("The apply role qz_apply is, or may become, a role
// that can make itself superuser (<roles>): revoke that membership"); the
// database's text.
boost::asio::awaitable<Result<Seat>> seat_for_role(pg::Connection& apply_db, const std::string& role);

// A connection for a new transaction applying changes of `role`, and the
// seat it is (seat_for_role); the failures of apply_connection,
// pooled_connection and seat_for_role.
struct SeatedConnection {
  pg::PooledConnection conn;
  Seat seat = Seat::server;
};
boost::asio::awaitable<Result<SeatedConnection>> seated_connection(const std::string& role);

// The idle limit of a change's transaction: the table's timeout_sec when set,
// else C.def_sql_timeout_sec of the configuration rows, else the settings'
// default (1 s).
boost::asio::awaitable<std::chrono::steady_clock::duration> idle_limit_for(const types::ClusterInput& input);

}  // namespace qz::serv::qcluster
