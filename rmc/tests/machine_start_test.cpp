// The start of the state machine: the refusal of an empty id, the peers of
// the "N" rows, the order of loading and spawning, the lone node's term, and
// the close step. Each start runs on a runtime that must come to rest once
// the server's ends (calls sender, SmStart) are dropped.
// Checks PL-7 (docs/design/peer-links.md).

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "machine/assemble.hpp"
#include "machine/start.hpp"
#include "support/async_run.hpp"
#include "support/sm_fixture.hpp"
#include "support/wal_fixture.hpp"

namespace qz::rmc {
namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;
using test::node_id;

// What the provided parts saw.
struct Seen {
  int config_and_ping = 0;
  uint8_t load_state_at_spawn = 255;
  std::vector<std::string> configs;  // cfg_prefix of each configuration applied
  bool election_receiver = false;
  std::vector<std::pair<std::string, std::string>> rows;
  std::string bind_error;  // what the configuration's listener start gives up with; empty: it binds
};

SmParts fake_parts(Seen& seen) {
  SmParts p;
  p.config_and_ping = [&seen](boost::asio::any_io_executor, SmHandle h) -> ConfigPort {
    ++seen.config_and_ping;
    seen.load_state_at_spawn = h.load_state->load();
    return [&seen, h](SmCfg cfg) -> awaitable<void> {
      seen.configs.push_back(cfg.cfg_prefix);
      auto node = co_await h.node_state->write();
      if (seen.bind_error.empty()) {
        node->bound_addr = boost::asio::ip::make_address("127.0.0.1");
      } else {
        node->bind_error = seen.bind_error;
      }
    };
  };
  p.term_loop = [&seen](boost::asio::any_io_executor, SmHandle, Receiver<TermSignal> rx) {
    seen.election_receiver = static_cast<bool>(rx);
  };
  p.save_cluster_setting = [&seen](SmHandle, std::string name, std::string value) -> awaitable<void> {
    seen.rows.emplace_back(std::move(name), std::move(value));
    co_return;
  };
  return p;
}

struct StartRun {
  test::TempDir dir;
  test::LogCapture log;
  Seen seen;
  SmCfg cfg;

  StartRun() {
    cfg.uuid = node_id(1).fmt();
    cfg.cfg_prefix = "n1";
    cfg.fs_dir = dir.path().string();
  }

  // Starts, lets `inspect` look at the result, then drops everything the
  // server would hold; the runtime must then come to rest.
  void start(std::vector<NodeRow> rows, std::function<awaitable<void>(Result<SmStart>&)> inspect) {
    test::run_async(
        [&]() -> awaitable<void> {
          auto calls = make_channel<CallKind>(100);
          SmStartArgs args{.cfg = cfg,
                           .nodes = std::move(rows),
                           .db_cmd_tx = {},
                           .calls_rx = std::move(calls.receiver),
                           .shutdown_tx = {},
                           .log = log.logger(),
                           .services = {},
                           .parts = fake_parts(seen),
                           .ctx = make_node_context()};
          Result<SmStart> started = co_await start_state_machine(std::move(args));
          co_await inspect(started);
        },
        {.threads = 2, .limit = 20s});
  }
};

TEST(StartStateMachine, AnEmptyIdStartsNothing) {
  StartRun run;
  run.cfg.uuid.clear();
  run.start({}, [&](Result<SmStart>& r) -> awaitable<void> {
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_EQ(r.error().text, "Must set node UUID");
    }
    co_return;
  });
  EXPECT_EQ(run.seen.config_and_ping, 0);
  EXPECT_FALSE(run.log.contains("creating for term"));
}

// A listener that never bound within the start-up budget ends the start
// with its reason: the node is not reported started.
TEST(StartStateMachine, APeerListenerThatNeverBoundEndsTheStart) {
  StartRun run;
  run.seen.bind_error = "Unable to bind 127.0.0.1:7421: Address already in use";
  run.start({}, [&](Result<SmStart>& r) -> awaitable<void> {
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_EQ(r.error().text, "peer listener not started: Unable to bind 127.0.0.1:7421: Address already in use");
    }
    co_return;
  });
}

TEST(StartStateMachine, AddsTheConfiguredPeersOnceEachAndNotItself) {
  StartRun run;
  run.cfg.min_cluster_size = 1;  // peers are configured: no single-node start
  const std::vector<NodeRow> rows = {
      {node_id(2).fmt(), "127.0.0.1:7421"},
      {node_id(1).fmt(), "127.0.0.1:7420"},  // this node
      {"00000000-0000-0000-0000-00000000000A", "::1:7423"},
      {"00000000-0000-0000-0000-00000000000a", "127.0.0.1:7424"},  // the same id again
  };
  run.start(rows, [&](Result<SmStart>& r) -> awaitable<void> {
    EXPECT_TRUE(r) << (r ? "" : r.error().text);
    if (!r) co_return;
    auto peers = co_await r->handle.peers->read();
    EXPECT_EQ(peers->size(), 2u);
    for (std::size_t i = 0; i < peers->size(); ++i) {
      auto p = co_await (*peers)[i]->read();
      EXPECT_TRUE(p->pool) << i;
      EXPECT_EQ(p->uuid, node_id(i == 0 ? 2 : 10)) << i;
      EXPECT_EQ(p->port, i == 0 ? 7421 : 7423) << i;
    }
    auto st = co_await r->handle.node_state->read();
    EXPECT_EQ(st->state.state.tag, PeerState::Off);
  });
  EXPECT_TRUE(run.log.contains("[sm:n1] appending 127.0.0.1:7421 [00..000002]"));
  EXPECT_TRUE(run.log.contains("[sm:n1] appending ::1:7423 [00..00000a]"));
  EXPECT_TRUE(run.log.contains("[sm:n1] append with [2] peers"));
  EXPECT_TRUE(run.seen.rows.empty());
}

TEST(StartStateMachine, AMalformedNodeRowEndsTheStart) {
  StartRun run;
  run.start({{node_id(2).fmt(), "a:1"}}, [&](Result<SmStart>& r) -> awaitable<void> {
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_EQ(r.error().text, "wrong Host format -- short IP: a:1");
    }
    co_return;
  });
  EXPECT_EQ(run.seen.config_and_ping, 0);
}

TEST(StartStateMachine, LoadsTheLogBeforeAnyTaskAndThenAppliesTheFirstConfiguration) {
  StartRun run;
  run.start({}, [&](Result<SmStart>& r) -> awaitable<void> {
    EXPECT_TRUE(r);
    co_return;
  });
  EXPECT_EQ(run.seen.config_and_ping, 1);
  EXPECT_GE(run.seen.load_state_at_spawn, static_cast<uint8_t>(LoadState::WalFilesLoaded));
  EXPECT_NE(run.seen.load_state_at_spawn, 255);
  EXPECT_EQ(run.seen.configs, std::vector<std::string>{"n1"});
  EXPECT_TRUE(run.seen.election_receiver);
}

TEST(StartStateMachine, ALoneNodeLeadsTheNextTerm) {
  struct Case {
    std::string name;
    uint8_t min_cluster_size;
    uint64_t cfg_term;
    uint64_t logged_term;  // a log file of this term exists; 0: none
    uint64_t want_term;    // 0: no single-node start
  };
  const Case cases[] = {
      {"settings term 5", 1, 5, 0, 6},
      {"a loaded term above the settings", 1, 5, 9, 10},
      {"min cluster size 3", 3, 5, 0, 0},
  };
  for (const auto& c : cases) {
    StartRun run;
    run.cfg.min_cluster_size = c.min_cluster_size;
    run.cfg.term = c.cfg_term;
    if (c.logged_term) {
      // A file of today, as a node that ran before has left it.
      auto store = make_wal_store(run.cfg, run.log.logger(), std::make_shared<WalFileNumbers>());
      auto f = create_wal_file(store->env, node_id(1).fmt(), c.logged_term, "test");
      ASSERT_TRUE(f) << f.error().text;
    }
    uint64_t term = 0, max_term = 0;
    bool leader = false, up = false;
    run.start({}, [&](Result<SmStart>& r) -> awaitable<void> {
      EXPECT_TRUE(r) << c.name;
      if (!r) co_return;
      auto st = co_await r->handle.node_state->read();
      term = st->term;
      leader = st->state.state.tag == PeerState::Leader && st->leader.tag() == PeerId::Tag::Own;
      max_term = r->handle.max_term->load();
      up = r->handle.up_flag->load();
    });
    if (c.want_term == 0) {
      EXPECT_TRUE(run.seen.rows.empty()) << c.name;
      EXPECT_FALSE(leader) << c.name;
      EXPECT_FALSE(up) << c.name;
      EXPECT_EQ(term, c.cfg_term) << c.name;
      continue;
    }
    const std::string t = std::to_string(c.want_term);
    EXPECT_EQ(term, c.want_term) << c.name;
    EXPECT_EQ(max_term, c.want_term) << c.name;
    EXPECT_TRUE(leader) << c.name;
    EXPECT_TRUE(up) << c.name;
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"term", t}, {"single", t}, {"leader_uuid", node_id(1).fmt()}};
    EXPECT_EQ(run.seen.rows, rows) << c.name;
    EXPECT_TRUE(
        run.log.contains("[n1] configuread as single node cluster on term: " + t + ".1, uuid: " + node_id(1).fmt()))
        << c.name << testing::PrintToString(run.log.lines());
  }
}

TEST(CloseStateMachine, StopsEveryListenerOnce) {
  test::SmFixture node;
  std::optional<std::monostate> told;
  test::run_async(
      [&]() -> awaitable<void> {
        auto [live_tx, live_rx] = reply_channel<std::monostate>();
        auto [gone_tx, gone_rx] = reply_channel<std::monostate>();
        { auto dropped = std::move(gone_rx); }
        auto live = std::make_shared<StopHandle>();
        live->stop = std::move(live_tx);
        auto gone = std::make_shared<StopHandle>();
        gone->stop = std::move(gone_tx);
        auto taken = std::make_shared<StopHandle>();
        const auto ip = boost::asio::ip::make_address("127.0.0.1");
        {
          auto w = co_await node.h.listeners->write();
          (*w)[PeerAddr{7421, ip}] = live;
          (*w)[PeerAddr{7422, ip}] = gone;
          (*w)[PeerAddr{7423, ip}] = taken;
        }
        SmStart start{.config_tx = {}, .handle = node.h, .notifier = nullptr};
        co_await close_state_machine(start);
        told = co_await live_rx.recv();
        auto r = co_await node.h.listeners->read();
        EXPECT_TRUE(r->empty());
        r.unlock();
        // A second close finds nothing to stop.
        co_await close_state_machine(start);
      },
      {.threads = 2, .limit = 20s});
  EXPECT_TRUE(told);
  EXPECT_TRUE(node.log.contains("[sm:n1] CLOSE 127.0.0.1:7421 been closed"));
  EXPECT_TRUE(node.log.contains("[sm:n1] CLOSE 127.0.0.1:7422 already closed"));
  EXPECT_TRUE(node.log.contains("[sm:n1] CLOSE 127.0.0.1:7423 closing"));
  int closes = 0;
  for (const auto& l : node.log.lines()) closes += l.find("CLOSE") != std::string::npos;
  EXPECT_EQ(closes, 3);
}

// The server and the model test run the node with full_sm_services(): a
// service it leaves empty is a road switched off. The catch-up watch once
// never fetched a record held back behind a lacking earlier change (its
// `noted_lacking` was empty), so a node lacked the last committed change
// of a term for good.
TEST(FullServices, EveryServiceIsSet) {
  const SmServices s = full_sm_services();
  const std::vector<std::pair<std::string, bool>> set{
      {"cluster_save", static_cast<bool>(s.cluster_save)},
      {"cluster_complete", static_cast<bool>(s.cluster_complete)},
      {"prepare_for_upgrade", static_cast<bool>(s.prepare_for_upgrade)},
      {"fetch_data", static_cast<bool>(s.fetch_data)},
      {"apply", static_cast<bool>(s.apply)},
      {"noted_lacking", static_cast<bool>(s.noted_lacking)},
      {"is_noted_lacking", static_cast<bool>(s.is_noted_lacking)},
      {"build_data_version", static_cast<bool>(s.build_data_version)},
      {"upgrade_data", static_cast<bool>(s.upgrade_data)},
      {"watch_catch_up", static_cast<bool>(s.watch_catch_up)},
  };
  for (const auto& [name, is_set] : set) EXPECT_TRUE(is_set) << name;
}

}  // namespace
}  // namespace qz::rmc
