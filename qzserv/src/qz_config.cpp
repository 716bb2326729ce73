/*
 * Turns configuration rows into values the server can use and supplies the catalogue texts that
 * describe settings and modules. Lookups build a key from module letter and name and return a
 * copy, so no result points into the map. Row decoding reports bad text as an error result, while
 * boolean parsing maps unknown text to false. The functions share no mutable state.
 */
#include "qz_config.hpp"

#include <array>

#include "common/base64.hpp"
#include "i18n.hpp"

namespace qz::serv {

std::string param_key(std::string_view module, std::string_view name) {
  std::string key(module);
  key += '.';
  key += name;
  return key;
}

std::optional<std::string> param_lookup(const ParamMap& params, std::string_view name, char module) {
  // The view covers the by-value parameter and is needed only during this call, since param_key
  // copies the letter; module 'S' with "port" searches for "S.port".
  auto it = params.find(param_key(std::string_view(&module, 1), name));
  if (it == params.end()) return std::nullopt;
  return it->second.value;
}

Result<types::CfgTabl> decode_config_value(std::uint32_t id, std::string_view, std::string_view value) {
  if (value.empty()) return types::CfgTabl::with_id(id);
  // Tested before base64, whose alphabet contains these three letters too.
  if (value == "rnd") {
    types::CfgTabl t = types::CfgTabl::random();
    t.coid = types::CfgId{id};
    return t;
  }
  auto bytes = base64_decode(value);
  if (!bytes) return std::unexpected(bytes.error());
  auto stored = types::ConfigValue::decode(*bytes);
  if (!stored) return fail(stored.error().text());
  if (!stored->table()) return types::CfgTabl::with_id(id);
  types::CfgTabl t = *stored->table();
  // Overrides any id encoded in the value, so the settings always carry the id of the row they
  // came from.
  t.coid = types::CfgId{id};
  return t;
}

bool parse_bool_value(std::string_view text) {
  std::string lower(text);
  // Changes A to Z only, independent of locale: 'Y' is 89 - 65 + 97 = 121, 'y'.
  for (auto& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower == "y" || lower == "1" || lower == "ok" || lower == "yes" || lower == "true";
}

namespace {

// Keep the size equal to the number of names: a larger size would leave empty names, each yielding
// a help row.
constexpr std::array<std::string_view, 31> kDescribedSettings = {
    "uuid",         "cluster",          "host",           "port",           "cfg_level",          "cfg_prefix",
    "cfg_table",    "def_cluster_commit", "cfg_db",       "peers",          "term",               "ip_v6",
    "min_cluster_size", "ping_tick_sleep_ms", "ping_err_cnt_off", "term_ttl_hour", "term_min_sec", "term_max_log",
    "tcp_timeout_ms", "cold_start_sec", "verbose",        "verbose_each",   "tx_data_cooldown_sec",
    "fs_rm_after_cache_days", "fs_dir", "log_level",      "fs_max_file_size", "fs_sync",          "def_sql_timeout_sec",
    "fs_cache_days", "leader_uuid",
};

}  // namespace

void config_help_map(std::vector<types::InfoRow>& rows) {
  for (auto name : kDescribedSettings)
    rows.push_back(types::InfoRow::create(name, lookup("smcfg-" + std::string(name)), U'H'));
}

std::string module_description(types::InfoRequestType module) {
  switch (module.value) {
    case types::InfoRequestType::Server: return lookup("cm-server");
    case types::InfoRequestType::Cluster: return lookup("cm-cluster-config");
    case types::InfoRequestType::Node: return lookup("cm-node-config");
    case types::InfoRequestType::Help: return lookup("cm-help");
    case types::InfoRequestType::QzRuntime: return lookup("cm-qz-runtime");
    case types::InfoRequestType::OverallInfo: return lookup("cm-cluster-rt-info");
    case types::InfoRequestType::DetailInfo: return lookup("cm-cluster-details");
    case types::InfoRequestType::NodeInfo: return lookup("cm-node-info");
    case types::InfoRequestType::Trigger: return lookup("cm-trigger");
    case types::InfoRequestType::Defaults: return lookup("cm-defaults");
    case types::InfoRequestType::Tables: return lookup("cm-tables");
  }
  // Reached by any value without a case above, so a new module without its own case gets this
  // text.
  return lookup("cm-functions");
}

}  // namespace qz::serv
