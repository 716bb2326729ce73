/*
 * Turns several ways of being told to stop into one text, the stop reason, and logs and tidies up
 * around it. Signals are caught from the waiter's construction, so one that arrives before the
 * wait starts is queued in the signal set and ends the wait at once. The caller passes the winning
 * text to both closing functions: the first fires the local service's stop, the last removes the
 * PID file.
 */
#include "shutdown.hpp"

#include <iostream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/run_on.hpp"
#include "i18n.hpp"
#include "local_socket.hpp"

namespace qz::serv {

namespace asio = boost::asio;

std::string signal_reason(int signal_number) {
  switch (signal_number) {
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminate";
    case SIGHUP: return "hangup";
    default: return "signal " + std::to_string(signal_number);
  }
}

StopWaiter::StopWaiter(asio::any_io_executor executor) : signals_(executor) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    boost::system::error_code ec;
    signals_.add(sig, ec);
    if (ec) {
      // The text is saved first because clear() overwrites ec. Signals already added are dropped
      // as well: if SIGTERM cannot be registered, SIGINT goes back to its default action and ends
      // the process.
      registration_error_ = ec.message();
      signals_.clear(ec);
      break;
    }
  }
}

namespace {

asio::awaitable<std::string> next_signal(asio::signal_set& signals) {
  int sig = co_await signals.async_wait(asio::use_awaitable);
  co_return signal_reason(sig);
}

template <class T>
asio::awaitable<std::string> channel_end(Receiver<T>& receiver, const char* name) {
  co_await receiver.recv();  // a notice or the channel closed
  co_return name;
}

}  // namespace

asio::awaitable<std::string> StopWaiter::wait(UsdDoneReceiver& usd_done, ClusterShutdownReceiver& cluster_shutdown) {
  if (!registration_error_.empty()) {
    std::cout << "wait: " << registration_error_ << std::endl;
    co_return registration_error_;
  }
  // The race runs on one strand, launch included (see common/timeout.hpp for
  // why a group on the multi-thread executor is unsafe).
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  // Runs on the strand, and takes its executor from there for all three branches. The captured
  // references stay valid because wait() is suspended until the race ends.
  auto race = [&]() -> asio::awaitable<std::string> {
    auto ex = co_await asio::this_coro::executor;
    auto [order, e1, signal, e2, usd, e3, cluster] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(ex, next_signal(signals_), asio::deferred),
            asio::co_spawn(ex, channel_end(usd_done, "unix_socket_shutdown"), asio::deferred),
            asio::co_spawn(ex, channel_end(cluster_shutdown, "cluster_shutdown"), asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    // order[0] is the index of the branch that finished first. The group has cancelled the other
    // two and waited for them, so none still uses a receiver here.
    switch (order[0]) {
      case 0:
        if (e1) std::rethrow_exception(e1);
        co_return signal;
      case 1:
        co_return usd;
      default:
        co_return cluster;
    }
  };
  co_return co_await qz::run_on(strand, race());
}

void close_local_side(const std::string& reason, UsdStopSender usd_stop, spdlog::logger& logger) {
  logger.info("Closing all connections by signal: {}", reason);
  if (usd_stop) (void)usd_stop.send(std::monostate{});
}

void finish_close(const std::string& reason, const std::string& pid_path, pid_t self, spdlog::logger& logger) {
  remove_own_pid_file(pid_path, self);
  logger.warn("{}: Closed as: {}", lookup("qzserver-name"), reason);
}

}  // namespace qz::serv
