#pragma once
// UUIDs as 16 bytes (most significant first), their text forms and random
// version-4 ids.
//
// Text accepted by parse_uuid (hexadecimal digits in either case):
//   hyphenated  67e55044-10b1-426f-9247-bb680e5fe0c8   (8-4-4-4-12)
//   simple      67e5504410b1426f9247bb680e5fe0c8       (32 digits)
//   braced      {67e55044-10b1-426f-9247-bb680e5fe0c8}
//   URN         urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8  (prefix in lower case)
// Nothing else: no blanks, no other hyphen positions, no braces around the
// simple form. Any 128-bit value is accepted (the version and variant bits
// are not checked).
//
// Text written by to_string: the lower-case hyphenated form, 36 characters.

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qz {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};  // bytes[0] is the most significant

  // The 16 bytes of `hi` then `lo`, each big-endian.
  static Uuid from_halves(std::uint64_t hi, std::uint64_t lo);
  std::uint64_t hi() const;  // bytes 0..7 read big-endian
  std::uint64_t lo() const;  // bytes 8..15 read big-endian

  // A random version-4 UUID from the operating system's random source.
  static Uuid random_v4();

  std::string to_string() const;

  bool is_nil() const { return *this == Uuid{}; }

  friend auto operator<=>(const Uuid&, const Uuid&) = default;
};

std::optional<Uuid> parse_uuid(std::string_view text);

}  // namespace qz
