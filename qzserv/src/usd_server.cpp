#include "usd_server.hpp"

#include <cerrno>
#include <cstring>
#include <sys/un.h>

#include <fmt/format.h>

#include "i18n.hpp"

namespace qz::serv {

namespace rpc = types::rpc;

Result<std::unique_ptr<rpc::GenericServer>> bind_local_service(boost::asio::any_io_executor executor,
                                                                std::shared_ptr<types::LocalGrpc> service,
                                                                const std::string& socket_path) {
  // gRPC would cut a path that does not fit into a socket address.
  if (socket_path.size() >= sizeof(sockaddr_un{}.sun_path)) {
    return fail(fmt::format("{} {}", std::strerror(ENAMETOOLONG), socket_path));
  }
  std::string address = "unix:" + socket_path;
  auto started = types::LocalGrpcServer(std::move(service)).serve(std::move(executor), address);
  if (!started) {
    // The transport says "Unable to bind <address>: <reason>"; keep the reason.
    std::string reason = started.error().text;
    std::string prefix = "Unable to bind " + address + ": ";
    if (reason.starts_with(prefix)) reason.erase(0, prefix.size());
    return fail(fmt::format("{} {}", reason, socket_path));
  }
  return std::move(*started);
}

namespace {

// Shuts the server down off the runtime (rpc::shutdown_off_executor), then
// answers `finished`.
void shutdown_off_runtime(std::unique_ptr<rpc::GenericServer> server, ReplySender<std::monostate> finished) {
  rpc::shutdown_off_executor(std::move(server), [finished = std::move(finished)]() mutable {
    if (finished) (void)finished.send(std::monostate{});
  });
}

// Owns the server while the task waits; a task destroyed with its runtime
// (never resumed by its stop) still shuts the server down off that thread.
struct ServerHolder {
  std::unique_ptr<rpc::GenericServer> server;
  ~ServerHolder() {
    if (server) shutdown_off_runtime(std::move(server), {});
  }
};

}  // namespace

boost::asio::awaitable<void> usd_server_task(std::unique_ptr<rpc::GenericServer> server, UsdStopReceiver stop,
                                             UsdDoneSender done, std::shared_ptr<spdlog::logger> logger) {
  ServerHolder holder{std::move(server)};
  co_await stop.recv();  // fired, or its sender gone: both stop serving

  auto [finished_tx, finished_rx] = reply_channel<std::monostate>();
  shutdown_off_runtime(std::move(holder.server), std::move(finished_tx));
  co_await finished_rx.recv();

  logger->warn("{}.", lookup("err-no-usd"));
  // Releasing `done` (the only sender) closes the channel: the end notice.
  { UsdDoneSender released = std::move(done); }
}

}  // namespace qz::serv
