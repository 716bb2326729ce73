// The origin's side of a replicated transaction, over in-process nodes that
// talk over loopback gRPC: each node has its own handle and context, a peer
// server answering with the node's own handlers, and a fake database side
// that reads the node's DbCmd channel and records what it was asked.
//
// Node 1 leads the term; node 2 is the origin of every transaction. After
// every scenario no member may hold an open (modified, not completed)
// transaction in its fake database side.
// Checks KEY-1 (docs/design/convergence.md).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/spawn.hpp"
#include "gen/rg.hpp"
#include "peers/peer.hpp"
#include "records/accessors.hpp"
#include "road/catch_up.hpp"
#include "road/checkin.hpp"
#include "road/data_version.hpp"
#include "road/apply.hpp"
#include "road/member.hpp"
#include "road/store.hpp"
#include "road/row_order.hpp"
#include "road/fanout.hpp"
#include "road/origin.hpp"
#include "road/member_outcome.hpp"
#include "road/origin_outcome.hpp"
#include "road/outcome.hpp"
#include "wal/data_service.hpp"
#include "support/sm_fixture.hpp"
#include "support/wal_fixture.hpp"
#include "wal/wal_api.hpp"
#include "wal/wal_load.hpp"

namespace qz {
// Failure messages show a call's answer as "ok 5" or "error: <text>".
inline void PrintTo(const std::expected<int32_t, Error>& r, std::ostream* os) {
  if (r) *os << "ok " << *r;
  else *os << "error: " << r.error().text;
}
}  // namespace qz

namespace qz::rmc {
namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;
using test::LogCapture;
using test::TempDir;
using types::rpc::Outcome;
using S = types::SubtermState;

types::PeerUuid node_id(uint64_t n) { return types::PeerUuid{0, n}; }

// ------------------------------------------------------------ fake database

enum class TxState { Open, Prepared, Committed, RolledBack };

// What one node's database side was asked, and the faults it plays.
class FakeDb {
 public:
  struct Faults {
    std::optional<std::string> modify;   // every Modify fails with this text
    std::optional<int> modify_code;      // ... and this status code
    std::optional<uint32_t> modify_rows; // every Modify answers this many rows (default 1)
    std::optional<std::string> prepare;  // every Prepare fails (and rolls back)
    int commit_failures = 0;             // this many COMMIT PREPARED fail first
    std::optional<std::string> apply;    // every Apply fails with this text
    std::optional<uint64_t> rows_named;  // every count of rows answers this (default 1)
    std::optional<std::string> count;    // every count of rows fails with this text
    std::optional<int> count_code;       // ... and this status code
  };

  void set_faults(Faults f) {
    std::lock_guard l(mu_);
    faults_ = std::move(f);
  }
  // Set: a Modify's answer waits until this is cleared (a statement behind
  // a row lock, a stopped process), and every command after it with it.
  void hold_modifies(bool on) { hold_modifies_ = on; }
  bool holds_modifies() const { return hold_modifies_; }
  // Set: an Apply reports every change of its committed items as executed,
  // as the database side does, so that the node logs them.
  void report_applied(bool on) { report_applied_ = on; }
  bool reports_applied() const { return report_applied_; }
  std::vector<std::string> calls() const {
    std::lock_guard l(mu_);
    return calls_;
  }
  std::optional<TxState> state(uint64_t tx) const {
    std::lock_guard l(mu_);
    auto it = txs_.find(tx);
    if (it == txs_.end()) return std::nullopt;
    return it->second;
  }
  // Transactions still open (modified but neither prepared nor finished).
  size_t open() const {
    std::lock_guard l(mu_);
    size_t n = 0;
    for (const auto& [tx, s] : txs_) n += s == TxState::Open;
    return n;
  }
  size_t changes_applied() const {
    std::lock_guard l(mu_);
    return applied_;
  }
  // The value every one-value query answers (txid_status); none: it fails.
  void set_status(std::optional<std::string> text) {
    std::lock_guard l(mu_);
    status_ = std::move(text);
  }
  // The txid_status of one transaction, over the value every query answers.
  void set_status_of(uint64_t tx, std::string text) {
    std::lock_guard l(mu_);
    status_of_[tx] = std::move(text);
  }
  // The database finished a prepared transaction (COMMIT PREPARED or
  // ROLLBACK PREPARED) and the process died before its log heard of it.
  void finish_behind_the_log(uint64_t tx, bool commit) {
    std::lock_guard l(mu_);
    auto it = txs_.find(tx);
    if (it != txs_.end() && it->second == TxState::Prepared) it->second = commit ? TxState::Committed : TxState::RolledBack;
  }
  DbResult handle(DbCmd::Status& q) {
    std::lock_guard l(mu_);
    calls_.push_back("Status");
    // The names of the prepared transactions, "<term>_<subterm>_<version>".
    if (q.sql.find("pg_prepared_xacts") != std::string::npos) {
      std::string names;
      for (const auto& [tx, s] : txs_)
        if (s == TxState::Prepared && keys_.contains(tx))
          names += fmt::format("{}{}_{}_{}", names.empty() ? "" : " ", keys_[tx].term, keys_[tx].subterm,
                               keys_[tx].version);
      (void)q.value.send(std::move(names));
      return DbResult{1};
    }
    // The applied marks of one term among some sub-terms: those of the
    // committed transactions.
    if (auto at = q.sql.find("where term = "); at != std::string::npos && q.sql.find("qz_applied") < at) {
      std::string marks;
      for (const auto& [tx, s] : txs_)
        if (s == TxState::Committed && keys_.contains(tx) &&
            q.sql.find(fmt::format("term = {} ", keys_[tx].term)) != std::string::npos &&
            q.sql.find(fmt::format("({})", keys_[tx].subterm)) != std::string::npos)
          marks += fmt::format("{}{}", marks.empty() ? "" : " ", keys_[tx].subterm);
      (void)q.value.send(std::move(marks));
      return DbResult{1};
    }
    // The states of several transactions at once ("<tx>:<state>;..."); one
    // this database cannot tell is left out.
    if (auto from = q.sql.find("unnest(array["); from != std::string::npos) {
      std::string answer;
      std::istringstream ids(q.sql.substr(from + 13, q.sql.find(']', from) - from - 13));
      for (std::string id; std::getline(ids, id, ',');) {
        auto known = status_of_.find(std::stoull(id));
        if (known == status_of_.end() && !status_) continue;
        answer += (answer.empty() ? "" : ";") + id + ":" + (known != status_of_.end() ? known->second : *status_);
      }
      (void)q.value.send(std::move(answer));
      return DbResult{1};
    }
    for (const auto& [tx, text] : status_of_)
      if (q.sql.find("BIGINT '" + std::to_string(tx) + "'") != std::string::npos) {
        (void)q.value.send(std::string(text));
        return DbResult{1};
      }
    if (!status_) return fail("no database");
    (void)q.value.send(std::string(*status_));
    return DbResult{1};
  }

  DbResult handle(DbCmd::Modify& m) {
    std::lock_guard l(mu_);
    const uint64_t tx = m.input.entity->tx;
    calls_.push_back("Modify");
    if (faults_.modify) {
      txs_[tx] = TxState::RolledBack;
      return fail(*faults_.modify, faults_.modify_code);
    }
    txs_[tx] = TxState::Open;
    return DbResult{faults_.modify_rows.value_or(1)};
  }
  DbResult handle(DbCmd::Complete& c) {
    std::lock_guard l(mu_);
    calls_.push_back(std::string(c.commit.fmt()));
    auto it = txs_.find(c.tx);
    switch (c.commit) {
      case types::CommitAction::Prepare:
        if (it == txs_.end() || it->second != TxState::Open) return fail("no open transaction");
        if (faults_.prepare) {
          it->second = TxState::RolledBack;
          return fail(*faults_.prepare);
        }
        it->second = TxState::Prepared;
        keys_[c.tx] = c.key;
        return DbResult{0};
      case types::CommitAction::Commit:
        // No longer prepared but committed: its applied mark is there.
        if (it != txs_.end() && it->second == TxState::Committed) return DbResult{1};
        if (it == txs_.end() || it->second != TxState::Prepared) return fail("no prepared transaction");
        if (faults_.commit_failures > 0) {
          --faults_.commit_failures;
          return fail("could not commit");
        }
        it->second = TxState::Committed;
        return DbResult{1};
      case types::CommitAction::Rollback:
        if (it != txs_.end() && it->second != TxState::Committed) it->second = TxState::RolledBack;
        return DbResult{0};
    }
    return fail("unknown action");
  }
  DbResult handle(DbCmd::CountRows&) {
    std::lock_guard l(mu_);
    calls_.push_back("CountRows");
    if (faults_.count) return fail(*faults_.count, faults_.count_code);
    return DbResult{faults_.rows_named.value_or(1)};
  }
  DbResult handle(DbCmd::Apply& a) {
    std::lock_guard l(mu_);
    calls_.push_back("Apply");
    if (faults_.apply) return fail(*faults_.apply);
    size_t n = 0;
    for (const auto& item : a.data) n += item.data.size();
    applied_ += n;
    return DbResult{n};
  }

 private:
  mutable std::mutex mu_;
  Faults faults_;
  std::vector<std::string> calls_;
  std::map<uint64_t, TxState> txs_;  // by the origin's transaction id (one origin in these tests)
  std::map<uint64_t, types::EntityKey> keys_;  // the prepared ones' keys
  size_t applied_ = 0;
  std::optional<std::string> status_;
  std::map<uint64_t, std::string> status_of_;
  std::atomic<bool> report_applied_{false};
  std::atomic<bool> hold_modifies_{false};
};

awaitable<void> fake_db_loop(Receiver<DbCmd> commands, std::shared_ptr<FakeDb> db) {
  while (auto cmd = co_await commands.recv()) {
    if (std::holds_alternative<DbCmd::Modify>(cmd->cmd)) {
      boost::asio::steady_timer wait(co_await boost::asio::this_coro::executor);
      while (db->holds_modifies()) {
        wait.expires_after(std::chrono::milliseconds(5));
        co_await wait.async_wait(boost::asio::use_awaitable);
      }
    }
    if (auto* a = std::get_if<DbCmd::Apply>(&cmd->cmd); a && db->reports_applied()) {
      for (const auto& d : a->data) {
        if (d.state != types::CommitAction::Commit) continue;
        for (uint32_t v = 1; v <= d.data.size(); ++v) {
          types::ClusterInput in;
          in.entity = d.data[v - 1];
          in.orig = d.data[v - 1].origin;
          types::CheckinReply checkin;
          checkin.key = types::EntityKey{a->term, d.subterm, v};
          in.checkin = checkin;
          ApplyNotice notice{ApplyNotice::Applied{std::move(in)}};  // named: no temporary across the co_await
          (void)co_await a->pipe.send(std::move(notice));
        }
      }
      a->pipe = Sender<ApplyNotice>{};
      (void)a->reply.send(db->handle(*a));
      continue;
    }
    std::visit(
        [&](auto& c) {
          using C = std::decay_t<decltype(c)>;
          if constexpr (std::is_same_v<C, DbCmd::Modify> || std::is_same_v<C, DbCmd::Complete> ||
                        std::is_same_v<C, DbCmd::Apply> || std::is_same_v<C, DbCmd::Status> ||
                        std::is_same_v<C, DbCmd::CountRows>) {
            (void)c.reply.send(db->handle(c));
          } else {
            (void)c.reply.send(fail("not in this test"));
          }
        },
        cmd->cmd);
  }
}

awaitable<void> drain(Receiver<TermSignal> signals) {
  for (;;) {
    std::optional<TermSignal> signal = co_await signals.recv();
    if (!signal) break;
  }
}

// ----------------------------------------------------------- peer service

// The node's own handlers behind "rg.Grpc"; the leader's check-in answer
// can be rewritten by the test.
class NodeService : public types::Grpc {
 public:
  explicit NodeService(SmHandle h) : h_(std::move(h)) {}

  std::function<Outcome<types::CheckinReply>(Outcome<types::CheckinReply>)> rewrite_checkin;
  // A status to answer instead of checking the change in, or none.
  std::function<std::optional<types::rpc::Status>()> refuse_checkin;

  Op<types::WalDataResponse> data(Request<types::WalDataRequest> r) override {
    return do_handle_data(h_, std::move(r.message));
  }
  Op<types::PingEventResponse> ping(Request<types::PingEventRequest>) override {
    return none<types::PingEventResponse>();
  }
  Op<types::CommonReply> election(Request<types::ElectionEventRequest>) override { return none<types::CommonReply>(); }
  Op<types::CommonReply> confirm(Request<types::CompleteEventRequest>) override { return none<types::CommonReply>(); }
  Op<types::HistoryEventResponse> history(Request<types::HistoryEventRequest>) override {
    return none<types::HistoryEventResponse>();
  }
  Op<types::PingDbEventResponse> db(Request<types::PingDbEventRequest> r) override {
    return do_handle_db(h_, std::move(r.message));
  }
  Op<types::CheckinReply> checkin(Request<types::CheckinInput> r) override {
    if (refuse_checkin) {
      if (auto refusal = refuse_checkin()) co_return std::unexpected(std::move(*refusal));
    }
    auto out = co_await do_handle_checkin(h_, std::move(r.message));
    if (rewrite_checkin) out = rewrite_checkin(std::move(out));
    co_return out;
  }
  Op<types::ClusterReply> modify(Request<types::ClusterInput> r) override {
    return do_handle_modify(h_, std::move(r.message), r.deadline);
  }
  Op<types::CommonReply> complete(Request<types::ClusterComplete> r) override {
    return do_handle_complete(h_, std::move(r.message));
  }
  Op<types::CommonReply> apply(Request<types::WalDataResponse> r) override {
    return do_handle_apply(h_, std::move(r.message));
  }
  Op<types::CommonReply> checkout(Request<types::CheckoutInput> r) override {
    return do_handle_checkout(h_, std::move(r.message));
  }
  bool must_finish(types::GrpcMethod) const override { return true; }

 private:
  template <class R>
  static Op<R> none() {
    co_return types::rpc::status(types::rpc::code::unimplemented, "");
  }
  SmHandle h_;
};

// ------------------------------------------------------------- the cluster

struct Node {
  uint64_t n = 0;
  TempDir dir;
  LogCapture log;
  SmHandle h;
  std::shared_ptr<FakeDb> db = std::make_shared<FakeDb>();
  std::vector<LocalCheck> own_checks;  // the outcome loop's, between its rounds
  std::shared_ptr<NodeService> service;
  std::unique_ptr<types::rpc::GenericServer> server;
};

struct ClusterOptions {
  size_t nodes = 4;
  types::ClusterCommit rule{};  // the nodes' default rule
  uint16_t def_sql_timeout_sec = 1;
  uint8_t min_cluster_size = 3;
};

class TestCluster {
 public:
  static constexpr auto scenario_limit = 20s;

  explicit TestCluster(ClusterOptions o) : guard_(io_.get_executor()) {
    for (int i = 0; i < 3; ++i) threads_.emplace_back([this] { io_.run(); });
    for (uint64_t n = 1; n <= o.nodes; ++n) {
      auto node = std::make_unique<Node>();
      node->n = n;
      SmCfg cfg;
      cfg.uuid = node_id(n).fmt();
      cfg.cfg_prefix = "n" + std::to_string(n);
      cfg.fs_dir = node->dir.path().string();
      cfg.peers = static_cast<uint16_t>(o.nodes - 1);
      cfg.def_cluster_commit = o.rule;
      cfg.def_sql_timeout_sec = o.def_sql_timeout_sec;
      cfg.min_cluster_size = o.min_cluster_size;
      cfg.tx_data_cooldown_sec = 0;
      auto db = make_channel<DbCmd>(10);
      auto term_signals = make_channel<TermSignal>(100);
      node->h = make_sm_handle(SmHandleParts{.cfg = std::move(cfg),
                                             .db_cmd_tx = std::move(db.sender),
                                             .term_tx = std::move(term_signals.sender),
                                             .log = node->log.logger(),
                                             .ctx = make_node_context()});
      // The node's files carry its own id, as a started node's do.
      WalEnv env = test::make_env(node->dir.path(), false, node->log);
      WalSettings ws = env.cfg->get();
      ws.uuid = node_id(n).fmt();
      env.cfg->set(std::move(ws));
      node->h.store = std::make_shared<WalStore>(std::move(env), 2);
      SmServices services;
      add_coordination_services(services);
      add_peer_services(services);
      node->h.services = std::make_shared<const SmServices>(std::move(services));
      qz::spawn(io_.get_executor(), fake_db_loop(std::move(db.receiver), node->db));
      qz::spawn(io_.get_executor(), drain(std::move(term_signals.receiver)));
      node->service = std::make_shared<NodeService>(node->h);
      auto server = types::GrpcServer(node->service).serve(io_.get_executor(), "127.0.0.1:0");
      if (!server) throw std::runtime_error(server.error().text);
      node->server = std::move(*server);
      nodes_.push_back(std::move(node));
    }
    run([this]() -> awaitable<void> { co_await wire(); });
  }

  ~TestCluster() {
    for (auto& node : nodes_) {
      node->server->shutdown();
      node->server.reset();
      node->service.reset();
      node->h = SmHandle{};
    }
    std::this_thread::sleep_for(50ms);  // let the fake database sides see their channels close
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  Node& node(uint64_t n) { return *nodes_.at(n - 1); }

  // Runs the scenario on the cluster's runtime; fails the test after
  // `limit`.
  void run(std::function<awaitable<void>()> scenario, std::chrono::seconds limit = scenario_limit) {
    auto done = boost::asio::co_spawn(io_, scenario(), boost::asio::use_future);
    if (done.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "scenario did not finish within " << limit.count() << " s";
      for (auto& node : nodes_)
        for (const auto& line : node->log.lines()) std::fprintf(stderr, "n%llu %s\n", (unsigned long long)node->n, line.c_str());
      std::abort();  // the coroutine still refers to the test's frame
    }
    done.get();
  }

 private:
  // Every node knows every other as a Good peer (the leader as Leader); node
  // 1 leads term 1; every node is bound, checked and loaded.
  awaitable<void> wire() {
    std::vector<SharedPeer> records;  // one record per node and holder
    for (auto& self : nodes_) {
      SharedPeer leader;
      for (auto& other : nodes_) {
        if (other.get() == self.get()) continue;
        PeerInfo info;
        info.uuid = node_id(other->n);
        info.state = other->n == 1 ? types::PingState::Leader : types::PingState::Good;
        info.address = boost::asio::ip::make_address("127.0.0.1");
        info.port = static_cast<uint16_t>(other->server->port());
        auto record = make_peer_record(std::move(info));
        if (other->n == 1) leader = record;
        (*co_await self->h.peers_by_uuid->write())[node_id(other->n)] = record;
        (co_await self->h.peers->write())->push_back(record);
      }
      {
        auto node = co_await self->h.node_state->write();
        node->term = 1;
        node->state.state = PeerState{.tag = self->n == 1 ? PeerState::Leader : PeerState::Good};
        node->leader = self->n == 1 ? PeerId::own() : PeerId::from_shared(leader);
        node->bound_addr = boost::asio::ip::make_address("127.0.0.1");
      }
      self->h.max_term->store(1);
      self->h.subterm_counter->store(1);
      self->h.db_ready->store(true);
      self->h.load_state->store(static_cast<uint8_t>(LoadState::WalFilesLoaded));
      self->h.caught_up->store(true);
    }
  }

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
  std::vector<std::unique_ptr<Node>> nodes_;
};

// ------------------------------------------------------------------ helpers

awaitable<void> sleep_for(std::chrono::milliseconds d) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
  co_await t.async_wait(boost::asio::use_awaitable);
}

// One round of the origin's check of its own committed sub-terms (the
// outcome loop runs it every second), the clients' transactions
// `committed` committed in its database.
awaitable<void> check_at_origin(Node& origin, const std::vector<uint64_t>& committed) {
  for (uint64_t tx : committed) origin.db->set_status_of(tx, "committed");
  co_await check_own_commits(origin.h, node_id(origin.n), origin.own_checks, "n" + std::to_string(origin.n));
}
awaitable<void> check_at_origin(Node& origin, uint64_t committed) {
  const std::vector<uint64_t> one{committed};
  co_await check_at_origin(origin, one);
}

// Polls `done` every 20 ms for up to 10 s.
awaitable<bool> eventually(std::function<bool()> done) {
  for (int i = 0; i < 500; ++i) {
    if (done()) co_return true;
    co_await sleep_for(20ms);
  }
  co_return done();
}

// One row change of transaction `tx` of node 2 on table public.items.
types::ClusterInput change(uint64_t tx, int64_t id) {
  types::DbInputEntity e;
  e.tx = tx;
  e.table = types::TableRef{.oid = 16384,
                            .db = "app",
                            .schema = "public",
                            .table = "items",
                            .columns = {{.attnum = 1, .oid = 20, .name = "id", .pk = true},
                                        {.attnum = 2, .oid = 25, .name = "name", .pk = false}}};
  e.new_data[1] = types::VarType::make_int(id);
  e.new_data[2] = types::VarType::make_text("apple");
  e.action = 1;  // Insert
  e.origin = node_id(2);
  types::ClusterInput input;
  input.entity = std::move(e);
  return input;
}

// The same row changed instead: an update of its name, or a delete.
types::ClusterInput row_change(uint64_t tx, int64_t id, int32_t action) {
  types::ClusterInput input = change(tx, id);
  auto& e = *input.entity;
  e.action = action;
  e.old_data = e.new_data;
  if (action == types::Action::Update)
    e.new_data[2] = types::VarType::make_text("pear");
  else
    e.new_data.clear();
  return input;
}

types::ClusterComplete complete_call(uint64_t tx, types::CommitAction action) {
  return types::ClusterComplete{.txid = tx, .commit = static_cast<int32_t>(action.value)};
}

// The origin's complete `action` of its transaction `tx` (sub-term `key`)
// as it reaches party member `member`.
awaitable<Outcome<types::CommonReply>> complete_at(Node& member, uint64_t tx, const types::EntityKey& key,
                                                   types::CommitAction action) {
  types::ClusterComplete call = complete_call(tx, action);
  call.key = key;
  call.orig = node_id(2);
  call.base = co_await read_locked_head(member.h, 0);
  co_return co_await do_handle_complete(member.h, std::move(call));
}

// The state the node's log records for the sub-term, if it holds it.
std::optional<S> logged_state(Node& node, const types::EntityKey& key) {
  auto file = node.h.wal_files->get(key.term);
  if (!file) return std::nullopt;
  for (const auto& page : file->pages())
    for (const auto& item : page.items)
      if (item.subterm == key.subterm) return static_cast<S::Value>(item.state);
  return std::nullopt;
}

awaitable<std::optional<PendingTx>> pending_at(Node& node, uint64_t origin, uint64_t tx) {
  auto map = co_await node.h.pending_txs->read();
  auto it = map->find(PendingTxKey{node_id(origin), tx});
  if (it == map->end()) co_return std::nullopt;
  co_return it->second;
}

// Transaction `tx` of node 2 (origin) saved and prepared at `member`, its
// party; its key.
awaitable<types::EntityKey> prepared_at_member(Node& origin, Node& member, uint64_t tx) {
  auto saved = co_await cluster_save(origin.h, change(tx, 1));
  EXPECT_EQ(saved, CallResult(1));
  const auto key = (co_await pending_at(origin, 2, tx))->key;
  auto prepared = co_await complete_at(member, tx, key, types::CommitAction::Prepare);
  EXPECT_TRUE(prepared.has_value()) << prepared.error().text;
  co_return key;
}

awaitable<void> expect_nothing_open(TestCluster& c, const std::vector<uint64_t>& nodes) {
  for (uint64_t n : nodes) {
    auto& db = *c.node(n).db;
    auto settled1 = co_await eventually([&] { return db.open() == 0; });
    EXPECT_TRUE(settled1) << "node " << n << " keeps a transaction open";
  }
}

using Calls = std::vector<std::string>;

// --------------------------------------------------------------- scenarios

TEST(OriginTest, SaveAndCommitReachEveryMemberAndThePeersOutside) {
  // Rule All over 3 peers: the leader names both other nodes as the party;
  // the leader itself stays outside and gets the apply.
  TestCluster c({.nodes = 4, .rule = types::ClusterCommit{types::ClusterCommitAll{}}});
  c.run([&]() -> awaitable<void> {
    auto& origin = c.node(2);
    // ---- two changes of transaction 100 are saved at both members
    auto first = co_await cluster_save(origin.h, change(100, 1));
    EXPECT_EQ(first, CallResult(2));
    auto second = co_await cluster_save(origin.h, change(100, 2));
    EXPECT_EQ(second, CallResult(2));

    auto entry = co_await pending_at(origin, 2, 100);
    EXPECT_TRUE(entry.has_value());
    if (!entry) co_return;
    const types::EntityKey key = entry->key;
    EXPECT_EQ(key.term, 1u);
    EXPECT_EQ(key.version, 1u) << "the key of the change that registered the transaction";
    EXPECT_EQ(entry->party, (std::map<types::PeerUuid, bool>{{node_id(3), false}, {node_id(4), false}}));
    EXPECT_EQ(logged_state(origin, key), S::WalSaved);
    EXPECT_TRUE(logged_state(c.node(1), key).has_value()) << "the leader logs what it checked in";
    for (uint64_t m : {3, 4}) {
      EXPECT_EQ(logged_state(c.node(m), key), S::WalSaved) << m;
      EXPECT_EQ(c.node(m).db->state(100), TxState::Open) << m;
    }

    // ---- commit: prepare then commit at each member, apply at the leader
    auto committed = co_await cluster_complete(origin.h, complete_call(100, types::CommitAction::Commit));
    EXPECT_EQ(committed, CallResult(2));
    auto left100 = co_await pending_at(origin, 2, 100);
    EXPECT_FALSE(left100.has_value());
    for (uint64_t m : {3, 4}) {
      EXPECT_EQ(c.node(m).db->calls(), (Calls{"Modify", "Modify", "Prepare", "Commit"})) << m;
      EXPECT_EQ(c.node(m).db->state(100), TxState::Committed) << m;
      EXPECT_EQ(logged_state(c.node(m), key), S::PartyCommited) << m;
    }
    auto& leader_db = *c.node(1).db;
    auto settled3 = co_await eventually([&] { return leader_db.changes_applied() == 2; });
    EXPECT_TRUE(settled3) << "apply at the leader";
    EXPECT_EQ(leader_db.calls(), (Calls{"Apply"}));
    co_await check_at_origin(origin, 100);
    auto settled4 = co_await eventually([&] { return logged_state(origin, key) == S::ClusterCommited; });
    EXPECT_TRUE(settled4);
    const std::vector<uint64_t> members{1, 3, 4};
    co_await expect_nothing_open(c, members);
  });
}

TEST(OriginTest, LeaderAsOriginChecksInLocally) {
  // Half over 2 peers: one member (node 2); node 3 gets the apply.
  TestCluster c({.nodes = 3});
  c.run([&]() -> awaitable<void> {
    auto& leader = c.node(1);
    types::ClusterInput input = change(71, 1);
    input.entity->origin = node_id(1);
    auto saved = co_await cluster_save(leader.h, std::move(input));
    EXPECT_EQ(saved, CallResult(1));
    auto committed = co_await cluster_complete(leader.h, complete_call(71, types::CommitAction::Commit));
    EXPECT_EQ(committed, CallResult(1));
    EXPECT_EQ(c.node(2).db->calls(), (Calls{"Modify", "Prepare", "Commit"}));
    auto& outside = *c.node(3).db;
    auto applied = co_await eventually([&] { return outside.changes_applied() == 1; });
    EXPECT_TRUE(applied);
    const std::vector<uint64_t> members{2, 3};
    co_await expect_nothing_open(c, members);
  });
}

// KEY-1: a transaction's later change checks in only in the term of its
// first change. Once the leader has moved on, the client is told to run the
// transaction again; its rollback ends the part already saved at every
// member, and the next run takes a key of the new term.
TEST(OriginTest, ALaterChangeAfterTheLeaderMovedOnIsRefusedAndRolledBackEverywhere) {
  // Half over 2 peers: node 3 is the party, the leader (node 1) gets the apply.
  TestCluster c({.nodes = 3});
  c.run([&]() -> awaitable<void> {
    auto& origin = c.node(2);
    auto& leader = c.node(1);
    auto first = co_await cluster_save(origin.h, change(130, 1));
    EXPECT_EQ(first, CallResult(1));

    // ---- the leader moves on to term 2 (its sub-term limit, a full log
    // file) between the two changes of the transaction
    {
      auto st = co_await leader.h.node_state->write();
      st->term = 2;
    }
    leader.h.subterm_counter->store(1);
    auto second = co_await cluster_save(origin.h, change(130, 2));
    EXPECT_EQ(second, CallResult(fail("Transaction 130 began in term 1 (1.1.1) and the leader leads term 2: a later "
                                      "change cannot be ordered against that term's other changes here; roll the "
                                      "transaction back and run it again [00..000002]")));

    // ---- the client rolls back: nothing stays open
    auto rolled = co_await cluster_complete(origin.h, complete_call(130, types::CommitAction::Rollback));
    EXPECT_EQ(rolled, CallResult(0));
    EXPECT_EQ(c.node(3).db->state(130), TxState::RolledBack);
    EXPECT_EQ(logged_state(origin, types::EntityKey{1, 1, 1}), S::Rollback);
    const std::vector<uint64_t> members{1, 3};
    co_await expect_nothing_open(c, members);

    // ---- run again, it takes term 2 and commits
    for (int64_t id : {1, 2}) {
      auto saved = co_await cluster_save(origin.h, change(131, id));
      EXPECT_EQ(saved, CallResult(1)) << id;
    }
    EXPECT_EQ((co_await pending_at(origin, 2, 131))->key.term, 2u);
    auto committed = co_await cluster_complete(origin.h, complete_call(131, types::CommitAction::Commit));
    EXPECT_EQ(committed, CallResult(1));
    auto applied = co_await eventually([&] { return leader.db->changes_applied() == 2; });
    EXPECT_TRUE(applied);
  });
}

// KEY-1 in depth: the origin holds a change of the row keyed higher than
// the key the leader gives its client's change (a leader that did not know
// of that change: one of a newer term, or of its own term's tail). The
// client's statement ran on it, and the change would commit on top of it
// with the lower key: the Save fails before any member runs it. A change of
// another row goes on.
TEST(OriginTest, AChangeKeyedBelowAHeldChangeOfItsRowFailsTheSave) {
  TestCluster c({.nodes = 3});
  c.run([&]() -> awaitable<void> {
    auto& origin = c.node(2);
    const types::EntityKey higher{2, 4, 1};
    auto file = co_await get_or_create(origin.h, higher);
    EXPECT_TRUE(file.has_value());
    if (!file) co_return;
    auto held = *change(40, 1).entity;
    held.origin = node_id(3);
    InsertArgs args;
    args.entity.value = held;
    args.subterm = higher.subterm;
    args.version = higher.version;
    args.state = S::ClusterCommited;
    auto put = co_await async_insert_with_state(origin.h.store->io, *file, std::move(args));
    EXPECT_TRUE(put.has_value());

    auto r = co_await cluster_save(origin.h, row_change(41, 1, types::Action::Update));
    EXPECT_EQ(r, CallResult(fail("Change 1.1.1 of public.items comes after the change 2.4 of its row held here, "
                                 "which has a higher key: roll the transaction back and run it again")));
    EXPECT_TRUE(c.node(3).db->calls().empty());
    auto other = co_await cluster_save(origin.h, change(42, 2));
    EXPECT_EQ(other, CallResult(1));
  });
}

// TAIL-1: term 1 went on to sub-term 5 (node 3's change of a row,
// committed at its party), while the origin (node 2) and node 1 were cut
// off and hold the term only to sub-term 4. Node 1 then won the election of
// term 2 all the same. The origin's client changes row 7 from the values
// it holds; node 1's check-in knows nothing of 1.5, and the change was
// taken on the row's old values: the nodes holding 1.5 could never apply it
// (or matched a value that had returned), and the origin could never apply
// 1.5. The Save fails before any member runs the change when the tail
// changed the row; a tail of other rows, or one the origin holds, stops
// nothing.
TEST(OriginTest, AChangeOfARowAnEarlierTermsTailChangedFailsWhereTheTailIsLacking) {
  struct Case {
    std::string name;
    int64_t tail_row;  // the row 1.5 changes
    bool origin_holds_tail;
    bool refused;
  };
  const std::vector<Case> cases{
      {"the tail changed the row", 7, false, true},
      {"the tail changed another row", 8, false, false},
      {"the origin holds the tail", 7, true, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    TestCluster c({.nodes = 3});
    c.run([&]() -> awaitable<void> {
      // Term 1 as each node holds it, committed: 1.1 to 1.4 everywhere
      // (other rows), 1.5 at node 3 (and the origin, in one case).
      auto hold = [](Node& node, uint32_t subterm, int64_t row, uint64_t origin) -> awaitable<void> {
        auto file = co_await get_or_create(node.h, types::EntityKey{1, subterm, 1});
        EXPECT_TRUE(file.has_value());
        if (!file) co_return;
        auto e = *change(900 + subterm, row).entity;
        e.origin = node_id(origin);
        InsertArgs args;
        args.entity.value = e;
        args.subterm = subterm;
        args.version = 1;
        args.state = S::ClusterCommited;
        auto put = co_await async_insert_with_state(node.h.store->io, *file, std::move(args));
        EXPECT_TRUE(put.has_value());
        (*file)->least_completed_subterm.store(subterm);
      };
      for (uint64_t n : {1, 2, 3})
        for (uint32_t s = 1; s <= 4; ++s) co_await hold(c.node(n), s, 100 + s, 3);
      co_await hold(c.node(3), 5, k.tail_row, 3);
      if (k.origin_holds_tail) co_await hold(c.node(2), 5, k.tail_row, 3);
      // ---- node 1 leads term 2
      for (uint64_t n : {1, 2, 3}) {
        auto st = co_await c.node(n).h.node_state->write();
        st->term = 2;
      }
      c.node(1).h.subterm_counter->store(1);

      auto& origin = c.node(2);
      auto r = co_await cluster_save(origin.h, row_change(60, 7, types::Action::Update));
      if (!k.refused) {
        EXPECT_EQ(r, CallResult(1));
        auto rolled = co_await cluster_complete(origin.h, complete_call(60, types::CommitAction::Rollback));
        EXPECT_EQ(rolled, CallResult(0));
        co_return;
      }
      EXPECT_EQ(r, CallResult(fail("This node lacks the change 1.5 of an earlier term, which may have committed a "
                                   "newer version of this row: the row takes changes again once this node holds it")));
      EXPECT_TRUE(c.node(1).db->calls().empty());
      EXPECT_TRUE(c.node(3).db->calls().empty());
      auto rolled = co_await cluster_complete(origin.h, complete_call(60, types::CommitAction::Rollback));
      EXPECT_EQ(rolled, CallResult(0));
      const std::vector<uint64_t> members{1, 3};
      co_await expect_nothing_open(c, members);
    });
  }
}

TEST(OriginTest, ALeaderThatNeverSawTheTransactionContinuesAfterItsLastChange) {
  TestCluster c({.nodes = 3});
  c.run([&]() -> awaitable<void> {
    auto& origin = c.node(2);
    for (int64_t id : {1, 2}) {
      auto saved = co_await cluster_save(origin.h, change(140, id));
      EXPECT_EQ(saved, CallResult(1)) << id;
    }
    // ---- a newly elected leader holds no check-in record of the transaction
    (co_await c.node(1).h.checkin_records->write())->clear();
    auto third = co_await cluster_save(origin.h, change(140, 3));
    EXPECT_EQ(third, CallResult(1));
    auto committed = co_await cluster_complete(origin.h, complete_call(140, types::CommitAction::Commit));
    EXPECT_EQ(committed, CallResult(1));
    EXPECT_EQ(c.node(3).db->calls(), (Calls{"Modify", "Modify", "Modify", "Prepare", "Commit"}));
    auto& leader_db = *c.node(1).db;
    auto applied = co_await eventually([&] { return leader_db.changes_applied() == 3; });
    EXPECT_TRUE(applied);
  });
}

TEST(OriginTest, MemberRefusingPrepareRollsTheTransactionBackEverywhere) {
  TestCluster c({.nodes = 4, .rule = types::ClusterCommit{types::ClusterCommitAll{}}});
  c.run([&]() -> awaitable<void> {
    auto& origin = c.node(2);
    auto saved7 = co_await cluster_save(origin.h, change(7, 1));
    EXPECT_EQ(saved7, CallResult(2));
    const auto key = (co_await pending_at(origin, 2, 7))->key;
    c.node(4).db->set_faults({.prepare = "could not prepare"});

    auto r = co_await cluster_complete(origin.h, complete_call(7, types::CommitAction::Commit));
    EXPECT_FALSE(r.has_value());
    if (!r) {
      EXPECT_NE(r.error().text.find("status: Internal"), std::string::npos) << r.error().text;
      EXPECT_NE(r.error().text.find("could not prepare"), std::string::npos) << r.error().text;
    }
    EXPECT_EQ(logged_state(origin, key), S::Rollback);
    for (uint64_t m : {3, 4}) EXPECT_EQ(c.node(m).db->state(7), TxState::RolledBack) << m;
    EXPECT_EQ(c.node(3).db->calls(), (Calls{"Modify", "Prepare", "Rollback"}));
    EXPECT_EQ(c.node(1).db->changes_applied(), 0u) << "nothing committed, nothing applied";
    const std::vector<uint64_t> members{1, 3, 4};
    co_await expect_nothing_open(c, members);
  });
}

// HELD-1, "held means its outcome is held" (docs/design/convergence.md).
// Node 4 is dropped from the party of node 2's update of row 1, which goes
// on without it (and commits at the rest), and logs its part rolled back,
// not knowing the outcome. Its completed mark passes the sub-term (the
// outcome round moves it over what is finished here) and its data version
// is rebuilt. Its client then updates row 1 from the value its database
// still holds: refused, at node 4 itself when it ran the change (it knows
// the rows), else at the leader, which the data version tells that node 4
// has not seen the sub-term. Before, node 4 listed the sub-term as held,
// the leader skipped it, and the stale update was taken.
TEST(OriginTest, AMemberDroppedFromAPartyTakesNoChangeOfItsRowsBeforeItKnowsTheOutcome) {
  struct Case {
    std::string name;
    bool modify_ran;  // node 4 ran the change before it was dropped
    std::string refusal;
  };
  const std::vector<Case> cases{
      {"its modify failed", true, "only rolled back"},
      {"its modify never came", false, "is still under way, not yet applied at the origin"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // The default rule (half over 3 peers) needs one member: node 3. Where
    // node 4 runs the change, the leader names it too, so the party goes on
    // without it.
    TestCluster c({.nodes = 4});
    std::atomic<int> checkins{0};
    if (k.modify_ran)
      c.node(1).service->rewrite_checkin = [&](Outcome<types::CheckinReply> r) {
        if (r && ++checkins == 1) r->party.push_back(node_id(4));
        return r;
      };
    c.run([&]() -> awaitable<void> {
      auto& origin = c.node(2);
      auto& dropped = c.node(4);
      // ---- node 2 updates row 1; node 4 is dropped and rolls its part back
      if (k.modify_ran) dropped.db->set_faults({.modify = "disk full"});
      EXPECT_EQ(co_await cluster_save(origin.h, row_change(11, 1, types::Action::Update)), CallResult(1));
      const auto key = (co_await pending_at(origin, 2, 11))->key;
      if (!k.modify_ran) {
        auto r = co_await complete_at(dropped, 11, key, types::CommitAction::Rollback);
        EXPECT_TRUE(r) << r.error().text;
      }
      EXPECT_TRUE(co_await eventually([&] { return logged_state(dropped, key) == S::Rollback; }));
      dropped.db->set_faults({});
      // As the outcome round and the term task do after the record.
      (void)release_finished_data(dropped.h, std::chrono::hours(1), false);
      co_await build_data_version(dropped.h, key.term);

      // ---- node 4's client updates row 1 from the old value
      types::ClusterInput stale = row_change(20, 1, types::Action::Update);
      stale.entity->origin = node_id(4);
      stale.boundaries = types::BoundaryType{types::PkBoundary{}};  // judged by row
      auto r = co_await cluster_save(dropped.h, std::move(stale));
      EXPECT_FALSE(r.has_value()) << "a change built on the value the party moved past was taken";
      if (!r) {
        EXPECT_NE(r.error().text.find(k.refusal), std::string::npos) << r.error().text;
      }
      EXPECT_EQ(c.node(3).db->state(20), std::nullopt) << "a member ran it";
      (void)co_await cluster_complete(dropped.h, complete_call(20, types::CommitAction::Rollback));
      (void)co_await cluster_complete(origin.h, complete_call(11, types::CommitAction::Rollback));
    });
  }
}

TEST(OriginTest, ParentMemberFailureFailsTheSave) {
  // Nodes(2) ("nodes>=3"): one member, node 3; the leader's answer names it
  // as a parent, which must succeed.
  TestCluster c({.nodes = 3, .rule = types::ClusterCommit::nodes(2)});
  c.node(1).service->rewrite_checkin = [](Outcome<types::CheckinReply> r) {
    if (r) std::swap(r->party, r->parent);
    return r;
  };
  c.run([&]() -> awaitable<void> {
    auto& origin = c.node(2);
    c.node(3).db->set_faults({.modify = "duplicate key"});
    auto r = co_await cluster_save(origin.h, change(9, 1));
    EXPECT_EQ(r, CallResult(fail("Fail to modify peer [00..000003] of party: 0/1: duplicate key")));

    // The client rolls its transaction back and says so.
    auto completed9 = co_await cluster_complete(origin.h, complete_call(9, types::CommitAction::Rollback));
    EXPECT_EQ(completed9, CallResult(0));
    auto left9 = co_await pending_at(origin, 2, 9);
    EXPECT_FALSE(left9.has_value());
    EXPECT_EQ(c.node(3).db->calls(), (Calls{"Modify", "Rollback"}));
    const std::vector<uint64_t> members{1, 3};
    co_await expect_nothing_open(c, members);
  });
}

TEST(OriginTest, ChangeTheOriginCannotStoreIsRolledBackAtTheMember) {
  // Half over 2 peers: one member, node 3. The origin's log holds the key
  // the leader gives already, so the origin cannot store the change that
  // the member runs meanwhile.
  TestCluster c({.nodes = 3});
  const types::EntityKey held{1, 900, 1};
  c.node(1).service->rewrite_checkin = [held](Outcome<types::CheckinReply> r) {
    if (r) r->key = held;
    return r;
  };
  c.run([&]() -> awaitable<void> {
    auto& origin = c.node(2);
    auto file = co_await get_or_create(origin.h, held);
    EXPECT_TRUE(file.has_value());
    if (!file) co_return;
    InsertArgs args;
    args.entity.value = *change(30, 1).entity;
    args.subterm = held.subterm;
    args.version = held.version;
    args.state = S::WalSaved;
    auto put = co_await async_insert_with_state(origin.h.store->io, *file, std::move(args));
    EXPECT_TRUE(put.has_value());
    // The member holds the term up to the key's sub-term.
    auto member_file = co_await get_or_create(c.node(3).h, held);
    EXPECT_TRUE(member_file.has_value());
    if (member_file) (*member_file)->least_completed_subterm.store(held.subterm - 1);

    auto r = co_await cluster_save(origin.h, change(31, 1));
    EXPECT_FALSE(r.has_value());
    if (!r) {
      EXPECT_NE(r.error().text.find("already exists"), std::string::npos) << r.error().text;
    }
    EXPECT_EQ(c.node(3).db->calls(), (Calls{"Modify", "Rollback"}));
    EXPECT_EQ(c.node(3).db->state(31), TxState::RolledBack);
    const std::vector<uint64_t> members{3};
    co_await expect_nothing_open(c, members);
  });
}

TEST(OriginTest, CheckinRetriesOnlyAfterMissingData) {
  struct Case {
    std::string name;
    int refusals;  // check-ins the leader refuses before it accepts
    types::rpc::Status refusal;
    CallResult want;
    size_t catch_ups;
  };
  const types::rpc::Status data_loss{.code = types::rpc::code::data_loss, .text = "Requered to run ..."};
  const Case cases[] = {
      {"three times missing data, then saved", 3, data_loss, CallResult(1), 3},
      {"a fourth refusal ends the save", 4, data_loss, CallResult(fail("Requered to run ...")), 3},
      {"no leader ends it at once", 4, {.code = types::rpc::code::unavailable, .text = "No Cluster Leader Set"},
       CallResult(fail("No Cluster Leader Set")), 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    TestCluster c({.nodes = 3});
    auto refused = std::make_shared<std::atomic<int>>(0);
    c.node(1).service->refuse_checkin = [&k, refused]() -> std::optional<types::rpc::Status> {
      if (refused->fetch_add(1) < k.refusals) return k.refusal;
      return std::nullopt;
    };
    c.run([&]() -> awaitable<void> {
      auto& origin = c.node(2);
      auto saved = co_await cluster_save(origin.h, change(41, 1));
      EXPECT_EQ(saved, k.want);
      size_t catch_ups = 0;
      for (const auto& line : origin.log.lines())
        catch_ups += line.find("tryign to load data and repeat") != std::string::npos;
      EXPECT_EQ(catch_ups, k.catch_ups);
      auto completed = co_await cluster_complete(origin.h, complete_call(41, types::CommitAction::Rollback));
      EXPECT_EQ(completed, CallResult(0));
      const std::vector<uint64_t> members{3};
      co_await expect_nothing_open(c, members);
    });
  }
}

// Every change of a transaction goes to the party that holds its earlier
// changes. The leader picks a later change's members anew (from the peers
// working at that moment, or itself as the last resort): a member that
// holds no earlier change of the transaction would run the change alone,
// match no row, or commit a part of the transaction (ORIGIN-2).
TEST(OriginTest, LaterChangesOfATransactionKeepItsParty) {
  struct Case {
    const char* name;
    std::vector<uint64_t> party, parent;  // what the leader names for the second change
    bool saved;
  };
  for (const Case& k : {Case{"another peer", {4}, {}, true}, Case{"the leader itself", {1}, {}, true},
                        Case{"a required member outside the party", {}, {4}, false}}) {
    SCOPED_TRACE(k.name);
    // Half over 3 peers: node 3 is the party of the first change.
    TestCluster c({.nodes = 4});
    std::atomic<int> checkins{0};
    c.node(1).service->rewrite_checkin = [&](Outcome<types::CheckinReply> r) {
      if (r && ++checkins == 2) {
        r->party.clear();
        r->parent.clear();
        for (uint64_t n : k.party) r->party.push_back(node_id(n));
        for (uint64_t n : k.parent) r->parent.push_back(node_id(n));
      }
      return r;
    };
    c.run([&]() -> awaitable<void> {
      auto& origin = c.node(2);
      EXPECT_EQ(co_await cluster_save(origin.h, change(310, 1)), CallResult(1));
      auto second = co_await cluster_save(origin.h, row_change(310, 1, types::Action::Update));
      if (k.saved)
        EXPECT_EQ(second, CallResult(1));
      else
        EXPECT_FALSE(second.has_value());
      auto done = co_await cluster_complete(origin.h, complete_call(310, types::CommitAction::Commit));
      EXPECT_EQ(done.has_value(), k.saved) << (done ? "" : done.error().text);
      const Calls at_member = k.saved ? Calls{"Modify", "Modify", "Prepare", "Commit"} : Calls{"Modify", "Rollback"};
      EXPECT_EQ(c.node(3).db->calls(), at_member);
      for (uint64_t n : {1, 4}) {
        const auto calls = c.node(n).db->calls();
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "Modify"), 0) << "node " << n;
        EXPECT_EQ(c.node(n).db->state(310), std::nullopt) << "node " << n;
      }
      if (k.saved) co_await check_at_origin(origin, 310);
      const std::vector<uint64_t> members{1, 3, 4};
      co_await expect_nothing_open(c, members);
    });
  }
}

TEST(OriginTest, SingleNodeStoresAndCommitsAlone) {
  TestCluster c({.nodes = 1, .min_cluster_size = 1});
  c.run([&]() -> awaitable<void> {
    auto& node = c.node(1);
    auto saved = co_await cluster_save(node.h, change(51, 1));
    EXPECT_EQ(saved, CallResult(0));
    auto entry = co_await pending_at(node, 1, 51);
    EXPECT_TRUE(entry.has_value());
    if (!entry) co_return;
    EXPECT_TRUE(entry->party.empty());
    EXPECT_EQ(logged_state(node, entry->key), S::WalSaved);
    auto completed = co_await cluster_complete(node.h, complete_call(51, types::CommitAction::Commit));
    EXPECT_EQ(completed, CallResult(0));
    EXPECT_EQ(logged_state(node, entry->key), S::ClusterCommited);
    EXPECT_TRUE(node.db->calls().empty()) << "the single node's own transaction is its client's";
  });
}

// A member dropped at its modify (out of reach, its database unreachable)
// leaves the party; the rule's count was fixed before the drop, so a party
// that falls below it fails the transaction (PARTY-2): under All the count is the
// members the check-in named, not those left (with every member dropped the
// transaction once committed at its origin alone).
TEST(OriginTest, APartyThatCanNoLongerMeetItsRuleFailsTheTransaction) {
  struct Case {
    std::string name;
    types::ClusterCommit rule;
    std::vector<uint64_t> party, dropped;
    std::string needs;
  };
  const types::ClusterCommit all{types::ClusterCommitAll{}}, half{};
  const std::vector<Case> cases{
      {"All, one of two members dropped", all, {3, 4}, {4}, "it needs 2 member(s), 1 left"},
      {"All, every member dropped", all, {3, 4}, {3, 4}, "it needs 2 member(s), 0 left"},
      {"Half, the one member dropped", half, {3}, {3}, "it needs 1 member(s), 0 left"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    TestCluster c({.nodes = 4, .rule = k.rule});
    c.run([&]() -> awaitable<void> {
      auto& origin = c.node(2);
      for (uint64_t n : k.dropped) c.node(n).db->set_faults({.modify = "disk full"});
      auto saved = co_await cluster_save(origin.h, change(11, 1));
      EXPECT_FALSE(saved.has_value());
      if (!saved) {
        EXPECT_NE(saved.error().text.find(k.needs), std::string::npos) << saved.error().text;
      }
      // (The Rollback of a dropped member goes out in a task of its own.)
      for (uint64_t n : k.dropped) {
        auto& db = *c.node(n).db;
        auto rolled = co_await eventually([&] { return db.calls() == Calls{"Modify", "Rollback"}; });
        EXPECT_TRUE(rolled) << "dropped member " << n << " rolls back";
      }

      // The client's commit rolls the transaction back at every member left.
      auto completed = co_await cluster_complete(origin.h, complete_call(11, types::CommitAction::Commit));
      EXPECT_FALSE(completed.has_value());
      for (uint64_t n : k.party) EXPECT_NE(c.node(n).db->state(11), TxState::Committed) << "member " << n;
      const std::vector<uint64_t> members{1, 3, 4};
      co_await expect_nothing_open(c, members);
      auto file = origin.h.wal_files->get(1);
      EXPECT_TRUE(file);
      if (file) {
        auto look = file->cached_versions(1);
        EXPECT_TRUE(look && !look->empty() && look->begin()->second->state.load() == S::Rollback)
            << "the origin holds the sub-term rolled back";
      }
    });
  }
}

// MEMBER-2: the origin's wait for its slowest member is the members' one
// budget; then it goes on with the others. A member it gave up on (stopped,
// its statement behind a row lock) is sent its Rollback in a task of its
// own: awaited, that Rollback waited out a second deadline at a member that
// could not answer, and by the time the Save answered, the members that had
// answered at once had let their open transactions go at their idle limit
// (the next change met "Wrong version: 2" and dropped them too).
TEST(OriginTest, TheOriginGoesOnWithoutWaitingForADroppedMembersRollback) {
  // Half over 3 peers needs one member; the leader names two, nodes 3 and 4.
  TestCluster c({.nodes = 4});
  c.node(1).service->rewrite_checkin = [](Outcome<types::CheckinReply> r) {
    if (r) r->party = {node_id(3), node_id(4)};
    return r;
  };
  c.run([&]() -> awaitable<void> {
    auto& origin = c.node(2);
    auto& slow = c.node(4);
    // ---- node 4's database takes the change only much later
    slow.db->hold_modifies(true);
    auto first = co_await cluster_save(origin.h, change(30, 1));
    EXPECT_EQ(first, CallResult(1)) << "node 3 ran it";
    EXPECT_FALSE(origin.log.contains("ROLLBACK at [00..000004] failed"))
        << "the Save waited for the Rollback of the member it dropped";
    auto entry = co_await pending_at(origin, 2, 30);
    EXPECT_TRUE(entry && entry->party == (std::map<types::PeerUuid, bool>{{node_id(3), false}}));

    // ---- the transaction goes on with node 3 and commits
    EXPECT_EQ(co_await cluster_save(origin.h, change(30, 2)), CallResult(1));
    EXPECT_EQ(co_await cluster_complete(origin.h, complete_call(30, types::CommitAction::Commit)), CallResult(1));
    EXPECT_EQ(c.node(3).db->state(30), TxState::Committed);

    // ---- node 4 takes its late modify: it leaves nothing open there
    slow.db->hold_modifies(false);
    auto rolled = co_await eventually([&] { return slow.db->state(30) == TxState::RolledBack; });
    EXPECT_TRUE(rolled) << "node 4 keeps the late change";
    const std::vector<uint64_t> members{1, 3, 4};
    co_await expect_nothing_open(c, members);
  });
}

// A member whose database refused the row statement is up and holds
// another version of the row (a key another change took, a row lock it
// waited for in vain): the change conflicts there. Dropped like a member
// that is out, it would commit at the others while its apply could never
// succeed at that member. A member out of reach is still dropped (and the
// party of two then fails the rule All).
// PARTY-1. A refusal for good (status 9 from the member: a statement its database
// refuses for the types or values it holds, one the member will not build,
// several identical rows matched) fails the Save with status 9: it is no
// conflict, and a client that tries again meets it again.
TEST(OriginTest, AMemberWhoseDatabaseRefusedTheChangeFailsTheSave) {
  namespace code = types::rpc::code;
  struct Case {
    std::string name;
    std::string refusal;
    std::optional<int> code;  // the member's status
    bool saved;
    std::optional<int> save_code = std::nullopt;
    std::optional<uint32_t> rows = std::nullopt;
    std::string text = "refused at peer [00..000004]";
  };
  const std::vector<Case> cases{
      {"a key another change took",
       "DB error: ERROR:  duplicate key value violates unique constraint \"t_pkey\"", code::aborted, false},
      {"a row lock waited for in vain", "DB error: ERROR:  canceling statement due to lock timeout", std::nullopt,
       false},
      // Dropped, not refused: the party of two can no longer meet All.
      {"its database is out of reach", "DB error: server closed the connection unexpectedly", std::nullopt, false,
       std::nullopt, std::nullopt, "can no longer meet its commit rule: it needs 2 member(s), 1 left"},
      {"its database refuses the statement for its types",
       "DB error: ERROR:  operator does not exist: json = unknown", code::failed_precondition, false,
       code::failed_precondition},
      {"it will not build the statement", "DB error: Refused a delete from public.items without key values",
       code::failed_precondition, false, code::failed_precondition},
      {"its statement matched two identical rows", "", std::nullopt, false, code::failed_precondition, 2,
       "changed 2 rows at peer [00..000004]"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    TestCluster c({.nodes = 4, .rule = types::ClusterCommit{types::ClusterCommitAll{}}});
    c.run([&]() -> awaitable<void> {
      auto& origin = c.node(2);
      if (k.rows) {
        c.node(4).db->set_faults({.modify_rows = k.rows});
      } else {
        c.node(4).db->set_faults({.modify = k.refusal, .modify_code = k.code});
      }
      // (Made before the call: g++ 12 frees a conditional's temporary twice
      // inside a co_await.)
      types::ClusterInput input = change(12, 1);
      if (k.rows) input = row_change(12, 1, types::Action::Update);
      auto saved = co_await cluster_save(origin.h, std::move(input));
      EXPECT_EQ(saved.has_value(), k.saved) << (saved ? "" : saved.error().text);
      if (!saved) {
        EXPECT_EQ(saved.error().grpc_code, k.save_code) << saved.error().text;
        EXPECT_NE(saved.error().text.find(k.text), std::string::npos) << saved.error().text;
        auto completed = co_await cluster_complete(origin.h, complete_call(12, types::CommitAction::Rollback));
        EXPECT_EQ(completed, CallResult(0));
        EXPECT_NE(c.node(3).db->state(12), TxState::Committed);
      }
    });
  }
}

// TWIN-1: an update of a table without a primary key names its row by its
// old values, so at another node it changes every identical row. The origin
// counts the rows it names in its own database before any member is asked,
// whether the party has members (under All) or none (two nodes under Half,
// where the origin commits alone and no member would check).
TEST(OriginTest, AChangeOfOneOfIdenticalKeylessRowsIsRefusedAtItsOrigin) {
  namespace code = types::rpc::code;
  struct Case {
    std::string name;
    size_t nodes;
    types::ClusterCommit rule;
    FakeDb::Faults origin_db;
    std::optional<int> save_code;  // none: saved and committed
    std::string text = "";
  };
  const types::ClusterCommit half{}, all{types::ClusterCommitAll{}};
  const std::vector<Case> cases{
      {"two identical rows, no member", 2, half, {.rows_named = 2}, code::failed_precondition,
       "names 2 rows at its origin where a change is of one row (identical rows of a table without a primary key)"},
      {"two identical rows, members", 4, all, {.rows_named = 2}, code::failed_precondition, "names 2 rows"},
      {"its database cannot compare the values", 2, half,
       {.count = "DB error: ERROR:  operator does not exist: json = unknown", .count_code = code::failed_precondition},
       code::failed_precondition, "could not be checked for identical rows"},
      {"one row, no member", 2, half, {.rows_named = 1}, std::nullopt},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    TestCluster c({.nodes = k.nodes, .rule = k.rule, .min_cluster_size = static_cast<uint8_t>(k.nodes)});
    c.run([&]() -> awaitable<void> {
      auto& origin = c.node(2);
      origin.db->set_faults(k.origin_db);
      types::ClusterInput input = row_change(13, 1, types::Action::Update);
      for (auto& column : input.entity->table->columns) column.pk = false;
      auto saved = co_await cluster_save(origin.h, std::move(input));
      EXPECT_EQ(origin.db->calls(), (Calls{"CountRows"}));
      if (!k.save_code) {
        EXPECT_TRUE(saved.has_value()) << saved.error().text;
        auto completed = co_await cluster_complete(origin.h, complete_call(13, types::CommitAction::Commit));
        EXPECT_TRUE(completed.has_value()) << completed.error().text;
        co_return;
      }
      EXPECT_FALSE(saved.has_value());
      if (saved) co_return;
      EXPECT_EQ(saved.error().grpc_code, k.save_code) << saved.error().text;
      EXPECT_NE(saved.error().text.find(k.text), std::string::npos) << saved.error().text;
      EXPECT_TRUE(origin.log.contains("cluster_save refused: " + saved.error().text));
      // The client's statement failed: its transaction can only roll back.
      auto rolled = co_await cluster_complete(origin.h, complete_call(13, types::CommitAction::Rollback));
      EXPECT_EQ(rolled, CallResult(0));
      for (uint64_t n = 1; n <= k.nodes; ++n) {
        if (n == 2) continue;
        const Calls calls = c.node(n).db->calls();
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "Modify"), 0) << "no member runs it: node " << n;
        EXPECT_EQ(c.node(n).db->changes_applied(), 0u) << "no node applies it: node " << n;
      }
    });
  }
}

TEST(OriginTest, CommitFailureAfterEveryPrepareIsRetriedAndStillCommits) {
  TestCluster c({.nodes = 3, .rule = types::ClusterCommit{types::ClusterCommitAll{}}, .def_sql_timeout_sec = 2});
  c.run([&]() -> awaitable<void> {
    auto& origin = c.node(2);
    // ---- a COMMIT PREPARED that fails once succeeds on its retry
    auto saved21 = co_await cluster_save(origin.h, change(21, 1));
    EXPECT_EQ(saved21, CallResult(1));
    const auto first = (co_await pending_at(origin, 2, 21))->key;
    c.node(3).db->set_faults({.commit_failures = 1});
    auto completed21 = co_await cluster_complete(origin.h, complete_call(21, types::CommitAction::Commit));
    EXPECT_EQ(completed21, CallResult(1));
    EXPECT_EQ(c.node(3).db->state(21), TxState::Committed);
    co_await check_at_origin(origin, 21);
    auto settled14 = co_await eventually([&] { return logged_state(origin, first) == S::ClusterCommited; });
    EXPECT_TRUE(settled14);

    // ---- one that keeps failing: every member prepared, so the
    // transaction is committed and answered so; the member still holds it
    // prepared and the origin tells it to commit when asked
    auto saved22 = co_await cluster_save(origin.h, change(22, 2));
    EXPECT_EQ(saved22, CallResult(1));
    const auto second = (co_await pending_at(origin, 2, 22))->key;
    c.node(3).db->set_faults({.commit_failures = 1000});
    auto r = co_await cluster_complete(origin.h, complete_call(22, types::CommitAction::Commit));
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text);
    EXPECT_TRUE(origin.log.contains("COMMIT PREPARED unconfirmed at [00..000003]"));
    auto& leader_db = *c.node(1).db;
    auto settled16 = co_await eventually([&] { return leader_db.changes_applied() == 2; });
    EXPECT_TRUE(settled16);
    co_await sleep_for(100ms);  // the apply task has recorded its state
    EXPECT_EQ(logged_state(origin, second), S::NodesCommited);
    EXPECT_EQ(c.node(3).db->state(22), TxState::Prepared);
    types::PingDbEventRequest asked{.tx = 22, .key = second, .base = std::nullopt};
    auto told = co_await do_handle_db(origin.h, asked);
    EXPECT_TRUE(told.has_value() && told->state == types::DbTxState::Commit)
        << (told ? std::to_string(told->state) : told.error().text);
    const std::vector<uint64_t> members{1, 3};
    co_await expect_nothing_open(c, members);
  });
}

// A status question about an undecided transaction of this origin: open
// while the client's local transaction is; once that is over the sub-term
// is rolled back, and a complete arriving afterwards cannot commit it.
TEST(OriginTest, StatusQuestionDecidesAnUndecidedTransactionOnce) {
  TestCluster c({.nodes = 3, .rule = types::ClusterCommit{types::ClusterCommitAll{}}});
  c.run([&]() -> awaitable<void> {
    auto& origin = c.node(2);
    auto saved = co_await cluster_save(origin.h, change(41, 1));
    EXPECT_EQ(saved, CallResult(1));
    const auto key = (co_await pending_at(origin, 2, 41))->key;
    types::PingDbEventRequest asked{.tx = 41, .key = key, .base = std::nullopt};

    struct Case {
      std::optional<std::string> local;  // txid_status of the client's transaction
      types::DbTxState::Value answer;
    };
    for (const Case& k : {Case{std::nullopt, types::DbTxState::InProgress},
                          Case{"in progress", types::DbTxState::InProgress},
                          Case{"aborted", types::DbTxState::Rollback},
                          Case{"in progress", types::DbTxState::Rollback}}) {  // decided: stays so
      origin.db->set_status(k.local);
      auto told = co_await do_handle_db(origin.h, asked);
      EXPECT_TRUE(told.has_value() && told->state == k.answer)
          << k.local.value_or("no database") << ": " << (told ? std::to_string(told->state) : told.error().text);
    }
    EXPECT_EQ(logged_state(origin, key), S::Rollback);

    auto late = co_await cluster_complete(origin.h, complete_call(41, types::CommitAction::Commit));
    EXPECT_FALSE(late.has_value());
    EXPECT_EQ(c.node(3).db->state(41), TxState::RolledBack);
    EXPECT_EQ(logged_state(origin, key), S::Rollback);

    // ---- a commit decided but not yet in the log is never answered
    // Commit (a crash could still lose it) nor rolled back
    auto saved42 = co_await cluster_save(origin.h, change(42, 1));
    EXPECT_EQ(saved42, CallResult(1));
    const auto key42 = (co_await pending_at(origin, 2, 42))->key;
    EXPECT_TRUE(claim_outcome(origin.h, node_id(2), key42.term, key42.subterm, true));
    types::PingDbEventRequest asked42{.tx = 42, .key = key42, .base = std::nullopt};
    origin.db->set_status("aborted");
    auto told42 = co_await do_handle_db(origin.h, asked42);
    EXPECT_TRUE(told42.has_value() && told42->state == types::DbTxState::InProgress);
    EXPECT_EQ(logged_state(origin, key42), S::WalSaved);
    auto completed42 = co_await cluster_complete(origin.h, complete_call(42, types::CommitAction::Commit));
    EXPECT_EQ(completed42, CallResult(1));
    EXPECT_EQ(c.node(3).db->state(42), TxState::Committed);
    told42 = co_await do_handle_db(origin.h, asked42);
    EXPECT_TRUE(told42.has_value() && told42->state == types::DbTxState::Commit);
  });
}

// What a start of the node's server over the same log holds: no pending
// transaction, and no record that it wrote itself.
awaitable<void> forget_process(Node& node) {
  (co_await node.h.pending_txs->write())->clear();
  for (const auto& [term, file] : node.h.wal_files->snapshot())
    for (const uint32_t subterm : file->registered_subterms())
      if (auto versions = file->cached_versions(subterm))
        for (auto& [version, entry] : *versions)
          if (entry) entry->local_tx = 0;
  node.h.start_rows_held->store(false);
}

// The origin's server restarts while its client's transaction is open: the
// new process holds no pending entry of it, only the sub-term its log
// stored undecided. Nothing can commit that sub-term any more: the client's
// commit must fail (it rolls back), so must a further change of it, and the
// outcome round settles the sub-term everywhere instead of answering
// "in progress" for as long as the client waits (ORIGIN-1).
TEST(OriginTest, ATransactionOpenAcrossARestartOfItsOriginRollsBackEverywhere) {
  enum class First { Commit, MemberAsks };
  for (const First first : {First::Commit, First::MemberAsks}) {
    SCOPED_TRACE(first == First::Commit ? "the client commits first" : "the member asks first");
    // Half over 2 peers: node 3 is the party, the leader holds the check-in.
    TestCluster c({.nodes = 3});
    c.run([&]() -> awaitable<void> {
      auto& origin = c.node(2);
      auto& member = c.node(3);
      EXPECT_EQ(co_await cluster_save(origin.h, row_change(190, 5, types::Action::Update)), CallResult(1));
      const auto key = (co_await pending_at(origin, 2, 190))->key;
      origin.db->set_status_of(190, "in progress");
      co_await forget_process(origin);

      if (first == First::MemberAsks) {
        auto rolled = co_await resolve_unfinished(member.h, node_id(3), 0s, "n3");
        EXPECT_EQ(rolled, 1u) << "the origin answered it in progress";
        EXPECT_EQ(logged_state(origin, key), S::Rollback);
        auto again = co_await cluster_save(origin.h, row_change(190, 6, types::Action::Update));
        EXPECT_FALSE(again.has_value()) << "a further change of the transaction was taken";
      }
      auto committed = co_await cluster_complete(origin.h, complete_call(190, types::CommitAction::Commit));
      EXPECT_FALSE(committed.has_value()) << "committed at the origin alone";
      if (!committed) {
        EXPECT_NE(committed.error().text.find("restart"), std::string::npos) << committed.error().text;
      }

      EXPECT_EQ(logged_state(origin, key), S::Rollback);
      EXPECT_EQ(member.db->state(190), TxState::RolledBack);
      EXPECT_EQ(logged_state(member, key), S::Rollback);
      EXPECT_FALSE((co_await pending_at(member, 2, 190)).has_value());
      auto at_leader = co_await eventually([&] { return logged_state(c.node(1), key) == S::Rollback; });
      EXPECT_TRUE(at_leader) << "the leader still counts the change under way";
      types::PingDbEventRequest asked{.tx = 190, .key = key, .base = std::nullopt};
      auto told = co_await do_handle_db(origin.h, asked);
      EXPECT_TRUE(told.has_value() && told->state == types::DbTxState::Rollback);

      // ---- the client's next transaction goes on as usual
      EXPECT_EQ(co_await cluster_save(origin.h, row_change(191, 5, types::Action::Update)), CallResult(1));
      EXPECT_EQ(co_await cluster_complete(origin.h, complete_call(191, types::CommitAction::Commit)), CallResult(1));
      co_await check_at_origin(origin, 191);
    });
  }
}

TEST(OriginTest, StatusQuestionGoesByTheLoggedTransaction) {
  TestCluster c({.nodes = 3, .rule = types::ClusterCommit{types::ClusterCommitAll{}}});
  c.run([&]() -> awaitable<void> {
    auto& origin = c.node(2);
    auto saved = co_await cluster_save(origin.h, change(43, 1));
    EXPECT_EQ(saved, CallResult(1));
    const auto key = (co_await pending_at(origin, 2, 43))->key;
    origin.db->set_status_of(43, "in progress");
    origin.db->set_status_of(999, "aborted");

    // ---- a question that names another, aborted transaction changes nothing
    types::PingDbEventRequest asked{.tx = 999, .key = key, .base = std::nullopt};
    auto told = co_await do_handle_db(origin.h, asked);
    EXPECT_TRUE(told.has_value() && told->state == types::DbTxState::InProgress)
        << (told ? std::to_string(told->state) : told.error().text);
    EXPECT_EQ(logged_state(origin, key), S::WalSaved);

    auto committed = co_await cluster_complete(origin.h, complete_call(43, types::CommitAction::Commit));
    EXPECT_EQ(committed, CallResult(1));
    EXPECT_EQ(c.node(3).db->state(43), TxState::Committed);
  });
}

TEST(MemberOutcomeTest, PreparedNamesAndLoggedDecisions) {
  struct Name {
    const char* gid;
    std::optional<types::EntityKey> key;
  };
  for (const Name& n : {Name{"4_740_1", types::EntityKey{4, 740, 1}}, Name{"12_1_3", types::EntityKey{12, 1, 3}},
                        Name{"4_740", std::nullopt}, Name{"4_740_1_2", std::nullopt}, Name{"0_1_1", std::nullopt},
                        Name{"a_1_1", std::nullopt}, Name{"4__1", std::nullopt}, Name{"4_1_99999999999", std::nullopt},
                        Name{"", std::nullopt}})
    EXPECT_EQ(parse_prepared_name(n.gid), n.key) << n.gid;

  for (uint8_t state = 0; state <= 9; ++state) {
    const Decision expected = state == S::ClusterSaved || state == S::PartyCommited || state == S::NodesCommited ||
                                      state == S::ClusterCommited
                                  ? Decision::Commit
                              : state == S::Rollback || state == S::Collision ? Decision::Rollback
                                                                               : Decision::Undecided;
    EXPECT_EQ(decision_of_state(state), expected) << int(state);
  }
}

TEST(OriginTest, RollbackAndEarlyFailuresLeaveNoOpenTransaction) {
  TestCluster c({.nodes = 3, .rule = types::ClusterCommit{}});
  c.run([&]() -> awaitable<void> {
    auto& origin = c.node(2);
    // ---- an asked rollback is a success
    auto saved31 = co_await cluster_save(origin.h, change(31, 1));
    EXPECT_EQ(saved31, CallResult(1));
    const auto key = (co_await pending_at(origin, 2, 31))->key;
    auto completed31 = co_await cluster_complete(origin.h, complete_call(31, types::CommitAction::Rollback));
    EXPECT_EQ(completed31, CallResult(0));
    EXPECT_EQ(c.node(3).db->state(31), TxState::RolledBack);
    EXPECT_EQ(logged_state(origin, key), S::Rollback);

    // ---- Prepare is not a complete action: the transaction is rolled back
    auto saved32 = co_await cluster_save(origin.h, change(32, 1));
    EXPECT_EQ(saved32, CallResult(1));
    auto completed32 = co_await cluster_complete(origin.h, complete_call(32, types::CommitAction::Prepare));
    EXPECT_EQ(completed32,
              CallResult(fail("An invalid 'commit' field value: 0")));
    EXPECT_EQ(c.node(3).db->state(32), TxState::RolledBack);

    // ---- a transaction that never checked in completes with 0, quietly
    auto completed34 = co_await cluster_complete(origin.h, complete_call(34, types::CommitAction::Commit));
    EXPECT_EQ(completed34, CallResult(0));

    // ---- a node that lost its leader cannot commit, and rolls back
    auto saved33 = co_await cluster_save(origin.h, change(33, 1));
    EXPECT_EQ(saved33, CallResult(1));
    (co_await origin.h.node_state->write())->leader = PeerId{};
    auto r = co_await cluster_complete(origin.h, complete_call(33, types::CommitAction::Commit));
    EXPECT_EQ(r, CallResult(fail("cluster not ready - have no leader set [00000000-0000-0000-0000-000000000002:Good] ")));
    EXPECT_EQ(c.node(3).db->state(33), TxState::RolledBack);
    EXPECT_EQ(c.node(1).db->changes_applied(), 0u);
    const std::vector<uint64_t> members{1, 3};
    co_await expect_nothing_open(c, members);
  });
}

TEST(OriginTest, NodesOutsideThePartyHoldARolledBackSubtermAtOnce) {
  // Half over 3 peers: node 3 is the party; the leader (node 1) and node 4
  // stay outside. Without word of the rollback they would lack the
  // sub-term and fetch it later, out of the parties meanwhile.
  TestCluster c({.nodes = 4});
  c.run([&]() -> awaitable<void> {
    auto& origin = c.node(2);
    struct Road {
      const char* name;
      uint64_t tx;
      types::CommitAction action;
      bool member_refuses_prepare;
    };
    for (const Road& road : {Road{"client rollback", 150, types::CommitAction::Rollback, false},
                             Road{"refused prepare", 151, types::CommitAction::Commit, true}}) {
      c.node(3).db->set_faults({.prepare = road.member_refuses_prepare ? std::optional<std::string>("no")
                                                                         : std::nullopt});
      auto saved = co_await cluster_save(origin.h, change(road.tx, 1));
      EXPECT_EQ(saved, CallResult(1)) << road.name;
      const auto key = (co_await pending_at(origin, 2, road.tx))->key;
      (void)co_await cluster_complete(origin.h, complete_call(road.tx, road.action));
      EXPECT_EQ(logged_state(origin, key), S::Rollback) << road.name;
      for (uint64_t outside : {1, 4}) {
        auto& node = c.node(outside);
        auto held = co_await eventually([&] { return logged_state(node, key) == S::Rollback; });
        EXPECT_TRUE(held) << road.name << ": node " << outside;
      }
    }
  });
}

// The check-in of `input` at the leader with the origin's data version:
// every sub-term of `term` unseen.
awaitable<Outcome<types::CheckinReply>> check_in_at(Node& leader, types::ClusterInput input, uint64_t origin,
                                                    uint64_t term) {
  input.orig = node_id(origin);
  input.entity->origin = node_id(origin);
  input.base = types::BaseApi{.version = 1, .caller_idx = 1, .peer = node_id(origin)};
  types::CheckinInput in{.entity = std::move(input),
                         .used = std::nullopt,
                         .data_version = {types::DataVersion{.term = term, .subterm = {}, .last = 0, .except = {}}}};
  co_return co_await do_handle_checkin(leader.h, std::move(in));
}

TEST(MemberOutcomeTest, ACheckinNoNodeFinishedIsRolledBackAndFreesTheTable) {
  TestCluster c({.nodes = 3});
  c.run([&]() -> awaitable<void> {
    auto& leader = c.node(1);
    // ---- node 2's check-in reaches the leader, its answer never reaches
    // node 2 (its deadline passed first): the leader holds it New
    auto lost = co_await check_in_at(leader, change(160, 1), 2, 1);
    EXPECT_TRUE(lost.has_value());
    if (!lost) co_return;
    const types::EntityKey key = *lost->key;
    EXPECT_EQ(logged_state(leader, key), S::New);

    // ---- a table-level change of the table (no primary key) at node 3
    // waits for it
    auto refused = co_await check_in_at(leader, change(161, 5), 3, 1);
    EXPECT_TRUE(!refused && refused.error().code == types::rpc::code::data_loss);

    // ---- while node 2's transaction runs, the leader's check leaves it be
    c.node(2).db->set_status_of(160, "in progress");
    auto none = co_await resolve_unfinished(leader.h, node_id(1), 0s, "n1");
    EXPECT_EQ(none, 0u);
    EXPECT_EQ(logged_state(leader, key), S::New);

    // ---- once it is over, node 2 answers Rollback and the leader follows
    c.node(2).db->set_status_of(160, "aborted");
    auto one = co_await resolve_unfinished(leader.h, node_id(1), 0s, "n1");
    EXPECT_EQ(one, 1u);
    EXPECT_EQ(logged_state(leader, key), S::Rollback);
    auto taken = co_await check_in_at(leader, change(162, 5), 3, 1);
    EXPECT_TRUE(taken.has_value()) << taken.error().text;
  });
}

TEST(MemberOutcomeTest, ATransactionWhoseCompleteNeverCameIsFinishedEverywhere) {
  // Half over 2 peers: node 3 is the party, the leader holds the check-in.
  TestCluster c({.nodes = 3});
  c.run([&]() -> awaitable<void> {
    auto& origin = c.node(2);
    auto saved = co_await cluster_save(origin.h, change(170, 1));
    EXPECT_EQ(saved, CallResult(1));
    const auto key = (co_await pending_at(origin, 2, 170))->key;
    // ---- the client's transaction ends without a complete
    origin.db->set_status_of(170, "aborted");

    // ---- each node's check: the origin decides first, the others follow
    for (uint64_t n : {2, 3, 1}) {
      auto rolled = co_await resolve_unfinished(c.node(n).h, node_id(n), 0s, "n");
      EXPECT_EQ(rolled, 1u) << "node " << n;
      EXPECT_EQ(logged_state(c.node(n), key), S::Rollback) << "node " << n;
      auto left = co_await pending_at(c.node(n), 2, 170);
      EXPECT_FALSE(left.has_value()) << "node " << n;
    }
    EXPECT_EQ(c.node(3).db->state(170), TxState::RolledBack);
  });
}

// A member restarted while it held a prepared transaction loads only what
// is not complete in the cluster, and a finished sub-term leaves the
// registry after a while: the prepared transaction's origin must then be
// read from the log file, or it stays prepared (and holds its rows) for good.
TEST(MemberOutcomeTest, APreparedTransactionIsResolvedOnceTheRegistryLetItsRecordsGo) {
  // Half over 2 peers: node 3 is the party.
  TestCluster c({.nodes = 3});
  c.run([&]() -> awaitable<void> {
    auto& origin = c.node(2);
    auto& member = c.node(3);
    const auto key = co_await prepared_at_member(origin, member, 180);
    EXPECT_EQ(member.db->state(180), TxState::Prepared);

    // ---- the origin's client went away: the origin rolls back alone
    origin.db->set_status_of(180, "aborted");
    EXPECT_EQ(co_await resolve_unfinished(origin.h, node_id(2), 0s, "n"), 1u);

    // ---- the member restarted (nothing pending) and its registry no longer
    // holds the sub-term
    (co_await member.h.pending_txs->write())->clear();
    auto file = member.h.wal_files->get(key.term);
    file->cluster_least_completed_subterm.store(key.subterm + 1);
    release_term_data(*file);
    EXPECT_FALSE(file->cached_versions(key.subterm).has_value());

    co_await resolve_prepared(member.h, node_id(3), key, "n");
    EXPECT_EQ(member.db->state(180), TxState::RolledBack);
  });
}

// A party member that died between its database's COMMIT PREPARED (or
// ROLLBACK PREPARED) and the log write of the outcome held the sub-term
// prepared for good: no prepared transaction of its name was left for the
// outcome round to resolve, and a sub-term held prepared holds back every
// later change of its rows here. Its database's applied mark tells how it
// ended.
TEST(MemberOutcomeTest, APreparedTransactionTheDatabaseFinishedBeforeTheLogHeardOfItIsLoggedAsItEnded) {
  struct Case {
    const char* name;
    bool committed;
    S logged;
  };
  for (const Case& k : {Case{"committed", true, S::PartyCommited}, Case{"rolled back", false, S::Rollback}}) {
    SCOPED_TRACE(k.name);
    // Half over 2 peers: node 3 is the party.
    TestCluster c({.nodes = 3});
    c.run([&]() -> awaitable<void> {
      auto& origin = c.node(2);
      auto& member = c.node(3);
      const auto key = co_await prepared_at_member(origin, member, 190);

      // ---- the database finished it; the process died before the log heard
      member.db->finish_behind_the_log(190, k.committed);
      (co_await member.h.pending_txs->write())->clear();
      EXPECT_EQ(logged_state(member, key), S::ClusterSaved);
      OrderQuery later{.term = key.term,
                       .subterm = key.subterm + 1,
                       .rows = change_rows(*row_change(191, 1, types::Action::Update).entity),
                       .going_first = {},
                       .ask_peers = false};
      auto held_back = co_await earlier_change_lacking(member.h, later);
      EXPECT_TRUE(held_back.has_value()) << "held prepared, it holds back a later change of its row";

      // ---- a prepared transaction still in the database is left alone
      EXPECT_EQ(co_await settle_finished_prepared(origin.h, node_id(2), 0s, "n"), 0u);

      EXPECT_EQ(co_await settle_finished_prepared(member.h, node_id(3), 0s, "n"), 1u);
      EXPECT_EQ(logged_state(member, key), k.logged);
      EXPECT_EQ(co_await settle_finished_prepared(member.h, node_id(3), 0s, "n"), 0u) << "settled once";
      if (k.committed) {
        auto lacking = co_await earlier_change_lacking(member.h, later);
        EXPECT_FALSE(lacking.has_value()) << "committed here, it holds nothing back";
        // The origin's COMMIT that comes late is answered with success.
        auto late = co_await complete_at(member, 190, key, types::CommitAction::Commit);
        EXPECT_TRUE(late.has_value() && late->result == 1);
      }
    });
  }
}

TEST(OriginOutcomeTest, ClaimsGoOnceTheLogHoldsTheirDecision) {
  test::SmFixture node(7);
  test::SmFixture other(8);  // another node in the same process: claims of its own
  auto f = node.open_term(3);
  node.put_rows(*f, 1, 1, S::Rollback);  // a status question rolled it back before the commit road claimed it
  node.put_rows(*f, 2, 1, S::WalSaved);  // the claim is the only record of its decision
  EXPECT_TRUE(claim_outcome(node.h, node_id(7), 3, 1, true));
  EXPECT_FALSE(claim_outcome(node.h, node_id(7), 3, 2, false));
  EXPECT_FALSE(claim_outcome(other.h, node_id(8), 3, 1, false));
  EXPECT_EQ(prune_claims(node.h, node_id(7)), 1u);
  EXPECT_EQ(claimed_outcome(node.h, node_id(7), 3, 1), std::nullopt);
  EXPECT_EQ(claimed_outcome(node.h, node_id(7), 3, 2), std::optional<bool>(false));
  EXPECT_EQ(claimed_outcome(other.h, node_id(8), 3, 1), std::optional<bool>(false));
}

// What a node keeps in memory for transactions that are over: nothing. A
// server under a steady load runs through transactions without end, so
// whatever it keeps per finished transaction grows without bound. Each
// node's housekeeping round (the outcome loop's release, with no retention
// here) leaves the registry, the pending transactions and the leader's
// check-in records as empty after 24 transactions as after 6; and what a
// lagging node may still ask for is answered from the log file.
TEST(OutcomeTest, FinishedTransactionsLeaveNothingInMemory) {
  // Half over 3 peers: node 3 is the party; the leader (node 1) and node 4
  // stay outside and get the apply.
  TestCluster c({.nodes = 4});
  for (uint64_t outside : {1, 4}) c.node(outside).db->report_applied(true);
  c.run([&]() -> awaitable<void> {
    auto& origin = c.node(2);
    enum class End { Commit, ClientRollback, RefusedPrepare };
    struct Ended {
      types::EntityKey key;
      uint64_t tx;
      End end;
    };
    std::vector<Ended> ended;
    uint64_t next_tx = 200;
    auto run_batch = [&](int count) -> awaitable<void> {
      for (int i = 0; i < count; ++i) {
        const uint64_t tx = next_tx++;
        const End end = tx % 3 == 1 ? End::ClientRollback : tx % 3 == 2 ? End::RefusedPrepare : End::Commit;
        c.node(3).db->set_faults(
            {.prepare = end == End::RefusedPrepare ? std::optional<std::string>("no") : std::nullopt});
        auto saved = co_await cluster_save(origin.h, change(tx, static_cast<int64_t>(tx)));
        EXPECT_EQ(saved, CallResult(1)) << tx;
        auto pending = co_await pending_at(origin, 2, tx);
        if (!pending) {
          ADD_FAILURE() << "transaction " << tx << " is not pending at its origin";
          co_return;
        }
        (void)co_await cluster_complete(
            origin.h, complete_call(tx, end == End::ClientRollback ? types::CommitAction::Rollback
                                                                   : types::CommitAction::Commit));
        ended.push_back(Ended{pending->key, tx, end});
      }
      c.node(3).db->set_faults({});
      // Every node holds every transaction finished: committed ones
      // ClusterCommited at the origin once its check saw their clients
      // commit, rolled-back ones Rollback everywhere.
      std::vector<uint64_t> committed;
      for (const auto& e : ended)
        if (e.end == End::Commit) committed.push_back(e.tx);
      co_await check_at_origin(origin, committed);
      for (const auto& e : ended) {
        const auto want = e.end == End::Commit ? S::ClusterCommited : S::Rollback;
        auto at_origin = co_await eventually([&] { return logged_state(origin, e.key) == want; });
        EXPECT_TRUE(at_origin) << e.key.fmt();
        for (uint64_t n : {1, 3, 4}) {
          auto held = co_await eventually([&] {
            auto st = logged_state(c.node(n), e.key);
            return st && *st >= S::PartyCommited;
          });
          EXPECT_TRUE(held) << e.key.fmt() << " at node " << n;
        }
      }
    };
    struct Held {
      size_t registry = 0, pending = 0, checkins = 0;
      bool operator==(const Held&) const = default;
    };
    auto held_at = [&](uint64_t n) -> awaitable<Held> {
      auto& node = c.node(n);
      (void)release_finished_data(node.h, 0s);
      (void)co_await prune_checkin_records(node.h, 1, 0s);
      Held h;
      for (const auto& [term, file] : node.h.wal_files->snapshot()) h.registry += file->registered_subterms().size();
      h.pending = (co_await node.h.pending_txs->read())->size();
      for (const auto& [who, by_tx] : *co_await node.h.checkin_records->read()) h.checkins += by_tx.size();
      co_return h;
    };

    co_await run_batch(6);
    for (uint64_t n : {1, 2, 3, 4}) {
      auto held = co_await held_at(n);
      EXPECT_EQ(held, Held{}) << "node " << n << " after 6 transactions: registry " << held.registry << ", pending "
                              << held.pending << ", check-ins " << held.checkins;
    }
    co_await run_batch(18);
    for (uint64_t n : {1, 2, 3, 4}) {
      auto held = co_await held_at(n);
      EXPECT_EQ(held, Held{}) << "node " << n << " after 24 transactions: registry " << held.registry
                              << ", pending " << held.pending << ", check-ins " << held.checkins;
    }

    // ---- the log answers for what left memory: a member that missed the
    // end asks the origin after the client's transaction is gone from its
    // database; the apply of a lagging node reads the changes from the file
    origin.db->set_status("aborted");
    for (const auto& e : {ended[0], ended[1], ended[2]}) {
      types::PingDbEventRequest asked{.tx = e.tx, .key = e.key, .base = std::nullopt};
      auto told = co_await do_handle_db(origin.h, asked);
      const auto want = e.end == End::Commit ? types::DbTxState::Commit : types::DbTxState::Rollback;
      EXPECT_TRUE(told.has_value() && told->state == want)
          << e.key.fmt() << ": " << (told ? std::to_string(told->state) : told.error().text);
      if (e.end != End::Commit) continue;
      auto changes = co_await subterm_changes(origin.h, origin.h.wal_files->get(e.key.term), e.key.subterm);
      EXPECT_TRUE(changes && changes->size() == 1 && changes->front().tx == e.tx) << e.key.fmt();
    }
    EXPECT_EQ(logged_state(origin, ended[1].key), S::ClusterCommited) << "an answer from the log changes nothing";
  });
}

// A sub-term left unfinished for good stops its file's completed mark, and
// the registry keeps every later sub-term of the term with it: under a
// steady load memory grows without bound. One left undecided by a restart
// of its origin's server, whose client waits on, is settled by the outcome
// rounds, and the registries empty again.
TEST(OriginOutcomeTest, ASubtermLeftUndecidedByARestartHoldsNoMemory) {
  // Half over 2 peers: node 3 is the party, the leader holds the check-ins.
  TestCluster c({.nodes = 3});
  c.node(1).db->report_applied(true);
  c.run([&]() -> awaitable<void> {
    auto& origin = c.node(2);
    EXPECT_EQ(co_await cluster_save(origin.h, change(400, 400)), CallResult(1));
    origin.db->set_status_of(400, "in progress");  // its client waits on
    co_await forget_process(origin);
    std::vector<uint64_t> committed;
    for (uint64_t tx = 401; tx <= 406; ++tx) {
      EXPECT_EQ(co_await cluster_save(origin.h, change(tx, static_cast<int64_t>(tx))), CallResult(1));
      EXPECT_EQ(co_await cluster_complete(origin.h, complete_call(tx, types::CommitAction::Commit)), CallResult(1));
      committed.push_back(tx);
    }
    co_await check_at_origin(origin, committed);

    // ---- the housekeeping rounds of every node
    auto registry_at = [&](uint64_t n) {
      size_t held = 0;
      for (const auto& [term, file] : c.node(n).h.wal_files->snapshot()) held += file->registered_subterms().size();
      return held;
    };
    std::map<uint64_t, size_t> held;
    for (int round = 0; round < 20; ++round) {
      for (uint64_t n : {2, 3, 1}) {
        (void)co_await resolve_unfinished(c.node(n).h, node_id(n), 0s, "n");
        (void)release_finished_data(c.node(n).h, 0s);
        held[n] = registry_at(n);
      }
      if (held == std::map<uint64_t, size_t>{{1, 0}, {2, 0}, {3, 0}}) break;
      co_await sleep_for(100ms);
    }
    for (uint64_t n : {1, 2, 3}) EXPECT_EQ(held[n], 0u) << "sub-terms left in the registry of node " << n;
  });
}

// A modify that comes after its transaction's end registers a pending
// entry that no complete removes. Here node 4, outside the party, already
// holds the committed data from the apply when the modify of a dropped
// member's call reaches it.
TEST(MemberOutcomeTest, APendingEntryOfALateModifyIsLetGo) {
  // Half over 3 peers: node 3 is the party; nodes 1 and 4 get the apply.
  TestCluster c({.nodes = 4});
  c.node(4).db->report_applied(true);
  c.run([&]() -> awaitable<void> {
    auto& origin = c.node(2);
    auto& late = c.node(4);
    EXPECT_EQ(co_await cluster_save(origin.h, change(320, 1)), CallResult(1));
    const auto key = (co_await pending_at(origin, 2, 320))->key;
    EXPECT_EQ(co_await cluster_complete(origin.h, complete_call(320, types::CommitAction::Commit)), CallResult(1));
    auto applied = co_await eventually([&] { return logged_state(late, key) >= S::PartyCommited; });
    EXPECT_TRUE(applied);
    co_await check_at_origin(origin, 320);

    types::ClusterInput input = change(320, 1);
    input.orig = node_id(2);
    input.base = co_await read_locked_head(origin.h, 0);
    input.checkin = types::CheckinReply{.party = {}, .parent = {}, .key = key, .required = {}};
    (void)co_await do_handle_modify(late.h, input);

    (void)co_await resolve_unfinished(late.h, node_id(4), 0s, "n4");
    EXPECT_FALSE((co_await pending_at(late, 2, 320)).has_value()) << "the late modify's entry stays for good";
    const std::vector<uint64_t> members{4};
    co_await expect_nothing_open(c, members);
  });
}

// A Save that failed leaves a transaction that can only roll back: the
// members may hold the failed change, so a client that commits after the
// error gets the failure and a rollback everywhere. Each change is one row:
// a member whose update or delete found no row holds another version of it
// (a concurrent change won there), which fails the Save.
TEST(OriginTest, FailedSaveNeverCommits) {
  struct Case {
    const char* name;
    ClusterOptions options;
    bool member_is_parent;
    FakeDb::Faults member_fault;
    int32_t action;
    std::string save_error;
  };
  const std::string conflict =
      "Conflict with a concurrent change of the same row: change 1.1.1 of public.items matched no row at peer "
      "[00..000003]";
  const Case cases[] = {
      {"update found no row at a member", {.nodes = 3, .rule = types::ClusterCommit{types::ClusterCommitAll{}}},
       false, {.modify_rows = 0}, types::Action::Update, conflict},
      {"delete found no row at a member", {.nodes = 3, .rule = types::ClusterCommit{types::ClusterCommitAll{}}},
       false, {.modify_rows = 0}, types::Action::Delete, conflict},
      {"parent member refused the change", {.nodes = 3, .rule = types::ClusterCommit::nodes(2)}, true,
       {.modify = "duplicate key"}, types::Action::Insert,
       "Fail to modify peer [00..000003] of party: 0/1: duplicate key"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    TestCluster c(k.options);
    if (k.member_is_parent)
      c.node(1).service->rewrite_checkin = [](Outcome<types::CheckinReply> r) {
        if (r) std::swap(r->party, r->parent);
        return r;
      };
    c.run([&]() -> awaitable<void> {
      auto& origin = c.node(2);
      c.node(3).db->set_faults(k.member_fault);
      auto saved = co_await cluster_save(origin.h, row_change(51, 1, k.action));
      EXPECT_EQ(saved, CallResult(fail(k.save_error)));
      const auto entry = co_await pending_at(origin, 2, 51);
      EXPECT_TRUE(entry.has_value());
      if (!entry) co_return;

      // ---- the client commits all the same
      auto r = co_await cluster_complete(origin.h, complete_call(51, types::CommitAction::Commit));
      EXPECT_EQ(r, CallResult(fail("Transaction rolled back: a change of it failed: " + k.save_error)));
      EXPECT_EQ(logged_state(origin, entry->key), S::Rollback);
      for (uint64_t m : {1, 3}) {
        EXPECT_NE(c.node(m).db->state(51), TxState::Committed) << m;
        for (const auto& call : c.node(m).db->calls()) EXPECT_NE(call, "Prepare") << m;
      }
      EXPECT_EQ(c.node(3).db->state(51), TxState::RolledBack);
      EXPECT_FALSE((co_await pending_at(origin, 2, 51)).has_value());
      const std::vector<uint64_t> members{1, 3};
      co_await expect_nothing_open(c, members);
    });
  }
}

// A node back from a stop may lack what the others committed meanwhile,
// rows its client changes included: it takes no write until a catch-up
// after its start has run.
TEST(OriginTest, ARestartedNodeTakesNoWriteUntilItHasCaughtUp) {
  TestCluster c({.nodes = 3});
  c.run([&]() -> awaitable<void> {
    auto& origin = c.node(2);
    origin.h.caught_up->store(false);
    auto refused = co_await cluster_save(origin.h, change(71, 1));
    EXPECT_FALSE(refused.has_value());
    if (!refused) {
      EXPECT_NE(refused.error().text.find("catching up"), std::string::npos) << refused.error().text;
    }
    EXPECT_EQ(c.node(3).db->state(71), std::nullopt) << "no member was asked";
    co_await upgrade_data(origin.h, TermVersions{});
    EXPECT_EQ(co_await cluster_save(origin.h, change(72, 1)), CallResult(1));
  });
}

// A client that rolled back what the cluster committed (its answer was
// lost: the origin was killed, or stalled past the client's time-out)
// leaves the rows at their old values at its node until the outcome loop
// applies the committed changes there. A change of the origin's clients
// built on those values would commit beside the committed one, at every
// node that did not get it yet, and the nodes would differ for good: it is
// refused until the row holds the committed change.
TEST(OriginTest, ARowWhoseCommittedChangeIsNotYetHereTakesNoChange) {
  TestCluster c({.nodes = 3});
  c.run([&]() -> awaitable<void> {
    auto& origin = c.node(2);
    EXPECT_EQ(co_await cluster_save(origin.h, change(81, 1)), CallResult(1));
    auto committed = co_await cluster_complete(origin.h, complete_call(81, types::CommitAction::Commit));
    EXPECT_TRUE(committed) << (committed ? "" : committed.error().text);
    origin.db->set_status_of(81, "aborted");

    auto stale = co_await cluster_save(origin.h, row_change(82, 1, types::Action::Update));
    EXPECT_FALSE(stale.has_value()) << "a change built on the rolled-back row went on";
    if (!stale) {
      EXPECT_NE(stale.error().text.find("not yet in this node's database"), std::string::npos) << stale.error().text;
      EXPECT_NE(stale.error().text.find("transaction 81 is aborted"), std::string::npos) << stale.error().text;
    }
    EXPECT_EQ(c.node(3).db->state(82), std::nullopt) << "no member was asked";
    // Other rows take changes meanwhile.
    EXPECT_EQ(co_await cluster_save(origin.h, change(83, 2)), CallResult(1));
    // Once the row holds the committed change (here: the client's own
    // transaction turns out committed), it takes changes again.
    origin.db->set_status_of(81, "committed");
    EXPECT_EQ(co_await cluster_save(origin.h, row_change(84, 1, types::Action::Update)), CallResult(1));
  });
}

// A transaction's committed changes travel to the other nodes in one
// message, and a catch-up serves them in one answer: a transaction whose
// changes outgrow that is refused while the client can still roll it back,
// not after its commit, when the nodes outside the party could never get it.
TEST(OriginTest, ATransactionTooLargeForOneMessageIsRefusedBeforeItCommits) {
  // Changes of 4 MiB each: a budget that a loaded machine keeps.
  TestCluster c({.nodes = 3, .def_sql_timeout_sec = 10});
  c.run([&]() -> awaitable<void> {
    auto& origin = c.node(2);
    auto big = [](int64_t id) {
      types::ClusterInput input = change(61, id);
      input.entity->new_data[2] = types::VarType::make_text(std::string(4u << 20, 'x'));
      return input;
    };
    for (int64_t id = 1; id <= 7; ++id) EXPECT_EQ(co_await cluster_save(origin.h, big(id)), CallResult(1)) << id;
    auto last = co_await cluster_save(origin.h, big(8));
    EXPECT_FALSE(last.has_value());
    if (!last) {
      EXPECT_NE(last.error().text.find("over the limit of"), std::string::npos) << last.error().text;
    }
    auto r = co_await cluster_complete(origin.h, complete_call(61, types::CommitAction::Commit));
    EXPECT_FALSE(r.has_value());
    for (uint64_t m : {1, 3}) EXPECT_NE(c.node(m).db->state(61), TxState::Committed) << m;
  }, 60s);  // 32 MiB through the log and the peer calls: seconds alone, more beside the whole suite
}

// The commit decision must be in the log before the first COMMIT PREPARED:
// a decision the log lacks could be answered otherwise after a restart.
// When it cannot be written, no member is told to commit.
TEST(OriginTest, UnloggedDecisionRollsBackBeforeAnyCommit) {
  TestCluster c({.nodes = 3, .rule = types::ClusterCommit{types::ClusterCommitAll{}}});
  auto& origin = c.node(2);
  auto plan = std::make_shared<test::FaultPlan>();
  WalEnv env = test::make_env(origin.dir.path(), false, origin.log);
  env.open = test::failing_opener(plan);
  origin.h.store = std::make_shared<WalStore>(std::move(env), 2);
  c.run([&]() -> awaitable<void> {
    auto saved = co_await cluster_save(origin.h, change(61, 1));
    EXPECT_EQ(saved, CallResult(1));
    const auto key = (co_await pending_at(origin, 2, 61))->key;
    {
      std::lock_guard lock(plan->mu);
      plan->armed = true;
      plan->crash = false;  // only the next write fails
      plan->stop_at = 0;
    }
    auto r = co_await cluster_complete(origin.h, complete_call(61, types::CommitAction::Commit));
    EXPECT_FALSE(r.has_value());
    if (!r) {
      EXPECT_EQ(r.error().text.rfind("Transaction rolled back: its commit decision could not be logged: ", 0), 0u)
          << r.error().text;
    }
    EXPECT_EQ(c.node(3).db->calls(), (Calls{"Modify", "Prepare", "Rollback"}));
    EXPECT_EQ(c.node(3).db->state(61), TxState::RolledBack);
    EXPECT_EQ(c.node(1).db->changes_applied(), 0u) << "nothing committed, nothing applied";
    EXPECT_EQ(logged_state(origin, key), S::Rollback);
    EXPECT_FALSE(claimed_outcome(origin.h, node_id(2), key.term, key.subterm).has_value()) << "the claim is let go";
  });
}

// ----------------------------------------------------------- pure rules

TEST(OriginRulesTest, ExpectedPreparedAnswers) {
  struct Case {
    types::ClusterCommit rule;
    uint64_t peers, party, want;
  };
  const types::ClusterCommit half{}, all{types::ClusterCommitAll{}}, ignore{types::ClusterCommitNone{}};
  const Case cases[] = {
      {half, 0, 0, 0}, {half, 1, 1, 0}, {half, 2, 1, 1}, {half, 3, 1, 1}, {half, 4, 2, 2},
      {half, 5, 2, 2}, {half, 6, 3, 3}, {all, 3, 2, 2},   {all, 5, 0, 0},   {ignore, 4, 2, 0},
      // "nodes>=1" does not wrap around
      {types::ClusterCommit::nodes(0), 4, 0, 0}, {types::ClusterCommit::nodes(3), 4, 2, 2},
  };
  for (const auto& c : cases)
    EXPECT_EQ(expected_prepared(c.rule, c.peers, c.party), c.want) << c.rule.serialize() << " peers " << c.peers;
}

TEST(OriginRulesTest, TimeBudgets) {
  struct Case {
    uint32_t sec;
    uint16_t connect_ms;
    int64_t deadline_ms;
  };
  const Case cases[] = {{0, 1000, 1000}, {1, 1000, 1000}, {64, 64000, 64000}, {65, 65535, 65000}, {70, 65535, 70000}};
  for (const auto& c : cases) {
    EXPECT_EQ(budget_connect_ms(c.sec), c.connect_ms) << c.sec;
    EXPECT_EQ(budget_deadline(c.sec).timeout, std::chrono::milliseconds(c.deadline_ms)) << c.sec;
  }
}

}  // namespace
}  // namespace qz::rmc

namespace qz::rmc {
namespace {

// ------------------------------------------------- apply without recipients or data

TEST(ApplyFanoutTest, NothingToSendIsNoSuccess) {
  struct Case {
    std::string name;
    std::map<types::PeerUuid, bool> party;
    bool open_term;
    bool want;
    std::string line;  // a log line the case writes; empty: no apply line at all
  };
  const Case cases[] = {
      {"every peer took part", {{node_id(2), false}, {node_id(3), true}}, false, true, ""},
      {"no log file of the term", {{node_id(2), false}}, false, false, "cluster_apply no term data to send 5.3.1"},
      {"no data of the sub-term", {{node_id(2), false}}, true, false, "cluster_apply no data to send 5.3.1"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    test::SmFixture f;
    if (k.open_term) {
      auto file = f.open_term(5);
      f.put_rows(*file, 2, 1, S::WalSaved);
    }
    test::run_async([&]() -> awaitable<void> {
      co_await f.add_peer(2);
      co_await f.add_peer(3);
      PendingTx tx{.key = {5, 3, 1}, .party = k.party, .timeout_sec = 1};
      const bool applied = co_await cluster_apply(f.h, std::move(tx));
      EXPECT_EQ(applied, k.want);
    });
    if (k.line.empty()) {
      EXPECT_FALSE(f.log.contains("cluster apply")) << "nothing to do, nothing logged";
    } else {
      EXPECT_TRUE(f.log.contains(k.line));
    }
  }
}

// The database side of one Apply: counts its changes and answers with them.
awaitable<void> answer_one_apply(Receiver<DbCmd> commands, size_t* changes) {
  auto cmd = co_await commands.recv();
  if (!cmd) co_return;
  auto* apply = std::get_if<DbCmd::Apply>(&cmd->cmd);
  if (!apply) co_return;
  for (const auto& item : apply->data) *changes += item.data.size();
  (void)apply->reply.send(DbResult{*changes});
}

// A client that rolled back what the cluster committed gets the committed
// changes applied at its node, also once the registry has let the sub-term
// go (every node held it before the origin's check came round).
TEST(OriginOutcomeTest, CommittedChangesAreAppliedLocallyFromTheFileOnceTheRegistryLetThemGo) {
  test::SmFixture f;
  auto file = f.open_term(4);
  f.put_rows(*file, 3, 2, S::ClusterCommited);
  file->cluster_least_completed_subterm.store(4);
  release_term_data(*file);
  ASSERT_TRUE(file->registered_subterms().empty());
  size_t changes = 0;
  Result<void> applied = fail("not run");
  test::run_async([&]() -> awaitable<void> {
    auto [db_tx, db_rx] = make_channel<DbCmd>(1);
    f.h.db_cmd_tx = std::move(db_tx);
    qz::spawn(co_await boost::asio::this_coro::executor, answer_one_apply(std::move(db_rx), &changes));
    applied = co_await apply_locally(f.h, node_id(1), 4, 3);
  });
  EXPECT_TRUE(applied) << applied.error().text;
  EXPECT_EQ(changes, 2u);
}

// A client that gave up before the decision (its time-out passed while its
// node was stalled with the complete on its way) has rolled back: the
// transaction is rolled back at the party instead of committed, and its
// rows take changes at once.
TEST(OriginTest, AClientThatGaveUpBeforeTheDecisionIsRolledBackEverywhere) {
  TestCluster c({.nodes = 3, .rule = types::ClusterCommit{types::ClusterCommitAll{}}});
  c.run([&]() -> awaitable<void> {
    auto& origin = c.node(2);
    EXPECT_EQ(co_await cluster_save(origin.h, change(85, 1)), CallResult(1));
    const auto key = (co_await pending_at(origin, 2, 85))->key;
    origin.db->set_status_of(85, "aborted");
    auto completed = co_await cluster_complete(origin.h, complete_call(85, types::CommitAction::Commit));
    EXPECT_FALSE(completed.has_value()) << "committed what its client rolled back";
    EXPECT_EQ(logged_state(origin, key), S::Rollback);
    EXPECT_EQ(c.node(3).db->state(85), TxState::RolledBack) << "the party member";
    types::PingDbEventRequest asked{.tx = 85, .key = key, .base = std::nullopt};
    auto told = co_await do_handle_db(origin.h, asked);
    EXPECT_TRUE(told.has_value() && told->state == types::DbTxState::Rollback);
    EXPECT_EQ(co_await cluster_save(origin.h, change(86, 1)), CallResult(1));
  });
}

// A committed change that this node failed to apply (it lacks an earlier
// change of the row: it was down, its catch-up is still on its way) leaves
// the row at older values here. A change of this node's clients made from
// them is refused, as a party member refuses such a modify: a member that
// was down as well would take it, and the two changes would both commit,
// each on its own nodes.
TEST(OriginTest, AClientChangeOfARowWhoseCommittedChangeFailedHereIsRefused) {
  TestCluster c({.nodes = 3});
  c.run([&]() -> awaitable<void> {
    auto& origin = c.node(2);
    // ---- 1.50, from node 3, updates row 5; it finds no row here (this
    // node holds the term up to 49). The leader handed it out: its next
    // sub-term is above it; node 3 holds the term to it.
    c.node(1).h.subterm_counter->store(51);
    auto at3 = co_await get_or_create(c.node(3).h, types::EntityKey{1, 50, 1});
    EXPECT_TRUE(at3.has_value());
    if (at3) (*at3)->least_completed_subterm.store(50);
    auto file = co_await get_or_create(origin.h, types::EntityKey{1, 50, 1});
    EXPECT_TRUE(file.has_value());
    if (file) (*file)->least_completed_subterm.store(49);
    origin.db->set_faults({.apply = "Row not found: change 1.50.1 matched no row, an earlier change is missing here"});
    types::WalData committed;
    committed.subterm = 50;
    committed.state = types::CommitAction::Commit;
    committed.data = {*row_change(80, 5, types::Action::Update).entity};
    committed.data.front().origin = node_id(3);
    types::WalDataResponse apply{.term = 1,
                                 .data = {committed},
                                 .base = types::BaseApi{.version = 1, .caller_idx = 0, .peer = node_id(3)}};
    auto applied = co_await do_handle_apply(origin.h, apply);
    EXPECT_FALSE(applied.has_value());
    origin.db->set_faults({});

    // ---- a client of this node changes row 5: refused; row 6 goes on
    auto same_row = co_await cluster_save(origin.h, row_change(90, 5, types::Action::Update));
    EXPECT_FALSE(same_row.has_value()) << "a change built on values the cluster has moved past";
    if (!same_row) {
      EXPECT_NE(same_row.error().text.find("1.50"), std::string::npos) << same_row.error().text;
    }
    EXPECT_EQ(co_await cluster_save(origin.h, row_change(91, 6, types::Action::Update)), CallResult(1));
    (void)co_await cluster_complete(origin.h, complete_call(91, types::CommitAction::Rollback));

    // ---- once the change is here, the row takes changes again
    origin.db->report_applied(true);
    applied = co_await do_handle_apply(origin.h, apply);
    EXPECT_TRUE(applied.has_value()) << (applied ? "" : applied.error().text);
    EXPECT_EQ(co_await cluster_save(origin.h, row_change(92, 5, types::Action::Update)), CallResult(1));
    (void)co_await cluster_complete(origin.h, complete_call(92, types::CommitAction::Rollback));
  });
}

// A client that gave up after the decision (its time-out passed while its
// node stalled with the answer on its way) rolled back what every node
// committed. The origin's check, in memory, applies the changes to its own
// database; a process that dies before that check must find the sub-term
// again at its start, however many sub-terms finished after it.
TEST(OriginTest, ACommitWhoseClientGaveUpAfterTheDecisionIsCheckedAfterARestart) {
  TestCluster c({.nodes = 3, .rule = types::ClusterCommit{types::ClusterCommitAll{}}});
  types::EntityKey gave_up, later;
  std::string dir;
  c.run([&]() -> awaitable<void> {
    auto& origin = c.node(2);
    dir = origin.dir.path().string();
    // ---- 87 commits everywhere while its client still waits
    EXPECT_EQ(co_await cluster_save(origin.h, change(87, 1)), CallResult(1));
    gave_up = (co_await pending_at(origin, 2, 87))->key;
    origin.db->set_status_of(87, "in progress");
    EXPECT_EQ(co_await cluster_complete(origin.h, complete_call(87, types::CommitAction::Commit)), CallResult(1));
    EXPECT_EQ(c.node(3).db->state(87), TxState::Committed);
    // ---- 88 after it; its client commits and the check sees it
    EXPECT_EQ(co_await cluster_save(origin.h, change(88, 2)), CallResult(1));
    later = (co_await pending_at(origin, 2, 88))->key;
    EXPECT_EQ(co_await cluster_complete(origin.h, complete_call(88, types::CommitAction::Commit)), CallResult(1));
    co_await check_at_origin(origin, 88);
    auto settled = co_await eventually([&] { return logged_state(origin, later) == S::ClusterCommited; });
    EXPECT_TRUE(settled);
    // ---- 87's answer is lost: its client rolls back
    origin.db->set_status_of(87, "aborted");
  });
  ASSERT_LT(gave_up.subterm, later.subterm);

  // ---- the process dies here, before its next check: a start-up over the
  // same log holds 87's sub-term, which its check goes through
  test::SmFixture restarted(2);
  test::run_async([&]() -> awaitable<void> {
    {
      auto cfg = co_await restarted.h.cfg->write();
      cfg->fs_dir = dir;
    }
    auto loaded = co_await load_wals(restarted.h, {});
    EXPECT_TRUE(loaded) << (loaded ? "" : loaded.error().text);
  });
  auto file = restarted.h.wal_files->get(gave_up.term);
  ASSERT_TRUE(file);
  const auto loaded = file->registered_subterms();
  EXPECT_TRUE(std::find(loaded.begin(), loaded.end(), gave_up.subterm) != loaded.end())
      << "a start-up would never check " << gave_up.fmt() << " again";

  // ---- had it lived, the check applies the committed change here, and
  // only then is the sub-term committed in the whole cluster
  c.run([&]() -> awaitable<void> {
    auto& origin = c.node(2);
    EXPECT_NE(logged_state(origin, gave_up), S::ClusterCommited);
    co_await check_at_origin(origin, std::vector<uint64_t>{});
    EXPECT_EQ(origin.db->changes_applied(), 1u);
    auto settled = co_await eventually([&] { return logged_state(origin, gave_up) == S::ClusterCommited; });
    EXPECT_TRUE(settled);
  });
}

// After a restart the log holds this origin's committed sub-terms whose
// client may have rolled back when the process died: their rows are held
// from the first change of a client on, before the outcome loop's first
// round has looked at them.
TEST(OriginOutcomeTest, RowsOfCommittedSubtermsLoadedAtTheStartAreHeldFromTheFirstChange) {
  test::SmFixture f;
  auto file = f.open_term(4);
  types::ClusterInput logged = row_change(77, 5, types::Action::Update);
  logged.entity->origin = node_id(1);  // this node
  auto put = insert_with_state(*file, InsertArgs{.entity = types::WalEntity{*logged.entity},
                                                 .subterm = 3,
                                                 .version = 1,
                                                 .state = S::ClusterSaved});
  ASSERT_TRUE(put) << put.error().text;
  // One committed everywhere is not held: its applied mark may be pruned,
  // and the check could not tell an earlier apply of it.
  types::ClusterInput everywhere = row_change(70, 7, types::Action::Update);
  everywhere.entity->origin = node_id(1);
  put = insert_with_state(*file, InsertArgs{.entity = types::WalEntity{*everywhere.entity},
                                            .subterm = 4,
                                            .version = 1,
                                            .state = S::ClusterCommited});
  ASSERT_TRUE(put) << put.error().text;
  std::vector<std::string> asked;
  std::optional<std::string> other_row, same_row, finished_row;
  test::run_async([&]() -> awaitable<void> {
    auto [db_tx, db_rx] = make_channel<DbCmd>(4);
    f.h.db_cmd_tx = std::move(db_tx);
    // The database side: the client's transaction 77 is aborted.
    qz::spawn(co_await boost::asio::this_coro::executor,
              [](Receiver<DbCmd> rx, std::vector<std::string>* asked) -> awaitable<void> {
                while (auto cmd = co_await rx.recv()) {
                  auto* q = std::get_if<DbCmd::Status>(&cmd->cmd);
                  if (!q) continue;
                  asked->push_back(q->sql);
                  (void)q->value.send(std::string("aborted"));
                  (void)q->reply.send(DbResult{1});
                }
              }(std::move(db_rx), &asked));
    other_row = co_await stale_row_refusal(f.h, node_id(1), *row_change(78, 6, types::Action::Update).entity);
    same_row = co_await stale_row_refusal(f.h, node_id(1), *row_change(79, 5, types::Action::Delete).entity);
    finished_row = co_await stale_row_refusal(f.h, node_id(1), *row_change(80, 7, types::Action::Delete).entity);
    f.h.db_cmd_tx = Sender<DbCmd>{};
  });
  EXPECT_EQ(other_row, std::nullopt);
  EXPECT_EQ(finished_row, std::nullopt);
  ASSERT_TRUE(same_row.has_value()) << "the held row took a change";
  EXPECT_NE(same_row->find("(4.3)"), std::string::npos) << *same_row;
  ASSERT_EQ(asked.size(), 1u) << "only the held row asks the database";
  EXPECT_NE(asked[0].find("BIGINT '77'"), std::string::npos) << asked[0];
}

TEST(ApplyFanoutTest, ReleaseKeepsTheCompletedMarkAndAbove) {
  test::SmFixture f;
  auto file = f.open_term(4);
  for (uint32_t s = 1; s <= 6; ++s) f.put_rows(*file, s, 1, S::WalSaved);
  release_term_data(*file);
  EXPECT_EQ(file->registered_subterms().size(), 6u) << "mark 0 releases nothing";
  file->cluster_least_completed_subterm.store(5);
  release_term_data(*file);
  EXPECT_EQ(file->registered_subterms(), (std::vector<uint32_t>{5, 6}));
}

}  // namespace
}  // namespace qz::rmc

namespace qz::rmc {
namespace {

// ------------------------------------------------------- one check-in attempt

TEST(CheckinRequestTest, LoadStateLeaderAndReuse) {
  struct Case {
    std::string name;
    LoadState load;
    PeerId::Tag leader;
    bool registered;  // the transaction holds a key from an earlier check-in
    std::string want;  // the refusal; empty: a reply with a key
    std::string line;  // the debug line; empty: none
  };
  const Case cases[] = {
      {"still loading, whoever leads", LoadState::LoadingWal, PeerId::Tag::Unset, false, "Cluster not ready yet", ""},
      {"no leader", LoadState::WalFilesLoaded, PeerId::Tag::Unset, false, "No Cluster Leader Set",
       "send_checkin(to NoHost) reuse?false"},
      {"no leader, known transaction", LoadState::DataLoaded, PeerId::Tag::Unset, true, "No Cluster Leader Set",
       "send_checkin(to NoHost) reuse?true"},
      {"this node leads", LoadState::WalFilesLoaded, PeerId::Tag::Own, false, "", "send_checkin(to This) reuse?false"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    test::SmFixture f;
    test::run_async([&]() -> awaitable<void> {
      f.h.load_state->store(static_cast<uint8_t>(k.load));
      {
        auto node = co_await f.h.node_state->write();
        node->term = 3;
        if (k.leader == PeerId::Tag::Own) {
          node->leader = PeerId::own();
          node->state.state = PeerState{.tag = PeerState::Leader};
        }
      }
      if (k.registered) {
        auto pending = co_await f.h.pending_txs->write();
        (*pending)[PendingTxKey{node_id(1), 5}] = PendingTx{.key = {3, 2, 1}};
      }
      types::ClusterInput input = change(5, 1);
      input.entity->origin = node_id(1);
      input.orig = node_id(1);
      input.base = types::BaseApi{.version = 1, .caller_idx = 1, .peer = node_id(1)};
      PeerId leader;
      {
        auto node = co_await f.h.node_state->read();
        leader = node->leader;
      }
      auto r = co_await send_checkin(f.h, input, leader);
      if (k.want.empty()) {
        EXPECT_TRUE(r.has_value()) << r.error().text;
        if (r) {
          EXPECT_TRUE(r->key.has_value());
        }
      } else {
        EXPECT_FALSE(r.has_value());
        if (!r) {
          EXPECT_EQ(r.error().code, types::rpc::code::unavailable);
          EXPECT_EQ(r.error().text, k.want);
        }
      }
    });
    if (k.line.empty()) {
      EXPECT_FALSE(f.log.contains("send_checkin"));
    } else {
      EXPECT_TRUE(f.log.contains(k.line));
    }
  }
}

}  // namespace
}  // namespace qz::rmc
