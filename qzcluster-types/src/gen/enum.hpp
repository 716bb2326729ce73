#pragma once
// Protocol enumerations travel as int32 and messages keep the number that
// arrived, also one that names no value. Each enumeration is a small class
// around its unscoped value list, so that `SubtermState::New`,
// `SubtermState::from_i32(n)` and `state.fmt()` read as the protocol names
// them; it converts implicitly to its value for switches and comparisons.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace qz::types::detail {

// The enumeration E for 0 <= n < E::kNames.size(), none otherwise.
template <class E>
constexpr std::optional<E> enum_from_i32(int32_t n) {
  if (n < 0 || n >= static_cast<int32_t>(E::kNames.size())) return std::nullopt;
  return E(static_cast<typename E::Value>(n));
}

}  // namespace qz::types::detail
