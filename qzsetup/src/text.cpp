/*
 * Decodes UTF-8 by hand for lossy conversion, a validity check and trimming. These three step
 * through their input with utf8_sequence, which gives either the length of a sequence or the
 * number of bytes to skip. Only trim goes on to the code point, to test it for white space. Its
 * result is a view into the caller's buffer, while decode_utf8_lossy builds a new string.
 */
#include "text.hpp"

#include <cstdint>
#include <optional>

namespace qz::setup {
namespace {

// Length of the valid sequence at `s[i]`, or nullopt with `bad` set to the
// length of its maximal valid prefix (at least 1).
std::optional<std::size_t> utf8_sequence(std::string_view s, std::size_t i, std::size_t& bad) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  bad = 1;
  if (b0 < 0x80) return 1;
  std::size_t len;
  // The narrowed bounds hold for the second byte only and shut out overlong forms, surrogates and
  // values above U+10FFFF. ED A0 80 (U+D800) fails because A0 is above 9F.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) len = 2;
  else if (b0 == 0xE0) len = 3, lo = 0xA0;
  else if (b0 >= 0xE1 && b0 <= 0xEC) len = 3;
  else if (b0 == 0xED) len = 3, hi = 0x9F;
  else if (b0 >= 0xEE && b0 <= 0xEF) len = 3;
  else if (b0 == 0xF0) len = 4, lo = 0x90;
  else if (b0 >= 0xF1 && b0 <= 0xF3) len = 4;
  else if (b0 == 0xF4) len = 4, hi = 0x8F;
  else return std::nullopt;
  for (std::size_t k = 1; k < len; ++k) {
    if (i + k >= s.size()) return std::nullopt;
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (b < lo || b > hi) return std::nullopt;
    lo = 0x80, hi = 0xBF;
    // For E2 82 41 this ends at 2: the caller writes one U+FFFD for both bytes and then keeps the
    // "A".
    bad = k + 1;
  }
  return len;
}

// Does no checks of its own: len must come from a successful utf8_sequence at the same index.
std::uint32_t code_point(std::string_view s, std::size_t i, std::size_t len) {
  const auto b = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[i + k])); };
  switch (len) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

bool is_white_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t bad = 1;
    if (auto len = utf8_sequence(bytes, i, bad)) {
      out.append(bytes.substr(i, *len));
      i += *len;
    } else {
      out += "\xEF\xBF\xBD";
      i += bad;
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t bad = 1;
    auto len = utf8_sequence(bytes, i, bad);
    if (!len) return false;
    i += *len;
  }
  return true;
}

std::string_view trim(std::string_view text) {
  // From the front, one character at a time.
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t bad = 1;
    auto len = utf8_sequence(text, start, bad);
    if (!len || !is_white_space(code_point(text, start, *len))) break;
    start += *len;
  }
  // From the back: find the start of the last character.
  std::size_t end = text.size();
  while (end > start) {
    std::size_t begin = end - 1;
    while (begin > start && (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80) --begin;
    std::size_t bad = 1;
    auto len = utf8_sequence(text, begin, bad);
    // The length must reach end exactly; in "a" followed by a stray 80 the walk back lands on "a",
    // whose length 1 falls short of 2.
    if (!len || begin + *len != end || !is_white_space(code_point(text, begin, *len))) break;
    end = begin;
  }
  return text.substr(start, end - start);
}

}  // namespace qz::setup
