// The command loop of the database side, without a database: its end, and
// answers whose requester is gone.
#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "common/channel.hpp"
#include "common/reply.hpp"
#include "qcluster/core.hpp"
#include "support/db_side.hpp"
#include "support/runtime.hpp"

namespace qz::serv::qcluster {
namespace {

using namespace std::chrono_literals;

// The sender is destroyed before the loop starts, so the loop meets an empty, closed channel on
// its first receive.
TEST(ClusterEventLoop, EndsWhenEverySenderIsGone) {
  test::TestLog log;
  auto [tx, rx] = make_channel<rmc::DbCmd>(10);
  { auto gone = std::move(tx); }
  test::run(cluster_event_loop(std::move(rx), log.logger), 10s);  // returns, or the test process ends
}

// The answer half is destroyed before the command is sent, so the loop is certain to find no
// requester when it replies. The default ClusterInput names no entity, so handling fails without a
// database, and the log line must carry that error.
TEST(ClusterEventLoop, AnswersNobodyWaitsForAreLogged) {
  test::TestLog log;
  auto [tx, rx] = make_channel<rmc::DbCmd>(10);
  boost::asio::co_spawn(test::runtime(), cluster_event_loop(std::move(rx), log.logger), boost::asio::detached);
  {
    auto [reply, answer] = reply_channel<rmc::DbReply>();
    { auto gone = std::move(answer); }
    rmc::DbCmd command{rmc::DbCmd::Modify{types::ClusterInput{}, std::move(reply)}};
    test::run([&]() -> boost::asio::awaitable<void> { (void)co_await tx.send(std::move(command)); }());
  }
  const std::string line =
      "warning DB cluster_event_handler(Transactional_Modify) NO listener: Err(\"No entity set - validation failed\")";
  bool seen = false;
  // The loop runs detached and nothing signals when the line is written, so polling allows it 200
  // x 50 ms = 10 s.
  for (int i = 0; i < 200 && !seen; ++i) {
    seen = log.contains(line);
    if (!seen) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(seen);
}

}  // namespace
}  // namespace qz::serv::qcluster
