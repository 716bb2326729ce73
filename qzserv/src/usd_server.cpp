#include "usd_server.hpp"

#include <cerrno>
#include <cstring>
#include <sys/un.h>
#include <thread>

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

boost::asio::awaitable<void> usd_server_task(std::unique_ptr<rpc::GenericServer> server, UsdStopReceiver stop,
                                             UsdDoneSender done, std::shared_ptr<spdlog::logger> logger) {
  co_await stop.recv();  // fired, or its sender gone: both stop serving

  // Shutdown blocks until every call is answered, and those calls finish on
  // the runtime's threads: wait for it on a thread of its own.
  auto [finished_tx, finished_rx] = reply_channel<std::monostate>();
  std::thread([server = std::move(server), finished_tx = std::move(finished_tx)]() mutable {
    server->shutdown();
    server.reset();
    (void)finished_tx.send(std::monostate{});
  }).detach();
  co_await finished_rx.recv();

  logger->warn("{}.", lookup("err-no-usd"));
  // Releasing `done` (the only sender) closes the channel: the end notice.
  { UsdDoneSender released = std::move(done); }
}

}  // namespace qz::serv
