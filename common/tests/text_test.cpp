/*
 * Checks the text helpers against tables of inputs: integer parsing with its exact refusal
 * reasons, trimming of Unicode white space, and UTF-8 validation with lossy decoding. The tables
 * concentrate on limits, signs and broken byte sequences.
 */
#include "common/text.hpp"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

namespace {

// The expected outcome of one parse: a value or a reason.
template <class T>
struct IntCase {
  std::string text;
  // Empty means that the parse must fail for the given reason; a case that expects 0 holds a value
  // and is not empty.
  std::optional<T> value;
  std::string_view reason = {};
};

template <class T>
void check(const std::vector<IntCase<T>>& cases) {
  for (const auto& c : cases) {
    auto r = qz::parse_integer<T>(c.text);
    if (c.value) {
      // A failed ASSERT leaves only this function, so the remaining cases of the table are skipped
      // but the calling test goes on to its next table.
      ASSERT_TRUE(r) << '"' << c.text << "\": " << r.error().text;
      EXPECT_EQ(*r, *c.value) << '"' << c.text << '"';
    } else {
      ASSERT_FALSE(r) << '"' << c.text << '"';
      EXPECT_EQ(r.error().text, c.reason) << '"' << c.text << '"';
    }
  }
}

// A plus sign is allowed, a minus sign is not, even before 0. Digits are judged from the left:
// "2560x" exceeds 255 at 25 * 10 + 6 = 256, before the x is seen, whereas "25x0" meets the x while
// the value is still 25.
TEST(ParseInteger, Unsigned) {
  check<std::uint8_t>({
      {"0", 0},
      {"255", 255},
      {"+5", 5},
      {"007", 7},
      {"256", {}, qz::kIntTooLarge},
      {"99999999999999999999", {}, qz::kIntTooLarge},
      {"", {}, qz::kIntEmpty},
      {"+", {}, qz::kIntInvalidDigit},
      {"-", {}, qz::kIntInvalidDigit},
      {"-1", {}, qz::kIntInvalidDigit},
      {"-0", {}, qz::kIntInvalidDigit},
      {"++1", {}, qz::kIntInvalidDigit},
      {" 1", {}, qz::kIntInvalidDigit},
      {"1 ", {}, qz::kIntInvalidDigit},
      {"100ms", {}, qz::kIntInvalidDigit},
      {"0x10", {}, qz::kIntInvalidDigit},
      {"1_000", {}, qz::kIntInvalidDigit},
      {"\xd9\xa3", {}, qz::kIntInvalidDigit},  // a non-ASCII digit
      {"2560x", {}, qz::kIntTooLarge},          // read left to right: the overflow comes first
      {"25x0", {}, qz::kIntInvalidDigit},
  });
  check<std::uint32_t>({{"4294967295", 4294967295u}, {"4294967296", {}, qz::kIntTooLarge}});
  check<std::uint64_t>({{"18446744073709551615", UINT64_MAX}, {"18446744073709551616", {}, qz::kIntTooLarge}});
}

// Overflow has a separate reason for each direction. The lowest value has no positive counterpart
// in its type: 128 does not fit int8_t though -128 does, so reading the digits as a positive
// number and negating afterwards would refuse a valid input.
TEST(ParseInteger, Signed) {
  check<std::int8_t>({
      {"127", 127},
      {"-128", -128},
      {"+127", 127},
      {"-0", 0},
      {"128", {}, qz::kIntTooLarge},
      {"-129", {}, qz::kIntTooSmall},
      {"-", {}, qz::kIntInvalidDigit},
      {"+-1", {}, qz::kIntInvalidDigit},
      {"--1", {}, qz::kIntInvalidDigit},
      {"", {}, qz::kIntEmpty},
  });
  check<std::int64_t>({{"9223372036854775807", INT64_MAX},
                       {"-9223372036854775808", INT64_MIN},
                       {"9223372036854775808", {}, qz::kIntTooLarge},
                       {"-9223372036854775809", {}, qz::kIntTooSmall}});
}

TEST(Trim, RemovesUnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    std::string text;
    std::string trimmed;
  };
  // Every White_Space character, in UTF-8.
  const std::string all_spaces =
      "\t\n\v\f\r \u0085\u00A0\u1680\u2000\u2001\u2002\u2003\u2004\u2005\u2006\u2007\u2008\u2009\u200A"
      "\u2028\u2029\u202F\u205F\u3000";
  // White space has to match as a whole sequence. "\xe2\x80x" starts with the same two bytes as
  // U+2000 but lacks the third, so nothing may be cut from it.
  const Case cases[] = {
      {"", ""},
      {"abc", "abc"},
      {"  a b  ", "a b"},
      {all_spaces + "x" + all_spaces, "x"},
      {all_spaces, ""},
      {"\u200Bx\u200B", "\u200Bx\u200B"},  // zero-width space is not White_Space
      {"\u180Ex", "\u180Ex"},              // nor is the Mongolian vowel separator
      {"\u00A0é\u00A0", "é"},
      {"x\xc2", "x\xc2"},                  // a cut-off sequence is kept
      {"\xe2\x80x", "\xe2\x80x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qz::trim(c.text), c.trimmed) << '"' << c.text << '"';
  }
  // The one-sided forms must leave the blank at the other end in place.
  EXPECT_EQ(qz::trim_start(" \u3000a "), "a ");
  EXPECT_EQ(qz::trim_end(" a\u3000 "), " a");
}

TEST(Utf8, ValidityAndLossyDecoding) {
  struct Case {
    std::string_view bytes;
    bool valid;
    std::string_view lossy;
  };
  // A byte that cannot start or continue a sequence gets its own mark, so the surrogate ED A0 80
  // gives three, while E4 B8, a correct beginning that just ends early, gives one. The literal
  // "a\xff" "b" is split because b is a hex digit and would otherwise be taken into the escape.
  const Case cases[] = {
      {"", true, ""},
      {"plain", true, "plain"},
      {"\u00e9\u4e2d\U0001F600", true, "\u00e9\u4e2d\U0001F600"},
      {"a\xff" "b", false, "a\uFFFDb"},
      {"\xc0\xaf", false, "\uFFFD\uFFFD"},            // overlong "/"
      {"\xed\xa0\x80", false, "\uFFFD\uFFFD\uFFFD"},  // a surrogate
      {"\xf4\x90\x80\x80", false, "\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"\xe4\xb8", false, "\uFFFD"},                    // cut short: one mark
  };
  for (const auto& c : cases) {
    // PrintToString is used because the inputs may be invalid UTF-8 and would garble the failure
    // message if streamed raw.
    EXPECT_EQ(qz::is_valid_utf8(c.bytes), c.valid) << ::testing::PrintToString(std::string(c.bytes));
    EXPECT_EQ(qz::decode_utf8_lossy(c.bytes), c.lossy) << ::testing::PrintToString(std::string(c.bytes));
  }
}

}  // namespace
