/*
 * Builds a cluster inside one process and takes it down again. The constructor works in two
 * passes: first each node gets its handle, database recorder and listening server, then the nodes
 * are entered as each other's peers, which needs the ports learned in the first pass. After that a
 * call from one node arrives at the other's PeerService, which passes it to the handlers with that
 * node's handle. The destructor stops the servers and recorders before the nodes go.
 */
#include "support/election_cluster.hpp"

#include <gtest/gtest.h>

#include <iostream>

#include "common/timeout.hpp"
#include "election/history.hpp"
#include "election/vote.hpp"
#include "peers/peer.hpp"
#include "peers/ping.hpp"
#include "support/sm_fixture.hpp"
#include "wal/wal_api.hpp"
#include "wal/wal_load.hpp"

namespace qz::rmc::test {

using boost::asio::awaitable;

// Holds its own clone of the handle but only a plain pointer to the node, used for the checkout
// counter and the refusal switch.
class PeerService : public types::Grpc {
 public:
  PeerService(SmHandle h, ElectionNode* node) : h_(std::move(h)), node_(node) {}

  Op<types::WalDataResponse> data(Request<types::WalDataRequest>) override { return none<types::WalDataResponse>(); }
  Op<types::PingEventResponse> ping(Request<types::PingEventRequest> r) override {
    return do_handle_ping(h_, std::move(r.message));
  }
  Op<types::CommonReply> election(Request<types::ElectionEventRequest> r) override {
    return do_handle_election(h_, std::move(r.message));
  }
  Op<types::CommonReply> confirm(Request<types::CompleteEventRequest> r) override {
    return do_handle_confirm(h_, std::move(r.message));
  }
  Op<types::HistoryEventResponse> history(Request<types::HistoryEventRequest> r) override {
    return do_handle_history(h_, std::move(r.message));
  }
  Op<types::PingDbEventResponse> db(Request<types::PingDbEventRequest>) override {
    return none<types::PingDbEventResponse>();
  }
  Op<types::CheckinReply> checkin(Request<types::CheckinInput>) override { return none<types::CheckinReply>(); }
  Op<types::ClusterReply> modify(Request<types::ClusterInput>) override { return none<types::ClusterReply>(); }
  Op<types::CommonReply> complete(Request<types::ClusterComplete>) override { return none<types::CommonReply>(); }
  Op<types::CommonReply> apply(Request<types::WalDataResponse>) override { return none<types::CommonReply>(); }
  // Hands over node_ as it is when the call comes in, so calls after detach() find null and are
  // answered with aborted.
  Op<types::CommonReply> checkout(Request<types::CheckoutInput>) override { return checkout_answer(node_); }

  // The service is shared with the server, so the cluster's destructor cuts its link to the node
  // explicitly.
  void detach() { node_ = nullptr; }

 private:
  // R appears only in the return type and cannot be deduced, so each caller names its response
  // type.
  template <class R>
  static Op<R> none() {
    co_return types::rpc::status(types::rpc::code::unimplemented, "not served here");
  }
  static Op<types::CommonReply> checkout_answer(ElectionNode* node) {
    // The null test must come first, since the switch is read through the pointer. A refused call
    // returns before the counter is raised.
    if (node == nullptr || node->refuse_checkout) co_return types::rpc::status(types::rpc::code::aborted, "refused");
    node->checkouts++;
    co_return types::CommonReply{.result = 1, .base = std::nullopt};
  }

  SmHandle h_;
  ElectionNode* node_;
};

namespace {

// Answers every command with success and keeps the SQL texts, until `stop`.
awaitable<void> record_db(Receiver<DbCmd> rx, std::shared_ptr<DbLog> db, std::shared_ptr<std::atomic<bool>> stop) {
  while (!*stop) {
    // The 20 ms limit brings the loop back to `stop` even when no command arrives. An empty outer
    // value means the time ran out, an empty inner one that the channel is closed.
    auto next = co_await with_timeout(rx.recv(), std::chrono::milliseconds(20));
    if (!next) continue;
    if (!*next) break;
    DbCmd cmd = std::move(**next);
    if (auto* sql = std::get_if<DbCmd::Sql>(&cmd.cmd)) {
      {
        // The text is stored and the lock released before the reply goes out, so whoever has seen
        // the reply also finds the statement in the log.
        std::lock_guard l(db->mu);
        db->sql.push_back(sql->sql);
      }
      sql->reply.send(DbResult(1));
    }
  }
}

}  // namespace

ElectionCluster::ElectionCluster(std::size_t count, uint64_t term) {
  // Counting from 1 matches node(n), which reads index n - 1.
  for (std::size_t i = 1; i <= count; ++i) {
    auto node = std::make_unique<ElectionNode>();
    node->n = i;
    SmCfg cfg;
    cfg.uuid = node_id(i).fmt();
    cfg.cfg_prefix = "n" + std::to_string(i);
    cfg.cfg_table = "public.qz_config";
    cfg.fs_dir = node->dir.path().string();
    cfg.term = term;
    cfg.term_min_sec = 0;
    cfg.tcp_timeout_ms = 500;
    auto [db_tx, db_rx] = make_channel<DbCmd>(10);
    node->h = make_sm_handle(SmHandleParts{.cfg = std::move(cfg),
                                           .db_cmd_tx = std::move(db_tx),
                                           .log = node->log.logger(),
                                           .ctx = make_node_context()});
    // Both flags are set before the server starts, so even the first incoming call meets a node
    // that has loaded its history and caught up.
    node->h.load_state->store(static_cast<uint8_t>(LoadState::HistoryLoaded));
    node->h.caught_up->store(true);
    rt.spawn(record_db(std::move(db_rx), node->db, node->db_stop));
    // The raw pointer stays valid when the unique_ptr is moved into `nodes` below, because the
    // node object itself does not move.
    node->service = std::make_shared<PeerService>(node->h.clone(), node.get());
    // Port 0 lets the system pick a free port, so clusters do not collide; the chosen one is read
    // back into node->port.
    auto server = types::GrpcServer(node->service).serve(rt.executor(), "127.0.0.1:0");
    EXPECT_TRUE(server) << server.error().text;
    if (server) {
      node->server = std::move(*server);
      node->port = node->server->port();
    }
    nodes.push_back(std::move(node));
  }
  // The cluster is passed as a parameter, not captured, because a coroutine copies its parameters
  // into its frame while captures stay in the lambda object.
  rt.run([](ElectionCluster* c) -> awaitable<void> {
    for (auto& node : c->nodes) {
      {
        auto w = co_await node->h.node_state->write();
        w->state.state = PeerState{.tag = PeerState::Good, .eligible = false, .since = Clock::now()};
      }
      for (auto& other : c->nodes) {
        if (other.get() == node.get()) continue;
        PeerInfo info;
        info.uuid = node_id(other->n);
        info.state = types::PingState::Good;
        info.port = static_cast<uint16_t>(other->port);
        info.address = boost::asio::ip::make_address("127.0.0.1");
        // The map and the list get the same record, so a change made through one is seen through
        // the other. In a cluster of three, node 2 lists 1 and then 3.
        SharedPeer peer = make_peer_record(std::move(info));
        {
          auto m = co_await node->h.peers_by_uuid->write();
          (*m)[node_id(other->n)] = peer;
        }
        auto list = co_await node->h.peers->write();
        list->push_back(peer);
      }
    }
  }(this));
}

ElectionCluster::~ElectionCluster() {
  // A failed test shows what every node logged: an election's outcome line
  // names each peer's refusal or why its call failed.
  if (::testing::Test::HasFailure()) {
    for (auto& node : nodes) {
      std::string text;
      for (const auto& line : node->log.lines()) text += "  " + line + "\n";
      std::cerr << "node " << node->n << " logged:\n" << text;
    }
  }
  for (auto& node : nodes) {
    if (node->server) node->server->shutdown();
    node->service->detach();
    *node->db_stop = true;
  }
  // Longer than two of record_db's 20 ms waits, which gives the recorders time to notice the flag.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  for (auto& node : nodes) node->server.reset();
}

}  // namespace qz::rmc::test
