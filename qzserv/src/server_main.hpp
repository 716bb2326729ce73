#pragma once
// The server program from its entry to its stop.
//
// main() builds one io_context run by 10 threads and runs server_main on it
// to its end. server_main runs the start-up in a fixed order:
//   1. banner on standard output;
//   2. command line (exit status 22 on an error, before any database access);
//   3. ARG_CONFIG takes the parsed db_url and configuration table;
//   4. configuration load with retries (exit status 11 when it gives up);
//   5. the logger from C.log_level (exit status 11 for an unknown name);
//   6. "Loaded [<n>] params, mostly from <db_url> <table> ";
//   7. S.port (0 when missing or not a number) and the socket folder (the
//      first entry of S.unix_socket_directories, trimmed);
//   8. the entry S.config_table_name; 9. the map published to CONFIG_PARAMS;
//   10. the node id from C.uuid (node_id_from_text);
//   11. the process_call channel (100 requests);
//   12-13. the PID file decision (local_socket.hpp; exit status 11 when the
//      PID file cannot be read, removed or written, or when it or the socket
//      name belongs to another account);
//   14. the local service on the socket when this server owns the PID file
//      and has a node id, otherwise "err-started-as-follower";
//   15. cluster start (qcluster/start.hpp), then "qzserver-started";
//   16. the wait for a stop reason and the close (shutdown.hpp): "Closing all
//      connections by signal: <reason>", the local service stopped and its
//      end awaited (at most 10 s), the state machine's close, the PID file,
//      "<name>: Closed as: <reason>"; exit status 0.
//
// A local socket that cannot be bound stops the server at step 14 in the
// orderly way (the close with "unix_socket_shutdown") with exit status 11,
// before it joins the cluster. A failed cluster start stops the local
// service, removes the PID file, prints "Error: <text>" and ends with 11.

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <spdlog/logger.h>

#include "gen/db_service.hpp"
#include "gen/messages.hpp"
#include "local_socket.hpp"
#include "usd_server.hpp"

namespace qz::serv {

inline constexpr const char* kServerVersion = "0.10.1179";
inline constexpr int kExitUsage = 22;
inline constexpr int kExitStartup = 11;

struct ServerStreams {
  std::ostream& out;
  std::ostream& err;
};

// The banner: "<name> 0.10.1179", the about text, an empty line.
std::string banner_text();

// The node id of a C.uuid value: a UUID text gives its 128 bits; any other
// non-empty text is folded: its bytes repeated cyclically to at least 16 and
// the last 16 read big-endian ("abc" -> "abcabcabcabcabca"). Empty: 0.
types::PeerUuid node_id_from_text(std::string_view text);

// S.port as an unsigned 16-bit decimal; 0 when it is not one.
std::uint16_t port_from_text(std::string_view text);

struct LocalServiceStart {
  std::shared_ptr<types::LocalGrpc> service;
  SocketPaths paths;
  std::uint16_t port = 0;
  UsdStopReceiver stop;
  UsdDoneSender done;
};

// Logs "qzserver-usd-pid-up <pid path>", binds the socket, gives it the
// access of PostgreSQL's own socket without any for others (a warning when
// that fails) and spawns usd_server_task on `executor`, which lets in only
// the callers of local_peers (local_socket.hpp). A failed bind is logged as
// "err-start-unix-server" and releases `stop` and `done`, so the wait ends
// at once with "unix_socket_shutdown". True when serving.
bool start_local_service(boost::asio::any_io_executor executor, LocalServiceStart start,
                         std::shared_ptr<spdlog::logger> logger);

// The whole start-up and run; returns the process's exit status.
boost::asio::awaitable<int> server_main(std::vector<std::string> args, ServerStreams streams);

}  // namespace qz::serv
