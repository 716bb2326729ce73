// The whole cluster in one process under a seeded fault schedule.
//
//   rmc_model --seed N [--nodes 4] [--secs 12] [--quiet]
//
// N nodes run the complete state machine (machine/assemble.hpp, as the
// server starts it), each on its own io_context and threads, with its own
// log folder and a database model (model/db_model.hpp). No node calls
// another directly: node i knows node j at the address of a small peer
// server made for the pair (i, j), the fault layer, which hands each call to
// node j's handler under the schedule's control: per call it may drop the
// call, drop the answer, delay either, deliver a copy twice, and hold calls
// across a (possibly one-way) partition. A node can be
//   paused     every thread of its io_context blocked: its handlers, timers,
//              and the calls to it stop; calls wait or run out of time;
//   restarted  its process state dropped (io_context stopped, every task
//              gone, its database side's open transactions rolled back)
//              and a new instance started from its log folder and its
//              database, prepared transactions included; optionally with
//              the clock moved on by more days than fs_cache_days keeps,
//              which dates its log files back by that much.
// Clients at every node run transactions through the extension's entry
// points (the Save and Commit calls of process_call), over shared accounts
// with transfers of 1, counters, inserts, keyless rows, multi-statement
// transactions and client rollbacks, some of them open for a while.
//
// After the schedule the network heals, the load stops, and the checker
// proves the invariants: one leader per term (sampled states of every
// node), one transaction per key (every database's committed applied
// marks), every acknowledged transaction present with its values and every
// failed one absent (counters, accounts, inserted rows), every node's
// tables equal, nothing left prepared or open, and the pending and check-in
// maps bounded. A failure prints the seed, the schedule and each node's
// last log lines.
//
// Reproducibility: the seed fixes the schedule (its events, their times,
// the nodes they hit, the fault rates of each window) and every client's
// sequence of transactions. Which call a message fault hits, the order in
// which threads run, and therefore the outcome, depend on thread timing: a
// seed that fails usually fails again when rerun, not always. Rerun it a
// few times, or with --secs unchanged under less load.

#include <sys/stat.h>

#include <cstdlib>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include "common/channel.hpp"
#include "common/reply.hpp"
#include "common/spawn.hpp"
#include "common/timeout.hpp"
#include "gen/rg.hpp"
#include "machine/assemble.hpp"
#include "machine/rpc.hpp"
#include "machine/start.hpp"
#include "model/db_model.hpp"
#include "pg_harness/pg_harness.hpp"
#include "records/invariant.hpp"
#include "wal/file.hpp"
#include "wal/wal_load.hpp"

namespace qz::rmc::model {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::awaitable;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr int64_t kAccounts = 6;  // 100 each; 1 and 2 are the hot pair

types::PeerUuid node_uuid(int n) { return types::PeerUuid{0, static_cast<uint64_t>(n)}; }

// The trace files (QZ_MODEL_TRACE), flushed before the process ends: it
// ends without unwinding.
std::vector<std::shared_ptr<spdlog::sinks::sink>>& trace_sinks() {
  static std::vector<std::shared_ptr<spdlog::sinks::sink>> sinks;
  return sinks;
}

// A node's peer port, held for the process's life: a port the system hands
// out for a moment (bind to 0) comes from the range of outgoing connections,
// and under parallel tests another process's connection could hold it by
// the time the node binds it, for good.
uint16_t free_port() {
  static std::mutex mu;
  static std::vector<qz::testing::PortReservation> held;
  auto port = qz::testing::reserve_port();
  if (!port) throw std::runtime_error(port.error().text);
  const uint16_t number = port->port();
  std::lock_guard lock(mu);
  held.push_back(std::move(*port));
  return number;
}

awaitable<void> sleep_ms(int64_t ms) {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await t.async_wait(asio::use_awaitable);
}

// ------------------------------------------------------------- schedule

struct Faults {  // chances per call, in thousandths
  int drop_call = 0, drop_answer = 0, delay = 0, twice = 0;
  int max_delay_ms = 0;
};

struct Event {
  int64_t at_ms = 0;
  // Handover: the leader paused until another node leads a newer term;
  // then that leader and one more node paused, a third restarted, the old
  // leader resumed while they stay paused (for_ms), as a cluster of four
  // hears an old leader's report only.
  // LeaderPause: the leader of the newest term paused (for_ms), long enough
  // for another to lead, while clients' transactions are open.
  // VoteBack: the leader and one more node paused (for_ms), the leader
  // resumed first while the other stays paused (then_ms): the others'
  // election of the next term needs the old leader's vote, which it gives
  // while its clients write at once and its peers may still check in at it.
  // Laggard: one node paused (for_ms) while the term runs on, and the
  // leader paused for 2 s from then_ms before the node resumes: the next
  // term is elected with the node that lacks the end of the last one (of
  // four nodes, as it resumes; of five, while it is paused), and that
  // term's changes reach it while its catch-up brings that end.
  enum Kind { Pause, Restart, Cut, Window, Handover, LeaderPause, VoteBack, Laggard } kind = Pause;
  int node = 0;              // Pause, Restart, Cut (the node cut off), VoteBack and Laggard (the other node)
  int64_t for_ms = 0;        // Pause, Cut, Window, VoteBack, Laggard
  int64_t then_ms = 0;       // VoteBack, Laggard
  bool one_way = false;      // Cut: only the node's outgoing calls are lost
  bool clock_jump = false;   // Restart: the clock moved past the files' cut-off
  Faults faults{};           // Window

  std::string text() const {
    switch (kind) {
      case Pause:
        return fmt::format("{:>6} ms  pause n{} for {} ms", at_ms, node, for_ms);
      case LeaderPause:
        return fmt::format("{:>6} ms  pause the leader for {} ms", at_ms, for_ms);
      case VoteBack:
        return fmt::format("{:>6} ms  pause the leader and one more node for {} ms, the leader resumed first, the "
                           "other {} ms later",
                           at_ms, for_ms, then_ms);
      case Laggard:
        return fmt::format("{:>6} ms  pause a node other than the leader for {} ms, the leader paused {} ms before "
                           "it resumes",
                           at_ms, for_ms, then_ms);
      case Restart:
        return fmt::format("{:>6} ms  restart n{}{}", at_ms, node, clock_jump ? " (clock +4 days)" : "");
      case Cut:
        return fmt::format("{:>6} ms  cut n{} off{} for {} ms", at_ms, node, one_way ? " (its calls out only)" : "",
                           for_ms);
      case Handover:
        return fmt::format("{:>6} ms  handover: the leader paused until another leads, then that one and one more "
                           "paused for {} ms, a third restarted{}, the old leader resumed",
                           at_ms, for_ms, clock_jump ? " (clock +4 days)" : "");
      case Window:
        return fmt::format("{:>6} ms  message faults for {} ms: drop call {}‰, drop answer {}‰, delay {}‰ (<{} ms), "
                           "twice {}‰",
                           at_ms, for_ms, faults.drop_call, faults.drop_answer, faults.delay, faults.max_delay_ms,
                           faults.twice);
    }
    return "";
  }
};

std::vector<Event> make_schedule(uint64_t seed, int nodes, int64_t secs) {
  std::mt19937_64 rng(seed * 7919 + 17);
  auto pick = [&](int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(rng); };
  std::vector<Event> out;
  const int64_t end = secs * 1000;
  int64_t t = pick(1500, 3000);
  while (t < end - 1000) {
    Event e;
    e.at_ms = t;
    const int64_t k = pick(0, 99);
    e.node = static_cast<int>(pick(1, nodes));
    if (k < 8) {
      e.kind = Event::Handover;
      e.for_ms = pick(1500, 4000);
      e.clock_jump = pick(0, 3) == 0;
    } else if (k < 16) {
      e.kind = Event::LeaderPause;
      e.for_ms = pick(1500, 3000);
    } else if (k < 23) {
      e.kind = Event::VoteBack;
      e.for_ms = pick(1200, 2500);
      e.then_ms = pick(600, 1500);
    } else if (k < 30) {
      e.kind = Event::Laggard;
      e.for_ms = pick(2000, 3500);
      e.then_ms = pick(800, 1800);
    } else if (k < 40) {
      e.kind = Event::Pause;
      e.for_ms = pick(300, 3500);
    } else if (k < 58) {
      e.kind = Event::Restart;
      e.clock_jump = pick(0, 3) == 0;
    } else if (k < 75) {
      e.kind = Event::Cut;
      e.for_ms = pick(500, 3000);
      e.one_way = pick(0, 2) == 0;
    } else {
      e.kind = Event::Window;
      e.for_ms = pick(500, 3000);
      e.faults = Faults{.drop_call = static_cast<int>(pick(0, 80)),
                        .drop_answer = static_cast<int>(pick(0, 80)),
                        .delay = static_cast<int>(pick(0, 300)),
                        .twice = static_cast<int>(pick(0, 100)),
                        .max_delay_ms = static_cast<int>(pick(5, 400))};
    }
    out.push_back(e);
    t += pick(300, 2200);
  }
  return out;
}

// ----------------------------------------------------------------- nodes

class Cluster;

// One process of one node: its io_context and threads, its handle.
struct Instance {
  int node = 0;
  uint64_t id = 0;  // tags its database side's transactions
  asio::io_context ctx{4};
  std::vector<std::thread> threads;
  SmStart start;
  std::shared_ptr<types::Grpc> service;
  Sender<CallKind> calls;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> ring;
  std::shared_ptr<spdlog::logger> log;
  // Pause: every thread blocked in `hold` until `paused` is false.
  std::mutex pause_mu;
  std::condition_variable pause_cv;
  bool paused = false;
  std::atomic<bool> stopped{false};

  void run_threads(int n) {
    for (int i = 0; i < n; ++i) threads.emplace_back([this] { ctx.run(); });
  }
  void pause() {
    {
      std::lock_guard l(pause_mu);
      if (paused) return;
      paused = true;
    }
    for (std::size_t i = 0; i < threads.size(); ++i)
      asio::post(ctx, [this] {
        std::unique_lock l(pause_mu);
        pause_cv.wait(l, [this] { return !paused; });
      });
  }
  bool is_paused() {
    std::lock_guard l(pause_mu);
    return paused;
  }
  void resume() {
    {
      std::lock_guard l(pause_mu);
      paused = false;
    }
    pause_cv.notify_all();
  }
  // The process dies: nothing of it runs again. The object is kept (its
  // tasks' frames and the calls in flight still name it).
  void kill() {
    stopped = true;
    ctx.stop();
    resume();
    for (auto& t : threads) t.join();
  }
};

struct NodeSlot {
  int n = 0;
  std::shared_ptr<Database> db;
  fs::path dir;  // the current log folder
  int folders = 0;
  std::shared_ptr<Instance> inst;  // null while the node is down
  std::vector<std::shared_ptr<Instance>> dead;
  std::vector<std::string> last_lines;  // of the instances that died
};

class Cluster {
 public:
  Cluster(uint64_t seed, int nodes, fs::path root, bool alone)
      : seed_(seed), count_(nodes), root_(std::move(root)), alone_(alone) {}

  uint64_t seed_;
  int count_;
  fs::path root_;
  bool alone_ = false;  // the slots' rule lets an origin commit alone
  std::mutex mu_;  // guards slots' inst, cuts_, faults_, leaders_
  std::vector<NodeSlot> slots_;
  std::set<std::pair<int, int>> cuts_;  // (from, to) calls lost
  Faults faults_{};
  std::map<uint64_t, std::set<int>> leaders_;  // term -> nodes seen as its leader
  std::vector<std::vector<uint16_t>> proxy_port_;  // [from][to]
  asio::io_context net_{4};
  std::vector<std::thread> net_threads_;
  std::vector<std::unique_ptr<types::rpc::GenericServer>> proxies_;
  uint64_t next_instance_ = 1;
  std::atomic<uint64_t> calls_{0}, faulted_{0};
  // Set by a database model as a change lands out of the cluster's order:
  // the seed fails at once (the schedule stops, nothing is waited for).
  std::atomic<bool> landed_out_of_order_{false};

  std::shared_ptr<Instance> instance(int n) {
    std::lock_guard l(mu_);
    return slots_[n - 1].inst;
  }
  // The leader of the newest term seen; 0 when none was seen yet.
  int newest_leader() {
    std::lock_guard l(mu_);
    return leaders_.empty() ? 0 : *leaders_.rbegin()->second.begin();
  }
  bool cut(int from, int to) {
    std::lock_guard l(mu_);
    return cuts_.contains({from, to});
  }

  void start_network();
  void start_node(int n, bool clock_jump);
  void restart_node(int n, bool clock_jump);
  std::vector<TableDef> tables() const;
};

// ------------------------------------------------------------ fault layer

// The peer service node `from` sees as node `to`.
class FaultLink : public types::Grpc {
 public:
  FaultLink(Cluster* c, int from, int to)
      : c_(c), from_(from), to_(to), rng_(c->seed_ * 1000003 + static_cast<uint64_t>(from * 31 + to)) {}

  Op<types::WalDataResponse> data(Request<types::WalDataRequest> r) override { return pass(r, &types::Grpc::data); }
  Op<types::PingEventResponse> ping(Request<types::PingEventRequest> r) override {
    return pass(r, &types::Grpc::ping);
  }
  Op<types::CommonReply> election(Request<types::ElectionEventRequest> r) override {
    return pass(r, &types::Grpc::election);
  }
  Op<types::CommonReply> confirm(Request<types::CompleteEventRequest> r) override {
    return pass(r, &types::Grpc::confirm);
  }
  Op<types::HistoryEventResponse> history(Request<types::HistoryEventRequest> r) override {
    return pass(r, &types::Grpc::history);
  }
  Op<types::PingDbEventResponse> db(Request<types::PingDbEventRequest> r) override {
    return pass(r, &types::Grpc::db);
  }
  Op<types::CheckinReply> checkin(Request<types::CheckinInput> r) override { return pass(r, &types::Grpc::checkin); }
  Op<types::ClusterReply> modify(Request<types::ClusterInput> r) override { return pass(r, &types::Grpc::modify); }
  Op<types::CommonReply> complete(Request<types::ClusterComplete> r) override {
    return pass(r, &types::Grpc::complete);
  }
  Op<types::CommonReply> apply(Request<types::WalDataResponse> r) override { return pass(r, &types::Grpc::apply); }
  Op<types::CommonReply> checkout(Request<types::CheckoutInput> r) override {
    return pass(r, &types::Grpc::checkout);
  }

 private:
  struct Roll {
    bool drop_call = false, drop_answer = false, twice = false;
    int64_t delay_ms = 0;
  };
  Roll roll() {
    Faults f;
    {
      std::lock_guard l(c_->mu_);
      f = c_->faults_;
    }
    std::lock_guard l(mu_);
    auto chance = [&](int per_mille) { return std::uniform_int_distribution<int>(0, 999)(rng_) < per_mille; };
    Roll r;
    r.drop_call = chance(f.drop_call);
    r.drop_answer = chance(f.drop_answer);
    r.twice = chance(f.twice);
    if (chance(f.delay)) r.delay_ms = std::uniform_int_distribution<int64_t>(1, std::max(1, f.max_delay_ms))(rng_);
    return r;
  }

  // A lost message: the caller hears nothing until its own deadline.
  template <class Rep>
  static Op<Rep> lost() {
    co_await sleep_ms(5000);
    co_return types::rpc::status(types::rpc::code::unavailable, "lost");
  }

  // Runs the handler on the node's own io_context; the answer comes back
  // over a reply slot, so a node that dies meanwhile gives no answer.
  template <class Req, class Rep>
  static awaitable<std::optional<types::rpc::Outcome<Rep>>> on_node(std::shared_ptr<Instance> inst, Request<Req> r,
                                                                     Op<Rep> (types::Grpc::*op)(Request<Req>)) {
    auto [tx, rx] = reply_channel<types::rpc::Outcome<Rep>>();
    asio::co_spawn(
        inst->ctx,
        [](std::shared_ptr<types::Grpc> svc, Request<Req> r, ReplySender<types::rpc::Outcome<Rep>> tx,
           Op<Rep> (types::Grpc::*op)(Request<Req>)) -> awaitable<void> {
          auto out = co_await ((*svc).*op)(std::move(r));
          (void)tx.send(std::move(out));
        }(inst->service, std::move(r), std::move(tx), op),
        asio::detached);
    auto got = co_await with_timeout(rx.recv(), std::chrono::milliseconds(10000));
    if (!got || !*got) co_return std::nullopt;
    co_return std::move(**got);
  }

  template <class Req, class Rep>
  Op<Rep> pass(Request<Req> r, Op<Rep> (types::Grpc::*op)(Request<Req>)) {
    c_->calls_++;
    auto inst = c_->instance(to_);
    if (!inst) co_return types::rpc::status(types::rpc::code::unavailable, "failed to connect: connection refused");
    if (c_->cut(from_, to_)) co_return co_await lost<Rep>();
    const Roll f = roll();
    if (f.drop_call || f.drop_answer || f.twice || f.delay_ms > 0) c_->faulted_++;
    if (f.drop_call) co_return co_await lost<Rep>();
    if (f.delay_ms > 0) co_await sleep_ms(f.delay_ms);
    if (f.twice) {
      auto copy = r;
      spawn(co_await asio::this_coro::executor,
            [](std::shared_ptr<Instance> inst, Request<Req> r, Op<Rep> (types::Grpc::*op)(Request<Req>))
                -> awaitable<void> { (void)co_await on_node(inst, std::move(r), op); }(inst, std::move(copy), op));
    }
    auto out = co_await on_node(inst, std::move(r), op);
    if (!out) co_return types::rpc::status(types::rpc::code::unavailable, "connection reset");
    if (f.drop_answer || c_->cut(to_, from_)) co_return co_await lost<Rep>();
    co_return std::move(*out);
  }

  Cluster* c_;
  int from_, to_;
  std::mutex mu_;
  std::mt19937_64 rng_;
};

void Cluster::start_network() {
  for (int i = 0; i < 2; ++i) net_threads_.emplace_back([this] {
    auto guard = asio::make_work_guard(net_);
    net_.run();
  });
  proxy_port_.assign(count_ + 1, std::vector<uint16_t>(count_ + 1, 0));
  for (int i = 1; i <= count_; ++i)
    for (int j = 1; j <= count_; ++j) {
      if (i == j) continue;
      auto server = types::GrpcServer(std::make_shared<FaultLink>(this, i, j)).serve(net_.get_executor(), "127.0.0.1:0");
      if (!server) throw std::runtime_error(server.error().text);
      proxy_port_[i][j] = static_cast<uint16_t>((*server)->port());
      proxies_.push_back(std::move(*server));
    }
}

std::vector<TableDef> Cluster::tables() const {
  return {
      TableDef{.name = "accounts", .columns = {"id", "bal"}, .pk = {1}, .oid = 16401},
      TableDef{.name = "counters", .columns = {"id", "n"}, .pk = {1}, .oid = 16402},
      TableDef{.name = "items", .columns = {"id", "who", "v"}, .pk = {1}, .oid = 16403},
      TableDef{.name = "notes", .columns = {"tag", "v"}, .pk = {}, .oid = 16404},
      TableDef{.name = "jobs", .columns = {"name", "taken"}, .pk = {}, .oid = 16405},
      TableDef{.name = "tasks",
               .columns = {"name", "taken_by"},
               .pk = {},
               .oid = 16406,
               .rule = types::ClusterCommit{types::ClusterCommitAll{0}}},
      // With --alone the origin may commit a change of it alone ("nodes>=1"):
      // a leader cut off from the others then hands itself a key and commits
      // while the others' new leader hands out keys of the same rows, and
      // each side applies its own change of a row and lacks the other's for
      // good (docs/model-test.md). Without it, "half".
      TableDef{.name = "slots",
               .columns = {"id", "v"},
               .pk = {1},
               .oid = 16407,
               .rule = alone_ ? types::ClusterCommit::nodes(0) : types::ClusterCommit{types::ClusterCommitHalf{0}}},
  };
}

// Log files dated `days` earlier: what a clock that moved on by `days` sees.
void date_back(const fs::path& dir, int days) {
  std::vector<std::pair<fs::path, fs::path>> moves;
  for (const auto& e : fs::directory_iterator(dir)) {
    auto name = parse_wal_file_name(e.path().filename().string());
    if (!name) continue;
    const std::string file = e.path().filename().string();  // qz_YYYYMMDD_N.wal
    const std::string date8 = file.substr(3, 8);
    std::chrono::year_month_day ymd{std::chrono::year(std::stoi(date8.substr(0, 4))),
                                    std::chrono::month(static_cast<unsigned>(std::stoi(date8.substr(4, 2)))),
                                    std::chrono::day(static_cast<unsigned>(std::stoi(date8.substr(6, 2))))};
    std::chrono::year_month_day earlier{std::chrono::sys_days(ymd) - std::chrono::days(days)};
    const std::string d = fmt::format("{:04}{:02}{:02}", static_cast<int>(earlier.year()),
                                      static_cast<unsigned>(earlier.month()), static_cast<unsigned>(earlier.day()));
    moves.emplace_back(e.path(), dir / ("qz_" + d + file.substr(11)));
  }
  // Oldest first: a file's new name may be the old name of an older one (a
  // node whose clock moved on twice), which must have moved away by then.
  std::sort(moves.begin(), moves.end());
  for (const auto& [from, to] : moves) fs::rename(from, to);
}

awaitable<void> watch_leader(Cluster* c, int n, SmHandle h) {
  for (;;) {
    uint64_t term = 0;
    bool leader = false;
    {
      auto s = co_await h.node_state->read();
      term = s->term;
      leader = s->state.state.tag == PeerState::Leader;
    }
    if (leader) {
      std::lock_guard l(c->mu_);
      c->leaders_[term].insert(n);
    }
    co_await sleep_ms(3);
  }
}

void Cluster::start_node(int n, bool clock_jump) {
  NodeSlot& slot = slots_[n - 1];
  // A new folder holding the files as the dead process left them: the dead
  // instance's objects still hold the old folder's lock.
  const fs::path next = root_ / fmt::format("n{}_{}", n, ++slot.folders);
  fs::create_directories(next);
  if (!slot.dir.empty())
    for (const auto& e : fs::directory_iterator(slot.dir))
      if (e.is_regular_file()) fs::copy_file(e.path(), next / e.path().filename());
  slot.dir = next;
  if (clock_jump) date_back(slot.dir, 4);

  auto inst = std::make_shared<Instance>();
  inst->node = n;
  inst->id = next_instance_++;
  inst->ring = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(60);
  inst->ring->set_formatter(std::make_unique<spdlog::pattern_formatter>("%H:%M:%S.%e %l %v", spdlog::pattern_time_type::local, ""));
  inst->log = std::make_shared<spdlog::logger>(fmt::format("n{}", n), inst->ring);
  inst->log->set_level(spdlog::level::info);
  // QZ_MODEL_TRACE=<folder>: every line of every instance, debug included,
  // into <folder>/n<k>.log (one file a node, across its restarts).
  if (const char* trace = std::getenv("QZ_MODEL_TRACE"); trace && *trace) {
    auto file = std::make_shared<spdlog::sinks::basic_file_sink_mt>(fmt::format("{}/n{}.log", trace, n));
    trace_sinks().push_back(file);
    file->set_formatter(std::make_unique<spdlog::pattern_formatter>(
        fmt::format("%H:%M:%S.%e i{} %l %v", inst->id)));
    inst->ring->set_level(spdlog::level::info);
    inst->log->sinks().push_back(file);
    inst->log->set_level(spdlog::level::debug);
  }

  SmCfg cfg;
  cfg.uuid = node_uuid(n).fmt();
  cfg.cfg_prefix = fmt::format("n{}", n);
  cfg.cfg_table = "public.qz_config";
  cfg.host = "127.0.0.1";
  cfg.port = free_port();
  cfg.peers = static_cast<uint16_t>(count_ - 1);
  cfg.fs_dir = slot.dir.string();
  cfg.fs_sync = false;
  cfg.ping_tick_sleep_ms = 300;
  cfg.cold_start_sec = 2;
  cfg.term_min_sec = 1;
  cfg.tcp_timeout_ms = 200;
  cfg.def_sql_timeout_sec = 1;
  std::vector<NodeRow> rows;
  for (int j = 1; j <= count_; ++j) {
    if (j == n) continue;
    rows.push_back(NodeRow{.name = node_uuid(j).fmt(), .value = fmt::format("127.0.0.1:{}", proxy_port_[n][j])});
  }
  auto [db_tx, db_rx] = make_channel<DbCmd>(10);
  auto [calls_tx, calls_rx] = make_channel<CallKind>(100);
  auto [shut_tx, shut_rx] = make_unbounded_channel<ClusterShutdown>();
  inst->calls = std::move(calls_tx);
  spawn_db_side(inst->ctx.get_executor(), std::move(db_rx),
                DbSideArgs{.db = slot.db,
                           .instance = inst->id,
                           .idle_limit = 1000ms,
                           .lock_wait = 1000ms,
                           .slow_per_mille = 15,
                           .slow_max = 1500ms,
                           .seed = seed_});
  SmStartArgs args;
  args.cfg = cfg;
  args.nodes = std::move(rows);
  args.db_cmd_tx = std::move(db_tx);
  args.calls_rx = std::move(calls_rx);
  args.shutdown_tx = std::move(shut_tx);
  args.log = inst->log;
  args.services = full_sm_services();
  args.parts = full_sm_parts();
  args.ctx = make_node_context();
  inst->run_threads(3);
  auto started = asio::co_spawn(inst->ctx, start_state_machine(std::move(args)), asio::use_future);
  if (started.wait_for(20s) != std::future_status::ready) throw std::runtime_error("a node did not start");
  auto got = started.get();
  if (!got) throw std::runtime_error("start of n" + std::to_string(n) + ": " + got.error().text);
  inst->start = std::move(*got);
  inst->service = make_sm_grpc(inst->start.handle);
  spawn(inst->ctx.get_executor(), watch_leader(this, n, inst->start.handle.clone()));
  // The shutdown receiver is kept by the instance's frame until it dies.
  spawn(inst->ctx.get_executor(), [](Receiver<ClusterShutdown> rx) -> awaitable<void> {
    (void)co_await rx.recv();
  }(std::move(shut_rx)));
  std::lock_guard l(mu_);
  slot.inst = std::move(inst);
}

void Cluster::restart_node(int n, bool clock_jump) {
  std::shared_ptr<Instance> old;
  {
    std::lock_guard l(mu_);
    old = std::move(slots_[n - 1].inst);
  }
  if (!old) return;
  old->kill();
  // Writes already handed to the log store's threads finish as a process's
  // writes to the page cache would.
  std::this_thread::sleep_for(150ms);
  slots_[n - 1].db->drop_instance(old->id);
  auto lines = old->ring->last_formatted(25);
  auto& keep = slots_[n - 1].last_lines;
  keep.push_back(fmt::format("--- instance {} died", old->id));
  keep.insert(keep.end(), lines.begin(), lines.end());
  slots_[n - 1].dead.push_back(std::move(old));
  start_node(n, clock_jump);
}

// ---------------------------------------------------------------- clients

struct Outcome {
  enum Kind { Transfer, Count, Insert, Note, Job, Task, Slot, Lock } kind = Transfer;
  int node = 0;
  bool acked = false;    // Commit answered success: the client committed
  bool in_doubt = false;  // Commit answered a failure or nothing: the
                          // cluster may have decided either way
  // Transfer: from, to; Count: counter id, delta; Insert: id; Job: taken
  // value set; Slot: id, 1 for an insert (0: a delete).
  int64_t a = 0, b = 0;
  std::string tag;       // Note
  uint64_t xid = 0;      // the client's transaction at its node
};

struct Ledger {
  std::mutex mu;
  std::vector<Outcome> done;
  std::atomic<int> acked{0}, failed{0}, in_doubt{0};
  std::map<std::string, int> reasons;  // guarded by mu: failure texts, cut short

  void note(const std::string& text) {
    std::lock_guard l(mu);
    reasons[text.substr(0, 60)]++;
  }
};

// Calls that took over 5 s, for the report of a failed seed.
std::mutex slow_calls_mu;
std::vector<std::string> slow_calls;
void note_slow_call(std::string line) {
  std::lock_guard l(slow_calls_mu);
  slow_calls.push_back(std::move(line));
}

// One call to the node's server. A server that dies meanwhile answers
// nothing, as a closed connection does: the caller hears of it at once.
awaitable<CallResult> call(const std::shared_ptr<Instance>& server, Sender<CallKind> calls, bool save,
                           types::ClusterInput input, types::ClusterComplete cc) {
  const uint64_t txid = save ? (input.entity ? input.entity->tx : 0) : cc.txid;
  auto [tx, rx] = reply_channel<CallResult>();
  CallKind k = save ? CallKind{CallKind::Save{.input = std::move(input), .reply = std::move(tx)}}
                    : CallKind{CallKind::Commit{.complete = std::move(cc), .reply = std::move(tx)}};
  const auto began = SteadyClock::now();
  if (!co_await calls.send(std::move(k))) co_return fail("server gone");
  std::optional<std::optional<CallResult>> got;
  while (!got && SteadyClock::now() - began < 20s && !server->stopped) got = co_await with_timeout(rx.recv(), 200ms);
  if (!got && server->stopped) co_return fail("server gone");
  const double took = std::chrono::duration<double>(SteadyClock::now() - began).count();
  if (took > 5)
    note_slow_call(fmt::format("{:%H:%M:%S}: a {} call of tx {} took {:.1f} s: {}",
                               std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now()),
                               save ? "Save" : "Commit", txid, took,
                               !got || !*got ? "no answer" : **got ? "success" : (**got).error().text));
  if (!got || !*got) co_return fail("no answer from the server");
  co_return std::move(**got);
}

types::DbInputEntity entity_of(const TableDef& t, int32_t action, Row old_row, Row new_row, uint64_t xid, int node) {
  types::DbInputEntity e;
  e.tx = xid;
  e.table = t.ref();
  e.action = action;
  e.old_data = std::move(old_row);
  e.new_data = std::move(new_row);
  e.origin = node_uuid(node);
  return e;
}

// The sub-term the origin holds for its client's transaction `xid` (its
// pending entry), read on the node's own threads: the client's local commit
// carries it, so the database model checks the origin's rows in key order
// too. None when the entry is gone or the node does not answer in 2 s.
awaitable<std::optional<types::EntityKey>> origin_key(std::shared_ptr<Instance> inst, int node, uint64_t xid) {
  auto [tx, rx] = reply_channel<std::optional<types::EntityKey>>();
  asio::co_spawn(
      inst->ctx,
      [](SmHandle h, PendingTxKey k, ReplySender<std::optional<types::EntityKey>> tx) -> awaitable<void> {
        std::optional<types::EntityKey> key;
        {
          auto p = co_await h.pending_txs->read();
          if (auto it = p->find(k); it != p->end()) key = it->second.last.term ? it->second.last : it->second.key;
        }
        (void)tx.send(key);
      }(inst->start.handle.clone(), PendingTxKey{node_uuid(node), xid}, std::move(tx)),
      asio::detached);
  auto got = co_await with_timeout(rx.recv(), std::chrono::milliseconds(2000));
  if (!got || !*got) co_return std::nullopt;
  co_return **got;
}

struct Client {
  Cluster* c;
  Ledger* ledger;
  int node;
  int index;
  std::mt19937_64 rng;
  std::atomic<bool>* stop;
  std::map<std::string, TableDef> defs;
  bool jobs = true;  // the keyless take-a-job updates
  bool transfers = false;  // every transaction a transfer among accounts 1 to 3
  std::shared_ptr<Instance> current;  // the server of the transaction under way
  bool saved = false;                 // a Save of the transaction under way succeeded

  int64_t pick(int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(rng); }

  // One statement: the change runs in the local transaction first (as the
  // extension sees it happen), then the Save call reports it.
  awaitable<bool> statement(Database& db, uint64_t xid, std::string table, int32_t action,
                            std::function<std::optional<std::pair<Row, Row>>(Database&, uint64_t)> build,
                            Sender<CallKind>& calls) {
    const TableDef& t = defs.at(table);
    // As PostgreSQL does for "set n = n + 1": a row held by another
    // transaction is waited for, then read again.
    std::optional<types::DbInputEntity> e;
    Database::Step step{Database::Step::Wait};
    for (int i = 0; i < 500 && step.kind == Database::Step::Wait; ++i) {
      if (i > 0) co_await sleep_ms(2);
      auto rows = build(db, xid);
      if (!rows) continue;
      e = entity_of(t, action, rows->first, rows->second, xid, node);
      step = db.change(xid, *e, table == "jobs");
    }
    if (step.kind != Database::Step::Done || step.rows == 0) co_return false;
    bool needs = true;
    auto input = resolved_input(*e, node_uuid(node), needs);
    if (!needs) co_return true;
    auto answer = co_await call(current, calls, true, std::move(input), {});
    if (!answer) {
      ledger->note("Save: " + answer.error().text);
      co_return false;
    }
    saved = true;
    co_return true;
  }

  // Reads the committed-or-own value of one keyed row; none while another
  // transaction holds it.
  static std::optional<Row> read(Database& db, const std::string& table, int64_t id) {
    return db.row_by_key(table, types::VarType::make_int(id));
  }

  awaitable<void> run() {
    uint64_t seq = 0;
    while (!*stop) {
      auto inst = c->instance(node);
      if (!inst) {
        co_await sleep_ms(100);
        continue;
      }
      current = inst;
      saved = false;
      Sender<CallKind> calls = inst->calls;
      Database& db = *c->slots_[node - 1].db;
      const uint64_t xid = db.begin(0);
      Outcome o;
      o.node = node;
      o.xid = xid;
      // Right after a pause of its node ends, a client writes at once on
      // the hot pair, from the values its node held when it stopped.
      bool after_pause = false;
      while (inst->is_paused() && !*stop && !inst->stopped) {
        after_pause = true;
        co_await sleep_ms(5);
      }
      int64_t k = after_pause ? 0 : pick(0, 99);
      if (!jobs && k >= 92) k = pick(0, 91);
      if (transfers) k = 0;
      bool ok = true;
      bool client_rollback = pick(0, 9) == 0;
      auto int_of = [](const Row& r, uint32_t col) { return std::get<int64_t>(*r.at(col).value); };
      // Adds `delta` to column 2 of the keyed row `id` of `table`.
      auto add = [&](std::string table, int64_t id, int64_t delta) {
        return statement(db, xid, table, types::Action::Update,
                         [&, table, id, delta](Database& d, uint64_t) -> std::optional<std::pair<Row, Row>> {
                           auto r = read(d, table, id);
                           if (!r) return std::nullopt;
                           Row n = *r;
                           n[2] = types::VarType::make_int(int_of(*r, 2) + delta);
                           return std::pair{*r, n};
                         },
                         calls);
      };
      if (k < 34) {  // transfer of 1: half of them on the hot pair 1, 2
        o.kind = Outcome::Transfer;
        if (transfers) {
          o.a = pick(1, 3);
          do o.b = pick(1, 3);
          while (o.b == o.a);
        } else if (after_pause || pick(0, 1) == 0) {
          o.a = pick(1, 2);
          o.b = 3 - o.a;
        } else {
          o.a = pick(1, kAccounts);
          do o.b = pick(1, kAccounts);
          while (o.b == o.a);
        }
        for (auto [id, delta] : {std::pair{o.a, int64_t{-1}}, std::pair{o.b, int64_t{1}}}) {
          if (!ok) break;
          ok = co_await add("accounts", id, delta);
          // A client that thinks: the leader may change before the second
          // statement (one in two right after a pause of its node, when it
          // most likely does).
          if (ok && id == o.a && pick(0, after_pause ? 1 : 3) == 0) co_await sleep_ms(pick(100, 2000));
        }
      } else if (k < 48) {  // counter up or down by 1: its values return
        o.kind = Outcome::Count;
        o.a = pick(1, 2);
        o.b = pick(0, 1) == 0 ? 1 : -1;
        ok = co_await add("counters", o.a, o.b);
      } else if (k < 58) {  // insert of a keyed row
        o.kind = Outcome::Insert;
        o.a = node * 1000000 + index * 100000 + static_cast<int64_t>(++seq);
        ok = co_await statement(db, xid, "items", types::Action::Insert,
                                [&](Database&, uint64_t) -> std::optional<std::pair<Row, Row>> {
                                  Row n{{1, types::VarType::make_int(o.a)},
                                        {2, types::VarType::make_int(node)},
                                        {3, types::VarType::make_int(pick(0, 3))}};
                                  return std::pair{Row{}, n};
                                },
                                calls);
      } else if (k < 64) {  // keyless: two identical notes
        o.kind = Outcome::Note;
        o.tag = fmt::format("n{}c{}s{}", node, index, ++seq);
        for (int i = 0; i < 2 && ok; ++i)
          ok = co_await statement(db, xid, "notes", types::Action::Insert,
                                  [&](Database&, uint64_t) -> std::optional<std::pair<Row, Row>> {
                                    Row n{{1, types::VarType::make_text(o.tag)}, {2, types::VarType::make_int(1)}};
                                    return std::pair{Row{}, n};
                                  },
                                  calls);
      } else if (k < 76) {  // keyless, distinct rows, rule "all": take or free a task
        o.kind = Outcome::Task;
        // A named function, not a lambda temporary with a captured string
        // in the co_await's full expression (GCC 12 destroys such a
        // temporary twice in a coroutine).
        const auto name = std::make_shared<std::string>(fmt::format("t{}", pick(1, 4)));
        std::function<std::optional<std::pair<Row, Row>>(Database&, uint64_t)> build =
            [&, name](Database& d, uint64_t) -> std::optional<std::pair<Row, Row>> {
          auto r = d.row_by_key("tasks", types::VarType::make_text(*name));
          if (!r) return std::nullopt;
          Row n = *r;
          n[2] = types::VarType::make_int(int_of(*r, 2) == 0 ? node : 0);
          return std::pair{*r, n};
        };
        ok = co_await statement(db, xid, "tasks", types::Action::Update, std::move(build), calls);
      } else if (k < 88) {  // one key deleted and inserted again, from any node; rule "nodes>=1"
        o.kind = Outcome::Slot;
        o.a = pick(1, 3);
        const bool there = read(db, "slots", o.a).has_value();
        o.b = there ? 0 : 1;
        ok = co_await statement(db, xid, "slots", there ? types::Action::Delete : types::Action::Insert,
                                [&, there](Database& d, uint64_t) -> std::optional<std::pair<Row, Row>> {
                                  if (!there) {
                                    Row n{{1, types::VarType::make_int(o.a)}, {2, types::VarType::make_int(1)}};
                                    return std::pair{Row{}, n};
                                  }
                                  auto r = read(d, "slots", o.a);
                                  if (!r) return std::nullopt;
                                  return std::pair{*r, Row{}};
                                },
                                calls);
      } else if (k < 92) {  // a plain session holds a hot row's lock a while
        o.kind = Outcome::Lock;
        const int64_t id = pick(1, 2);
        Database::Step step{Database::Step::Wait};
        for (int i = 0; i < 200 && step.kind == Database::Step::Wait; ++i) {
          if (i > 0) co_await sleep_ms(5);
          auto r = read(db, "accounts", id);
          if (!r) break;
          step = db.change(xid, entity_of(defs.at("accounts"), types::Action::Update, *r, *r, xid, node));
        }
        co_await sleep_ms(pick(200, 1500));
        db.rollback(xid);
        co_await sleep_ms(pick(0, 30));
        continue;
      } else {  // keyless: take or free one of two identical jobs (refused)
        o.kind = Outcome::Job;
        const bool take = pick(0, 1) == 0;
        o.a = take;
        ok = co_await statement(db, xid, "jobs", types::Action::Update,
                                [&](Database&, uint64_t) -> std::optional<std::pair<Row, Row>> {
                                  Row old{{1, types::VarType::make_text("x")}, {2, types::VarType::make_bool(!take)}};
                                  Row n{{1, types::VarType::make_text("x")}, {2, types::VarType::make_bool(take)}};
                                  return std::pair{old, n};
                                },
                                calls);
      }
      // The end: Commit, or Rollback when the client or a failure says so.
      types::ClusterComplete cc{.txid = xid, .commit = (ok && !client_rollback) ? 1 : 2};
      std::optional<types::EntityKey> key;
      if (ok && !client_rollback && saved) key = co_await origin_key(current, node, xid);
      auto answer = co_await call(current, calls, false, {}, cc);
      o.acked = ok && !client_rollback && answer.has_value();
      o.in_doubt = ok && !client_rollback && !answer.has_value();
      if (o.in_doubt) ledger->note("Commit: " + answer.error().text);
      if (o.acked && key) db.tag(xid, KeyUse{key->term, key->subterm, node_uuid(node), xid});
      if (o.acked)
        db.commit(xid);
      else
        db.rollback(xid);
      (o.acked ? ledger->acked : o.in_doubt ? ledger->in_doubt : ledger->failed)++;
      {
        std::lock_guard l(ledger->mu);
        ledger->done.push_back(o);
      }
      co_await sleep_ms(pick(0, 30));
    }
  }
};

// --------------------------------------------------------------- checker

struct Report {
  std::vector<std::string> faults;
  // What is printed but fails no seed: the nodes' completed marks (their
  // data versions) may stay unequal in an idle cluster, since a node
  // rebuilds its data version on its own commits and moves its mark over
  // sub-terms it holds only as rollbacks 10 s after it stored them.
  std::vector<std::string> notes;
  void add(std::string s) { faults.push_back(std::move(s)); }
};

struct Registries {
  std::vector<std::string> pending;  // "origin n<k> tx <id> key <t.s.v>" per entry
  std::size_t checkins = 0;
  std::string completed;  // the data version: "term:sub-terms listed" per term
};

awaitable<Registries> registry_sizes(SmHandle h) {
  Registries out;
  {
    auto p = co_await h.pending_txs->read();
    for (const auto& [k, tx] : *p)
      out.pending.push_back(fmt::format("origin n{} tx {} key {}{}", k.origin.lo, k.tx, tx.key.fmt(),
                                        tx.party.empty() ? " (a member's entry)" : " (the origin's entry)"));
  }
  {
    auto c = co_await h.checkin_records->read();
    for (const auto& [node, txs] : *c) out.checkins += txs.size();
  }
  {
    auto dv = co_await h.data_versions->read();
    for (const auto& v : *dv) {
      out.completed += fmt::format("{}{}:", out.completed.empty() ? "" : " ", v.term);
      for (std::size_t i = 0; i < v.subterm.size(); ++i) out.completed += fmt::format("{}{}", i ? "," : "", v.subterm[i]);
    }
  }
  co_return out;
}

// `permanent` is set when a finding cannot go away by waiting (two leaders
// of a term, a key of two transactions, a row's changes out of key order).
void check(Cluster& c, Ledger& ledger, Report& rep, const std::map<std::string, std::vector<std::string>>& initial,
           bool& permanent) {
  // One leader per term.
  {
    std::lock_guard l(c.mu_);
    for (const auto& [term, who] : c.leaders_)
      if (who.size() > 1) {
        std::string names;
        for (int n : who) names += fmt::format(" n{}", n);
        rep.add(fmt::format("two leaders of term {}:{}", term, names));
        permanent = true;
      }
  }
  // One transaction per key.
  std::map<std::pair<uint64_t, uint32_t>, std::set<std::pair<types::PeerUuid, uint64_t>>> keys;
  for (auto& s : c.slots_)
    for (const auto& u : s.db->key_uses()) keys[{u.term, u.subterm}].insert({u.origin, u.tx});
  for (const auto& [k, txs] : keys)
    if (txs.size() > 1) {
      std::string list;
      for (const auto& [o, tx] : txs) list += fmt::format(" {}:tx{}", o.lo, tx);
      rep.add(fmt::format("key {}.{} names {} transactions:{}", k.first, k.second, txs.size(), list));
      permanent = true;
    }
  // Every row's changes landed in the cluster's order at every node:
  // checked by the database model as each commit lands (each finding
  // begins with its node).
  for (auto& s : c.slots_) {
    std::size_t count = 0;
    auto found = s.db->order_faults(&count);
    if (count == 0) continue;
    permanent = true;
    rep.add(count > 1 ? fmt::format("{} (and {} more out of order here)", found.front(), count - 1) : found.front());
    for (std::size_t i = 1; i < found.size() && i < 4; ++i) rep.add(fmt::format("  then {}", found[i]));
  }
  // Every committed sub-term applied at every node but its origin: its
  // applied mark is there (a node whose tables happen to equal the others'
  // while it lacks a committed sub-term has not converged).
  {
    std::map<std::pair<uint64_t, uint32_t>, int> origin_of;
    for (const auto& [k, txs] : keys) origin_of[k] = static_cast<int>(txs.begin()->first.lo);
    for (auto& s : c.slots_) {
      int missing = 0;
      std::string first_missing;
      for (const auto& [k, origin] : origin_of) {
        if (origin == s.n || s.db->has_mark(k.first, k.second)) continue;
        if (missing++ == 0) first_missing = fmt::format("{}.{} (origin n{})", k.first, k.second, origin);
      }
      if (missing)
        rep.add(fmt::format("n{}: {} committed sub-term(s) not applied here, the first {}", s.n, missing,
                            first_missing));
    }
  }
  // Every node equal.
  auto first = c.slots_[0].db->dump();
  for (std::size_t i = 1; i < c.slots_.size(); ++i) {
    auto other = c.slots_[i].db->dump();
    for (const auto& [table, rows] : first)
      if (other[table] != rows) {
        std::string a, b;
        for (const auto& r : rows) a += " " + r;
        for (const auto& r : other[table]) b += " " + r;
        if (table == "items" || table == "notes") {
          a = fmt::format(" {} rows", rows.size());
          b = fmt::format(" {} rows", other[table].size());
        }
        rep.add(fmt::format("{} differs: n1{} | n{}{}", table, a, i + 1, b));
      }
  }
  // Acknowledged present with their values, failed absent.
  std::vector<Outcome> done;
  {
    std::lock_guard l(ledger.mu);
    done = ledger.done;
  }
  // A counter holds the sum of the acknowledged steps plus some of those in
  // doubt: between the sum of the downward ones and of the upward ones.
  std::map<int64_t, int64_t> counted, doubt_up, doubt_down;
  for (const auto& o : done)
    if (o.kind == Outcome::Count && o.acked) counted[o.a] += o.b;
    else if (o.kind == Outcome::Count && o.in_doubt) (o.b > 0 ? doubt_up : doubt_down)[o.a] += o.b;
  // Every account holds 100 plus its acknowledged transfers plus those of
  // some set of the transfers in doubt (one set for all accounts); a
  // transfer refused for sure (a failed statement, a client rollback) is in
  // none. The sum alone passes a refused transfer that committed whole, or
  // an acknowledged one lost whole.
  std::map<int64_t, int64_t> transferred;
  std::vector<std::pair<int64_t, int64_t>> doubtful;  // (from, to)
  for (const auto& o : done) {
    if (o.kind != Outcome::Transfer) continue;
    if (o.acked) {
      --transferred[o.a];
      ++transferred[o.b];
    } else if (o.in_doubt) {
      doubtful.emplace_back(o.a, o.b);
    }
  }
  const auto explained = [&](const std::map<int64_t, int64_t>& balance) {
    // Few transfers end in doubt (a Commit whose answer was lost): every
    // set of them is tried. Past 16, each account only within its bounds.
    const auto off = [&](int64_t id, uint32_t set) {
      int64_t want = 100 + transferred[id];
      for (std::size_t k = 0; k < doubtful.size() && k < 32; ++k)
        if (set & (1u << k)) want += (doubtful[k].second == id) - (doubtful[k].first == id);
      return balance.at(id) - want;
    };
    if (doubtful.size() <= 16) {
      for (uint32_t set = 0; set < (1u << doubtful.size()); ++set) {
        bool all = true;
        for (int64_t id = 1; id <= kAccounts && all; ++id) all = off(id, set) == 0;
        if (all) return true;
      }
      return false;
    }
    for (int64_t id = 1; id <= kAccounts; ++id) {
      int64_t up = 0, down = 0;
      for (const auto& [from, to] : doubtful) up += to == id, down += from == id;
      const int64_t d = off(id, 0);
      if (d > up || -d > down) return false;
    }
    return true;
  };
  for (std::size_t i = 0; i < c.slots_.size(); ++i) {
    auto& db = *c.slots_[i].db;
    {
      std::map<int64_t, int64_t> balance;
      for (int64_t id = 1; id <= kAccounts; ++id) {
        auto r = db.row_by_key("accounts", types::VarType::make_int(id));
        balance[id] = r ? std::get<int64_t>(*r->at(2).value) : -1;
      }
      if (!explained(balance)) {
        std::string held, expected;
        for (const auto& [id, v] : balance) {
          held += fmt::format(" {}:{}", id, v);
          expected += fmt::format(" {}:{}", id, 100 + transferred[id]);
        }
        rep.add(fmt::format("n{}: the accounts hold{}, the acknowledged transfers make{} and {} in doubt explain "
                            "no difference",
                            i + 1, held, expected, doubtful.size()));
      }
    }
    for (int64_t id = 1; id <= 2; ++id) {
      auto r = db.row_by_key("counters", types::VarType::make_int(id));
      const int64_t have = r ? std::get<int64_t>(*r->at(2).value) : -1;
      if (have < counted[id] + doubt_down[id] || have > counted[id] + doubt_up[id])
        rep.add(fmt::format("n{}: counter {} is {}, {} acknowledged in all, in doubt {} up and {} down", i + 1, id,
                            have, counted[id], doubt_up[id], -doubt_down[id]));
    }
    int64_t sum = 0;
    for (int64_t id = 1; id <= kAccounts; ++id)
      if (auto r = db.row_by_key("accounts", types::VarType::make_int(id))) sum += std::get<int64_t>(*r->at(2).value);
    if (sum != 100 * kAccounts)
      rep.add(fmt::format("n{}: the accounts hold {} in all, not {}", i + 1, sum, 100 * kAccounts));
    auto tables = db.dump();
    std::set<std::string> notes(tables["notes"].begin(), tables["notes"].end());
    std::multiset<std::string> note_rows(tables["notes"].begin(), tables["notes"].end());
    int missing = 0, extra = 0;
    for (const auto& o : done) {
      if (o.in_doubt) continue;
      if (o.kind == Outcome::Insert) {
        const bool there = db.row_by_key("items", types::VarType::make_int(o.a)).has_value();
        if (there != o.acked) (o.acked ? missing : extra)++;
      } else if (o.kind == Outcome::Note) {
        const auto count = note_rows.count(fmt::format("('{}', 1)", o.tag));
        if (count != (o.acked ? 2u : 0u))
          rep.add(fmt::format("n{}: {} rows of the note {} ({}, tx {} at n{}), 2 inserted", i + 1, count, o.tag,
                              o.acked ? "acknowledged" : "failed", o.xid, o.node));
      }
    }
    if (missing) rep.add(fmt::format("n{}: {} acknowledged items missing", i + 1, missing));
    if (extra) rep.add(fmt::format("n{}: {} failed items present", i + 1, extra));
    // Nothing left prepared or open.
    auto prepared = db.prepared_names();
    if (!prepared.empty()) rep.add(fmt::format("n{}: {} transactions left prepared ({})", i + 1, prepared.size(),
                                               prepared.front()));
    if (auto open = db.open_count(true)) rep.add(fmt::format("n{}: {} transactions left open", i + 1, open));
  }
  (void)initial;
  // The registries, once the load is over; every node's completed marks
  // (noted, not failed: Report::notes).
  std::map<std::string, std::vector<int>> completed;
  for (auto& s : c.slots_) {
    auto inst = c.instance(s.n);
    if (!inst) continue;
    auto f = asio::co_spawn(inst->ctx, registry_sizes(inst->start.handle.clone()), asio::use_future);
    if (f.wait_for(5s) != std::future_status::ready) {
      rep.add(fmt::format("n{}: its registries could not be read", s.n));
      continue;
    }
    auto got = f.get();
    for (const auto& p : got.pending) rep.add(fmt::format("n{}: a pending transaction left after the load: {}", s.n, p));
    if (got.checkins > 64)
      rep.add(fmt::format("n{}: {} check-in records kept after the load", s.n, got.checkins));
    completed[got.completed].push_back(s.n);
  }
  if (completed.size() > 1) {
    std::string text;
    for (const auto& [marks, nodes] : completed) {
      text += " |";
      for (int n : nodes) text += fmt::format(" n{}", n);
      text += ": " + marks;
    }
    rep.notes.push_back("the completed marks differ:" + text);
  }
}

// ------------------------------------------------------------------ run

void seed_database(Database& db, const std::vector<TableDef>& defs) {
  auto put = [&](const std::string& table, Row row) {
    const auto& t = *std::find_if(defs.begin(), defs.end(), [&](const TableDef& d) { return d.name == table; });
    const uint64_t x = db.begin(0);
    db.change(x, entity_of(t, types::Action::Insert, {}, std::move(row), x, 0));
    db.commit(x);
  };
  for (int64_t id = 1; id <= kAccounts; ++id)
    put("accounts", {{1, types::VarType::make_int(id)}, {2, types::VarType::make_int(100)}});
  for (int i = 1; i <= 4; ++i)
    put("tasks", {{1, types::VarType::make_text(fmt::format("t{}", i))}, {2, types::VarType::make_int(0)}});
  for (int64_t id = 1; id <= 2; ++id)
    put("counters", {{1, types::VarType::make_int(id)}, {2, types::VarType::make_int(0)}});
  for (int i = 0; i < 2; ++i)
    put("jobs", {{1, types::VarType::make_text("x")}, {2, types::VarType::make_bool(false)}});
}

int run_seed(uint64_t seed, int nodes, int64_t secs, bool quiet, bool calm, bool jobs, bool alone, bool transfers) {
  const auto began = SteadyClock::now();
  const fs::path root = fs::temp_directory_path() / fmt::format("qz_model_{}_{}", seed, ::getpid());
  fs::create_directories(root);
  Cluster c(seed, nodes, root, alone);
  const auto defs = c.tables();
  set_table_rules(defs);
  for (int n = 1; n <= nodes; ++n) {
    NodeSlot s;
    s.n = n;
    s.db = std::make_shared<Database>(defs);
    seed_database(*s.db, defs);
    // With QZ_MODEL_TRACE, what each node's database committed, row by row.
    if (const char* trace = std::getenv("QZ_MODEL_TRACE"); trace && *trace) {
      auto file = std::make_shared<spdlog::sinks::basic_file_sink_mt>(fmt::format("{}/db{}.log", trace, n));
      trace_sinks().push_back(file);
      file->set_formatter(std::make_unique<spdlog::pattern_formatter>("%H:%M:%S.%e %v"));
      auto log = std::make_shared<spdlog::logger>(fmt::format("db{}", n), file);
      log->set_level(spdlog::level::info);
      s.db->trace_to([log](const std::string& line) { log->info("{}", line); });
    }
    s.db->on_fault(fmt::format("n{}", n), [&c](const std::string&) { c.landed_out_of_order_ = true; });
    c.slots_.push_back(std::move(s));
  }
  const auto initial = c.slots_[0].db->dump();
  const auto schedule = calm ? std::vector<Event>{} : make_schedule(seed, nodes, secs);
  c.start_network();
  for (int n = 1; n <= nodes; ++n) c.start_node(n, false);

  Ledger ledger;
  std::atomic<bool> stop{false};
  asio::io_context clients_ctx{2};
  std::vector<std::unique_ptr<Client>> clients;
  std::vector<std::future<void>> client_done;
  std::map<std::string, TableDef> by_name;
  for (const auto& d : defs) by_name[d.name] = d;
  for (int n = 1; n <= nodes; ++n)
    for (int i = 0; i < 2; ++i) {
      clients.push_back(std::make_unique<Client>(
          Client{&c, &ledger, n, i, std::mt19937_64(seed * 131 + static_cast<uint64_t>(n * 7 + i)), &stop, by_name,
                 jobs, transfers}));
      client_done.push_back(asio::co_spawn(clients_ctx, clients.back()->run(), asio::use_future));
    }
  std::vector<std::thread> client_threads;
  for (int i = 0; i < 2; ++i) client_threads.emplace_back([&] { clients_ctx.run(); });

  // The schedule, on this thread.
  struct Undo {
    int64_t at_ms;
    std::function<void()> fn;
  };
  std::vector<Undo> undo;
  std::vector<std::string> happened;
  std::size_t next = 0;
  const auto t0 = SteadyClock::now();
  auto now_ms = [&] { return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - t0).count(); };
  while (now_ms() < secs * 1000 && !c.landed_out_of_order_) {
    const int64_t t = now_ms();
    for (auto it = undo.begin(); it != undo.end();) {
      if (it->at_ms <= t) {
        it->fn();
        it = undo.erase(it);
      } else {
        ++it;
      }
    }
    while (next < schedule.size() && schedule[next].at_ms <= t) {
      const Event& e = schedule[next++];
      happened.push_back(e.text());
      switch (e.kind) {
        case Event::Pause:
          if (auto inst = c.instance(e.node)) {
            inst->pause();
            undo.push_back({t + e.for_ms, [inst] { inst->resume(); }});
          }
          break;
        case Event::Restart:
          c.restart_node(e.node, e.clock_jump);
          break;
        case Event::LeaderPause: {
          const int leader = c.newest_leader();
          if (auto inst = leader ? c.instance(leader) : nullptr) {
            happened.push_back(fmt::format("          (n{})", leader));
            inst->pause();
            undo.push_back({t + e.for_ms, [inst] { inst->resume(); }});
          }
          break;
        }
        case Event::VoteBack:
        case Event::Laggard: {
          const int leader = c.newest_leader();
          auto lead = leader ? c.instance(leader) : nullptr;
          // The other node: the event's own, or the next one when that is
          // the leader.
          const int other = e.node != leader ? e.node : e.node % nodes + 1;
          auto more = c.instance(other);
          if (!lead || !more) break;
          happened.push_back(fmt::format("          (leader n{}, n{})", leader, other));
          if (e.kind == Event::VoteBack) {
            lead->pause();
            more->pause();
            undo.push_back({t + e.for_ms, [lead] { lead->resume(); }});
            undo.push_back({t + e.for_ms + e.then_ms, [more] { more->resume(); }});
          } else {
            more->pause();
            undo.push_back({t + e.for_ms - e.then_ms, [lead] { lead->pause(); }});
            undo.push_back({t + e.for_ms, [more] { more->resume(); }});
            undo.push_back({t + e.for_ms - e.then_ms + 2000, [lead] { lead->resume(); }});
          }
          break;
        }
        case Event::Cut: {
          std::lock_guard l(c.mu_);
          for (int j = 1; j <= nodes; ++j) {
            if (j == e.node) continue;
            c.cuts_.insert({e.node, j});
            if (!e.one_way) c.cuts_.insert({j, e.node});
          }
          undo.push_back({t + e.for_ms, [&c, e, nodes] {
                            std::lock_guard l(c.mu_);
                            for (int j = 1; j <= nodes; ++j) {
                              c.cuts_.erase({e.node, j});
                              c.cuts_.erase({j, e.node});
                            }
                          }});
          break;
        }
        case Event::Handover: {
          // The leader of the newest term seen, if it still runs.
          auto newest = [&c]() -> std::pair<uint64_t, int> {
            std::lock_guard l(c.mu_);
            if (c.leaders_.empty()) return {0, 0};
            const auto& [term, who] = *c.leaders_.rbegin();
            return {term, *who.begin()};
          };
          auto [term, old_leader] = newest();
          auto first = old_leader ? c.instance(old_leader) : nullptr;
          if (!first) break;
          first->pause();
          for (int i = 0; i < 600 && newest().first <= term; ++i) std::this_thread::sleep_for(10ms);
          auto [next_term, next_leader] = newest();
          std::vector<int> others;
          for (int j = 1; j <= nodes; ++j)
            if (j != old_leader && j != next_leader) others.push_back(j);
          if (next_term <= term || others.empty()) {
            first->resume();
            happened.push_back("          (no new leader came: the old one resumed)");
            break;
          }
          happened.push_back(fmt::format("          n{} led term {}, n{} leads term {}", old_leader, term,
                                         next_leader, next_term));
          std::vector<std::shared_ptr<Instance>> held;
          if (auto d = c.instance(next_leader)) held.push_back(d);
          if (others.size() > 1)
            if (auto bb = c.instance(others.back())) held.push_back(bb);
          for (auto& h : held) h->pause();
          c.restart_node(others.front(), e.clock_jump);
          first->resume();
          undo.push_back({now_ms() + e.for_ms, [held] {
                            for (auto& h : held) h->resume();
                          }});
          break;
        }
        case Event::Window: {
          {
            std::lock_guard l(c.mu_);
            c.faults_ = e.faults;
          }
          undo.push_back({t + e.for_ms, [&c] {
                            std::lock_guard l(c.mu_);
                            c.faults_ = Faults{};
                          }});
          break;
        }
      }
    }
    std::this_thread::sleep_for(10ms);
  }
  // Heal: every pause ends, every cut and message fault with it.
  for (auto& u : undo) u.fn();
  undo.clear();
  {
    std::lock_guard l(c.mu_);
    c.cuts_.clear();
    c.faults_ = Faults{};
  }
  stop = true;
  const auto stopped = SteadyClock::now();
  if (c.landed_out_of_order_) happened.push_back(fmt::format("{:>6} ms  a change landed out of order: the schedule stops", now_ms()));
  for (auto& f : client_done)
    if (!c.landed_out_of_order_ && f.wait_for(40s) != std::future_status::ready) {
      std::cout << "seed " << seed << ": a client did not finish" << std::endl;
      std::_Exit(3);
    }
  // Settle: the nodes catch up; bounded.
  const double clients_took = std::chrono::duration<double>(SteadyClock::now() - stopped).count();
  // What the checker waited for is written to the trace folder, one line
  // a look that found something.
  Report rep;
  const auto settle_began = SteadyClock::now();
  const auto settle_until = settle_began + 40s;
  std::ofstream waited;
  if (const char* trace = std::getenv("QZ_MODEL_TRACE"); trace && *trace)
    waited.open(fs::path(trace) / "checker.log");
  bool permanent = false;
  for (;;) {
    rep = Report{};
    check(c, ledger, rep, initial, permanent);
    if (rep.faults.empty() || permanent || SteadyClock::now() >= settle_until) break;
    if (waited.is_open()) {
      const double at = std::chrono::duration<double>(SteadyClock::now() - settle_began).count();
      waited << fmt::format("{:.1f} s: {} finding(s), the first: {}", at, rep.faults.size(), rep.faults.front())
             << std::endl;
    }
    std::this_thread::sleep_for(500ms);
  }
  const double settled = std::chrono::duration<double>(SteadyClock::now() - settle_began).count();
  if (c.landed_out_of_order_)
    rep.notes.push_back("a change landed out of order: the findings were taken at once, without waiting for the "
                        "clients or the catch-up (transactions left open or prepared follow from that)");
  // A second look ten ping rounds later: a converged cluster stays so (no
  // late apply, rollback or fetch changes anything).
  if (rep.faults.empty()) {
    std::this_thread::sleep_for(3s);
    rep = Report{};
    check(c, ledger, rep, initial, permanent);
    for (auto& f : rep.faults) f = "at the second look: " + f;
  }
  const double took = std::chrono::duration<double>(SteadyClock::now() - began).count();
  int restarts = 0;
  for (const auto& e : schedule) restarts += e.kind == Event::Restart;
  std::string kinds;
  {
    static const char* names[] = {"transfer", "count", "insert", "note", "job", "task", "slot"};
    std::map<int, std::pair<int, int>> per;  // kind -> (acknowledged, run)
    std::lock_guard l(ledger.mu);
    for (const auto& o : ledger.done) {
      per[o.kind].second++;
      per[o.kind].first += o.acked;
    }
    for (const auto& [kind, n] : per)
      if (kind < 7) kinds += fmt::format("{}{} {}/{}", kinds.empty() ? "" : ", ", names[kind], n.first, n.second);
  }
  const std::string figures =
      fmt::format("acknowledged of each kind: {}; ", kinds) + fmt::format("{} acknowledged, {} failed, {} in doubt, {} restarts, {} of {} calls faulted, clients done in {:.1f} s, settled in {:.1f} s, {:.1f} s",
                  ledger.acked.load(), ledger.failed.load(), ledger.in_doubt.load(), restarts, c.faulted_.load(), c.calls_.load(), clients_took, settled, took);
  if (rep.faults.empty()) {
    std::cout << fmt::format("seed {}: ok{} ({})", seed, rep.notes.empty() ? "" : ", completed marks unequal",
                             figures)
              << std::endl;
    for (const auto& n : rep.notes) std::cout << "  note: " << n << "\n";
  } else {
    std::cout << fmt::format("seed {}: FAILED: {} ({})", seed, rep.faults.front(), figures) << std::endl;
    if (!quiet) {
      std::cout << "  every finding:\n";
      for (const auto& f : rep.faults) std::cout << "    " << f << "\n";
      for (const auto& n : rep.notes) std::cout << "  note: " << n << "\n";
      std::cout << "  why transactions failed (count, text):\n";
      {
        std::lock_guard l(ledger.mu);
        std::vector<std::pair<int, std::string>> top;
        for (const auto& [text, n] : ledger.reasons) top.emplace_back(n, text);
        std::sort(top.rbegin(), top.rend());
        for (std::size_t i = 0; i < top.size() && i < 8; ++i)
          std::cout << fmt::format("    {:>5}  {}\n", top[i].first, top[i].second);
      }
      {
        std::lock_guard l(slow_calls_mu);
        if (!slow_calls.empty()) std::cout << "  calls that took over 5 s:\n";
        for (const auto& line : slow_calls) std::cout << "    " << line << "\n";
      }
      std::cout << "  schedule:\n";
      for (const auto& h : happened) std::cout << "    " << h << "\n";
      std::cout << "  leaders seen: ";
      {
        std::lock_guard l(c.mu_);
        for (const auto& [term, who] : c.leaders_) {
          std::cout << term << ":";
          for (int n : who) std::cout << "n" << n << ",";
          std::cout << " ";
        }
      }
      std::cout << "\n";
      for (auto& s : c.slots_) {
        // Where the node stands now: a catch-up runs only at a node that
        // names a leader and takes part.
        if (auto inst = c.instance(s.n)) {
          auto now = asio::co_spawn(
              inst->ctx,
              [](SmHandle h) -> asio::awaitable<std::string> {
                auto r = co_await h.node_state->read();
                co_return fmt::format("state {}, term {}, leader {}, load state {}, caught up {}", r->state.state.fmt(),
                                      r->term, r->leader.is_set() ? "named" : "none",
                                      static_cast<int>(h.load_state->load()), h.caught_up->load());
              }(inst->start.handle.clone()),
              asio::use_future);
          if (now.wait_for(5s) == std::future_status::ready) std::cout << fmt::format("  n{} now: {}\n", s.n, now.get());
        }
        std::cout << fmt::format("  n{} last events:\n", s.n);
        for (const auto& line : s.last_lines) std::cout << "    " << line << "\n";
        if (auto inst = c.instance(s.n))
          for (const auto& line : inst->ring->last_formatted(25)) std::cout << "    " << line << "\n";
      }
    }
  }
  std::cout.flush();
  for (const auto& sink : trace_sinks()) sink->flush();
  std::error_code ec;
  fs::remove_all(root, ec);
  // The instances, the network and the clients are not torn down: a dead
  // instance's frames are left as they stopped, as a killed process leaves
  // nothing to unwind. The process ends here.
  std::_Exit(rep.faults.empty() ? 0 : 1);
}

}  // namespace
}  // namespace qz::rmc::model

int main(int argc, char** argv) {
  uint64_t seed = 1;
  int nodes = 4;
  int64_t secs = 12;
  bool quiet = false;
  bool calm = false;
  bool jobs = true;
  bool alone = false;
  bool transfers = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << a << " needs a value\n";
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--seed")
      seed = std::stoull(value());
    else if (a == "--nodes")
      nodes = std::stoi(value());
    else if (a == "--secs")
      secs = std::stoll(value());
    else if (a == "--quiet")
      quiet = true;
    else if (a == "--calm")
      calm = true;
    else if (a == "--no-jobs")
      jobs = false;
    else if (a == "--alone")
      alone = true;
    else if (a == "--transfers")
      transfers = true;
    else {
      std::cerr << "usage: rmc_model --seed N [--nodes 2..5] [--secs S] [--quiet] [--calm] [--no-jobs] [--alone] "
                   "[--transfers]\n";
      return 2;
    }
  }
  if (nodes < 2 || nodes > 5) {
    std::cerr << "--nodes: 2 to 5\n";
    return 2;
  }
  spdlog::set_level(spdlog::level::warn);
  // A node's own checks of its invariants abort the run at the broken step.
  qz::rmc::set_invariant_mode(qz::rmc::InvariantMode::Abort);
  return qz::rmc::model::run_seed(seed, nodes, secs, quiet, calm, jobs, alone, transfers);
}
