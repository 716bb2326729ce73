#pragma once
// Small text helpers of the setup tool: lossy UTF-8 decoding, Unicode
// white-space trimming and unsigned decimal reading with fixed reason texts.
// (Kept here until the shared versions in common/ land; then unify.)

#include <charconv>
#include <concepts>
#include <limits>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace qz::setup {

// Bytes to UTF-8 text; every invalid sequence becomes U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

bool is_valid_utf8(std::string_view bytes);

// Removes characters with the Unicode White_Space property from both ends.
// The input must be valid UTF-8.
std::string_view trim(std::string_view text);

// Reading reasons, the texts shown to the user.
inline constexpr std::string_view kEmptyNumber = "cannot parse integer from empty string";
inline constexpr std::string_view kInvalidDigit = "invalid digit found in string";
inline constexpr std::string_view kTooLarge = "number too large to fit in target type";

// Reads an unsigned decimal: one optional leading "+", then digits only.
// Failure: one of the three reason texts above (the first problem met when
// reading from the left wins).
template <std::unsigned_integral T>
Result<T> parse_unsigned(std::string_view text) {
  if (text.empty()) return qz::fail(std::string(kEmptyNumber));
  if (text.front() == '+') {
    text.remove_prefix(1);
    if (text.empty()) return qz::fail(std::string(kInvalidDigit));
  }
  T value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return qz::fail(std::string(kInvalidDigit));
    const T digit = static_cast<T>(c - '0');
    if (value > (std::numeric_limits<T>::max() - digit) / 10) return qz::fail(std::string(kTooLarge));
    value = static_cast<T>(value * 10 + digit);
  }
  return value;
}

}  // namespace qz::setup
