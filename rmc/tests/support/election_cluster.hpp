#pragma once
// In-process nodes for election scenarios: each node has its own context
// (NodeContext::make), log folder, captured log, a recorder on its database
// command channel and a real peer server on 127.0.0.1 whose ping, election,
// confirm, history and checkout methods run this node's handlers (the
// others answer status 12). Every node knows the others as peers, in order
// of their numbers. A multi-thread runtime drives them; tests run
// coroutines on it with a bounded wait.

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "gen/rg.hpp"
#include "records/handle.hpp"
#include "support/runtime.hpp"
#include "support/wal_fixture.hpp"

namespace qz::rmc::test {

using Runtime = ::qz::test::Runtime;

// What a node's database side was sent, in order.
struct DbLog {
  std::mutex mu;
  std::vector<std::string> sql;
  std::vector<std::string> copy() {
    std::lock_guard l(mu);
    return sql;
  }
};

class PeerService;

struct ElectionNode {
  uint64_t n = 0;
  TempDir dir;
  LogCapture log;
  SmHandle h;
  std::shared_ptr<DbLog> db = std::make_shared<DbLog>();
  std::shared_ptr<std::atomic<bool>> db_stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<PeerService> service;
  std::unique_ptr<types::rpc::GenericServer> server;
  int port = 0;
  std::atomic<int> checkouts{0};  // "/rg.Grpc/checkout" calls answered
  std::atomic<bool> refuse_checkout{false};
};

// Nodes 1..count (ids node_id(n)), each in term `term`, state Good, no
// leader, term_min_sec 0, tcp_timeout_ms 500, load state HistoryLoaded.
class ElectionCluster {
 public:
  explicit ElectionCluster(std::size_t count, uint64_t term = 4);
  ~ElectionCluster();

  Runtime rt;
  std::vector<std::unique_ptr<ElectionNode>> nodes;

  ElectionNode& node(uint64_t n) { return *nodes.at(n - 1); }
};

}  // namespace qz::rmc::test
