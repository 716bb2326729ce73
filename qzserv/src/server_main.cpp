#include "server_main.hpp"

#include <charconv>
#include <ostream>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>

#include "arg_config.hpp"
#include "common/heap.hpp"
#include "common/logging.hpp"
#include "common/spawn.hpp"
#include "common/timeout.hpp"
#include "common/uuid.hpp"
#include "config_load.hpp"
#include "globals.hpp"
#include "i18n.hpp"
#include "qcluster/start.hpp"
#include "qcluster/transactions.hpp"
#include "qz_config.hpp"
#include "records/messages.hpp"
#include "server_cfg.hpp"
#include "shutdown.hpp"
#include "usd_proxy.hpp"

namespace qz::serv {

std::string banner_text() {
  return lookup("qzserver-name") + " " + kServerVersion + "\n" + lookup("qzserver-about") + "\n\n";
}

types::PeerUuid node_id_from_text(std::string_view text) {
  if (text.empty()) return {};
  if (auto uuid = parse_uuid(text)) return {.hi = uuid->hi(), .lo = uuid->lo()};
  size_t total = std::max<size_t>(text.size(), 16);
  Uuid folded;
  for (size_t i = 0; i < 16; ++i) {
    folded.bytes[i] = static_cast<std::uint8_t>(text[(total - 16 + i) % text.size()]);
  }
  return {.hi = folded.hi(), .lo = folded.lo()};
}

std::uint16_t port_from_text(std::string_view text) {
  std::uint16_t port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return port;
}

bool start_local_service(boost::asio::any_io_executor executor, LocalServiceStart start,
                         std::shared_ptr<spdlog::logger> logger) {
  logger->info("{} {}", lookup("qzserver-usd-pid-up"), start.paths.pid_path);
  auto bound = bind_local_service(executor, std::move(start.service), start.paths.socket_path);
  if (!bound) {
    logger->error("{}", lookup_args("err-start-unix-server", {{"error", bound.error().text}}));
    return false;  // `start` goes out of scope here: stop and done are released
  }
  if (auto access = grant_socket_access(start.paths, start.port); !access) {
    logger->warn("The local socket may not be reachable by the database user: {}", access.error().text);
  }
  qz::spawn(executor, usd_server_task(std::move(*bound), local_peers(start.paths, start.port),
                                      std::move(start.stop), std::move(start.done), logger));
  return true;
}

namespace {

// Error line, empty line, usage: the form of every start-up failure that
// the user can fix on the command line or in the configuration.
void print_failure_with_usage(ServerStreams streams, const std::string& message) {
  streams.err << lookup("error") << " " << message << std::endl;
  streams.out << "\n" << usage_text() << std::endl;
}

// Waits for the local service's end after its stop was fired: its calls in
// flight are answered and its socket removed before the process ends. The
// end notice's own sender (kept when no service was started) is released
// first. Bounded: a call that the state machine never answers does not hold
// the stop up for longer than this.
constexpr std::chrono::seconds kLocalServiceEndLimit{10};
boost::asio::awaitable<void> await_local_service_end(UsdDoneSender usd_done, UsdDoneReceiver& usd_done_rx) {
  { UsdDoneSender released = std::move(usd_done); }
  co_await qz::with_timeout(usd_done_rx.recv(), kLocalServiceEndLimit);
}

// A start that cannot go on: the local service is stopped and awaited, the
// PID file removed, the error printed.
boost::asio::awaitable<int> end_failed_start(std::string text, UsdStopSender usd_stop, UsdDoneSender usd_done,
                                             UsdDoneReceiver& usd_done_rx, const SocketPaths& paths, pid_t self,
                                             ServerStreams streams) {
  if (usd_stop) (void)usd_stop.send(std::monostate{});
  co_await await_local_service_end(std::move(usd_done), usd_done_rx);
  remove_own_pid_file(paths.pid_path, self);
  streams.err << lookup("error") << " " << text << std::endl;
  co_return kExitStartup;
}

}  // namespace

boost::asio::awaitable<int> server_main(std::vector<std::string> args, ServerStreams streams) {
  // 1. Banner.
  streams.out << banner_text() << std::flush;

  // 2. Command line.
  auto parsed = parse_args(args);
  if (!parsed) {
    print_failure_with_usage(streams, parsed.error().text);
    co_return kExitUsage;
  }
  ArgConfig arg_config = std::move(*parsed);

  // 3. The pool reads the connection URL from ARG_CONFIG.
  {
    auto guard = co_await ARG_CONFIG().lock.write();
    ARG_CONFIG().value.db_url = arg_config.db_url;
    ARG_CONFIG().value.config_table = arg_config.config_table;
  }

  // 4. Configuration load.
  LoadStreams load_streams{.out = streams.out, .err = streams.err};  // named: see common/detail/suspend.hpp
  auto loaded = co_await load_configuration(arg_config, load_streams);
  if (!loaded) {
    print_failure_with_usage(streams, loaded.error().text);
    co_return kExitStartup;
  }
  ParamMap params = std::move(*loaded);

  // 5. Logger.
  auto level = parse_severity(param_lookup(params, "log_level", 'C').value_or("info"));
  if (!level) {
    print_failure_with_usage(streams, "parsing log_level " + level.error().text);
    co_return kExitStartup;
  }
  auto logger = build_logger({.level = *level});
  // Standard output is often a file or a pipe (a service's log): each record
  // is written through at once rather than when a buffer fills.
  logger->flush_on(spdlog::level::trace);
  // Freed memory goes back to the system once a minute (common/heap.hpp).
  HeapTrimmer trimmer(std::chrono::minutes(1), [logger](const HeapFigures& before, const HeapFigures& after) {
    constexpr double kMiB = 1024.0 * 1024.0;
    logger->debug("heap: {:.1f} MiB in use, {:.1f} MiB held, {:.1f} MiB after the trim", before.in_use / kMiB,
                  before.held / kMiB, after.held / kMiB);
  });

  // 6.-10. Parameters, publication, node id.
  // The URL may carry a password; the log shows it masked.
  logger->info("Loaded [{}] params, mostly from {} {} ", params.size(), redact_conninfo(arg_config.db_url),
               arg_config.config_table);
  std::uint16_t port = port_from_text(param_lookup(params, "port", 'S').value_or("0"));
  std::string socket_dir = first_socket_dir(param_lookup(params, "unix_socket_directories", 'S').value_or(""));
  if (socket_dir.empty()) {
    // A TCP-only PostgreSQL: the socket and PID file would land at "/".
    logger->error("{}", lookup_args("err-user-action-required", {{"string", lookup("err-no-socket-dir")}}));
    co_return kExitStartup;
  }
  params[param_key("S", "config_table_name")] =
      ConfigParam{.name = "config_table_name", .value = arg_config.config_table, .module = "S"};
  {
    auto guard = co_await CONFIG_PARAMS().lock.write();
    CONFIG_PARAMS().value = params;
  }
  types::PeerUuid node_id = node_id_from_text(param_lookup(params, "uuid", 'C').value_or(""));
  bool has_node_id = node_id.hi != 0 || node_id.lo != 0;

  // 11. The channel of the local service's calls to the state machine.
  auto [calls_tx, calls_rx] = make_channel<rmc::CallKind>(100);

  // 12. The local service's implementation. It holds the only call sender:
  // the state machine's dispatcher ends once the service and server_main
  // have released it.
  SocketPaths paths = socket_paths(socket_dir, port);
  bool verbose = parse_bool_value(param_lookup(params, "verbose", 'C').value_or(""));
  auto proxy = std::make_shared<UsdProxy>(UsdProxyParts{.calls_tx = std::move(calls_tx),
                                                        .socket_path = paths.socket_path,
                                                        .node_id = node_id,
                                                        .logger = logger,
                                                        .port = port,
                                                        .verbose = verbose});

  // 13. PID file and socket ownership.
  const pid_t self = ::getpid();
  auto owner = decide_socket_ownership(arg_config.db_url, paths, self, local_peers(paths, port));
  if (!owner) {
    logger->error("{}", lookup_args("err-user-action-required", {{"string", owner.error().text}}));
    co_return kExitStartup;
  }

  // 14. The local service, when this server owns the socket and has a node
  // id. Otherwise server_main keeps both ends of the service's channels, so
  // the wait never ends with "unix_socket_shutdown".
  auto [usd_stop_tx, usd_stop_rx] = reply_channel<std::monostate>();
  auto [usd_done_tx, usd_done_rx] = make_unbounded_channel<std::monostate>();
  auto executor = co_await boost::asio::this_coro::executor;
  if (*owner && has_node_id) {
    LocalServiceStart service{.service = proxy, .paths = paths, .port = port,
                              .stop = std::move(usd_stop_rx), .done = std::move(usd_done_tx)};
    if (!start_local_service(executor, std::move(service), logger)) {
      // Without its socket the server is of no use to its database: it stops
      // in the orderly way, before joining the cluster, and says so with its
      // exit status.
      close_local_side("unix_socket_shutdown", std::move(usd_stop_tx), *logger);
      finish_close("unix_socket_shutdown", paths.pid_path, self, *logger);
      co_return kExitStartup;
    }
  } else {
    logger->error("{}", lookup("err-started-as-follower"));
  }

  // 15. Cluster start.
  StopWaiter waiter(executor);  // signals are caught from here on
  auto [shutdown_tx, shutdown_rx] = make_unbounded_channel<rmc::ClusterShutdown>();
  ServerCfg server_cfg{.arg_config = arg_config, .socket_dir = socket_dir, .params = std::move(params),
                       .logger = logger, .port = port};
  auto started = co_await qcluster::cluster_start(std::move(server_cfg), std::move(calls_rx),
                                                 std::move(shutdown_tx), logger);
  if (!started) {
    co_return co_await end_failed_start(std::move(started.error().text), std::move(usd_stop_tx),
                                        std::move(usd_done_tx), usd_done_rx, paths, self, streams);
  }
  logger->info("{}", lookup("qzserver-started"));

  // 16. Wait for a stop reason, then close.
  std::string reason = co_await waiter.wait(usd_done_rx, shutdown_rx);
  close_local_side(reason, std::move(usd_stop_tx), *logger);
  co_await await_local_service_end(std::move(usd_done_tx), usd_done_rx);
  co_await rmc::close_state_machine(*started);
  // Open member transactions hold pooled connections, which need the
  // runtime: they end here, before main stops it.
  co_await qcluster::close_open_transactions(logger);
  finish_close(reason, paths.pid_path, self, *logger);
  co_return 0;
}

}  // namespace qz::serv
