/*
 * Turns log headers and records into their on-disk bytes and back. Writing builds an atom in
 * memory: the common header first, then the counters or the record fields, then the payload.
 * Reading goes the other way: read_atom fetches the fixed header, lets read_atom_size check it,
 * then loads the body, which decode_counters or decode_record_body can take apart. Nothing here
 * writes to a file, and the two directions share only the layout, so a change to one encoder needs
 * the same change in its decoder.
 */
#include "wal/atom.hpp"

#include <fmt/format.h>

#include "codec/schema.hpp"
#include "wal/file.hpp"

namespace qz::rmc {

// Each cast keeps the low eight bits of the shifted value, so 33 is written as the bytes 0, 0, 0,
// 33.
void put_u32(std::string& out, uint32_t v) {
  char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
               static_cast<char>(v)};
  out.append(b, 4);
}

// The high half goes first, which keeps all eight bytes in big-endian order.
void put_u64(std::string& out, uint64_t v) {
  put_u32(out, static_cast<uint32_t>(v >> 32));
  put_u32(out, static_cast<uint32_t>(v));
}

// The bytes are read as unsigned char because a signed char of 0xFF would widen to all ones and
// overwrite the higher bytes of the result.
uint32_t get_u32(const char* p) {
  auto u = reinterpret_cast<const unsigned char*>(p);
  return (uint32_t{u[0]} << 24) | (uint32_t{u[1]} << 16) | (uint32_t{u[2]} << 8) | uint32_t{u[3]};
}

uint64_t get_u64(const char* p) { return (uint64_t{get_u32(p)} << 32) | get_u32(p + 4); }

void Atom::encode_header(std::string& out) const {
  out.append(magic.data(), 4);
  put_u32(out, size);
  out.push_back(1);
}

// A 100-byte prefix gives size 133 and 133 bytes of output. A later call without a prefix returns
// only 33 bytes that still declare 133, so they can be written over the start of the atom while
// the prefix behind them stays valid.
std::string WalHeader::encode(std::optional<std::string_view> prefix) {
  if (prefix || atom.size == 0) atom.size = kWalHeaderSize + static_cast<uint32_t>(prefix ? prefix->size() : 0);
  std::string out;
  out.reserve(kWalHeaderSize + (prefix ? prefix->size() : 0));
  atom.encode_header(out);
  put_u32(out, first_subterm);
  put_u32(out, last_subterm);
  put_u64(out, first_tx);
  put_u64(out, last_tx);
  if (prefix) out.append(*prefix);
  return out;
}

// Zero stands for "not set yet" in the lower bounds, so the first record always sets them. From an
// empty header, (tx 7, sub-term 3) sets both ends of both ranges; a rollback (0, 4) then moves
// last_subterm to 4 and first_tx to 0, and last_tx stays 7.
bool WalHeader::update_range(uint64_t tx, uint32_t subterm) {
  bool changed = false;
  if (first_subterm == 0 || subterm < first_subterm) {
    // Compared before the assignment, so writing 0 over an unset 0 does not count as a change.
    changed |= first_subterm != subterm;
    first_subterm = subterm;
  }
  if (subterm > last_subterm) {
    last_subterm = subterm;
    changed = true;
  }
  if (first_tx == 0 || tx < first_tx) {
    changed |= first_tx != tx;
    first_tx = tx;
  }
  if (tx > last_tx) {
    last_tx = tx;
    changed = true;
  }
  return changed;
}

// Each length is checked just before its field is read, so the error names the first field that is
// cut off. The body starts after the 9-byte atom header, and the stored size adds those bytes
// back: a bare 24-byte body gives 33. Bytes after the counters count towards the size but are not
// kept.
Result<WalHeader> WalHeader::decode_counters(std::string_view body) {
  WalHeader h;
  if (body.size() < 4) return fail("Failed to read the first sub-term number, error: failed to fill whole buffer");
  h.first_subterm = get_u32(body.data());
  if (body.size() < 8) return fail("Failed to read the last sub-term number, error: failed to fill whole buffer");
  h.last_subterm = get_u32(body.data() + 4);
  if (body.size() < 16) return fail("Failed to read the first tx number, error: failed to fill whole buffer");
  h.first_tx = get_u64(body.data() + 8);
  if (body.size() < 24) return fail("Failed to read the last tx number, error: failed to fill whole buffer");
  h.last_tx = get_u64(body.data() + 16);
  h.atom.size = static_cast<uint32_t>(body.size() + ATOM_HEADER_SIZE);
  return h;
}

uint8_t record_type_from_byte(uint8_t b) { return b <= 3 ? b : 0; }

// A 10-byte payload gives size 25: 9 bytes of atom header, type, reserved byte, four bytes of
// prefix size, then the payload.
std::string DataAtom::encode(uint8_t record_type, std::string_view payload) {
  type = record_type;
  atom.size = static_cast<uint32_t>(payload.size() + kDataAtomHeaderSize);
  std::string out;
  out.reserve(atom.size);
  atom.encode_header(out);
  out.push_back(static_cast<char>(type));
  out.push_back(static_cast<char>(reserved));
  put_u32(out, prefix_size);
  out.append(payload);
  return out;
}

// The cases follow the order of the variant's alternatives. A rollback is a bare big-endian
// sub-term number, the other two are encoded messages. decode_record_body picks the format by the
// type byte, so kind() has to agree with this order.
std::string DataAtom::encode(const types::WalEntity& entity) {
  std::string payload;
  switch (entity.value.index()) {
    case 1: types::encode_append(std::get<1>(entity.value), payload); break;
    case 2: put_u32(payload, std::get<2>(entity.value)); break;
    case 3: types::encode_append(std::get<3>(entity.value), payload); break;
    default: break;
  }
  return encode(entity.kind(), payload);
}

std::optional<RecordKey> record_key(const types::WalEntity& entity, uint32_t subterm, uint32_t version) {
  switch (entity.value.index()) {
    case 1: return RecordKey{.tx = std::get<1>(entity.value).txid, .subterm = subterm, .version = version};
    case 2: return RecordKey{.tx = 0, .subterm = std::get<2>(entity.value), .version = 0};
    case 3: return RecordKey{.tx = std::get<3>(entity.value).tx, .subterm = subterm, .version = version};
    default: return std::nullopt;
  }
}

// The size is judged before the version byte is needed, so eight bytes are enough to report a bad
// size. A size of exactly 9 passes here; read_atom refuses it afterwards.
Result<Atom> read_atom_size(std::string_view h) {
  if (h.size() < 8) return fail("Failed to read the atom size, error: failed to fill whole buffer");
  Atom a;
  std::copy_n(h.data(), 4, a.magic.begin());
  a.size = get_u32(h.data() + 4);
  if (a.size > kMaxAtomSize) return fail(fmt::format("The atom size {} exeed the limit {}", a.size, kMaxAtomSize));
  if (a.size < ATOM_HEADER_SIZE) return fail(fmt::format("Wrong atom size {}", a.size));
  if (h.size() < 9) return fail("Failed to read an atom version, error: failed to fill whole buffer");
  a.version = static_cast<uint8_t>(h[8]);
  if (a.version != 1) return fail(fmt::format("Unsupported atom version {}", a.version));
  return a;
}

std::string fmt_magic(const Magic& m) {
  return fmt::format("[{}, {}, {}, {}]", static_cast<unsigned char>(m[0]), static_cast<unsigned char>(m[1]),
                     static_cast<unsigned char>(m[2]), static_cast<unsigned char>(m[3]));
}

Result<std::optional<Atom>> read_atom(FileIo& file, uint64_t offset, std::optional<Magic> expected) {
  char head[ATOM_HEADER_SIZE];
  auto n = file.read_at(offset, head, sizeof head);
  if (!n) return std::unexpected(n.error());
  // Too few bytes for a header means the end of the log, not damage, so the caller gets no value
  // instead of an error. A complete header that fails its checks is an error.
  if (*n < ATOM_HEADER_SIZE) return std::optional<Atom>{};
  auto a = read_atom_size(std::string_view(head, sizeof head));
  if (!a) return std::unexpected(a.error());
  if (expected && a->magic_differs(*expected))
    return fail(fmt::format("Wrong atom header {} readen while expecting {}", fmt_magic(a->magic), fmt_magic(*expected)));
  if (a->size == ATOM_HEADER_SIZE) return fail("Failed to read an Atom");
  // An atom that runs past the end of the file is cut short: say so before
  // making room for a body of up to 2 GB that is not there.
  auto file_size = file.size();
  if (!file_size) return std::unexpected(file_size.error());
  // The sum is done in 64 bits, so a large offset does not wrap at 32 bits. An atom of 50 bytes at
  // offset 100 needs a file of at least 150 bytes; at 149 it reads as absent.
  if (offset + a->size > *file_size) return std::optional<Atom>{};
  a->body.resize(a->size - ATOM_HEADER_SIZE);
  auto b = file.read_at(offset + ATOM_HEADER_SIZE, a->body.data(), a->body.size());
  if (!b) return std::unexpected(b.error());
  // The read can still return less than the file size promised, and that counts as a cut-off atom
  // too.
  if (*b < a->body.size()) return std::optional<Atom>{};
  return std::optional<Atom>{std::move(*a)};
}

// Byte 0 is the type, byte 1 the reserved byte, bytes 2 to 5 the prefix size, and the payload
// starts at 6. The prefix size must be present, but its value plays no part in decoding.
Result<types::WalEntity> decode_record_body(std::string_view body) {
  if (body.size() < 2) return fail("Failed to read the reserved bytes, error: failed to fill whole buffer");
  uint8_t type = record_type_from_byte(static_cast<uint8_t>(body[0]));
  if (body.size() < 6) return fail("Failed to read the prefix size, error: failed to fill whole buffer");
  std::string_view payload = body.substr(6);
  types::WalEntity e;
  switch (type) {
    case 1: {
      auto m = types::decode_message<types::DbCommitEntity>(payload);
      if (!m) return fail(fmt::format("Unable to decode WAL-file record, error: {}", m.error().text()));
      e.value = std::move(*m);
      break;
    }
    case 2:
      if (payload.size() < 4) return fail("Failed to read sub-term no., error: failed to fill whole buffer");
      e.value = get_u32(payload.data());
      break;
    case 3: {
      auto m = types::decode_message<types::DbInputEntity>(payload);
      if (!m) return fail(fmt::format("Unable to decode WAL-file record, error: {}", m.error().text()));
      e.value = std::move(*m);
      break;
    }
    // An unknown type is not an error here: the entity keeps its default value, for which
    // record_key gives no key.
    default: break;
  }
  return e;
}

}  // namespace qz::rmc
