/*
 * Checks base64 encoding and strict decoding against tables of known pairs. The first test goes
 * both ways and then round-trips all byte values; the second expects a refusal with the exact
 * error text for each malformed input.
 */
#include "common/base64.hpp"

#include <string>

#include <gtest/gtest.h>

namespace {

TEST(Base64, EncodesAndDecodesStandardAlphabetWithPadding) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xfb\xff\xbf\x00", 4), "+/+/AA=="},  // the two last alphabet characters
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qz::base64_encode(c.bytes), c.text);
    auto back = qz::base64_decode(c.text);
    ASSERT_TRUE(back) << c.text << ": " << back.error().text;
    EXPECT_EQ(*back, c.bytes) << c.text;
  }
  // 256 bytes are 85 groups of three and one byte over, so the round trip covers a padded end as
  // well.
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  EXPECT_EQ(qz::base64_decode(qz::base64_encode(all)), all);
}

TEST(Base64, RefusesAnythingButCanonicalText) {
  struct Case {
    std::string text;
    std::string error;
  };
  // The length is judged first: "Zm9v\n" has five characters, so the newline itself is not
  // reported. In "Zh==" the symbol h stands for 33, binary 100001, whose low four bits belong to
  // no byte and must be zero; g, which is 32, is the accepted spelling.
  const Case cases[] = {
      {"Zg", "Invalid input length."},
      {"Zm9vY", "Invalid input length."},
      {"Zg=", "Invalid input length."},
      {"Zm9v\n", "Invalid input length."},
      {"Zm 9", "Invalid byte 32, offset 2."},
      {"Zm9-", "Invalid byte 45, offset 3."},  // URL-safe alphabet is not accepted
      {"Zg==Zm9v", "Invalid byte 61, offset 2."},  // padding in the middle
      {"Zm\xc3\xa9", "Invalid byte 195, offset 2."},
      {"Zh==", "Invalid last symbol 104, offset 1."},  // non-zero bits after the last byte
      {"Zm9=", "Invalid last symbol 57, offset 2."},
      {"Z===", "Invalid padding"},
      {"====", "Invalid padding"},
      {"Zg=A", "Invalid padding"},
  };
  for (const auto& c : cases) {
    auto r = qz::base64_decode(c.text);
    // Stops the test here if decoding succeeded, since there would be no error to read below.
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text, c.error) << c.text;
  }
}

}  // namespace
