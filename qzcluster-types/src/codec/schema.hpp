#pragma once
// Table-driven protobuf codec. Every message is a plain struct; a
// specialisation of Schema<M> lists its fields once, as descriptors of
// (tag, name, member, kind). Encoded size, encoding, decoding, merging and
// the debug text are written once here, generic over those lists:
//
//   template <> struct Schema<PeerUuid> {
//     static constexpr std::string_view name = "PeerUuid";
//     static constexpr auto fields = std::tuple{
//         wire::field<wire::UInt64, 1>("hi", &PeerUuid::hi),
//         wire::field<wire::UInt64, 2>("lo", &PeerUuid::lo)};
//   };
//
// `fields` lists the fields in ascending tag order (the encoding order). A
// schema may add `debug_fields`, the same descriptors in the order its debug
// text prints them.
//
// Field shapes: a singular scalar (left out when it holds its default), an
// optional message (std::optional, written whenever present), a repeated
// field (std::vector; numbers packed, the unpacked form also accepted), a
// map (std::map; entries leave out a zero key and a default value) and a
// oneof (std::optional of a variant, or of a struct whose `value` is the
// variant; a set member is always written).
//
// Encoding first measures the whole message, recording the size of every
// nested body in a SizeCache, then writes in one pass into a buffer of
// exactly that size. Decoding follows the wire rules: unknown fields are
// skipped and dropped, the last scalar wins, nested messages merge, a decode
// fails as a whole with a WireDecodeError naming the (message, field) chain.

#include <map>
#include <span>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>
#include <expected>

#include "codec/wire.hpp"

namespace qz::types {

template <class M>
struct Schema;

namespace wire {

// ---------------------------------------------------------------- texts

void append_quoted(std::string& out, std::string_view s);
// Shortest round-trip digits, positional notation, "NaN", "inf", "-inf".
void append_double(std::string& out, double v);

// ---------------------------------------------------------------- messages

template <class M>
size_t body_size(const M& m, SizeCache& c);
template <class M>
uint8_t* write_body(uint8_t* p, const M& m, SizeCursor& cur);
template <class M>
bool merge_loop(Reader& r, M& m, size_t len, int depth);
template <class M>
void debug_message(std::string& out, const M& m);

// ---------------------------------------------------------------- kinds

template <class Derived, class TT>
struct VarintKind {
  using T = TT;
  static constexpr WireType wt = WireType::Varint;
  static constexpr bool packable = true;
  static bool is_default(T v) { return v == T{}; }
  static size_t size(T v, SizeCache&) { return varint_size(Derived::to_wire(v)); }
  static uint8_t* write(uint8_t* p, T v, SizeCursor&) { return write_varint(p, Derived::to_wire(v)); }
  static bool read_raw(Reader& r, T& v) {
    uint64_t x = 0;
    if (!r.read_varint(x)) return false;
    v = Derived::from_wire(x);
    return true;
  }
  static bool read(Reader& r, WireType w, T& v, int) { return r.check_wire_type(wt, w) && read_raw(r, v); }
  static void debug(std::string& out, T v) { out += std::to_string(v); }
};

struct UInt64 : VarintKind<UInt64, uint64_t> {
  static uint64_t to_wire(uint64_t v) { return v; }
  static uint64_t from_wire(uint64_t v) { return v; }
};
struct UInt32 : VarintKind<UInt32, uint32_t> {
  static uint64_t to_wire(uint32_t v) { return v; }
  static uint32_t from_wire(uint64_t v) { return static_cast<uint32_t>(v); }
};
// Two's complement, no zig-zag: negative values take 10 bytes.
struct Int64 : VarintKind<Int64, int64_t> {
  static uint64_t to_wire(int64_t v) { return static_cast<uint64_t>(v); }
  static int64_t from_wire(uint64_t v) { return static_cast<int64_t>(v); }
};
// Sign-extended to 64 bits on the wire; the low 32 bits are kept on reading.
struct Int32 : VarintKind<Int32, int32_t> {
  static uint64_t to_wire(int32_t v) { return static_cast<uint64_t>(static_cast<int64_t>(v)); }
  static int32_t from_wire(uint64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); }
};
struct Bool : VarintKind<Bool, bool> {
  static uint64_t to_wire(bool v) { return v ? 1 : 0; }
  static bool from_wire(uint64_t v) { return v != 0; }
  static void debug(std::string& out, bool v) { out += v ? "true" : "false"; }
};
// An enumeration travels as int32 and is held as the number that arrived;
// E::from_i32 names it in the debug text, a number naming no value prints
// in decimal.
template <class E>
struct Enum : VarintKind<Enum<E>, int32_t> {
  static uint64_t to_wire(int32_t v) { return static_cast<uint64_t>(static_cast<int64_t>(v)); }
  static int32_t from_wire(uint64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); }
  static void debug(std::string& out, int32_t v) {
    if (auto e = E::from_i32(v)) out += e->fmt(); else out += std::to_string(v);
  }
};

struct Fixed64 {
  using T = uint64_t;
  static constexpr WireType wt = WireType::SixtyFourBit;
  static constexpr bool packable = false;
  static bool is_default(T v) { return v == 0; }
  static size_t size(T, SizeCache&) { return 8; }
  static uint8_t* write(uint8_t* p, T v, SizeCursor&) { return write_fixed64(p, v); }
  static bool read(Reader& r, WireType w, T& v, int) { return r.check_wire_type(wt, w) && r.read_fixed64(v); }
  static void debug(std::string& out, T v) { out += std::to_string(v); }
};

struct Double {
  using T = double;
  static constexpr WireType wt = WireType::SixtyFourBit;
  static constexpr bool packable = false;
  static bool is_default(T v) { return v == 0.0; }
  static size_t size(T, SizeCache&) { return 8; }
  static uint8_t* write(uint8_t* p, T v, SizeCursor&) { return write_fixed64(p, std::bit_cast<uint64_t>(v)); }
  static bool read(Reader& r, WireType w, T& v, int) {
    uint64_t bits = 0;
    if (!r.check_wire_type(wt, w) || !r.read_fixed64(bits)) return false;
    v = std::bit_cast<double>(bits);
    return true;
  }
  static void debug(std::string& out, T v) { append_double(out, v); }
};

template <bool Utf8>
struct StringLike {
  using T = std::string;
  static constexpr WireType wt = WireType::LengthDelimited;
  static constexpr bool packable = false;
  static bool is_default(const T& v) { return v.empty(); }
  static size_t size(const T& v, SizeCache&) { return varint_size(v.size()) + v.size(); }
  static uint8_t* write(uint8_t* p, const T& v, SizeCursor&) {
    p = write_varint(p, v.size());
    if (!v.empty()) std::memcpy(p, v.data(), v.size());
    return p + v.size();
  }
  static bool read(Reader& r, WireType w, T& v, int) {
    size_t len = 0;
    if (!r.check_wire_type(wt, w) || !r.read_length(len)) return false;
    if constexpr (Utf8) {
      if (!is_utf8(r.p, len)) [[unlikely]] return r.fail("invalid string value: data is not UTF-8 encoded");
    }
    v.assign(reinterpret_cast<const char*>(r.p), len);
    r.p += len;
    return true;
  }
};

// UTF-8 text, printed quoted and escaped.
struct String : StringLike<true> {
  static void debug(std::string& out, const T& v) { append_quoted(out, v); }
};
// UTF-8 text that must never reach a log: the debug text shows its length only.
struct SecretString : StringLike<true> {
  static void debug(std::string& out, const T& v) { out += "<" + std::to_string(v.size()) + " bytes>"; }
};
// Raw bytes, printed as a list of byte values.
struct Bytes : StringLike<false> {
  static void debug(std::string& out, const T& v) {
    out += '[';
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) out += ", ";
      out += std::to_string(static_cast<uint8_t>(v[i]));
    }
    out += ']';
  }
};

template <class M>
struct Message {
  using T = M;
  static constexpr WireType wt = WireType::LengthDelimited;
  static constexpr bool packable = false;
  static bool is_default(const M& v) { return v == M{}; }
  static size_t size(const M& v, SizeCache& c) {
    size_t slot = c.reserve_slot();
    size_t s = body_size(v, c);
    c.set(slot, s);
    return varint_size(s) + s;
  }
  static uint8_t* write(uint8_t* p, const M& v, SizeCursor& cur) {
    size_t s = cur.take();
    p = write_varint(p, s);
    return write_body(p, v, cur);
  }
  // Merges the nested message's fields into `v`.
  static bool read(Reader& r, WireType w, M& v, int depth) {
    if (!r.check_wire_type(wt, w)) return false;
    if (depth == 0) [[unlikely]] return r.fail("recursion limit reached");
    size_t len = 0;
    if (!r.read_length(len)) return false;
    return merge_loop(r, v, len, depth - 1);
  }
  static void debug(std::string& out, const M& v) { debug_message(out, v); }
};

// ---------------------------------------------------------------- shapes

template <class K, uint32_t Tag>
struct Keyed {
  static constexpr uint64_t key = make_key(Tag, K::wt);
  static constexpr size_t key_size = varint_size(key);
};

template <class K, uint32_t Tag, class M>
struct Singular : Keyed<K, Tag> {
  using Kind = K;
  static constexpr uint32_t tag = Tag;
  std::string_view name;
  typename K::T M::*mem;
};

template <class K, uint32_t Tag, class M>
struct Optional : Keyed<K, Tag> {
  using Kind = K;
  static constexpr uint32_t tag = Tag;
  std::string_view name;
  std::optional<typename K::T> M::*mem;
};

template <class K, uint32_t Tag, class M>
struct Repeated {
  using Kind = K;
  static constexpr uint32_t tag = Tag;
  static constexpr bool packed = K::packable;
  static constexpr uint64_t key = make_key(Tag, packed ? WireType::LengthDelimited : K::wt);
  static constexpr size_t key_size = varint_size(key);
  std::string_view name;
  std::vector<typename K::T> M::*mem;
};

template <class KK, class VK, uint32_t Tag, class M>
struct MapField {
  static constexpr uint32_t tag = Tag;
  static constexpr uint64_t key = make_key(Tag, WireType::LengthDelimited);
  static constexpr size_t key_size = varint_size(key);
  static constexpr uint64_t entry_key_key = make_key(1, KK::wt);
  static constexpr uint64_t entry_value_key = make_key(2, VK::wt);
  std::string_view name;
  std::map<typename KK::T, typename VK::T> M::*mem;
};

template <class K, uint32_t Tag>
struct Member : Keyed<K, Tag> {
  using Kind = K;
  static constexpr uint32_t tag = Tag;
  std::string_view name;
};

template <class M, class Holder, class... Members>
struct Oneof {
  std::string_view name;
  std::optional<Holder> M::*mem;
  std::tuple<Members...> members;
};

template <class K, uint32_t Tag, class M>
constexpr auto field(std::string_view name, typename K::T M::*mem) {
  return Singular<K, Tag, M>{{}, name, mem};
}
template <class K, uint32_t Tag, class M>
constexpr auto field(std::string_view name, std::optional<typename K::T> M::*mem) {
  return Optional<K, Tag, M>{{}, name, mem};
}
template <class K, uint32_t Tag, class M>
constexpr auto field(std::string_view name, std::vector<typename K::T> M::*mem) {
  return Repeated<K, Tag, M>{name, mem};
}
template <class KK, class VK, uint32_t Tag, class M>
constexpr auto map_field(std::string_view name, std::map<typename KK::T, typename VK::T> M::*mem) {
  return MapField<KK, VK, Tag, M>{name, mem};
}
template <class K, uint32_t Tag>
constexpr auto member(std::string_view name) {
  return Member<K, Tag>{{}, name};
}
template <class M, class Holder, class... Members>
constexpr auto oneof(std::string_view name, std::optional<Holder> M::*mem, Members... members) {
  return Oneof<M, Holder, Members...>{name, mem, std::tuple<Members...>{members...}};
}

template <class T>
struct is_variant : std::false_type {};
template <class... A>
struct is_variant<std::variant<A...>> : std::true_type {};

// The variant inside a oneof holder: the holder itself, or its `value`.
template <class H>
constexpr auto& variant_of(H& h) {
  if constexpr (is_variant<std::remove_const_t<H>>::value) return h; else return h.value;
}

// ---------------------------------------------------------------- size

template <class K, uint32_t Tag, class M>
size_t shape_size(const Singular<K, Tag, M>& f, const M& m, SizeCache& c) {
  const auto& v = m.*f.mem;
  if (K::is_default(v)) return 0;
  return f.key_size + K::size(v, c);
}

template <class K, uint32_t Tag, class M>
size_t shape_size(const Optional<K, Tag, M>& f, const M& m, SizeCache& c) {
  const auto& v = m.*f.mem;
  if (!v) return 0;
  return f.key_size + K::size(*v, c);
}

template <class K, uint32_t Tag, class M>
size_t shape_size(const Repeated<K, Tag, M>& f, const M& m, SizeCache& c) {
  const auto& v = m.*f.mem;
  if (v.empty()) return 0;
  if constexpr (Repeated<K, Tag, M>::packed) {
    size_t slot = c.reserve_slot();
    size_t body = 0;
    for (const auto& e : v) body += K::size(e, c);
    c.set(slot, body);
    return f.key_size + varint_size(body) + body;
  } else {
    size_t total = f.key_size * v.size();
    for (const auto& e : v) total += K::size(e, c);
    return total;
  }
}

template <class KK, class VK, uint32_t Tag, class M>
size_t shape_size(const MapField<KK, VK, Tag, M>& f, const M& m, SizeCache& c) {
  size_t total = 0;
  for (const auto& [k, v] : m.*f.mem) {
    size_t slot = c.reserve_slot();
    size_t body = 0;
    if (!KK::is_default(k)) body += 1 + KK::size(k, c);
    if (!VK::is_default(v)) body += 1 + VK::size(v, c);
    c.set(slot, body);
    total += f.key_size + varint_size(body) + body;
  }
  return total;
}

template <class M, class H, class... Mem>
size_t shape_size(const Oneof<M, H, Mem...>& f, const M& m, SizeCache& c) {
  const auto& opt = m.*f.mem;
  if (!opt) return 0;
  const auto& var = variant_of(*opt);
  size_t r = 0;
  [&]<size_t... I>(std::index_sequence<I...>) {
    (void)((var.index() == I
                ? (r = std::tuple_element_t<I, std::tuple<Mem...>>::key_size +
                       std::tuple_element_t<I, std::tuple<Mem...>>::Kind::size(std::get<I>(var), c),
                   true)
                : false) ||
           ...);
  }(std::index_sequence_for<Mem...>{});
  return r;
}

// ---------------------------------------------------------------- write

template <class K, uint32_t Tag, class M>
uint8_t* shape_write(const Singular<K, Tag, M>& f, const M& m, uint8_t* p, SizeCursor& cur) {
  const auto& v = m.*f.mem;
  if (K::is_default(v)) return p;
  p = write_varint(p, f.key);
  return K::write(p, v, cur);
}

template <class K, uint32_t Tag, class M>
uint8_t* shape_write(const Optional<K, Tag, M>& f, const M& m, uint8_t* p, SizeCursor& cur) {
  const auto& v = m.*f.mem;
  if (!v) return p;
  p = write_varint(p, f.key);
  return K::write(p, *v, cur);
}

template <class K, uint32_t Tag, class M>
uint8_t* shape_write(const Repeated<K, Tag, M>& f, const M& m, uint8_t* p, SizeCursor& cur) {
  const auto& v = m.*f.mem;
  if (v.empty()) return p;
  if constexpr (Repeated<K, Tag, M>::packed) {
    p = write_varint(p, f.key);
    p = write_varint(p, cur.take());
    for (const auto& e : v) p = K::write(p, e, cur);
  } else {
    for (const auto& e : v) {
      p = write_varint(p, f.key);
      p = K::write(p, e, cur);
    }
  }
  return p;
}

template <class KK, class VK, uint32_t Tag, class M>
uint8_t* shape_write(const MapField<KK, VK, Tag, M>& f, const M& m, uint8_t* p, SizeCursor& cur) {
  for (const auto& [k, v] : m.*f.mem) {
    p = write_varint(p, f.key);
    p = write_varint(p, cur.take());
    if (!KK::is_default(k)) {
      *p++ = static_cast<uint8_t>(f.entry_key_key);
      p = KK::write(p, k, cur);
    }
    if (!VK::is_default(v)) {
      *p++ = static_cast<uint8_t>(f.entry_value_key);
      p = VK::write(p, v, cur);
    }
  }
  return p;
}

template <class M, class H, class... Mem>
uint8_t* shape_write(const Oneof<M, H, Mem...>& f, const M& m, uint8_t* p, SizeCursor& cur) {
  const auto& opt = m.*f.mem;
  if (!opt) return p;
  const auto& var = variant_of(*opt);
  [&]<size_t... I>(std::index_sequence<I...>) {
    (void)((var.index() == I
                ? (p = write_varint(p, std::tuple_element_t<I, std::tuple<Mem...>>::key),
                   p = std::tuple_element_t<I, std::tuple<Mem...>>::Kind::write(p, std::get<I>(var), cur), true)
                : false) ||
           ...);
  }(std::index_sequence_for<Mem...>{});
  return p;
}

// ---------------------------------------------------------------- read
// Each returns false when the tag is not this field's; otherwise sets `ok`.

template <class K, uint32_t Tag, class M>
bool shape_read(const Singular<K, Tag, M>& f, M& m, uint32_t tag, WireType wt, Reader& r, int depth, bool& ok) {
  if (tag != Tag) return false;
  ok = K::read(r, wt, m.*f.mem, depth);
  return true;
}

template <class K, uint32_t Tag, class M>
bool shape_read(const Optional<K, Tag, M>& f, M& m, uint32_t tag, WireType wt, Reader& r, int depth, bool& ok) {
  if (tag != Tag) return false;
  auto& v = m.*f.mem;
  if (!v) v.emplace();
  ok = K::read(r, wt, *v, depth);
  return true;
}

template <class K, uint32_t Tag, class M>
bool shape_read(const Repeated<K, Tag, M>& f, M& m, uint32_t tag, WireType wt, Reader& r, int depth, bool& ok) {
  if (tag != Tag) return false;
  auto& v = m.*f.mem;
  if constexpr (Repeated<K, Tag, M>::packed) {
    if (wt == WireType::LengthDelimited) {
      size_t len = 0;
      if (!r.read_length(len)) return ok = false, true;
      const uint8_t* limit = r.p + len;
      while (r.p < limit) {
        typename K::T e;
        if (!K::read_raw(r, e)) return ok = false, true;
        v.push_back(e);
      }
      if (r.p != limit) return ok = r.fail("delimited length exceeded"), true;
      ok = true;
      return true;
    }
  }
  // Read in place; a failed element is taken off again.
  auto& e = v.emplace_back();
  ok = K::read(r, wt, e, depth);
  if (!ok) v.pop_back();
  return true;
}

// A map entry is always read as length-delimited; its wire type is not
// checked. The entry is one nesting level, its value message a second.
template <class KK, class VK, uint32_t Tag, class M>
bool shape_read(const MapField<KK, VK, Tag, M>& f, M& m, uint32_t tag, WireType, Reader& r, int depth, bool& ok) {
  if (tag != Tag) return false;
  ok = false;
  if (depth == 0) [[unlikely]] return r.fail("recursion limit reached"), true;
  size_t len = 0;
  if (!r.read_length(len)) return true;
  const uint8_t* limit = r.p + len;
  typename KK::T k{};
  typename VK::T v{};
  while (r.p < limit) {
    uint32_t t = 0;
    WireType w = WireType::Varint;
    if (!r.read_key(t, w)) return true;
    bool step;
    if (t == 1) step = KK::read(r, w, k, depth - 1);
    else if (t == 2) step = VK::read(r, w, v, depth - 1);
    else step = r.skip_field(w, t, depth - 1);
    if (!step) return true;
  }
  if (r.p != limit) return r.fail("delimited length exceeded"), true;
  auto& map = m.*f.mem;
  map.insert_or_assign(map.end(), k, std::move(v));
  ok = true;
  return true;
}

// The arriving member merges into the set member when it is the same one;
// otherwise it is decoded from its default and replaces the set member only
// once its decode has succeeded.
template <size_t I, class Mem, class H>
bool oneof_member_read(std::optional<H>& opt, WireType wt, Reader& r, int depth) {
  using K = typename Mem::Kind;
  if (opt && variant_of(*opt).index() == I) return K::read(r, wt, std::get<I>(variant_of(*opt)), depth);
  typename K::T fresh{};
  if (!K::read(r, wt, fresh, depth)) return false;
  if (!opt) opt.emplace();
  variant_of(*opt).template emplace<I>(std::move(fresh));
  return true;
}

template <class M, class H, class... Mem>
bool shape_read(const Oneof<M, H, Mem...>& f, M& m, uint32_t tag, WireType wt, Reader& r, int depth, bool& ok) {
  bool matched = false;
  [&]<size_t... I>(std::index_sequence<I...>) {
    (void)((tag == std::tuple_element_t<I, std::tuple<Mem...>>::tag
                ? (matched = true,
                   ok = oneof_member_read<I, std::tuple_element_t<I, std::tuple<Mem...>>>(m.*f.mem, wt, r, depth),
                   true)
                : false) ||
           ...);
  }(std::index_sequence_for<Mem...>{});
  return matched;
}

// ---------------------------------------------------------------- debug

template <class K, uint32_t Tag, class M>
void shape_debug(std::string& out, const Singular<K, Tag, M>& f, const M& m) {
  K::debug(out, m.*f.mem);
}

template <class K, uint32_t Tag, class M>
void shape_debug(std::string& out, const Optional<K, Tag, M>& f, const M& m) {
  const auto& v = m.*f.mem;
  if (!v) {
    out += "None";
    return;
  }
  out += "Some(";
  K::debug(out, *v);
  out += ')';
}

template <class K, uint32_t Tag, class M>
void shape_debug(std::string& out, const Repeated<K, Tag, M>& f, const M& m) {
  out += '[';
  bool first = true;
  for (const auto& e : m.*f.mem) {
    if (!first) out += ", ";
    first = false;
    K::debug(out, e);
  }
  out += ']';
}

template <class KK, class VK, uint32_t Tag, class M>
void shape_debug(std::string& out, const MapField<KK, VK, Tag, M>& f, const M& m) {
  out += '{';
  bool first = true;
  for (const auto& [k, v] : m.*f.mem) {
    if (!first) out += ", ";
    first = false;
    KK::debug(out, k);
    out += ": ";
    VK::debug(out, v);
  }
  out += '}';
}

template <class M, class H, class... Mem>
void shape_debug(std::string& out, const Oneof<M, H, Mem...>& f, const M& m) {
  const auto& opt = m.*f.mem;
  if (!opt) {
    out += "None";
    return;
  }
  const auto& var = variant_of(*opt);
  out += "Some(";
  [&]<size_t... I>(std::index_sequence<I...>) {
    (void)((var.index() == I ? (out += std::get<I>(f.members).name, out += '(',
                                std::tuple_element_t<I, std::tuple<Mem...>>::Kind::debug(out, std::get<I>(var)),
                                out += ')', true)
                             : false) ||
           ...);
  }(std::index_sequence_for<Mem...>{});
  out += ')';
}

// ---------------------------------------------------------------- messages

template <class M>
size_t body_size(const M& m, SizeCache& c) {
  return std::apply([&](const auto&... f) { return (size_t{0} + ... + shape_size(f, m, c)); }, Schema<M>::fields);
}

template <class M>
uint8_t* write_body(uint8_t* p, const M& m, SizeCursor& cur) {
  std::apply([&](const auto&... f) { ((p = shape_write(f, m, p, cur)), ...); }, Schema<M>::fields);
  return p;
}

template <class M>
[[gnu::always_inline]] inline bool merge_field(Reader& r, M& m, uint32_t tag, WireType wt, int depth) {
  bool ok = true;
  bool handled = std::apply(
      [&](const auto&... f) {
        return ((shape_read(f, m, tag, wt, r, depth, ok) ? (ok ? true : (r.err->push(Schema<M>::name, f.name), true))
                                                        : false) ||
                ...);
      },
      Schema<M>::fields);
  if (!handled) return r.skip_field(wt, tag, depth);
  return ok;
}

template <class M>
bool merge_loop(Reader& r, M& m, size_t len, int depth) {
  const uint8_t* limit = r.p + len;
  while (r.p < limit) {
    uint32_t tag = 0;
    WireType wt = WireType::Varint;
    if (!r.read_key(tag, wt)) return false;
    if (!merge_field(r, m, tag, wt, depth)) return false;
  }
  if (r.p != limit) [[unlikely]] return r.fail("delimited length exceeded");
  return true;
}

template <class M>
constexpr const auto& debug_fields() {
  if constexpr (requires { Schema<M>::debug_fields; }) return Schema<M>::debug_fields; else return Schema<M>::fields;
}

template <class M>
void debug_message(std::string& out, const M& m) {
  out += Schema<M>::name;
  out += " { ";
  bool first = true;
  std::apply(
      [&](const auto&... f) {
        ((out += first ? "" : ", ", first = false, out += f.name, out += ": ", shape_debug(out, f, m)), ...);
      },
      debug_fields<M>());
  out += " }";
}

}  // namespace wire

// ---------------------------------------------------------------- public API

// Exact encoded length of `m` in bytes.
template <class M>
size_t encoded_len(const M& m) {
  wire::SizeCache c;
  return wire::body_size(m, c);
}

// Appends the encoding of `m` to `out`; cannot fail.
template <class M>
void encode_append(const M& m, std::string& out) {
  wire::SizeCache c;
  size_t n = wire::body_size(m, c);
  size_t old = out.size();
  // The count handed to the callback is not used: libstdc++ 12 passes the
  // grown capacity there instead of the requested size.
  out.resize_and_overwrite(old + n, [&](char* buf, size_t) {
    wire::SizeCursor cur{&c};
    wire::write_body(reinterpret_cast<uint8_t*>(buf + old), m, cur);
    return old + n;
  });
}

// An encoding that did not fit a fixed buffer: the bytes it needs and the
// bytes the buffer could still take.
struct EncodeError {
  size_t required = 0;
  size_t remaining = 0;
  friend bool operator==(const EncodeError&, const EncodeError&) = default;
};

// Writes the encoding of `m` at the start of `out` and returns its length;
// writes nothing when `out` cannot take it all.
template <class M>
std::expected<size_t, EncodeError> encode_into(const M& m, std::span<uint8_t> out) {
  wire::SizeCache c;
  size_t n = wire::body_size(m, c);
  if (n > out.size()) return std::unexpected(EncodeError{n, out.size()});
  wire::SizeCursor cur{&c};
  wire::write_body(out.data(), m, cur);
  return n;
}

template <class M>
std::string encode_to_string(const M& m) {
  std::string out;
  encode_append(m, out);
  return out;
}

// Decodes the fields in `bytes` on top of the current values of `m`. On
// failure `m` may hold part of the input; callers that need all-or-nothing
// use decode().
template <class M>
std::expected<void, WireDecodeError> merge_from(M& m, std::string_view bytes) {
  WireDecodeError err;
  wire::Reader r{reinterpret_cast<const uint8_t*>(bytes.data()),
                 reinterpret_cast<const uint8_t*>(bytes.data()) + bytes.size(), &err};
  while (r.p < r.end) {
    uint32_t tag = 0;
    WireType wt = WireType::Varint;
    if (!r.read_key(tag, wt) || !wire::merge_field(r, m, tag, wt, kRecursionLimit)) return std::unexpected(std::move(err));
  }
  return {};
}

// Decodes a whole message; a failure yields no message at all.
template <class M>
std::expected<M, WireDecodeError> decode_message(std::string_view bytes) {
  M m{};
  if (auto r = merge_from(m, bytes); !r) return std::unexpected(std::move(r.error()));
  return m;
}

// "Name { field: value, ... }" as log lines print a record.
template <class M>
std::string debug_text(const M& m) {
  std::string out;
  wire::debug_message(out, m);
  return out;
}

}  // namespace qz::types
