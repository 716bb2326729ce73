// Check-in and modify records, table settings and their helpers.

#include "lib/status.hpp"
#include "support/wire_cases.hpp"

namespace qz::types {
namespace {

using namespace qz::types::testing;

// Only the rule is set, so the other fields stay at their defaults and an encoding of the result
// shows the rule member alone.
CfgTabl with_rule(ClusterCommit rule) {
  CfgTabl t;
  t.cluster_commit = rule;
  return t;
}

// The member is emplaced even for a default table, which keeps presence apart from content:
// CfgTabl{} inside a value encodes as 0a 00, while a ConfigValue without a member encodes as no
// bytes.
ConfigValue table_value(CfgTabl t) {
  ConfigValue v;
  v.value.emplace(std::move(t));
  return v;
}

TEST(ClusterRecords, EncodeToTheExpectedBytes) {
  // The expected bytes for these settings fix tags 1, 3 and 10 to 13 in rising order. All lands on
  // tag 3 because each rule is its own oneof member, with Half on 2, Nodes on 4 and Ignore on 5.
  CfgTabl full = CfgTabl::with_id(3);
  full.cluster_commit = ClusterCommit{ClusterCommitAll{1}};
  full.timeout_sec = 5;
  full.aggregate_timeout = true;
  full.sequential_consistency = true;
  full.shard = BoundaryType{};
  ClusterInput input;
  input.entity = DbInputEntity{.tx = 1};
  input.table = CfgId{2};
  input.boundaries = BoundaryType{};
  input.orig = PeerUuid{0, 1};
  // PeerUuid{0, 2} becomes 10 02, as a zero hi is left out, and EntityKey{1, 1, 0} loses its last
  // number the same way. The reply is therefore 4 + 6 = 10 bytes long, the 0a that follows its tag
  // byte 32.
  input.checkin = CheckinReply{.party = {PeerUuid{0, 2}}, .key = EntityKey{1, 1, 0}};
  input.cfg = CfgTabl{};
  input.seqs = {SequenceValue{.val = 9, .name = "s"}};
  input.base = BaseApi{.version = 1};
  // Plain numbers at zero are omitted, but a nested message that is present is written even when
  // empty, so with_id 0 gives 0a 00. A result of -1 is sign-extended to 64 bits first and so takes
  // ten varint bytes.
  check_all(std::vector<EncodeCase>{
      encode_case("Nodes 0 is written", with_rule(ClusterCommit::nodes(0)), "22 00"),
      encode_case("no rule writes nothing", CfgTabl{}, ""),
      encode_case("with_id 7", CfgTabl::with_id(7), "0a 02 08 07"),
      encode_case("with_id 0", CfgTabl::with_id(0), "0a 00"),
      encode_case("Ignore rule", with_rule(ClusterCommit{ClusterCommitNone{}}), "2a 00"),
      encode_case("settings in tag order", full, "0a 02 08 03 1a 02 08 01 50 05 58 01 60 01 6a 00"),
      encode_case("config value", table_value(CfgTabl::with_id(1)), "0a 04 0a 02 08 01"),
      encode_case("reply result -1", ClusterReply{.result = -1}, "08 ff ff ff ff ff ff ff ff ff 01"),
      encode_case("check-in reply",
                  CheckinReply{.party = {PeerUuid{}, PeerUuid{.hi = 1}},
                               .parent = {PeerUuid{.lo = 2}},
                               .key = EntityKey{.term = 4},
                               .required = {TermSubTerm{1, 2}}},
                  "0a 00 0a 02 08 01 12 02 10 02 1a 02 08 04 22 04 08 01 10 02"),
      encode_case("modify request", input,
                  "0a 02 08 01 12 02 08 02 1a 00 2a 02 10 01 32 0a 0a 02 10 02 1a 04 08 01 10 01 3a 00 "
                  "42 05 08 09 12 01 73 4a 02 08 01"),
      encode_case("check-in request",
                  CheckinInput{.entity = ClusterInput{}, .used = EntityKey{}, .data_version = {DataVersion{.term = 2}}},
                  "0a 00 12 00 1a 02 08 02"),
      encode_case("check-out request", CheckoutInput{.original = true, .term = 3, .subterm = 4, .base = BaseApi{}},
                  "08 01 10 03 18 04 4a 00"),
  });
}

TEST(ClusterRecords, DecodeRulesAndUnknownFields) {
  // The last string of each case is the encoding of the decoded message, so a dropped field leaves
  // no trace there. A different rule member replaces the earlier one, while the same member sent
  // twice is merged: an empty Nodes after at_least 2 keeps the 2.
  check_all(std::vector<DecodeCase>{
      decode_case("modify request tag 4 varint is dropped", "20 01", ClusterInput{}, ""),
      decode_case("modify request tag 4 length-delimited is dropped", "22 02 08 01 4a 00",
                  ClusterInput{.base = BaseApi{}}, "4a 00"),
      decode_case("reply tags 3 to 8 are dropped", "18 01 22 00 29 00 00 00 00 00 00 00 00 30 01 3a 00 40 01",
                  ClusterReply{}, ""),
      decode_case("check-out tags 4 to 8 are dropped", "20 01 2a 00 30 01 38 01 40 01", CheckoutInput{}, ""),
      decode_case("settings tags 6 to 9 are dropped", "30 01 3a 00 40 01 48 01", CfgTabl{}, ""),
      decode_case("Nodes 0 reads back present", "22 00", with_rule(ClusterCommit::nodes(0)), "22 00"),
      decode_case("Half then Nodes ends with Nodes", "12 00 22 02 08 03", with_rule(ClusterCommit::nodes(3)),
                  "22 02 08 03"),
      decode_case("Nodes then Half ends with Half", "22 02 08 03 12 00", with_rule(ClusterCommit{ClusterCommitHalf{}}),
                  "12 00"),
      decode_case("two Nodes members merge", "22 02 08 02 22 00", with_rule(ClusterCommit::nodes(2)), "22 02 08 02"),
      decode_case("empty config value has no member", "", ConfigValue{}, ""),
      decode_case("config value with an empty table", "0a 00", table_value(CfgTabl{}), "0a 00"),
      decode_case("reply with negative result", "08 ff ff ff ff ff ff ff ff ff 01", ClusterReply{.result = -1},
                  "08 ff ff ff ff ff ff ff ff ff 01"),
  });
}

TEST(ClusterRecords, DecodeFailures) {
  const std::string p = "failed to decode Protobuf message: ";
  // After the prefix, error texts name the path from the innermost field outwards and then the
  // cause. In the deep chain, 0a 04 and 0a 02 open the two entity fields, and 30 is the tag of
  // action, whose varint ff promises a further byte that is not there.
  check_all(std::vector<FailCase>{
      fail_case<ConfigValue>("at_least with the wrong wire type", "0a 04 22 02 0a 00",
                             p + "ClusterCommitNodes.at_least: CfgTabl.cluster_commit: ConfigValue.value: invalid wire "
                                 "type: LengthDelimited (expected Varint)"),
      fail_case<CheckinInput>("deep chain through the check-in request", "0a 04 0a 02 30 ff",
                              p + "DbInputEntity.action: ClusterInput.entity: CheckinInput.entity: invalid varint"),
      fail_case<ClusterInput>("sequence name not UTF-8", "42 03 12 01 80",
                              p + "SequenceValue.name: ClusterInput.seqs: invalid string value: data is not UTF-8 "
                                  "encoded"),
      fail_case<CfgTabl>("rule member as varint", "10 01",
                         p + "CfgTabl.cluster_commit: invalid wire type: Varint (expected LengthDelimited)"),
  });
  // A member that fails to decode leaves nothing half-replaced behind.
  CfgTabl t = with_rule(ClusterCommit::nodes(4));
  // The Half member holds 08 80, a varint that ends on a continuation bit. The old rule may be
  // replaced only once the new member has decoded in full, so Nodes 4 must survive.
  EXPECT_FALSE(merge_from(t, unhex("12 02 08 80")));
  EXPECT_EQ(t.cluster_commit, ClusterCommit::nodes(4));
}

TEST(ClusterRecords, CommitRuleText) {
  // The printed number is at_least plus one, so the sum for UINT32_MAX has to be formed in more
  // than 32 bits or it would come out as 0. The numbers inside Half and All are not printed.
  check_all(std::vector<TextCase>{
      {"Nodes 0", ClusterCommit::nodes(0).serialize(), "nodes>=1"},
      {"Nodes 3", ClusterCommit::nodes(3).serialize(), "nodes>=4"},
      {"Nodes max does not wrap", ClusterCommit::nodes(UINT32_MAX).serialize(), "nodes>=4294967296"},
      {"Half", ClusterCommit{ClusterCommitHalf{7}}.serialize(), "half"},
      {"All", ClusterCommit{ClusterCommitAll{}}.serialize(), "all"},
      {"Ignore", ClusterCommit{ClusterCommitNone{}}.serialize(), "ignore"},
  });
  struct ParseCase {
    std::string text;
    // Holds either the rule or the exact error text, so one comparison covers accepted and refused
    // input.
    std::expected<ClusterCommit, std::string> expected;
  };
  // Parsing takes one off the number and stops at zero, so nodes>=0 and nodes>=1 both give
  // at_least 0. The number must fit 32 bits before the subtraction. Letter case is ignored, a
  // leading space is not trimmed, and the plain wrong-format text quotes the lower-cased input.
  // Ignore is refused here although serialize prints it.
  const std::vector<ParseCase> cases{
      {"", ClusterCommit::nodes(0)},
      {"nodes>=0", ClusterCommit::nodes(0)},
      {"nodes>=1", ClusterCommit::nodes(0)},
      {"NODES>=4", ClusterCommit::nodes(3)},
      {"nodes>=+5", ClusterCommit::nodes(4)},
      {"nodes>=4294967295", ClusterCommit::nodes(4294967294u)},
      {"Half", ClusterCommit{ClusterCommitHalf{0}}},
      {"ALL", ClusterCommit{ClusterCommitAll{0}}},
      {"nodes>=x", std::unexpected(std::string("wrong nodes format: invalid digit found in string of: nodes>=x"))},
      {"nodes>=4294967296",
       std::unexpected(std::string("wrong nodes format: number too large to fit in target type of: nodes>=4294967296"))},
      {"nodes>=", std::unexpected(std::string("wrong format: nodes>="))},
      {"Ignore", std::unexpected(std::string("wrong format: ignore"))},
      {" half", std::unexpected(std::string("wrong format:  half"))},
  };
  for (const auto& c : cases) EXPECT_EQ(ClusterCommit::parse(c.text), c.expected) << "text: " << c.text;
}

TEST(ClusterRecords, RandomSettingsFromTheClock) {
  struct Case {
    uint32_t nanos;
    uint32_t timeout;
    bool aggregate;
    bool sequential;
    ClusterCommit rule;
  };
  // The timeouts equal nanos modulo 11: 123456789 is 11 * 11223344 + 5, which gives 5. The odd
  // values come with aggregate_timeout and Half, the even ones with sequential_consistency and
  // Nodes.
  const std::vector<Case> cases{
      {0, 0, false, true, ClusterCommit::nodes(0)},
      {999'999'999, 9, true, false, ClusterCommit{ClusterCommitHalf{0}}},
      {123'456'789, 5, true, false, ClusterCommit{ClusterCommitHalf{0}}},
      {500'000'002, 7, false, true, ClusterCommit::nodes(5)},
  };
  for (const auto& c : cases) {
    CfgTabl t = CfgTabl::random_from_nanos(c.nanos);
    SCOPED_TRACE(c.nanos);
    EXPECT_EQ(t.timeout_sec, c.timeout);
    EXPECT_EQ(t.aggregate_timeout, c.aggregate);
    EXPECT_EQ(t.sequential_consistency, c.sequential);
    EXPECT_EQ(t.cluster_commit, c.rule);
    // Generated settings carry neither an id nor a shard, so whoever uses them has to supply the
    // id.
    EXPECT_FALSE(t.coid);
    EXPECT_FALSE(t.shard);
  }
  // The outcome is not fixed here, so only properties that hold for any draw are checked. The
  // bound 10 is the largest remainder modulo 11.
  CfgTabl r = CfgTabl::random();
  EXPECT_LE(r.timeout_sec, 10u);
  EXPECT_TRUE(r.cluster_commit);
  EXPECT_NE(r.aggregate_timeout, r.sequential_consistency);
}

TEST(ClusterRecords, ValidateClusterInput) {
  const PeerUuid origin{0, 7};
  const std::string no_peer = status_text(invalid_argument_status("no peer in request"));
  // Spells the status format out once. The later expectations are built through status_text itself
  // and would follow a changed format without failing.
  EXPECT_EQ(no_peer, "status: InvalidArgument, message: \"no peer in request\", details: [], metadata: {}");

  // The base is missing here as well, yet the answer names the key, so the key is checked first.
  // This refusal is bare text, unlike the status texts of the later ones.
  EXPECT_EQ(validate_cluster_input(ClusterInput{}, origin, CheckinReply{}, std::nullopt),
            std::unexpected(std::string("invalid request - no key")));
  const CheckinReply keyed{.party = {PeerUuid{0, 1}}, .key = EntityKey{1, 2, 3}};
  // The input has no entity either, which shows that the peer is checked before the data.
  EXPECT_EQ(validate_cluster_input(ClusterInput{}, origin, keyed, BaseApi{}), std::unexpected(no_peer));
  EXPECT_EQ(validate_cluster_input(ClusterInput{}, origin, keyed, std::nullopt),
            std::unexpected(status_text(invalid_argument_status("invalid request - no api version"))));
  // A peer that is set passes even with default contents, so validation moves on to the missing
  // data.
  EXPECT_EQ(validate_cluster_input(ClusterInput{}, origin, keyed, BaseApi{.peer = PeerUuid{}}),
            std::unexpected(status_text(invalid_argument_status("no data in request"))));

  // The orig, checkin and base set here differ from the arguments passed below, so the result
  // proves that these three are replaced while entity and seqs pass through unchanged.
  ClusterInput input;
  input.entity = DbInputEntity{.tx = 5};
  input.seqs = {SequenceValue{.val = 1, .name = "s"}};
  input.orig = PeerUuid{9, 9};
  input.checkin = CheckinReply{};
  input.base = BaseApi{.version = 42};
  const BaseApi base{.version = 1, .peer = PeerUuid{0, 3}};
  auto done = validate_cluster_input(input, origin, keyed, base);
  // Must stop the test on a refusal, because dereferencing an expected that holds an error is
  // undefined.
  ASSERT_TRUE(done) << done.error();
  ClusterInput expected = input;
  expected.orig = origin;
  expected.checkin = keyed;
  expected.base = base;
  EXPECT_EQ(*done, expected);
}

TEST(ClusterRecords, ConfigKey) {
  // The table's own database wins over the default one. With neither, the slot stays empty but its
  // dot remains, so each of these keys has four dots.
  check_all(std::vector<TextCase>{
      {"database from the table", config_key(TableRef{.db = "x", .schema = "s", .table = "t"}, "other"), "A..x.s.t"},
      {"default database", config_key(TableRef{.schema = "public", .table = "orders"}, "shop"), "A..shop.public.orders"},
      {"no database at all", config_key(TableRef{.schema = "s", .table = "t"}, ""), "A...s.t"},
  });
}

TEST(ClusterRecords, SettingsDebugTextOrder) {
  CfgTabl t = CfgTabl::with_id(2);
  t.cluster_commit = ClusterCommit::nodes(3);
  t.timeout_sec = 4;
  // The debug order is not the tag order: cluster_commit is printed last, although its bytes come
  // before those of timeout_sec.
  EXPECT_EQ(debug_text(t),
            "CfgTabl { coid: Some(CfgId { id: 2 }), timeout_sec: 4, aggregate_timeout: false, "
            "sequential_consistency: false, shard: None, cluster_commit: Some(Nodes(ClusterCommitNodes { at_least: 3 })) }");
}

}  // namespace
}  // namespace qz::types

#include "lib/config_value.hpp"

namespace qz::types {
namespace {

TEST(StoredTableSettings, DecodeConfigValue) {
  EXPECT_EQ(decode_config_value(7, "x", ""), CfgTabl::with_id(7));

  // The word rnd selects generated settings instead of base64 input. Their values vary, so only
  // the id from the first argument and the presence of a rule can be checked.
  auto generated = decode_config_value(7, "x", "rnd");
  ASSERT_TRUE(generated);
  EXPECT_EQ(generated->coid, CfgId{7});
  EXPECT_TRUE(generated->cluster_commit);

  // 0a 06 0a 02 08 03 12 00: a Table with coid 3 and the rule Half.
  CfgTabl expected = CfgTabl::with_id(9);
  // The id argument 9 wins over the stored coid 3, while the rule is taken from the stored bytes.
  expected.cluster_commit = ClusterCommit{ClusterCommitHalf{}};
  EXPECT_EQ(decode_config_value(9, "x", "CgYKAggDEgA="), expected);
  // 10 01: an unknown field only, so no member: the default settings.
  EXPECT_EQ(decode_config_value(4, "x", "EAE="), CfgTabl::with_id(4));
  // AA== is the single byte 00, a tag with field number 0, which Protobuf does not allow.
  EXPECT_EQ(decode_config_value(5, "x", "AA==").error(), "failed to decode Protobuf message: invalid tag value: 0");
  EXPECT_EQ(decode_config_value(5, "x", "/w==").error(), "failed to decode Protobuf message: invalid varint");
  // The keyword is case-sensitive, so RND is read as base64, where three symbols without a closing
  // = are refused.
  EXPECT_EQ(decode_config_value(5, "x", "RND").error(), "Invalid padding");
  EXPECT_EQ(decode_config_value(5, "x", "Cg*="), std::unexpected(std::string("Invalid symbol 42, offset 2.")));
  EXPECT_EQ(base64_decode(""), std::string());
  EXPECT_EQ(base64_decode("Cg=="), std::string("\x0a", 1));
  // The symbol h stands for 33, binary 100001. A single output byte uses only its top two bits,
  // and the four left over must be zero, as they are for g, 32, in the case above.
  EXPECT_EQ(base64_decode("Ch=="), std::unexpected(std::string("Invalid last symbol 104, offset 1.")));
  // Five symbols leave one over after a group of four, and its six bits cannot make a byte.
  EXPECT_EQ(base64_decode("abcde"), std::unexpected(std::string("Invalid input length: 5")));
  EXPECT_EQ(base64_decode("aGVsbG8="), std::string("hello"));
}

}  // namespace
}  // namespace qz::types
