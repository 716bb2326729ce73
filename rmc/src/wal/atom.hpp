#pragma once
// Atoms: the units a transaction log file is made of (the file layout and its
// crash behaviour are described at the top of wal/wal.hpp).
//
// Every atom starts with the same 9 bytes: four magic bytes ("@wal", "@adr"
// or "@dat"), the atom's whole length as big-endian u32 (header included)
// and the version byte 1. Every integer in a log file is big-endian.
//
// This header holds the byte-exact encoders of the three kinds of atom, the
// checks a reader applies to an atom header, and the conversion between a
// `WalEntity` and the (type byte, payload) of a "@dat" record atom.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "gen/wal.hpp"

namespace qz::rmc {

class FileIo;

inline constexpr uint32_t ATOM_HEADER_SIZE = 9;
// Largest atom a reader accepts (the size field, header included).
inline constexpr uint32_t kMaxAtomSize = 2'000'000'000;
// Length of the "@wal" atom without its WalPrefix bytes.
inline constexpr uint32_t kWalHeaderSize = 33;
// A "@dat" atom: atom header, type, reserved byte and the u32 prefix size.
inline constexpr uint32_t kDataAtomHeaderSize = 15;

using Magic = std::array<char, 4>;
inline constexpr Magic kMagicWal{'@', 'w', 'a', 'l'};
inline constexpr Magic kMagicAdr{'@', 'a', 'd', 'r'};
inline constexpr Magic kMagicDat{'@', 'd', 'a', 't'};

// Big-endian helpers on byte strings. The getters read exactly 4 or 8 bytes
// at `p`; callers check the length first.
void put_u32(std::string& out, uint32_t v);
void put_u64(std::string& out, uint64_t v);
uint32_t get_u32(const char* p);
uint64_t get_u64(const char* p);

// The 9-byte header every atom starts with. `magic` is kept exactly as read.
struct Atom {
  uint32_t size = 0;
  Magic magic{};
  uint8_t version = 1;
  std::string body;  // size - 9 bytes when read from a file

  // Appends magic, size (big-endian) and the version byte 1, whatever
  // `version` holds.
  void encode_header(std::string& out) const;
  bool magic_differs(const Magic& expected) const { return magic != expected; }
};

// The in-memory image of the "@wal" header atom (without its WalPrefix).
struct WalHeader {
  uint64_t first_tx = 0;
  uint64_t last_tx = 0;
  Atom atom{.size = kWalHeaderSize, .magic = kMagicWal, .version = 1, .body = {}};
  uint32_t first_subterm = 0;
  uint32_t last_subterm = 0;

  // With `prefix` (or when the stored size is 0) the size becomes 33 plus
  // its length and the prefix bytes follow the counters; without it the
  // 33-byte patch of the header is produced and the size stays as stored.
  std::string encode(std::optional<std::string_view> prefix);
  // Widens the four counters to cover one record; true when one changed.
  // A transaction id of 0 resets `first_tx` to 0 (rollback records), and the
  // next non-zero id sets it again.
  bool update_range(uint64_t tx, uint32_t subterm);
  // Reads the four counters from a header atom's body (at least 24 bytes).
  static Result<WalHeader> decode_counters(std::string_view body);

  friend bool operator==(const WalHeader& a, const WalHeader& b) {
    return a.first_tx == b.first_tx && a.last_tx == b.last_tx && a.first_subterm == b.first_subterm &&
           a.last_subterm == b.last_subterm;
  }
};

// Record type byte of a "@dat" atom: 1 commit, 2 rollback, 3 row change.
// Any byte above 3 reads as 0 (Unknown).
uint8_t record_type_from_byte(uint8_t b);

// The "@dat" record atom.
struct DataAtom {
  Atom atom{.size = 0, .magic = kMagicDat, .version = 1, .body = {}};
  uint8_t type = 0;
  uint8_t reserved = 0;
  uint32_t prefix_size = 0;

  // Sets `type` and `size` (payload + 15) and returns the atom bytes.
  std::string encode(uint8_t record_type, std::string_view payload);
  // Encodes the entity's payload first; an Unknown entity gives type 0 and
  // no payload (the writer refuses it before it gets here).
  std::string encode(const types::WalEntity& entity);
};

// The transaction id, sub-term and version under which a record is indexed.
// Commit and row-change records carry the caller's sub-term and version;
// a rollback record is indexed as (tx 0, rolled-back sub-term, version 0).
struct RecordKey {
  uint64_t tx = 0;
  uint32_t subterm = 0;
  uint32_t version = 0;
};
// None for an Unknown entity.
std::optional<RecordKey> record_key(const types::WalEntity& entity, uint32_t subterm, uint32_t version);

// Checks the 9 bytes of an atom header: size within [9, 2,000,000,000],
// version 1 (size and version are checked before any magic).
Result<Atom> read_atom_size(std::string_view header9);

// Reads the atom at `offset` of `file`. No value (no error) when fewer than 9
// bytes are left or the body is cut short by the end of the file: a file that
// ends in a partly written atom reads as if that atom did not exist.
// Errors: the header checks above; "Wrong atom header {} readen while
// expecting {}" (magic byte lists) when `expected` differs; "Failed to read
// an Atom" for an empty body; I/O errors with their own text.
Result<std::optional<Atom>> read_atom(FileIo& file, uint64_t offset, std::optional<Magic> expected);

// "[64, 100, 97, 116]" for "@dat".
std::string fmt_magic(const Magic& m);

// Decodes the body of a "@dat" atom (type, reserved, prefix size, payload).
// Errors carry the texts a reader of records reports.
Result<types::WalEntity> decode_record_body(std::string_view body);

}  // namespace qz::rmc
