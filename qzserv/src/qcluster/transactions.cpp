#include "qcluster/transactions.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <tuple>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/apply_role.hpp"
#include "common/spawn.hpp"
#include "common/text.hpp"
#include "globals.hpp"
#include "qcluster/sql.hpp"
#include "rpc/status.hpp"
#include "records/applied_marks.hpp"
#include "records/settings.hpp"

namespace qz::serv::qcluster {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Time limit of the ROLLBACK that ends a transaction we give up on; the pool
// closes a connection whose statement ran out of time.
constexpr auto kRollbackLimit = 2s;
// SQLSTATE undefined_object: ROLLBACK PREPARED of a name the database does
// not know.
constexpr std::string_view kUndefinedObject = "42704";

template <class Entry>
class Registry {
 public:
  void put(const types::PeerUuid& node, std::uint64_t tx, Entry entry, Entry* replaced) {
    std::lock_guard lock(mutex_);
    Entry& slot = map_[node][tx];
    if (replaced) *replaced = std::move(slot);
    slot = std::move(entry);
  }
  // Takes the entry out when `match` accepts it.
  template <class Match>
  std::optional<Entry> take(const types::PeerUuid& node, std::uint64_t tx, Match match) {
    std::lock_guard lock(mutex_);
    auto n = map_.find(node);
    if (n == map_.end()) return std::nullopt;
    auto t = n->second.find(tx);
    if (t == n->second.end() || !match(t->second)) return std::nullopt;
    std::optional<Entry> out(std::move(t->second));
    n->second.erase(t);
    if (n->second.empty()) map_.erase(n);
    return out;
  }
  // Takes out every entry that `match` accepts, with its key.
  template <class Match>
  std::vector<std::tuple<types::PeerUuid, std::uint64_t, Entry>> take_if(Match match) {
    std::lock_guard lock(mutex_);
    std::vector<std::tuple<types::PeerUuid, std::uint64_t, Entry>> out;
    for (auto n = map_.begin(); n != map_.end();) {
      for (auto t = n->second.begin(); t != n->second.end();) {
        if (!match(t->second)) {
          ++t;
          continue;
        }
        out.emplace_back(n->first, t->first, std::move(t->second));
        t = n->second.erase(t);
      }
      n = n->second.empty() ? map_.erase(n) : std::next(n);
    }
    return out;
  }
  bool empty() {
    std::shared_lock lock(mutex_);
    return map_.empty();
  }
  bool contains(const types::PeerUuid& node, std::uint64_t tx) {
    std::shared_lock lock(mutex_);
    auto n = map_.find(node);
    return n != map_.end() && n->second.contains(tx);
  }
  // Takes every entry out.
  std::vector<Entry> take_all() {
    std::lock_guard lock(mutex_);
    std::vector<Entry> out;
    for (auto& [node, txs] : map_)
      for (auto& [tx, entry] : txs) out.push_back(std::move(entry));
    map_.clear();
    return out;
  }
  // Never waits: 0 when the registry is busy.
  std::size_t try_count() {
    std::shared_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return 0;
    std::size_t total = 0;
    for (const auto& [node, txs] : map_) total += txs.size();
    return total;
  }

 private:
  std::shared_mutex mutex_;
  std::map<types::PeerUuid, std::map<std::uint64_t, Entry>> map_;
};

struct OpenEntry {
  std::unique_ptr<OpenTransaction> tx;
  std::chrono::steady_clock::time_point idle_until{};  // rolled back when still here then
  // The log of the command that put it here: its expiry is told there,
  // whichever store's sweep finds it.
  Logger logger;
};

// Both registries are created on first use and never destroyed: an entry
// still there when the process ends would hand its connection back to a
// pool whose runtime is gone. The close empties OPEN_TRANSACTIONS while the
// runtime runs (close_open_transactions).
Registry<OpenEntry>& OPEN_TRANSACTIONS() {
  static auto* registry = new Registry<OpenEntry>();
  return *registry;
}
Registry<bool>& PREPARED_TRANSACTIONS() {
  static auto* registry = new Registry<bool>();
  return *registry;
}

// Ends a transaction we give up on. The pool would roll it back too; doing
// it here bounds the wait and keeps the log honest.
asio::awaitable<void> rollback_quietly(OpenTransaction& open) {
  if (open.conn) (void)co_await open.conn->execute("ROLLBACK", {.timeout = kRollbackLimit});
}

// Idle transactions are found by one sweep, not by a timer per transaction:
// it runs while OPEN_TRANSACTIONS holds any, looks every kIdleSweepEvery and
// rolls back each transaction that has sat in the registry, untouched, for
// its idle limit (so for up to kIdleSweepEvery longer). A transaction taken
// out by a command is no longer the sweep's.
constexpr auto kIdleSweepEvery = 100ms;
std::atomic<bool> idle_sweep_runs{false};

asio::awaitable<void> roll_back_idle(types::PeerUuid node, std::uint64_t tx, OpenEntry entry) {
  co_await rollback_quietly(*entry.tx);
  entry.logger->warn("SQL[{}_tx{}]> ROLLBACKed: no command reached the open transaction for {} ms", uuid_tail(node),
                     tx, std::chrono::duration_cast<std::chrono::milliseconds>(entry.tx->idle_limit).count());
}

asio::awaitable<void> sweep_idle_transactions() {
  // A sweep that never gets to its end (its runtime went away with it)
  // leaves the next store to start another one.
  struct EndedEarly {
    bool ended = false;
    ~EndedEarly() {
      if (!ended) idle_sweep_runs.store(false);
    }
  } early;
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  for (;;) {
    timer.expires_after(kIdleSweepEvery);
    co_await timer.async_wait(asio::use_awaitable);
    const auto now = std::chrono::steady_clock::now();
    auto idle = OPEN_TRANSACTIONS().take_if([now](const OpenEntry& e) { return e.idle_until <= now; });
    for (auto& [node, tx, entry] : idle) spawn(executor, roll_back_idle(node, tx, std::move(entry)));
    if (!OPEN_TRANSACTIONS().empty()) continue;
    // Nothing left: the sweep ends, unless a transaction came in between
    // the look and the flag (its store saw the flag still set and started
    // no sweep of its own).
    early.ended = true;
    idle_sweep_runs.store(false);
    if (OPEN_TRANSACTIONS().empty() || idle_sweep_runs.exchange(true)) co_return;
    early.ended = false;
  }
}

// Puts an open transaction (back) into the registry, idle from now, or from
// `answer_by` when that is later: until the deadline of the call that
// brought its last change, the origin may still be waiting for its slowest
// party member, and its next change comes only after that wait (MEMBER-2).
asio::awaitable<void> store_open_tx(const types::PeerUuid& node, std::uint64_t tx,
                                    std::unique_ptr<OpenTransaction> open, const Logger& logger,
                                    std::optional<std::chrono::steady_clock::time_point> answer_by) {
  const auto idle_from = std::max(std::chrono::steady_clock::now(),
                                  answer_by.value_or(std::chrono::steady_clock::time_point{}));
  const auto idle_until = idle_from + open->idle_limit;
  OpenEntry replaced;
  OPEN_TRANSACTIONS().put(node, tx, OpenEntry{std::move(open), idle_until, logger}, &replaced);
  if (!idle_sweep_runs.exchange(true)) spawn(co_await asio::this_coro::executor, sweep_idle_transactions());
  if (replaced.tx) {
    logger->warn("SQL[{}_tx{}]> a second local transaction replaced the open one, which is rolled back",
                 uuid_tail(node), tx);
    co_await rollback_quietly(*replaced.tx);
  }
}

// Runs one completion statement on an open transaction's connection, which
// goes back to the pool afterwards: its reset rides in the same round trip
// (the pool's own would be one more; see pg::QueryOptions::then_reset).
asio::awaitable<Result<void>> exec_sql(pg::Connection& conn, const std::string& sql, const types::PeerUuid& node,
                                       std::uint64_t tx, const types::EntityKey& key, const Logger& logger) {
  const std::vector<pg::Statement> statements{sql};
  const pg::QueryOptions reset{.then_reset = true};
  auto done = co_await conn.pipeline(statements, reset);
  if (!done) co_return fail("DB error: " + done.error().text);
  logger->debug("SQL [{}.{},{}]> {}", uuid_tail(node), tx, key.fmt(), sql);
  co_return Result<void>{};
}

// COMMIT PREPARED / ROLLBACK PREPARED on a fresh connection, outside any
// transaction block. They run no code of the database's users (deferred
// triggers ran at PREPARE), so the connection needs no reset afterwards.
asio::awaitable<DbReply> finish_prepared(const types::PeerUuid& node, std::uint64_t tx, const types::EntityKey& key,
                                         bool commit, const Logger& logger) {
  const std::string name = prepared_tx_name(key);
  if (key.term == 0) co_return fail("Is not valid: " + name);
  auto conn = co_await pooled_connection();
  if (!conn) co_return std::unexpected(conn.error());
  const std::string sql = std::string(commit ? "COMMIT PREPARED " : "ROLLBACK PREPARED ") + pg::quote_literal(name);
  auto done = co_await (*conn)->execute(sql, {.keeps_session = true});
  if (done) {
    logger->debug("SQL[{}.{}/{}]> {}", uuid_tail(node), tx, key.fmt(), sql);
    co_return 1u;
  }
  if (!commit && (*conn)->last_sqlstate() == kUndefinedObject) {
    // Nothing of that name is prepared: already rolled back (or never
    // prepared here). Rollback is idempotent.
    logger->error("SQL[{}.{}/{}]> {}\n{}", uuid_tail(node), tx, key.fmt(), sql, done.error().text);
    co_return 1u;
  }
  if (commit && (*conn)->last_sqlstate() == kUndefinedObject) {
    // No longer prepared: finished by an earlier COMMIT PREPARED whose
    // outcome never reached the log (the process died right after it), or
    // rolled back. The sub-term's applied mark, prepared with the changes,
    // tells which.
    std::string config_table;
    {
      auto& args = ARG_CONFIG();
      auto guard = co_await args.lock.read();
      config_table = args.value.config_table;
    }
    const std::vector<std::uint32_t> subterms{key.subterm};
    const std::string look = rmc::applied_marks_among_sql(config_table, key.term, subterms);
    auto marks = co_await (*conn)->query(look);
    if (marks && marks->rows() == 1 && !marks->value(0, 0).empty()) {
      logger->info("SQL[{}.{}/{}]> {}: committed here already (its applied mark is there)", uuid_tail(node), tx,
                   key.fmt(), sql);
      co_return 1u;
    }
  }
  co_return fail("DB error: " + done.error().text);
}

}  // namespace

std::unique_ptr<OpenTransaction> remove_open_tx(const types::PeerUuid& node, std::uint64_t tx) {
  auto entry = OPEN_TRANSACTIONS().take(node, tx, [](const OpenEntry&) { return true; });
  return entry ? std::move(entry->tx) : nullptr;
}

bool remove_prepared_tx(const types::PeerUuid& node, std::uint64_t tx) {
  return PREPARED_TRANSACTIONS().take(node, tx, [](bool) { return true; }).has_value();
}

bool is_prepared_tx(const types::PeerUuid& node, std::uint64_t tx) { return PREPARED_TRANSACTIONS().contains(node, tx); }

asio::awaitable<std::size_t> close_open_transactions(Logger logger) {
  auto entries = OPEN_TRANSACTIONS().take_all();
  // Once one ROLLBACK fails (the database does not answer in time), the
  // rest are handed back as they are, for the pool to end: the close runs
  // out of one time limit at most.
  bool answering = true;
  for (auto& entry : entries) {
    if (!answering || !entry.tx->conn) continue;
    auto done = co_await entry.tx->conn->execute("ROLLBACK", {.timeout = kRollbackLimit});
    answering = done.has_value();
  }
  if (!entries.empty()) logger->warn("Rolled back {} open transaction(s) at the close", entries.size());
  co_return entries.size();  // the connections go back to the pool here, the runtime still running
}

std::pair<std::size_t, std::size_t> tx_counts() {
  return {OPEN_TRANSACTIONS().try_count(), PREPARED_TRANSACTIONS().try_count()};
}

asio::awaitable<std::chrono::steady_clock::duration> idle_limit_for(const types::ClusterInput& input) {
  if (input.cfg && input.cfg->timeout_sec > 0) co_return std::chrono::seconds(input.cfg->timeout_sec);
  std::optional<std::string> text;
  {
    auto& params = CONFIG_PARAMS();
    auto guard = co_await params.lock.read();
    text = param_lookup(params.value, "def_sql_timeout_sec", 'C');
  }
  if (text) {
    if (auto sec = parse_integer<std::uint16_t>(*text); sec && *sec > 0) co_return std::chrono::seconds(*sec);
  }
  co_return std::chrono::seconds(rmc::SmCfg{}.def_sql_timeout_sec);
}

asio::awaitable<BatchOutcome> run_batch(pg::Connection& db, const std::vector<pg::Statement>& statements,
                                        pg::QueryOptions options) {
  BatchOutcome out;
  auto done = co_await db.pipeline(statements, options);
  if (done) {
    out.results = std::move(*done);
  } else {
    out.failed = db.failed_statement();
    out.error = std::move(done.error());
  }
  co_return out;
}

asio::awaitable<Result<Marked>> insert_applied_mark(pg::Connection& db, std::uint64_t term, std::uint32_t subterm,
                                                    Seat seat, const std::string& role,
                                                    const std::vector<pg::Statement>& preamble,
                                                    const std::vector<pg::Statement>& then, pg::QueryOptions options) {
  std::string config_table;
  {
    auto& args = ARG_CONFIG();
    auto guard = co_await args.lock.read();
    config_table = args.value.config_table;
  }
  const auto lock_wait = std::chrono::duration_cast<std::chrono::milliseconds>(co_await idle_limit_for({}));
  // The mark is the server's own row: written as the connection's user,
  // whatever role the transaction's changes run under.
  std::vector<pg::Statement> statements = preamble;
  std::size_t mark_at = preamble.size() + rmc::kMarkInsertAt;
  if (!role.empty()) {
    statements.push_back(own_role_statement(seat));
    ++mark_at;
  }
  for (auto& statement : rmc::applied_mark_insert_statements(config_table, term, subterm, lock_wait))
    statements.push_back(std::move(statement));
  if (!role.empty()) statements.push_back(change_role_statement(seat, role));
  const std::size_t then_at = statements.size();
  statements.insert(statements.end(), then.begin(), then.end());
  auto ran = co_await run_batch(db, statements, options);
  Marked marked;
  if (ran.failed) {
    const std::size_t at = *ran.failed;
    if (at < preamble.size()) co_return std::unexpected(std::move(ran.error));
    if (at == mark_at && db.last_sqlstate() == rmc::kMarkThereState) co_return marked;  // in already
    if (at < then_at) co_return fail("DB error: " + ran.error.text);
    marked.fresh = true;
    marked.then.failed = at - then_at;
    marked.then.error = std::move(ran.error);
    co_return marked;
  }
  marked.fresh = true;
  ran.results.erase(ran.results.begin(), ran.results.begin() + static_cast<std::ptrdiff_t>(then_at));
  marked.then.results = std::move(ran.results);
  co_return marked;
}

asio::awaitable<Result<Seat>> seat_for_role(pg::Connection& apply_db, const std::string& role) {
  if (role.empty()) co_return Seat::server;
  const std::string apply_role(kApplyRole);
  // One look: is the change's role a superuser; which roles that could make
  // themselves superuser the apply role is or may become (a role is a
  // member of itself).
  static const std::string sql =
      "select coalesce((select r.rolsuper from pg_catalog.pg_roles r where r.rolname = $1::text), false)::text, "
      "coalesce((select pg_catalog.string_agg(r.rolname::text, ', ' order by r.rolname) "
      "from pg_catalog.pg_roles r where pg_catalog.pg_has_role(session_user, r.oid, 'MEMBER') and "
      "(r.rolsuper or r.rolcreaterole or r.rolname in ('pg_execute_server_program', 'pg_write_server_files'))), '')";
  std::vector<pg::Param> params;
  params.push_back(pg::Param::text(role));
  auto rows = co_await apply_db.query(sql, std::move(params), {.keeps_session = true});
  if (!rows) co_return std::unexpected(rows.error());
  if (rows->rows() != 1 || rows->columns() != 2) co_return fail("the apply role's look at the catalogue gave no row");
  if (const std::string climbs(rows->value(0, 1)); !climbs.empty())
    co_return fail(fmt::format("The apply role {} is, or may become, a role that can make itself superuser ({}): "
                               "revoke that membership",
                               apply_role, climbs));
  co_return std::string_view(rows->value(0, 0)) == "true" ? Seat::server : Seat::apply_role;
}

asio::awaitable<Result<SeatedConnection>> seated_connection(const std::string& role) {
  if (!role.empty()) {
    auto conn = co_await apply_connection();
    if (!conn) co_return std::unexpected(conn.error());
    auto seat = co_await seat_for_role(**conn, role);
    if (!seat) co_return std::unexpected(seat.error());
    if (*seat == Seat::apply_role) co_return SeatedConnection{std::move(*conn), Seat::apply_role};
  }
  auto conn = co_await pooled_connection();
  if (!conn) co_return std::unexpected(conn.error());
  co_return SeatedConnection{std::move(*conn), Seat::server};
}

asio::awaitable<DbReply> apply_modify(types::ClusterInput input, Logger logger,
                                      std::optional<std::chrono::steady_clock::time_point> answer_by) {
  if (!input.entity) co_return fail("No entity set - validation failed");
  const types::DbInputEntity& entity = *input.entity;
  if (entity.tx == 0) co_return fail("Wrong flow");
  if (!input.checkin || !input.checkin->key) co_return fail("No entity key set - validation failed");
  const types::EntityKey key = *input.checkin->key;
  const types::PeerUuid node = input.orig.value_or(types::PeerUuid{});
  const std::uint64_t tx = entity.tx;
  const std::string tail = uuid_tail(node);

  std::unique_ptr<OpenTransaction> open = remove_open_tx(node, tx);
  if (is_prepared_tx(node, tx)) {
    // The transaction is fixed once prepared; a stray open one is dropped.
    if (open) co_await rollback_quietly(*open);
    co_return fail(fmt::format("Transaction already prepared: [{}_tx{}] key {}", tail, tx, key.fmt()));
  }
  // A change delivered twice (a message sent again, a late copy) runs once:
  // run again it would add its rows a second time. The transaction stays.
  if (open && open->last.term == key.term && open->last.subterm == key.subterm &&
      key.version <= open->last.version) {
    co_await store_open_tx(node, tx, std::move(open), logger, answer_by);
    const std::string text = fmt::format("Change {} ran here already: [{}_tx{}]", key.fmt(), tail, tx);
    logger->warn("{}", text);
    co_return fail(text, types::rpc::code::aborted);
  }
  // The change's statements, sent in one round trip (with the opening of
  // the transaction and its mark when it is new): the sequences' catch-up,
  // then the row statement. A row statement that cannot be built is
  // refused once the rest has run, as when they went one by one.
  std::vector<pg::Statement> batch;
  for (const auto& seq : input.seqs) {
    batch.push_back(sequence_catchup_statement(seq));
    logger->debug("SQL SEQ [{}_tx{}]> {} to {}\n", tail, tx, seq.name, static_cast<int64_t>(seq.val));
  }
  const std::size_t seqs = batch.size();
  auto statement = build_dml_statement(entity);
  if (statement) {
    logger->debug("SQL[{}_tx{}_key:{}]> {}", tail, tx, key.fmt(), statement->sql);
    batch.push_back(*statement);
  }

  BatchOutcome ran;
  if (!open) {
    if (key.version > 1) co_return fail(fmt::format("Wrong version: {}", key.version));
    auto conn = co_await seated_connection(entity.user_role);
    if (!conn) co_return std::unexpected(conn.error());
    // The transaction opens, its mark goes in and the change runs, in one
    // round trip; the mark first, so that it is prepared and committed with
    // the changes. A mark that is there already means this sub-term was
    // committed here before: it must not go in twice, and the change
    // behind it does not run.
    const auto preamble = apply_preamble_statements(entity, std::pair{key.term, key.subterm}, conn->seat);
    auto marked = co_await insert_applied_mark(*conn->conn, key.term, key.subterm, conn->seat, entity.user_role,
                                               preamble, batch);
    if (!marked || !marked->fresh) {
      (void)co_await conn->conn->execute("ROLLBACK", {.timeout = kRollbackLimit});
      if (!marked) co_return std::unexpected(marked.error());
      const std::string text = fmt::format("Already applied here: [{}_tx{}] key {}", tail, tx, key.fmt());
      logger->error("{}", text);
      co_return fail(text);
    }
    ran = std::move(marked->then);
    const auto idle_limit = co_await idle_limit_for(input);
    open = std::make_unique<OpenTransaction>();
    open->conn = std::move(conn->conn);
    open->idle_limit = idle_limit;
  } else {
    ran = co_await run_batch(*open->conn, batch);
  }

  std::optional<std::string> failure;
  std::optional<int> failure_code;
  std::uint64_t rows = 0;
  if (ran.failed && *ran.failed < seqs) {
    logger->error("DB sequence update [{}]\n execute error: {}", input.seqs[*ran.failed].name, ran.error.text);
    failure = "DB sequence update execute error: " + ran.error.text;
    failure_code = statement_failure_code(open->conn->last_sqlstate());
  } else if (ran.failed) {
    failure = "DB error: " + ran.error.text;
    failure_code = statement_failure_code(open->conn->last_sqlstate());
    logger->error("{}", *failure);
  } else if (!statement) {
    failure = "DB error: " + statement.error().text;
    failure_code = types::rpc::code::failed_precondition;
    logger->error("{}", *failure);
  } else {
    rows = ran.results.back().affected_rows();
    if (auto refusal = more_than_one_row(entity, rows)) {
      failure = std::move(*refusal);
      failure_code = types::rpc::code::failed_precondition;
      logger->error("{}", *failure);
    }
  }
  if (failure) {
    co_await rollback_quietly(*open);
    logger->info("SQL[{}_tx{}]> ROLLBACKed", tail, tx);
    co_return fail(std::move(*failure), failure_code);
  }
  open->last = key;
  co_await store_open_tx(node, tx, std::move(open), logger, answer_by);
  co_return rows;
}

asio::awaitable<DbReply> complete_transaction(types::PeerUuid node, std::uint64_t tx, types::EntityKey key,
                                              types::CommitAction commit, Logger logger) {
  std::unique_ptr<OpenTransaction> open = remove_open_tx(node, tx);
  const int32_t action = static_cast<int32_t>(commit.value);

  if (action == types::CommitAction::Prepare) {
    if (!open) {
      const std::string text =
          fmt::format("Expected TX to PREPARE existing transaction, but NO open TX found [{}:{}] {} TX[{}]",
                      uuid_tail(node), tx, key.fmt(), tx_counts().first);
      logger->error("{}", text);
      co_return fail(text);
    }
    const std::string name = prepared_tx_name(key);
    if (key.term == 0) {
      co_await rollback_quietly(*open);
      co_return fail("Is not valid: " + name);
    }
    auto done = co_await exec_sql(*open->conn, "PREPARE TRANSACTION " + pg::quote_literal(name), node, tx, key, logger);
    if (!done) co_return std::unexpected(done.error());
    PREPARED_TRANSACTIONS().put(node, tx, true, nullptr);
    co_return 1u;
  }

  const bool is_commit = action == types::CommitAction::Commit;
  const bool was_prepared = remove_prepared_tx(node, tx);
  if (open && was_prepared) {
    // Changes that arrived after the Prepare are not part of what was
    // prepared: drop them, then finish the prepared transaction.
    co_await rollback_quietly(*open);
    logger->warn("SQL[{}_tx{}]> rolled back an open transaction next to the prepared one {}", uuid_tail(node), tx,
                 prepared_tx_name(key));
    open.reset();
  }
  if (open) {
    auto done = co_await exec_sql(*open->conn, is_commit ? "COMMIT" : "ROLLBACK", node, tx, key, logger);
    if (!done) co_return std::unexpected(done.error());
    co_return 1u;
  }
  co_return co_await finish_prepared(node, tx, key, is_commit, logger);
}

}  // namespace qz::serv::qcluster
