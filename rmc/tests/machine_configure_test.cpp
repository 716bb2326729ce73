// Applying a configuration: the database check against a fake database side
// (a task that reads the command channel), the peer servers started, kept
// and stopped per listen address on loopback, the bind failure of a taken
// port, the configuration listener's protocol, the listen-address lookup,
// and the routing of the peer service.
// Checks PH-5 (docs/design/peer-health.md).

#include <sys/socket.h>
#include <sys/time.h>

#include <array>
#include <future>
#include <thread>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "common/spawn.hpp"
#include "common/timeout.hpp"
#include "gen/rg.hpp"
#include "peers/iputil.hpp"
#include "machine/configure.hpp"
#include "machine/rpc.hpp"
#include "machine/start.hpp"
#include "support/async_run.hpp"
#include "support/sm_fixture.hpp"

namespace qz::rmc {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using namespace std::chrono_literals;
using test::node_id;
using test::SmFixture;

// A TCP port of loopback that nobody listens on right now.
uint16_t free_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// ---------------------------------------------------------------- database check

// How the fake database side treats the one "select 1" it gets.
enum class Db { answer_1, answer_0, error, drop, never, none };

// Reads commands until its channel closes. `never` keeps each reply
// unanswered until `release` fires.
awaitable<void> fake_db(Receiver<DbCmd> rx, Db how, std::shared_ptr<ReplyReceiver<std::monostate>> release,
                        std::shared_ptr<std::vector<std::string>> seen) {
  for (;;) {
    auto cmd = co_await rx.recv();
    if (!cmd) co_return;
    auto* sql = std::get_if<DbCmd::Sql>(&cmd->cmd);
    if (!sql) continue;
    seen->push_back(sql->sql + (sql->entity ? " +entity" : ""));
    switch (how) {
      case Db::answer_1:
        (void)sql->reply.send(DbResult(1));
        break;
      case Db::answer_0:
        (void)sql->reply.send(DbResult(0));
        break;
      case Db::error:
        (void)sql->reply.send(DbResult(fail("connection to server was lost")));
        break;
      case Db::drop:
      case Db::none:
        break;
      case Db::never:
        co_await release->recv();
        break;
    }
  }
}

TEST(CheckDbTest, AnswersTimeoutAndRace) {
  struct Case {
    std::string name;
    Db db;
    uint16_t timeout_sec;
    bool want_ready;
    std::string want_line;
  };
  const Case cases[] = {
      {"database answers 1", Db::answer_1, 1, true, "debug [t] check_db return true"},
      {"database answers 0: false, not an error", Db::answer_0, 1, false, "debug [t] check_db return false"},
      {"database error", Db::error, 1, false, "error [t] check_db return connection to server was lost"},
      {"reply dropped", Db::drop, 1, false, "error [t] check_db return no more DB checks"},
      {"no database side", Db::none, 1, false, "error [t] check_db return channel closed"},
      {"never answers", Db::never, 1, false, "error [t] check_db return timeout"},
      {"no time at all: the timer wins", Db::never, 0, false, "error [t] check_db return timeout"},
  };
  // One run for all cases: each check leaves its timer running on (it is
  // never cancelled), and the run ends only when every timer has fired.
  test::run_async([&]() -> awaitable<void> {
    for (const auto& c : cases) {
      SmFixture f;
      f.h.db_ready->store(!c.want_ready);
      auto [db_tx, db_rx] = make_channel<DbCmd>(10);
      auto [release_tx, release_rx] = reply_channel<std::monostate>();
      auto release = std::make_shared<ReplyReceiver<std::monostate>>(std::move(release_rx));
      auto seen = std::make_shared<std::vector<std::string>>();
      auto executor = co_await asio::this_coro::executor;
      if (c.db == Db::none) {
        { auto gone = std::move(db_rx); }
      } else {
        spawn(executor, fake_db(std::move(db_rx), c.db, release, seen));
      }
      f.h.db_cmd_tx = std::move(db_tx);

      SmCfg cfg;
      cfg.def_sql_timeout_sec = c.timeout_sec;
      const auto began = Clock::now();
      co_await check_db(f.h, cfg, "t");
      const auto took = Clock::now() - began;

      EXPECT_EQ(f.h.db_ready->load(), c.want_ready) << c.name;
      EXPECT_TRUE(f.log.contains(c.want_line)) << c.name;
      if (c.db != Db::never) {
        EXPECT_LT(took, 900ms) << c.name << ": the answer, not the timer";
      }
      if (c.db != Db::none) {
        EXPECT_EQ(*seen, std::vector<std::string>{"select 1"}) << c.name;
      }
      // Let the fake side go: its held reply drops, the check task ends.
      (void)release_tx.send(std::monostate{});
      f.h.db_cmd_tx = Sender<DbCmd>{};
    }
  });
}

// ---------------------------------------------------------------- listeners

// A node over the fixture: settings for 127.0.0.1 and a notice channel.
struct Node {
  SmFixture f;
  Receiver<Notice> notice_rx;

  Node() {
    auto [tx, rx] = make_channel<Notice>(10);
    f.h.notice_tx = std::move(tx);
    notice_rx = std::move(rx);
  }
  SmCfg cfg(uint16_t port) const {
    SmCfg c;
    c.uuid = node_id(1).fmt();
    c.cfg_prefix = "n1";
    c.host = "127.0.0.1";
    c.port = port;
    c.def_sql_timeout_sec = 0;  // no database side here
    c.tcp_timeout_ms = 5;
    return c;
  }
  // Tells every running peer server to stop, as the close step does.
  awaitable<void> stop_all() {
    auto listeners = co_await f.h.listeners->write();
    for (auto& [addr, handle] : *listeners) {
      auto guard = co_await handle->mutex.lock();
      if (handle->stop) (void)handle->stop.send(std::monostate{});
    }
    listeners->clear();
  }
};

// Calls "/rg.Grpc/election" on 127.0.0.1:port; nullopt when no connection.
awaitable<std::optional<types::rpc::Outcome<types::CommonReply>>> call_election(uint16_t port) {
  auto client = co_await types::GrpcClient::connect("127.0.0.1:" + std::to_string(port), 500ms);
  if (!client) co_return std::nullopt;
  const types::ElectionEventRequest request{};
  const types::rpc::CallOptions options{1000ms};
  co_return co_await client->election(request, options);
}

// What an HTTP/1.1 request to 127.0.0.1:port gets back (bounded by a
// receive time-out): the first bytes of the answer, empty when the
// connection is closed or nothing comes.
std::string http1_answer(uint16_t port) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return "no connection";
  timeval limit{.tv_sec = 2, .tv_usec = 0};
  setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  const std::string request = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  asio::write(socket, asio::buffer(request), ec);
  std::array<char, 64> buffer{};
  const std::size_t got = socket.read_some(asio::buffer(buffer), ec);
  return std::string(buffer.data(), ec ? 0 : got);
}

// The database side of a node whose database is slow or failing at first:
// the first "select 1" gets `first` (held, a failure or 0), every later one 1.
awaitable<void> slow_then_ready_db(Receiver<DbCmd> rx, Db first, std::shared_ptr<std::vector<std::string>> seen) {
  for (;;) {
    auto cmd = co_await rx.recv();
    if (!cmd) co_return;
    auto* sql = std::get_if<DbCmd::Sql>(&cmd->cmd);
    if (!sql) continue;
    seen->push_back(sql->sql);
    if (seen->size() > 1 || first == Db::answer_1) {
      (void)sql->reply.send(DbResult(1));
    } else if (first == Db::never) {
      // Answered well after the check's time-out.
      co_await qz::test::sleep_for(1500ms);
      (void)sql->reply.send(DbResult(1));
    } else if (first == Db::error) {
      (void)sql->reply.send(DbResult(fail("the database system is starting up")));
    } else {
      (void)sql->reply.send(DbResult(0));
    }
  }
}

// A node whose database did not answer its start-up check in time (or not
// yet well) takes writes once the database answers; before the re-check it
// refused every write for good.
TEST(ConfigureTest, DatabaseNotReadyAtTheCheckIsAskedAgainUntilItAnswers) {
  struct Case {
    std::string name;
    Db first;
  };
  const Case cases[] = {
      {"first answer after the time-out", Db::never},
      {"first answer an error", Db::error},
      {"first answer 0", Db::answer_0},
      {"ready at once: asked once", Db::answer_1},
  };
  test::run_async([&]() -> awaitable<void> {
    for (const auto& c : cases) {
      Node n;
      auto [db_tx, db_rx] = make_channel<DbCmd>(10);
      auto seen = std::make_shared<std::vector<std::string>>();
      spawn(co_await asio::this_coro::executor, slow_then_ready_db(std::move(db_rx), c.first, seen));
      n.f.h.db_cmd_tx = std::move(db_tx);
      auto cfg = n.cfg(0);
      cfg.def_sql_timeout_sec = 1;

      co_await configure(n.f.h, cfg);
      EXPECT_EQ(n.f.h.db_ready->load(), c.first == Db::answer_1) << c.name;
      for (int i = 0; i < 100 && !n.f.h.db_ready->load(); ++i) co_await qz::test::sleep_for(50ms);
      EXPECT_TRUE(n.f.h.db_ready->load()) << c.name;
      if (c.first == Db::answer_1) {
        co_await qz::test::sleep_for(1200ms);
        EXPECT_EQ(seen->size(), 1u) << c.name << ": a ready database is not asked again";
      } else {
        EXPECT_TRUE(n.f.log.contains("check_db return true: the database answers, the node takes writes")) << c.name;
        EXPECT_EQ(seen->size(), 2u) << c.name;
      }
      n.f.h.db_cmd_tx = Sender<DbCmd>{};  // the fake side ends
    }
  });
}

std::size_t line_index(const std::vector<std::string>& lines, const std::string& part) {
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (lines[i].find(part) != std::string::npos) return i;
  return lines.size();
}

TEST(ConfigureTest, StartsKeepsMovesAndLeavesListeners) {
  test::run_async([&]() -> awaitable<void> {
    Node n;
    const uint16_t p1 = free_port();
    const std::string a1 = "127.0.0.1:" + std::to_string(p1);

    // --- first configuration: a server on p1
    co_await configure(n.f.h, n.cfg(p1));
    {
      auto node = co_await n.f.h.node_state->read();
      EXPECT_EQ(node->host, "127.0.0.1");
      EXPECT_EQ(node->port, p1);
      EXPECT_EQ(node->bound_addr, asio::ip::make_address("127.0.0.1"));
    }
    EXPECT_TRUE(n.f.log.contains("info [sm:" + node_id(1).fmt() + ":127.0.0.1:" + std::to_string(p1) +
                                 "] new_listener: " + a1));
    EXPECT_FALSE(http1_answer(p1).starts_with("HTTP/1.1 200")) << "HTTP/1.1 served";
    const auto answer = co_await call_election(p1);
    // The node's own peer service answers: this node has no peers, so its
    // gate refuses every caller before the request is read.
    EXPECT_TRUE(answer && !*answer && (*answer).error().code == 7 &&
                (*answer).error().text == "permission denied: 127.0.0.1 is not a peer of this node");
    std::shared_ptr<StopHandle> first;
    {
      auto listeners = co_await n.f.h.listeners->read();
      EXPECT_EQ(listeners->size(), 1u);
      if (!listeners->empty()) first = listeners->begin()->second;
    }
    EXPECT_EQ((co_await n.f.h.cfg->read())->port, p1);
    auto notice = co_await n.notice_rx.recv();
    EXPECT_TRUE(notice && notice->what == a1 && notice->detail == "ports..." && notice->kind == U'H');

    // --- the same configuration again: the server stays
    n.f.log.clear();
    co_await configure(n.f.h, n.cfg(p1));
    EXPECT_TRUE(n.f.log.contains("existing listener: " + a1));
    EXPECT_FALSE(n.f.log.contains("new_listener"));
    {
      auto listeners = co_await n.f.h.listeners->read();
      EXPECT_EQ(listeners->size(), 1u);
      if (!listeners->empty()) {
        EXPECT_EQ(listeners->begin()->second, first);
      }
    }
    (void)co_await n.notice_rx.recv();

    // --- a new port: started first, then the old one told to stop
    const uint16_t p2 = free_port();
    const std::string a2 = "127.0.0.1:" + std::to_string(p2);
    n.f.log.clear();
    co_await configure(n.f.h, n.cfg(p2));
    const auto lines = n.f.log.lines();
    const auto started = line_index(lines, "new_listener: " + a2);
    const auto closed = line_index(lines, "been closed listener on " + a1);
    EXPECT_LT(started, closed);
    EXPECT_LT(closed, lines.size());
    const auto on_p2 = co_await call_election(p2);
    EXPECT_TRUE(on_p2.has_value());
    // The old server goes down: bounded wait until it refuses.
    bool refused = false;
    for (int i = 0; i < 50 && !refused; ++i) {
      refused = !(co_await call_election(p1));
      if (!refused) co_await qz::test::sleep_for(20ms);
    }
    EXPECT_TRUE(refused) << "the old server still answers";
    // The server refuses calls before its stop, which runs off the
    // runtime, has ended and been logged: bounded wait for the line too.
    for (int i = 0; i < 100 && !n.f.log.contains("info [grpc:n1] Server OFF"); ++i)
      co_await qz::test::sleep_for(20ms);
    EXPECT_TRUE(n.f.log.contains("info [grpc:n1] Server OFF"));
    EXPECT_EQ((co_await n.f.h.node_state->read())->port, p2);
    (void)co_await n.notice_rx.recv();

    // --- port 0: nothing touched, the settings still become current
    n.f.log.clear();
    auto off = n.cfg(0);
    off.cfg_prefix = "zero";
    co_await configure(n.f.h, off);
    EXPECT_FALSE(n.f.log.contains("listener"));
    EXPECT_TRUE(n.f.log.contains("info [sm:zero] all proces up by (new) config"));
    EXPECT_EQ((co_await n.f.h.listeners->read())->size(), 1u);
    EXPECT_EQ((co_await n.f.h.cfg->read())->cfg_prefix, "zero");
    EXPECT_EQ((co_await n.f.h.node_state->read())->port, p2);

    co_await n.stop_all();
  });
}

TEST(ConfigureTest, TakenPortIsRetriedWithAPauseThenGivenUpWithItsReason) {
  asio::io_context io;
  asio::ip::tcp::acceptor taken(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  taken.listen();
  const uint16_t port = taken.local_endpoint().port();
  const std::string where = "127.0.0.1:" + std::to_string(port);

  test::run_async([&]() -> awaitable<void> {
    Node n;
    auto cfg = n.cfg(port);
    cfg.listen_budget = std::chrono::milliseconds(1000);  // pause: 100 ms (tcp_timeout_ms 5, at least 100)
    co_await configure(n.f.h, cfg);

    const auto lines = n.f.log.lines();
    auto count = [&](const std::string& part) {
      return std::count_if(lines.begin(), lines.end(),
                           [&](const std::string& l) { return l.find(part) != std::string::npos; });
    };
    // With a pause of 100 ms, a budget of one second holds at most 11
    // attempts; the attempts themselves take little, so at least 2.
    const auto attempts = count("staring a Server " + where);
    EXPECT_GE(attempts, 2);
    EXPECT_LE(attempts, 11);
    EXPECT_EQ(count("error [grpc:n1] Server startup [" + where + "] error: Unable to bind"), attempts);
    EXPECT_EQ(count("[TCP-L]isten address in use, trying until available:"), 1);
    EXPECT_EQ(count("reconnecting"), 0);  // one line every 5 s at most
    EXPECT_EQ(count("error [t-L]isten connecting " + where + " error: Unable to bind"), 1);
    EXPECT_EQ(count("- to IP addresses"), 1);
    EXPECT_TRUE((co_await n.f.h.listeners->read())->empty());
    auto node = co_await n.f.h.node_state->read();
    EXPECT_FALSE(node->bound_addr.has_value());
    EXPECT_TRUE(node->bind_error.starts_with("Unable to bind " + where)) << node->bind_error;
  });
}

TEST(ConfigureTest, NoRetryWithoutABudget) {
  asio::io_context io;
  asio::ip::tcp::acceptor taken(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  taken.listen();
  test::run_async([&]() -> awaitable<void> {
    Node n;
    auto cfg = n.cfg(taken.local_endpoint().port());
    cfg.listen_budget = std::chrono::milliseconds(0);
    co_await configure(n.f.h, cfg);
    EXPECT_FALSE(n.f.log.contains("trying until available"));
    EXPECT_TRUE(n.f.log.contains("[t-L]isten connecting"));
  });
}

TEST(ConfigListenerTest, AnswersSignalsAndEndsWithItsChannel) {
  test::run_async([&]() -> awaitable<void> {
    Node n;
    auto [config_tx, config_rx] = make_channel<ConfigMsg>(1);
    auto [bound_tx, bound_rx] = make_channel<ConfigApplied>(1);
    auto executor = co_await asio::this_coro::executor;
    spawn(executor, config_listener(n.f.h, std::move(config_rx), std::move(bound_tx)));

    for (const char* prefix : {"one", "two", "three"}) {
      auto [done_tx, done_rx] = reply_channel<std::monostate>();
      auto cfg = n.cfg(0);
      cfg.cfg_prefix = prefix;
      ConfigMsg msg{.cfg = std::move(cfg), .done = std::move(done_tx)};
      const auto sent = co_await config_tx.send(std::move(msg));
      EXPECT_TRUE(sent.has_value());
      const auto done = co_await done_rx.recv();
      EXPECT_TRUE(done.has_value()) << prefix;
      EXPECT_EQ((co_await n.f.h.cfg->read())->cfg_prefix, prefix);
      (void)co_await n.notice_rx.recv();
      if (std::string(prefix) == "one") {
        const auto applied = co_await bound_rx.recv();
        EXPECT_TRUE(applied.has_value());
        // A ping loop that reads no more: later notices are skipped, never waited on.
        auto gone = std::move(bound_rx);
      }
    }
    { auto closed = std::move(config_tx); }
    // The listener ends; its handle copy goes, and with it the notice sender.
    n.f.h.notice_tx = Sender<Notice>{};
    auto rest = co_await with_timeout(n.notice_rx.recv(), 2s);
    EXPECT_TRUE(rest && !*rest) << "the listener did not end";
  });
}

TEST(ConfigListenerTest, ClosingTheChannelClosesTheBoundChannel) {
  test::run_async([&]() -> awaitable<void> {
    SmFixture f;
    auto [config_tx, config_rx] = make_channel<ConfigMsg>(1);
    auto [bound_tx, bound_rx] = make_channel<ConfigApplied>(1);
    auto executor = co_await asio::this_coro::executor;
    spawn(executor, config_listener(f.h, std::move(config_rx), std::move(bound_tx)));
    { auto closed = std::move(config_tx); }
    auto got = co_await with_timeout(bound_rx.recv(), 2s);
    EXPECT_TRUE(got && !*got);
  });
}

// ---------------------------------------------------------------- with the start

// The start with the real configuration listener and ping task: the first
// configuration binds the peer server before the start returns, a later one
// is applied through the same port, and the close step stops the server.
// The ping task runs for the life of its runtime, so this test drives a
// runtime of its own and stops it at the end.
TEST(StartConfigAndPingTest, StartBindsLaterConfigurationsApplyCloseStops) {
  test::TempDir dir;
  test::LogCapture log;
  SmCfg cfg;
  cfg.uuid = node_id(1).fmt();
  cfg.cfg_prefix = "n1";
  cfg.fs_dir = dir.path().string();
  cfg.host = "127.0.0.1";
  cfg.port = free_port();
  cfg.def_sql_timeout_sec = 0;

  asio::io_context io(2);
  std::promise<void> finished;
  asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        auto calls = make_channel<CallKind>(100);
        SmParts parts;
        parts.config_and_ping = start_config_and_ping;
        SmStartArgs args{.cfg = cfg,
                         .nodes = {},
                         .db_cmd_tx = {},
                         .calls_rx = std::move(calls.receiver),
                         .shutdown_tx = {},
                         .log = log.logger(),
                         .services = {},
                         .parts = std::move(parts),
                         .ctx = make_node_context()};
        Result<SmStart> started = co_await start_state_machine(std::move(args));
        EXPECT_TRUE(started.has_value());
        if (!started) co_return;
        EXPECT_TRUE((co_await started->handle.node_state->read())->bound_addr.has_value());
        const auto answer = co_await call_election(cfg.port);
        EXPECT_TRUE(answer.has_value()) << "the peer server does not answer";

        auto next = cfg;
        next.cfg_prefix = "again";
        co_await started->config_tx(next);
        EXPECT_EQ((co_await started->handle.cfg->read())->cfg_prefix, "again");

        co_await close_state_machine(*started);
        bool refused = false;
        for (int i = 0; i < 50 && !refused; ++i) {
          refused = !(co_await call_election(cfg.port));
          if (!refused) co_await qz::test::sleep_for(20ms);
        }
        EXPECT_TRUE(refused) << "the peer server still answers after the close";
      },
      [&](std::exception_ptr e) {
        EXPECT_FALSE(e) << "the test task threw";
        finished.set_value();
      });
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });
  const bool done = finished.get_future().wait_for(20s) == std::future_status::ready;
  EXPECT_TRUE(done) << "the start did not finish";
  // The peer server stops off the runtime and reports to it when done (as
  // the server's main waits before it stops its runtime): stopping and
  // destroying the runtime first had that report post to a dead one.
  EXPECT_TRUE(wait_for_listener_shutdowns(5s));
  io.stop();
  for (auto& t : threads) t.join();
}

// ---------------------------------------------------------------- addresses

TEST(ResolveListenAddrsTest, Table) {
  struct Case {
    std::string host;
    bool ip_v6;
    std::vector<std::string> want;
    std::string want_line;  // empty: no log line
  };
  const Case cases[] = {
      {"localhost", false, {"127.0.0.1:7421"}, ""},
      {"127.0.0.1", false, {"127.0.0.1:7421"}, ""},
      {"::1", true, {"::1:7421"}, ""},
      {"::1", false, {}, ""},
      {"127.0.0.1", true, {}, ""},
      {"no-such-host.invalid", false, {}, "error configuring no-such-host.invalid : "},
  };
  for (const auto& c : cases) {
    test::run_async([&]() -> awaitable<void> {
      SmFixture f;
      NodeCtx ctx = derive_node_id(f.h, SmCfg{});
      ctx.host = c.host;
      ctx.ip_v6 = c.ip_v6;
      const auto got = co_await resolve_listen_addrs(ctx);
      std::vector<std::string> texts;
      for (const auto& a : got) texts.push_back(fmt_ip_port(a));
      EXPECT_EQ(texts, c.want) << c.host;
      if (c.want_line.empty()) {
        EXPECT_TRUE(f.log.lines().empty()) << c.host;
      } else {
        EXPECT_TRUE(f.log.contains(c.want_line)) << c.host;
      }
    });
  }
}

TEST(DeriveNodeIdTest, CarriesTheConfiguration) {
  SmFixture f;
  SmCfg c;
  c.uuid = "abc";
  c.host = "h";
  c.port = 9;
  c.tcp_timeout_ms = 250;
  c.ip_v6 = true;
  c.listen_budget = std::chrono::seconds(7);
  const NodeCtx n = derive_node_id(f.h, c);
  EXPECT_EQ(n.node_id, node_id_from_text("abc"));
  EXPECT_EQ(n.bind_budget, std::chrono::seconds(7));
  EXPECT_EQ(n.tcp_timeout_ms, 250u);
  EXPECT_EQ(n.host, "h");
  EXPECT_EQ(n.port, 9);
  EXPECT_TRUE(n.ip_v6);
}

// ---------------------------------------------------------------- the service

TEST(SmGrpcTest, RoutingAndLogWriters) {
  test::run_async([&]() -> awaitable<void> {
    SmFixture f;
    SmGrpc service(f.h);
    // The member methods reach their handlers: each refuses an empty
    // request with its own text.
    auto text_of = [](const auto& outcome) { return outcome ? std::string("answered") : outcome.error().text; };
    types::rpc::Request<types::CheckinInput> checkin{};
    EXPECT_EQ(text_of(co_await service.checkin(std::move(checkin))), "not a cluster leader");
    types::rpc::Request<types::ClusterInput> modify{};
    EXPECT_EQ(text_of(co_await service.modify(std::move(modify))), "invalid request - no api version");
    types::rpc::Request<types::ClusterComplete> complete{};
    EXPECT_EQ(text_of(co_await service.complete(std::move(complete))), "invalid commit request");
    types::rpc::Request<types::WalDataResponse> apply{};
    EXPECT_EQ(text_of(co_await service.apply(std::move(apply))), "invalid WalDataResponse");
    types::rpc::Request<types::WalDataRequest> whole{};
    const auto no_whole = co_await service.whole(std::move(whole));
    EXPECT_TRUE(!no_whole && no_whole.error().code == 12 && no_whole.error().text.empty());
    types::rpc::Request<types::PingEventRequest> ping{};
    const auto bad_ping = co_await service.ping(std::move(ping));
    EXPECT_TRUE(!bad_ping && bad_ping.error().text == "invalid PingEventRequest");
  });
  SmFixture f;
  const SmGrpc service(f.h);
  using M = types::GrpcMethod;
  for (M m : {M::checkin, M::modify, M::complete, M::apply, M::election, M::confirm})
    EXPECT_TRUE(service.must_finish(m));
  for (M m : {M::data, M::whole, M::ping, M::history, M::db, M::checkout})
    EXPECT_FALSE(service.must_finish(m));
}

}  // namespace
}  // namespace qz::rmc
