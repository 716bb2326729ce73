/*
 * Checks the UUID value type against its text: fixed pairs of 64-bit halves must print and parse
 * back unchanged, several spellings must parse to one value while near misses are refused, and
 * random UUIDs must carry the version 4 marks.
 */
#include "common/uuid.hpp"

#include <set>
#include <string>

#include <gtest/gtest.h>

namespace {

TEST(Uuid, TextOfTheHalves) {
  struct Case {
    std::uint64_t hi, lo;
    std::string text;
  };
  // The high half fills the first three groups and the low half the last two, so a high half of 1
  // ends the third group as 0001.
  const Case cases[] = {
      {0, 0, "00000000-0000-0000-0000-000000000000"},
      {1, 2, "00000000-0000-0001-0000-000000000002"},
      {~0ull, 0, "ffffffff-ffff-ffff-0000-000000000000"},
      {0x67e5504410b1426full, 0x9247bb680e5fe0c8ull, "67e55044-10b1-426f-9247-bb680e5fe0c8"},
  };
  for (const auto& c : cases) {
    auto u = qz::Uuid::from_halves(c.hi, c.lo);
    EXPECT_EQ(u.to_string(), c.text);
    EXPECT_EQ(u.hi(), c.hi);
    EXPECT_EQ(u.lo(), c.lo);
    auto parsed = qz::parse_uuid(c.text);
    // Stops the test here on a failed parse, since the next line dereferences the result.
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(*parsed, u);
  }
  // The top byte of the high half, 0x01, comes first; little-endian storage would put 0x08 there.
  EXPECT_EQ(qz::Uuid::from_halves(0x0102030405060708ull, 0).bytes[0], 1) << "big-endian";
}

TEST(Uuid, ParsesTheCommonTextForms) {
  const auto expected = qz::Uuid::from_halves(0x67e5504410b1426full, 0x9247bb680e5fe0c8ull);
  for (const std::string text : {
           "67e55044-10b1-426f-9247-bb680e5fe0c8",
           "67E55044-10B1-426F-9247-BB680E5FE0C8",
           "67e5504410b1426f9247bb680e5fe0c8",
           "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
           "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
       }) {
    auto u = qz::parse_uuid(text);
    ASSERT_TRUE(u) << text;
    EXPECT_EQ(*u, expected) << text;
  }
  // Hex digits may be upper case, but the urn:uuid: prefix may not.
  for (const std::string text : {
           "",
           "67e55044-10b1-426f-9247-bb680e5fe0c",     // one digit short
           "67e55044-10b1-426f-9247-bb680e5fe0c8a",   // one digit more
           "67e5504410b1-426f-9247-bb680e5fe0c8-",    // hyphens misplaced
           "67e55044-10b1-426f-9247-bb680e5fe0cg",    // not hex
           " 67e55044-10b1-426f-9247-bb680e5fe0c8",   // blank
           "{67e5504410b1426f9247bb680e5fe0c8}",      // braces around the simple form
           "{67e55044-10b1-426f-9247-bb680e5fe0c8",   // unbalanced
           "URN:UUID:67e55044-10b1-426f-9247-bb680e5fe0c8",
           "node-1",
       }) {
    EXPECT_FALSE(qz::parse_uuid(text)) << text;
  }
}

TEST(Uuid, RandomVersion4) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    auto u = qz::Uuid::random_v4();
    std::string text = u.to_string();
    EXPECT_EQ(text[14], '4') << text;
    // Index 19 opens the fourth group; 8, 9, a and b are the digits whose top two bits are 10, the
    // variant mark.
    EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos) << text;
    EXPECT_EQ(qz::parse_uuid(text), u);
    seen.insert(text);
  }
  // The set drops duplicates, so a size of 100 means no value repeated.
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
