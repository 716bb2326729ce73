#pragma once
// The local service on the Unix socket: serving "db.LocalGrpc" to the
// node's database extension.
//
//   auto bound = bind_local_service(executor, proxy, paths.socket_path);
//   if (!bound) log error "err-start-unix-server" with bound.error().text
//   else qz::spawn(executor, usd_server_task(std::move(*bound), std::move(stop_rx),
//                                            std::move(done_tx), logger));
//
// Lifecycle: bound (serving starts with the bind) -> serving -> stop fired
// (or its sender gone) -> every call in flight answered or cancelled ->
// "err-no-usd." logged at warning level -> the done sender released. The
// release closes the done channel, which server_main's wait reads as the
// stop reason "unix_socket_shutdown". Nothing restarts the service. gRPC
// unlinks the socket file when it shuts down.
// A task destroyed with its runtime before its stop still shuts the server
// down, on a thread of its own.

#include <memory>
#include <string>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <spdlog/logger.h>

#include "common/channel.hpp"
#include "common/error.hpp"
#include "common/reply.hpp"
#include "gen/db_service.hpp"
#include "rpc/server.hpp"

namespace qz::serv {

// The stop signal (one-shot, no payload) and the end notice (unbounded; only
// its closing matters).
using UsdStopSender = ReplySender<std::monostate>;
using UsdStopReceiver = ReplyReceiver<std::monostate>;
using UsdDoneSender = UnboundedSender<std::monostate>;
using UsdDoneReceiver = Receiver<std::monostate>;

// Binds `socket_path` and starts serving the four methods of `service` on it
// (gRPC's defaults: plaintext HTTP/2, no per-connection request limit; each
// request runs on its own task on `executor`). The error text is the
// system's reason, one blank and the socket path, ready for
// "err-start-unix-server".
Result<std::unique_ptr<types::rpc::GenericServer>> bind_local_service(boost::asio::any_io_executor executor,
                                                                       std::shared_ptr<types::LocalGrpc> service,
                                                                       const std::string& socket_path);

// Serves until `stop` fires or its sender is gone, then shuts the server down
// (calls in flight are cancelled and answered), logs the end and releases
// `done`. Spawned once per process.
boost::asio::awaitable<void> usd_server_task(std::unique_ptr<types::rpc::GenericServer> server,
                                             UsdStopReceiver stop, UsdDoneSender done,
                                             std::shared_ptr<spdlog::logger> logger);

}  // namespace qz::serv
