#pragma once
// Base64 with the standard alphabet (A-Z a-z 0-9 + /) and "=" padding.
//
// Decoding is strict and accepts exactly what base64_encode produces:
//   - the length must be a multiple of 4: "Invalid input length."
//   - only alphabet characters, and "=" only as the last one or two
//     characters of the text: "Invalid byte <value>, offset <index>."
//     (the byte's value in decimal, the offset counted from 0)
//   - the bits of the last character that carry no data must be zero:
//     "Invalid last symbol <value>, offset <index>."
//   - a final group must not be all padding, nor padding followed by data
//     ("QQ=A", "===="): "Invalid padding"
// No blanks or line breaks are skipped.

#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace qz {

std::string base64_encode(std::string_view bytes);

// The decoded bytes (held in a std::string), or one of the error texts above.
Result<std::string> base64_decode(std::string_view text);

}  // namespace qz
