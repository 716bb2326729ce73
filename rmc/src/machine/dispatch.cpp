#include "machine/dispatch.hpp"

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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

// The lane of a call: one per local transaction for its Save and Commit
// calls, one more for every other call.
using LaneKey = std::pair<bool, uint64_t>;  // (of a transaction, its id)

LaneKey lane_of(const CallKind& call) {
  if (const auto* c = std::get_if<CallKind::Save>(&call.call)) return {true, c->input.entity ? c->input.entity->tx : 0};
  if (const auto* c = std::get_if<CallKind::Commit>(&call.call)) return {true, c->complete.txid};
  return {false, 0};
}

// The calls waiting in each busy lane. A lane's entry exists exactly while
// its runner is at work; the runner drops it once the lane is empty.
struct Lanes {
  std::mutex mu;
  std::map<LaneKey, std::deque<CallKind>> waiting;
};

boost::asio::awaitable<void> run_lane(SmHandle h, std::shared_ptr<Lanes> lanes, LaneKey key,
                                     [[maybe_unused]] Sender<int> running, UnboundedSender<int> finished) {
  for (;;) {
    std::optional<CallKind> call;
    {
      std::lock_guard lock(lanes->mu);
      auto it = lanes->waiting.find(key);
      if (it->second.empty()) {
        lanes->waiting.erase(it);
        break;
      }
      call.emplace(std::move(it->second.front()));
      it->second.pop_front();
    }
    // A call that fails by an exception ends only itself, not its lane.
    std::optional<std::string> thrown;
    try {
      co_await handle_call(h, *call);
    } catch (const std::exception& e) {
      thrown = e.what();
    } catch (...) {
      thrown = "unknown failure";
    }
    if (thrown) {
      const std::string prefix = co_await cfg_prefix(h);
      h.log->error("[smp:{}] process_call: {}", prefix, *thrown);
    }
    (void)finished.send(1);  // one call less in flight
  }
  // `running` goes with this frame: the dispatcher sees every runner gone.
}

}  // namespace

boost::asio::awaitable<void> process_call(SmHandle h, Receiver<CallKind> calls) {
  auto lanes = std::make_shared<Lanes>();
  Channel<int> running = make_channel<int>(1);
  auto finished = make_unbounded_channel<int>();
  std::size_t in_flight = 0;  // calls taken and not yet handled to their end
  auto executor = co_await boost::asio::this_coro::executor;
  for (;;) {
    // At the bound, the next call waits in the channel (and its senders
    // behind it) until one in flight has ended.
    while (in_flight >= kMaxCallsInFlight) {
      (void)co_await finished.receiver.recv();
      --in_flight;
    }
    std::optional<CallKind> call = co_await calls.recv();
    if (!call) break;
    ++in_flight;
    const LaneKey key = lane_of(*call);
    bool idle = false;
    {
      std::lock_guard lock(lanes->mu);
      auto [it, added] = lanes->waiting.try_emplace(key);
      it->second.push_back(std::move(*call));
      idle = added;
    }
    if (idle) qz::spawn(executor, run_lane(h.clone(), lanes, key, running.sender, finished.sender));
  }
  // Every queued call is handled before the end.
  running.sender = Sender<int>{};
  (void)co_await running.receiver.recv();
  const std::string prefix = co_await cfg_prefix(h);
  h.log->debug("[sp:{}] no more process_call", prefix);
}

}  // namespace qz::rmc
