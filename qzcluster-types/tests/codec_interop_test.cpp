// An independent check of the codec against the standard protobuf library.
// The library loads the test-only schema tests/interop/wire.proto (compiled
// to a descriptor set at build time) and, for one representative value of
// each message family:
//   - parses our bytes and shows the field values we meant (text format);
//   - re-serialises them (deterministically) to exactly our bytes;
//   - builds the same value from the text, and our decoder reads its bytes
//     back to our value.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/text_format.h>

#include <fstream>
#include <functional>
#include <limits>
#include <sstream>

#include "support/wire_cases.hpp"

namespace qz::types {
namespace {

namespace pb = google::protobuf;
using namespace qz::types::testing;

// A dynamic pool and message factory let the library work straight from the descriptor set, with
// no generated classes that could share code with our codec. GoogleTest builds a new fixture for
// each test, so the schema is loaded afresh each time.
class ProtobufLibrary : public ::testing::Test {
 protected:
  // The assertions here are fatal on purpose: when SetUp fails fatally, GoogleTest skips the test
  // body, so no test runs against a half-filled pool.
  void SetUp() override {
    std::ifstream in(QZ_WIRE_DESCRIPTOR, std::ios::binary);
    ASSERT_TRUE(in) << "descriptor set missing: " << QZ_WIRE_DESCRIPTOR;
    std::stringstream buf;
    buf << in.rdbuf();
    pb::FileDescriptorSet set;
    ASSERT_TRUE(set.ParseFromString(buf.str()));
    // BuildFile returns null when a file imports one that is not in the pool yet, so the
    // descriptor set has to list dependencies before the files that use them.
    for (const auto& file : set.file()) ASSERT_NE(pool_.BuildFile(file), nullptr);
  }

  // Takes the bare message name, so "BaseApi" is looked up as "qzwire.BaseApi". An unknown name
  // records a failure and gives null, which callers check before use. The caller owns the message
  // but must drop it before the fixture goes, because its type information lives in factory_ and
  // pool_.
  std::unique_ptr<pb::Message> make(const std::string& type) {
    const pb::Descriptor* d = pool_.FindMessageTypeByName("qzwire." + type);
    EXPECT_NE(d, nullptr) << type;
    if (!d) return nullptr;
    return std::unique_ptr<pb::Message>(factory_.GetPrototype(d)->New());
  }

  static std::string text_of(const pb::Message& m) {
    pb::TextFormat::Printer printer;
    // Single-line mode ends the text with a space. The loop below trims it, so expected texts can
    // be written without one.
    printer.SetSingleLineMode(true);
    std::string out;
    printer.PrintToString(m, &out);
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
  }

  // Map order is otherwise unspecified in protobuf output. Deterministic mode sorts entries by
  // key, which is what makes a byte comparison meaningful for messages with maps such as old_data.
  static std::string deterministic_bytes(const pb::Message& m) {
    std::string out;
    {
      // The inner block matters: StringOutputStream grows the string ahead of what is written, and
      // the coded stream gives back the unused tail when it is destroyed. Reading out before both
      // streams are gone could show extra bytes.
      pb::io::StringOutputStream raw(&out);
      pb::io::CodedOutputStream coded(&raw);
      coded.SetSerializationDeterministic(true);
      m.SerializeToCodedStream(&coded);
    }
    return out;
  }

  pb::DescriptorPool pool_;
  // Declared after pool_ so that it is destroyed first, since it keeps a pointer to the pool.
  pb::DynamicMessageFactory factory_{&pool_};
};

// One value in three forms: our bytes, the library's text and a check through our decoder. The
// check is a std::function so that cases of different message types fit in one vector.
struct InteropCase {
  std::string family;
  std::string type;
  std::string ours;                                   // our encoding of the value
  std::string text;                                   // the value in protobuf text format
  std::function<std::string(std::string_view)> ours_reads;  // "" when our decoder gives back the value
  // The library writes a map entry's zero key and empty value, which our
  // encoder leaves out; both forms decode to the same pair.
  bool library_writes_our_bytes = true;
};

template <class M>
InteropCase interop(std::string family, const M& value, std::string text) {
  // The schema name taken from Schema<M> is also the name looked up in the pool, so the two must
  // match. The lambda keeps its own copy of the value, because the locals it was built from are
  // gone when the test calls it.
  return InteropCase{std::move(family), std::string(Schema<M>::name), encode_to_string(value), std::move(text),
                     [value](std::string_view bytes) -> std::string {
                       // Failures come back as text rather than a bool, so comparing the result
                       // with "" prints the decode error or both values.
                       auto got = decode_message<M>(bytes);
                       if (!got) return got.error().text();
                       if (!(*got == value)) return "decoded " + debug_text(*got) + "\n expected " + debug_text(value);
                       return "";
                     }};
}

std::vector<InteropCase> representative_values() {
  // The fields sit at edges: the largest uint64, a negative version, and a prev that is present
  // but empty. The last must appear as "prev { }" in the text, which tells it apart from an absent
  // one.
  ClusterComplete complete{.txid = std::numeric_limits<uint64_t>::max(),
                           .commit = SubtermState::NodesCommited,
                           .key = EntityKey{.term = 7, .subterm = 12, .version = 3},
                           .orig = PeerUuid{1, 2},
                           .prev = EntityKey{},
                           .base = BaseApi{.version = -1, .caller_idx = 4, .peer = PeerUuid{.hi = 9}}};

  DbInputEntity change;
  change.tx = 81234;
  change.table = TableRef{.oid = 16384,
                          .db = "shop",
                          .schema = "public",
                          .table = "items",
                          .columns = {ColumnRef{.attnum = 1, .oid = 20, .name = "id", .pk = true},
                                      ColumnRef{.attnum = 2, .oid = 25, .name = "name"}}};
  // Key 0 with an empty value is the map entry on which the two encoders differ. The accented
  // letter is two UTF-8 bytes, c3 a9, which text format prints as the octal escapes \303\251.
  change.old_data = {{0, VarType{}}, {1, VarType::make_int(-5)}, {2, VarType::make_text("caf\xc3\xa9")}};
  // Holds the largest uint64 and a false bool. False is the default, but as a set oneof member it
  // still has to be written, hence "Bool: false" in the expected text.
  change.new_data = {{1, VarType::make_uint(18446744073709551615ULL)},
                     {3, VarType::make_flt(1.5)},
                     {4, VarType::make_bool(false)}};
  change.action = Action::Delete;
  change.origin = PeerUuid{0, 5};
  change.iso = Isolation::Serializable;
  change.user_role = "app";
  change.jwt = "tok";

  CfgTabl settings = CfgTabl::with_id(3);
  // A zero count inside a chosen member: the text is "Nodes { }", so the choice survives although
  // the number is left out.
  settings.cluster_commit = ClusterCommit::nodes(0);
  settings.timeout_sec = 10;
  settings.sequential_consistency = true;
  settings.shard = BoundaryType{};
  // Index 1 selects the Pk member. The id 300 needs two varint bytes, so the packed list mixes
  // element lengths.
  settings.shard->value.emplace(std::in_place_index<1>, PkBoundary{.pk_id = {1, 300}, .pk = {VarType::make_int(7)}});
  ClusterInput input;
  input.entity = DbInputEntity{.tx = 1, .new_data = {{1, VarType::make_text("x")}}};
  input.table = CfgId{3};
  // Present with no member chosen, which must read as "boundaries { }" and not vanish.
  input.boundaries = BoundaryType{};
  input.orig = PeerUuid{0, 1};
  input.checkin = CheckinReply{.party = {PeerUuid{0, 2}, PeerUuid{}},
                               .key = EntityKey{.term = 2, .subterm = 1},
                               .required = {TermSubTerm{.term_back = 1, .subterm = 4}}};
  input.cfg = settings;
  // This is 2^63, one more than the largest int64, so treating the value as signed would turn it
  // negative.
  input.seqs = {SequenceValue{.val = 9223372036854775808ULL, .name = "public.items_id_seq"}};
  input.base = BaseApi{.version = 1, .peer = PeerUuid{0, 1}};

  Frame frame;
  frame.value.emplace(std::in_place_index<0>, "id");
  frame.left = VarType::make_int(1);
  frame.rigft = VarType{};
  WalDataResponse response;
  // Eight different bytes, so a swapped byte order would change the decimal number
  // 72623859790382856 in the expected text.
  response.term = 0x0102030405060708ULL;
  response.data = {WalData{.subterm = 4,
                           .data = {DbInputEntity{.tx = 3, .action = Action::Insert}},
                           .state = SubtermState::ClusterCommited,
                           .prev = EntityKey{.term = 1, .subterm = 3}},
                   WalData{}};
  response.base = BaseApi{.peer = PeerUuid{}};
  BoundaryType frames;
  frames.value.emplace(std::in_place_index<0>, FrameBoundary{{frame, Frame{}}});

  PingEventResponse pong;
  pong.leader = PeerUuid{3, 4};
  pong.term = 12;
  pong.logc = 2;
  pong.ps = Ps{.rank = 300, .cerr = 1};
  pong.state = -1;
  pong.up = true;
  // Sub-terms {2, 3, 5} with last 7 become least 2, max 5, miss 3, last 7 in the expected text.
  // The second entry carries a present but empty peer instead.
  pong.data_version = {DataSubVersion::from_subterms(DataVersion{.term = 5, .subterm = {2, 3, 5}, .last = 7}),
                       DataVersionCompact{.term = 6, .peer = PeerUuid{}}};
  pong.base = BaseApi{.version = 1};

  InteropCase change_case = interop(
      "row change", change,
      "tx: 81234 table { oid: 16384 db: \"shop\" schema: \"public\" table: \"items\" columns { attnum: 1 oid: 20 "
      "name: \"id\" pk: true } columns { attnum: 2 oid: 25 name: \"name\" } } "
      "old_data { key: 0 value { } } old_data { key: 1 value { Int: -5 } } "
      "old_data { key: 2 value { Universal: \"caf\\303\\251\" } } "
      "new_data { key: 1 value { UInt: 18446744073709551615 } } new_data { key: 3 value { Flt: 1.5 } } "
      "new_data { key: 4 value { Bool: false } } action: 2 origin { lo: 5 } iso: 3 user_role: \"app\" "
      "jwt: \"tok\"");
  // Turned off because of key 0 in old_data. The library's bytes for this case must still decode
  // to our value.
  change_case.library_writes_our_bytes = false;

  return {
      interop("base", complete,
              "txid: 18446744073709551615 commit: 6 key { term: 7 subterm: 12 version: 3 } orig { hi: 1 lo: 2 } "
              "prev { } base { version: -1 caller_idx: 4 peer { hi: 9 } }"),
      interop("base", DataVersion{.term = 1, .subterm = {1, 300}, .last = 2, .except = {0}},
              "term: 1 subterm: 1 subterm: 300 last: 2 except: 0"),
      change_case,
      interop("row change", InfoReply{.rows = {InfoRow{"transactions", "3", "R"}, InfoRow{}}},
              "rows { name: \"transactions\" value: \"3\" module: \"R\" } rows { }"),
      interop("cluster", input,
              "entity { tx: 1 new_data { key: 1 value { Universal: \"x\" } } } table { id: 3 } boundaries { } "
              "orig { lo: 1 } checkin { party { lo: 2 } party { } key { term: 2 subterm: 1 } required { term_back: 1 "
              "subterm: 4 } } cfg { coid { id: 3 } Nodes { } timeout_sec: 10 sequential_consistency: true shard { Pk { "
              "pk_id: 1 pk_id: 300 pk { Int: 7 } } } } seqs { val: 9223372036854775808 name: \"public.items_id_seq\" } "
              "base { version: 1 peer { lo: 1 } }"),
      interop("log", response,
              "term: 72623859790382856 data { subterm: 4 data { tx: 3 action: 1 } state: 7 prev { term: 1 subterm: 3 } } "
              "data { } base { peer { } }"),
      interop("log", WalPrefix{.description = "d", .node = "n", .term = 1, .time = 2},
              "description: \"d\" node: \"n\" term: 1 time: 2"),
      interop("log", frames,
              "Frame { frame { Column: \"id\" left { Int: 1 } rigft { } } frame { } }"),
      interop("health", pong,
              "leader { hi: 3 lo: 4 } term: 12 logc: 2 ps { rank: 300 cerr: 1 } state: -1 up: true "
              "data_version { term: 5 least { least: 2 max: 5 miss: 3 } last: 7 } data_version { term: 6 peer { } } "
              "base { version: 1 }"),
      interop("health",
              HistoryEventResponse{.data_version = {DataVersion{.term = 3, .subterm = {1}}},
                                   .terms = {TermHistoryData{.term = 3, .leader = PeerUuid{0, 1}, .started_min_ago = 60}}},
              "data_version { term: 3 subterm: 1 } terms { term: 3 leader { lo: 1 } started_min_ago: 60 }"),
  };
}

TEST_F(ProtobufLibrary, ReadsOurBytesAndWritesBytesWeRead) {
  for (const auto& c : representative_values()) {
    SCOPED_TRACE(c.family + ": " + c.type);
    // Both ways are covered per case: our bytes through the library and back, then the text
    // through the library to our decoder. The second way never uses our encoder, so a mistake
    // shared by our encoder and decoder cannot hide.
    auto theirs = make(c.type);
    ASSERT_TRUE(theirs);
    ASSERT_TRUE(theirs->ParseFromString(c.ours)) << "the library refused our bytes";
    EXPECT_EQ(text_of(*theirs), c.text);
    const std::string rewritten = deterministic_bytes(*theirs);
    if (c.library_writes_our_bytes) {
      EXPECT_EQ(hex(rewritten), hex(c.ours)) << "the library writes other bytes for the same value";
    }
    EXPECT_EQ(c.ours_reads(rewritten), "");

    auto from_text = make(c.type);
    ASSERT_TRUE(pb::TextFormat::ParseFromString(c.text, from_text.get()));
    // Plain serialisation promises no map order, so our decoder has to accept entries in whatever
    // order they come.
    EXPECT_EQ(c.ours_reads(from_text->SerializeAsString()), "");
  }
}

// The library keeps unknown fields and we drop them; both read the known
// ones the same.
TEST_F(ProtobufLibrary, UnknownFieldsDoNotDisturbKnownOnes) {
  auto theirs = make("BaseApi");
  // Field 2 is varint 5 and field 3 is one zero byte, both unknown. Then come version 7 in field 1
  // and, in field 5, a two-byte peer with hi 1. The unknown fields come first, so the decoder must
  // skip each by its wire type to reach the rest.
  const std::string bytes = unhex("10 05 1a 01 00 08 07 2a 02 08 01");
  ASSERT_TRUE(theirs->ParseFromString(bytes));
  EXPECT_EQ(text_of(*theirs), "version: 7 peer { hi: 1 } 2: 5 3: \"\\000\"");
  auto ours = decode_message<BaseApi>(bytes);
  ASSERT_TRUE(ours);
  EXPECT_EQ(*ours, (BaseApi{.version = 7, .peer = PeerUuid{.hi = 1}}));
}

}  // namespace
}  // namespace qz::types
