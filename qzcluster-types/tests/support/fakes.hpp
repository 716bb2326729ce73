#pragma once
// Fake implementations of the two services: each operation records the
// message it got and answers a reply built from it, or the failure status set
// for its method; with `hold` set it waits until `release` (or until it is
// cancelled, which it counts).

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <string>

#include "codec/schema.hpp"
#include "gen/db_service.hpp"
#include "gen/rg.hpp"

namespace qz::test {

// The reply a fake answers for `request`: the default reply carrying the
// request's envelope where both have one.
template <class Rep, class Req>
Rep reply_for(const Req& request) {
  Rep reply{};
  if constexpr (requires { reply.base = request.base; }) reply.base = request.base;
  return reply;
}

struct FakeCore {
  std::mutex mu;
  std::map<std::string, std::string> seen;               // method -> debug text of the last request
  std::map<std::string, types::rpc::Status> failures;    // method -> status to answer
  std::atomic<int> calls{0};
  std::atomic<int> running{0};
  std::atomic<int> cancelled{0};
  std::atomic<bool> hold{false};                         // every method holds
  std::set<std::string> holding;                         // these methods hold; set before serving
  std::set<std::string> blocking;                        // these block their thread until released; likewise
  std::atomic<bool> release{false};

  std::string last(const std::string& method) {
    std::lock_guard l(mu);
    auto it = seen.find(method);
    return it == seen.end() ? "" : it->second;
  }

  template <class Rep, class Req>
  types::rpc::Op<Rep> answer(std::string method, types::rpc::Request<Req> request) {
    calls++;
    std::optional<types::rpc::Status> failure;
    {
      std::lock_guard l(mu);
      seen[method] = types::debug_text(request.message);
      if (auto it = failures.find(method); it != failures.end()) failure = it->second;
    }
    if (failure) co_return std::unexpected(*failure);
    if (blocking.contains(method)) {
      // Holds the executor's thread, as a handler stuck in a blocking call would.
      running++;
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      running--;
    }
    if (hold || holding.contains(method)) {
      running++;
      try {
        boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
        while (!release) {
          t.expires_after(std::chrono::milliseconds(5));
          co_await t.async_wait(boost::asio::use_awaitable);
        }
      } catch (const boost::system::system_error&) {
        cancelled++;
        running--;
        throw;
      }
      running--;
    }
    co_return reply_for<Rep>(request.message);
  }
};

class FakePeer : public types::Grpc, public FakeCore {
 public:
  Op<types::WalDataResponse> data(Request<types::WalDataRequest> r) override { return answer<types::WalDataResponse>("data", std::move(r)); }
  Op<types::PingEventResponse> ping(Request<types::PingEventRequest> r) override { return answer<types::PingEventResponse>("ping", std::move(r)); }
  Op<types::CommonReply> election(Request<types::ElectionEventRequest> r) override { return answer<types::CommonReply>("election", std::move(r)); }
  Op<types::CommonReply> confirm(Request<types::CompleteEventRequest> r) override { return answer<types::CommonReply>("confirm", std::move(r)); }
  Op<types::HistoryEventResponse> history(Request<types::HistoryEventRequest> r) override { return answer<types::HistoryEventResponse>("history", std::move(r)); }
  Op<types::PingDbEventResponse> db(Request<types::PingDbEventRequest> r) override { return answer<types::PingDbEventResponse>("db", std::move(r)); }
  Op<types::CheckinReply> checkin(Request<types::CheckinInput> r) override { return answer<types::CheckinReply>("checkin", std::move(r)); }
  Op<types::ClusterReply> modify(Request<types::ClusterInput> r) override { return answer<types::ClusterReply>("modify", std::move(r)); }
  Op<types::CommonReply> complete(Request<types::ClusterComplete> r) override {
    // The reply's result is the transaction id, so that scripts can check it.
    return [](FakePeer* self, Request<types::ClusterComplete> r) -> Op<types::CommonReply> {
      auto txid = r.message.txid;
      auto reply = co_await self->answer<types::CommonReply>("complete", std::move(r));
      if (reply) reply->result = txid;
      co_return reply;
    }(this, std::move(r));
  }
  Op<types::CommonReply> apply(Request<types::WalDataResponse> r) override { return answer<types::CommonReply>("apply", std::move(r)); }
  Op<types::CommonReply> checkout(Request<types::CheckoutInput> r) override { return answer<types::CommonReply>("checkout", std::move(r)); }
};

class FakeLocal : public types::LocalGrpc, public FakeCore {
 public:
  Op<types::CommonReply> modify(Request<types::DbInputEntity> r) override {
    return [](FakeLocal* self, Request<types::DbInputEntity> r) -> Op<types::CommonReply> {
      auto tx = r.message.tx;
      auto reply = co_await self->answer<types::CommonReply>("modify", std::move(r));
      if (reply) reply->result = static_cast<decltype(reply->result)>(tx);
      co_return reply;
    }(this, std::move(r));
  }
  Op<types::CommonReply> complete(Request<types::ClusterComplete> r) override {
    return [](FakeLocal* self, Request<types::ClusterComplete> r) -> Op<types::CommonReply> {
      auto txid = r.message.txid;
      auto reply = co_await self->answer<types::CommonReply>("complete", std::move(r));
      if (reply) reply->result = txid;
      co_return reply;
    }(this, std::move(r));
  }
  // One row whose value is the request's input.
  Op<types::InfoReply> info(Request<types::InfoRequest> r) override {
    return [](FakeLocal* self, Request<types::InfoRequest> r) -> Op<types::InfoReply> {
      auto input = r.message.input;
      auto reply = co_await self->answer<types::InfoReply>("info", std::move(r));
      if (reply) reply->rows.push_back(types::InfoRow{.name = "input", .value = std::move(input), .module = "H"});
      co_return reply;
    }(this, std::move(r));
  }
  Op<types::InfoReply> merge(Request<types::MergeRequest> r) override { return answer<types::InfoReply>("merge", std::move(r)); }
};

}  // namespace qz::test
