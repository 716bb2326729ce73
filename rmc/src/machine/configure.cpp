#include "machine/configure.hpp"

#include <algorithm>
#include <set>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/spawn.hpp"
#include "machine/rpc.hpp"
#include "records/accessors.hpp"
#include "wal/wal_api.hpp"
#include "wal/wal_load.hpp"

namespace qz::rmc {

namespace asio = boost::asio;

namespace {

// A 128-bit number in unsigned decimal.
std::string u128_decimal(unsigned __int128 v) {
  if (v == 0) return "0";
  std::string digits;
  while (v != 0) {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  return digits;
}

asio::awaitable<void> check_db_timeout(UnboundedSender<CheckDbAnswer> answer, uint16_t seconds) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(seconds));
  co_await timer.async_wait(asio::use_awaitable);
  (void)answer.send(CheckDbAnswer(std::string("timeout")));
}

// Asks the database side "select 1" and waits for its answer, however long
// it takes.
asio::awaitable<CheckDbAnswer> ask_select_1(Sender<DbCmd> db_cmd_tx) {
  if (!db_cmd_tx) co_return std::string(kChannelClosed);
  auto asked = co_await ask<DbResult>(db_cmd_tx, [](ReplySender<DbResult> reply) {
    return DbCmd{DbCmd::Sql{.sql = "select 1", .entity = std::nullopt, .reply = std::move(reply)}};
  });
  if (!asked) co_return std::string(asked.error() == AskFailure::not_sent ? kChannelClosed : "no more DB checks");
  if (*asked) co_return **asked != 0;
  co_return asked->error().text;
}

asio::awaitable<void> check_db_task(Sender<DbCmd> db_cmd_tx, UnboundedSender<CheckDbAnswer> answer) {
  (void)answer.send(co_await ask_select_1(std::move(db_cmd_tx)));
}

bool answered_ready(const std::optional<CheckDbAnswer>& answer) {
  const bool* value = answer ? std::get_if<bool>(&*answer) : nullptr;
  return value && *value;
}

// A check that found the database slow (a busy start, a restarting server)
// or failing must not keep the node from writes for the rest of its life:
// the database is asked again once a second, each answer awaited, until it
// answers; then db_ready is set. Ends as well when the database side is gone
// (its channel closed) or a later check found it ready. A configuration
// applied while one of these runs may start a second one; both end at the
// same answer.
asio::awaitable<void> recheck_db(SmHandle h, std::string tag) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(std::chrono::seconds(1));
    co_await timer.async_wait(asio::use_awaitable);
    if (h.db_ready->load()) co_return;
    CheckDbAnswer answer = co_await ask_select_1(h.db_cmd_tx);
    if (const auto* text = std::get_if<std::string>(&answer); text && *text == kChannelClosed) co_return;
    if (answered_ready(answer)) {
      h.db_ready->store(true);
      h.log->info("[{}] check_db return true: the database answers, the node takes writes", tag);
      co_return;
    }
  }
}

}  // namespace

// ---------------------------------------------------------- the listener

asio::awaitable<void> config_listener(SmHandle h, Receiver<ConfigMsg> config_rx, Sender<ConfigApplied> bound_tx) {
  for (;;) {
    std::optional<ConfigMsg> msg = co_await config_rx.recv();
    if (!msg) co_return;  // the receiver, the handle and bound_tx go with this frame
    co_await configure(h, msg->cfg.clone());
    if (msg->done) (void)msg->done.send(std::monostate{});
    (void)co_await bound_tx.send(ConfigApplied{});  // a gone ping loop is ignored
  }
}

namespace {

asio::awaitable<void> hand_config(Sender<ConfigMsg> config_tx, SmCfg cfg) {
  auto [done_tx, done_rx] = reply_channel<std::monostate>();
  ConfigMsg msg{.cfg = std::move(cfg), .done = std::move(done_tx)};
  auto sent = co_await config_tx.send(std::move(msg));
  if (!sent) co_return;  // the listener is gone
  (void)co_await done_rx.recv();
}

}  // namespace

ConfigPort start_config_and_ping(asio::any_io_executor executor, SmHandle h) {
  auto [config_tx, config_rx] = make_channel<ConfigMsg>(1);
  auto [bound_tx, bound_rx] = make_channel<ConfigApplied>(1);
  spawn(executor, config_listener(h.clone(), std::move(config_rx), std::move(bound_tx)));
  spawn(executor, ping_task(h.clone(), std::move(bound_rx)));
  // A plain function object: the coroutine gets its own copy of the sender,
  // so it never refers to the port after the port is gone.
  return [tx = std::move(config_tx)](SmCfg cfg) { return hand_config(tx, std::move(cfg)); };
}

// ---------------------------------------------------------- database check

asio::awaitable<std::optional<CheckDbAnswer>> check_db(SmHandle h, const SmCfg& c, const std::string& tag) {
  std::optional<CheckDbAnswer> answer;
  {
    // One channel for both answers: the first one to arrive wins, the
    // slower task's answer finds no receiver and is dropped.
    auto [answer_tx, answer_rx] = make_unbounded_channel<CheckDbAnswer>();
    auto executor = co_await asio::this_coro::executor;
    spawn(executor, check_db_timeout(answer_tx, c.def_sql_timeout_sec));
    spawn(executor, check_db_task(h.db_cmd_tx, answer_tx));
    { UnboundedSender<CheckDbAnswer> released = std::move(answer_tx); }
    answer = co_await answer_rx.recv();
  }
  if (!answer) {
    h.log->error("[{}] check_db - no return", tag);
    h.db_ready->store(false);
  } else if (const bool* value = std::get_if<bool>(&*answer)) {
    h.log->debug("[{}] check_db return {}", tag, *value ? "true" : "false");
    h.db_ready->store(*value);
  } else {
    h.log->error("[{}] check_db return {}", tag, std::get<std::string>(*answer));
    h.db_ready->store(false);
  }
  co_return answer;
}

// ---------------------------------------------------------- listeners

NodeCtx derive_node_id(const SmHandle& h, const SmCfg& c) {
  return NodeCtx{.tcp_timeout_ms = c.tcp_timeout_ms,
                 .node_id = node_id_from_text(c.uuid),
                 .host = c.host,
                 .private_key = c.private_key,
                 .handle = h.clone(),
                 .log = h.log,
                 .bind_budget = c.listen_budget,
                 .port = c.port,
                 .ip_v6 = c.ip_v6};
}

namespace {

// One start attempt: a server task spawned, its bind awaited.
asio::awaitable<Result<std::shared_ptr<StopHandle>>> start_attempt(const NodeCtx& n, const PeerAddr& address) {
  SmHandle handle = n.handle.clone();
  const std::string prefix = co_await cfg_prefix(handle);
  const std::string where = fmt_ip_port(address);
  n.log->debug("[grpc:{}] staring a Server {}", prefix, where);

  types::GrpcServer server(make_gated_sm_grpc(handle));
  auto [stop_tx, stop_rx] = reply_channel<std::monostate>();
  auto [bound_tx, bound_rx] = reply_channel<Result<void>>();
  auto executor = co_await asio::this_coro::executor;
  spawn(executor,
        run_grpc_server(std::move(server), handle, std::move(stop_rx), n.log, prefix, address, std::move(bound_tx)));

  // Counted as started only once the server listens: a bind that fails is
  // a failed attempt, and its address is never entered as served.
  std::optional<Result<void>> bound = co_await bound_rx.recv();
  if (!bound || !*bound) {
    n.log->error("[grpc:{}] FAILED. See error above", prefix);
    co_return fail(bound ? bound->error().text : std::string("closed"));
  }
  n.log->debug("[grpc:{}] connected successfully", prefix);
  auto stop = std::make_shared<StopHandle>();
  stop->stop = std::move(stop_tx);
  co_return stop;
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<StopHandle>>> start_listener(const NodeCtx& n, PeerAddr address) {
  const auto began = Clock::now();
  auto last_report = began;
  unsigned failures = 0;
  const std::string where = fmt_ip_port(address);
  const auto pause = std::chrono::milliseconds(std::clamp<uint64_t>(n.tcp_timeout_ms, 100, 1000));
  for (;;) {
    auto attempt = co_await start_attempt(n, address);
    if (attempt) {
      if (failures >= 2) {
        const auto took = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - began).count();
        n.log->info("[l:{}] connected took {} sec. tried: {}", address.port, took, failures);
      }
      co_return std::move(*attempt);
    }
    const std::string& reason = attempt.error().text;
    if (Clock::now() - began + pause > n.bind_budget) {
      n.log->error("[t-L]isten connecting {} error: {}", where, reason);
      co_return fail(reason);
    }
    if (failures == 0) {
      n.log->warn("[ts:{}:{}] {} {}", u128_decimal(n.node_id.to_u128()), where,
                  "[TCP-L]isten address in use, trying until available:", reason);
    }
    ++failures;
    // At most one line every 5 seconds while the address stays taken.
    if (Clock::now() - last_report >= std::chrono::seconds(5)) {
      last_report = Clock::now();
      n.log->info("[ts:{}] reconnecting {}...", where, failures);
    }
    asio::steady_timer wait(co_await asio::this_coro::executor, pause);
    co_await wait.async_wait(asio::use_awaitable);
  }
}

namespace {

asio::awaitable<void> reconcile_listeners(SmHandle& h, const SmCfg& c, const std::string& tag) {
  const NodeCtx n = derive_node_id(h, c);
  std::set<PeerAddr> stale;
  {
    auto listeners = co_await h.listeners->read();
    for (const auto& [addr, stop] : *listeners) stale.insert(addr);
  }
  const std::vector<PeerAddr> wanted = co_await resolve_listen_addrs(n);
  for (const PeerAddr& a : wanted) {
    bool served = false;
    {
      auto listeners = co_await h.listeners->read();
      served = listeners->contains(a);
    }
    if (served) {
      h.log->debug("[sm:{}] existing listener: {}", tag, fmt_ip_port(a));
      stale.erase(a);
    } else {
      h.log->info("[sm:{}] new_listener: {}", tag, fmt_ip_port(a));
      auto started = co_await start_listener(n, a);
      if (!started) {
        h.log->error("[sm:{}] configuring {} - to IP addresses", tag, started.error().text);
        auto node = co_await h.node_state->write();
        node->bind_error = started.error().text;
        break;
      }
      {
        auto listeners = co_await h.listeners->write();
        (*listeners)[a] = std::move(*started);
      }
      {
        auto node = co_await h.node_state->write();
        node->bound_addr = a.ip;
        node->bind_error.clear();
      }
    }
    h.log->debug("[sm:{}] processing listener up", tag);
  }

  for (const PeerAddr& s : stale) {
    auto listeners = co_await h.listeners->write();
    auto it = listeners->find(s);
    if (it == listeners->end()) continue;
    std::shared_ptr<StopHandle> handle = std::move(it->second);
    listeners->erase(it);
    auto guard = co_await handle->mutex.lock();
    ReplySender<std::monostate> stop = std::move(handle->stop);
    if (stop && stop.send(std::monostate{})) {
      h.log->info("[sm:{}] been closed listener on {}", tag, fmt_ip_port(s));
    }
  }
}

}  // namespace

// ---------------------------------------------------------- configure

asio::awaitable<void> configure(SmHandle h, SmCfg c) {
  const std::string tag = fmt::format("{}:{}:{}", c.uuid, c.host, c.port);
  h.log->debug("[sm:{}] config received {}", tag, fmt_host_port(c));
  const auto began = Clock::now();

  const auto checked = co_await check_db(h, c, tag);
  const bool gone = checked && std::holds_alternative<std::string>(*checked) &&
                    std::get<std::string>(*checked) == kChannelClosed;
  if (!answered_ready(checked) && !gone) spawn(co_await asio::this_coro::executor, recheck_db(h.clone(), tag));

  bool differs = false;
  {
    auto node = co_await h.node_state->read();
    differs = node->host != c.host || node->port != c.port;
  }
  if (differs && c.port != 0 && !c.uuid.empty()) {
    auto node = co_await h.node_state->write();
    node->host = c.host;
    node->port = c.port;
    if (node->id == types::PeerUuid{}) node->id = node_id_from_text(c.uuid);
  }

  if (c.port != 0 && !c.uuid.empty()) co_await reconcile_listeners(h, c, tag);

  h.log->info("[sm:{}] all proces up by (new) config", c.cfg_prefix);

  if (h.notice_tx) {
    Notice notice{.took = Clock::now() - began, .what = fmt_host_port(c), .detail = "ports...", .kind = U'H'};
    (void)co_await h.notice_tx.send(std::move(notice));
  }

  // The log store follows the new fs_* settings.
  if (h.store) h.store->env.cfg->set(wal_settings_of(c));
  auto live = co_await h.cfg->write();
  *live = std::move(c);
}

}  // namespace qz::rmc
