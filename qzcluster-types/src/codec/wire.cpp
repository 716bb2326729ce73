/*
 * Implements the out-of-line side of Protobuf decoding, plus UTF-8 validation and the text forms
 * of strings and doubles. The inline reads of Reader come here when a varint is longer than one
 * byte, when a field must be skipped or when a check fails. Failures end in one of the fail
 * methods, which store a description in the shared error and return false, so a caller can return
 * the result directly and unwind.
 */
#include "codec/wire.hpp"

#include <charconv>
#include <cmath>

#include "codec/schema.hpp"

namespace qz::types {

std::string_view wire_type_name(WireType wt) {
  switch (wt) {
    case WireType::Varint: return "Varint";
    case WireType::SixtyFourBit: return "SixtyFourBit";
    case WireType::LengthDelimited: return "LengthDelimited";
    case WireType::StartGroup: return "StartGroup";
    case WireType::EndGroup: return "EndGroup";
    case WireType::ThirtyTwoBit: return "ThirtyTwoBit";
  }
  return "?";
}

// Pairs print in stored order, innermost first: PeerUuid.hi inside BaseApi.peer gives
// "PeerUuid.hi: BaseApi.peer: " before the description.
std::string WireDecodeError::text() const {
  std::string out = "failed to decode Protobuf message: ";
  for (const auto& [message, field] : context) {
    out += message;
    out += '.';
    out += field;
    out += ": ";
  }
  out += description;
  return out;
}

namespace wire {

bool is_utf8(const uint8_t* s, size_t len) {
  size_t i = 0;
  while (i < len) {
    // Fast path over ASCII, eight bytes at a time.
    while (i + 8 <= len) {
      uint64_t chunk;
      std::memcpy(&chunk, s + i, 8);
      // A set high bit in one of the eight bytes marks non-ASCII, so the byte-wise code below
      // takes over.
      if (chunk & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= len) break;
    uint8_t c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t n;
    uint32_t cp;
    // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII.
    if (c >= 0xC2 && c <= 0xDF) {
      n = 1;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // Cannot wrap, since i < len here; it keeps the loop below inside the input.
    if (len - i - 1 < n) return false;
    for (size_t k = 1; k <= n; ++k) {
      uint8_t cc = s[i + k];
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // The lead byte alone does not exclude these: E0 80 80 has a valid shape but yields 0.
    if (n == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) return false;
    if (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) return false;
    i += n + 1;
  }
  return true;
}

bool Reader::fail(const char* description) {
  err->description = description;
  return false;
}

bool Reader::fail_key_value(uint64_t key) {
  err->description = "invalid key value: " + std::to_string(key);
  return false;
}

bool Reader::fail_wire_type_value(uint32_t value) {
  err->description = "invalid wire type value: " + std::to_string(value);
  return false;
}

bool Reader::fail_wire_type(WireType expected, WireType actual) {
  err->description = std::string("invalid wire type: ") + std::string(wire_type_name(actual)) + " (expected " +
                     std::string(wire_type_name(expected)) + ")";
  return false;
}

// Seven bits per byte, lowest group first: AC 02 gives 0x2C + (2 << 7) = 300. On failure neither p
// nor out changes.
bool Reader::read_varint_slow(uint64_t& out) {
  uint64_t v = 0;
  const uint8_t* q = p;
  for (int i = 0; i < 10; ++i) {
    if (q == end) return fail("invalid varint");
    uint8_t b = *q++;
    // The tenth byte lands at bit 63, so only its lowest bit fits; this also refuses a
    // continuation bit.
    if (i == 9 && b > 1) return fail("invalid varint");
    v |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
    if (b < 0x80) {
      out = v;
      p = q;
      return true;
    }
  }
  return fail("invalid varint");
}

bool Reader::skip_field(WireType wt, uint32_t tag, int depth) {
  // Nested fields cost a level too: with depth 1 an empty group passes, but one holding a field
  // fails.
  if (depth == 0) return fail("recursion limit reached");
  uint64_t len = 0;
  switch (wt) {
    case WireType::Varint: {
      uint64_t ignored;
      if (!read_varint(ignored)) return false;
      break;
    }
    case WireType::ThirtyTwoBit: len = 4; break;
    case WireType::SixtyFourBit: len = 8; break;
    case WireType::LengthDelimited:
      if (!read_varint(len)) return false;
      break;
    case WireType::StartGroup:
      for (;;) {
        uint32_t inner_tag = 0;
        WireType inner_wt = WireType::Varint;
        if (!read_key(inner_tag, inner_wt)) return false;
        if (inner_wt == WireType::EndGroup) {
          if (inner_tag != tag) return fail("unexpected end group tag");
          break;
        }
        if (!skip_field(inner_wt, inner_tag, depth - 1)) return false;
      }
      break;
    case WireType::EndGroup: return fail("unexpected end group tag");
  }
  // For varints and groups len is still 0, as their reads already moved p. Comparing before adding
  // keeps p within end.
  if (len > remaining()) return fail("buffer underflow");
  p += len;
  return true;
}

void append_quoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  // Unsigned, so bytes from 0x80 up are not taken for control characters and UTF-8 sequences pass
  // through unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\u{";
          if (c >= 0x10) out += kHex[c >> 4];
          out += kHex[c & 0xF];
          out += '}';
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

void append_double(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
    return;
  }
  // Fixed notation without a precision gives the shortest digits that read
  // back as the same double, never an exponent; the largest double needs
  // 309 integer digits and the smallest subnormal 1074 fraction digits.
  char buf[1100];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out.append(buf, res.ptr);
}

}  // namespace wire
}  // namespace qz::types
