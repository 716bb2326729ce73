#pragma once
// Applying a configuration to the state machine.
//
// config_listener takes one configuration at a time from its channel
// (capacity 1) and runs configure on it; then it answers the sender and
// tells the ping loop (bound channel, capacity 1) that a configuration was
// applied. configure, for a configuration C, in this order:
//   1. checks the database side ("select 1" as DbCmd::Sql), racing the
//      answer against def_sql_timeout_sec seconds, and sets db_ready; when
//      the check did not find the database ready (and its side is there),
//      a task asks it again once a second, each answer awaited, until it
//      answers, and then sets db_ready ("check_db return true: the database
//      answers, the node takes writes" at info);
//   2. records C's host and port in node_state (and the node id while it is
//      still zero) when they differ, C's port is not 0 and its uuid is set;
//   3. with a port and a uuid: makes the peer servers listen on exactly the
//      address C's host resolves to. A new address is started first (tried
//      again after a pause of tcp_timeout_ms, 100 ms to 1 s, while it is
//      taken, for C's listen_budget; one line every 5 s meanwhile); only then
//      are servers of addresses no longer wanted told to stop. An address
//      already served keeps its server. A start that gives up leaves its
//      error in node_state's bind_error;
//   4. sends the config notice and makes C the live settings (and the log
//      store's settings).
// Nothing is reported to the caller: every failure is logged.
//
// Locks: one at a time (node_state, listeners, cfg), except when a stale
// server is stopped: listeners' write lock is held while its stop handle's
// mutex is taken (in the order of records/handle.hpp). None is held while a
// server starts or the database is asked.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "common/channel.hpp"
#include "common/error.hpp"
#include "common/reply.hpp"
#include "peers/iputil.hpp"
#include "machine/start.hpp"
#include "peers/ping.hpp"
#include "records/handle.hpp"
#include "records/settings.hpp"

namespace qz::rmc {

// A message of the configuration channel: the settings and the notice that
// they were applied.
struct ConfigMsg {
  SmCfg cfg;
  ReplySender<std::monostate> done;
};

// The answer of the database check: whether the database answered a
// non-zero value (bool), or an error text ("timeout", "channel closed", "no
// more DB checks" or the database side's own).
using CheckDbAnswer = std::variant<bool, std::string>;

// Applies configurations until the configuration channel is closed and
// drained; then ends, dropping `bound_tx` (the ping loop sees it closed).
boost::asio::awaitable<void> config_listener(SmHandle h, Receiver<ConfigMsg> config_rx,
                                             Sender<ConfigApplied> bound_tx);

// Spawns the configuration listener and then the ping task on `executor`,
// each with its own copy of `h`, joined by the bound channel (capacity 1).
// The port hands one configuration to the listener (waiting for room) and
// waits until it has been applied, or until the listener is gone. When the
// last copy of the port goes, the listener ends (SmParts::config_and_ping).
ConfigPort start_config_and_ping(boost::asio::any_io_executor executor, SmHandle h);

// Applies `c` (see the file comment).
boost::asio::awaitable<void> configure(SmHandle h, SmCfg c);

// The database check of configure: its answer (none when both answers were
// lost), with db_ready set and the log line written ("[{tag}] check_db
// return {}" at debug for an answer, at error for an error text; "[{tag}]
// check_db - no return" at error).
boost::asio::awaitable<std::optional<CheckDbAnswer>> check_db(SmHandle h, const SmCfg& c, const std::string& tag);

// The listener start's context for `c`.
NodeCtx derive_node_id(const SmHandle& h, const SmCfg& c);

// Starts a peer server on `address`: attempts until one binds or
// n.bind_budget has been spent (see the file comment). Yields the server's stop
// handle, or the last attempt's failure text (PH-5 in
// docs/design/peer-health.md).
boost::asio::awaitable<Result<std::shared_ptr<StopHandle>>> start_listener(const NodeCtx& n, PeerAddr address);

}  // namespace qz::rmc
