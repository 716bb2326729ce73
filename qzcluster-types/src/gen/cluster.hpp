#pragma once
// Check-in and modify records (the change on its way from the origin
// through the leader to the party) and the cluster settings of a table,
// stored base64-encoded as a ConfigValue in the configuration table.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "gen/base.hpp"
#include "gen/db.hpp"
#include "gen/wal.hpp"

namespace qz::types {

// One element of CheckinReply.required.
struct TermSubTerm {
  uint32_t term_back = 0;
  uint32_t subterm = 0;

  friend bool operator==(const TermSubTerm&, const TermSubTerm&) = default;
};

// Check-in reply; also ClusterInput.checkin.
struct CheckinReply {
  std::vector<PeerUuid> party;
  std::vector<PeerUuid> parent;
  std::optional<EntityKey> key;
  std::vector<TermSubTerm> required;

  friend bool operator==(const CheckinReply&, const CheckinReply&) = default;
};

// Id of a configuration-table row.
struct CfgId {
  uint32_t id = 0;

  friend bool operator==(const CfgId&, const CfgId&) = default;
};

// One sequence the change advanced; the receiving node brings its sequence
// to at least `val`.
struct SequenceValue {
  uint64_t val = 0;
  std::string name;

  friend bool operator==(const SequenceValue&, const SequenceValue&) = default;
};

struct ClusterCommitHalf {
  uint32_t current = 0;
  friend bool operator==(const ClusterCommitHalf&, const ClusterCommitHalf&) = default;
};
struct ClusterCommitAll {
  uint32_t current = 0;
  friend bool operator==(const ClusterCommitAll&, const ClusterCommitAll&) = default;
};
struct ClusterCommitNodes {
  uint32_t at_least = 0;
  friend bool operator==(const ClusterCommitNodes&, const ClusterCommitNodes&) = default;
};
struct ClusterCommitNone {
  uint32_t current = 0;
  friend bool operator==(const ClusterCommitNone&, const ClusterCommitNone&) = default;
};

// Commit rule of a table: Half, All, Nodes (at least `at_least` + 1 nodes
// including the origin) or Ignore (no cluster synchronisation). The
// variant index is the rule's kind. Default: Half {0}.
struct ClusterCommit {
  enum Kind : uint8_t { Half = 0, All = 1, Nodes = 2, Ignore = 3 };
  std::variant<ClusterCommitHalf, ClusterCommitAll, ClusterCommitNodes, ClusterCommitNone> value;

  Kind kind() const { return static_cast<Kind>(value.index()); }
  static ClusterCommit nodes(uint32_t at_least) { return ClusterCommit{ClusterCommitNodes{at_least}}; }

  // "half", "all", "ignore", or "nodes>=" followed by at_least + 1 (computed
  // in 64 bits); the JSON form of the settings shows this text as a string.
  std::string serialize() const;

  // Reads the server-wide default rule: empty gives Nodes {0}; otherwise,
  // lower-cased, "half", "all", or "nodes>=N" (N unsigned 32-bit decimal,
  // one optional "+") giving Nodes {N - 1} (0 for N = 0). Failures:
  // "wrong nodes format: {parser message} of: {text}" and
  // "wrong format: {text}" (so "ignore" is refused here).
  static std::expected<ClusterCommit, std::string> parse(std::string_view text);

  friend bool operator==(const ClusterCommit&, const ClusterCommit&) = default;
};

// Cluster settings of one table. Debug text order: coid, timeout_sec,
// aggregate_timeout, sequential_consistency, shard, cluster_commit.
struct CfgTabl {
  std::optional<CfgId> coid;
  std::optional<ClusterCommit> cluster_commit;  // absent: the server default applies
  uint32_t timeout_sec = 0;
  bool aggregate_timeout = false;
  bool sequential_consistency = false;
  std::optional<BoundaryType> shard;

  // Defaults with `coid` = {id}.
  static CfgTabl with_id(uint32_t id);
  // Settings derived from the sub-second nanoseconds b of the clock:
  // timeout_sec = b % 11, aggregate_timeout = b odd, sequential_consistency
  // = b even, rule Half {0} for odd b and Nodes {b % 7} for even b; no coid
  // and no shard. A clock before the Unix epoch counts as b = 0.
  static CfgTabl random();
  static CfgTabl random_from_nanos(uint32_t b);

  friend bool operator==(const CfgTabl&, const CfgTabl&) = default;
};

// Stored form of a table's settings; no member set is valid.
struct ConfigValue {
  std::optional<std::variant<CfgTabl>> value;  // Table (1)

  const CfgTabl* table() const { return value ? &std::get<0>(*value) : nullptr; }
  static std::expected<ConfigValue, WireDecodeError> decode(std::string_view bytes);

  friend bool operator==(const ConfigValue&, const ConfigValue&) = default;
};

// Modify request: one checked-in change as the party receives it.
struct ClusterInput {
  std::optional<DbInputEntity> entity;
  std::optional<CfgId> table;
  std::optional<BoundaryType> boundaries;
  std::optional<PeerUuid> orig;
  std::optional<CheckinReply> checkin;
  std::optional<CfgTabl> cfg;
  std::vector<SequenceValue> seqs;
  std::optional<BaseApi> base;

  friend bool operator==(const ClusterInput&, const ClusterInput&) = default;
};

// Check-in request.
struct CheckinInput {
  std::optional<ClusterInput> entity;
  std::optional<EntityKey> used;
  std::vector<DataVersion> data_version;

  friend bool operator==(const CheckinInput&, const CheckinInput&) = default;
};

// Modify reply.
struct ClusterReply {
  int32_t result = 0;
  std::optional<EntityKey> key;
  std::optional<BaseApi> base;

  friend bool operator==(const ClusterReply&, const ClusterReply&) = default;
};

// Check-out request.
struct CheckoutInput {
  bool original = false;
  uint64_t term = 0;
  uint32_t subterm = 0;
  std::optional<BaseApi> base;

  friend bool operator==(const CheckoutInput&, const CheckoutInput&) = default;
};

// Completes the modify request after a successful check-in: `input` with
// `orig`, `checkin` and `base` replaced by the arguments. Failures, in this
// order: "invalid request - no key" (checkin without key, bare text), then
// the text form of an InvalidArgument status with "invalid request - no api
// version" (no base), "no peer in request" (base without peer) or "no data
// in request" (no entity).
std::expected<ClusterInput, std::string> validate_cluster_input(ClusterInput input, const PeerUuid& orig,
                                                                 CheckinReply checkin,
                                                                 std::optional<BaseApi> base);

// Key of a table's settings in the configuration parameter map:
// "A." + "." + db + "." + schema + "." + table, with `default_db` standing
// in for an empty `table.db`.
std::string config_key(const TableRef& table, std::string_view default_db);

// ---------------------------------------------------------------- schemas

template <>
struct Schema<TermSubTerm> {
  static constexpr std::string_view name = "TermSubTerm";
  static constexpr auto fields = std::tuple{
      wire::field<wire::UInt32, 1>("term_back", &TermSubTerm::term_back),
      wire::field<wire::UInt32, 2>("subterm", &TermSubTerm::subterm),
  };
};

template <>
struct Schema<CheckinReply> {
  static constexpr std::string_view name = "CheckinReply";
  static constexpr auto fields = std::tuple{
      wire::field<wire::Message<PeerUuid>, 1>("party", &CheckinReply::party),
      wire::field<wire::Message<PeerUuid>, 2>("parent", &CheckinReply::parent),
      wire::field<wire::Message<EntityKey>, 3>("key", &CheckinReply::key),
      wire::field<wire::Message<TermSubTerm>, 4>("required", &CheckinReply::required),
  };
};

template <>
struct Schema<CfgId> {
  static constexpr std::string_view name = "CfgId";
  static constexpr auto fields = std::tuple{wire::field<wire::UInt32, 1>("id", &CfgId::id)};
};

template <>
struct Schema<SequenceValue> {
  static constexpr std::string_view name = "SequenceValue";
  static constexpr auto fields = std::tuple{
      wire::field<wire::UInt64, 1>("val", &SequenceValue::val),
      wire::field<wire::String, 2>("name", &SequenceValue::name),
  };
};

template <>
struct Schema<ClusterCommitHalf> {
  static constexpr std::string_view name = "ClusterCommitHalf";
  static constexpr auto fields = std::tuple{wire::field<wire::UInt32, 1>("current", &ClusterCommitHalf::current)};
};
template <>
struct Schema<ClusterCommitAll> {
  static constexpr std::string_view name = "ClusterCommitAll";
  static constexpr auto fields = std::tuple{wire::field<wire::UInt32, 1>("current", &ClusterCommitAll::current)};
};
template <>
struct Schema<ClusterCommitNodes> {
  static constexpr std::string_view name = "ClusterCommitNodes";
  static constexpr auto fields = std::tuple{wire::field<wire::UInt32, 1>("at_least", &ClusterCommitNodes::at_least)};
};
template <>
struct Schema<ClusterCommitNone> {
  static constexpr std::string_view name = "ClusterCommitNone";
  static constexpr auto fields = std::tuple{wire::field<wire::UInt32, 1>("current", &ClusterCommitNone::current)};
};

template <>
struct Schema<CfgTabl> {
  static constexpr std::string_view name = "CfgTabl";
  static constexpr auto fields = std::tuple{
      wire::field<wire::Message<CfgId>, 1>("coid", &CfgTabl::coid),
      wire::oneof("cluster_commit", &CfgTabl::cluster_commit,
                  wire::member<wire::Message<ClusterCommitHalf>, 2>("Half"),
                  wire::member<wire::Message<ClusterCommitAll>, 3>("All"),
                  wire::member<wire::Message<ClusterCommitNodes>, 4>("Nodes"),
                  wire::member<wire::Message<ClusterCommitNone>, 5>("Ignore")),
      wire::field<wire::UInt32, 10>("timeout_sec", &CfgTabl::timeout_sec),
      wire::field<wire::Bool, 11>("aggregate_timeout", &CfgTabl::aggregate_timeout),
      wire::field<wire::Bool, 12>("sequential_consistency", &CfgTabl::sequential_consistency),
      wire::field<wire::Message<BoundaryType>, 13>("shard", &CfgTabl::shard),
  };
  static constexpr auto debug_fields = std::tuple{std::get<0>(fields), std::get<2>(fields), std::get<3>(fields),
                                                  std::get<4>(fields), std::get<5>(fields), std::get<1>(fields)};
};

template <>
struct Schema<ConfigValue> {
  static constexpr std::string_view name = "ConfigValue";
  static constexpr auto fields = std::tuple{
      wire::oneof("value", &ConfigValue::value, wire::member<wire::Message<CfgTabl>, 1>("Table")),
  };
};

template <>
struct Schema<ClusterInput> {
  static constexpr std::string_view name = "ClusterInput";
  static constexpr auto fields = std::tuple{
      wire::field<wire::Message<DbInputEntity>, 1>("entity", &ClusterInput::entity),
      wire::field<wire::Message<CfgId>, 2>("table", &ClusterInput::table),
      wire::field<wire::Message<BoundaryType>, 3>("boundaries", &ClusterInput::boundaries),
      wire::field<wire::Message<PeerUuid>, 5>("orig", &ClusterInput::orig),
      wire::field<wire::Message<CheckinReply>, 6>("checkin", &ClusterInput::checkin),
      wire::field<wire::Message<CfgTabl>, 7>("cfg", &ClusterInput::cfg),
      wire::field<wire::Message<SequenceValue>, 8>("seqs", &ClusterInput::seqs),
      wire::field<wire::Message<BaseApi>, 9>("base", &ClusterInput::base),
  };
};

template <>
struct Schema<CheckinInput> {
  static constexpr std::string_view name = "CheckinInput";
  static constexpr auto fields = std::tuple{
      wire::field<wire::Message<ClusterInput>, 1>("entity", &CheckinInput::entity),
      wire::field<wire::Message<EntityKey>, 2>("used", &CheckinInput::used),
      wire::field<wire::Message<DataVersion>, 3>("data_version", &CheckinInput::data_version),
  };
};

template <>
struct Schema<ClusterReply> {
  static constexpr std::string_view name = "ClusterReply";
  static constexpr auto fields = std::tuple{
      wire::field<wire::Int32, 1>("result", &ClusterReply::result),
      wire::field<wire::Message<EntityKey>, 2>("key", &ClusterReply::key),
      wire::field<wire::Message<BaseApi>, 9>("base", &ClusterReply::base),
  };
};

template <>
struct Schema<CheckoutInput> {
  static constexpr std::string_view name = "CheckoutInput";
  static constexpr auto fields = std::tuple{
      wire::field<wire::Bool, 1>("original", &CheckoutInput::original),
      wire::field<wire::UInt64, 2>("term", &CheckoutInput::term),
      wire::field<wire::UInt32, 3>("subterm", &CheckoutInput::subterm),
      wire::field<wire::Message<BaseApi>, 9>("base", &CheckoutInput::base),
  };
};

}  // namespace qz::types
