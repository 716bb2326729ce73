#include "qcluster/start.hpp"

#include <fmt/format.h>

#include "common/spawn.hpp"
#include "qcluster/core.hpp"
#include "qcluster/sm_cfg.hpp"

namespace qz::serv::qcluster {

std::string cluster_prepared_text(const rmc::SmCfg& cfg, const ParamMap& params) {
  auto term = params.find(param_key("C", "term"));
  return fmt::format("Cluster config prepared: {}:{}:{}, pre-configured nodes: {}, term: {}", cfg.uuid, cfg.host,
                     cfg.port, cfg.peers, term == params.end() ? std::string("NONE") : term->second.value);
}

Result<StateMachineStart> prepare_cluster_start(boost::asio::any_io_executor executor, ServerCfg cfg,
                                                Receiver<rmc::CallKind> calls_rx,
                                                UnboundedSender<rmc::ClusterShutdown> shutdown_tx,
                                                std::shared_ptr<spdlog::logger> logger) {
  auto [db_cmd_tx, db_cmd_rx] = make_channel<rmc::DbCmd>(10);
  qz::spawn(executor, cluster_event_loop(std::move(db_cmd_rx), logger));

  auto sm_cfg = build_sm_cfg(cfg.params, logger);
  if (!sm_cfg) return std::unexpected(std::move(sm_cfg.error()));  // every end is released on return
  sm_cfg->cfg_table = cfg.arg_config.config_table;
  sm_cfg->cfg_db = cfg.arg_config.database;
  logger->debug("{}", cluster_prepared_text(*sm_cfg, cfg.params));

  return StateMachineStart{.cfg = std::move(*sm_cfg),
                           .params = std::move(cfg.params),
                           .db_cmd_tx = std::move(db_cmd_tx),
                           .calls_rx = std::move(calls_rx),
                           .shutdown_tx = std::move(shutdown_tx),
                           .logger = std::move(logger)};
}

}  // namespace qz::serv::qcluster
