#pragma once
// The local service on the Unix socket: serving "db.LocalGrpc" to the
// node's database extension.
//
//   auto bound = bind_local_service(executor, proxy, paths.socket_path);
//   if (!bound) log error "err-start-unix-server" with bound.error().text
//   else qz::spawn(executor, usd_server_task(std::move(*bound), peers, std::move(stop_rx),
//                                            std::move(done_tx), logger));
//
// Who gets in: the socket is our own listener, not gRPC's. Each connection
// it accepts is looked at first: the caller's account (SO_PEERCRED) must be
// one of `peers` (local_socket.hpp: PostgreSQL's account, the server's own,
// root); any other is closed at once and logged as "err-usd-peer-refused"
// at warning level, before a byte of it reaches gRPC. Callers let through
// are handed to the gRPC server (GenericServer::adopt). Connections wait in
// the listen queue from the bind until the task runs.
//
// Lifecycle: bound -> serving (the task accepts) -> stop fired (or its
// sender gone) -> the listener closed and its loop ended -> every call in
// flight answered or cancelled -> the socket file removed (while it is
// still the one we bound) -> "err-no-usd." logged at warning level -> the
// done sender released. The release closes the done channel, which
// server_main's wait reads as the stop reason "unix_socket_shutdown".
// Nothing restarts the service.
// A task destroyed with its runtime before its stop still shuts the server
// down, on a thread of its own.

#include <memory>
#include <string>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <sys/types.h>
#include <spdlog/logger.h>

#include "common/channel.hpp"
#include "common/error.hpp"
#include "common/reply.hpp"
#include "gen/db_service.hpp"
#include "local_socket.hpp"
#include "rpc/server.hpp"

namespace qz::serv {

// The stop signal (one-shot, no payload) and the end notice (unbounded; only
// its closing matters).
using UsdStopSender = ReplySender<std::monostate>;
using UsdStopReceiver = ReplyReceiver<std::monostate>;
using UsdDoneSender = UnboundedSender<std::monostate>;
using UsdDoneReceiver = Receiver<std::monostate>;

// The bound socket and the gRPC server of the four methods, before serving.
struct BoundLocalService {
  std::unique_ptr<types::rpc::GenericServer> server;
  // On a strand of its own: its accept loop and its close meet there.
  std::shared_ptr<boost::asio::local::stream_protocol::acceptor> listener;
  std::string socket_path;
  dev_t socket_dev = 0;  // the socket file as bound, to remove only that one
  ino_t socket_ino = 0;
};

// Binds and listens on `socket_path` and starts the gRPC server of the four
// methods of `service` (gRPC's defaults: plaintext HTTP/2, no per-connection
// request limit; each request runs on its own task on `executor`). The
// error text is the system's reason, one blank and the socket path, ready
// for "err-start-unix-server".
Result<BoundLocalService> bind_local_service(boost::asio::any_io_executor executor,
                                             std::shared_ptr<types::LocalGrpc> service,
                                             const std::string& socket_path);

// Accepts the callers of `peers` until `stop` fires or its sender is gone,
// then closes the listener, shuts the server down (calls in flight are
// cancelled and answered), removes the socket file, logs the end and
// releases `done`. Spawned once per process.
boost::asio::awaitable<void> usd_server_task(BoundLocalService bound, LocalPeers peers, UsdStopReceiver stop,
                                             UsdDoneSender done, std::shared_ptr<spdlog::logger> logger);

}  // namespace qz::serv
