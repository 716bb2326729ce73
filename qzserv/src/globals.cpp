#include "globals.hpp"

#include <boost/asio/this_coro.hpp>

#include "common/timeout.hpp"

namespace qz::serv {

Guarded<ArgConfig>& ARG_CONFIG() {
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

boost::asio::awaitable<std::string> set_pool_error(std::string text) {
  auto& slot = DB_POOL();
  {
    auto guard = co_await slot.lock.write();
    slot.value = text;
  }
  co_return text;
}

boost::asio::awaitable<Result<pg::PooledConnection>> take_from_pool(pg::Pool pool,
                                                                    std::chrono::steady_clock::duration answer_limit) {
  auto answer = co_await with_timeout(pool.get(), answer_limit);
  if (!answer) co_return fail("Pool get() timeout");
  if (!*answer) co_return fail("Pool get() failed: " + answer->error().text);
  co_return std::move(**answer);
}

boost::asio::awaitable<Result<pg::PooledConnection>> pooled_connection() {
  std::string db_url;
  {
    auto& args = ARG_CONFIG();
    auto guard = co_await args.lock.read();
    db_url = args.value.db_url;
  }
  auto& slot = DB_POOL();
  bool has_pool;
  {
    auto guard = co_await slot.lock.read();
    has_pool = std::holds_alternative<pg::Pool>(slot.value);
  }

  if (!has_pool) {
    auto executor = co_await boost::asio::this_coro::executor;
    auto pool = pg::Pool::create(executor, server_pool_options(db_url));
    if (!pool) co_return fail(co_await set_pool_error(pool.error().text));
    auto first = co_await pool->get();
    if (!first) co_return fail(co_await set_pool_error(first.error().text));
    {
      auto guard = co_await slot.lock.write();
      slot.value = *pool;
    }
    co_return std::move(*first);
  }

  std::optional<pg::Pool> pool;
  {
    auto guard = co_await slot.lock.read();
    if (auto* text = std::get_if<std::string>(&slot.value)) co_return fail(*text);
    pool = std::get<pg::Pool>(slot.value);
  }
  co_return co_await take_from_pool(*pool, kPoolAnswerLimit);
}

}  // namespace qz::serv
