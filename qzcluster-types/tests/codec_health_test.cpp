// Health, election and history records, the compact data version and the
// database state check.

#include "support/wire_cases.hpp"

namespace qz::types {
namespace {

using namespace qz::types::testing;

// Nine bytes of ff give 63 one bits, and the 01 appended at each use adds the last, which together
// is -1 as a ten-byte varint.
const std::string kFF9 = "ff ff ff ff ff ff ff ff ff";

TEST(HealthRecords, EncodeToTheExpectedBytes) {
  PingEventResponse up;
  up.up = true;
  PingEventResponse minus;
  // The state is held as a plain number, so it can carry -1, for which PingState has no value.
  minus.state = -1;
  // Rank 300 is 2 * 128 + 44, so it is written as ac, which is 44 with the continuation bit, and
  // then 02. Request and reply number their fields differently: ps is tag 5 in the ping request
  // but tag 4 in the reply, where tag 5 is the state, so the bytes of one cannot be read as the
  // other.
  check_all(std::vector<EncodeCase>{
      encode_case("compact version", DataVersionCompact{.term = 5, .least = DataSubVersion{2, 5, 3}, .last = 7},
                  "08 05 12 06 08 02 10 05 18 03 18 07"),
      encode_case("rank 300", Ps{.rank = 300}, "08 ac 02"),
      encode_case("all counters", Ps{1, 2, 3, 4, 5, 6}, "08 01 10 02 18 03 20 04 28 05 30 06"),
      encode_case("db reply defaults", PingDbEventResponse{}, ""),
      encode_case("db reply Error with text", PingDbEventResponse{.state = DbTxState::Error, .text = "x"}, "08 04 12 01 78"),
      encode_case("ping reply Na and down", PingEventResponse{}, ""),
      encode_case("ping reply up", up, "30 01"),
      // Tag 16, written only when set: a peer that does not know it reads
      // nothing, and one that does reads its absence as false.
      encode_case("ping request catching up", PingEventRequest{.catching_up = true}, "80 01 01"),
      encode_case("ping reply catching up", PingEventResponse{.catching_up = true}, "80 01 01"),
      encode_case("ping reply state -1", minus, "28 " + kFF9 + " 01"),
      encode_case("ping request",
                  PingEventRequest{.leader = PeerUuid{},
                                   .term = 2,
                                   .logc = 3,
                                   .runs = 4,
                                   .ps = Ps{},
                                   .data_version = {DataVersionCompact{}},
                                   .base = BaseApi{}},
                  "0a 00 10 02 18 03 20 04 2a 00 3a 00 4a 00"),
      encode_case("ping reply",
                  PingEventResponse{.leader = PeerUuid{}, .term = 2, .logc = 3, .ps = Ps{}, .state = PingState::Leader,
                                    .up = true, .data_version = {DataVersionCompact{}}, .base = BaseApi{}},
                  "0a 00 10 02 18 03 22 00 28 04 30 01 3a 00 4a 00"),
      encode_case("election request", ElectionEventRequest{.to_term = 9, .ps = Ps{}, .base = BaseApi{}}, "08 09 12 00 4a 00"),
      encode_case("confirm request",
                  CompleteEventRequest{.commit = true, .term = 2, .back = PeerUuid{}, .rsvr = PeerUuid{}, .base = BaseApi{}},
                  "08 01 10 02 1a 00 22 00 4a 00"),
      encode_case("history request", HistoryEventRequest{.terms = {TermHistory{1, 2}}, .base = BaseApi{}},
                  "0a 04 08 01 10 02 4a 00"),
      encode_case("history reply",
                  HistoryEventResponse{.data_version = {DataVersion{}},
                                       .terms = {TermHistoryData{.term = 1, .leader = PeerUuid{}, .started_min_ago = 3}},
                                       .base = BaseApi{}},
                  "12 00 1a 06 08 01 12 00 18 03 4a 00"),
      encode_case("db request", PingDbEventRequest{.tx = 1, .key = EntityKey{}, .base = BaseApi{}}, "08 01 12 00 4a 00"),
  });
}

TEST(HealthRecords, DecodeUnknownFieldsAndNumbers) {
  PingEventResponse minus;
  minus.state = -1;
  PingEventResponse five;
  five.state = 5;
  // Unknown tags are skipped by their wire type, so the term after the dropped tags 6 and 8 is
  // still found. Unnamed state numbers come back unchanged, and an empty least stays present
  // instead of turning into none.
  check_all(std::vector<DecodeCase>{
      decode_case("ping request tags 6 and 8 dropped", "30 01 42 01 00 10 02", PingEventRequest{.term = 2}, "10 02"),
      decode_case("history reply tag 1 dropped", "0a 02 08 01 4a 00", HistoryEventResponse{.base = BaseApi{}}, "4a 00"),
      decode_case("state -1 kept", "28 " + kFF9 + " 01", minus, "28 " + kFF9 + " 01"),
      decode_case("state 5 kept", "28 05", five, "28 05"),
      decode_case("present empty least", "12 00", DataVersionCompact{.least = DataSubVersion{}}, "12 00"),
  });
  // Turning the number into a PingState is a separate step that can fail, so code that reads a
  // decoded state has to expect an empty result.
  EXPECT_FALSE(PingState::from_i32(-1));
  EXPECT_FALSE(PingState::from_i32(5));
  EXPECT_EQ(PingState::from_i32(4), PingState(PingState::Leader));
}

TEST(HealthRecords, DecodeFailures) {
  const std::string p = "failed to decode Protobuf message: ";
  // In the ping reply case, 3a 03 opens the compact version, 12 01 opens least, and the 18 inside
  // is the tag of miss with no value behind it. The error collects one name for each level it
  // passes on the way out.
  check_all(std::vector<FailCase>{
      fail_case<PingEventRequest>("rank as length-delimited", "2a 02 0a 00",
                                  p + "Ps.rank: PingEventRequest.ps: invalid wire type: LengthDelimited (expected Varint)"),
      fail_case<PingEventResponse>("compact version inside a ping reply", "3a 03 12 01 18",
                                   p + "DataSubVersion.miss: DataVersionCompact.least: PingEventResponse.data_version: "
                                       "invalid varint"),
      fail_case<HistoryEventResponse>("term history leader", "1a 04 12 02 08 ff",
                                      p + "PeerUuid.hi: TermHistoryData.leader: HistoryEventResponse.terms: invalid varint"),
      fail_case<PingDbEventResponse>("db reply text not UTF-8", "12 01 fe",
                                     p + "PingDbEventResponse.text: invalid string value: data is not UTF-8 encoded"),
      fail_case<CompleteEventRequest>("confirm commit as 64-bit", "09 00 00 00 00 00 00 00 00",
                                      p + "CompleteEventRequest.commit: invalid wire type: SixtyFourBit (expected Varint)"),
  });
}

TEST(HealthRecords, CompactDataVersion) {
  struct Case {
    std::string name;
    std::vector<uint32_t> subterm;
    uint32_t last;
    std::optional<DataSubVersion> least;
  };
  // The third number counts the sub-terms missing between held ones plus those from the last held
  // one up to last. For 2, 3, 5 with last 7 these are 4, 6 and 7, so 3. A gap right after sub-term
  // 1 is not counted. The first two numbers are taken by position, not by size: 6, 2 with last 9
  // gives 6 and 2, and the missing 3 to 9 make 7. A last below the held one adds 0 and does not
  // wrap.
  const std::vector<Case> cases{
      {"no sub-terms", {}, 4, std::nullopt},
      {"gap and tail", {2, 3, 5}, 7, DataSubVersion{2, 5, 3}},
      {"gap after sub-term 1 not counted", {1, 4}, 4, DataSubVersion{1, 4, 0}},
      {"only the gap after 4 counts", {1, 4, 6}, 6, DataSubVersion{1, 6, 1}},
      {"last below the last held", {5}, 3, DataSubVersion{5, 5, 0}},
      {"repeated sub-term", {3, 3}, 3, DataSubVersion{3, 3, 0}},
      {"first and last by position", {6, 2}, 9, DataSubVersion{6, 2, 7}},
      {"sub-term 0", {0}, 0, DataSubVersion{0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The except list is filled to show that it has no influence on the result. The term and last
    // are copied through, and peer stays unset.
    DataVersion dv{.term = 11, .subterm = c.subterm, .last = c.last, .except = {99}};
    DataVersionCompact got = DataSubVersion::from_subterms(dv);
    EXPECT_EQ(got, (DataVersionCompact{.term = 11, .least = c.least, .last = c.last}));
  }
  // A held sub-term 0 gives a least that is present with all numbers at zero. It must still be
  // written as an empty message, or the receiver would read it as having no sub-terms at all.
  EXPECT_EQ(hex(encode_to_string(DataSubVersion::from_subterms(DataVersion{.subterm = {0}}))), "12 00");
}

TEST(HealthRecords, TextForms) {
  DataVersionCompact dvc{.term = 5, .least = DataSubVersion{2, 5, 3}, .last = 7};
  // The compact version prints last before least, although least has the lower tag and is encoded
  // first. States print by name even where the message would omit the field for being zero.
  check_all(std::vector<TextCase>{
      {"sub-version", DataSubVersion{2, 5, 3}.fmt(), "DataSubVersion { least: 2, max: 5, miss: 3 }"},
      {"compact lists last before least", dvc.fmt(),
       "DataVersionCompact { term: 5, last: 7, least: Some(DataSubVersion { least: 2, max: 5, miss: 3 }), peer: None }"},
      {"compact without least", DataVersionCompact{.term = 1}.fmt(),
       "DataVersionCompact { term: 1, last: 0, least: None, peer: None }"},
      {"ping state Good", std::string(PingState(PingState::Good).fmt()), "Good"},
      {"db state Unknown", std::string(DbTxState(DbTxState::Unknown).fmt()), "Unknown"},
      {"ping reply state name", debug_text(PingDbEventResponse{.state = DbTxState::Rollback}),
       "PingDbEventResponse { state: Rollback, text: \"\", base: None }"},
  });
}

TEST(HealthRecords, CheckDbState) {
  using D = DbTxState;
  using S = SubtermState;
  struct Case {
    // Empty stands for a key that was not found, which is a case of its own and not the same as
    // New: New accepts InProgress, while a missing key refuses it.
    std::optional<SubtermState> expected;
    DbTxState reported;
    std::expected<DbTxState, std::string> result;
  };
  auto refuse = [](std::string text) { return std::unexpected(std::move(text)); };
  // An accepted report is returned unchanged, and a refusal names both what was expected and what
  // the database said. Unknown is accepted for New, PartyCommited and a missing key but refused
  // for ClusterSaved, so it cannot be treated as a general pass. Rollback accepts Error as well.
  const std::vector<Case> cases{
      {S::New, D::InProgress, D::InProgress},
      {S::New, D::Unknown, D::Unknown},
      {S::New, D::Commit, refuse("new EntityKey found, but DB is: Commit")},
      {S::WalSaved, D::InProgress, D::InProgress},
      {S::ClusterSaved, D::Unknown, refuse("InProgress expected, but DB is: Unknown")},
      {S::PartyCommited, D::Unknown, D::Unknown},
      {S::NodesCommited, D::Commit, D::Commit},
      {S::PartyCommited, D::Rollback, refuse("Commit expected, but DB is: Rollback")},
      {S::ClusterCommited, D::Commit, D::Commit},
      {S::ClusterCommited, D::Rollback, refuse("ClusterCommited found, but DB is: Rollback")},
      {S::Rollback, D::Error, D::Error},
      {S::Rollback, D::Commit, refuse("Rollback expected, but DB is: Commit")},
      {S::Collision, D::Rollback, D::Rollback},
      {S::Collision, D::InProgress, refuse("Collision expected, but DB is: InProgress")},
      {std::nullopt, D::Unknown, D::Unknown},
      {std::nullopt, D::InProgress, refuse("no EntityKey found, but DB is: InProgress")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.expected ? c.expected->fmt() : "none") + " / " + std::string(c.reported.fmt()));
    // The reported state is the first argument, while the table lists the expected state first.
    EXPECT_EQ(check_db_state(c.reported, c.expected), c.result);
  }
}

}  // namespace
}  // namespace qz::types
