#include "pg/connection.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <libpq-fe.h>

#include "common/text.hpp"
#include "common/timeout.hpp"
#include "pg/blocking.hpp"

namespace qz::serv::pg {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

struct ConnFinish {
  void operator()(PGconn* c) const { PQfinish(c); }
};
using ConnPtr = std::unique_ptr<PGconn, ConnFinish>;

// libpq's messages end in a line break and may span lines ("\n\t" hints, one
// line per host tried): one line of text instead.
std::string fold_lines(std::string_view text) {
  std::string out;
  bool blank = false;
  for (char c : trim(text)) {
    if (c == '\n' || c == '\r' || c == '\t' || c == ' ') {
      blank = true;
      continue;
    }
    if (blank && !out.empty()) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

std::string result_error(const PGresult* r) {
  const char* severity = PQresultErrorField(r, PG_DIAG_SEVERITY);
  const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
  if (primary == nullptr) return fold_lines(PQresultErrorMessage(r));
  std::string text = std::string(severity ? severity : "ERROR") + ": " + primary;
  if (const char* detail = PQresultErrorField(r, PG_DIAG_MESSAGE_DETAIL)) text += std::string(" DETAIL: ") + detail;
  if (const char* hint = PQresultErrorField(r, PG_DIAG_MESSAGE_HINT)) text += std::string(" HINT: ") + hint;
  return text;
}

void ignore_notice(void*, const char*) {}

}  // namespace

std::string pinned_options(const std::string& conninfo) {
  std::string own;
  char* error = nullptr;
  if (PQconninfoOption* parsed = PQconninfoParse(conninfo.c_str(), &error)) {
    for (PQconninfoOption* o = parsed; o->keyword != nullptr; ++o) {
      if (std::string_view(o->keyword) == "options" && o->val != nullptr) own = o->val;
    }
    PQconninfoFree(parsed);
  }
  if (error != nullptr) PQfreemem(error);
  std::string out = own;
  if (!out.empty()) out += ' ';
  out += kPinnedOptions;
  return out;
}

namespace {

// The connect handshake, run on a blocking thread under our own deadline.
struct Opened {
  ConnPtr conn;
  std::string error;
};

Opened connect_now(const std::string& conninfo, Clock::time_point deadline) {
  // Later keywords override what the expanded connection string says; the
  // pinned session settings follow the string's own "options".
  const std::string options = pinned_options(conninfo);
  const char* keys[] = {"dbname", "sslmode", "gssencmode", "client_encoding", "options", nullptr};
  const char* values[] = {conninfo.c_str(), "disable", "disable", "UTF8", options.c_str(), nullptr};
  ConnPtr conn(PQconnectStartParams(keys, values, 1));
  if (!conn) return {nullptr, "out of memory while connecting to the database"};
  if (PQstatus(conn.get()) == CONNECTION_BAD) return {nullptr, fold_lines(PQerrorMessage(conn.get()))};
  PostgresPollingStatusType state = PGRES_POLLING_WRITING;
  for (;;) {
    if (state == PGRES_POLLING_OK) break;
    if (state == PGRES_POLLING_FAILED) return {nullptr, fold_lines(PQerrorMessage(conn.get()))};
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return {nullptr, std::string(kConnectTimeoutText)};
    pollfd p{PQsocket(conn.get()), static_cast<short>(state == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
    int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno != EINTR) return {nullptr, std::string("poll failed while connecting: ") + std::strerror(errno)};
    if (ready == 0) return {nullptr, std::string(kConnectTimeoutText)};
    state = PQconnectPoll(conn.get());
  }
  if (PQsetnonblocking(conn.get(), 1) != 0) return {nullptr, fold_lines(PQerrorMessage(conn.get()))};
  PQsetNoticeProcessor(conn.get(), ignore_notice, nullptr);
  return {std::move(conn), {}};
}

asio::awaitable<Opened> connect_on_blocking_thread(std::string conninfo, Clock::time_point deadline) {
  co_return connect_now(conninfo, deadline);
}

// Throws operation_aborted when the caller's own cancellation fired.
asio::awaitable<void> throw_if_cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) throw boost::system::system_error(asio::error::operation_aborted);
}

// Waits until the server's answer (or the end of the connection) can be
// read: a receive of one byte that only peeks, so libpq reads every byte
// itself. Unlike a bare wait for readiness, a receive is tried at once when
// it is queued (under the reactor's lock, as readiness is noted), so
// bytes that came before the wait are never missed, and nothing touches
// the socket after the wait is queued: the task needs no strand.
asio::awaitable<void> wait_readable(asio::generic::stream_protocol::socket& socket) {
  char byte = 0;
  auto [ec, n] = co_await socket.async_receive(asio::buffer(&byte, 1), asio::socket_base::message_peek,
                                               asio::as_tuple(asio::use_awaitable));
  co_await throw_if_cancelled();
  (void)ec;  // readable, or an error that the next libpq call reports
  (void)n;
}

// Between two tries of a send that found the socket's buffer full. The
// buffer fills only with a statement larger than it, rarely; the server
// drains it meanwhile.
constexpr auto kSendRetry = std::chrono::microseconds(200);

// The stream socket over libpq's descriptor (Unix or TCP). The descriptor
// stays libpq's: released before PQfinish.
asio::generic::stream_protocol::socket socket_over(const asio::any_io_executor& executor, int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  int family = AF_UNIX;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) family = address.ss_family;
  asio::generic::stream_protocol::socket socket(executor);
  socket.assign(asio::generic::stream_protocol(family, SOCK_STREAM), fd);
  return socket;
}

// Sends libpq's cancel request from a blocking thread; nobody waits for it.
void send_cancel(PGconn* conn) {
  PGcancel* cancel = PQgetCancel(conn);
  if (cancel == nullptr) return;
  asio::post(blocking_pool(), [cancel] {
    char errbuf[256];
    PQcancel(cancel, errbuf, sizeof errbuf);
    PQfreeCancel(cancel);
  });
}

}  // namespace

// ---- QueryResult ---------------------------------------------------------

QueryResult::QueryResult(pg_result* result) : result_(result) {}
QueryResult::QueryResult(QueryResult&& other) noexcept : result_(std::exchange(other.result_, nullptr)) {}
QueryResult& QueryResult::operator=(QueryResult&& other) noexcept {
  if (this != &other) {
    if (result_) PQclear(result_);
    result_ = std::exchange(other.result_, nullptr);
  }
  return *this;
}
QueryResult::~QueryResult() {
  if (result_) PQclear(result_);
}

int QueryResult::rows() const { return result_ ? PQntuples(result_) : 0; }
int QueryResult::columns() const { return result_ ? PQnfields(result_) : 0; }
std::optional<int> QueryResult::column(std::string_view name) const {
  for (int c = 0; c < columns(); ++c)
    if (name == PQfname(result_, c)) return c;
  return std::nullopt;
}
std::string QueryResult::column_name(int col) const { return PQfname(result_, col); }
Oid QueryResult::column_type(int col) const { return PQftype(result_, col); }
bool QueryResult::is_null(int row, int col) const { return PQgetisnull(result_, row, col) != 0; }
std::string_view QueryResult::value(int row, int col) const {
  return std::string_view(PQgetvalue(result_, row, col), static_cast<std::size_t>(PQgetlength(result_, row, col)));
}
std::string QueryResult::command_status() const { return result_ ? PQcmdStatus(result_) : ""; }
std::uint64_t QueryResult::affected_rows() const {
  if (!result_) return 0;
  auto n = parse_integer<std::uint64_t>(PQcmdTuples(result_));
  return n ? *n : 0;
}

// ---- RowReader -----------------------------------------------------------

namespace {
std::unexpected<Error> column_error(std::string_view column, std::string_view reason) {
  return fail("column \"" + std::string(column) + "\": " + std::string(reason));
}
}  // namespace

Result<int> RowReader::index(std::string_view column) const {
  auto c = result_.column(column);
  if (!c) return column_error(column, "missing from the result");
  return *c;
}

Result<std::optional<std::string>> RowReader::optional_text(std::string_view column) const {
  auto c = index(column);
  if (!c) return std::unexpected(c.error());
  if (result_.is_null(row_, *c)) return std::optional<std::string>();
  return std::optional<std::string>(std::string(result_.value(row_, *c)));
}

Result<std::string> RowReader::text(std::string_view column) const {
  auto v = optional_text(column);
  if (!v) return std::unexpected(v.error());
  if (!*v) return column_error(column, "unexpected NULL");
  return std::move(**v);
}

Result<std::int64_t> RowReader::int64(std::string_view column) const {
  auto v = text(column);
  if (!v) return std::unexpected(v.error());
  auto n = parse_integer<std::int64_t>(*v);
  if (!n) return column_error(column, n.error().text);
  return *n;
}

Result<std::uint32_t> RowReader::oid(std::string_view column) const {
  auto v = text(column);
  if (!v) return std::unexpected(v.error());
  auto n = parse_integer<std::uint32_t>(*v);
  if (!n) return column_error(column, n.error().text);
  return *n;
}

Result<std::optional<std::vector<std::int16_t>>> RowReader::int16_array(std::string_view column) const {
  auto v = optional_text(column);
  if (!v) return std::unexpected(v.error());
  if (!*v) return std::optional<std::vector<std::int16_t>>();
  std::string_view s = **v;
  if (s.size() < 2 || s.front() != '{' || s.back() != '}') return column_error(column, "not an array: " + **v);
  s = s.substr(1, s.size() - 2);
  std::vector<std::int16_t> out;
  while (!s.empty()) {
    auto comma = s.find(',');
    auto item = s.substr(0, comma);
    auto n = parse_integer<std::int16_t>(item);
    if (!n) return column_error(column, n.error().text);
    out.push_back(*n);
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  return std::optional<std::vector<std::int16_t>>(std::move(out));
}

// ---- quoting -------------------------------------------------------------

std::string quote_ident(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::string quote_literal(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

Result<void> check_conninfo(const std::string& conninfo) {
  char* err = nullptr;
  PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &err);
  if (options == nullptr) {
    std::string text = err ? fold_lines(err) : "out of memory while reading the connection string";
    if (err) PQfreemem(err);
    return fail(text);
  }
  std::string sslmode;
  for (auto* o = options; o->keyword != nullptr; ++o)
    if (std::string_view(o->keyword) == "sslmode" && o->val != nullptr) sslmode = o->val;
  PQconninfoFree(options);
  if (sslmode == "require" || sslmode == "verify-ca" || sslmode == "verify-full")
    return fail("sslmode=" + sslmode + " asks for TLS, but connections to the database are made without TLS");
  return {};
}

Result<std::string> conninfo_as_user(const std::string& conninfo, std::string_view user) {
  char* err = nullptr;
  PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &err);
  if (options == nullptr) {
    std::string text = err ? fold_lines(err) : "out of memory while reading the connection string";
    if (err) PQfreemem(err);
    return fail(text);
  }
  // key='value' with quotes and backslashes escaped, as libpq reads it.
  auto pair = [](std::string_view key, std::string_view value) {
    std::string out = std::string(key) + "='";
    for (char c : value) {
      if (c == '\\' || c == '\'') out += '\\';
      out += c;
    }
    return out + "'";
  };
  std::string out;
  for (auto* o = options; o->keyword != nullptr; ++o) {
    // The server's own password is no business of the other role's login.
    const std::string_view key = o->keyword;
    if (o->val == nullptr || key == "user" || key == "password") continue;
    out += pair(o->keyword, o->val) + " ";
  }
  PQconninfoFree(options);
  return out + pair("user", user);
}

// ---- Connection ----------------------------------------------------------

Connection::Connection(asio::any_io_executor executor, pg_conn* conn)
    : conn_(conn), socket_(socket_over(executor, PQsocket(conn))), created_at_(Clock::now()) {}

Connection::~Connection() {
  boost::system::error_code ignored;
  socket_.cancel(ignored);
  (void)socket_.release(ignored);  // the socket belongs to libpq
  PQfinish(conn_);
}

asio::awaitable<Result<std::unique_ptr<Connection>>> Connection::open(ConnectOptions options) {
  if (auto ok = check_conninfo(options.conninfo); !ok) co_return std::unexpected(ok.error());
  Opened opened = co_await on_blocking_thread(connect_on_blocking_thread(options.conninfo, options.deadline));
  if (!opened.conn) co_return fail(std::move(opened.error));
  PGconn* raw = opened.conn.release();
  try {
    co_return std::unique_ptr<Connection>(new Connection(options.executor, raw));
  } catch (...) {
    PQfinish(raw);
    throw;
  }
}

TxStatus Connection::transaction_status() const {
  if (broken_) return TxStatus::unknown;
  switch (PQtransactionStatus(conn_)) {
    case PQTRANS_IDLE: return TxStatus::idle;
    case PQTRANS_ACTIVE: return TxStatus::active;
    case PQTRANS_INTRANS: return TxStatus::in_transaction;
    case PQTRANS_INERROR: return TxStatus::in_error;
    default: return TxStatus::unknown;
  }
}

bool Connection::broken() const { return broken_ || PQstatus(conn_) != CONNECTION_OK; }

int Connection::backend_pid() const { return PQbackendPID(conn_); }

Error Connection::connection_error(std::string_view context) const {
  std::string text = fold_lines(PQerrorMessage(conn_));
  if (text.empty()) text = "the database connection failed";
  if (!context.empty()) text = std::string(context) + ": " + text;
  return Error{std::move(text)};
}

void Connection::abandon() {
  if (busy_) send_cancel(conn_);
  busy_ = false;
  broken_ = true;
}

asio::awaitable<Result<QueryResult>> Connection::query(std::string_view sql, std::vector<Param> params,
                                                       QueryOptions options) {
  auto results = co_await run(false, sql, params, options);
  if (!results) co_return std::unexpected(results.error());
  if (results->empty()) co_return fail("the server sent no result");
  co_return std::move(results->back());
}

asio::awaitable<Result<std::vector<QueryResult>>> Connection::execute(std::string_view sql, QueryOptions options) {
  co_return co_await run(true, sql, {}, options);
}

asio::awaitable<Result<std::vector<QueryResult>>> Connection::run(bool simple, std::string_view sql,
                                                                  const std::vector<Param>& params,
                                                                  QueryOptions options) {
  if (busy_) throw std::logic_error("pg::Connection used by two tasks at once");
  last_sqlstate_.clear();
  failed_statement_ = 0;
  if (broken()) co_return fail("the database connection is broken");
  if (!options.keeps_session) used_ = true;
  const std::string text(sql);
  int sent;
  if (simple) {
    sent = PQsendQuery(conn_, text.c_str());
  } else {
    std::vector<Oid> types;
    std::vector<const char*> values;
    for (const auto& p : params) {
      types.push_back(p.type);
      values.push_back(p.value ? p.value->c_str() : nullptr);
    }
    sent = PQsendQueryParams(conn_, text.c_str(), static_cast<int>(params.size()), types.data(), values.data(),
                             nullptr, nullptr, 0);
  }
  if (!sent) {
    Error e = connection_error();
    if (PQstatus(conn_) != CONNECTION_OK) broken_ = true;
    co_return std::unexpected(std::move(e));
  }
  const Expected one;
  co_return co_await await_results(one, options);
}

asio::awaitable<Result<std::vector<QueryResult>>> Connection::pipeline(const std::vector<Statement>& statements,
                                                                       QueryOptions options) {
  if (busy_) throw std::logic_error("pg::Connection used by two tasks at once");
  last_sqlstate_.clear();
  failed_statement_ = 0;
  if (broken()) co_return fail("the database connection is broken");
  if (statements.empty() && !options.then_reset) co_return std::vector<QueryResult>{};
  if (!options.keeps_session) used_ = true;
  if (!PQenterPipelineMode(conn_)) {
    Error e = connection_error();
    if (PQstatus(conn_) != CONNECTION_OK) broken_ = true;
    co_return std::unexpected(std::move(e));
  }
  std::vector<Oid> types;
  std::vector<const char*> values;
  auto send = [&](const char* sql, const std::vector<Param>& params) {
    types.clear();
    values.clear();
    for (const auto& p : params) {
      types.push_back(p.type);
      values.push_back(p.value ? p.value->c_str() : nullptr);
    }
    return PQsendQueryParams(conn_, sql, static_cast<int>(params.size()), types.data(), values.data(), nullptr,
                             nullptr, 0) != 0;
  };
  bool sent = true;
  for (const auto& statement : statements) sent = sent && send(statement.sql.c_str(), statement.params);
  sent = sent && PQpipelineSync(conn_) != 0;
  // The reset goes behind a sync point of its own: the first statement
  // after a sync runs outside any transaction of the statements before it,
  // where the server takes a statement that refuses transaction blocks (and
  // newer servers refuse one further inside a pipeline).
  if (options.then_reset) sent = sent && send("DISCARD ALL", {}) && PQpipelineSync(conn_) != 0;
  if (!sent) {
    // Part of the pipeline may have gone out: the session's state is unknown.
    Error e = connection_error();
    broken_ = true;
    co_return std::unexpected(std::move(e));
  }
  const Expected expected{.pipeline = true, .statements = statements.size(), .reset = options.then_reset};
  co_return co_await await_results(expected, options);
}

asio::awaitable<Result<std::vector<QueryResult>>> Connection::await_results(Expected expected,
                                                                            QueryOptions options) {
  busy_ = true;
  try {
    if (options.timeout) {
      auto done = co_await with_timeout(collect(expected), *options.timeout);
      if (!done) {
        abandon();
        co_return fail(std::string(kTimeoutText));
      }
      co_return std::move(*done);
    }
    co_return co_await collect(expected);
  } catch (...) {
    // Cancelled from outside or failed half-way: the protocol state is lost.
    abandon();
    throw;
  }
}

asio::awaitable<Result<std::vector<QueryResult>>> Connection::collect(Expected expected) {
  for (;;) {
    int flushed = PQflush(conn_);
    if (flushed == 0) break;
    if (flushed < 0) {
      busy_ = false;
      broken_ = true;
      co_return std::unexpected(connection_error());
    }
    // The buffer is full: what the server sent meanwhile is taken in (as
    // libpq asks of a caller whose flush did not finish), then the send is
    // tried again.
    asio::steady_timer pause(socket_.get_executor(), kSendRetry);
    auto [ec] = co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ec;
    co_await throw_if_cancelled();
    if (!PQconsumeInput(conn_)) {
      busy_ = false;
      broken_ = true;
      co_return std::unexpected(connection_error());
    }
  }
  std::vector<QueryResult> results;
  std::optional<Error> failure;
  // Pipeline mode: each statement's answer is one result followed by a
  // null; a statement skipped after a failure answers PIPELINE_ABORTED; each
  // sync point answers PIPELINE_SYNC (without a null after it).
  const std::size_t syncs = expected.pipeline ? (expected.reset ? 2 : 1) : 0;
  std::size_t synced = 0;
  std::size_t statement = 0;  // the statement whose answer comes next
  bool reset_done = false;
  bool after_null = false;
  for (;;) {
    while (PQisBusy(conn_)) {
      co_await wait_readable(socket_);
      if (!PQconsumeInput(conn_)) {
        busy_ = false;
        broken_ = true;
        co_return std::unexpected(connection_error());
      }
    }
    PGresult* r = PQgetResult(conn_);
    if (r == nullptr) {
      if (syncs == 0) break;
      if (after_null) {
        // Two nulls in a row: libpq has nothing more queued although a sync
        // point is still to come; never wait for it.
        busy_ = false;
        broken_ = true;
        co_return fail("the database's answers to a pipeline ended early");
      }
      after_null = true;
      continue;
    }
    after_null = false;
    QueryResult result(r);
    const bool resetting = expected.pipeline && statement >= expected.statements;
    switch (PQresultStatus(r)) {
      case PGRES_PIPELINE_SYNC:
        ++synced;
        break;
      case PGRES_PIPELINE_ABORTED:
        ++statement;
        break;
      case PGRES_FATAL_ERROR:
      case PGRES_BAD_RESPONSE:
        if (!failure && !resetting) {
          failure = Error{result_error(r)};
          failed_statement_ = expected.pipeline ? statement : results.size();
          if (const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE)) last_sqlstate_ = state;
        }
        ++statement;
        break;
      case PGRES_COPY_IN:
      case PGRES_COPY_OUT:
      case PGRES_COPY_BOTH:
        // Not spoken here; the session cannot be brought back.
        busy_ = false;
        broken_ = true;
        co_return fail("COPY is not supported on this connection");
      default:
        if (resetting) {
          reset_done = true;
        } else {
          results.push_back(std::move(result));
        }
        ++statement;
    }
    if (syncs != 0 && synced == syncs) break;
  }
  busy_ = false;
  if (syncs != 0 && !PQexitPipelineMode(conn_)) {
    broken_ = true;
    if (!failure) failure = connection_error("leaving pipeline mode");
  }
  if (PQstatus(conn_) != CONNECTION_OK) broken_ = true;
  if (reset_done && !broken_ && PQtransactionStatus(conn_) == PQTRANS_IDLE) used_ = false;
  if (failure) co_return std::unexpected(std::move(*failure));
  co_return results;
}

}  // namespace qz::serv::pg
