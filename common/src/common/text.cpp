#include "common/text.hpp"

#include <array>
#include <optional>

namespace qz {

namespace {

// UTF-8 encodings of the White_Space characters above U+007F.
constexpr std::array<std::string_view, 19> kWideSpaces{
    "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
    "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200A",
    "\u2028", "\u2029", "\u202F", "\u205F", "\u3000",
};

bool ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Length in bytes of the white-space character that `text` starts with, or 0.
std::size_t leading_space(std::string_view text) {
  if (text.empty()) return 0;
  if (ascii_space(text.front())) return 1;
  for (auto s : kWideSpaces) {
    if (text.starts_with(s)) return s.size();
  }
  return 0;
}

// Length in bytes of the white-space character that `text` ends with, or 0.
std::size_t trailing_space(std::string_view text) {
  if (text.empty()) return 0;
  if (ascii_space(text.back())) return 1;
  for (auto s : kWideSpaces) {
    if (text.ends_with(s)) return s.size();
  }
  return 0;
}

// Length of the valid sequence at `s[i]`, or nullopt with `bad` set to the
// length of its maximal valid prefix (at least 1).
std::optional<std::size_t> utf8_sequence(std::string_view s, std::size_t i, std::size_t& bad) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  bad = 1;
  if (b0 < 0x80) return 1;
  std::size_t len;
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
    bad = k + 1;
  }
  return len;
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


std::string_view trim_start(std::string_view text) {
  while (std::size_t n = leading_space(text)) text.remove_prefix(n);
  return text;
}

std::string_view trim_end(std::string_view text) {
  while (std::size_t n = trailing_space(text)) text.remove_suffix(n);
  return text;
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

}  // namespace qz
