// Row changes of a real database reach the state machine's channel through
// the local socket: the extension stand-in runs transactions against a
// PostgreSQL, the local service resolves each change against the real
// catalogue and hands it to a fake dispatcher.

#include <gtest/gtest.h>

#include <mutex>

#include "common/spawn.hpp"
#include "qz_standin/standin.hpp"
#include "support/db_side.hpp"
#include "support/runtime.hpp"
#include "usd_proxy.hpp"
#include "usd_server.hpp"

namespace qz::serv {
namespace {

using namespace std::chrono_literals;
using rmc::CallKind;
using rmc::CallResult;

// Shared between the dispatch task on the runtime's threads and the test body, so the lists are
// read under the mutex.
struct Dispatcher {
  std::mutex mutex;
  std::vector<types::ClusterInput> saved;
  std::vector<types::ClusterComplete> completed;
  std::optional<std::string> refuse_commit;  // answer Commit with this error
};

// Ends when the proxy's sender is gone and recv gives nothing. It holds its own shared pointer to
// the Dispatcher, which may thus outlive the fixture.
boost::asio::awaitable<void> dispatch(Receiver<CallKind> calls, std::shared_ptr<Dispatcher> d) {
  while (std::optional<CallKind> call = co_await calls.recv()) {
    // Taken after the co_await and released before the next one, so the coroutine never suspends
    // with the mutex held.
    std::lock_guard lock(d->mutex);
    if (auto* c = std::get_if<CallKind::Save>(&call->call)) {
      d->saved.push_back(c->input);
      (void)c->reply.send(CallResult(int32_t{1}));
    } else if (auto* c = std::get_if<CallKind::Commit>(&call->call)) {
      // Recorded before the answer is chosen, so a refused commit is listed as well.
      d->completed.push_back(c->complete);
      (void)c->reply.send(d->refuse_commit ? CallResult(fail(*d->refuse_commit)) : CallResult(int32_t{1}));
    }
  }
}

class ProxyWithDatabase : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Released into a raw static pointer because the instance outlives each fixture object;
    // TearDownTestSuite deletes it.
    pg_ = test::start_postgres().release();
    ASSERT_TRUE(pg_->exec("create table public.items (id bigint primary key, name text)"));
    test::use_database(*pg_, "postgres");
  }
  static void TearDownTestSuite() { delete pg_; }

  void SetUp() override {
    socket_ = (pg_->root_dir() / ".s.QZ.test").string();
    auto [tx, rx] = make_channel<CallKind>(100);
    qz::spawn(test::runtime().get_executor(), dispatch(std::move(rx), dispatcher_));
    auto proxy = std::make_shared<UsdProxy>(UsdProxyParts{.calls_tx = std::move(tx), .socket_path = socket_,
                                                          .node_id = types::PeerUuid{.hi = 1, .lo = 2},
                                                          .logger = log_.logger});
    auto bound = bind_local_service(test::runtime().get_executor(), proxy, socket_);
    ASSERT_TRUE(bound) << bound.error().text;
    auto [stop_tx, stop_rx] = reply_channel<std::monostate>();
    auto [done_tx, done_rx] = make_unbounded_channel<std::monostate>();
    stop_ = std::move(stop_tx);
    done_ = std::move(done_rx);
    qz::spawn(test::runtime().get_executor(),
              usd_server_task(std::move(*bound), LocalPeers{}, std::move(stop_rx), std::move(done_tx), log_.logger));
    auto s = standin::Standin::open({.conninfo = pg_->conninfo(), .socket_path = socket_, .call_timeout = 20s});
    ASSERT_TRUE(s) << s.error().text;
    standin_.emplace(std::move(*s));
    ASSERT_TRUE(standin_->watch("public.items"));
  }
  void TearDown() override {
    // The order matters: the client goes first, then the server is told to stop, and only when it
    // reports its end may the next test bind the same socket path.
    standin_.reset();
    (void)stop_.send(std::monostate{});
    test::run(done_.recv(), 30s);
  }

  static inline qz::testing::PgInstance* pg_ = nullptr;
  std::string socket_;
  std::shared_ptr<Dispatcher> dispatcher_ = std::make_shared<Dispatcher>();
  test::TestLog log_;
  UsdStopSender stop_;
  UsdDoneReceiver done_;
  std::optional<standin::Standin> standin_;
};

TEST_F(ProxyWithDatabase, ChangesNeedingTheClusterAreSavedThenCommitted) {
  // The second statement sets name to itself. It gives three changes in one transaction, of which
  // only the first and the last reach the dispatcher.
  auto r = standin_->run({.statements = {"insert into public.items values (1, 'apple')",
                                         "update public.items set name = name where id = 1",
                                         "update public.items set name = 'pear' where id = 1"}});
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_TRUE(r->committed) << r->error;
  EXPECT_EQ(r->modify_results, (std::vector<int64_t>{1, 0, 1}));  // the no-op update: 0, not saved
  std::lock_guard lock(dispatcher_->mutex);
  ASSERT_EQ(dispatcher_->saved.size(), 2u);
  const auto& insert = dispatcher_->saved[0];
  EXPECT_EQ(insert.orig, (types::PeerUuid{.hi = 1, .lo = 2}));
  EXPECT_EQ(insert.entity->tx, r->txid);
  EXPECT_EQ(insert.entity->table->db, "postgres");
  EXPECT_TRUE(insert.boundaries);  // a primary key and no other key touched
  ASSERT_EQ(dispatcher_->completed.size(), 1u);
  EXPECT_EQ(dispatcher_->completed[0].txid, r->txid);
}

TEST_F(ProxyWithDatabase, RefusedCommitRollsBack) {
  // Set without the mutex, which works because no call is under way before run() starts.
  dispatcher_->refuse_commit = "no quorum";
  auto r = standin_->run({.statements = {"insert into public.items values (2, 'plum')"}});
  ASSERT_TRUE(r) << r.error().text;
  // The run itself succeeds, and the refusal shows in committed and error.
  EXPECT_FALSE(r->committed);
  EXPECT_NE(r->error.find("no quorum"), std::string::npos) << r->error;
  // Id 2 is used by no other test here, so the count depends on this transaction alone.
  auto count = pg_->scalar("select count(*) from public.items where id = 2");
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, "0");
}

}  // namespace
}  // namespace qz::serv
