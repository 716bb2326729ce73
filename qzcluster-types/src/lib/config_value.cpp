/*
 * Turns the stored text of a configuration row into table settings. Base64 text is decoded to
 * bytes, the bytes to a ConfigValue, and the row id then replaces whatever coid the result held. A
 * failure at either decoding step ends the work with that step's text.
 */
#include "lib/config_value.hpp"

namespace qz::types {

namespace {

int symbol_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::string invalid_symbol(const char* what, unsigned char c, size_t offset) {
  return std::string(what) + std::to_string(c) + ", offset " + std::to_string(offset) + ".";
}

}  // namespace

std::expected<std::string, std::string> base64_decode(std::string_view text) {
  const size_t n = text.size();
  // Length is judged before any symbol, so 5 characters fail here even if one of them is invalid.
  if (n % 4 == 1) return std::unexpected("Invalid input length: " + std::to_string(n));
  if (n % 4 != 0) return std::unexpected(std::string("Invalid padding"));
  size_t pad = 0;
  if (n >= 1 && text[n - 1] == '=') ++pad;
  // At most two "=" are taken as padding; an earlier one reaches symbol_value and fails as symbol
  // 61.
  if (n >= 2 && text[n - 2] == '=') ++pad;
  std::string out;
  out.reserve(n / 4 * 3);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < n - pad; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    int v = symbol_value(c);
    if (v < 0) return std::unexpected(invalid_symbol("Invalid symbol ", c, i));
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // Bits left over after the last whole byte must be zero.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    size_t last = n - pad - 1;
    return std::unexpected(invalid_symbol("Invalid last symbol ", static_cast<unsigned char>(text[last]), last));
  }
  return out;
}

std::expected<CfgTabl, std::string> decode_config_value(uint32_t id, std::string_view, std::string_view value) {
  if (value.empty()) return CfgTabl::with_id(id);
  // Cannot clash with encoded settings, as three characters are never valid padded base64.
  if (value == "rnd") {
    CfgTabl t = CfgTabl::random();
    t.coid = CfgId{id};
    return t;
  }
  auto bytes = base64_decode(value);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto stored = ConfigValue::decode(*bytes);
  if (!stored) return std::unexpected(stored.error().text());
  if (!stored->table()) return CfgTabl::with_id(id);
  CfgTabl t = *stored->table();
  t.coid = CfgId{id};
  return t;
}

}  // namespace qz::types
