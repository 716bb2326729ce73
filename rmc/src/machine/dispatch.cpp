#include "machine/dispatch.hpp"

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>
#include <chrono>
#include <string>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "common/spawn.hpp"
#include "machine/stat.hpp"
#include "records/accessors.hpp"
#include "records/services.hpp"
#include "road/catch_up.hpp"
#include "wal/data_service.hpp"
#include "wal/wal_api.hpp"

namespace qz::rmc {

namespace {

using types::InfoRow;
using Failure = std::optional<std::string>;

// The debug form of an answer that could not be delivered:
// SendError(Ok(5)) or SendError(Err("text")).
std::string undelivered(const CallResult& r) {
  if (r) return fmt::format("SendError(Ok({}))", *r);
  return fmt::format("SendError(Err({:?}))", r.error().text);
}

boost::asio::awaitable<CallResult> run_save(const SmHandle& h, types::ClusterInput input) {
  const SmServices* s = services_of(h);
  if (!s || !s->cluster_save) co_return fail(std::string(kNoClusterSave));
  co_return co_await s->cluster_save(h, std::move(input));
}

boost::asio::awaitable<CallResult> run_complete(const SmHandle& h, types::ClusterComplete complete) {
  const SmServices* s = services_of(h);
  if (!s || !s->cluster_complete) co_return fail(std::string(kNoClusterComplete));
  co_return co_await s->cluster_complete(h, std::move(complete));
}

Failure answer(ReplySender<CallResult>& reply, CallResult result, std::string_view what) {
  auto sent = reply.send(std::move(result));
  if (!sent) return fmt::format("{} error: {}", what, undelivered(sent.error().value));
  return std::nullopt;
}

boost::asio::awaitable<Failure> on_call(const SmHandle& h, CallKind::Save& c) {
  CallResult r = co_await run_save(h, std::move(c.input));
  co_return answer(c.reply, std::move(r), "cluster_save");
}

boost::asio::awaitable<Failure> on_call(const SmHandle& h, CallKind::Commit& c) {
  CallResult r = co_await run_complete(h, std::move(c.complete));
  co_return answer(c.reply, std::move(r), "cluster_commit");
}

boost::asio::awaitable<Failure> on_call(const SmHandle&, CallKind::Register& c) {
  ReplySender<CallResult> dropped = std::move(c.reply);
  co_return std::string("Register_is_unimplemented");
}

boost::asio::awaitable<Failure> on_call(const SmHandle& h, CallKind::Status& c) {
  const char module = static_cast<char>(static_cast<uint32_t>(c.module) & 0xFF);
  co_return co_await cluster_status(h, module, std::move(c.reply));
}

boost::asio::awaitable<Failure> on_call(const SmHandle& h, CallKind::Merge& c) {
  if (c.request.pull) {
    TermVersions peers;
    const SmServices* s = services_of(h);
    if (s && s->prepare_for_upgrade)
      peers = co_await s->prepare_for_upgrade(h);
    else
      h.log->debug("merge: no term versions from peers, catching up from the own data versions only");
    co_await upgrade_data(h, std::move(peers));
  }
  if (!c.request.key) co_return co_await cluster_status(h, 'I', std::move(c.reply));
  auto rows = co_await key_report(h, c.request);
  if (!c.reply.send(std::move(rows))) co_return std::string(kChannelClosed);
  co_return std::nullopt;
}

boost::asio::awaitable<Result<std::vector<InfoRow>>> key_rows(const SmHandle& h, const types::EntityKey& key,
                                                              bool force_commit) {
  auto row = [](std::string name, std::string value) {
    return InfoRow{.name = std::move(name), .value = std::move(value), .module = "I"};
  };
  auto file = get_wal(*h.wal_files, key.term);
  if (!file) co_return fail(fmt::format("no term [{}] in cache!", key.term));
  if (force_commit) {
    if (!h.store) co_return fail("the log store is not started");
    auto set = co_await async_set_subterm_state(h.store->io, file, key.subterm, types::SubtermState::ClusterCommited);
    if (!set) co_return std::unexpected(set.error());
  }
  std::vector<InfoRow> rows;
  if (auto cached = file->cached_versions(key.subterm)) {
    if (cached->empty()) co_return fail(fmt::format("no data vesions [{}.{}] in cache!", key.term, key.subterm));
    if (key.version == 0) {
      for (const auto& [v, entry] : *cached)
        rows.push_back(row(types::EntityKey{key.term, key.subterm, v}.fmt(), describe_wal_entry(*entry)));
      co_return rows;
    }
    auto it = cached->find(key.version);
    if (it == cached->end()) co_return fail(fmt::format("no data [{}] in cache!", key.fmt()));
    rows.push_back(row(key.fmt(), describe_wal_entry(*it->second)));
    co_return rows;
  }
  if (!h.store) co_return fail("the log store is not started");
  auto rec = co_await async_read_wal_record(h.store->io, file, key.subterm, key.version == 0 ? 1 : key.version);
  if (!rec) co_return std::unexpected(rec.error());
  std::string value = "loaded: " + std::string(subterm_state_name(rec->state));
  if (rec->entity.kind() == 0) value += " unknown";
  rows.push_back(row(key.fmt(), std::move(value)));
  co_return rows;
}

}  // namespace

boost::asio::awaitable<std::vector<InfoRow>> key_report(const SmHandle& h, const types::MergeRequest& request) {
  const types::EntityKey key = request.key.value_or(types::EntityKey{});
  auto rows = co_await key_rows(h, key, request.force_commit);
  if (rows) co_return std::move(*rows);
  std::vector<InfoRow> failed;
  failed.push_back(InfoRow{.name = key.fmt(), .value = rows.error().text, .module = "I"});
  co_return failed;
}

namespace {

boost::asio::awaitable<void> handle_call(const SmHandle& h, CallKind& call) {
  Failure failure;
  if (auto* c = std::get_if<CallKind::Save>(&call.call))
    failure = co_await on_call(h, *c);
  else if (auto* c = std::get_if<CallKind::Commit>(&call.call))
    failure = co_await on_call(h, *c);
  else if (auto* c = std::get_if<CallKind::Register>(&call.call))
    failure = co_await on_call(h, *c);
  else if (auto* c = std::get_if<CallKind::Status>(&call.call))
    failure = co_await on_call(h, *c);
  else if (auto* c = std::get_if<CallKind::Merge>(&call.call))
    failure = co_await on_call(h, *c);
  if (failure) {
    const std::string prefix = co_await cfg_prefix(h);
    h.log->error("[smp:{}] process_call: {}", prefix, *failure);
  }
}

// Whether a call is a Save whose requester has gone: the local service's
// call passed its deadline (and was answered "Timeout expired") while the
// Save waited for a place or behind its lane. Its client has failed the
// statement, so nobody can use its outcome; started anyway, it would still
// check in at the leader and open a transaction at each party member that
// holds a database connection there until its idle limit. Under a load
// that makes calls wait past their deadline, those transactions of gone
// clients then take the members' connections from the live ones, which
// wait past their deadlines in turn, until nearly every transaction fails.
bool requester_gone(const CallKind& call) {
  const auto* c = std::get_if<CallKind::Save>(&call.call);
  return c && c->reply.receiver_gone();
}

// The lane of a call: one per local transaction for its Save and Commit
// calls, one more for every other call.
using LaneKey = std::pair<bool, uint64_t>;  // (of a transaction, its id)

LaneKey lane_of(const CallKind& call) {
  if (const auto* c = std::get_if<CallKind::Save>(&call.call)) return {true, c->input.entity ? c->input.entity->tx : 0};
  if (const auto* c = std::get_if<CallKind::Commit>(&call.call)) return {true, c->complete.txid};
  return {false, 0};
}

// A call taken from the channel, and whether it holds one of the places of
// new work (kMaxNewCallsInFlight).
struct Taken {
  CallKind call;
  bool new_work = false;
};

// How long a transaction whose Commit never came (its session ended without
// one) still counts as open: its later calls only lose their precedence.
constexpr auto kForgetOpenAfter = std::chrono::minutes(5);
constexpr std::size_t kOpenPruneAbove = 4096;

// The dispatcher's state, under `mu`: the calls waiting in each busy lane,
// the calls parked for want of a place, the transactions open here and the
// places taken. A lane's entry exists exactly while its runner is at work;
// the runner drops it once the lane is empty.
struct Lanes {
  std::mutex mu;
  std::map<LaneKey, std::deque<Taken>> waiting;
  std::deque<CallKind> parked;         // in the order they came
  std::map<LaneKey, int> parked_lanes;  // parked calls per lane
  std::map<uint64_t, std::chrono::steady_clock::time_point> open;  // tx -> its last Save
  std::size_t in_flight = 0;      // calls in a lane, queued or running
  std::size_t new_in_flight = 0;  // of them, new work
  bool reader_waits = false;      // the reader waits for parked calls to drop
  UnboundedSender<int> room;      // wakes it
};

// Whether a call finishes work already under way here: the Commit of a
// transaction, or a later Save of one open here. Such calls never wait
// behind new transactions: an open transaction holds a database connection
// at each of its party members until its Commit, and new transactions
// waiting for those connections would otherwise wait for the calls queued
// behind them, until every one of them times out.
bool finishes_open_work(const Lanes& lanes, const CallKind& call) {
  if (std::holds_alternative<CallKind::Commit>(call.call)) return true;
  if (const auto* c = std::get_if<CallKind::Save>(&call.call))
    return c->input.entity && lanes.open.contains(c->input.entity->tx);
  return false;
}

// Puts a call into its lane when it has a place, under lanes.mu; the lanes
// that need a runner are added to `start`. Returns false (nothing done)
// when it must stay parked.
bool admit_locked(Lanes& lanes, CallKind& call, bool may_pass_lane, std::vector<LaneKey>& start) {
  const LaneKey key = lane_of(call);
  if (!may_pass_lane) return false;
  const bool finishing = finishes_open_work(lanes, call);
  if (lanes.in_flight >= kMaxCallsInFlight) return false;
  if (!finishing && lanes.new_in_flight >= kMaxNewCallsInFlight) return false;
  if (const auto* c = std::get_if<CallKind::Save>(&call.call); c && c->input.entity) {
    const auto now = std::chrono::steady_clock::now();
    if (lanes.open.size() > kOpenPruneAbove) {
      std::erase_if(lanes.open, [&](const auto& e) { return now - e.second > kForgetOpenAfter; });
    }
    lanes.open[c->input.entity->tx] = now;
  }
  ++lanes.in_flight;
  if (!finishing) ++lanes.new_in_flight;
  auto [it, added] = lanes.waiting.try_emplace(key);
  it->second.push_back(Taken{.call = std::move(call), .new_work = !finishing});
  if (added) start.push_back(key);
  return true;
}

// Admits the parked calls that now have a place, in their order; a call
// never passes an earlier parked call of its own lane.
void admit_parked_locked(Lanes& lanes, std::vector<LaneKey>& start) {
  std::set<LaneKey> held;  // lanes with an earlier call still parked
  for (auto it = lanes.parked.begin(); it != lanes.parked.end();) {
    if (lanes.in_flight >= kMaxCallsInFlight) break;
    const LaneKey key = lane_of(*it);
    if (admit_locked(lanes, *it, !held.contains(key), start)) {
      if (--lanes.parked_lanes[key] == 0) lanes.parked_lanes.erase(key);
      it = lanes.parked.erase(it);
    } else {
      held.insert(key);
      ++it;
    }
  }
  if (lanes.reader_waits && lanes.parked.size() < kMaxParkedCalls) {
    lanes.reader_waits = false;
    (void)lanes.room.send(1);
  }
}

boost::asio::awaitable<void> run_lane(SmHandle h, std::shared_ptr<Lanes> lanes, LaneKey key, Sender<int> running);

void start_lanes(const SmHandle& h, const std::shared_ptr<Lanes>& lanes, const std::vector<LaneKey>& keys,
                 const Sender<int>& running, const boost::asio::any_io_executor& executor) {
  for (const auto& key : keys) qz::spawn(executor, run_lane(h.clone(), lanes, key, running));
}

boost::asio::awaitable<void> run_lane(SmHandle h, std::shared_ptr<Lanes> lanes, LaneKey key, Sender<int> running) {
  auto executor = co_await boost::asio::this_coro::executor;
  for (;;) {
    std::optional<Taken> taken;
    {
      std::lock_guard lock(lanes->mu);
      auto it = lanes->waiting.find(key);
      if (it->second.empty()) {
        lanes->waiting.erase(it);
        break;
      }
      taken.emplace(std::move(it->second.front()));
      it->second.pop_front();
    }
    const bool commit = std::holds_alternative<CallKind::Commit>(taken->call.call);
    const bool gone = requester_gone(taken->call);
    // A call that fails by an exception ends only itself, not its lane.
    std::optional<std::string> thrown;
    if (gone) {
      const std::string prefix = co_await cfg_prefix(h);
      h.log->warn("[smp:{}] process_call: the save of transaction {} is not started: its requester gave up waiting",
                  prefix, key.second);
    } else {
      try {
        co_await handle_call(h, taken->call);
      } catch (const std::exception& e) {
        thrown = e.what();
      } catch (...) {
        thrown = "unknown failure";
      }
    }
    if (thrown) {
      const std::string prefix = co_await cfg_prefix(h);
      h.log->error("[smp:{}] process_call: {}", prefix, *thrown);
    }
    // Its place goes to the parked calls that can have it.
    std::vector<LaneKey> start;
    {
      std::lock_guard lock(lanes->mu);
      --lanes->in_flight;
      if (taken->new_work) --lanes->new_in_flight;
      // A transaction whose first Save was dropped was never opened here.
      if ((commit || (gone && taken->new_work)) && key.first) lanes->open.erase(key.second);
      admit_parked_locked(*lanes, start);
    }
    start_lanes(h, lanes, start, running, executor);
  }
  // `running` goes with this frame: the dispatcher sees every runner gone.
}

}  // namespace

boost::asio::awaitable<void> process_call(SmHandle h, Receiver<CallKind> calls) {
  auto lanes = std::make_shared<Lanes>();
  auto room = make_unbounded_channel<int>();
  lanes->room = room.sender;
  Channel<int> running = make_channel<int>(1);
  auto executor = co_await boost::asio::this_coro::executor;
  for (;;) {
    // With too many calls parked, the next waits in the channel (and its
    // senders behind it) until places have freed some of them.
    for (;;) {
      {
        std::lock_guard lock(lanes->mu);
        lanes->reader_waits = lanes->parked.size() >= kMaxParkedCalls;
        if (!lanes->reader_waits) break;
      }
      (void)co_await room.receiver.recv();
    }
    std::optional<CallKind> call = co_await calls.recv();
    if (!call) break;
    std::vector<LaneKey> start;
    {
      std::lock_guard lock(lanes->mu);
      const LaneKey key = lane_of(*call);
      if (!admit_locked(*lanes, *call, !lanes->parked_lanes.contains(key), start)) {
        ++lanes->parked_lanes[key];
        lanes->parked.push_back(std::move(*call));
      }
    }
    start_lanes(h, lanes, start, running.sender, executor);
  }
  // Every queued or parked call is handled before the end: parked calls
  // wait only for places that running calls hold.
  {
    std::lock_guard lock(lanes->mu);
    lanes->room = UnboundedSender<int>{};
  }
  room.sender = UnboundedSender<int>{};
  running.sender = Sender<int>{};
  (void)co_await running.receiver.recv();
  const std::string prefix = co_await cfg_prefix(h);
  h.log->debug("[sp:{}] no more process_call", prefix);
}

}  // namespace qz::rmc
