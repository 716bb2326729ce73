#pragma once
// A peer of the "rg.Grpc" service on a loopback port, answering from a fake
// implementation, and a small multi-thread runtime to drive calls to it from
// the test's thread. Header only: tests that do not use it pay nothing.

#include <any>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "gen/rg.hpp"
#include "rpc/server.hpp"
#include "support/runtime.hpp"

namespace qz::rmc::test {

// The shared test runtime with a longer default limit for run().
class TestRuntime : public ::qz::test::Runtime {
 public:
  using ::qz::test::Runtime::Runtime;

  template <class T>
  T run(boost::asio::awaitable<T> task, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return ::qz::test::Runtime::run(std::move(task), limit);
  }
};

// A loopback port that nothing listens on (bound once, then closed).
inline uint16_t closed_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// Answers every method it is asked: CommonReply{result}, a ClusterReply with
// `modify_result`, `pong` for ping (base.peer = `id`), or the status set in
// `failures` for the method. `delay` holds every answer that long; `hold`
// holds until the call is cancelled (its deadline).
class FakeGrpc : public types::Grpc {
 public:
  types::PeerUuid id;
  uint64_t result = 7;
  int32_t modify_result = -1;
  types::PingEventResponse pong;
  std::chrono::milliseconds delay{0};
  std::atomic<bool> hold{false};

  void fail(const std::string& method, types::rpc::Status s) {
    std::lock_guard l(mu_);
    failures_[method] = std::move(s);
  }
  int calls(const std::string& method) {
    std::lock_guard l(mu_);
    return calls_[method];
  }
  template <class M>
  M last(const std::string& method) {
    std::lock_guard l(mu_);
    return std::any_cast<M>(last_[method]);
  }

  Op<types::WalDataResponse> data(Request<types::WalDataRequest> r) override {
    types::WalDataResponse out;
    out.term = r.message.term;
    return answer("data", r.message, out);
  }
  Op<types::PingEventResponse> ping(Request<types::PingEventRequest> r) override {
    types::PingEventResponse out = pong;
    out.base = types::BaseApi{.version = 1, .caller_idx = 0, .peer = id};
    return answer("ping", r.message, out);
  }
  Op<types::CommonReply> election(Request<types::ElectionEventRequest> r) override {
    return answer("election", r.message, common());
  }
  Op<types::CommonReply> confirm(Request<types::CompleteEventRequest> r) override {
    return answer("confirm", r.message, common());
  }
  Op<types::HistoryEventResponse> history(Request<types::HistoryEventRequest>) override {
    return none<types::HistoryEventResponse>();
  }
  Op<types::PingDbEventResponse> db(Request<types::PingDbEventRequest>) override {
    return none<types::PingDbEventResponse>();
  }
  Op<types::CheckinReply> checkin(Request<types::CheckinInput>) override { return none<types::CheckinReply>(); }
  Op<types::ClusterReply> modify(Request<types::ClusterInput> r) override {
    types::ClusterReply out;
    out.result = modify_result;
    out.key = types::EntityKey{.term = 1, .subterm = 2, .version = 3};
    return answer("modify", r.message, out);
  }
  Op<types::CommonReply> complete(Request<types::ClusterComplete> r) override {
    return answer("complete", r.message, common());
  }
  Op<types::CommonReply> apply(Request<types::WalDataResponse>) override { return none<types::CommonReply>(); }
  Op<types::CommonReply> checkout(Request<types::CheckoutInput> r) override {
    return answer("checkout", r.message, common());
  }

 private:
  types::CommonReply common() const {
    types::CommonReply c;
    c.result = result;
    return c;
  }
  template <class Rep>
  Op<Rep> none() {
    co_return types::rpc::status(types::rpc::code::unimplemented, "not in this fake");
  }
  template <class Req, class Rep>
  Op<Rep> answer(std::string method, Req request, Rep reply) {
    std::optional<types::rpc::Status> failure;
    {
      std::lock_guard l(mu_);
      ++calls_[method];
      last_[method] = request;
      if (auto it = failures_.find(method); it != failures_.end()) failure = it->second;
    }
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
    if (delay.count() > 0) {
      t.expires_after(delay);
      co_await t.async_wait(boost::asio::use_awaitable);
    }
    while (hold) {  // ended by the call's cancellation
      t.expires_after(std::chrono::milliseconds(5));
      co_await t.async_wait(boost::asio::use_awaitable);
    }
    if (failure) co_return std::unexpected(*failure);
    co_return reply;
  }

  std::mutex mu_;
  std::map<std::string, types::rpc::Status> failures_;
  std::map<std::string, int> calls_;
  std::map<std::string, std::any> last_;
};

// A FakeGrpc served on 127.0.0.1 with the peer service's settings.
struct FakePeerServer {
  std::shared_ptr<FakeGrpc> fake = std::make_shared<FakeGrpc>();
  std::unique_ptr<types::rpc::GenericServer> server;
  uint16_t port = 0;

  explicit FakePeerServer(boost::asio::any_io_executor ex) {
    auto s = types::GrpcServer(fake).serve(std::move(ex), "127.0.0.1:0");
    if (!s) throw std::runtime_error(s.error().text);
    server = std::move(*s);
    port = static_cast<uint16_t>(server->port());
  }
  ~FakePeerServer() {
    fake->hold = false;
    server.reset();
  }
};

}  // namespace qz::rmc::test
