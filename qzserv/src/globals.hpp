#pragma once
// The server's process-wide records and the one way to get a database
// connection.
//
// Each global is created on first use, exactly once (concurrent first users
// wait for it), lives until the process ends, and is reached through its
// accessor as a Guarded<T>: the value plus an asynchronous read-write lock
// (qz::AsyncRwLock) that guards it. Take `lock.read()` to read, `lock.write()`
// to change; never touch `value` without holding the lock.
//
// Lock order: a task that holds two of these takes CONFIG_PARAMS before
// ARG_CONFIG; no other pair is ever held together. Writers hold the write
// lock only for the update of that one record.
//
//   ARG_CONFIG     start-up arguments; db_url/config_table set by the start-up,
//                  database by the configuration load
//   CONFIG_PARAMS  the loaded configuration rows, published once after the load
//   CONFIG_TABLE   names of the configuration table and its columns
//   DB_POOL        the connection pool, or the text of the last failed
//                  attempt to create it ("not yet inited" at first)
//   APPLY_POOL     the same for the apply role's connections
// CATALOG lives in catalog/mod.hpp.

#include <chrono>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "arg_config.hpp"
#include "common/async_lock.hpp"
#include "common/error.hpp"
#include "pg/pool.hpp"
#include "qz_config.hpp"

namespace qz::serv {

template <class T>
struct Guarded {
  AsyncRwLock lock;
  T value;
};

struct ConfigTableNames {
  std::string table = "qz_config";
  std::string id = "id";
  std::string name = "name";
  std::string value = "value";
  std::string module = "module";
};

// A pool, or why there is none.
using PoolSlot = std::variant<std::string, pg::Pool>;

Guarded<ArgConfig>& ARG_CONFIG();         // starts as default_args()
Guarded<ParamMap>& CONFIG_PARAMS();       // starts empty
Guarded<ConfigTableNames>& CONFIG_TABLE();
Guarded<PoolSlot>& DB_POOL();             // starts as "not yet inited"
Guarded<PoolSlot>& APPLY_POOL();          // starts as "not yet inited"

// Pool settings of the server; the pool's own wait for a connection is 1 s.
pg::PoolOptions server_pool_options(std::string db_url);
// How long pooled_connection waits for the pool's answer.
inline constexpr std::chrono::seconds kPoolAnswerLimit{2};

// A connection from DB_POOL, creating the pool from ARG_CONFIG.db_url when
// there is none (the first connection of a new pool is taken before the pool
// is stored; on failure DB_POOL holds the failure text and the next call tries
// again). Failures:
//   - creating: the connection string's or the connection attempt's own text
//     (or the pool's time-out text);
//   - existing pool: "Pool get() failed: <the pool's text>", or
//     "Pool get() timeout" when the pool does not answer within 2 s.
// A pool once stored stays for the life of the process.
boost::asio::awaitable<Result<pg::PooledConnection>> pooled_connection();

// A connection logged in as the apply role (common/apply_role.hpp), from
// APPLY_POOL, created as pooled_connection creates DB_POOL, from db_url with
// the user replaced (pg::conninfo_as_user); the same failure texts. Only the
// row statements of replicated changes, with their transaction's own
// statements, run on it (docs/design/database-access.md).
boost::asio::awaitable<Result<pg::PooledConnection>> apply_connection();

// Replaces DB_POOL's content by `text` (dropping a pool held there) and
// returns `text`.
boost::asio::awaitable<std::string> set_pool_error(std::string text);

// get() of `pool` bounded by `answer_limit`, with the texts above for an
// existing pool.
boost::asio::awaitable<Result<pg::PooledConnection>> take_from_pool(pg::Pool pool,
                                                                    std::chrono::steady_clock::duration answer_limit);

}  // namespace qz::serv
