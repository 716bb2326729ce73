/*
 * Checks names, paths and UUIDs against fixed character sets, and rewrites text for systemd,
 * percent-encoded and shell contexts. The checks only answer yes or no and never alter their
 * input; the rewriting functions accept any text and return a new string. Letters and digits are
 * tested by ASCII range, so the locale has no influence.
 */
#include "safe_text.hpp"

#include <cstdio>

namespace qz::setup {
namespace {

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool hex_digit(char c) { return ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

template <class Pred>
bool name_of(std::string_view text, Pred more) {
  if (text.empty() || text.size() > 63) return false;
  if (!ascii_letter(text[0]) && text[0] != '_') return false;
  for (char c : text.substr(1))
    if (!ascii_letter(c) && !ascii_digit(c) && c != '_' && !more(c)) return false;
  return true;
}

}  // namespace

bool is_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place ? text[i] != '-' : !hex_digit(text[i])) return false;
  }
  return true;
}

bool is_plain_identifier(std::string_view text) {
  // "a$b" passes, but "$a" does not.
  return name_of(text, [](char c) { return c == '$'; });
}

bool is_plain_user_name(std::string_view text) {
  return name_of(text, [](char) { return false; });
}

bool is_plain_database_name(std::string_view text) {
  if (text.empty() || text.size() > 63) return false;
  for (char c : text)
    if (!ascii_letter(c) && !ascii_digit(c) && c != '_' && c != '-' && c != '.') return false;
  return true;
}

bool is_safe_path(std::string_view text) {
  // Unsigned bytes keep UTF-8 bytes from 0x80 up from comparing as negative and being refused as
  // control characters. Blanks and empty text pass.
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7F || c == '\'' || c == '"' || c == '`' || c == '\\') return false;
  return true;
}

bool is_plain_file_name(std::string_view text) {
  if (text.empty() || text.size() > 255 || text == "." || text == "..") return false;
  for (char c : text)
    if (!ascii_letter(c) && !ascii_digit(c) && c != '.' && c != '_' && c != '-' && c != '+') return false;
  return true;
}

std::string systemd_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    // Doubling makes systemd read the character literally: "5%$A" becomes "5%%$$A".
    if (c == '%' || c == '$') out += c;
    out += c;
  }
  return out;
}

std::string percent_encode(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (ascii_letter(static_cast<char>(c)) || ascii_digit(static_cast<char>(c)) || c == '-' || c == '.' ||
        c == '_' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      char buf[4];
      // Each other byte takes three characters plus the terminator, filling `buf` exactly; "a b"
      // becomes "a%20b".
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

std::string shell_quote(std::string_view text) {
  // Empty text counts as not plain, so it becomes a pair of quotes and remains an argument.
  bool plain = !text.empty();
  for (char c : text)
    plain = plain && (ascii_letter(c) || ascii_digit(c) || std::string_view("_@%+=:,./-").find(c) != std::string_view::npos);
  if (plain) return std::string(text);
  std::string out = "'";
  for (char c : text) {
    // Single quotes allow no escape inside, so this closes them, adds an escaped quote and
    // reopens: "it's" becomes 'it'\''s'.
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

}  // namespace qz::setup
