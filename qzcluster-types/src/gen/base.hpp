#pragma once
// Base records embedded by the other messages: node id, envelope, entity
// key, column value, data version, table and column references, the common
// reply, the complete request and the sub-term state.

#include <compare>
#include <functional>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "codec/schema.hpp"
#include "gen/enum.hpp"

namespace qz::types {

// State of a checked-in transaction record; also the step named by
// ClusterComplete.commit.
struct SubtermState {
  enum Value : int32_t {
    New = 0,
    WalSaved = 1,
    PartySaved = 2,
    NodeSaved = 3,
    ClusterSaved = 4,
    PartyCommited = 5,
    NodesCommited = 6,
    ClusterCommited = 7,
    Rollback = 8,
    Collision = 9,
  };
  static constexpr std::array<std::string_view, 10> kNames{
      "New",           "WalSaved",      "PartySaved",      "NodeSaved", "ClusterSaved",
      "PartyCommited", "NodesCommited", "ClusterCommited", "Rollback",  "Collision"};

  Value value = New;
  constexpr SubtermState() = default;
  constexpr SubtermState(Value v) : value(v) {}
  constexpr operator Value() const { return value; }
  // 0 to 9 give the state; every other number gives none.
  static constexpr std::optional<SubtermState> from_i32(int32_t n) { return detail::enum_from_i32<SubtermState>(n); }
  constexpr std::string_view fmt() const { return kNames[value]; }
};

// A node id: 128 bits, `hi` the first 8 bytes big-endian, `lo` the last 8.
// Ordered by (hi, lo).
struct PeerUuid {
  uint64_t hi = 0;
  uint64_t lo = 0;

  // Hyphenated lower-case UUID text, 36 characters.
  std::string fmt() const;
  // First 2 characters of fmt(), "..", and its last 6: "00..000002".
  std::string short_text() const;
  // The same short text for a node id held as one 128-bit number.
  static std::string short_text(unsigned __int128 id);
  // Reads the hyphenated 36-character form (either case); none otherwise.
  static std::optional<PeerUuid> parse(std::string_view text);
  static PeerUuid from_u128(unsigned __int128 id) {
    return PeerUuid{static_cast<uint64_t>(id >> 64), static_cast<uint64_t>(id)};
  }
  unsigned __int128 to_u128() const { return (static_cast<unsigned __int128>(hi) << 64) | lo; }

  friend bool operator==(const PeerUuid&, const PeerUuid&) = default;
  friend auto operator<=>(const PeerUuid&, const PeerUuid&) = default;
};

// Short texts of a list of ids, in list order.
std::vector<std::string> short_texts(std::span<const PeerUuid> ids);

// Envelope of peer requests and replies (field `base`, tag 9).
struct BaseApi {
  int32_t version = 0;
  uint32_t caller_idx = 0;
  std::optional<PeerUuid> peer;

  friend bool operator==(const BaseApi&, const BaseApi&) = default;
};

// Cluster-wide key of one checked-in transaction.
struct EntityKey {
  uint64_t term = 0;
  uint32_t subterm = 0;
  uint32_t version = 0;

  // "term.subterm.version" in decimal.
  std::string fmt() const;

  friend bool operator==(const EntityKey&, const EntityKey&) = default;
  friend auto operator<=>(const EntityKey&, const EntityKey&) = default;
};

// One column value; no member set is SQL null.
struct VarType {
  // Members in tag order: Int (1), UInt (2), Flt (3), Bool (4), Universal (5).
  using Value = std::variant<int64_t, uint64_t, double, bool, std::string>;
  std::optional<Value> value;

  static VarType make_int(int64_t v) { return VarType{Value{std::in_place_index<0>, v}}; }
  static VarType make_uint(uint64_t v) { return VarType{Value{std::in_place_index<1>, v}}; }
  static VarType make_flt(double v) { return VarType{Value{std::in_place_index<2>, v}}; }
  static VarType make_bool(bool v) { return VarType{Value{std::in_place_index<3>, v}}; }
  static VarType make_text(std::string v) { return VarType{Value{std::in_place_index<4>, std::move(v)}}; }

  // The value as the database applier writes it: decimal integers, the
  // shortest positional text of a double ("-0", "NaN", "inf"), "true" or
  // "false", the text unchanged, and the empty text for null.
  std::string to_text() const;

  // Field by field; doubles compare by their bits, so a decoded NaN equals
  // itself and 0.0 differs from -0.0, as their encodings do.
  friend bool operator==(const VarType& a, const VarType& b);
};

// What a node holds of one term.
struct DataVersion {
  uint64_t term = 0;
  std::vector<uint32_t> subterm;
  uint32_t last = 0;
  std::vector<uint32_t> except;

  friend bool operator==(const DataVersion&, const DataVersion&) = default;
};

// One column of a table.
struct ColumnRef {
  uint32_t attnum = 0;
  uint32_t oid = 0;
  std::string name;
  bool pk = false;

  friend bool operator==(const ColumnRef&, const ColumnRef&) = default;
};

// A table of the node's database.
struct TableRef {
  uint32_t oid = 0;
  std::string db;
  std::string schema;
  std::string table;
  std::vector<ColumnRef> columns;

  friend bool operator==(const TableRef&, const TableRef&) = default;
};

// Reply of several peer methods and of the local modify and complete.
// `result` travels as the varint of its 64-bit two's-complement value.
struct CommonReply {
  uint64_t result = 0;
  std::optional<BaseApi> base;

  friend bool operator==(const CommonReply&, const CommonReply&) = default;
};

// The request that completes one transaction.
struct ClusterComplete {
  uint64_t txid = 0;
  int32_t commit = 0;  // a SubtermState number, kept as it arrived
  std::optional<EntityKey> key;
  std::optional<PeerUuid> orig;
  std::optional<EntityKey> prev;
  std::optional<BaseApi> base;

  friend bool operator==(const ClusterComplete&, const ClusterComplete&) = default;
};

// ---------------------------------------------------------------- schemas

template <>
struct Schema<PeerUuid> {
  static constexpr std::string_view name = "PeerUuid";
  static constexpr auto fields = std::tuple{
      wire::field<wire::UInt64, 1>("hi", &PeerUuid::hi),
      wire::field<wire::UInt64, 2>("lo", &PeerUuid::lo),
  };
};

template <>
struct Schema<BaseApi> {
  static constexpr std::string_view name = "BaseApi";
  static constexpr auto fields = std::tuple{
      wire::field<wire::Int32, 1>("version", &BaseApi::version),
      wire::field<wire::UInt32, 4>("caller_idx", &BaseApi::caller_idx),
      wire::field<wire::Message<PeerUuid>, 5>("peer", &BaseApi::peer),
  };
};

template <>
struct Schema<EntityKey> {
  static constexpr std::string_view name = "EntityKey";
  static constexpr auto fields = std::tuple{
      wire::field<wire::UInt64, 1>("term", &EntityKey::term),
      wire::field<wire::UInt32, 2>("subterm", &EntityKey::subterm),
      wire::field<wire::UInt32, 3>("version", &EntityKey::version),
  };
};

template <>
struct Schema<VarType> {
  static constexpr std::string_view name = "VarType";
  static constexpr auto fields = std::tuple{
      wire::oneof("value", &VarType::value, wire::member<wire::Int64, 1>("Int"),
                  wire::member<wire::UInt64, 2>("UInt"), wire::member<wire::Double, 3>("Flt"),
                  wire::member<wire::Bool, 4>("Bool"), wire::member<wire::String, 5>("Universal")),
  };
};

template <>
struct Schema<DataVersion> {
  static constexpr std::string_view name = "DataVersion";
  static constexpr auto fields = std::tuple{
      wire::field<wire::UInt64, 1>("term", &DataVersion::term),
      wire::field<wire::UInt32, 2>("subterm", &DataVersion::subterm),
      wire::field<wire::UInt32, 3>("last", &DataVersion::last),
      wire::field<wire::UInt32, 4>("except", &DataVersion::except),
  };
};

template <>
struct Schema<ColumnRef> {
  static constexpr std::string_view name = "ColumnRef";
  static constexpr auto fields = std::tuple{
      wire::field<wire::UInt32, 1>("attnum", &ColumnRef::attnum),
      wire::field<wire::UInt32, 2>("oid", &ColumnRef::oid),
      wire::field<wire::String, 3>("name", &ColumnRef::name),
      wire::field<wire::Bool, 4>("pk", &ColumnRef::pk),
  };
};

template <>
struct Schema<TableRef> {
  static constexpr std::string_view name = "TableRef";
  static constexpr auto fields = std::tuple{
      wire::field<wire::UInt32, 1>("oid", &TableRef::oid),
      wire::field<wire::String, 2>("db", &TableRef::db),
      wire::field<wire::String, 3>("schema", &TableRef::schema),
      wire::field<wire::String, 4>("table", &TableRef::table),
      wire::field<wire::Message<ColumnRef>, 5>("columns", &TableRef::columns),
  };
};

template <>
struct Schema<CommonReply> {
  static constexpr std::string_view name = "CommonReply";
  static constexpr auto fields = std::tuple{
      wire::field<wire::UInt64, 1>("result", &CommonReply::result),
      wire::field<wire::Message<BaseApi>, 9>("base", &CommonReply::base),
  };
};

template <>
struct Schema<ClusterComplete> {
  static constexpr std::string_view name = "ClusterComplete";
  static constexpr auto fields = std::tuple{
      wire::field<wire::UInt64, 1>("txid", &ClusterComplete::txid),
      wire::field<wire::Enum<SubtermState>, 2>("commit", &ClusterComplete::commit),
      wire::field<wire::Message<EntityKey>, 3>("key", &ClusterComplete::key),
      wire::field<wire::Message<PeerUuid>, 4>("orig", &ClusterComplete::orig),
      wire::field<wire::Message<EntityKey>, 5>("prev", &ClusterComplete::prev),
      wire::field<wire::Message<BaseApi>, 9>("base", &ClusterComplete::base),
  };
};

}  // namespace qz::types

// Node ids as keys of hash maps.
template <>
struct std::hash<qz::types::PeerUuid> {
  size_t operator()(const qz::types::PeerUuid& id) const noexcept {
    return std::hash<uint64_t>{}(id.hi ^ (id.lo * 0x9e3779b97f4a7c15ULL));
  }
};
