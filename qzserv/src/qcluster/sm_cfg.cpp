/*
 * Builds the replication settings in one pass over the loaded rows, followed by steps that need
 * the finished fields. Each module C row is looked up by name in a table of small setter
 * functions, which write the row's text into the matching SmCfg field. Node rows are only gathered
 * during the pass, because telling this node's own row from its peers needs the final uuid. Host,
 * port, peer count and prefix are then derived in that order, each relying on the ones before.
 */
#include "qcluster/sm_cfg.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/text.hpp"

namespace qz::serv {
namespace {

using Apply = std::function<Result<void>(rmc::SmCfg&, const std::string&)>;

// The returned function keeps the member pointer, not an SmCfg, so one rule serves every build:
// copied(&S::uuid) applied to "n1" sets cfg.uuid to "n1".
Apply copied(std::string rmc::SmCfg::*field) {
  return [field](rmc::SmCfg& cfg, const std::string& v) -> Result<void> {
    cfg.*field = v;
    return {};
  };
}

// T is deduced from the field, so the field's own type sets the accepted range: 70000 is an error
// for a 16-bit field. On an error the field keeps its earlier value.
template <class T>
Apply integer(T rmc::SmCfg::*field) {
  return [field](rmc::SmCfg& cfg, const std::string& v) -> Result<void> {
    auto n = parse_integer<T>(v);
    if (!n) return std::unexpected(n.error());
    cfg.*field = *n;
    return {};
  };
}

Apply boolean(bool rmc::SmCfg::*field) {
  return [field](rmc::SmCfg& cfg, const std::string& v) -> Result<void> {
    cfg.*field = rmc::parse_bool(v);
    return {};
  };
}

// The settings taken from module C rows, by row name.
const std::map<std::string_view, Apply>& row_rules() {
  using S = rmc::SmCfg;
  // Built once on the first call and never destroyed, so the returned reference stays valid even
  // while the program shuts down. The string_view keys point to literals, which live as long.
  static const auto* rules = new std::map<std::string_view, Apply>{
      {"uuid", copied(&S::uuid)},
      {"cluster", copied(&S::cluster)},
      {"cfg_level", integer(&S::cfg_level)},
      {"term", integer(&S::term)},
      {"def_sql_timeout_sec", integer(&S::def_sql_timeout_sec)},
      {"tx_data_cooldown_sec", integer(&S::tx_data_cooldown_sec)},
      {"ip_v6", boolean(&S::ip_v6)},
      {"ping_tick_sleep_ms", integer(&S::ping_tick_sleep_ms)},
      {"ping_err_cnt_off", integer(&S::ping_err_cnt_off)},
      {"min_cluster_size", integer(&S::min_cluster_size)},
      {"term_ttl_hour", integer(&S::term_ttl_hour)},
      {"term_min_sec", integer(&S::term_min_sec)},
      {"term_max_log", integer(&S::term_max_log)},
      {"tcp_timeout_ms", integer(&S::tcp_timeout_ms)},
      {"verbose", copied(&S::verbose)},
      {"verbose_each", integer(&S::verbose_each)},
      {"fs_dir", copied(&S::fs_dir)},
      {"fs_max_file_size", integer(&S::fs_max_file_size)},
      {"fs_sync", boolean(&S::fs_sync)},
      {"fs_cache_days", integer(&S::fs_cache_days)},
      {"fs_rm_after_cache_days", copied(&S::fs_rm_after_cache_days)},
      {"fs_max_transfer_size", integer(&S::fs_max_transfer_size)},
      {"cold_start_sec", integer(&S::cold_start_sec)},
      {"tls_ca_file", copied(&S::tls_ca_file)},
      {"tls_cert_file", copied(&S::tls_cert_file)},
      {"tls_key_file", copied(&S::tls_key_file)},
  };
  return *rules;
}

// The result has at least one piece: "" gives one empty piece and "a:" gives "a" and "". Callers
// may therefore read the first piece without a size check.
std::vector<std::string> split_all(const std::string& text, char sep) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    auto pos = text.find(sep, start);
    // Without a further separator pos is npos, and the resulting large count makes substr take the
    // rest of the text.
    parts.push_back(text.substr(start, pos - start));
    if (pos == std::string::npos) return parts;
    start = pos + 1;
  }
}

}  // namespace

Result<rmc::SmCfg> build_sm_cfg(const ParamMap& params, const std::shared_ptr<spdlog::logger>& logger) {
  rmc::SmCfg cfg;
  const auto& keys = rmc::config_keys();
  // These pointers lead into `params`, which must stay unchanged until the node loop below is
  // done.
  std::vector<const ConfigParam*> nodes;
  for (const auto& [key, param] : params) {
    if (param.module == "C") {
      auto rule = row_rules().find(param.name);
      if (rule == row_rules().end() || !keys.contains(param.name)) continue;
      if (auto ok = rule->second(cfg, param.value); !ok) return std::unexpected(ok.error());
    } else if (param.module == "N") {
      nodes.push_back(&param);
    } else if (param.module == "A" && param.cfg && param.cfg->cluster_commit) {
      if (std::find(cfg.table_rules.begin(), cfg.table_rules.end(), *param.cfg->cluster_commit) ==
          cfg.table_rules.end())
        cfg.table_rules.push_back(*param.cfg->cluster_commit);
    }
  }

  // Parsed after the loop, once the "verbose" row has been applied.
  cfg.verbose_vo = rmc::VerboseCfg::parse(cfg.verbose);
  if (cfg.verbose_vo.get(rmc::VerboseCfg::cfg) && logger)
    logger->debug("config verbose: [{}]", fmt::join(cfg.verbose_vo.verbose, ", "));

  if (auto it = params.find("C.def_cluster_commit"); it != params.end())
    if (auto rule = types::ClusterCommit::parse(it->second.value)) cfg.def_cluster_commit = *rule;

  bool own_row = false;
  for (const ConfigParam* node : nodes) {
    if (node->name != cfg.uuid) continue;
    auto pieces = split_all(node->value, ':');
    if (pieces[0].empty()) continue;
    cfg.host = pieces[0];
    // With "h1:7000" the port becomes 7000; with "h1", "h1:" or "h1:x" the earlier port stays and
    // the row still counts as this node's own.
    if (pieces.size() >= 2 && !pieces[1].empty())
      if (auto port = parse_integer<std::uint16_t>(pieces[1])) cfg.port = *port;
    own_row = true;
    break;
  }
  // Three node rows including this node's own give 2 peers, without it 3. own_row implies at least
  // one row, so the subtraction cannot wrap.
  cfg.peers = static_cast<std::uint16_t>(nodes.size() - (own_row ? 1 : 0));
  if (cfg.peers == 0 || cfg.min_cluster_size == 0) cfg.min_cluster_size = 1;

  // Host and port must be final here: with host h1 and port 7000, level 2 gives "7000" and level 3
  // gives "h1:7000".
  switch (cfg.cfg_level) {
    case 2: cfg.cfg_prefix = std::to_string(cfg.port); break;
    case 3: cfg.cfg_prefix = cfg.host + ":" + std::to_string(cfg.port); break;
    case 4: cfg.cfg_prefix = cfg.uuid; break;
    case 5: cfg.cfg_prefix = cfg.uuid + ":" + cfg.host + ":" + std::to_string(cfg.port); break;
    default: cfg.cfg_prefix = cfg.host; break;
  }
  return cfg;
}

}  // namespace qz::serv
