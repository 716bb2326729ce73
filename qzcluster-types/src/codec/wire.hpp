#pragma once
// Protobuf wire primitives shared by every message of the system: varints,
// keys, wire types, the decode error and the byte reader the decoders use.
//
// Decoding contract: a Reader walks one contiguous byte range [p, end). Every
// read checks the remaining input before touching it, so no input can make a
// decoder read outside the range. A failed read records the description in
// the reader's error and returns false; callers unwind, each enclosing field
// adding its (message, field) pair on the way out.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qz::types {

enum class WireType : uint8_t {
  Varint = 0,
  SixtyFourBit = 1,
  LengthDelimited = 2,
  StartGroup = 3,
  EndGroup = 4,
  ThirtyTwoBit = 5,
};

std::string_view wire_type_name(WireType wt);

// The failure of decoding any message. `context` runs from the innermost
// failing field outwards; the names are static texts of the schemas.
struct WireDecodeError {
  std::string description;
  std::vector<std::pair<std::string_view, std::string_view>> context;

  void push(std::string_view message, std::string_view field) { context.emplace_back(message, field); }
  // "failed to decode Protobuf message: {msg}.{field}: ...{description}"
  std::string text() const;

  friend bool operator==(const WireDecodeError&, const WireDecodeError&) = default;
};

// The nesting budget of a top-level decode.
inline constexpr int kRecursionLimit = 100;

namespace wire {

constexpr size_t varint_size(uint64_t v) {
  return static_cast<size_t>(((63 - std::countl_zero(v | 1)) * 9 + 73) / 64);
}

constexpr uint64_t make_key(uint32_t tag, WireType wt) {
  return (static_cast<uint64_t>(tag) << 3) | static_cast<uint64_t>(wt);
}

inline uint8_t* write_varint(uint8_t* p, uint64_t v) {
  while (v >= 0x80) {
    *p++ = static_cast<uint8_t>(v | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<uint8_t>(v);
  return p;
}

inline uint8_t* write_fixed64(uint8_t* p, uint64_t v) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(p, &v, 8);
  } else {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
  }
  return p + 8;
}

inline uint64_t load_fixed64(const uint8_t* p) {
  uint64_t v = 0;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&v, p, 8);
  } else {
    v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  }
  return v;
}

// True when `data` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_utf8(const uint8_t* data, size_t len);

// Reader over one contiguous byte range. `err` receives the description of
// the first failure; it must outlive the reader.
struct Reader {
  const uint8_t* p;
  const uint8_t* end;
  WireDecodeError* err;

  size_t remaining() const { return static_cast<size_t>(end - p); }

  // Failures are out of line and cold, so that the reads below stay small
  // enough to inline into every field decoder.
  [[gnu::cold, gnu::noinline]] bool fail(const char* description);
  [[gnu::cold, gnu::noinline]] bool fail_key_value(uint64_t key);
  [[gnu::cold, gnu::noinline]] bool fail_wire_type_value(uint32_t value);
  [[gnu::cold, gnu::noinline]] bool fail_wire_type(WireType expected, WireType actual);
  [[gnu::noinline]] bool read_varint_slow(uint64_t& out);

  [[gnu::always_inline]] bool read_varint(uint64_t& out) {
    if (p != end && *p < 0x80) [[likely]] {
      out = *p++;
      return true;
    }
    return read_varint_slow(out);
  }

  // Reads a key: "invalid key value", "invalid wire type value" and
  // "invalid tag value: 0" as the wire rules prescribe.
  [[gnu::always_inline]] bool read_key(uint32_t& tag, WireType& wt) {
    uint64_t key = 0;
    if (!read_varint(key)) return false;
    if (key > 0xffffffffULL) [[unlikely]] return fail_key_value(key);
    uint32_t w = static_cast<uint32_t>(key & 7);
    if (w > 5) [[unlikely]] return fail_wire_type_value(w);
    tag = static_cast<uint32_t>(key) >> 3;
    if (tag == 0) [[unlikely]] return fail("invalid tag value: 0");
    wt = static_cast<WireType>(w);
    return true;
  }

  [[gnu::always_inline]] bool check_wire_type(WireType expected, WireType actual) {
    if (expected == actual) [[likely]] return true;
    return fail_wire_type(expected, actual);
  }

  // Reads a varint length and checks it against the remaining input.
  [[gnu::always_inline]] bool read_length(size_t& len) {
    uint64_t v = 0;
    if (!read_varint(v)) return false;
    if (v > remaining()) [[unlikely]] return fail("buffer underflow");
    len = static_cast<size_t>(v);
    return true;
  }

  [[gnu::always_inline]] bool read_fixed64(uint64_t& out) {
    if (remaining() < 8) [[unlikely]] return fail("buffer underflow");
    out = load_fixed64(p);
    p += 8;
    return true;
  }

  // Skips one unknown field (and, for a group, everything up to its
  // matching end-group key), spending one unit of budget per level.
  bool skip_field(WireType wt, uint32_t tag, int depth);
};

// Sizes of nested bodies, recorded in pre-order by the size pass and read
// back in the same order by the write pass, so every body is measured once.
class SizeCache {
 public:
  size_t reserve_slot() {
    if (count_ < kInline) return count_++;
    heap_.push_back(0);
    return count_++;
  }
  void set(size_t slot, size_t v) {
    if (slot < kInline) inline_[slot] = v; else heap_[slot - kInline] = v;
  }
  size_t get(size_t slot) const { return slot < kInline ? inline_[slot] : heap_[slot - kInline]; }

 private:
  static constexpr size_t kInline = 32;
  size_t inline_[kInline];
  std::vector<size_t> heap_;
  size_t count_ = 0;
};

// Cursor of the write pass over a filled SizeCache.
struct SizeCursor {
  const SizeCache* cache;
  size_t next = 0;
  size_t take() { return cache->get(next++); }
};

}  // namespace wire
}  // namespace qz::types
