#pragma once
// Row-change records and the messages of the local service: the change the
// extension reports (DbInputEntity), the logged end of a transaction
// (DbCommitEntity), the info and merge requests and their reply rows.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "gen/base.hpp"

namespace qz::types {

// Kind of a row change (DbInputEntity.action).
struct Action {
  enum Value : int32_t { Update = 0, Insert = 1, Delete = 2, Truncate = 3 };
  static constexpr std::array<std::string_view, 4> kNames{"Update", "Insert", "Delete", "Truncate"};

  Value value = Update;
  constexpr Action() = default;
  constexpr Action(Value v) : value(v) {}
  constexpr operator Value() const { return value; }
  static constexpr std::optional<Action> from_i32(int32_t n) { return detail::enum_from_i32<Action>(n); }
  constexpr std::string_view fmt() const { return kNames[value]; }
  // "update", "insert", "delete" (also for Truncate); for any other number
  // the text "An invalid 'action' field value: {n}" in place of a verb.
  static std::string sql_verb(int32_t action);
};

// Transaction isolation level (DbInputEntity.iso).
struct Isolation {
  enum Value : int32_t { ReadCommitted = 0, ReadUncommitted = 1, RepeatableRead = 2, Serializable = 3 };
  static constexpr std::array<std::string_view, 4> kNames{"ReadCommitted", "ReadUncommitted", "RepeatableRead",
                                                          "Serializable"};

  Value value = ReadCommitted;
  constexpr Isolation() = default;
  constexpr Isolation(Value v) : value(v) {}
  constexpr operator Value() const { return value; }
  static constexpr std::optional<Isolation> from_i32(int32_t n) { return detail::enum_from_i32<Isolation>(n); }
  constexpr std::string_view fmt() const { return kNames[value]; }
};

// End step of a transaction (DbCommitEntity.commit).
struct CommitAction {
  enum Value : int32_t { Prepare = 0, Commit = 1, Rollback = 2 };
  static constexpr std::array<std::string_view, 3> kNames{"Prepare", "Commit", "Rollback"};

  Value value = Prepare;
  constexpr CommitAction() = default;
  constexpr CommitAction(Value v) : value(v) {}
  constexpr operator Value() const { return value; }
  static constexpr std::optional<CommitAction> from_i32(int32_t n) { return detail::enum_from_i32<CommitAction>(n); }
  constexpr std::string_view fmt() const { return kNames[value]; }
};

// One row change of a watched table. The maps are keyed by column number
// (the `attnum` of the column in `table.columns`) and kept in key order.
// The debug text never shows `jwt` itself, only its length.
struct DbInputEntity {
  uint64_t tx = 0;
  std::optional<TableRef> table;
  std::map<uint32_t, VarType> old_data;
  std::map<uint32_t, VarType> new_data;
  int32_t action = 0;  // an Action number, kept as it arrived
  std::optional<PeerUuid> origin;
  int32_t iso = 0;  // an Isolation number, kept as it arrived
  std::string user_role;
  std::string jwt;

  friend bool operator==(const DbInputEntity&, const DbInputEntity&) = default;
};

// End of one transaction as the log files store it.
struct DbCommitEntity {
  uint64_t txid = 0;
  int32_t commit = 0;  // a CommitAction number

  friend bool operator==(const DbCommitEntity&, const DbCommitEntity&) = default;
};

// Request of the local method info: the wanted module letters, any case.
struct InfoRequest {
  std::string input;

  friend bool operator==(const InfoRequest&, const InfoRequest&) = default;
};

// Request of the local method merge.
struct MergeRequest {
  std::optional<EntityKey> key;
  bool pull = false;
  bool force_commit = false;

  friend bool operator==(const MergeRequest&, const MergeRequest&) = default;
};

// One row of an information reply; the same three texts form a
// configuration parameter row (name, value, module letter).
struct InfoRow {
  std::string name;
  std::string value;
  std::string module;

  // The row with `module` = the UTF-8 text of `module_char`.
  static InfoRow create(std::string_view name, std::string value, char32_t module_char);

  friend bool operator==(const InfoRow&, const InfoRow&) = default;
};

// Reply of the local methods info and merge.
struct InfoReply {
  std::vector<InfoRow> rows;

  friend bool operator==(const InfoReply&, const InfoReply&) = default;
};

// True when `row.module` is exactly the UTF-8 text of the character
// numbered `code` (0 to 255).
bool str_is_char(const InfoRow& row, uint8_t code);

// One-letter code of an information or configuration module, stored as the
// ASCII code of its letter. Exactly these eleven; K and F are no codes.
struct InfoRequestType {
  enum Value : uint8_t {
    Server = 'S',
    Cluster = 'C',
    Node = 'N',
    Help = 'H',
    QzRuntime = 'R',
    OverallInfo = 'O',
    DetailInfo = 'E',
    NodeInfo = 'I',
    Trigger = 'T',
    Defaults = 'D',
    Tables = 'A',
  };
  static constexpr std::array<Value, 11> kOrder{Server,     Cluster,  Node,    Help,     QzRuntime, OverallInfo,
                                                DetailInfo, NodeInfo, Trigger, Defaults, Tables};

  Value value = Server;
  constexpr InfoRequestType() = default;
  constexpr InfoRequestType(Value v) : value(v) {}
  constexpr operator Value() const { return value; }
  constexpr char letter() const { return static_cast<char>(value); }

  // Iteration over the codes in the order S, C, N, H, R, O, E, I, T, D, A;
  // after the last it reports the end on every further step.
  struct Iter {
    uint8_t pos = 0;
  };
  static constexpr Iter iter() { return Iter{}; }
  static constexpr std::optional<InfoRequestType> iter_next(Iter& it) {
    if (it.pos >= kOrder.size()) return std::nullopt;
    return InfoRequestType(kOrder[it.pos++]);
  }
};

// A step the apply handler of the peer service works through. Its text:
// "Rollback {txid}", or "Prepare "/"Commit " then the SQL verb of the
// change ("An invalid 'action' field value" without a change), a blank and
// "schema.table" ("NA" without a change or table).
struct TxStep {
  struct Prepare {
    std::optional<DbInputEntity> entity;
  };
  struct Commit {
    std::optional<DbInputEntity> entity;
  };
  struct Rollback {
    uint64_t txid = 0;
  };
  std::variant<Prepare, Commit, Rollback> step;

  std::string fmt() const;
};

// ---------------------------------------------------------------- schemas

template <>
struct Schema<DbInputEntity> {
  static constexpr std::string_view name = "DbInputEntity";
  static constexpr auto fields = std::tuple{
      wire::field<wire::UInt64, 1>("tx", &DbInputEntity::tx),
      wire::field<wire::Message<TableRef>, 2>("table", &DbInputEntity::table),
      wire::map_field<wire::UInt32, wire::Message<VarType>, 4>("old_data", &DbInputEntity::old_data),
      wire::map_field<wire::UInt32, wire::Message<VarType>, 5>("new_data", &DbInputEntity::new_data),
      wire::field<wire::Enum<Action>, 6>("action", &DbInputEntity::action),
      wire::field<wire::Message<PeerUuid>, 7>("origin", &DbInputEntity::origin),
      wire::field<wire::Enum<Isolation>, 8>("iso", &DbInputEntity::iso),
      wire::field<wire::String, 9>("user_role", &DbInputEntity::user_role),
      wire::field<wire::SecretString, 10>("jwt", &DbInputEntity::jwt),
  };
};

template <>
struct Schema<DbCommitEntity> {
  static constexpr std::string_view name = "DbCommitEntity";
  static constexpr auto fields = std::tuple{
      wire::field<wire::UInt64, 1>("txid", &DbCommitEntity::txid),
      wire::field<wire::Enum<CommitAction>, 2>("commit", &DbCommitEntity::commit),
  };
};

template <>
struct Schema<InfoRequest> {
  static constexpr std::string_view name = "InfoRequest";
  static constexpr auto fields = std::tuple{
      wire::field<wire::String, 1>("input", &InfoRequest::input),
  };
};

template <>
struct Schema<MergeRequest> {
  static constexpr std::string_view name = "MergeRequest";
  static constexpr auto fields = std::tuple{
      wire::field<wire::Message<EntityKey>, 1>("key", &MergeRequest::key),
      wire::field<wire::Bool, 2>("pull", &MergeRequest::pull),
      wire::field<wire::Bool, 3>("force_commit", &MergeRequest::force_commit),
  };
};

template <>
struct Schema<InfoRow> {
  static constexpr std::string_view name = "InfoRow";
  static constexpr auto fields = std::tuple{
      wire::field<wire::String, 1>("name", &InfoRow::name),
      wire::field<wire::String, 2>("value", &InfoRow::value),
      wire::field<wire::String, 3>("module", &InfoRow::module),
  };
};

template <>
struct Schema<InfoReply> {
  static constexpr std::string_view name = "InfoReply";
  static constexpr auto fields = std::tuple{
      wire::field<wire::Message<InfoRow>, 1>("rows", &InfoReply::rows),
  };
};

}  // namespace qz::types
