#pragma once
// The extension stand-in: does on a node what the database extension does,
// for tests, the demo and the benchmark on a machine without the extension.
//
// The extension watches tables with row triggers, reports every row change
// of a transaction to its local server with "db.LocalGrpc/modify", ends the
// transaction with "complete", and lets the transaction commit only when the
// server agreed. The stand-in does the same from the outside:
//
//   Standin s = *Standin::open({.conninfo = url, .socket_path = "/run/pg/.s.QZ.5432"});
//   s.watch("public.orders");                        // once per table and database
//   TxReport r = s.run({.statements = {"insert into public.orders values (1, 'a')"}});
//   auto rows = s.info("SR");
//
// How changes are captured: `watch` installs two triggers on the table
// (row-level after insert/update/delete, statement-level after truncate) that
// call the function qz_standin.capture(). The function records the change
// (table oid, operation, old and new row in their record text form, each
// column as its type's text output) in the unlogged table
// qz_standin.changes under the session's backend process id, and does
// nothing in sessions that did not set qz_standin.session to "on" (which
// `open` does): the replication server's own sessions, which apply
// replicated changes, are never seen.
//
// One transaction (`run`):
//   1. BEGIN with the requested isolation and, in the same round trip,
//      txid_current(), current_user and the node id (qz.node);
//   2. each statement in turn; after each, its captured changes are taken out
//      of the capture table (in order) and reported with `modify`: a
//      DbInputEntity with the transaction id, the table (oid, database,
//      schema, name, every live column with number, type oid, name and
//      primary-key flag, from the catalogue), the origin (the node id of
//      the setting qz.node, when set), old and new values (column_value
//      below; SQL null as a value-less VarType), the action,
//      the isolation and the role;
//   3. `complete` with Commit (1), or Rollback (2) when the caller asks for a
//      client rollback;
//   4. COMMIT locally when complete with Commit succeeded, ROLLBACK
//      otherwise. A failed statement or modify rolls back locally and sends
//      complete with Rollback when some change went to the server with
//      modify (a refused one too).
//      A modify's answer counts the rows the party members changed and is
//      kept in the report; it decides nothing here: the server refuses a
//      change that a member found no row for, and answers 0 when the party
//      is empty (the origin commits alone under its rule).
// A transaction that changed no watched row is committed without calling
// the server.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include <sys/types.h>

#include "gen/messages.hpp"

namespace qz::standin {

// A synchronous client of "db.LocalGrpc" on a Unix socket. Failures carry
// the gRPC status code and text as the server (or the transport) gave them.
//
// Row data goes only to the server's account. Each connection is checked
// before anything is sent on it: the account serving the socket
// (SO_PEERCRED) must be root, this process's own (PostgreSQL's, where the
// extension runs) or one of `server_uids`; another account's is refused
// with status 7 "the local socket <path> is served by uid <n>, not by the
// server's account", whoever bound the name while the server was down. A
// connection that broke (the server restarted) is made and checked anew
// before the next call.
class LocalClient {
 public:
  static Result<LocalClient> connect(const std::string& socket_path,
                                     std::chrono::milliseconds call_timeout = std::chrono::seconds(30),
                                     std::vector<uid_t> server_uids = {});
  ~LocalClient();
  LocalClient(LocalClient&&) noexcept;
  LocalClient& operator=(LocalClient&&) noexcept;

  Result<types::CommonReply> modify(const types::DbInputEntity& entity);
  Result<types::CommonReply> complete(const types::ClusterComplete& complete);
  Result<types::InfoReply> info(const std::string& letters);
  Result<types::InfoReply> merge(const types::MergeRequest& request);

  struct Impl;

 private:
  explicit LocalClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

struct StandinOptions {
  std::string conninfo;     // libpq connection string or postgresql:// URL of the node's database
  std::string socket_path;  // the server's local socket, <dir>/.s.QZ.<port>
  std::chrono::milliseconds call_timeout = std::chrono::seconds(30);
  std::vector<uid_t> server_uids;  // accounts besides root and our own that may serve the socket
};

enum class Isolation : int32_t { read_committed = 0, read_uncommitted = 1, repeatable_read = 2, serializable = 3 };

struct TxRequest {
  std::vector<std::string> statements;
  Isolation isolation = Isolation::read_committed;
  bool client_rollback = false;  // end with complete(Rollback) and ROLLBACK
  // Called with a statement's index once it has run and the server has
  // answered every change it made; lets a caller act at a known point of
  // the transaction (kill a server after check-in, say).
  std::function<void(std::size_t)> after_statement;
};

struct TxReport {
  uint64_t txid = 0;
  std::vector<types::DbInputEntity> reported;  // every entity sent with modify, in order
  std::vector<int64_t> modify_results;         // the server's result per modify
  std::optional<int64_t> complete_result;      // absent when complete was not called or failed
  bool committed = false;                      // the local transaction committed
  std::string error;                           // why it did not commit (empty on commit or client rollback)
};

class Standin {
 public:
  static Result<Standin> open(StandinOptions options);
  ~Standin();
  Standin(Standin&&) noexcept;
  Standin& operator=(Standin&&) noexcept;

  // Installs the capture function (once per database) and the two triggers
  // on `table` ("schema.table" or any name a regclass cast accepts).
  Result<void> watch(const std::string& table);

  // Runs one transaction as described above. Fails only when the database
  // connection is unusable; refusals by the server are in the report.
  Result<TxReport> run(const TxRequest& request);

  Result<std::vector<types::InfoRow>> info(const std::string& letters);
  Result<std::vector<types::InfoRow>> merge(const types::MergeRequest& request);

  struct Impl;

 private:
  explicit Standin(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The VarType the extension sends for a column of type `type_oid` whose
// value has the text output `text` (nullopt: SQL null): int2/int4/int8 as
// Int, bool as Bool, float8 as Flt, float4 as Flt holding the float's exact
// value (read as a float, then widened), -0 keeping its sign; every other
// type as its text unchanged (so a json null is the text "null", distinct
// from SQL null).
types::VarType column_value(uint32_t type_oid, const std::optional<std::string>& text);

// The fields of a record's text form ("(1,,\"a b\")": "1", null, "a b"), as
// PostgreSQL writes a row: an empty unquoted field is null. Fails on a text
// that is not in that form.
Result<std::vector<std::optional<std::string>>> record_fields(std::string_view text);

}  // namespace qz::standin
