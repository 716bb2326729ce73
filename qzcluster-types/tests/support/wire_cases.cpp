/*
 * Converts between hex text and bytes for the codec tables, and turns filled case records into
 * gtest expectations. The checks run no codec themselves: they only compare what the records
 * captured earlier.
 */
#include "support/wire_cases.hpp"

namespace qz::types::testing {

std::string unhex(std::string_view hex) {
  std::string out;
  // Holds the first digit of a pair, or -1 between pairs. Skipped characters leave it alone, so "0
  // 8" still gives the one byte 8.
  int hi = -1;
  for (char c : hex) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;
    if (hi < 0) {
      hi = v;
    } else {
      out += static_cast<char>(hi * 16 + v);
      hi = -1;
    }
  }
  EXPECT_EQ(hi, -1) << "odd number of hex digits in: " << hex;
  return out;
}

std::string hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    if (!out.empty()) out += ' ';
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

void check(const EncodeCase& c) {
  SCOPED_TRACE(c.name);
  EXPECT_EQ(c.actual_hex, c.expected_hex);
  EXPECT_EQ(c.encoded_len, c.written) << "encoded_len disagrees with the bytes written";
  EXPECT_TRUE(c.round_trips) << "the bytes do not decode back to the same message";
}

void check(const DecodeCase& c) {
  SCOPED_TRACE(c.name);
  // Leaves the function when decoding failed, since the fields compared below were then never
  // filled in.
  ASSERT_TRUE(c.decoded) << c.error_text;
  EXPECT_TRUE(c.equal) << "expected " << c.expected_debug << "\n     got " << c.actual_debug;
  EXPECT_EQ(c.actual_reencoded_hex, c.expected_reencoded_hex);
}

void check(const FailCase& c) {
  SCOPED_TRACE(c.name);
  EXPECT_EQ(c.actual_text, c.expected_text);
}

void check(const TextCase& c) {
  SCOPED_TRACE(c.name);
  EXPECT_EQ(c.actual, c.expected);
}

}  // namespace qz::types::testing
