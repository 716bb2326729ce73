/*
 * Turns peer ids, entity keys and variant values into text, and reads peer ids back. The id text
 * comes from two 64-bit halves, the short form is cut from that full text, and parsing gathers the
 * hex digits into one 128-bit number for from_u128. Value equality is here too, as it compares
 * doubles by bit pattern.
 */
#include "gen/base.hpp"

#include <bit>

namespace qz::types {

namespace {

// Writes both halves most significant byte first. The dashes follow bytes 3, 5, 7 and 9, so they
// land at text positions 8, 13, 18 and 23, where parse() demands them.
std::string uuid_text(uint64_t hi, uint64_t lo) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  uint8_t bytes[16];
  for (int i = 0; i < 8; ++i) {
    bytes[i] = static_cast<uint8_t>(hi >> (56 - 8 * i));
    bytes[8 + i] = static_cast<uint8_t>(lo >> (56 - 8 * i));
  }
  for (int i = 0; i < 16; ++i) {
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0xF];
    if (i == 3 || i == 5 || i == 7 || i == 9) out += '-';
  }
  return out;
}

// Needs at least 30 characters, as substr throws past the end; a 36-character id keeps its first 2
// and last 6.
std::string shorten(const std::string& text) { return text.substr(0, 2) + ".." + text.substr(30); }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string PeerUuid::fmt() const { return uuid_text(hi, lo); }

std::string PeerUuid::short_text() const { return shorten(fmt()); }

std::string PeerUuid::short_text(unsigned __int128 id) { return from_u128(id).short_text(); }

std::optional<PeerUuid> PeerUuid::parse(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  unsigned __int128 v = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    int d = hex_value(text[i]);
    if (d < 0) return std::nullopt;
    // 36 characters less four dashes leave 32 digits of 4 bits, which fill the 128 bits exactly.
    v = (v << 4) | static_cast<unsigned>(d);
  }
  return from_u128(v);
}

std::vector<std::string> short_texts(std::span<const PeerUuid> ids) {
  std::vector<std::string> out;
  out.reserve(ids.size());
  for (const auto& id : ids) out.push_back(id.short_text());
  return out;
}

std::string EntityKey::fmt() const {
  return std::to_string(term) + "." + std::to_string(subterm) + "." + std::to_string(version);
}

std::string VarType::to_text() const {
  if (!value) return {};
  switch (value->index()) {
    case 0: return std::to_string(std::get<0>(*value));
    case 1: return std::to_string(std::get<1>(*value));
    case 2: {
      std::string out;
      wire::append_double(out, std::get<2>(*value));
      return out;
    }
    case 3: return std::get<3>(*value) ? "true" : "false";
    default: return std::get<4>(*value);
  }
}

bool operator==(const VarType& a, const VarType& b) {
  if (a.value.has_value() != b.value.has_value()) return false;
  if (!a.value) return true;
  if (a.value->index() != b.value->index()) return false;
  // Unlike ==, this makes a NaN equal to one with the same bits, and 0.0 different from -0.0.
  if (a.value->index() == 2)
    return std::bit_cast<uint64_t>(std::get<2>(*a.value)) == std::bit_cast<uint64_t>(std::get<2>(*b.value));
  return *a.value == *b.value;
}

}  // namespace qz::types
