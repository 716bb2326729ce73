/*
 * Turns the loaded configuration into the arguments of the state machine and starts it with them.
 * cluster_start hands everything it receives to prepare_cluster_start, which does the work that
 * needs no waiting, and awaits only the start itself. Channel ends, settings and logger are moved
 * along this path, so each stage owns what it holds and an early return releases it.
 */
#include "qcluster/start.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "common/spawn.hpp"
#include "machine/assemble.hpp"
#include "qcluster/core.hpp"
#include "qcluster/sm_cfg.hpp"

namespace qz::serv::qcluster {

// Looks the term up in the raw rows instead of `cfg`, so a missing row shows as NONE.
std::string cluster_prepared_text(const rmc::SmCfg& cfg, const ParamMap& params) {
  auto term = params.find(param_key("C", "term"));
  return fmt::format("Cluster config prepared: {}:{}:{}, pre-configured nodes: {}, term: {}", cfg.uuid, cfg.host,
                     cfg.port, cfg.peers, term == params.end() ? std::string("NONE") : term->second.value);
}

// Copies the rows, leaving `params` usable; without module N rows the result is empty, not an
// error.
std::vector<rmc::NodeRow> node_rows(const ParamMap& params) {
  std::vector<rmc::NodeRow> rows;
  for (const auto& [key, param] : params) {
    if (param.module == "N") rows.push_back(rmc::NodeRow{.name = param.name, .value = param.value});
  }
  return rows;
}

Result<rmc::SmStartArgs> prepare_cluster_start(boost::asio::any_io_executor executor, ServerCfg cfg,
                                               Receiver<rmc::CallKind> calls_rx,
                                               UnboundedSender<rmc::ClusterShutdown> shutdown_tx,
                                               std::shared_ptr<spdlog::logger> logger) {
  auto [db_cmd_tx, db_cmd_rx] = make_channel<rmc::DbCmd>(10);
  // The loop takes over the receiving end but only a copy of the logger, which is still needed
  // below.
  qz::spawn(executor, cluster_event_loop(std::move(db_cmd_rx), logger));

  auto sm_cfg = build_sm_cfg(cfg.params, logger);
  if (!sm_cfg) return std::unexpected(std::move(sm_cfg.error()));  // every end is released on return
  // Assigned after build_sm_cfg, so the arguments override whatever it left in these fields;
  // listen_budget comes from them too.
  sm_cfg->cfg_table = cfg.arg_config.config_table;
  sm_cfg->cfg_db = cfg.arg_config.database;
  sm_cfg->listen_budget = cfg.arg_config.start_up;
  // Must come before the moves below, which empty `sm_cfg` and `logger`.
  logger->debug("{}", cluster_prepared_text(*sm_cfg, cfg.params));

  rmc::SmStartArgs args;
  args.cfg = std::move(*sm_cfg);
  args.nodes = node_rows(cfg.params);
  args.db_cmd_tx = std::move(db_cmd_tx);
  args.calls_rx = std::move(calls_rx);
  args.shutdown_tx = std::move(shutdown_tx);
  args.log = std::move(logger);
  args.services = rmc::full_sm_services();
  args.parts = rmc::full_sm_parts();
  return args;
}

boost::asio::awaitable<Result<rmc::SmStart>> cluster_start(ServerCfg cfg, Receiver<rmc::CallKind> calls_rx,
                                                           UnboundedSender<rmc::ClusterShutdown> shutdown_tx,
                                                           std::shared_ptr<spdlog::logger> logger) {
  // The caller's own executor, so the detached event loop runs where this coroutine does.
  auto executor = co_await boost::asio::this_coro::executor;
  auto args = prepare_cluster_start(executor, std::move(cfg), std::move(calls_rx), std::move(shutdown_tx),
                                    std::move(logger));
  if (!args) co_return std::unexpected(std::move(args.error()));
  rmc::SmStartArgs start_args = std::move(*args);
  co_return co_await rmc::start_state_machine(std::move(start_args));
}

}  // namespace qz::serv::qcluster
