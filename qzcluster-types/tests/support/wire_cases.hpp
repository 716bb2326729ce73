#pragma once
// Table helpers for the codec tests: hex text <-> bytes, and case records
// that capture what the codec did with one message, so that one table of
// mixed message types can be checked by one loop.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "gen/messages.hpp"

namespace qz::types::testing {

// "08 01 ff" -> the three bytes; blanks are ignored.
std::string unhex(std::string_view hex);
// The bytes as lower-case hex pairs separated by blanks.
std::string hex(std::string_view bytes);

// An encoding: what our codec wrote for a message, what it should be, and
// whether the bytes decode back to an equal message of the same length.
struct EncodeCase {
  std::string name;
  std::string expected_hex;
  std::string actual_hex;
  size_t encoded_len = 0;
  size_t written = 0;
  bool round_trips = false;
};

template <class M>
EncodeCase encode_case(std::string name, const M& m, std::string_view expected_hex) {
  std::string bytes = encode_to_string(m);
  auto back = decode_message<M>(bytes);
  return EncodeCase{std::move(name), hex(unhex(expected_hex)), hex(bytes), encoded_len(m), bytes.size(),
                    back.has_value() && *back == m};
}

void check(const EncodeCase& c);

// A decoding: the input bytes, the expected message (as its debug text and
// equality) and, re-encoded, the bytes that should come out again.
struct DecodeCase {
  std::string name;
  bool decoded = false;
  std::string error_text;
  bool equal = false;
  std::string expected_debug;
  std::string actual_debug;
  std::string expected_reencoded_hex;
  std::string actual_reencoded_hex;
};

// `reencoded_hex` is what encoding the decoded message must give ("" for
// an empty encoding).
template <class M>
DecodeCase decode_case(std::string name, std::string_view input_hex, const M& expected,
                       std::string_view reencoded_hex) {
  DecodeCase c;
  c.name = std::move(name);
  auto got = decode_message<M>(unhex(input_hex));
  c.expected_debug = debug_text(expected);
  c.expected_reencoded_hex = hex(unhex(reencoded_hex));
  if (!got) {
    c.error_text = got.error().text();
    return c;
  }
  c.decoded = true;
  c.equal = *got == expected;
  c.actual_debug = debug_text(*got);
  c.actual_reencoded_hex = hex(encode_to_string(*got));
  return c;
}

void check(const DecodeCase& c);

// A decoding that must fail with exactly `text`.
struct FailCase {
  std::string name;
  std::string expected_text;
  std::string actual_text;  // "<decoded>" when it did not fail
};

template <class M>
FailCase fail_case(std::string name, std::string_view input_hex, std::string expected_text) {
  auto got = decode_message<M>(unhex(input_hex));
  return FailCase{std::move(name), std::move(expected_text), got ? std::string("<decoded>") : got.error().text()};
}

template <class M>
FailCase fail_case_bytes(std::string name, std::string input, std::string expected_text) {
  auto got = decode_message<M>(input);
  return FailCase{std::move(name), std::move(expected_text), got ? std::string("<decoded>") : got.error().text()};
}

void check(const FailCase& c);

// A text form: what a helper printed and what it should print.
struct TextCase {
  std::string name;
  std::string actual;
  std::string expected;
};

void check(const TextCase& c);

template <class Case>
void check_all(const std::vector<Case>& cases) {
  for (const auto& c : cases) check(c);
}

}  // namespace qz::types::testing
