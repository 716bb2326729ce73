/*
 * Keeps the process-wide records in function-local statics and turns a pool slot into a database
 * connection. pooled_connection and apply_connection both copy the URL under the ARG_CONFIG lock,
 * release it, and hand their own slot to connection_from. That function either builds a pool,
 * tries it with one connection and stores it, or copies the stored pool out and asks it under a
 * time limit. No slot lock is held while a pool is being waited on, so a slow database does not
 * block other users of the slot.
 */
#include "globals.hpp"

#include <boost/asio/this_coro.hpp>

#include "common/apply_role.hpp"
#include "common/timeout.hpp"

namespace qz::serv {

Guarded<ArgConfig>& ARG_CONFIG() {
  // Allocated and never deleted, so no destructor runs at exit while a task may still hold the
  // reference; the accessors below do the same.
  static auto* g = new Guarded<ArgConfig>{.value = default_args()};
  return *g;
}

Guarded<ParamMap>& CONFIG_PARAMS() {
  static auto* g = new Guarded<ParamMap>{};
  return *g;
}

Guarded<ConfigTableNames>& CONFIG_TABLE() {
  static auto* g = new Guarded<ConfigTableNames>{};
  return *g;
}

Guarded<PoolSlot>& DB_POOL() {
  static auto* g = new Guarded<PoolSlot>{.value = std::string("not yet inited")};
  return *g;
}

Guarded<PoolSlot>& APPLY_POOL() {
  static auto* g = new Guarded<PoolSlot>{.value = std::string("not yet inited")};
  return *g;
}

pg::PoolOptions server_pool_options(std::string db_url) {
  return pg::PoolOptions{
      .conninfo = std::move(db_url),
      .max_size = 10,
      .wait_timeout = std::chrono::seconds(1),
      .max_lifetime = std::chrono::minutes(30),
      .idle_timeout = std::chrono::minutes(10),
      .reap_interval = std::chrono::seconds(30),
  };
}

namespace {

boost::asio::awaitable<std::string> set_slot_error(Guarded<PoolSlot>& slot, std::string text) {
  {
    auto guard = co_await slot.lock.write();
    slot.value = text;
  }
  co_return text;
}

}  // namespace

boost::asio::awaitable<std::string> set_pool_error(std::string text) {
  co_return co_await set_slot_error(DB_POOL(), std::move(text));
}

boost::asio::awaitable<Result<pg::PooledConnection>> take_from_pool(pg::Pool pool,
                                                                    std::chrono::steady_clock::duration answer_limit) {
  // Two results are nested: the outer one is empty when the time limit passed, the inner one
  // carries the pool's own failure.
  auto answer = co_await with_timeout(pool.get(), answer_limit);
  if (!answer) co_return fail("Pool get() timeout");
  if (!*answer) co_return fail("Pool get() failed: " + answer->error().text);
  co_return std::move(**answer);
}

namespace {

// A connection from `slot`'s pool, creating the pool on `conninfo` when there
// is none.
boost::asio::awaitable<Result<pg::PooledConnection>> connection_from(Guarded<PoolSlot>& slot,
                                                                     std::string conninfo) {
  // This look has its own scope: the read lock must be gone before the creating branch takes the
  // write lock on the same slot.
  bool has_pool;
  {
    auto guard = co_await slot.lock.read();
    has_pool = std::holds_alternative<pg::Pool>(slot.value);
  }

  if (!has_pool) {
    auto executor = co_await boost::asio::this_coro::executor;
    auto pool = pg::Pool::create(executor, server_pool_options(std::move(conninfo)));
    if (!pool) co_return fail(co_await set_slot_error(slot, pool.error().text));
    auto first = co_await pool->get();
    if (!first) co_return fail(co_await set_slot_error(slot, first.error().text));
    {
      auto guard = co_await slot.lock.write();
      slot.value = *pool;
    }
    co_return std::move(*first);
  }

  std::optional<pg::Pool> pool;
  {
    auto guard = co_await slot.lock.read();
    // The lock was released since the first look, so set_pool_error may have put a text here;
    // std::get would then throw.
    if (auto* text = std::get_if<std::string>(&slot.value)) co_return fail(*text);
    pool = std::get<pg::Pool>(slot.value);
  }
  co_return co_await take_from_pool(*pool, kPoolAnswerLimit);
}

boost::asio::awaitable<std::string> db_url() {
  auto& args = ARG_CONFIG();
  auto guard = co_await args.lock.read();
  co_return args.value.db_url;
}

}  // namespace

boost::asio::awaitable<Result<pg::PooledConnection>> pooled_connection() {
  co_return co_await connection_from(DB_POOL(), co_await db_url());
}

boost::asio::awaitable<Result<pg::PooledConnection>> apply_connection() {
  auto conninfo = pg::conninfo_as_user(co_await db_url(), kApplyRole);
  // A URL that cannot be rewritten fails here, before APPLY_POOL is touched.
  if (!conninfo) co_return std::unexpected(conninfo.error());
  co_return co_await connection_from(APPLY_POOL(), std::move(*conninfo));
}

}  // namespace qz::serv
