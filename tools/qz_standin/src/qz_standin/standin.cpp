#include "qz_standin/standin.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <cstdlib>
#include <future>
#include <thread>

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <libpq-fe.h>

#include "rpc/typed.hpp"

namespace qz::standin {

namespace asio = boost::asio;
namespace rpc = types::rpc;

// ------------------------------------------------------------ LocalClient

namespace {

// Who serves the socket at the other end of `fd` may have the row data.
rpc::Outcome<void> served_by_server(int fd, const std::string& socket_path, const std::vector<uid_t>& server_uids) {
  ucred peer{};
  socklen_t len = sizeof(peer);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0)
    return rpc::status(rpc::code::unavailable,
                       fmt::format("the local socket {}: no peer credentials: {}", socket_path, std::strerror(errno)));
  if (peer.uid == 0 || peer.uid == ::geteuid() ||
      std::find(server_uids.begin(), server_uids.end(), peer.uid) != server_uids.end())
    return {};
  return rpc::status(rpc::code::permission_denied,
                     fmt::format("the local socket {} is served by uid {}, not by the server's account", socket_path,
                                 peer.uid));
}

}  // namespace

struct LocalClient::Impl {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread runner;
  std::shared_ptr<rpc::GenericChannel> channel;
  std::string socket_path;
  std::chrono::milliseconds call_timeout{};
  std::vector<uid_t> server_uids;

  Impl() : runner([this] { io.run(); }) {}
  ~Impl() {
    channel.reset();
    work.reset();
    io.stop();
    runner.join();
  }

  template <class T>
  T block_on(asio::awaitable<T> task) {
    return asio::co_spawn(io, std::move(task), asio::use_future).get();
  }

  // Connects and checks who serves the socket (see the header).
  Result<void> open() {
    auto c = block_on(rpc::GenericChannel::connect(
        {.address = "unix:" + socket_path,
         .vet_unix_peer = [this](int fd) { return served_by_server(fd, socket_path, server_uids); }}));
    if (!c) return fail(c.error().text, c.error().code);
    channel = std::move(*c);
    return {};
  }

  template <class Rep, class Req>
  Result<Rep> call(const char* path, const Req& request) {
    // The channel is bound to the connection that was checked; a broken one
    // is replaced by a new connection, checked again.
    if (!channel->ready())
      if (auto reopened = open(); !reopened) return std::unexpected(reopened.error());
    auto outcome = block_on(rpc::typed_call<Rep>(channel, path, request, rpc::CallOptions{call_timeout}));
    if (!outcome) return fail(outcome.error().text, outcome.error().code);
    return std::move(*outcome);
  }
};

LocalClient::LocalClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LocalClient::~LocalClient() = default;
LocalClient::LocalClient(LocalClient&&) noexcept = default;
LocalClient& LocalClient::operator=(LocalClient&&) noexcept = default;

Result<LocalClient> LocalClient::connect(const std::string& socket_path, std::chrono::milliseconds call_timeout,
                                         std::vector<uid_t> server_uids) {
  auto impl = std::make_unique<Impl>();
  impl->socket_path = socket_path;
  impl->call_timeout = call_timeout;
  impl->server_uids = std::move(server_uids);
  if (auto opened = impl->open(); !opened) return std::unexpected(opened.error());
  return LocalClient(std::move(impl));
}

Result<types::CommonReply> LocalClient::modify(const types::DbInputEntity& entity) {
  return impl_->call<types::CommonReply>("/db.LocalGrpc/modify", entity);
}
Result<types::CommonReply> LocalClient::complete(const types::ClusterComplete& complete) {
  return impl_->call<types::CommonReply>("/db.LocalGrpc/complete", complete);
}
Result<types::InfoReply> LocalClient::info(const std::string& letters) {
  return impl_->call<types::InfoReply>("/db.LocalGrpc/info", types::InfoRequest{.input = letters});
}
Result<types::InfoReply> LocalClient::merge(const types::MergeRequest& request) {
  return impl_->call<types::InfoReply>("/db.LocalGrpc/merge", request);
}

// ------------------------------------------------------------ values

types::VarType column_value(uint32_t type_oid, const std::optional<std::string>& text) {
  if (!text) return types::VarType{};
  const std::string& t = *text;
  switch (type_oid) {
    case 20: case 21: case 23: {  // int8, int2, int4
      int64_t v = 0;
      auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
      if (ec == std::errc() && end == t.data() + t.size()) return types::VarType::make_int(v);
      break;
    }
    case 700: {  // float4: the double it holds, read as a float first
      char* end = nullptr;
      float v = std::strtof(t.c_str(), &end);
      if (!t.empty() && end == t.c_str() + t.size()) return types::VarType::make_flt(static_cast<double>(v));
      break;
    }
    case 701: {  // float8
      char* end = nullptr;
      double v = std::strtod(t.c_str(), &end);
      if (!t.empty() && end == t.c_str() + t.size()) return types::VarType::make_flt(v);
      break;
    }
    case 16:  // bool: "t" or "f" as the type writes itself
      if (t == "t" || t == "true") return types::VarType::make_bool(true);
      if (t == "f" || t == "false") return types::VarType::make_bool(false);
      break;
    default:
      break;
  }
  return types::VarType::make_text(t);
}

Result<std::vector<std::optional<std::string>>> record_fields(std::string_view text) {
  // The record form: "(" fields separated by "," ")". A field that is empty
  // and unquoted is null; inside double quotes "" stands for one quote; a
  // backslash takes the next character as it is, quoted or not.
  if (text.size() < 2 || text.front() != '(' || text.back() != ')')
    return fail(fmt::format("not a record text: {}", text));
  std::vector<std::optional<std::string>> out;
  std::size_t i = 1;
  const std::size_t end = text.size() - 1;
  for (;;) {
    if (i == end || text[i] == ',') {
      out.emplace_back(std::nullopt);
    } else {
      std::string value;
      bool quoted = false;
      while (i < end && (quoted || text[i] != ',')) {
        const char c = text[i++];
        if (c == '\\' && i < end) {
          value += text[i++];
        } else if (c == '"') {
          if (quoted && i < end && text[i] == '"') {
            value += '"';
            ++i;
          } else {
            quoted = !quoted;
          }
        } else {
          value += c;
        }
      }
      if (quoted) return fail(fmt::format("unterminated quotes in record text: {}", text));
      out.emplace_back(std::move(value));
    }
    if (i == end) break;
    ++i;  // the comma
    if (i == end) {
      out.emplace_back(std::nullopt);  // "(a,)": the last field is null
      break;
    }
  }
  return out;
}

// ------------------------------------------------------------ database

namespace {

// Rows of one result; nullopt for SQL null.
using Rows = std::vector<std::vector<std::optional<std::string>>>;

class Db {
 public:
  static Result<Db> open(const std::string& conninfo) {
    PGconn* conn = PQconnectdb(conninfo.c_str());
    if (PQstatus(conn) != CONNECTION_OK) {
      std::string text = PQerrorMessage(conn);
      PQfinish(conn);
      return fail("cannot connect to the database: " + text);
    }
    return Db(conn);
  }
  Db(Db&& o) noexcept : conn_(std::exchange(o.conn_, nullptr)) {}
  Db& operator=(Db&& o) noexcept {
    std::swap(conn_, o.conn_);
    return *this;
  }
  ~Db() {
    if (conn_) PQfinish(conn_);
  }

  // Runs `sql` with text parameters; the rows of its (last) result.
  Result<Rows> query(const std::string& sql, const std::vector<std::string>& params = {}) {
    std::vector<const char*> values;
    for (const auto& p : params) values.push_back(p.c_str());
    PGresult* res = params.empty()
                        ? PQexec(conn_, sql.c_str())
                        : PQexecParams(conn_, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(),
                                       nullptr, nullptr, 0);
    auto status = PQresultStatus(res);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      std::string text = PQresultErrorMessage(res);
      PQclear(res);
      if (text.empty()) text = PQerrorMessage(conn_);
      while (!text.empty() && text.back() == '\n') text.pop_back();
      return fail(text);
    }
    Rows rows;
    for (int r = 0; r < PQntuples(res); ++r) {
      auto& row = rows.emplace_back();
      for (int c = 0; c < PQnfields(res); ++c) {
        if (PQgetisnull(res, r, c)) row.emplace_back(std::nullopt);
        else row.emplace_back(std::string(PQgetvalue(res, r, c), PQgetlength(res, r, c)));
      }
    }
    PQclear(res);
    return rows;
  }

  bool usable() const { return PQstatus(conn_) == CONNECTION_OK; }

 private:
  explicit Db(PGconn* conn) : conn_(conn) {}
  PGconn* conn_ = nullptr;
};

// The capture table is one for the database, its rows keyed by the backend
// that made them, and unlogged: a change lives there only from its statement
// to the drain that follows it in the same transaction. (A temporary table
// per session would be a few catalogue rows made and dropped with every
// session, which a few hundred sessions opening at once turn into a storm
// of cache invalidations in every backend.)
constexpr const char* kCaptureFunction = R"sql(
create schema if not exists qz_standin;
create unlogged table if not exists qz_standin.changes (
  pid int not null, seq bigint generated always as identity, relid oid not null, op text not null,
  old_row text, new_row text);
create index if not exists changes_pid_seq on qz_standin.changes (pid, seq);
-- A row is kept in its record text form: every column as its type's own
-- text output. The settings below fix the forms that sessions may vary:
-- floats with the shortest exact digits, dates and times in ISO form,
-- bytea in hex.
create or replace function qz_standin.capture() returns trigger language plpgsql
set extra_float_digits = 1 set datestyle = 'ISO, MDY' set intervalstyle = 'postgres' set bytea_output = 'hex'
as $fn$
begin
  -- Only sessions of the stand-in capture: they say so in a setting of
  -- their own.
  if coalesce(current_setting('qz_standin.session', true), '') <> 'on' then
    return null;
  end if;
  if tg_op = 'TRUNCATE' then
    insert into qz_standin.changes(pid, relid, op) values (pg_backend_pid(), tg_relid, tg_op);
  else
    insert into qz_standin.changes(pid, relid, op, old_row, new_row)
    values (pg_backend_pid(), tg_relid, tg_op,
            case when tg_op <> 'INSERT' then old::text end,
            case when tg_op <> 'DELETE' then new::text end);
  end if;
  return null;
end
$fn$;
)sql";

// Marks the session as the stand-in's, and drops whatever an earlier backend
// with the same process id may have left (none that drained before commit).
constexpr const char* kOpenSession = R"sql(
select set_config('qz_standin.session', 'on', false);
do $do$ begin
  if to_regclass('qz_standin.changes') is not null then
    delete from qz_standin.changes where pid = pg_backend_pid();
  end if;
end $do$;
)sql";

// One row per change, in order: its row texts (null for the side it lacks).
constexpr const char* kDrainChanges = R"sql(
with d as (delete from qz_standin.changes where pid = pg_backend_pid() returning *)
select d.seq, d.relid, d.op, d.old_row, d.new_row from d order by d.seq
)sql";

constexpr const char* kTableQuery = R"sql(
select current_database(), n.nspname, c.relname
from pg_class c join pg_namespace n on n.oid = c.relnamespace where c.oid = $1::oid
)sql";

constexpr const char* kColumnsQuery = R"sql(
select a.attnum, a.atttypid, a.attname, coalesce(a.attnum = any(i.indkey::int2[]), false)
from pg_attribute a
left join pg_index i on i.indrelid = a.attrelid and i.indisprimary
where a.attrelid = $1::oid and a.attnum > 0 and not a.attisdropped
order by a.attnum
)sql";

int32_t action_of(const std::string& op) {
  if (op == "INSERT") return 1;
  if (op == "DELETE") return 2;
  if (op == "TRUNCATE") return 3;
  return 0;  // UPDATE
}

const char* isolation_sql(Isolation iso) {
  switch (iso) {
    case Isolation::read_uncommitted: return "read uncommitted";
    case Isolation::repeatable_read: return "repeatable read";
    case Isolation::serializable: return "serializable";
    default: return "read committed";
  }
}

uint64_t to_u64(const std::optional<std::string>& text) {
  uint64_t v = 0;
  if (text) std::from_chars(text->data(), text->data() + text->size(), v);
  return v;
}

}  // namespace

// ------------------------------------------------------------ Standin

struct Standin::Impl {
  StandinOptions options;
  Db db;
  std::optional<LocalClient> client;
  std::map<uint32_t, types::TableRef> tables;  // catalogue cache by oid

  Result<LocalClient*> server() {
    if (!client) {
      auto c = LocalClient::connect(options.socket_path, options.call_timeout, options.server_uids);
      if (!c) return std::unexpected(c.error());
      client.emplace(std::move(*c));
    }
    return &*client;
  }

  Result<const types::TableRef*> table(uint32_t oid) {
    if (auto it = tables.find(oid); it != tables.end()) return &it->second;
    auto names = db.query(kTableQuery, {std::to_string(oid)});
    if (!names) return std::unexpected(names.error());
    if (names->empty()) return fail(fmt::format("no table with oid {}", oid));
    auto columns = db.query(kColumnsQuery, {std::to_string(oid)});
    if (!columns) return std::unexpected(columns.error());
    types::TableRef ref{.oid = oid, .db = *(*names)[0][0], .schema = *(*names)[0][1], .table = *(*names)[0][2]};
    for (const auto& row : *columns) {
      ref.columns.push_back(types::ColumnRef{.attnum = static_cast<uint32_t>(to_u64(row[0])),
                                             .oid = static_cast<uint32_t>(to_u64(row[1])),
                                             .name = *row[2],
                                             .pk = row[3] == "t"});
    }
    return &tables.emplace(oid, std::move(ref)).first->second;
  }

  // The changes captured since the last drain, as entities. A row text
  // holds the live columns in column-number order; when their count differs
  // from the cached table's, the table changed and is read again.
  Result<std::vector<types::DbInputEntity>> drain(const types::DbInputEntity& frame) {
    auto rows = db.query(kDrainChanges);
    if (!rows) return std::unexpected(rows.error());
    std::vector<types::DbInputEntity> out;
    for (const auto& row : *rows) {
      const auto oid = static_cast<uint32_t>(to_u64(row[1]));
      auto& e = out.emplace_back(frame);
      e.action = action_of(*row[2]);
      for (int attempt = 0;; ++attempt) {
        auto ref = table(oid);
        if (!ref) return std::unexpected(ref.error());
        e.table = **ref;
        e.old_data.clear();
        e.new_data.clear();
        auto read = read_side(row[3], e.old_data, e.table->columns);
        if (read) read = read_side(row[4], e.new_data, e.table->columns);
        if (read) break;
        tables.erase(oid);
        if (attempt == 1) return std::unexpected(read.error());
      }
    }
    return out;
  }

  static Result<void> read_side(const std::optional<std::string>& row, std::map<uint32_t, types::VarType>& side,
                                const std::vector<types::ColumnRef>& columns) {
    if (!row) return {};
    auto fields = record_fields(*row);
    if (!fields) return std::unexpected(fields.error());
    if (fields->size() != columns.size())
      return fail(fmt::format("a row of {} values for {} columns: {}", fields->size(), columns.size(), *row));
    for (std::size_t i = 0; i < columns.size(); ++i)
      side[columns[i].attnum] = column_value(columns[i].oid, (*fields)[i]);
    return {};
  }

  // `sent`: some change went to the server with modify, answered or not. A
  // refused first change has taken a key there too, and the server learns
  // its transaction's end from this Rollback at once (otherwise only once
  // it notices the transaction gone from the database, seconds later, while
  // the other nodes hold the rows of that key back).
  TxReport end_failed(TxReport report, std::string why, bool sent = false) {
    (void)db.query("rollback");
    if (sent || !report.reported.empty()) {
      if (auto s = server()) {
        (void)(*s)->complete(types::ClusterComplete{.txid = report.txid, .commit = 2});
      }
    }
    report.error = std::move(why);
    return report;
  }
};

Standin::Standin(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Standin::~Standin() = default;
Standin::Standin(Standin&&) noexcept = default;
Standin& Standin::operator=(Standin&&) noexcept = default;

Result<Standin> Standin::open(StandinOptions options) {
  auto db = Db::open(options.conninfo);
  if (!db) return std::unexpected(db.error());
  if (auto t = db->query(kOpenSession); !t) return std::unexpected(t.error());
  auto impl = std::make_unique<Impl>(Impl{.options = std::move(options), .db = std::move(*db)});
  return Standin(std::move(impl));
}

Result<void> Standin::watch(const std::string& table) {
  auto& db = impl_->db;
  auto has = db.query("select to_regprocedure('qz_standin.capture()') is not null");
  if (!has) return std::unexpected(has.error());
  if ((*has)[0][0] != "t") {
    if (auto r = db.query(kCaptureFunction); !r) return std::unexpected(r.error());
  }
  // The table name reaches the DDL only through a regclass cast, which quotes it.
  auto ddl = db.query(
      "select format('create or replace trigger qz_standin_row after insert or update or delete on %s "
      "for each row execute function qz_standin.capture()', $1::regclass), "
      "format('create or replace trigger qz_standin_truncate after truncate on %s "
      "for each statement execute function qz_standin.capture()', $1::regclass)",
      {table});
  if (!ddl) return std::unexpected(ddl.error());
  for (const auto& text : (*ddl)[0]) {
    if (auto r = db.query(*text); !r) return std::unexpected(r.error());
  }
  return {};
}

Result<TxReport> Standin::run(const TxRequest& request) {
  auto& impl = *impl_;
  auto& db = impl.db;
  TxReport report;
  // One round trip: the text's last result is the query's.
  auto who = db.query(fmt::format(
      "begin isolation level {}; select txid_current(), current_user, current_setting('qz.node', true)",
      isolation_sql(request.isolation)));
  if (!who) {
    (void)db.query("rollback");
    return std::unexpected(who.error());
  }
  report.txid = to_u64((*who)[0][0]);
  types::DbInputEntity frame{.tx = report.txid, .iso = static_cast<int32_t>(request.isolation),
                             .user_role = *(*who)[0][1]};
  // The extension names its node (qz.node) as the origin of every change.
  if (const auto& node = (*who)[0][2]) frame.origin = types::PeerUuid::parse(*node);

  for (std::size_t i = 0; i < request.statements.size(); ++i) {
    const auto& sql = request.statements[i];
    if (auto r = db.query(sql); !r) return impl.end_failed(std::move(report), r.error().text);
    auto changes = impl.drain(frame);
    if (!changes) return impl.end_failed(std::move(report), changes.error().text);
    for (auto& entity : *changes) {
      auto server = impl.server();
      if (!server) return impl.end_failed(std::move(report), server.error().text);
      auto answer = (*server)->modify(entity);
      if (!answer) {
        auto why = fmt::format("modify refused ({}): {}", answer.error().grpc_code.value_or(0), answer.error().text);
        return impl.end_failed(std::move(report), why, true);
      }
      // The answer counts the rows the party members changed: 0 when the
      // party is empty (the origin commits alone under its rule). A member
      // that found no row for an update or delete fails the modify itself.
      report.reported.push_back(std::move(entity));
      report.modify_results.push_back(static_cast<int64_t>(answer->result));
    }
    if (request.after_statement) request.after_statement(i);
  }
  if (!db.usable()) return fail("the database connection was lost");

  if (report.reported.empty()) {
    if (request.client_rollback) {
      (void)db.query("rollback");
    } else if (auto c = db.query("commit"); !c) {
      return impl.end_failed(std::move(report), c.error().text);
    } else {
      report.committed = true;
    }
    return report;
  }

  auto server = impl.server();
  if (!server) return impl.end_failed(std::move(report), server.error().text);
  int32_t commit = request.client_rollback ? 2 : 1;
  auto done = (*server)->complete(types::ClusterComplete{.txid = report.txid, .commit = commit});
  if (!done) {
    (void)db.query("rollback");
    report.error = fmt::format("complete refused ({}): {}", done.error().grpc_code.value_or(0), done.error().text);
    return report;
  }
  report.complete_result = static_cast<int64_t>(done->result);
  if (request.client_rollback) {
    (void)db.query("rollback");
    return report;
  }
  if (auto c = db.query("commit"); !c) {
    // The cluster has committed what this node could not: say so loudly.
    report.error = "local commit failed after the cluster committed: " + c.error().text;
    return report;
  }
  report.committed = true;
  return report;
}

namespace {

Result<std::vector<types::InfoRow>> rows_of(Result<types::InfoReply> reply) {
  if (!reply) return std::unexpected(reply.error());
  return std::move(reply->rows);
}

}  // namespace

Result<std::vector<types::InfoRow>> Standin::info(const std::string& letters) {
  auto server = impl_->server();
  if (!server) return std::unexpected(server.error());
  return rows_of((*server)->info(letters));
}

Result<std::vector<types::InfoRow>> Standin::merge(const types::MergeRequest& request) {
  auto server = impl_->server();
  if (!server) return std::unexpected(server.error());
  return rows_of((*server)->merge(request));
}

}  // namespace qz::standin
