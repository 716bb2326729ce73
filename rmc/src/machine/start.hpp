#pragma once
// The start and the close of the state machine.
//
// start_state_machine, in this order:
//   1. refuses an empty node id ("Must set node UUID"); nothing is made;
//   2. "[sm] RAFT State Machine: creating for term: {term}" (info);
//   3. makes the term channel (100) and the notice channel (10), and
//      the handle with its start values; installs the services (the peer
//      links' own, peers/peer.hpp, where the given ones leave them empty);
//   4. reads the configured peers, the "N" rows in row order (id from the
//      row's name by node_id_from_text, address by parse_peer_address; the
//      first malformed row ends the start with its text) and adds them,
//      skipping this node and ids already added ("[sm:{prefix}] appending
//      {ip:port} [{short id}]", debug);
//   5. loads the log files (load_wals); a failure ends the start with its
//      text. Nothing of the state machine runs yet, and no peer listener is
//      bound: the log is loaded before anyone can ask for it;
//   6. a lone node (no peers added, min_cluster_size 1, peers 0) becomes the
//      leader of the term after the highest it knows, its own or a loaded
//      one (see below), and stores "term", "single" and "leader_uuid";
//   7. "[sm:{prefix}] append with [{n}] peers" (debug);
//   8. spawns, in this order, each with its own handle copy: drain_notices,
//      the configuration listener and the ping task, the term task,
//      process_call;
//   9. hands the first configuration to the listener and waits until it is
//      applied (configure binds the peer listeners then);
//  10. returns SmStart.
//
// The lone node's term is one above the highest of the node's term and
// max_term after loading, and is stored into max_term. The settings row
// "term" alone is not enough: after a restart the loaded log may hold a
// higher term (a row not yet stored when the node stopped), and a term
// taken from the row would go below terms the node already holds and
// reuse their numbers.
//
// Parts that other parts of the server provide come in SmParts. A part left
// empty is not running on this node: the start says so once at warning
// level and goes on without it; it never stands in for it.

#include <spdlog/logger.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/async_lock.hpp"
#include "common/channel.hpp"
#include "common/error.hpp"
#include "records/term_signal.hpp"
#include "records/handle.hpp"
#include "records/messages.hpp"
#include "records/services.hpp"
#include "records/settings.hpp"
#include "wal/wal_load.hpp"

namespace qz::rmc {

// Hands one configuration to the configuration listener and waits until it
// has been applied (or the listener is gone).
using ConfigPort = std::function<boost::asio::awaitable<void>(SmCfg)>;

struct SmParts {
  // Spawns the configuration listener and then the ping task on `executor`,
  // each with its own copy of the handle, joined by the bound channel
  // (capacity 1); returns the port of the configuration channel (capacity 1).
  std::function<ConfigPort(boost::asio::any_io_executor executor, SmHandle h)> config_and_ping;
  // Spawns the term task with the receiving end of the term channel.
  std::function<void(boost::asio::any_io_executor executor, SmHandle h, Receiver<TermSignal> signals)>
      term_loop;
  // Stores one cluster settings row (module 'C'); does not report failures.
  std::function<boost::asio::awaitable<void>(SmHandle h, std::string name, std::string value)> save_cluster_setting;
  // Coordination's steps of the log load, made over the new handle (the
  // steps need it, and the handle is made by the start).
  std::function<WalLoadSteps(const SmHandle& h)> load_steps;
};

// One configuration row of module "N": name = the peer's node id, value =
// "host:port".
struct NodeRow {
  std::string name;
  std::string value;
};

struct SmStartArgs {
  SmCfg cfg{};
  std::vector<NodeRow> nodes{};  // the "N" rows, in the order of the row map
  Sender<DbCmd> db_cmd_tx{};
  Receiver<CallKind> calls_rx{};
  UnboundedSender<ClusterShutdown> shutdown_tx{};
  std::shared_ptr<spdlog::logger> log{};
  SmServices services{};
  SmParts parts{};
  std::shared_ptr<NodeContext> ctx{};  // process_node_context() when null
};

// Kept by the server until shutdown; holds one copy of the notice sender, so
// drain_notices runs as long as it is kept.
struct Notifier {
  AsyncMutex mutex;
  Sender<Notice> notice_tx;  // guarded by mutex
};

struct SmStart {
  ConfigPort config_tx;  // empty when the configuration listener is not running
  SmHandle handle;
  std::shared_ptr<Notifier> notifier;
};

// See the file comment. Pass `args` as a named value. Keeps PL-7
// (docs/design/peer-links.md): nothing sees the node before its log is
// loaded.
boost::asio::awaitable<Result<SmStart>> start_state_machine(SmStartArgs args);

// Receives notices until every sender is gone, dropping each. Logs nothing.
boost::asio::awaitable<void> drain_notices(Receiver<Notice> notices, std::shared_ptr<spdlog::logger> log);

// The close step after the server's first end event: takes every listener
// out of `listeners` (under its write lock) and stops it, logging
// "[sm:{prefix}] CLOSE {ip:port} {word}" at debug level, the word being
// "closing" (its stop sender was taken already), "already closed" (the
// listener had ended) or "been closed" (told to stop). Never fails.
boost::asio::awaitable<void> close_state_machine(const SmStart& start);

}  // namespace qz::rmc
