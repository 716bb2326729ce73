#pragma once
// Table settings as the configuration table stores them: the value of a
// row of module A is empty (default settings), "rnd" (generated settings)
// or the base64 text of an encoded ConfigValue.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "gen/cluster.hpp"

namespace qz::types {

// Standard-alphabet base64 with its padding. Errors: "Invalid symbol {byte},
// offset {i}.", "Invalid last symbol {byte}, offset {i}.", "Invalid padding"
// and "Invalid input length: {n}".
// (Local to this library until the shared text helpers offer one.)
std::expected<std::string, std::string> base64_decode(std::string_view text);

// The settings of configuration row `id`: CfgTabl::with_id(id) for an empty
// value or a ConfigValue without member; CfgTabl::random() for exactly
// "rnd"; otherwise the decoded table settings. The row id always becomes
// the `coid`. Fails with the base64 decoder's or the protobuf decoder's
// text. `name` is not used.
std::expected<CfgTabl, std::string> decode_config_value(uint32_t id, std::string_view name, std::string_view value);

}  // namespace qz::types
