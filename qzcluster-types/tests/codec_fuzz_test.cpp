// Bounded random decoding over every message type: random byte strings,
// and mutations (flipped bytes, cuts, insertions) of valid encodings of
// random messages. No input may crash, hang or read outside its bytes
// (scripts/test runs it under AddressSanitizer for the last), and whatever
// decodes must encode to bytes that decode to an equal message again.

#include <random>
#include <tuple>

#include "support/wire_cases.hpp"

namespace qz::types {
namespace {

using AllMessages =
    std::tuple<PeerUuid, BaseApi, EntityKey, VarType, DataVersion, ColumnRef, TableRef, CommonReply, ClusterComplete,
               DbInputEntity, DbCommitEntity, InfoRequest, MergeRequest, InfoRow, InfoReply, WalPrefix, WalData,
               WalDataEntityRequest, WalDataRequest, WalDataResponse, WalWholeResponse, Frame, FrameBoundary,
               PkBoundary, PathBoundary, BoundaryType, TermSubTerm, CheckinReply, CfgId, SequenceValue,
               ClusterCommitHalf, ClusterCommitAll, ClusterCommitNodes, ClusterCommitNone, CfgTabl, ConfigValue,
               ClusterInput, CheckinInput, ClusterReply, CheckoutInput, Ps, DataSubVersion, DataVersionCompact,
               PingEventRequest, PingEventResponse, ElectionEventRequest, CompleteEventRequest, TermHistory,
               HistoryEventRequest, TermHistoryData, HistoryEventResponse, PingDbEventRequest, PingDbEventResponse>;

using Rng = std::mt19937_64;

// ------------------------------------------------ random messages by schema

template <class M>
M random_message(Rng& rng, int depth);

// Mixes the values where varints tend to break: zero, small numbers around the step from one to
// two bytes, numbers of any bit width, and the top three 64-bit values, which become -1 to -3 when
// cast to a signed type. The shift stays below 64, as a full-width shift is undefined.
uint64_t random_number(Rng& rng) {
  switch (rng() % 4) {
    case 0: return 0;
    case 1: return rng() % 300;
    case 2: return rng() >> (rng() % 64);
    default: return ~uint64_t{0} - rng() % 3;
  }
}

std::string random_text(Rng& rng) {
  // Each piece is a complete UTF-8 character of one to four bytes, so any joined text is valid.
  // The decoder refuses other strings, and the unmutated round trip has to succeed.
  static const std::vector<std::string> pieces{"a", "Z", "0", " ", "\"", "\n", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x99\x82"};
  std::string s;
  size_t n = rng() % 6;
  for (size_t i = 0; i < n; ++i) s += pieces[rng() % pieces.size()];
  return s;
}

template <class K>
typename K::T random_value(Rng& rng, int depth) {
  using T = typename K::T;
  // Chooses by the C++ type of the field. The double and bool branches must come before the
  // arithmetic one, which would accept both types and feed them plain integers.
  if constexpr (std::is_same_v<T, std::string>) {
    return random_text(rng);
  } else if constexpr (std::is_same_v<T, double>) {
    static const double special[] = {0.0, -0.0, 1.5, -1e300, 5e-324, std::numeric_limits<double>::infinity(),
                                     std::numeric_limits<double>::quiet_NaN()};
    return special[rng() % std::size(special)];
  } else if constexpr (std::is_same_v<T, bool>) {
    return rng() % 2 == 1;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return static_cast<T>(random_number(rng));
  } else {
    // The depth shrinks only on entering a nested message. This ends the recursion, because the
    // fill overloads for optional, repeated, map and oneof fields add nothing at depth 0.
    return random_message<T>(rng, depth - 1);
  }
}

template <class K, uint32_t Tag, class M>
void fill(const wire::Singular<K, Tag, M>& f, M& m, Rng& rng, int depth) {
  if (rng() % 2) m.*f.mem = random_value<K>(rng, depth);
}
template <class K, uint32_t Tag, class M>
void fill(const wire::Optional<K, Tag, M>& f, M& m, Rng& rng, int depth) {
  if (depth > 0 && rng() % 2) m.*f.mem = random_value<K>(rng, depth);
}
template <class K, uint32_t Tag, class M>
void fill(const wire::Repeated<K, Tag, M>& f, M& m, Rng& rng, int depth) {
  if (depth <= 0) return;
  size_t n = rng() % 4;
  for (size_t i = 0; i < n; ++i) (m.*f.mem).push_back(random_value<K>(rng, depth));
}
template <class KK, class VK, uint32_t Tag, class M>
void fill(const wire::MapField<KK, VK, Tag, M>& f, M& m, Rng& rng, int depth) {
  if (depth <= 0) return;
  size_t n = rng() % 4;
  // A repeated random key overwrites the earlier entry, so the map can end up with fewer than n
  // entries.
  for (size_t i = 0; i < n; ++i) (m.*f.mem)[random_value<KK>(rng, depth)] = random_value<VK>(rng, depth);
}
template <class M, class H, class... Mem>
void fill(const wire::Oneof<M, H, Mem...>& f, M& m, Rng& rng, int depth) {
  if (depth <= 0) return;
  // Zero leaves the oneof unset and I + 1 selects member I, so with three members each of the four
  // outcomes is equally likely. The fold over || ends at the match, and emplacing by index keeps
  // members of the same C++ type apart.
  size_t pick = rng() % (sizeof...(Mem) + 1);
  [&]<size_t... I>(std::index_sequence<I...>) {
    (void)((pick == I + 1 ? ((m.*f.mem).emplace(), wire::variant_of(*(m.*f.mem))
                                                       .template emplace<I>(random_value<typename Mem::Kind>(rng, depth)),
                             true)
                          : false) ||
           ...);
  }(std::index_sequence_for<Mem...>{});
}

template <class M>
M random_message(Rng& rng, int depth) {
  M m{};
  // Walks the schema's field list, and overload resolution picks the fill that suits each field
  // kind. A field missing from the schema would stay at its default and go untested.
  std::apply([&](const auto&... f) { (fill(f, m, rng, depth), ...); }, Schema<M>::fields);
  return m;
}

// ------------------------------------------------ checks

struct Tally {
  size_t decoded = 0;
  size_t refused = 0;
};

// Decodes `bytes` as M; what decodes must survive encode -> decode intact.
template <class M>
void decode_and_round_trip(std::string_view bytes, Tally& tally) {
  auto first = decode_message<M>(bytes);
  // Refusing the input is a valid outcome, as long as the error text begins with the common
  // prefix; rfind with position 0 tests just that.
  if (!first) {
    ++tally.refused;
    EXPECT_EQ(first.error().text().rfind("failed to decode Protobuf message: ", 0), 0u);
    return;
  }
  ++tally.decoded;
  // The new bytes are not compared with the input, which may hold unknown or repeated fields that
  // encoding does not reproduce. They are the reference for the second pass instead, which must
  // give an equal message and the same bytes.
  std::string again = encode_to_string(*first);
  ASSERT_EQ(again.size(), encoded_len(*first));
  auto second = decode_message<M>(again);
  ASSERT_TRUE(second) << Schema<M>::name << ": " << second.error().text() << "\n input " << testing::hex(bytes);
  ASSERT_TRUE(*second == *first) << Schema<M>::name << "\n input " << testing::hex(bytes) << "\n first "
                                 << debug_text(*first) << "\n second " << debug_text(*second);
  EXPECT_EQ(encode_to_string(*second), again);
  (void)debug_text(*second);
}

std::string mutate(std::string bytes, Rng& rng) {
  size_t edits = 1 + rng() % 3;
  for (size_t i = 0; i < edits; ++i) {
    switch (rng() % 4) {
      case 0:
        // The check for empty input here and in the next two cases avoids a modulo by zero.
        if (!bytes.empty()) bytes[rng() % bytes.size()] ^= static_cast<char>(1u << (rng() % 8));
        break;
      case 1:
        if (!bytes.empty()) bytes[rng() % bytes.size()] = static_cast<char>(rng());
        break;
      // The new length is drawn below the current one, so a non-empty string always gets shorter,
      // possibly down to nothing.
      case 2: bytes.resize(bytes.empty() ? 0 : rng() % bytes.size()); break;
      default: bytes.insert(bytes.begin() + static_cast<long>(rng() % (bytes.size() + 1)), static_cast<char>(rng())); break;
    }
  }
  return bytes;
}

template <class M>
void fuzz_one(uint64_t seed) {
  SCOPED_TRACE(std::string(Schema<M>::name));
  // Each type starts from its own generator, so adding or moving a type in the list does not
  // change the inputs of the others.
  Rng rng(seed);
  Tally random_input, mutated;
  // Random strings of 0 to 47 bytes mostly probe the refusal paths; the 400 messages below,
  // mutated 20 times each, reach deeper because they start from valid bytes.
  for (int i = 0; i < 4000; ++i) {
    std::string bytes(rng() % 48, '\0');
    for (auto& b : bytes) b = static_cast<char>(rng());
    decode_and_round_trip<M>(bytes, random_input);
  }
  for (int i = 0; i < 400; ++i) {
    M m = random_message<M>(rng, 4);
    std::string valid = encode_to_string(m);
    auto back = decode_message<M>(valid);
    // A fatal failure leaves fuzz_one for this type only, and the fold in the test goes on with
    // the next type.
    ASSERT_TRUE(back) << back.error().text();
    ASSERT_TRUE(*back == m) << debug_text(m) << "\n" << debug_text(*back);
    for (int k = 0; k < 20; ++k) decode_and_round_trip<M>(mutate(valid, rng), mutated);
  }
  EXPECT_GT(mutated.decoded, 0u) << "no mutation decoded: the mutations test nothing";
}

TEST(CodecFuzz, EveryMessageSurvivesRandomAndMutatedInput) {
  const uint64_t seed = 20261212;
  // The default-constructed tuple only carries the types: decltype(m) selects the template and the
  // values go unused.
  std::apply([&](auto... m) { (fuzz_one<decltype(m)>(seed), ...); }, AllMessages{});
}

TEST(CodecFuzz, DeepNestingIsRefusedNotOverflowed) {
  // Groups of an unknown tag, nested ten thousand deep.
  auto groups = decode_message<PeerUuid>(std::string(10000, '\x1b'));
  ASSERT_FALSE(groups);
  // The byte 1b is tag 3 with the start-group wire type, so each byte opens one more level. The
  // skipping code has to stop at its limit before ten thousand levels use up the stack.
  EXPECT_EQ(groups.error().description, "recursion limit reached");
}

}  // namespace
}  // namespace qz::types
