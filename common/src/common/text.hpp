#pragma once
// Small text helpers: decimal integer parsing, UTF-8 checks and Unicode
// white-space trimming.

#include <concepts>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/error.hpp"

namespace qz {

// Reasons given by parse_integer, exactly as shown to users.
inline constexpr std::string_view kIntEmpty = "cannot parse integer from empty string";
inline constexpr std::string_view kIntInvalidDigit = "invalid digit found in string";
inline constexpr std::string_view kIntTooLarge = "number too large to fit in target type";
inline constexpr std::string_view kIntTooSmall = "number too small to fit in target type";

// Reads a decimal integer of type T (any integer type but bool).
//
// Accepted: an optional "+" (or, for signed T, "-") followed by at least one
// ASCII digit, and nothing else: no blanks, no other sign, no separators.
// Leading zeros are fine. The text is read left to right and the first
// problem found decides the reason:
//   ""                       -> kIntEmpty
//   a character that is not a digit (a lone sign, "-" for unsigned T, a blank)
//                            -> kIntInvalidDigit
//   the value so far leaves T's range upwards -> kIntTooLarge,
//                             downwards       -> kIntTooSmall
template <std::integral T>
  requires(!std::same_as<T, bool>)
Result<T> parse_integer(std::string_view text) {
  if (text.empty()) return fail(std::string(kIntEmpty));
  bool negative = false;
  std::size_t i = 0;
  if (text[0] == '+') {
    i = 1;
  } else if (text[0] == '-' && std::is_signed_v<T>) {
    negative = true;
    i = 1;
  }
  if (i == text.size()) return fail(std::string(kIntInvalidDigit));
  T value = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return fail(std::string(kIntInvalidDigit));
    const T digit = static_cast<T>(c - '0');
    if (negative) {
      // Accumulate downwards so that the minimum of T is reachable.
      if (value < (std::numeric_limits<T>::min() + digit) / 10) return fail(std::string(kIntTooSmall));
      value = static_cast<T>(value * 10 - digit);
    } else {
      if (value > (std::numeric_limits<T>::max() - digit) / 10) return fail(std::string(kIntTooLarge));
      value = static_cast<T>(value * 10 + digit);
    }
  }
  return value;
}

// Bytes to UTF-8 text; every invalid sequence becomes U+FFFD (one per
// maximal invalid prefix, as the Unicode recommendation counts them).
std::string decode_utf8_lossy(std::string_view bytes);

// True for well-formed UTF-8: no overlong forms, surrogates or code points
// above U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

// The text without leading and trailing Unicode white space (the White_Space
// property: U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000), for UTF-8 text. Bytes that do not
// encode one of these characters (including invalid UTF-8) are kept.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

}  // namespace qz
