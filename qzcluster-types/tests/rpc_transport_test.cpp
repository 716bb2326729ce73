// The raw transport: a generic server with routes answering raw bytes, called
// by the generic client channel over loopback TCP and a Unix socket.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>

#include "rpc/client.hpp"
#include "rpc/server.hpp"
#include "support/runtime.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace qz::types::rpc;
using qz::test::eventually;
using qz::test::Runtime;

namespace {

// The timer runs on the awaiting coroutine's own executor. Cancelling that coroutine makes the
// wait throw boost::system::system_error, which is how the hold route notices that its call was
// given up.
asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Records what reached the handlers.
struct Probe {
  // The counters are atomic because handlers change them on the runtime's threads while the test's
  // thread polls them.
  std::atomic<int> calls{0};
  std::atomic<int> running{0};
  // Nothing sets this back to false, so a hold call that starts after the release returns without
  // waiting.
  std::atomic<bool> release{false};
  std::atomic<int> cancelled{0};
  std::atomic<int> finished{0};
  std::string last_message;  // written by the echo route only
  std::mutex mu;
};

// Each handler shares ownership of the probe through its capture. A coroutine lambda reads
// captures from the closure object, not from its own frame, so a route's closure must outlive the
// calls running in it.
std::vector<Route> routes(std::shared_ptr<Probe> p) {
  return {
      {"/t.S/echo",
       [p](RawRequest r) -> asio::awaitable<Outcome<std::string>> {
         p->calls++;
         {
           std::lock_guard l(p->mu);
           p->last_message = r.message;
         }
         co_return r.message;
       }},
      {"/t.S/fail",
       [p](RawRequest r) -> asio::awaitable<Outcome<std::string>> {
         p->calls++;
         // The first two characters of the message are the status code and the rest is the text:
         // "03no peer" gives code 3 and "no peer". The details need the explicit length 4, since
         // their zero byte would end a plain C string early.
         co_return std::unexpected(Status{.code = std::stoi(r.message.substr(0, 2)),
                                          .text = r.message.substr(2),
                                          .metadata = {{"x-detail", "v"}},
                                          .details = std::string("\x08\x03\x00\xff", 4)});
       }},
      {"/t.S/throw",
       [p](RawRequest) -> asio::awaitable<Outcome<std::string>> {
         p->calls++;
         // The co_return after the throw makes this lambda a coroutine. Without it the exception
         // would leave the plain call itself, before there was an awaitable to run.
         throw std::runtime_error("fault in body");
         co_return "";
       }},
      // Holds until released; counts cancellations.
      {"/t.S/hold",
       [p](RawRequest) -> asio::awaitable<Outcome<std::string>> {
         p->calls++;
         p->running++;
         // Lowers `running` on each way out: a normal return, an exception, or the destruction of
         // the suspended frame.
         struct Leave {
           Probe* p;
           ~Leave() { p->running--; }
         } leave{p.get()};
         try {
           while (!p->release) co_await sleep_for(5ms);
         } catch (const boost::system::system_error&) {
           // Counted and thrown on, so a cancelled call never reaches the `finished` count below.
           p->cancelled++;
           throw;
         }
         p->finished++;
         co_return "released";
       }},
      // Answers the milliseconds left until the caller's deadline, or "none".
      {"/t.S/deadline",
       [](RawRequest r) -> asio::awaitable<Outcome<std::string>> {
         if (!r.deadline) co_return "none";
         auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*r.deadline - std::chrono::system_clock::now());
         co_return std::to_string(left.count());
       }},
      {"/t.S/slow_write",
       [p](RawRequest) -> asio::awaitable<Outcome<std::string>> {
         p->calls++;
         // Cancellation would make this sleep throw and skip the count below, so `finished` rises
         // only if the handler is left to run to its end.
         co_await sleep_for(400ms);
         p->finished++;
         co_return "written";
       },
       true},
  };
}

// A server and a channel connected to it, both on one runtime. `rt` is declared first so that it
// is destroyed last, after the server and the channel that use its threads.
struct Served {
  Runtime rt;
  std::shared_ptr<Probe> probe = std::make_shared<Probe>();
  std::unique_ptr<GenericServer> server;
  std::shared_ptr<GenericChannel> channel;

  // Port 0 lets the system pick a free port, so tests do not collide. The limit of 16 streams is
  // what the seventeen-call test counts on.
  explicit Served(ServerOptions opts = {.address = "127.0.0.1:0", .max_concurrent_streams = 16}) {
    auto s = GenericServer::start(rt.executor(), opts, routes(probe));
    // Thrown because gtest's ASSERT macros cannot be used in a constructor; gtest reports the
    // exception as a failure of the test.
    if (!s) throw std::runtime_error(s.error().text);
    server = std::move(*s);
    // A Unix address is dialled as given. A TCP one has to be rebuilt, since the real port is
    // known only once the server has bound it.
    std::string addr = opts.address.starts_with("unix:") ? opts.address
                                                         : "127.0.0.1:" + std::to_string(server->port());
    auto c = rt.run(GenericChannel::connect({.address = addr, .connect_timeout = 2000ms}));
    if (!c) throw std::runtime_error(c.error().text);
    channel = *c;
  }
  ~Served() {
    // Released first, so that handlers still polling in the hold route can end; then the client
    // side goes, then the server. Tests may already have reset the server, as resetting an empty
    // pointer does nothing.
    probe->release = true;
    channel.reset();
    server.reset();
  }
  // Blocks the test's thread until the answer comes, and throws after the 20 seconds that
  // Runtime::run allows. With no `t` the call carries no deadline.
  Outcome<std::string> call(std::string path, std::string body, std::optional<std::chrono::milliseconds> t = {}) {
    return rt.run(channel->call(std::move(path), std::move(body), {.timeout = t}));
  }
};

// A port on which nothing listens.
int free_port() {
  // Binding to port 0 makes the system choose a port, getsockname reads it back, and closing gives
  // it up. The socket never listens, so a connect to that port is refused.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
  socklen_t len = sizeof(sa);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
}

}  // namespace

TEST(RpcTransport, RoutesByExactPathWithoutQuery) {
  Served s;
  struct Case {
    std::string path;
    bool routed;
  } cases[] = {
      {"/t.S/echo", true},     {"/t.S/echo?trace=1", true}, {"/t.S/Echo", false},
      {"/t.S/echo/", false},   {"/t.S/echoo", false},       {"/t.S/", false},
      {"/other.S/echo", false},
  };
  for (const auto& c : cases) {
    // Compared with the count after the call, this shows whether a handler ran, not just what the
    // caller was told.
    int before = s.probe->calls;
    auto r = s.call(c.path, "abc");
    if (c.routed) {
      ASSERT_TRUE(r.has_value()) << c.path << ": " << r.error().text;
      EXPECT_EQ(*r, "abc");
      EXPECT_EQ(s.probe->calls, before + 1) << c.path;
    } else {
      ASSERT_FALSE(r.has_value()) << c.path;
      // 12 is gRPC's UNIMPLEMENTED. Only the query is cut off before matching; a change of case, a
      // trailing slash or a longer name finds no route.
      EXPECT_EQ(r.error().code, 12) << c.path;
      EXPECT_EQ(r.error().text, "") << c.path;
      EXPECT_EQ(s.probe->calls, before) << c.path;
    }
  }
}

TEST(RpcTransport, StatusCodeTextAndMetadataArriveUnchanged) {
  Served s;
  // gRPC percent-encodes status texts on the wire, so the non-ASCII letters, the percent sign, the
  // quotes and the newline must all survive encoding and decoding.
  for (std::string text : {"no peer", "Your changes conflict with schema.", "ошибка: 100% \"x\"\n", ""}) {
    auto r = s.call("/t.S/fail", "03" + text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, 3);
    EXPECT_EQ(r.error().text, text);
    // Comparing the whole metadata also shows that the transport adds no entries of its own.
    EXPECT_EQ(r.error().metadata, (Metadata{{"x-detail", "v"}}));
    EXPECT_EQ(r.error().details, std::string("\x08\x03\x00\xff", 4));
  }
  auto r = s.call("/t.S/fail", "10HistoryLoadError");
  EXPECT_EQ(r.error().code, 10);
  EXPECT_EQ(r.error().text, "HistoryLoadError");
  // A peer's status 4 is the peer's, not this call's deadline; so is a text
  // that merely begins like gRPC's words for a missing grpc-status.
  for (std::string text : {"Deadline Exceeded", "peer gave up"}) {
    // The 5 second limit is far off, so the 4 can only be the peer's. This call's own expiry is
    // reported as code 1 instead.
    auto four = s.call("/t.S/fail", "04" + text, 5000ms);
    ASSERT_FALSE(four.has_value());
    EXPECT_EQ(four.error().code, 4);
    EXPECT_EQ(four.error().text, text);
  }
  auto http_like = s.call("/t.S/fail", "14Received http2 header with status: 503 from the proxy");
  EXPECT_EQ(http_like.error().text, "Received http2 header with status: 503 from the proxy");
}

TEST(RpcTransport, RequestOverTheMessageLimitIsRefusedBeforeSending) {
  Served s;
  auto r = s.call("/t.S/echo", std::string(kMaxMessageBytes + 1, 'x'));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, 8);
  EXPECT_EQ(r.error().text, request_too_large_text(kMaxMessageBytes + 1));
  // The echo route counts each call, so zero proves that the refusal came from the client's side.
  EXPECT_EQ(s.probe->calls, 0);
  auto fits = s.call("/t.S/echo", std::string(kMaxMessageBytes - 64, 'x'));
  ASSERT_TRUE(fits.has_value()) << fits.error().text;
  EXPECT_EQ(fits->size(), static_cast<size_t>(kMaxMessageBytes - 64));
}

TEST(RpcTransport, EmptyMessageAndLargeMessagesPassBothWays) {
  Served s;
  auto empty = s.call("/t.S/echo", "");
  ASSERT_TRUE(empty.has_value()) << empty.error().text;
  EXPECT_EQ(*empty, "");

  // 10485767 bytes, no round number. The fill repeats every 251 bytes, a prime, so a lost or
  // swapped block of a power-of-two size would change the content.
  std::string big(10 * 1024 * 1024 + 7, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 % 251);
  auto r = s.call("/t.S/echo", big);
  ASSERT_TRUE(r.has_value()) << r.error().text;
  // Compared inside EXPECT_TRUE so that a failure does not print ten megabytes.
  EXPECT_TRUE(*r == big);
}

TEST(RpcTransport, FaultInHandlerIsAnsweredAndOtherCallsGoOn) {
  Served s;
  auto r = s.call("/t.S/throw", "x");
  ASSERT_FALSE(r.has_value());
  // An exception leaving the handler becomes code 2, gRPC's UNKNOWN, with its what() as the text.
  EXPECT_EQ(r.error().code, 2);
  EXPECT_EQ(r.error().text, "fault in body");
  EXPECT_TRUE(s.call("/t.S/echo", "y").has_value());
}

TEST(RpcTransport, DeadlineCancelsTheHandlerAndAnswersTimeout) {
  Served s;
  auto start = std::chrono::steady_clock::now();
  auto r = s.call("/t.S/hold", "x", 200ms);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, 1);
  EXPECT_EQ(r.error().text, "Timeout expired");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // The caller gets its answer without waiting for the handler, so the cancellation is polled for.
  // `running` back at 0 shows that the handler's frame was left.
  EXPECT_TRUE(eventually([&] { return s.probe->cancelled == 1 && s.probe->running == 0; }));
  EXPECT_EQ(s.probe->finished, 0);
}

TEST(RpcTransport, HandlerSeesTheCallersDeadline) {
  Served s;
  EXPECT_EQ(s.call("/t.S/deadline", "x"), "none");
  auto left = s.call("/t.S/deadline", "x", 5000ms);
  ASSERT_TRUE(left.has_value());
  // gRPC writes "grpc-timeout" rounded up to three significant digits.
  EXPECT_GT(std::stoi(*left), 3000);
  // The lower bound allows almost two seconds of delay on a slow machine; the upper one leaves
  // room for the rounding.
  EXPECT_LE(std::stoi(*left), 5100);

  // A caller's time-out of 0 is a one-second deadline, not one that has
  // already passed.
  auto zero = s.rt.run(s.channel->call("/t.S/deadline", "x", CallOptions::within(std::chrono::milliseconds(0))));
  ASSERT_TRUE(zero.has_value()) << zero.error().text;
  // A deadline of 0 would leave nothing here; one second leaves just under 1000, with slack on
  // both sides.
  EXPECT_GT(std::stoi(*zero), 500);
  EXPECT_LE(std::stoi(*zero), 1100);
}

TEST(RpcTransport, ShutdownCancelsCallsInFlight) {
  Served s;
  // Spawned rather than run, because the call has no deadline and would block this thread until
  // the shutdown ends it.
  auto call = s.rt.spawn(s.channel->call("/t.S/hold", "x", {}));
  ASSERT_TRUE(eventually([&] { return s.probe->running == 1; }));
  auto stopped = std::async(std::launch::async, [&] { s.server->shutdown(); });
  ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
  auto r = Runtime::wait(std::move(call));
  EXPECT_FALSE(r.has_value());
  EXPECT_TRUE(eventually([&] { return s.probe->cancelled == 1; }));
  EXPECT_EQ(s.probe->finished, 0);
}

// Requests keep arriving while the server shuts down: one accepted just
// before the shutdown may still wait on the server's queue when gRPC's
// shutdown returns, and must not find that queue shut down under it (gRPC
// aborts the process, or the call touches freed memory). Many rounds, since
// each hits that moment by chance.
TEST(RpcTransport, ShutdownWhileRequestsKeepArrivingEndsCleanly) {
  for (int round = 0; round < 40; ++round) {
    Served s;
    std::atomic<bool> stop{false};
    std::vector<std::future<void>> callers;
    // More callers than the 16 streams of the connection, so calls are waiting for a place all the
    // time.
    for (int i = 0; i < 24; ++i) {
      callers.push_back(s.rt.spawn([&]() -> asio::awaitable<void> {
        while (!stop) {
          // A refused call returns without suspending: pause, or the loop
          // would hold its runtime thread for good.
          if (!co_await s.channel->call("/t.S/echo", "x", {.timeout = 2000ms})) co_await sleep_for(1ms);
        }
      }()));
    }
    // Shuts down only once traffic is really flowing.
    ASSERT_TRUE(eventually([&] { return s.probe->calls > 50; }));
    auto stopped = std::async(std::launch::async, [&] { s.server->shutdown(); });
    if (stopped.wait_for(10s) != std::future_status::ready) {
      // Nothing can be cleaned up under a shutdown that hangs: end here.
      std::fprintf(stderr, "round %d: the shutdown did not end within 10 s\n", round);
      // A future from std::async joins its thread when destroyed, so returning from the test would
      // hang as well. _Exit ends the process without running destructors.
      std::_Exit(1);
    }
    // Set only after the shutdown has ended, so that requests keep coming during all of it.
    stop = true;
    for (auto& c : callers) ASSERT_EQ(c.wait_for(10s), std::future_status::ready) << "round " << round;
  }
}

TEST(RpcTransport, MustFinishHandlerRunsToItsEndAfterTheDeadline) {
  Served s;
  auto r = s.call("/t.S/slow_write", "x", 100ms);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, 1);
  // The caller is answered after about 100 ms while the handler sleeps for 400, so it cannot have
  // finished yet.
  EXPECT_EQ(s.probe->finished, 0);
  EXPECT_TRUE(eventually([&] { return s.probe->finished == 1; }));
}

TEST(RpcTransport, CallerCancellingAbandonsTheCallAndCancelsTheHandler) {
  Served s;
  using namespace asio::experimental::awaitable_operators;
  // The lambda is a named variable, so its captures live until run() below has returned.
  auto task = [&]() -> asio::awaitable<int> {
    // The first side to finish wins and the other is cancelled. Index 1 is the sleep; the call has
    // no deadline, so only this cancellation can end its handler.
    auto r = co_await (s.channel->call("/t.S/hold", "x") || sleep_for(200ms));
    co_return static_cast<int>(r.index());
  };
  EXPECT_EQ(s.rt.run(task()), 1);
  EXPECT_TRUE(eventually([&] { return s.probe->cancelled == 1; }));
}

TEST(RpcTransport, SixteenCallsRunOnOneConnectionAndTheSeventeenthWaits) {
  Served s;
  std::vector<std::future<Outcome<std::string>>> calls;
  for (int i = 0; i < 17; ++i) calls.push_back(s.rt.spawn(s.channel->call("/t.S/hold", "x", {})));
  ASSERT_TRUE(eventually([&] { return s.probe->running == 16; }));
  // Gives the seventeenth call time to reach a handler if the limit did not hold. `calls` staying
  // at 16 shows that it was not even started.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(s.probe->running, 16);
  EXPECT_EQ(s.probe->calls, 16);
  s.probe->release = true;
  for (auto& f : calls) {
    auto r = Runtime::wait(std::move(f));
    ASSERT_TRUE(r.has_value()) << r.error().text;
    EXPECT_EQ(*r, "released");
  }
  // The release frees streams, and the waiting call then runs and returns at once.
  EXPECT_EQ(s.probe->calls, 17);
}

TEST(RpcTransport, UnixSocketServerHasNoStreamLimit) {
  // The process id keeps test processes running at the same time out of each other's directory.
  auto dir = std::filesystem::temp_directory_path() / ("qz-rpc-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    // Lives in an inner block, so the server is gone before the directory holding its socket is
    // removed.
    Served s({.address = "unix:" + (dir / ".s.QZ.5432").string(), .max_concurrent_streams = std::nullopt});
    EXPECT_EQ(s.server->port(), 0);
    std::vector<std::future<Outcome<std::string>>> calls;
    for (int i = 0; i < 20; ++i) calls.push_back(s.rt.spawn(s.channel->call("/t.S/hold", "x", {})));
    EXPECT_TRUE(eventually([&] { return s.probe->running == 20; }));
    s.probe->release = true;
    for (auto& f : calls) EXPECT_TRUE(Runtime::wait(std::move(f)).has_value());
  }
  std::filesystem::remove_all(dir);
}

TEST(RpcTransport, BindFailuresSayWhy) {
  Runtime rt;
  // Must stay alive through the second start, since it is what keeps the port taken.
  auto first = GenericServer::start(rt.executor(), {.address = "127.0.0.1:0", .max_concurrent_streams = {}}, {});
  ASSERT_TRUE(first.has_value()) << first.error().text;
  std::string taken = "127.0.0.1:" + std::to_string((*first)->port());
  auto second = GenericServer::start(rt.executor(), {.address = taken, .max_concurrent_streams = {}}, {});
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().text, "Unable to bind " + taken + ": Address already in use");

  auto nodir = GenericServer::start(rt.executor(), {.address = "unix:/nonexistent-qz-dir/.s.QZ.1", .max_concurrent_streams = {}}, {});
  ASSERT_FALSE(nodir.has_value());
  EXPECT_EQ(nodir.error().text, "Unable to bind unix:/nonexistent-qz-dir/.s.QZ.1: No such file or directory");
}

TEST(RpcTransport, ConnectFailuresGiveUnavailable) {
  Runtime rt;
  std::string refused = "127.0.0.1:" + std::to_string(free_port());
  // The scheme is accepted but dropped: the error text names only the host and port.
  auto r = rt.run(GenericChannel::connect({.address = "http://" + refused, .connect_timeout = 2000ms}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, 14);
  EXPECT_EQ(r.error().text, "failed to connect to " + refused + ": Connection refused");

  // A listener that takes the TCP connection but never speaks HTTP/2.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  // The system completes TCP connections for a listening socket without accept being called, so
  // the connect succeeds and only the time-out can end the wait.
  ASSERT_EQ(::listen(fd, 16), 0);
  socklen_t len = sizeof(sa);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  std::string silent = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  auto start = std::chrono::steady_clock::now();
  auto t = rt.run(GenericChannel::connect({.address = silent, .connect_timeout = 300ms}));
  ::close(fd);
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().code, 14);
  EXPECT_EQ(t.error().text, "failed to connect to " + silent + ": timed out after 300 ms");
  // 290 rather than 300 leaves slack for timer rounding.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 290ms);
}

TEST(RpcTransport, AnswersLeaveTheCallersRuntimeAlone) {
  // Callers tear their runtime down as soon as a connect or a call is
  // answered (the extension stand-in does): nothing of the connect or the
  // call may touch that runtime afterwards.
  for (int i = 0; i < 300; ++i) {
    // A fresh runtime with one thread, destroyed at the end of the round, right after the answer.
    // A late touch shows only by chance, hence 300 rounds.
    Runtime rt(1);
    auto r = rt.run(GenericChannel::connect({.address = "unix:/nonexistent-qz-dir/.s.QZ.1", .connect_timeout = 500ms}));
    ASSERT_FALSE(r.has_value());
  }
  Served s;
  std::string addr = "127.0.0.1:" + std::to_string(s.server->port());
  for (int i = 0; i < 300; ++i) {
    // The server runs on the runtime inside `s`, so only the client's side is torn down here. The
    // channel in `c` is destroyed before `rt`, being declared after it.
    Runtime rt(1);
    auto c = rt.run(GenericChannel::connect({.address = addr, .connect_timeout = 2000ms}));
    ASSERT_TRUE(c.has_value()) << c.error().text;
    auto r = rt.run((*c)->call("/t.S/echo", "x"));
    ASSERT_TRUE(r.has_value()) << r.error().text;
  }
}

TEST(RpcTransport, ReadinessCheckFailsOnceTheConnectionHasFailed) {
  Served s;
  // Only the server goes; the channel stays and keeps trying a port that no longer answers.
  s.server.reset();
  // The first calls after the peer went away fail in transport; once the
  // channel has seen a failed reconnect, the readiness check refuses calls.
  bool not_ready = eventually([&] {
    auto r = s.call("/t.S/echo", "x", 500ms);
    EXPECT_FALSE(r.has_value());
    // Code 2 with this prefix is the readiness check's refusal and ends the polling. Until then
    // each failure must be 14, gRPC's UNAVAILABLE.
    if (r.error().code == 2) {
      EXPECT_TRUE(r.error().text.starts_with("Service was not ready: ")) << r.error().text;
      return true;
    }
    EXPECT_EQ(r.error().code, 14) << r.error().text;
    return false;
  });
  EXPECT_TRUE(not_ready);
}
