#include "peers/iputil.hpp"

#include <condition_variable>
#include <mutex>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

namespace qz::rmc {

namespace asio = boost::asio;
namespace rpc = types::rpc;

asio::awaitable<std::vector<PeerAddr>> resolve_listen_addrs(const NodeCtx& n) {
  asio::ip::tcp::resolver resolver(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  const auto found = co_await resolver.async_resolve(n.host, std::to_string(n.port),
                                                     asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    n.log->error("configuring {} : {}", n.host, ec.message());
    co_return std::vector<PeerAddr>{};
  }
  if (found.empty()) {
    n.log->error("configuring {} - no IP addresses", n.host);
    co_return std::vector<PeerAddr>{};
  }
  for (const auto& entry : found) {
    const auto ip = entry.endpoint().address();
    if (ip.is_v6() == n.ip_v6) co_return std::vector<PeerAddr>{PeerAddr{.port = n.port, .ip = ip}};
  }
  co_return std::vector<PeerAddr>{};
}

std::string grpc_bind_address(const PeerAddr& addr) {
  if (addr.ip.is_v6()) return fmt::format("[{}]:{}", addr.ip.to_string(), addr.port);
  return fmt::format("{}:{}", addr.ip.to_string(), addr.port);
}

namespace {

// The stops still running off the runtime.
struct PendingStops {
  std::mutex mutex;
  std::condition_variable done;
  int count = 0;
};

PendingStops& pending_stops() {
  static PendingStops pending;
  return pending;
}

// Stops the server off the runtime (rpc::shutdown_off_executor), then answers
// `finished`. The stop counts as pending until its answer is sent
// (wait_for_listener_shutdowns).
void shutdown_off_runtime(std::unique_ptr<rpc::GenericServer> server, ReplySender<std::monostate> finished) {
  {
    std::lock_guard lock(pending_stops().mutex);
    ++pending_stops().count;
  }
  rpc::shutdown_off_executor(std::move(server), [finished = std::move(finished)]() mutable {
    {
      ReplySender<std::monostate> report = std::move(finished);  // gone before the stop counts as done
      if (report) (void)report.send(std::monostate{});
    }
    std::lock_guard lock(pending_stops().mutex);
    --pending_stops().count;
    pending_stops().done.notify_all();
  });
}

// Owns the running server; a task destroyed with its runtime (never resumed
// by its stop) still stops the server off that runtime's threads.
struct ServerHolder {
  std::unique_ptr<rpc::GenericServer> server;
  ~ServerHolder() {
    if (server) shutdown_off_runtime(std::move(server), {});
  }
};

}  // namespace

asio::awaitable<void> run_grpc_server(types::GrpcServer server, SmHandle handle,
                                      ReplyReceiver<std::monostate> shutdown, std::shared_ptr<spdlog::logger> log,
                                      std::string prefix, PeerAddr address, ReplySender<Result<void>> bound) {
  ReplyReceiver<std::monostate> stop = std::move(shutdown);  // dropped when this task ends
  auto executor = co_await asio::this_coro::executor;
  auto started = server.serve(executor, grpc_bind_address(address),
                              handle.gate ? peer_admit(handle.gate, log) : types::rpc::Admit{},
                              handle.gate ? handle.gate->tls() : std::nullopt);
  if (!started) {
    log->error("[grpc:{}] Server startup [{}] error: {}", prefix, fmt_ip_port(address), started.error().text);
    if (bound) (void)bound.send(Result<void>(std::unexpected(started.error())));
    log->info("[grpc:{}] Server OFF", prefix);
    co_return;
  }
  ServerHolder holder{std::move(*started)};
  if (bound) (void)bound.send(Result<void>{});

  co_await stop.recv();  // a stop sent, or its sender gone: both stop serving

  auto [finished_tx, finished_rx] = reply_channel<std::monostate>();
  shutdown_off_runtime(std::move(holder.server), std::move(finished_tx));
  co_await finished_rx.recv();
  log->info("[grpc:{}] Server OFF", prefix);
}

bool wait_for_listener_shutdowns(std::chrono::milliseconds limit) {
  std::unique_lock lock(pending_stops().mutex);
  return pending_stops().done.wait_for(lock, limit, [] { return pending_stops().count == 0; });
}

}  // namespace qz::rmc
