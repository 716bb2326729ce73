#include "usd_server.hpp"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/spawn.hpp"
#include "i18n.hpp"

namespace qz::serv {

namespace asio = boost::asio;
namespace rpc = types::rpc;
using Local = asio::local::stream_protocol;

Result<BoundLocalService> bind_local_service(asio::any_io_executor executor,
                                             std::shared_ptr<types::LocalGrpc> service,
                                             const std::string& socket_path) {
  // The kernel would cut a path that does not fit into a socket address.
  if (socket_path.size() >= sizeof(sockaddr_un{}.sun_path)) {
    return fail(fmt::format("{} {}", std::strerror(ENAMETOOLONG), socket_path));
  }
  auto listener = std::make_shared<Local::acceptor>(asio::make_strand(executor));
  boost::system::error_code ec;
  listener->open(Local(), ec);
  if (!ec) listener->bind(Local::endpoint(socket_path), ec);
  if (!ec) listener->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(fmt::format("{} {}", std::strerror(ec.value()), socket_path));
  struct stat st{};
  if (::lstat(socket_path.c_str(), &st) != 0) return fail(fmt::format("{} {}", std::strerror(errno), socket_path));

  // No listener of gRPC's own: it serves only the callers we hand it.
  auto started = types::LocalGrpcServer(std::move(service)).serve(std::move(executor), "");
  if (!started) {
    ::unlink(socket_path.c_str());
    return fail(fmt::format("{} {}", started.error().text, socket_path));
  }
  return BoundLocalService{.server = std::move(*started),
                           .listener = std::move(listener),
                           .socket_path = socket_path,
                           .socket_dev = st.st_dev,
                           .socket_ino = st.st_ino};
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

// The caller's account and process, as the kernel saw them at its connect.
std::optional<ucred> caller_of(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  return cred;
}

// Accepts on `listener` (on its strand) until it is closed, hands the
// callers of `peers` to `server` and closes every other connection. `server`
// outlives the loop: usd_server_task shuts it down only after `ended`. A
// failing accept (no descriptors left, say) pauses the loop briefly rather
// than spinning.
asio::awaitable<void> accept_callers(std::shared_ptr<Local::acceptor> listener, rpc::GenericServer* server,
                                     LocalPeers peers, std::shared_ptr<spdlog::logger> logger,
                                     ReplySender<std::monostate> ended) {
  asio::steady_timer pause(listener->get_executor());
  while (listener->is_open()) {
    auto [ec, caller] = co_await listener->async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted || !listener->is_open()) break;
    if (ec) {
      logger->warn("Local socket accept failed: {}", ec.message());
      pause.expires_after(std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    auto cred = caller_of(caller.native_handle());
    if (!cred || !peers.allows(cred->uid)) {
      logger->warn("{}", lookup_args("err-usd-peer-refused",
                                     {{"uid", cred ? std::to_string(cred->uid) : std::string("?")},
                                      {"pid", cred ? std::to_string(cred->pid) : std::string("?")}}));
      continue;  // `caller` closes with this round
    }
    server->adopt(caller.release());
  }
  (void)ended.send(std::monostate{});
}

// Removes the socket file while it is still the one we bound.
void remove_bound_socket(const BoundLocalService& bound) {
  struct stat st{};
  if (::lstat(bound.socket_path.c_str(), &st) == 0 && st.st_dev == bound.socket_dev &&
      st.st_ino == bound.socket_ino)
    ::unlink(bound.socket_path.c_str());
}

}  // namespace

asio::awaitable<void> usd_server_task(BoundLocalService bound, LocalPeers peers, UsdStopReceiver stop,
                                      UsdDoneSender done, std::shared_ptr<spdlog::logger> logger) {
  ServerHolder holder{std::move(bound.server)};
  auto [ended_tx, ended_rx] = reply_channel<std::monostate>();
  qz::spawn(bound.listener->get_executor(),
            accept_callers(bound.listener, holder.server.get(), peers, logger, std::move(ended_tx)));

  co_await stop.recv();  // fired, or its sender gone: both stop serving

  // The listener closes on its own strand; the loop then ends, and only
  // after that does the server it hands callers to go.
  asio::post(bound.listener->get_executor(), [listener = bound.listener] {
    boost::system::error_code ignored;
    listener->close(ignored);
  });
  co_await ended_rx.recv();

  auto [finished_tx, finished_rx] = reply_channel<std::monostate>();
  shutdown_off_runtime(std::move(holder.server), std::move(finished_tx));
  co_await finished_rx.recv();
  remove_bound_socket(bound);

  logger->warn("{}.", lookup("err-no-usd"));
  // Releasing `done` (the only sender) closes the channel: the end notice.
  { UsdDoneSender released = std::move(done); }
}

}  // namespace qz::serv
