#pragma once
// The server's wait for a reason to stop, and the orderly close.
//
//   StopWaiter waiter(executor);              // SIGINT, SIGTERM, SIGHUP caught from here on
//   std::string reason = co_await waiter.wait(usd_done, cluster_shutdown);
//   close_local_side(reason, std::move(usd_stop), logger);
//   ... the state machine's close ...
//   finish_close(reason, pid_path, logger);
//
// Stop reasons, one per branch of the wait: "interrupt" (SIGINT),
// "terminate" (SIGTERM), "hangup" (SIGHUP; there is no reload),
// "unix_socket_shutdown" (the local service's end notice: a value or the
// channel closed), "cluster_shutdown" (the state machine's notice or its
// channel closed). When several are ready at once any of them may win. A
// signal that cannot be registered makes the wait end at once with the
// system's error text as the reason (after "wait: <text>" on standard
// output). Every reason leads through the same close to exit status 0.

#include <csignal>
#include <memory>
#include <string>
#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/signal_set.hpp>
#include <spdlog/logger.h>

#include "records/messages.hpp"
#include "usd_server.hpp"

namespace qz::serv {

using ClusterShutdownReceiver = Receiver<rmc::ClusterShutdown>;

class StopWaiter {
 public:
  // Registers SIGINT, SIGTERM and SIGHUP, in this order; from here on they
  // no longer end the process by their default action. A failed
  // registration is kept and reported by wait().
  explicit StopWaiter(boost::asio::any_io_executor executor);

  // The first stop reason. Call once; the signal registrations are released
  // when the waiter is destroyed. The receivers must outlive the wait.
  boost::asio::awaitable<std::string> wait(UsdDoneReceiver& usd_done, ClusterShutdownReceiver& cluster_shutdown);

 private:
  boost::asio::signal_set signals_;
  std::string registration_error_;
};

// The branch name of a caught signal: "interrupt", "terminate", "hangup".
std::string signal_reason(int signal_number);

// First steps of the close: logs "Closing all connections by signal: <reason>"
// and fires the local service's stop (ignored when the service is gone or
// never started).
void close_local_side(const std::string& reason, UsdStopSender usd_stop, spdlog::logger& logger);

// Last steps of the close: removes the PID file when it still holds this
// process's id and logs "<name>: Closed as: <reason>" at warning level.
void finish_close(const std::string& reason, const std::string& pid_path, pid_t self, spdlog::logger& logger);

}  // namespace qz::serv
