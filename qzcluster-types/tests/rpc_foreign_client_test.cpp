// Foreign clients call our servers: python3-grpcio, and raw HTTP/2 requests
// (python3-h2) for framing no gRPC client sends and for the exact headers and
// trailers. The scripts check the answers and report every mismatch.

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <cstdio>
#include <memory>
#include <string>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "gen/db_service.hpp"
#include "gen/rg.hpp"
#include "rpc/client.hpp"
#include "rpc/server.hpp"
#include "support/fakes.hpp"
#include "support/runtime.hpp"

namespace asio = boost::asio;
using namespace qz::types::rpc;

namespace {

struct ScriptResult {
  // -1 stands for a script that did not exit by itself, for example one killed by a signal.
  int exit_code;
  std::string output;
};

// Runs one of the python scripts (grpcio client, or raw HTTP/2 probe) and
// collects its report.
ScriptResult run_script(const std::string& mode, const std::string& target,
                        const char* script = QZ_FOREIGN_CLIENT_SCRIPT) {
  // The command goes through a shell without quoting, so script, mode and target must hold no
  // spaces or shell characters. timeout stops a hung script after 60 seconds and then exits
  // non-zero, which fails the test. Stderr is merged so that Python tracebacks reach the failure
  // message.
  std::string cmd = std::string("timeout 60 /usr/bin/python3 ") + script + " " + mode + " " + target + " 2>&1";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(cmd.c_str(), "r"), ::pclose);
  ScriptResult r{-1, ""};
  std::array<char, 4096> buf{};
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), pipe.get())) > 0) r.output.append(buf.data(), n);
  // pclose waits for the child and returns its status. release() hands the stream over so the
  // smart pointer does not close it a second time; its own pclose is there for an exception during
  // reading.
  int status = ::pclose(pipe.release());
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

}  // namespace

TEST(RpcForeignClient, TransportAnswersAsGrpcClientsExpect) {
  qz::test::Runtime rt;
  // echo returns its request message unchanged, while hold keeps its call open for up to 30
  // seconds, long enough for a client to act on an unfinished call.
  std::vector<Route> routes = {
      {"/t.S/echo", [](RawRequest r) -> asio::awaitable<Outcome<std::string>> { co_return r.message; }},
      {"/t.S/hold",
       [](RawRequest) -> asio::awaitable<Outcome<std::string>> {
         asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::seconds(30));
         co_await t.async_wait(asio::use_awaitable);
         co_return "";
       }},
  };
  // Port 0 lets the system choose a free port, which is read back with port() so that parallel
  // test runs do not collide.
  auto server = GenericServer::start(rt.executor(), {.address = "127.0.0.1:0", .max_concurrent_streams = 16}, routes);
  ASSERT_TRUE(server.has_value()) << server.error().text;
  // This blocks the test thread until the script ends, so the server has to make progress on the
  // runtime's executor in the meantime.
  auto r = run_script("raw", "127.0.0.1:" + std::to_string((*server)->port()));
  EXPECT_EQ(r.exit_code, 0) << r.output;
}

TEST(RpcForeignClient, CallsThePeerService) {
  qz::test::Runtime rt;
  auto fake = std::make_shared<qz::test::FakePeer>();
  fake->failures["ping"] = {3, "no peer", {}};
  // gRPC sends the status text in a header, where non-ASCII bytes are percent-encoded. The
  // Cyrillic word therefore exercises that escaping.
  fake->failures["election"] = {9, "already voted: Стоп", {}};
  fake->holding.insert("history");
  auto server = qz::types::GrpcServer(fake).serve(rt.executor(), "127.0.0.1:0");
  ASSERT_TRUE(server.has_value()) << server.error().text;
  std::string target = "127.0.0.1:" + std::to_string((*server)->port());
  auto r = run_script("peer", target);
  EXPECT_EQ(r.exit_code, 0) << r.output;
  auto h2 = run_script("peer", target, QZ_H2_PROBE_SCRIPT);
  EXPECT_EQ(h2.exit_code, 0) << h2.output;
  // The server may notice a cancelled call after the script has exited, so the count is polled. It
  // must be exactly 1 over both script runs.
  EXPECT_TRUE(qz::test::eventually([&] { return fake->cancelled == 1; }));
  // Set before the server and the runtime are destroyed at the end of the test, so held calls do
  // not outlast it.
  fake->release = true;
}

TEST(RpcForeignClient, CallsTheLocalService) {
  qz::test::Runtime rt;
  // The process id in the name keeps test processes running at the same time from sharing a socket
  // path.
  auto dir = std::filesystem::temp_directory_path() / ("qz-foreign-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto fake = std::make_shared<qz::test::FakeLocal>();
  fake->failures["modify"] = {10, "Your changes conflict with schema.", {}};
  fake->holding.insert("merge");
  std::string address = "unix:" + (dir / ".s.QZ.5432").string();
  {
    // The inner block ends the server's lifetime before the directory holding its socket is
    // removed.
    auto server = qz::types::LocalGrpcServer(fake).serve(rt.executor(), address);
    ASSERT_TRUE(server.has_value()) << server.error().text;
    auto r = run_script("local", address);
    EXPECT_EQ(r.exit_code, 0) << r.output;
    auto h2 = run_script("local", address, QZ_H2_PROBE_SCRIPT);
    EXPECT_EQ(h2.exit_code, 0) << h2.output;
    EXPECT_TRUE(qz::test::eventually([&] { return fake->cancelled == 1; }));
    fake->release = true;
  }
  std::filesystem::remove_all(dir);
}

namespace {

// The misbehaving peer script as a child process, killed at the end.
class MisbehavingPeer {
 public:
  // Starts the script with its standard output on a pipe and blocks until it has printed its port
  // on the first line. A constructed object therefore already knows where to connect.
  MisbehavingPeer() {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    // posix_spawn does not search PATH, hence the absolute interpreter path. The list must end
    // with a null pointer.
    const char* argv[] = {"/usr/bin/python3", QZ_H2_PEER_SCRIPT, nullptr};
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, const_cast<char**>(argv), environ) != 0)
      throw std::runtime_error("spawn");
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    // The parent's write end is closed by now, so a script that dies early gives end of file
    // instead of a read that never returns. The line is then empty and std::stoi throws.
    std::string line;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(fds[0]);
    port_ = std::stoi(line);
  }
  ~MisbehavingPeer() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace

TEST(RpcForeignPeer, ClientTakesEveryKindOfAnswer) {
  using namespace qz::types;
  // Declared first, so it is destroyed last: the client and the runtime are gone before the script
  // is killed.
  MisbehavingPeer peer;
  qz::test::Runtime rt;
  auto connected = rt.run(GrpcClient::connect("127.0.0.1:" + std::to_string(peer.port()), std::chrono::milliseconds(2000)));
  ASSERT_TRUE(connected.has_value()) << connected.error().text;
  GrpcClient& client = *connected;
  // A limit on each call turns an answer that never completes into a failed comparison instead of
  // a hung test.
  rpc::CallOptions opts{.timeout = std::chrono::milliseconds(3000)};
  // Gives success and failure one comparable shape, with code 0 for success. It drops the
  // metadata, so these comparisons cover code and text alone.
  auto status_of = [](const auto& outcome) {
    return outcome ? rpc::Status{0, "", {}} : rpc::Status{outcome.error().code, outcome.error().text, {}};
  };

  EXPECT_EQ(status_of(rt.run(client.ping(PingEventRequest{}, opts))), (rpc::Status{3, "no peer", {}}));
  // Code 13 is gRPC's INTERNAL: a unary call that ends without a message is an error for the
  // caller.
  EXPECT_EQ(status_of(rt.run(client.election(ElectionEventRequest{}, opts))),
            (rpc::Status{13, "Missing response message.", {}}));
  EXPECT_EQ(status_of(rt.run(client.confirm(CompleteEventRequest{}, opts))), (rpc::Status{10, "conflict", {}}));
  auto history = rt.run(client.history(HistoryEventRequest{}, opts));
  ASSERT_TRUE(history.has_value()) << history.error().text;
  ASSERT_EQ(history->terms.size(), 1u);
  EXPECT_EQ(history->terms[0].term, 4u);

  // Without a grpc-status the client falls back to the HTTP status, and gRPC maps 404 to 12,
  // UNIMPLEMENTED.
  EXPECT_EQ(status_of(rt.run(client.checkin(CheckinInput{}, opts))),
            (rpc::Status{12, "grpc-status header missing, mapped from HTTP status code 404", {}}));
  EXPECT_EQ(status_of(rt.run(client.modify(ClusterInput{}, opts))),
            (rpc::Status{13, "protocol error: received message with compressed-flag but no grpc-encoding was specified", {}}));
  auto complete = rt.run(client.complete(ClusterComplete{}, opts));
  ASSERT_FALSE(complete.has_value());
  // Compared whole, not through status_of, because the metadata matters here: it must name the
  // encodings the client accepts.
  EXPECT_EQ(complete.error(), (rpc::Status{12, "Content is compressed with `gzip` which isn't supported",
                                           {{"grpc-accept-encoding", "identity"}}}));
  // gRPC core drops a message with flag byte 2 or cut off by the end of the
  // body: the code is the protocol's, the text says no message arrived.
  EXPECT_EQ(status_of(rt.run(client.apply(WalDataResponse{}, opts))), (rpc::Status{13, "Missing response message.", {}}));
  EXPECT_EQ(status_of(rt.run(client.checkout(CheckoutInput{}, opts))), (rpc::Status{13, "Missing response message.", {}}));

  auto start = std::chrono::steady_clock::now();
  // Uses its own 300 ms limit in place of opts, so the client's timer ends the call. The expected
  // code is 1, CANCELLED, and not DEADLINE_EXCEEDED.
  auto data = status_of(rt.run(client.data(WalDataRequest{}, {.timeout = std::chrono::milliseconds(300)})));
  EXPECT_EQ(data, (rpc::Status{1, "Timeout expired", {}}));
  // The bound is loose for slow machines, yet still shows that the call did not wait on the peer.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}
