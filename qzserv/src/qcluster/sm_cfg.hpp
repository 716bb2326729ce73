#pragma once
// The replication settings (rmc::SmCfg) built from the loaded configuration
// rows, over the SmCfg defaults.
//
// Rows of module C carry one setting each (row name = field name, e.g. a row
// "term" holds the current term); rows of module N are the pre-configured
// nodes (row name = node id, value = "host:port"). Nothing else is read.
//
// Value rules of module C rows:
//   copied   uuid, cluster, verbose, fs_dir, fs_rm_after_cache_days
//   integer  decimal digits with one optional "+", within the field's range;
//            a failure ends the build with the number parser's message
//   boolean  exactly "y", "1", "ok", "yes", "true" are true (case matters)
// Only names that are both settings of this table and accepted setting names
// (rmc::config_keys()) are applied; host, port, peers, log_level,
// leader_uuid, cfg_prefix, cfg_table, cfg_db and def_cluster_commit rows are
// not (def_cluster_commit is read on its own, cfg_table and cfg_db are set
// by the cluster start).

#include <memory>

#include <spdlog/logger.h>

#include "common/error.hpp"
#include "qz_config.hpp"
#include "records/settings.hpp"

namespace qz::serv {

// Visits `params` in key order. Besides the module C rows:
//   verbose_vo          VerboseCfg::parse(verbose); with the switch "cfg" on,
//                       `logger` gets "config verbose: [<ten booleans>]" at
//                       debug level
//   def_cluster_commit  from "C.def_cluster_commit" (ClusterCommit::parse);
//                       a text that does not read keeps the default Half
//   host, port          from the first module N row named like `uuid` whose
//                       value's first ":"-piece is not empty; the port only
//                       when the second piece reads as a 16-bit number
//   peers               the module N rows, this node's own row not counted
//   table_rules         the commit rules of the module A rows (the tables'
//                       settings) that carry one, each once
//   min_cluster_size    1 when there are no peers or it is 0
//   cfg_prefix          by cfg_level: 2 port, 3 host:port, 4 uuid,
//                       5 uuid:host:port, otherwise host
// Fails only with the integer rule's message of the first bad row.
Result<rmc::SmCfg> build_sm_cfg(const ParamMap& params, const std::shared_ptr<spdlog::logger>& logger);

}  // namespace qz::serv
