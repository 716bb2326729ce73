// Row-change and local-service records: DbInputEntity with its column
// maps, DbCommitEntity, info and merge messages, and their helpers.

#include "support/wire_cases.hpp"

namespace qz::types {
namespace {

using namespace qz::types::testing;

// Builds an entity in which only the two column maps can differ from the defaults, so the expected
// bytes consist of tag 4 entries for old_data and tag 5 entries for new_data.
DbInputEntity entity_with(std::map<uint32_t, VarType> old_data, std::map<uint32_t, VarType> new_data) {
  DbInputEntity e;
  e.old_data = std::move(old_data);
  e.new_data = std::move(new_data);
  return e;
}

TEST(RowChangeRecords, EncodeToTheExpectedBytes) {
  // Every field gets a value that is not its default, since a default would be left out of the
  // bytes. The tags then run 1, 2 and 4 to 10, with no tag 3. The two maps share column 2 but hold
  // different texts, so swapping them would show.
  DbInputEntity full;
  full.tx = 7;
  full.table = TableRef{.schema = "s", .table = "t"};
  full.old_data = {{2, VarType::make_text("a")}};
  full.new_data = {{2, VarType::make_text("b")}};
  full.action = Action::Insert;
  full.origin = PeerUuid{0, 1};
  full.iso = Isolation::Serializable;
  full.user_role = "r";
  full.jwt = "j";
  // A map entry omits a key of 0 and a null value, so a null under key 0 shrinks to 22 00. Int 0
  // still writes 08 00, because a chosen oneof member is written even at zero; that is what tells
  // it from null. Prepare is number 0 and vanishes from the commit record, leaving 08 05.
  check_all(std::vector<EncodeCase>{
      encode_case("null value under key 0", entity_with({{0, VarType{}}}, {}), "22 00"),
      encode_case("new value under key 1", entity_with({}, {{1, VarType::make_int(5)}}), "2a 06 08 01 12 02 08 05"),
      encode_case("Int 0 under key 0", entity_with({{0, VarType::make_int(0)}}, {}), "22 04 12 02 08 00"),
      encode_case("empty maps write nothing", DbInputEntity{}, ""),
      encode_case("every field in tag order", full,
                  "08 07 12 06 1a 01 73 22 01 74 22 07 08 02 12 03 2a 01 61 2a 07 08 02 12 03 2a 01 62 "
                  "30 01 3a 02 10 01 40 03 4a 01 72 52 01 6a"),
      encode_case("commit record", DbCommitEntity{.txid = 5, .commit = CommitAction::Prepare}, "08 05"),
      encode_case("rollback record without txid", DbCommitEntity{.txid = 0, .commit = CommitAction::Rollback}, "10 02"),
      encode_case("merge without key", MergeRequest{.pull = true}, "10 01"),
      encode_case("merge with a default key", MergeRequest{.key = EntityKey{}, .pull = true}, "0a 00 10 01"),
      encode_case("info request", InfoRequest{.input = "sr"}, "0a 02 73 72"),
      encode_case("reply without rows", InfoReply{}, ""),
      encode_case("reply with one empty row", InfoReply{.rows = {InfoRow{}}}, "0a 00"),
      encode_case("reply with a runtime row", InfoReply{.rows = {InfoRow{"transactions", "3", "R"}}},
                  "0a 14 0a 0c 74 72 61 6e 73 61 63 74 69 6f 6e 73 12 01 33 1a 01 52"),
  });
}

TEST(RowChangeRecords, DecodeMapsAndUnknownFields) {
  // The action is stored as a plain number, so it can hold 9, which names no known action, and
  // must give it back unchanged when encoded.
  DbInputEntity action9;
  action9.action = 9;
  // Entry fields may come in any order and more than once. In the repeat case the key goes from 1
  // to 3 while the value 7 is merged with an empty message, so the pair is stored under 3 and
  // nothing under 1. Two whole entries with the same key are not merged: the later value replaces
  // the earlier one.
  check_all(std::vector<DecodeCase>{
      decode_case("tag 3 varint is dropped", "18 05 08 01", DbInputEntity{.tx = 1}, "08 01"),
      decode_case("tag 3 64-bit is dropped", "19 01 02 03 04 05 06 07 08", DbInputEntity{}, ""),
      decode_case("tag 3 length-delimited is dropped", "1a 02 00 00", DbInputEntity{}, ""),
      decode_case("entry without key is column 0", "22 02 12 00", entity_with({{0, VarType{}}}, {}), "22 00"),
      decode_case("entry without value is null", "22 02 08 05", entity_with({{5, VarType{}}}, {}), "22 02 08 05"),
      decode_case("later entry of a key wins", "22 06 08 05 12 02 08 01 22 06 08 05 12 02 08 02",
                  entity_with({{5, VarType::make_int(2)}}, {}), "22 06 08 05 12 02 08 02"),
      decode_case("entry fields repeat: key overwritten, value merged", "2a 0a 08 01 12 02 08 07 08 03 12 00",
                  entity_with({}, {{3, VarType::make_int(7)}}), "2a 06 08 03 12 02 08 07"),
      decode_case("unknown entry field is skipped", "22 04 18 01 08 02", entity_with({{2, VarType{}}}, {}),
                  "22 02 08 02"),
      decode_case("map key sent with varint wire type still reads an entry", "20 02 08 05",
                  entity_with({{5, VarType{}}}, {}), "22 02 08 05"),
      decode_case("unknown action number is kept", "30 09", action9, "30 09"),
      decode_case("merge request", "0a 02 08 01 18 01", MergeRequest{.key = EntityKey{.term = 1}, .force_commit = true},
                  "0a 02 08 01 18 01"),
      decode_case("info reply rows append", "0a 02 0a 00 0a 00 0a 02 1a 00",
                  InfoReply{.rows = {InfoRow{}, InfoRow{}, InfoRow{}}}, "0a 00 0a 00 0a 00"),
  });
}

TEST(RowChangeRecords, DecodeFailures) {
  const std::string p = "failed to decode Protobuf message: ";
  // The map entry adds no name of its own to the path, so a bad key is reported under the map
  // field alone. Two length faults are told apart: 22 05 claims five bytes where two remain, a
  // buffer underflow, while 22 01 08 01 has a key that runs past its one-byte entry, a delimited
  // length exceeded.
  check_all(std::vector<FailCase>{
      fail_case<DbInputEntity>("action as length-delimited", "32 00",
                               p + "DbInputEntity.action: invalid wire type: LengthDelimited (expected Varint)"),
      fail_case<InfoRequest>("input not UTF-8", "0a 02 c3 28",
                             p + "InfoRequest.input: invalid string value: data is not UTF-8 encoded"),
      fail_case<DbInputEntity>("value member with the wrong wire type", "22 04 12 02 0a 00",
                               p + "VarType.value: DbInputEntity.old_data: invalid wire type: LengthDelimited (expected "
                                   "Varint)"),
      fail_case<DbInputEntity>("entry key with the wrong wire type", "2a 02 0a 00",
                               p + "DbInputEntity.new_data: invalid wire type: LengthDelimited (expected Varint)"),
      fail_case<DbInputEntity>("entry longer than the input", "22 05 08 01", p + "DbInputEntity.old_data: buffer underflow"),
      fail_case<DbInputEntity>("entry fields past the entry", "22 01 08 01",
                               p + "DbInputEntity.old_data: delimited length exceeded"),
      fail_case<DbInputEntity>("jwt not UTF-8", "52 01 ff",
                               p + "DbInputEntity.jwt: invalid string value: data is not UTF-8 encoded"),
      fail_case<DbCommitEntity>("commit cut off", "10", p + "DbCommitEntity.commit: invalid varint"),
      fail_case<MergeRequest>("pull as 64-bit", "11 00 00 00 00 00 00 00 00",
                              p + "MergeRequest.pull: invalid wire type: SixtyFourBit (expected Varint)"),
  });
}

TEST(RowChangeRecords, TextForms) {
  DbInputEntity e;
  e.tx = 3;
  e.table = TableRef{.schema = "public", .table = "items"};
  e.new_data = {{1, VarType::make_int(5)}, {2, VarType{}}};
  e.action = 9;
  e.user_role = "app";
  // Twelve characters long, which is the count the debug text shows in place of the token.
  e.jwt = "secret-token";
  // An entity that is present but has no table prints the verb for action 0 and then NA. A step
  // with no entity at all has no action to name and prints the invalid-action text with NA
  // instead.
  TxStep no_table{TxStep::Commit{DbInputEntity{}}};
  TxStep insert{TxStep::Prepare{DbInputEntity{.table = TableRef{.schema = "public", .table = "items"}, .action = 1}}};
  TxStep bad_action{TxStep::Commit{e}};
  TxStep del{TxStep::Commit{DbInputEntity{.table = TableRef{.schema = "s", .table = "t"}, .action = 3}}};
  // Actions 2 and 3 both give the verb delete, so the verb alone does not tell a truncate from a
  // delete. A number outside 0 to 3 yields an error sentence in place of a verb, and a step still
  // appends the table name after it.
  check_all(std::vector<TextCase>{
      {"change debug text hides the token", debug_text(e),
       "DbInputEntity { tx: 3, table: Some(TableRef { oid: 0, db: \"\", schema: \"public\", table: \"items\", "
       "columns: [] }), old_data: {}, new_data: {1: VarType { value: Some(Int(5)) }, 2: VarType { value: None }}, "
       "action: 9, origin: None, iso: ReadCommitted, user_role: \"app\", jwt: <12 bytes> }"},
      {"commit record", debug_text(DbCommitEntity{.txid = 7, .commit = CommitAction::Commit}),
       "DbCommitEntity { txid: 7, commit: Commit }"},
      {"verb update", Action::sql_verb(0), "update"},
      {"verb insert", Action::sql_verb(1), "insert"},
      {"verb delete", Action::sql_verb(2), "delete"},
      {"verb of truncate", Action::sql_verb(3), "delete"},
      {"verb of 9", Action::sql_verb(9), "An invalid 'action' field value: 9"},
      {"verb of -1", Action::sql_verb(-1), "An invalid 'action' field value: -1"},
      {"step rollback", TxStep{TxStep::Rollback{42}}.fmt(), "Rollback 42"},
      {"step without table", no_table.fmt(), "Commit update NA"},
      {"step without entity", TxStep{TxStep::Prepare{}}.fmt(), "Prepare An invalid 'action' field value NA"},
      {"step insert", insert.fmt(), "Prepare insert public.items"},
      {"step delete", del.fmt(), "Commit delete s.t"},
      {"step with action 9", bad_action.fmt(), "Commit An invalid 'action' field value: 9 public.items"},
      {"action name", std::string(Action(Action::Truncate).fmt()), "Truncate"},
      {"isolation name", std::string(Isolation(Isolation::RepeatableRead).fmt()), "RepeatableRead"},
  });
  // States the rule by itself, so it keeps guarding the token even if the full expected text above
  // is edited.
  EXPECT_EQ(debug_text(e).find("secret"), std::string::npos);
  // The number given in each of these three lines lies outside the enum, and from_i32 answers with
  // an empty result instead of a made-up value. The messages themselves keep such numbers, as the
  // decode test shows for action 9.
  EXPECT_FALSE(Action::from_i32(9));
  EXPECT_FALSE(Isolation::from_i32(4));
  EXPECT_FALSE(CommitAction::from_i32(3));
  EXPECT_EQ(CommitAction::from_i32(2), CommitAction(CommitAction::Rollback));
}

TEST(RowChangeRecords, InfoCodesAndModuleRows) {
  // The iterator holds the position, and iter_next advances it until it returns nothing. The
  // letters pin both the set of codes and their order.
  auto it = InfoRequestType::iter();
  std::string letters;
  while (auto code = InfoRequestType::iter_next(it)) letters += code->letter();
  EXPECT_EQ(letters, "SCNHROEITDA");
  EXPECT_FALSE(InfoRequestType::iter_next(it));
  // The second call after the end checks that a finished iterator stays finished and does not
  // start over.
  EXPECT_FALSE(InfoRequestType::iter_next(it));

  const InfoRow n{"x", "y", "N"};
  // The module text must be exactly the one character: another letter case, a longer text and an
  // empty text all fail.
  EXPECT_TRUE(str_is_char(n, 'N'));
  EXPECT_FALSE(str_is_char(InfoRow{"x", "y", "n"}, 'N'));
  EXPECT_FALSE(str_is_char(InfoRow{"x", "y", "NN"}, 'N'));
  EXPECT_FALSE(str_is_char(InfoRow{}, 'N'));

  InfoRow accented = InfoRow::create("name", "value", U'\u00e9');
  EXPECT_EQ(accented.module, "\xc3\xa9");
  // The comparison is by code point, not by byte: the module is stored as c3 a9, and neither byte
  // equals E9.
  EXPECT_TRUE(str_is_char(accented, 0xE9));
  // The euro sign needs three UTF-8 bytes, so create must handle characters beyond the two-byte
  // range.
  EXPECT_EQ(InfoRow::create("a", "b", U'\u20ac').module, "\xe2\x82\xac");
  EXPECT_EQ(InfoRow::create("config_table_name", "public.qz_config", 'S'),
            (InfoRow{"config_table_name", "public.qz_config", "S"}));
}

TEST(RowChangeRecords, CopiesOwnTheirMaps) {
  DbInputEntity a = entity_with({{1, VarType::make_text("x")}}, {});
  DbInputEntity b = a;
  // Writing through the copy must not reach the original. If the maps were shared, column 1 of a
  // would read y.
  b.old_data[1] = VarType::make_text("y");
  EXPECT_EQ(a.old_data.at(1), VarType::make_text("x"));
}

}  // namespace
}  // namespace qz::types
