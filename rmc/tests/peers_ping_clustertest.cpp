// Three nodes in one process, each with its own context, serving the peer
// service on loopback and pinging each other: they leave Off and reach
// Good, follow a leader, react to a collision, switch a stopped peer off
// and declare a stopped leader lost. Elections themselves are not run here:
// their requests only land in each node's term channel, and the
// leader is set by hand where the term task would set it.

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/spawn.hpp"
#include "common/timeout.hpp"
#include "machine/configure.hpp"
#include "peers/peer.hpp"
#include "peers/ping.hpp"
#include "records/accessors.hpp"
#include "support/async_run.hpp"

namespace qz::rmc {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using namespace std::chrono_literals;
using types::PingState;

types::PeerUuid node_id(uint64_t n) { return types::PeerUuid{0, n}; }

uint16_t free_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// Log lines "level text", safe to read while the node writes.
class LineSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  bool contains(const std::string& part) {
    std::lock_guard lock(lines_mutex_);
    for (const auto& l : lines_)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::string line = std::string(spdlog::level::to_string_view(msg.level).data()) + " " +
                       std::string(msg.payload.data(), msg.payload.size());
    std::lock_guard lock(lines_mutex_);
    lines_.push_back(std::move(line));
  }
  void flush_() override {}

 private:
  std::mutex lines_mutex_;
  std::vector<std::string> lines_;
};

// One node: its handle, configuration listener, ping task (on a strand, so
// that the test can cancel it), election-channel counter and peer server.
struct ClusterNode {
  uint64_t n = 0;
  uint16_t port = 0;
  std::shared_ptr<LineSink> sink = std::make_shared<LineSink>();
  SmHandle h;
  Sender<ConfigMsg> config_tx;
  std::shared_ptr<std::atomic<int>> elections = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<asio::cancellation_signal> stop_ping = std::make_shared<asio::cancellation_signal>();
  std::optional<asio::strand<asio::any_io_executor>> strand;
  ReplyReceiver<std::monostate> ping_ended;
  bool running = false;

  SmCfg cfg() const {
    SmCfg c;
    c.uuid = node_id(n).fmt();
    c.cfg_prefix = "n" + std::to_string(n);
    c.host = "127.0.0.1";
    c.port = port;
    c.tcp_timeout_ms = 200;
    c.ping_tick_sleep_ms = 50;
    c.cold_start_sec = 1;
    c.ping_err_cnt_off = 1;
    c.def_sql_timeout_sec = 0;  // no database side in these tests
    c.verbose = "ping";
    c.verbose_vo = VerboseCfg::parse(c.verbose);
    return c;
  }

  awaitable<SharedPeer> peer(uint64_t m) {
    auto peers = co_await h.peers_by_uuid->read();
    co_return peers->at(node_id(m));
  }
};

awaitable<void> count_elections(Receiver<TermSignal> rx, std::shared_ptr<std::atomic<int>> elections) {
  for (;;) {
    auto signal = co_await rx.recv();
    if (!signal) co_return;
    if (std::holds_alternative<TermSignal::Election>(signal->signal)) elections->fetch_add(1);
  }
}

// Builds node n with the others as peers, starts its tasks and applies its
// first configuration.
awaitable<void> start_node(ClusterNode& node, const std::vector<ClusterNode*>& all) {
  auto executor = co_await asio::this_coro::executor;
  auto logger = std::make_shared<spdlog::logger>("n" + std::to_string(node.n), node.sink);
  logger->set_level(spdlog::level::debug);

  auto [term_tx, term_rx] = make_channel<TermSignal>(100);
  spawn(executor, count_elections(std::move(term_rx), node.elections));
  node.h = make_sm_handle(SmHandleParts{
      .cfg = node.cfg(), .term_tx = std::move(term_tx), .log = logger, .ctx = make_node_context()});
  node.h.gate->set_own(node_id(node.n));
  for (ClusterNode* other : all) {
    if (other->n == node.n) continue;
    PeerInfo info;
    info.uuid = node_id(other->n);
    info.address = asio::ip::make_address("127.0.0.1");
    info.port = other->port;
    // As the start's add_peers does: only configured peers pass the gate.
    node.h.gate->add(info.address, info.uuid);
    SharedPeer record = make_peer_record(std::move(info));
    (*co_await node.h.peers_by_uuid->write())[node_id(other->n)] = record;
    (co_await node.h.peers->write())->push_back(record);
  }

  auto [config_tx, config_rx] = make_channel<ConfigMsg>(1);
  auto [bound_tx, bound_rx] = make_channel<ConfigApplied>(1);
  spawn(executor, config_listener(node.h, std::move(config_rx), std::move(bound_tx)));
  node.config_tx = std::move(config_tx);

  node.strand.emplace(asio::make_strand(executor));
  auto [ended_tx, ended_rx] = reply_channel<std::monostate>();
  node.ping_ended = std::move(ended_rx);
  auto ended = std::make_shared<ReplySender<std::monostate>>(std::move(ended_tx));
  asio::co_spawn(*node.strand, ping_task(node.h, std::move(bound_rx)),
                 asio::bind_cancellation_slot(node.stop_ping->slot(),
                                              [ended](std::exception_ptr) { (void)ended->send(std::monostate{}); }));
  node.running = true;

  auto [done_tx, done_rx] = reply_channel<std::monostate>();
  ConfigMsg first{.cfg = node.cfg(), .done = std::move(done_tx)};
  (void)co_await node.config_tx.send(std::move(first));
  (void)co_await done_rx.recv();
}

// Stops the node: its ping task, its peer server (as the close step does)
// and its configuration listener.
awaitable<void> stop_node(ClusterNode& node) {
  if (!node.running) co_return;
  node.running = false;
  auto signal = node.stop_ping;
  asio::post(*node.strand, [signal] { signal->emit(asio::cancellation_type::terminal); });
  const auto ended = co_await with_timeout(node.ping_ended.recv(), 10s);
  EXPECT_TRUE(ended.has_value()) << "the ping task of n" << node.n << " did not end";
  {
    auto listeners = co_await node.h.listeners->write();
    for (auto& [addr, handle] : *listeners) {
      auto guard = co_await handle->mutex.lock();
      if (handle->stop) (void)handle->stop.send(std::monostate{});
    }
    listeners->clear();
  }
  node.config_tx = Sender<ConfigMsg>{};
}

// Polls `check` every 20 ms for at most `limit`.
awaitable<bool> eventually(std::function<awaitable<bool>()> check, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  for (;;) {
    if (co_await check()) co_return true;
    if (Clock::now() > until) co_return false;
    co_await qz::test::sleep_for(20ms);
  }
}

awaitable<PeerState::Tag> own_tag(ClusterNode& node) {
  auto s = co_await node.h.node_state->read();
  co_return s->state.state.tag;
}

awaitable<PingState> peer_state(ClusterNode& node, uint64_t m) {
  auto record = co_await node.peer(m);
  auto p = co_await record->read();
  co_return p->state;
}

TEST(PingClusterTest, ThreeNodesOnLoopback) {
  ClusterNode n1, n2, n3;
  n1.n = 1;
  n2.n = 2;
  n3.n = 3;
  for (ClusterNode* node : {&n1, &n2, &n3}) node->port = free_port();
  const std::vector<ClusterNode*> all{&n1, &n2, &n3};

  test::run_async(
      [&]() -> awaitable<void> {
        // --- the three nodes start together
        for (ClusterNode* node : all) co_await start_node(*node, all);

        // --- they leave Off, and the cold start makes them Good
        for (ClusterNode* node : all) {
          // The end of a round sets Good first and asks for the election
          // after it; the request is counted by a task of its own, later
          // still: both are waited for.
          const std::function<awaitable<bool>()> check1 = [node]() -> awaitable<bool> {
            co_return co_await own_tag(*node) == PeerState::Good && node->elections->load() >= 1;
          };
          const bool good = co_await eventually(check1, 5000ms);
          EXPECT_TRUE(good) << "n" << node->n << " did not reach Good, or asked for no election";
          EXPECT_TRUE(node->sink->contains("[p:n" + std::to_string(node->n) + "] Status changed from OFF to Spare"));
          EXPECT_TRUE(node->sink->contains("cluster cold start detected"));
          EXPECT_TRUE(node->sink->contains("debug [p:n" + std::to_string(node->n) + "] ping #1 ["));
          EXPECT_GE(node->elections->load(), 1) << "n" << node->n << ": no cold election request";
        }

        // --- each keeps statistics of its own and of its peers
        for (ClusterNode* node : all) {
          {
            auto stat = co_await node->h.ping_stat->read();
            EXPECT_GT(stat->run, 0u);
            EXPECT_TRUE(stat->recent.has_value());
          }
          for (ClusterNode* other : all) {
            if (other == node) continue;
            auto record = co_await node->peer(other->n);
            // The handler overwrites ps with the peer's own report (all zero)
            // at every ping it gets; the loop's measurement shows in between.
            const std::function<awaitable<bool>()> check2 = [record]() -> awaitable<bool> {
              co_return (co_await record->read())->ps.rank > 0;
            };
            const bool measured = co_await eventually(check2, 5000ms);
            EXPECT_TRUE(measured) << "n" << node->n << " never measured n" << other->n;
            // Good once the peer's own answer says so (it answered Spare
            // until it joined).
            const std::function<awaitable<bool>()> check3 = [node, n = other->n]() -> awaitable<bool> {
              co_return co_await peer_state(*node, n) == PingState::Good;
            };
            const bool good_there = co_await eventually(check3, 5000ms);
            EXPECT_TRUE(good_there) << "n" << node->n << " does not see n" << other->n << " Good";
          }
        }

        // --- later configurations of a running node are applied one after the
        //     other; the ping loop, which reads no more notices, holds none up
        for (int i = 0; i < 3; ++i) {
          auto [done_tx, done_rx] = reply_channel<std::monostate>();
          ConfigMsg again{.cfg = n1.cfg(), .done = std::move(done_tx)};
          (void)co_await n1.config_tx.send(std::move(again));
          const auto done = co_await with_timeout(done_rx.recv(), 5s);
          EXPECT_TRUE(done && *done) << "configuration " << i << " was not applied";
        }
        EXPECT_TRUE(n1.sink->contains("existing listener: 127.0.0.1:" + std::to_string(n1.port)));

        // --- n1 becomes the leader of term 5 (as its term task would)
        {
          auto s = co_await n1.h.node_state->write();
          s->state.state.tag = PeerState::Leader;
          s->leader = PeerId::own();
          s->term = 5;
        }
        for (ClusterNode* node : {&n2, &n3}) {
          const std::function<awaitable<bool>()> check3 = [node]() -> awaitable<bool> {
            auto s = co_await node->h.node_state->read();
            co_return s->term == 5 && s->leader.is_shared() && (co_await uuid_of(*s)) == node_id(1);
          };
          const bool follows = co_await eventually(check3, 5000ms);
          EXPECT_TRUE(follows) << "n" << node->n << " does not follow n1";
          EXPECT_EQ(co_await own_tag(*node), PeerState::Good);
          EXPECT_TRUE(node->sink->contains("node set ON after restart/refresh, leader: 00..000001 on term 5"));
          const std::function<awaitable<bool>()> check4 = [node]() -> awaitable<bool> {
            co_return co_await peer_state(*node, 1) == PingState::Leader;
          };
          const bool seen = co_await eventually(check4, 5000ms);
          EXPECT_TRUE(seen) << "n" << node->n << " does not record n1 as Leader";
        }

        // --- n3 reports a collision: n2, a follower, reacts; n1, the leader, does not
        { (co_await n3.h.node_state->write())->state.state.tag = PeerState::Collision; }
        const std::function<awaitable<bool>()> check5 = [&]() -> awaitable<bool> {
          auto s = co_await n2.h.node_state->read();
          co_return s->state.state.tag == PeerState::Collision;
        };
        const bool collided = co_await eventually(check5, 5000ms);
        EXPECT_TRUE(collided);
        {
          auto s = co_await n2.h.node_state->read();
          EXPECT_EQ(s->state.cause, node_id(3));
          EXPECT_EQ(s->state.term, 5u);
          EXPECT_EQ(s->state.eligible, 1);
        }
        EXPECT_EQ(co_await own_tag(n1), PeerState::Leader);

        // --- n3 stops: its peers switch it off and clear its channels
        co_await stop_node(n3);
        for (ClusterNode* node : {&n1, &n2}) {
          const std::function<awaitable<bool>()> check6 = [node]() -> awaitable<bool> {
            co_return co_await peer_state(*node, 3) == PingState::Na;
          };
          const bool off = co_await eventually(check6, 5000ms);
          EXPECT_TRUE(off) << "n" << node->n << " still counts n3";
          // The record says Na first; its channels are cleared, and the
          // line written, after the record's lock is let go.
          const std::string line = "warning [sm:n" + std::to_string(node->n) + "] cleared [";
          const std::function<awaitable<bool>()> check7 = [node, line]() -> awaitable<bool> {
            co_return node->sink->contains(line);
          };
          EXPECT_TRUE(co_await eventually(check7, 5000ms)) << line;
          auto record = co_await node->peer(3);
          auto pool = co_await peer_pool(record);
          EXPECT_EQ(pool->count(), 0);
        }

        // --- the leader stops: n2 declares it lost and asks for an election
        const int asked_before = n2.elections->load();
        co_await stop_node(n1);
        const std::function<awaitable<bool>()> check7 = [&]() -> awaitable<bool> {
          co_return !(co_await n2.h.node_state->read())->leader.is_set();
        };
        const bool lost = co_await eventually(check7, 10000ms);
        EXPECT_TRUE(lost) << "n2 still follows the stopped leader";
        const std::function<awaitable<bool>()> check8 = [&]() -> awaitable<bool> {
          co_return n2.elections->load() > asked_before;
        };
        const bool asked = co_await eventually(check8, 2000ms);
        EXPECT_TRUE(asked);
        EXPECT_TRUE(n2.sink->contains("error [sm.p:n2] getting client to ping [00..000001]: connecting endpoint"));

        // --- the end
        co_await stop_node(n2);
        for (ClusterNode* node : all) node->h = SmHandle{};
      },
      qz::test::RunOptions{.threads = 4, .limit = 60s});
}

}  // namespace
}  // namespace qz::rmc
