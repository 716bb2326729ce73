#pragma once
// A thin RAII wrapper over one libpq connection, driven by the io_context.
//
//   auto conn = co_await pg::Connection::open({.executor = ex, .conninfo = url,
//                                             .deadline = now + 1s});
//   auto rows = co_await (*conn)->query("select oid from pg_class where relname = $1", {pg::Param::text("t")});
//   auto all = co_await (*conn)->execute("begin; update t set x = 1; commit", {.timeout = 2s});
//
// Threads. Opening a connection runs on the blocking-work threads of
// pg/blocking.hpp (libpq may resolve host names and has no asynchronous
// connect that avoids that); everything after it runs on the io_context
// without ever blocking: the socket is switched to non-blocking mode and the
// coroutine waits for it with Asio (wait_read / wait_write). A Connection is
// used by one coroutine at a time; it may move between threads between calls.
//
// TLS. Connections never use TLS: sslmode is forced to "disable". A
// connection string that demands TLS (sslmode require, verify-ca or
// verify-full) is refused by check_conninfo() with a text that says so.
//
// Session settings. Every connection starts with these settings in its
// start-up packet (kPinnedOptions, and the client_encoding keyword): a
// setting sent there beats what the database and the role have as their
// defaults (ALTER DATABASE / ALTER ROLE ... SET), so no owner of the
// database or of a role can change how the server's statements read:
//   search_path=pg_catalog,pg_temp   names and operators resolve in the
//                                    system catalog alone (pg_temp last, so
//                                    no temporary object comes first);
//   client_encoding=UTF8             texts travel as UTF-8, an encoding in
//                                    which no multibyte character holds the
//                                    byte of a quote or a backslash;
//   standard_conforming_strings=on   '...' literals take backslashes as
//                                    they are.
// A connection string's own "options" are kept, the pinned ones after them
// (the later setting of a name wins).
//
// Three ways to run SQL:
//   - query(): exactly one statement in the extended protocol, with optional
//     text parameters ($1, $2, ...). The server rejects a text holding several
//     statements ("cannot insert multiple commands into a prepared statement").
//   - execute(): any number of statements separated by ";" in the simple
//     protocol (no parameters), one QueryResult per statement. Statements
//     after a failing one are not run; the failure is the result. Without
//     explicit BEGIN/COMMIT the whole text is one implicit transaction.
//   - pipeline(): a list of statements, each exactly one statement in the
//     extended protocol with its own text parameters, sent together in libpq's pipeline
//     mode and answered in one round trip, one QueryResult per statement.
//     Statements after a failing one are not run (the server skips them up
//     to the pipeline's sync point); the failure is the result, and
//     failed_statement() says which one it was. Without explicit
//     BEGIN/COMMIT the list is one implicit transaction. Unlike execute(),
//     no statement of the list can carry a second one along: each is parsed
//     alone.
//
// Time limits. With QueryOptions::timeout set, a query that has not finished
// in time is cancelled on the server (a cancel request sent from the blocking
// threads, not awaited) and the connection is marked broken: the call fails
// with kTimeoutText and the connection must not be used again (the pool
// closes it on hand-back). Any failure of the connection itself (socket
// closed, protocol error) also marks it broken; an SQL error does not.
//
// Error texts: for SQL errors "<severity>: <primary message>" followed by
// " DETAIL: ..." and " HINT: ..." when the server sent them; for connection
// failures libpq's message with its line breaks folded into blanks.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/generic/stream_protocol.hpp>

#include "common/error.hpp"

struct pg_conn;
struct pg_result;

namespace qz::serv::pg {

// The settings every connection pins in its start-up packet (see above).
inline constexpr std::string_view kPinnedOptions =
    "-c search_path=pg_catalog,pg_temp -c client_encoding=UTF8 -c standard_conforming_strings=on";

// The "options" a connection to `conninfo` starts with: the string's own,
// then kPinnedOptions.
std::string pinned_options(const std::string& conninfo);

// The error text of a query that ran out of its time limit.
inline constexpr std::string_view kTimeoutText = "Timeout";

using Oid = std::uint32_t;

// Type oids used by this code base.
inline constexpr Oid kBoolOid = 16;
inline constexpr Oid kCharOid = 18;  // the one-byte "char" type
inline constexpr Oid kInt8Oid = 20;
inline constexpr Oid kInt2Oid = 21;
inline constexpr Oid kInt4Oid = 23;
inline constexpr Oid kTextOid = 25;
inline constexpr Oid kOidOid = 26;

// One statement parameter in text form; `type` 0 lets the server infer it.
struct Param {
  std::optional<std::string> value;  // nullopt: SQL NULL
  Oid type = 0;

  static Param text(std::string v) { return Param{std::move(v), 0}; }
  static Param oid(Oid v) { return Param{std::to_string(v), kOidOid}; }
};

// One statement of a pipeline: its text and the values of its parameters
// ($1, $2, ...), which travel apart from the text and are never parsed as SQL.
struct Statement {
  std::string sql;
  std::vector<Param> params;

  Statement() = default;
  Statement(std::string text, std::vector<Param> values = {}) : sql(std::move(text)), params(std::move(values)) {}
  Statement(const char* text) : sql(text) {}
};

// The rows or command outcome of one statement. Values are in text format.
// Move-only; owns its libpq result.
class QueryResult {
 public:
  QueryResult() = default;
  explicit QueryResult(pg_result* result);
  QueryResult(QueryResult&&) noexcept;
  QueryResult& operator=(QueryResult&&) noexcept;
  QueryResult(const QueryResult&) = delete;
  QueryResult& operator=(const QueryResult&) = delete;
  ~QueryResult();

  int rows() const;
  int columns() const;
  // Column number of `name`, or nothing.
  std::optional<int> column(std::string_view name) const;
  std::string column_name(int col) const;
  Oid column_type(int col) const;
  bool is_null(int row, int col) const;
  // The value's text; empty for NULL.
  std::string_view value(int row, int col) const;
  // The command tag, e.g. "UPDATE 3".
  std::string command_status() const;
  // Rows affected by INSERT/UPDATE/DELETE/SELECT/...; 0 when the tag has none.
  std::uint64_t affected_rows() const;

 private:
  pg_result* result_ = nullptr;
};

// Typed reading of one row, columns found by name. Every failure names the
// column and the reason, e.g. `column "conkey": invalid digit found in string`.
class RowReader {
 public:
  RowReader(const QueryResult& result, int row) : result_(result), row_(row) {}

  Result<std::string> text(std::string_view column) const;
  // Nothing for NULL.
  Result<std::optional<std::string>> optional_text(std::string_view column) const;
  Result<std::int64_t> int64(std::string_view column) const;  // int2/int4/int8 text
  Result<std::uint32_t> oid(std::string_view column) const;
  // An int2[] value such as "{1,2}"; nothing for NULL.
  Result<std::optional<std::vector<std::int16_t>>> int16_array(std::string_view column) const;
  // Column number and raw access for decoders of special types.
  Result<int> index(std::string_view column) const;
  const QueryResult& result() const { return result_; }
  int row() const { return row_; }

 private:
  const QueryResult& result_;
  int row_;
};

// `"name"` with embedded double quotes doubled: safe to put into SQL text.
std::string quote_ident(std::string_view name);
// 'text' with embedded single quotes doubled (standard_conforming_strings on).
std::string quote_literal(std::string_view text);

// Checks a connection string (URL or key=value list) the way libpq reads it:
// the parser's own text for a malformed one; a refusal for one that demands
// TLS.
Result<void> check_conninfo(const std::string& conninfo);

// The same connection as a key=value list, logged in as `user`: every other
// setting of `conninfo` (host, port, database, options, password file) as
// it is, but no password (the other role's comes from the password file).
// Failure: the parser's text for a malformed string.
Result<std::string> conninfo_as_user(const std::string& conninfo, std::string_view user);

enum class TxStatus { idle, active, in_transaction, in_error, unknown };

struct ConnectOptions {
  boost::asio::any_io_executor executor;  // drives the socket afterwards
  std::string conninfo;                   // URL or key=value list
  std::chrono::steady_clock::time_point deadline;
};

struct QueryOptions {
  // Cancel the query on the server and fail with kTimeoutText after this long.
  std::optional<std::chrono::steady_clock::duration> timeout = std::nullopt;
  // The statement leaves the session as it found it: a fixed statement of
  // ours that sets nothing and runs no code of the database's users (COMMIT
  // PREPARED, a look at built-in functions and views, our own tables). It
  // does not count as use (used()), so a connection that ran nothing else
  // goes back to its pool without the reset round trip.
  bool keeps_session = false;
  // pipeline() only: the session's reset (DISCARD ALL, what the pool runs on
  // hand-back) follows the statements in the same round trip, behind a sync
  // point of its own, so that it runs outside their transaction and
  // whether they failed or not. When it succeeds and leaves the session
  // idle, the connection counts as unused again (used()) and the pool hands
  // it on without a reset of its own. Its failure is not the call's (the
  // statements' outcome is): the connection then stays used, and the pool
  // resets it as usual.
  bool then_reset = false;
};

class Connection {
 public:
  // Opens a connection (no TLS) and gives up at the deadline with
  // kConnectTimeoutText. Failure texts: check_conninfo's, libpq's.
  static boost::asio::awaitable<Result<std::unique_ptr<Connection>>> open(ConnectOptions options);

  ~Connection();  // closes the connection
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // One statement, extended protocol, the rows of that statement.
  boost::asio::awaitable<Result<QueryResult>> query(std::string_view sql, std::vector<Param> params = {},
                                                    QueryOptions options = {});
  // Any number of statements, simple protocol, a result per statement run.
  boost::asio::awaitable<Result<std::vector<QueryResult>>> execute(std::string_view sql, QueryOptions options = {});
  // Statements sent together in pipeline mode, one round trip, a result per
  // statement. Empty: nothing is sent (unless then_reset asks for the reset).
  boost::asio::awaitable<Result<std::vector<QueryResult>>> pipeline(const std::vector<Statement>& statements,
                                                                    QueryOptions options = {});

  // The server's view of the session: idle, inside a transaction block,
  // inside a failed one; active while a query runs; unknown when broken.
  TxStatus transaction_status() const;
  // True after a failure of the connection itself or a time-out.
  bool broken() const;
  // True once any SQL has been sent on this connection since mark_clean(),
  // statements that keep the session apart.
  bool used() const { return used_; }
  void mark_clean() { used_ = false; }
  std::chrono::steady_clock::time_point created_at() const { return created_at_; }
  // The SQLSTATE of the server error that failed the last call, e.g.
  // "42704"; empty when it succeeded or failed otherwise.
  const std::string& last_sqlstate() const { return last_sqlstate_; }
  // Which statement of the last execute() or pipeline() failed, counted
  // from 0: the statements before it ran. Meaningful only after an SQL error.
  std::size_t failed_statement() const { return failed_statement_; }
  // The server process serving this connection.
  int backend_pid() const;

 private:
  Connection(boost::asio::any_io_executor executor, pg_conn* conn);

  boost::asio::awaitable<Result<std::vector<QueryResult>>> run(bool simple, std::string_view sql,
                                                               const std::vector<Param>& params, QueryOptions options);
  // What the answers are: those of one text or statement, or of a pipeline
  // of `statements` (and the reset behind its own sync point).
  struct Expected {
    bool pipeline = false;
    std::size_t statements = 0;
    bool reset = false;
  };
  // Sends what is buffered and waits for the answers, within the time limit.
  boost::asio::awaitable<Result<std::vector<QueryResult>>> await_results(Expected expected, QueryOptions options);
  boost::asio::awaitable<Result<std::vector<QueryResult>>> collect(Expected expected);
  // Cancels the running query on the server and marks the connection broken.
  void abandon();
  Error connection_error(std::string_view context = {}) const;

  pg_conn* conn_;
  boost::asio::generic::stream_protocol::socket socket_;  // PQsocket(conn_), not owned: released before PQfinish
  std::chrono::steady_clock::time_point created_at_;
  bool broken_ = false;
  bool busy_ = false;
  bool used_ = false;
  std::string last_sqlstate_;
  std::size_t failed_statement_ = 0;
};

// The error text of an open that ran out of its deadline.
inline constexpr std::string_view kConnectTimeoutText = "timed out while connecting to the database";

}  // namespace qz::serv::pg
