#pragma once
// Configuration rows as the server reads them: the parameter map, the reading
// of row values, and the descriptions of modules and settings.
//
// Every row of the configuration table has a one-letter module: S server
// (from PostgreSQL's settings), C cluster settings, N pre-configured nodes,
// A table settings (the value is empty, "rnd", or the base64 text of an
// encoded ConfigValue), R rows the load adds itself. The same letters (plus
// H, O, E, I, T, D) name the information modules of the local service.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "gen/cluster.hpp"
#include "gen/db.hpp"

namespace qz::serv {

// One configuration row. `cfg` is present only for decoded rows of module A.
struct ConfigParam {
  std::string name;
  std::string value;
  std::string module;  // one character
  std::optional<types::CfgTabl> cfg;

  friend bool operator==(const ConfigParam&, const ConfigParam&) = default;
};

// Key "<module letter>.<name>" (e.g. "S.port") to its row, in byte order of
// the keys. A later row with the same key replaces the earlier one.
using ParamMap = std::map<std::string, ConfigParam>;

// "<module>.<name>"
std::string param_key(std::string_view module, std::string_view name);

// A copy of the value of "<module>.<name>", or nothing.
std::optional<std::string> param_lookup(const ParamMap& params, std::string_view name, char module);

// The table settings stored in configuration row `id`:
//   ""    -> CfgTabl::with_id(id) (no commit rule: the server default applies)
//   "rnd" -> CfgTabl::random() (exactly these three lower-case letters)
//   else  -> base64 (qz::base64_decode's texts) of a ConfigValue (the protobuf
//            decoder's texts); a ConfigValue without member gives with_id(id).
// The row id always becomes the `coid`. `name` is not used.
Result<types::CfgTabl> decode_config_value(std::uint32_t id, std::string_view name, std::string_view value);

// True for "y", "1", "ok", "yes" and "true" after ASCII lower-casing (no
// trimming); false for everything else.
bool parse_bool_value(std::string_view text);

// Appends one row per replication setting: name, its catalogue description
// ("smcfg-<name>"), module "H". 31 rows, in a fixed order.
void config_help_map(std::vector<types::InfoRow>& rows);

// The catalogue description of a module: one of S C N H R O E I T D A.
std::string module_description(types::InfoRequestType module);

}  // namespace qz::serv
