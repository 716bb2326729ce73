/*
 * Converts UUIDs between 16 big-endian bytes, two 64-bit halves and text, and makes random ones.
 * parse_uuid picks a form by length, strips any wrapper and passes the rest down: read_hyphenated
 * checks the hyphens and gathers the digits, and read_simple turns 32 digits into bytes. Failure
 * travels back up as false and becomes std::nullopt.
 */
#include "common/uuid.hpp"

#include <sys/random.h>

#include <cerrno>
#include <system_error>

namespace qz {

namespace {

// Gives -1 for a character that is not a hex digit, so callers must test the sign before they
// shift the value.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads 32 hex digits into `out`; `text` holds exactly the digits.
bool read_simple(std::string_view text, Uuid& out) {
  if (text.size() != 32) return false;
  for (std::size_t i = 0; i < 16; ++i) {
    int high = hex_value(text[2 * i]);
    int low = hex_value(text[2 * i + 1]);
    // Bytes before the bad digit are already written to `out` by now; parse_uuid drops that
    // half-filled value.
    if (high < 0 || low < 0) return false;
    // "67" gives 6 << 4 | 7 = 0x67.
    out.bytes[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return true;
}

// The 8-4-4-4-12 form.
bool read_hyphenated(std::string_view text, Uuid& out) {
  if (text.size() != 36) return false;
  std::string digits;
  digits.reserve(32);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    // Fails both for a hyphen out of place and for another character where a hyphen belongs, so
    // exactly 36 - 4 = 32 characters reach read_simple.
    if (hyphen_place != (text[i] == '-')) return false;
    if (!hyphen_place) digits += text[i];
  }
  return read_simple(digits, out);
}

}  // namespace

Uuid Uuid::from_halves(std::uint64_t hi, std::uint64_t lo) {
  Uuid u;
  for (int i = 0; i < 8; ++i) {
    // The shift runs from 56 for i = 0 down to 0 for i = 7, and the cast keeps the low 8 bits.
    u.bytes[i] = static_cast<std::uint8_t>(hi >> (56 - 8 * i));
    u.bytes[8 + i] = static_cast<std::uint8_t>(lo >> (56 - 8 * i));
  }
  return u;
}

std::uint64_t Uuid::hi() const {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | bytes[i];
  return v;
}

std::uint64_t Uuid::lo() const {
  std::uint64_t v = 0;
  for (int i = 8; i < 16; ++i) v = v << 8 | bytes[i];
  return v;
}

Uuid Uuid::random_v4() {
  Uuid u;
  std::size_t filled = 0;
  while (filled < u.bytes.size()) {
    // getrandom may return fewer bytes than asked for, so each round asks for the rest, from
    // `filled` on.
    ssize_t n = ::getrandom(u.bytes.data() + filled, u.bytes.size() - filled, 0);
    if (n < 0) {
      // A signal interrupted the call before it gave any bytes; the same request is simply
      // repeated.
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    filled += static_cast<std::size_t>(n);
  }
  u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0F) | 0x40);  // version 4
  // Keeps the low six bits, so 0xFF becomes 0xBF and the first digit of the fourth group is 8, 9,
  // a or b.
  u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return u;
}

std::string Uuid::to_string() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    // Byte 4 starts at digit 8, so these indexes give the hyphens at text positions 8, 13, 18 and
    // 23.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0x0F];
  }
  return out;
}

std::optional<Uuid> parse_uuid(std::string_view text) {
  Uuid u;
  constexpr std::string_view kUrn = "urn:uuid:";
  bool ok = false;
  // The lengths 32, 36, 38 and 9 + 36 = 45 all differ, so at most one form is tried.
  if (text.size() == 32) {
    ok = read_simple(text, u);
  } else if (text.size() == 36) {
    ok = read_hyphenated(text, u);
  } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    ok = read_hyphenated(text.substr(1, 36), u);
  } else if (text.size() == kUrn.size() + 36 && text.starts_with(kUrn)) {
    ok = read_hyphenated(text.substr(kUrn.size()), u);
  }
  if (!ok) return std::nullopt;
  return u;
}

}  // namespace qz
