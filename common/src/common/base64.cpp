/*
 * Converts bytes to padded Base64 text and back, three bytes to four characters at a time. Both
 * directions pack a group into the low 24 bits of an integer and cut it up by shifts. Encoding
 * reads the alphabet directly, while decoding uses a reverse table built from it at compile time,
 * so the two cannot disagree. Decoding stops at the first fault and returns an error instead of
 * the partial output; empty input gives empty output both ways.
 */
#include "common/base64.hpp"

#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace qz {

namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Lies outside the symbol values 0..63, so it cannot be mistaken for one; 0 would not do, since it
// is the value of 'A'.
constexpr std::uint8_t kInvalid = 0xFF;

constexpr std::array<std::uint8_t, 256> make_decode_table() {
  std::array<std::uint8_t, 256> table{};
  for (auto& v : table) v = kInvalid;
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return table;
}

constexpr std::array<std::uint8_t, 256> kDecode = make_decode_table();

std::unexpected<Error> invalid_byte(std::string_view text, std::size_t offset) {
  return fail(fmt::format("Invalid byte {}, offset {}.", static_cast<unsigned char>(text[offset]), offset));
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Going through unsigned char keeps bytes of 0x80 and above from sign-extending into the other
  // bytes of the group.
  auto byte = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t group = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += kAlphabet[group >> 18 & 63];
    out += kAlphabet[group >> 12 & 63];
    out += kAlphabet[group >> 6 & 63];
    out += kAlphabet[group & 63];
  }
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    std::uint32_t group = byte(i) << 16;
    out += kAlphabet[group >> 18 & 63];
    out += kAlphabet[group >> 12 & 63];
    out += "==";
  } else if (rest == 2) {
    std::uint32_t group = byte(i) << 16 | byte(i + 1) << 8;
    out += kAlphabet[group >> 18 & 63];
    out += kAlphabet[group >> 12 & 63];
    out += kAlphabet[group >> 6 & 63];
    out += '=';
  }
  return out;
}

Result<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return fail("Invalid input length.");
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t g = 0; g < text.size(); g += 4) {
    const bool last_group = g + 4 == text.size();
    // Data characters of this group: 4, or 2..3 before the padding of the
    // last group.
    std::size_t data = 4;
    if (last_group) {
      while (data > 0 && text[g + data - 1] == '=') --data;
      if (data < 2) return fail("Invalid padding");
    }
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      // Padding positions keep 0 but are still shifted in, so the data bits sit in the same place
      // for every group length.
      std::uint8_t v = 0;
      if (k < data) {
        v = kDecode[static_cast<unsigned char>(text[g + k])];
        if (v == kInvalid) {
          // "=" amid the data of the last group is a misplaced pad.
          if (last_group && text[g + k] == '=') return fail("Invalid padding");
          return invalid_byte(text, g + k);
        }
      }
      group = group << 6 | v;
    }
    out += static_cast<char>(group >> 16 & 0xFF);
    if (data >= 3) out += static_cast<char>(group >> 8 & 0xFF);
    if (data == 4) out += static_cast<char>(group & 0xFF);
    // The last data character of a padded group carries bits beyond the
    // decoded bytes; they must be zero.
    const std::uint32_t unused_mask = data == 2 ? 0xFFFF : data == 3 ? 0xFF : 0;
    // "QQ==" gives 0x410000 and decodes to "A"; "QR==" gives 0x411000, whose low 16 bits are not
    // zero, so it fails at offset 1.
    if (group & unused_mask) {
      std::size_t offset = g + data - 1;
      return fail(fmt::format("Invalid last symbol {}, offset {}.", static_cast<unsigned char>(text[offset]), offset));
    }
  }
  return out;
}

}  // namespace qz
