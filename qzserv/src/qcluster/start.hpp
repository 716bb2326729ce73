#pragma once
// Cluster start: the loaded configuration becomes a running replication node.
//
//   1. the database command channel (10 commands) is created and
//      cluster_event_loop spawned, detached, on its receiving end;
//   2. SmCfg is built from the configuration rows (build_sm_cfg) over the
//      defaults; cfg_table and cfg_db come from the parsed arguments (so
//      cfg_db keeps the argument's database, "postgres" by default);
//   3. "Cluster config prepared: <uuid>:<host>:<port>, pre-configured nodes:
//      <peers>, term: <C.term as stored, or NONE>" at debug level;
//   4. start_state_machine with the settings, the module N rows, the command
//      sender, the process_call receiver, the cluster_shutdown sender and the
//      logger, and the node's whole state machine (every service and part,
//      machine/assemble.hpp); its handle, or its error text unchanged ("Must
//      set node UUID" for an empty node id).
// A settings error (the number parser's message, e.g. "invalid digit found
// in string") is returned unchanged, nothing is logged; everything made so
// far is released with it: the event loop ends once it sees its channel
// closed, and the process_call channel is closed for the local service.

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <spdlog/logger.h>

#include "common/channel.hpp"
#include "common/error.hpp"
#include "machine/start.hpp"
#include "qz_config.hpp"
#include "records/messages.hpp"
#include "records/settings.hpp"
#include "server_cfg.hpp"

namespace qz::serv::qcluster {

boost::asio::awaitable<Result<rmc::SmStart>> cluster_start(ServerCfg cfg, Receiver<rmc::CallKind> calls_rx,
                                                           UnboundedSender<rmc::ClusterShutdown> shutdown_tx,
                                                           std::shared_ptr<spdlog::logger> logger);

// Steps 1 to 3: the arguments of the state machine's start. The event loop
// is spawned on `executor`.
Result<rmc::SmStartArgs> prepare_cluster_start(boost::asio::any_io_executor executor, ServerCfg cfg,
                                               Receiver<rmc::CallKind> calls_rx,
                                               UnboundedSender<rmc::ClusterShutdown> shutdown_tx,
                                               std::shared_ptr<spdlog::logger> logger);

// The debug record of step 3.
std::string cluster_prepared_text(const rmc::SmCfg& cfg, const ParamMap& params);

// The rows of module N in key order, as the state machine reads its peers.
std::vector<rmc::NodeRow> node_rows(const ParamMap& params);

}  // namespace qz::serv::qcluster
