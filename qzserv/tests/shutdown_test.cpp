// The wait for a stop reason and the close, in-process: signals are raised at
// this test process, which the waiter has made catch them.

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include <spdlog/sinks/ostream_sink.h>

#include "shutdown.hpp"
#include "support/runtime.hpp"

namespace qz::serv {
namespace {

using namespace std::chrono_literals;

// Both halves of each channel live here, so a channel stays open until a test moves its sender
// out. A dropped sender counts as a stop reason, so a case must keep the senders it does not mean
// to end.
struct Ends {
  UnboundedChannel<std::monostate> usd = make_unbounded_channel<std::monostate>();
  UnboundedChannel<rmc::ClusterShutdown> cluster = make_unbounded_channel<rmc::ClusterShutdown>();
};

// Drives the wait to its end on the shared test runtime and returns the reason text.
std::string wait_with(StopWaiter& waiter, Ends& ends) {
  return test::run(waiter.wait(ends.usd.receiver, ends.cluster.receiver), 30s);
}

TEST(StopReason, EachSignalNamesItsBranch) {
  const std::pair<int, const char*> cases[] = {{SIGINT, "interrupt"}, {SIGTERM, "terminate"}, {SIGHUP, "hangup"}};
  for (auto [sig, reason] : cases) {
    Ends ends;
    // The waiter must exist before the signal is raised: until it catches SIGINT, SIGTERM and
    // SIGHUP, their default action would end this test process. The signal comes before wait() is
    // called, so the waiter must also keep it.
    StopWaiter waiter(test::runtime().get_executor());
    ASSERT_EQ(::kill(::getpid(), sig), 0);
    EXPECT_EQ(wait_with(waiter, ends), reason);
  }
}

TEST(StopReason, ChannelEndsNameTheirBranch) {
  {
    Ends ends;
    StopWaiter waiter(test::runtime().get_executor());
    { auto gone = std::move(ends.usd.sender); }  // the local service ended
    EXPECT_EQ(wait_with(waiter, ends), "unix_socket_shutdown");
  }
  {
    Ends ends;
    StopWaiter waiter(test::runtime().get_executor());
    // A message and, in the next block, a dropped sender give the same reason.
    ASSERT_TRUE(ends.cluster.sender.send(rmc::ClusterShutdown{}));
    EXPECT_EQ(wait_with(waiter, ends), "cluster_shutdown");
  }
  {
    Ends ends;
    StopWaiter waiter(test::runtime().get_executor());
    { auto gone = std::move(ends.cluster.sender); }
    EXPECT_EQ(wait_with(waiter, ends), "cluster_shutdown");
  }
}

// A server that does not own the socket keeps the local service's sender:
// only a signal or the state machine ends its wait.
TEST(StopReason, HeldSendersLeaveOnlySignals) {
  Ends ends;
  StopWaiter waiter(test::runtime().get_executor());
  auto pending = test::runtime().get_executor();
  // The wait runs on the runtime while this thread holds the future, so the signal can be raised
  // in the middle of it.
  auto reason = boost::asio::co_spawn(pending, waiter.wait(ends.usd.receiver, ends.cluster.receiver),
                                      boost::asio::use_future);
  // The timeout is the expected result: open, idle channels must not end the wait.
  EXPECT_EQ(reason.wait_for(200ms), std::future_status::timeout);
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  ASSERT_EQ(reason.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(reason.get(), "terminate");
}

TEST(Close, StopsLocalServiceRemovesOwnPidFileAndLogs) {
  std::ostringstream lines;
  spdlog::logger log("test", std::make_shared<spdlog::sinks::ostream_sink_mt>(lines));
  auto pid_path = std::filesystem::temp_directory_path() / ("qz-close-" + std::to_string(::getpid()) + ".pid");
  // The file holds the same id that finish_close gets below, which makes it this process's own
  // file and so one to remove. The temporary stream closes at the end of the statement, so the id
  // is written by then.
  std::ofstream(pid_path) << ::getpid();

  auto [stop_tx, stop_rx] = reply_channel<std::monostate>();
  close_local_side("terminate", std::move(stop_tx), log);
  // A value shows that the stop was really sent; a sender merely dropped would give none.
  EXPECT_TRUE(test::run(stop_rx.recv()).has_value());
  close_local_side("hangup", UsdStopSender{}, log);  // no local service: nothing to stop
  finish_close("terminate", pid_path.string(), ::getpid(), log);

  EXPECT_FALSE(std::filesystem::exists(pid_path));
  log.flush();
  std::string text = lines.str();
  EXPECT_NE(text.find("[info] Closing all connections by signal: terminate"), std::string::npos) << text;
  EXPECT_NE(text.find("[warning] QzServer: Closed as: terminate"), std::string::npos) << text;
}

}  // namespace
}  // namespace qz::serv
