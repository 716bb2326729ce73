// Log records: the log file header, logged sub-term data with its request
// and response, boundary records and the log data record content.

#include "support/wire_cases.hpp"

namespace qz::types {
namespace {

using namespace qz::types::testing;

std::string hex_of(std::string_view text) { return hex(text); }

// The variant index picks the wire tag: index 0 is Frame in field 2 (12), index 1 is Pk in field 3
// (1a), index 2 is Path in field 4 (22). An empty list still sets the member.
BoundaryType frames(std::vector<Frame> f) {
  BoundaryType b;
  b.value.emplace(std::in_place_index<0>, FrameBoundary{std::move(f)});
  return b;
}

// Index 1 is PkId, written as 10 followed by the varint. An id of 0 is still written, as 10 00,
// because the member is set.
Frame pk_frame(uint32_t id) {
  Frame f;
  f.value.emplace(std::in_place_index<1>, id);
  return f;
}

// Index 0 is Column, written as 0a, a length and the bytes. The empty name gives 0a 00, which
// differs from a frame without a value.
Frame column_frame(std::string name) {
  Frame f;
  f.value.emplace(std::in_place_index<0>, std::move(name));
  return f;
}

TEST(LogRecords, EncodeToTheExpectedBytes) {
  WalPrefix described{.description = std::string(kWalDescription)};
  WalPrefix with_term = described;
  with_term.term = 1;
  WalData data;
  data.subterm = 2;
  data.data = {DbInputEntity{.tx = 1}};
  // Assigning an empty key makes prev present, so it is written as 2a 00. Left unset, it would add
  // no bytes.
  data.prev = EntityKey{};
  BoundaryType pk;
  pk.value.emplace(std::in_place_index<1>, PkBoundary{.pk_id = {1, 2}, .pk = {VarType::make_int(3)}});
  BoundaryType path;
  // The body is 9 bytes: 0a 00 for the present empty pk, 12 01 61 for the path "a", and 1a 02 20
  // 01 for the value holding Bool true.
  path.value.emplace(std::in_place_index<2>,
                     PathBoundary{.pk = PkBoundary{}, .path = "a", .value = VarType::make_bool(true)});
  Frame left_only;
  left_only.left = VarType{};
  // The number 300 shows the two term encodings apart. As a varint it is ac 02: the low seven bits
  // 2c with the continuation bit, then 2. As fixed64 it is 2c 01 and six zero bytes, lowest byte
  // first. Mixing them up would make requests and responses unreadable to the other side.
  check_all(std::vector<EncodeCase>{
      encode_case("default header is empty", WalPrefix{}, ""),
      encode_case("header with the description", described, "0a 65 " + hex_of(kWalDescription)),
      encode_case("header with a term", with_term, "0a 65 " + hex_of(kWalDescription) + " 29 01 00 00 00 00 00 00 00"),
      encode_case("header strings and time", WalPrefix{.node = "n", .cluster = "c", .leader = "l", .time = 2},
                  "12 01 6e 1a 01 63 22 01 6c 31 02 00 00 00 00 00 00 00"),
      encode_case("sub-term data, state New left out, empty prev written", data, "08 02 1a 02 08 01 2a 00"),
      encode_case("state written when set", WalData{.state = SubtermState::ClusterCommited}, "20 07"),
      encode_case("versions packed", WalDataEntityRequest{.subterm = 0, .version = {1, 300}}, "12 03 01 ac 02"),
      encode_case("empty versions write nothing", WalDataEntityRequest{.subterm = 3}, "08 03"),
      encode_case("request term is a varint",
                  WalDataRequest{.term = 300, .data = {WalDataEntityRequest{}}, .base = BaseApi{}},
                  "08 ac 02 12 00 4a 00"),
      encode_case("response term is fixed64", WalDataResponse{.term = 300, .data = {WalData{}}, .base = BaseApi{}},
                  "09 2c 01 00 00 00 00 00 00 12 00 4a 00"),
      encode_case("whole response", WalWholeResponse{.content = "\x01\xff"}, "0a 02 01 ff"),
      encode_case("frames", frames({column_frame(""), pk_frame(0), left_only}),
                  "12 0c 0a 02 0a 00 0a 02 10 00 0a 02 1a 00"),
      encode_case("frame members before ends",
                  Frame{.value = Frame::Value{std::in_place_index<0>, "c"}, .left = VarType{}, .rigft = VarType::make_int(1)},
                  "0a 01 63 1a 00 22 02 08 01"),
      encode_case("primary-key boundary", pk, "1a 08 0a 02 01 02 12 02 08 03"),
      encode_case("path boundary", path, "22 09 0a 00 12 01 61 1a 02 20 01"),
      encode_case("no boundary member", BoundaryType{}, ""),
  });
  // The expected bytes above carry this length as the literal 65, which is 101 in hex, so a
  // changed description must be followed by a change there.
  EXPECT_EQ(kWalDescription.size(), 101u);
  // One tag byte, one length byte and 101 bytes of text. The length fits one byte because it is
  // below 128.
  EXPECT_EQ(encoded_len(described), 103u);
}

TEST(LogRecords, DecodeByTheFieldRules) {
  WalData prev_present;
  prev_present.prev = EntityKey{};
  BoundaryType pk_last;
  pk_last.value.emplace(std::in_place_index<1>, PkBoundary{});
  // Each case gives the input bytes, the value they decode to and that value's encoding in our
  // form. The two byte strings differ where the input is not canonical: versions sent as 10 01 10
  // 02 come back packed as 12 02 01 02. A repeated oneof member of the same kind is merged, while
  // a different kind replaces the earlier one.
  check_all(std::vector<DecodeCase>{
      decode_case("default header", "", WalPrefix{}, ""),
      decode_case("header tags above 6 are dropped", "38 01 29 05 00 00 00 00 00 00 00", WalPrefix{.term = 5},
                  "29 05 00 00 00 00 00 00 00"),
      decode_case("sub-term data tag 2 is dropped", "12 01 00 10 05 08 01", WalData{.subterm = 1}, "08 01"),
      decode_case("present empty prev", "2a 00", prev_present, "2a 00"),
      decode_case("unknown state kept", "20 63", WalData{.state = 99}, "20 63"),
      decode_case("unpacked versions", "10 01 10 02", WalDataEntityRequest{.version = {1, 2}}, "12 02 01 02"),
      decode_case("request tags 3 to 8 dropped", "18 01 22 00 4a 00", WalDataRequest{.base = BaseApi{}}, "4a 00"),
      decode_case("response tags 3 to 8 dropped", "18 01 40 02 09 01 00 00 00 00 00 00 00",
                  WalDataResponse{.term = 1}, "09 01 00 00 00 00 00 00 00"),
      decode_case("boundary tag 1 only", "0a 00", BoundaryType{}, ""),
      decode_case("Frame then Pk ends with Pk", "12 00 1a 00", pk_last, "1a 00"),
      decode_case("Frame twice keeps both frames in order", "12 04 0a 02 10 01 12 04 0a 02 10 02",
                  frames({pk_frame(1), pk_frame(2)}), "12 08 0a 02 10 01 0a 02 10 02"),
      decode_case("Column then PkId ends with PkId", "0a 01 78 10 05", pk_frame(5), "10 05"),
      decode_case("empty Column is set", "0a 00", column_frame(""), "0a 00"),
      decode_case("present empty left", "1a 00", Frame{.left = VarType{}}, "1a 00"),
      decode_case("frame tags above 4 dropped", "28 01 30 01", Frame{}, ""),
  });
}

TEST(LogRecords, DecodeFailures) {
  const std::string p = "failed to decode Protobuf message: ";
  // Messages name the failing field first and then each enclosing field outwards. In the deep
  // chain, 12 06 opens a response entry, 1a 04 its change and 22 02 an old_data entry, whose key
  // varint 80 has its continuation bit set but no byte after it.
  check_all(std::vector<FailCase>{
      fail_case<WalDataResponse>("response term as varint", "08 01",
                                 p + "WalDataResponse.term: invalid wire type: Varint (expected SixtyFourBit)"),
      fail_case<WalDataRequest>("request term as fixed64", "09 01 00 00 00 00 00 00 00",
                                p + "WalDataRequest.term: invalid wire type: SixtyFourBit (expected Varint)"),
      fail_case<WalPrefix>("header term cut short", "29 01 02 03", p + "WalPrefix.term: buffer underflow"),
      fail_case<WalPrefix>("node not UTF-8", "12 01 ff", p + "WalPrefix.node: invalid string value: data is not UTF-8 encoded"),
      fail_case<WalDataResponse>("deep chain into a logged change", "12 06 1a 04 22 02 08 80",
                                 p + "DbInputEntity.old_data: WalData.data: WalDataResponse.data: invalid varint"),
      fail_case<ClusterInput>("frame column not UTF-8", "1a 07 12 05 0a 03 0a 01 c0",
                              p + "Frame.value: FrameBoundary.frame: BoundaryType.value: ClusterInput.boundaries: invalid "
                                  "string value: data is not UTF-8 encoded"),
      fail_case<PathBoundary>("path value member", "1a 02 08 80", p + "VarType.value: PathBoundary.value: invalid varint"),
  });
  // A failed member decode keeps the member that was set.
  BoundaryType b = frames({pk_frame(1)});
  // 1a 02 starts a Pk member of two bytes, and 0a 80 is a pk_id list whose length varint is cut
  // off. The switch from Frame to Pk may take effect only once the new member has decoded
  // completely.
  EXPECT_FALSE(merge_from(b, unhex("1a 02 0a 80")));
  EXPECT_EQ(b, frames({pk_frame(1)}));
}

TEST(LogRecords, HeaderRoundTrip) {
  const WalPrefix h{.description = std::string(kWalDescription),
                    .node = "node-id",
                    .cluster = "cluster-id",
                    .leader = "00000000-0000-0001-0000-000000000002",
                    .term = 12,
                    .time = 1234};
  // encode appends to the buffer it is given. The six bytes of "prefix" must stay in front, and
  // decoding starts after them.
  std::string buf = "prefix";
  ASSERT_TRUE(h.encode(buf));
  auto back = WalPrefix::decode(std::string_view(buf).substr(6));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, h);
}

TEST(LogRecords, TextForms) {
  // Each row holds a name, the actual text and the expected text. Enum fields print as names even
  // at zero, as in "action: Update". The jwt prints as its length, so the token itself stays out
  // of text output.
  check_all(std::vector<TextCase>{
      {"unknown record", WalEntity{}.fmt(), "Unknown"},
      {"rollback record", WalEntity{uint32_t{17}}.fmt(), "RollbackEntity(17)"},
      {"commit record", WalEntity{DbCommitEntity{.txid = 7, .commit = 1}}.fmt(),
       "CommitEntity(DbCommitEntity { txid: 7, commit: Commit })"},
      {"change record", WalEntity{DbInputEntity{.tx = 1, .jwt = "abc"}}.fmt(),
       "DbInputEntity(DbInputEntity { tx: 1, table: None, old_data: {}, new_data: {}, action: Update, origin: None, "
       "iso: ReadCommitted, user_role: \"\", jwt: <3 bytes> })"},
      {"frame prints its ends before its column", debug_text(pk_frame(5)),
       "Frame { left: None, rigft: None, value: Some(PkId(5)) }"},
      {"column member quoted", debug_text(column_frame("c")), "Frame { left: None, rigft: None, value: Some(Column(\"c\")) }"},
      {"boundary member", debug_text(frames({})), "BoundaryType { value: Some(Frame(FrameBoundary { frame: [] })) }"},
      {"whole response bytes", debug_text(WalWholeResponse{.content = "\x01\x02"}), "WalWholeResponse { content: [1, 2] }"},
  });
  // kind() depends on which alternative is held and not on its content: a rollback to 0 is still
  // kind 2.
  EXPECT_EQ(WalEntity{DbInputEntity{}}.kind(), 3);
  EXPECT_EQ(WalEntity{uint32_t{0}}.kind(), 2);
}

TEST(LogRecords, BoundaryCopiesAreDeep) {
  BoundaryType original;
  original.value.emplace(std::in_place_index<2>,
                         PathBoundary{.pk = PkBoundary{.pk_id = {1}}, .path = "p", .value = VarType::make_text("v")});
  BoundaryType copy = original;
  // std::get throws on the wrong alternative, so the member is checked before it is used.
  ASSERT_TRUE(copy.value && copy.value->index() == 2);
  auto& path = std::get<2>(*copy.value);
  // Changes are made at several depths: inside the nested pk list, in the path string and in the
  // value. If the copy shared any of these with the original, the checks on kept would see the new
  // contents.
  path.pk->pk_id.push_back(2);
  path.path = "changed";
  path.value = VarType::make_int(1);
  const auto& kept = std::get<2>(*original.value);
  EXPECT_EQ(kept.pk->pk_id, std::vector<uint32_t>{1});
  EXPECT_EQ(kept.path, "p");
  EXPECT_EQ(kept.value, VarType::make_text("v"));
}

}  // namespace
}  // namespace qz::types
