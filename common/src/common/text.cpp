#include "common/text.hpp"

#include <array>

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

}  // namespace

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
