// Wire rules and the base records: node id, envelope, entity key, column
// value, data version, table reference, common reply, complete request.

#include <cmath>
#include <limits>
#include <unordered_set>

#include "support/wire_cases.hpp"

namespace qz::types {
namespace {

using namespace qz::types::testing;

// Nine varint bytes with the continuation bit set, each carrying seven one-bits: 63 in total. A
// following 01 supplies bit 63, so kFF9 + " 01" is 2^64 - 1, which is also -1 widened to 64 bits.
const std::string kFF9 = "ff ff ff ff ff ff ff ff ff";

// Each case pairs a message with its exact bytes. A field opens with its key, tag * 8 + wire type
// (0 varint, 1 64-bit, 2 length-delimited), so 2a is tag 5 with a length and 4a is tag 9 with a
// length. Plain fields at their default are left out, but a present nested message or a chosen
// oneof member is written even when empty or zero, since otherwise the reader could not tell it
// from an absent one.
TEST(BaseRecords, EncodeToTheExpectedBytes) {
  // Only txid is set, so commit stays at its default and must add no bytes after 08 05.
  ClusterComplete complete_new;
  complete_new.txid = 5;
  // Varints put the low seven bits first: 300 is 2 * 128 + 44, hence ac 02, and with the 01 before
  // it the packed run is three bytes long. The double 1.5 is little-endian, so its high bytes f8
  // 3f come last. In the table case the first column takes 0a (ten) bytes, and the empty second
  // one still appears as 2a 00, which keeps the number of columns right.
  check_all(std::vector<EncodeCase>{
      encode_case("default node id is empty", PeerUuid{}, ""),
      encode_case("present default peer is still written", BaseApi{.peer = PeerUuid{}}, "2a 00"),
      encode_case("Int 0 is written", VarType::make_int(0), "08 00"),
      encode_case("null value is empty", VarType{}, ""),
      encode_case("Flt 1.5", VarType::make_flt(1.5), "19 00 00 00 00 00 00 f8 3f"),
      encode_case("Bool false is written", VarType::make_bool(false), "20 00"),
      encode_case("empty Universal is written", VarType::make_text(""), "2a 00"),
      encode_case("negative int32 takes ten bytes", BaseApi{.version = -1}, "08 " + kFF9 + " 01"),
      encode_case("packed sub-terms", DataVersion{.term = 1, .subterm = {1, 300}}, "08 01 12 03 01 ac 02"),
      encode_case("empty lists write nothing", DataVersion{.term = 1, .last = 2}, "08 01 18 02"),
      encode_case("except list", DataVersion{.except = {7}}, "22 01 07"),
      encode_case("commit New is left out", complete_new, "08 05"),
      encode_case("complete with every field",
                  ClusterComplete{.txid = 1,
                                  .commit = SubtermState::PartyCommited,
                                  .key = EntityKey{1, 2, 3},
                                  .orig = PeerUuid{0, 1},
                                  .prev = EntityKey{},
                                  .base = BaseApi{.version = 1, .caller_idx = 2}},
                  "08 01 10 05 1a 06 08 01 10 02 18 03 22 02 10 01 2a 00 4a 04 08 01 20 02"),
      encode_case("common reply result as two's complement",
                  CommonReply{.result = static_cast<uint64_t>(-1)}, "08 " + kFF9 + " 01"),
      encode_case("table with columns",
                  TableRef{.oid = 16384, .db = "d", .schema = "s", .table = "t",
                           .columns = {ColumnRef{.attnum = 1, .oid = 23, .name = "id", .pk = true}, ColumnRef{}}},
                  "08 80 80 01 12 01 64 1a 01 73 22 01 74 2a 0a 08 01 10 17 1a 02 69 64 20 01 2a 00"),
  });
}

// Each case gives the input, the value it must decode to and the bytes which that value encodes
// to. The last two differ from the input where decoding normalises: unpacked lists come back
// packed, dropped tags are gone, and a bool sent as 5 returns as 1.
TEST(BaseRecords, DecodeByTheWireRules) {
  // 12 names no state; the field holds the plain number, so an unknown one can be kept and sent
  // on.
  ClusterComplete commit12;
  commit12.commit = 12;
  // In the first case 85 80 80 80 10 is 5 + 16 * 2^28 = 2^32 + 5, of which the low 32 bits leave
  // 5. Repeated scalars overwrite, but the two peer messages are merged field by field: the first
  // brings hi 1, the second lo 2. In the group case 1b opens tag 3 and 1c closes it, with a nested
  // group 0b 0c between; the 08 01 inside belongs to the group and must not reach hi, which
  // becomes 3 from the bytes after it.
  check_all(std::vector<DecodeCase>{
      decode_case("uint32 keeps the low 32 bits of 2^32 + 5", "10 85 80 80 80 10", EntityKey{.subterm = 5}, "10 05"),
      decode_case("negative version reads back", "08 " + kFF9 + " 01", BaseApi{.version = -1}, "08 " + kFF9 + " 01"),
      decode_case("unpacked sub-terms", "10 01 10 02", DataVersion{.subterm = {1, 2}}, "12 02 01 02"),
      decode_case("packed and unpacked mixed append in order", "10 01 12 02 02 03 10 04",
                  DataVersion{.subterm = {1, 2, 3, 4}}, "12 04 01 02 03 04"),
      decode_case("BaseApi tags 2 and 3 are dropped", "10 05 1a 01 00 08 01", BaseApi{.version = 1}, "08 01"),
      decode_case("CommonReply tags 2 to 8 are dropped", "10 01 19 00 00 00 00 00 00 00 00 22 00 2d 00 00 00 00 30 01 3a 00 40 01 08 07",
                  CommonReply{.result = 7}, "08 07"),
      decode_case("ClusterComplete tags 6 to 8 are dropped", "30 01 3a 01 00 40 02", ClusterComplete{}, ""),
      decode_case("unknown enum number is kept", "10 0c", commit12, "10 0c"),
      decode_case("two peer occurrences merge", "2a 02 08 01 2a 02 10 02", BaseApi{.peer = PeerUuid{1, 2}},
                  "2a 04 08 01 10 02"),
      decode_case("later scalar wins", "08 01 08 02", PeerUuid{.hi = 2}, "08 02"),
      decode_case("bool is any non-zero varint", "20 05", ColumnRef{.pk = true}, "20 01"),
      decode_case("oneof: last member wins", "08 05 2a 01 78", VarType::make_text("x"), "2a 01 78"),
      decode_case("unknown group is skipped", "1b 08 01 0b 0c 1c 08 03", PeerUuid{.hi = 3}, "08 03"),
      decode_case("unknown 32-bit field is skipped", "1d 01 02 03 04 10 01", PeerUuid{.lo = 1}, "10 01"),
  });
  auto decoded = decode_message<ClusterComplete>(unhex("10 0c"));
  ASSERT_TRUE(decoded);
  // Keeping the number does not make it a state: the conversion gives nothing, so code that needs
  // a state must handle that result.
  EXPECT_FALSE(SubtermState::from_i32(decoded->commit));
  EXPECT_NE(debug_text(*decoded).find("commit: 12"), std::string::npos);
  // Int 0 and null must stay distinct after decoding, although the only difference on the wire is
  // the oneof member's presence.
  EXPECT_NE(decode_message<VarType>(unhex("08 00")), decode_message<VarType>(unhex("")));
}

// The text after the prefix lists the fields from the innermost outwards, then the reason. In the
// first case 4a 04 enters base, 2a 02 enters peer, and 0a is tag 1 with a length where hi needs a
// varint. A fault in a key itself names only the enclosing fields, because the field is not yet
// known.
TEST(BaseRecords, DecodeFailuresNameTheFieldChain) {
  const std::string p = "failed to decode Protobuf message: ";
  // Similar faults differ in their reason. 2a 05 08 01 promises five bytes and has two, a buffer
  // underflow; 2a 01 08 01 has the bytes, but the value of 08 lies beyond the stated length of
  // one. A varint may have ten bytes, the tenth holding just bit 63, so 02 there is refused.
  // Unknown groups may nest 100 deep: the 101st start fails on the limit, while exactly 100 get
  // past it and fail only because the input ends where a key is due.
  check_all(std::vector<FailCase>{
      fail_case<ClusterComplete>("wire type chain", "4a 04 2a 02 0a 00",
                                 p + "PeerUuid.hi: BaseApi.peer: ClusterComplete.base: invalid wire type: "
                                     "LengthDelimited (expected Varint)"),
      fail_case<DbInputEntity>("non-UTF-8 db inside the entity's table", "12 03 12 01 ff",
                               p + "TableRef.db: DbInputEntity.table: invalid string value: data is not UTF-8 encoded"),
      fail_case<ClusterComplete>("varint cut off", "08 80", p + "ClusterComplete.txid: invalid varint"),
      fail_case<ClusterComplete>("key cut off", "80", p + "invalid varint"),
      fail_case<ClusterComplete>("eleven-byte varint", "08 ff ff ff ff ff ff ff ff ff ff 01",
                                 p + "ClusterComplete.txid: invalid varint"),
      fail_case<ClusterComplete>("tenth varint byte above 1", "08 ff ff ff ff ff ff ff ff ff 02",
                                 p + "ClusterComplete.txid: invalid varint"),
      fail_case<TableRef>("string cut off", "12 05 61 62", p + "TableRef.db: buffer underflow"),
      fail_case<BaseApi>("nested message cut off", "2a 05 08 01", p + "BaseApi.peer: buffer underflow"),
      fail_case<BaseApi>("nested fields run past the length", "2a 01 08 01", p + "BaseApi.peer: delimited length exceeded"),
      fail_case<PeerUuid>("tag 0", "00", p + "invalid tag value: 0"),
      fail_case<PeerUuid>("wire type 6", "0e", p + "invalid wire type value: 6"),
      fail_case<PeerUuid>("wire type 7", "0f", p + "invalid wire type value: 7"),
      fail_case<PeerUuid>("key above 32 bits", "80 80 80 80 10", p + "invalid key value: 4294967296"),
      fail_case<BaseApi>("key error inside a nested message", "2a 01 00", p + "BaseApi.peer: invalid tag value: 0"),
      fail_case<PeerUuid>("lone end group", "1c", p + "unexpected end group tag"),
      fail_case<PeerUuid>("end group of another tag", "1b 24", p + "unexpected end group tag"),
      fail_case<PeerUuid>("unknown field cut off", "1a 05 00", p + "buffer underflow"),
      fail_case<PeerUuid>("64-bit unknown cut off", "19 00 00", p + "buffer underflow"),
      fail_case<VarType>("double cut off", "19 00 00 00", p + "VarType.value: buffer underflow"),
      fail_case<PeerUuid>("group inside a known field", "0b 0c", p + "PeerUuid.hi: invalid wire type: StartGroup (expected Varint)"),
      fail_case_bytes<PeerUuid>("groups nested past the budget", std::string(101, '\x1b'), p + "recursion limit reached"),
      fail_case_bytes<PeerUuid>("groups nested to the budget", std::string(100, '\x1b'), p + "invalid varint"),
      fail_case<DataVersion>("packed run past its length", "12 01 80 01", p + "DataVersion.subterm: delimited length exceeded"),
      fail_case<DataVersion>("packed with the wrong wire type", "11 00 00 00 00 00 00 00 00",
                             p + "DataVersion.subterm: invalid wire type: SixtyFourBit (expected Varint)"),
  });
}

TEST(BaseRecords, TextForms) {
  // NaN is unequal to itself, so the case below compares its text instead of its value.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Short text is the first byte and the last three bytes of the 128-bit id. Floats print in plain
  // decimal without an exponent, even for 1e21 and 1e-7; whole values get no ".0", and negative
  // zero keeps its sign. Debug text shows optional members as Some(...) or None, escapes quotes
  // and line breaks, and prints an enum by name when the number has one, else as the number.
  check_all(std::vector<TextCase>{
      {"uuid text", PeerUuid{1, 2}.fmt(), "00000000-0000-0001-0000-000000000002"},
      {"uuid text of max hi", PeerUuid{~0ULL, 0}.fmt(), "ffffffff-ffff-ffff-0000-000000000000"},
      {"uuid text of the default", PeerUuid{}.fmt(), "00000000-0000-0000-0000-000000000000"},
      {"short text", PeerUuid{1, 2}.short_text(), "00..000002"},
      {"short text of the default", PeerUuid{}.short_text(), "00..000000"},
      {"short text of a 128-bit id",
       PeerUuid::short_text((static_cast<unsigned __int128>(0xab00000000000000ULL) << 64) | 0xabcdefULL), "ab..abcdef"},
      {"entity key", (EntityKey{7, 12, 3}).fmt(), "7.12.3"},
      {"Flt -0.0", VarType::make_flt(-0.0).to_text(), "-0"},
      {"Flt 100", VarType::make_flt(100.0).to_text(), "100"},
      {"Flt 1.0", VarType::make_flt(1.0).to_text(), "1"},
      {"Flt 0.1", VarType::make_flt(0.1).to_text(), "0.1"},
      {"Flt 1e21", VarType::make_flt(1e21).to_text(), "1000000000000000000000"},
      {"Flt 1e-7", VarType::make_flt(1e-7).to_text(), "0.0000001"},
      {"Flt NaN", VarType::make_flt(nan).to_text(), "NaN"},
      {"Flt inf", VarType::make_flt(inf).to_text(), "inf"},
      {"Flt -inf", VarType::make_flt(-inf).to_text(), "-inf"},
      {"UInt max", VarType::make_uint(~0ULL).to_text(), "18446744073709551615"},
      {"Int negative", VarType::make_int(-42).to_text(), "-42"},
      {"Bool", VarType::make_bool(true).to_text(), "true"},
      {"Universal", VarType::make_text("a b").to_text(), "a b"},
      {"null", VarType{}.to_text(), ""},
      {"debug node id", debug_text(PeerUuid{1, 2}), "PeerUuid { hi: 1, lo: 2 }"},
      {"debug data version", debug_text(DataVersion{.term = 5, .subterm = {1, 2}, .last = 3}),
       "DataVersion { term: 5, subterm: [1, 2], last: 3, except: [] }"},
      {"debug oneof and presence", debug_text(BaseApi{.peer = PeerUuid{}}),
       "BaseApi { version: 0, caller_idx: 0, peer: Some(PeerUuid { hi: 0, lo: 0 }) }"},
      {"debug value member", debug_text(VarType::make_text("q\"\n")), "VarType { value: Some(Universal(\"q\\\"\\n\")) }"},
      {"debug null value", debug_text(VarType{}), "VarType { value: None }"},
      {"debug enum name", debug_text(ClusterComplete{.commit = SubtermState::Rollback}),
       "ClusterComplete { txid: 0, commit: Rollback, key: None, orig: None, prev: None, base: None }"},
      {"debug enum number", debug_text(ClusterComplete{.commit = 12}),
       "ClusterComplete { txid: 0, commit: 12, key: None, orig: None, prev: None, base: None }"},
  });
}

// The known states are the numbers 0 to 9 without a gap; 10 and -1 are the nearest values outside
// on either side.
TEST(BaseRecords, SubtermStateConversions) {
  for (int32_t n = 0; n <= 9; ++n) {
    auto s = SubtermState::from_i32(n);
    // ASSERT rather than EXPECT, because the next line dereferences the result.
    ASSERT_TRUE(s) << n;
    EXPECT_EQ(static_cast<int32_t>(*s), n);
  }
  EXPECT_FALSE(SubtermState::from_i32(10));
  EXPECT_FALSE(SubtermState::from_i32(-1));
  // The text has the enumerator's exact spelling, with a single "t".
  EXPECT_EQ(SubtermState(SubtermState::PartyCommited).fmt(), "PartyCommited");
  EXPECT_EQ(SubtermState(SubtermState::ClusterCommited).fmt(), "ClusterCommited");
}

TEST(BaseRecords, NodeIdParsesItsOwnText) {
  PeerUuid id{0x0123456789abcdefULL, 0xfedcba9876543210ULL};
  EXPECT_EQ(PeerUuid::parse(id.fmt()), id);
  // Upper-case digits are accepted, though fmt writes lower case.
  EXPECT_EQ(PeerUuid::parse("01234567-89AB-CDEF-FEDC-BA9876543210"), id);
  // The dashes are required: the same 32 digits without them are refused. The next case has the
  // right shape but ends in a non-hex digit.
  EXPECT_FALSE(PeerUuid::parse("0123456789abcdeffedcba9876543210"));
  EXPECT_FALSE(PeerUuid::parse("01234567-89ab-cdef-fedc-ba987654321g"));
  // The high half decides first, so 1 before 2 outweighs the larger low half, 9 against 0.
  EXPECT_LT((PeerUuid{1, 9}), (PeerUuid{2, 0}));
}

TEST(BaseRecords, MergeAppliesOnTopOfExistingValues) {
  DataVersion dv{.term = 9, .subterm = {1}};
  // Merging does not reset the target: 12 01 02 appends 2 to the list, 18 04 sets last, and term
  // keeps its 9 because the input does not mention it.
  ASSERT_TRUE(merge_from(dv, unhex("12 01 02 18 04")));
  EXPECT_EQ(dv, (DataVersion{.term = 9, .subterm = {1, 2}, .last = 4}));
}

TEST(BaseRecords, EncodeIntoAFixedBufferChecksRoom) {
  std::array<uint8_t, 3> small{};
  // The message needs six bytes: 08 01 for version, 2a 02 to open peer and 08 01 for its hi; lo is
  // 0 and left out.
  auto r = encode_into(BaseApi{.version = 1, .peer = PeerUuid{1, 0}}, small);
  ASSERT_FALSE(r);
  // The error gives the size of the whole message and the room there was, so a caller can see how
  // large a buffer to bring.
  EXPECT_EQ(r.error(), (EncodeError{.required = 6, .remaining = 3}));
  // The buffer is still all zero: room is checked before the first byte is written, so a failed
  // call leaves no partial message.
  EXPECT_EQ(small, (std::array<uint8_t, 3>{}));
  std::array<uint8_t, 8> room{};
  // On success the result is the number of bytes written, which can be less than the buffer; only
  // that prefix is compared below.
  ASSERT_EQ(encode_into(BaseApi{.version = 1, .peer = PeerUuid{1, 0}}, room), 6u);
  EXPECT_EQ(hex(std::string_view(reinterpret_cast<char*>(room.data()), 6)), "08 01 2a 02 08 01");
}

TEST(BaseRecords, NodeIdsKeyHashMaps) {
  // The repeated id collapses into one entry, while the id with its halves swapped counts as a
  // different one, so two remain.
  std::unordered_set<PeerUuid> ids{PeerUuid{1, 2}, PeerUuid{2, 1}, PeerUuid{1, 2}};
  EXPECT_EQ(ids.size(), 2u);
  EXPECT_TRUE(ids.contains(PeerUuid{2, 1}));
}

}  // namespace
}  // namespace qz::types
