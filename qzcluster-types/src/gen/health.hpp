#pragma once
// Health, election and history records: ping statistics and compact data
// versions, the ping, election, confirm, history and db messages, and the
// enumerations PingState and DbTxState.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gen/base.hpp"

namespace qz::types {

// State a node reports about itself to its peers.
struct PingState {
  enum Value : int32_t { Na = 0, Good = 1, Spare = 2, Collision = 3, Leader = 4 };
  static constexpr std::array<std::string_view, 5> kNames{"Na", "Good", "Spare", "Collision", "Leader"};

  Value value = Na;
  constexpr PingState() = default;
  constexpr PingState(Value v) : value(v) {}
  constexpr operator Value() const { return value; }
  static constexpr std::optional<PingState> from_i32(int32_t n) { return detail::enum_from_i32<PingState>(n); }
  constexpr std::string_view fmt() const { return kNames[value]; }
};

// A transaction's state in a node's database.
struct DbTxState {
  enum Value : int32_t { InProgress = 0, Commit = 1, Rollback = 2, Unknown = 3, Error = 4 };
  static constexpr std::array<std::string_view, 5> kNames{"InProgress", "Commit", "Rollback", "Unknown", "Error"};

  Value value = InProgress;
  constexpr DbTxState() = default;
  constexpr DbTxState(Value v) : value(v) {}
  constexpr operator Value() const { return value; }
  static constexpr std::optional<DbTxState> from_i32(int32_t n) { return detail::enum_from_i32<DbTxState>(n); }
  constexpr std::string_view fmt() const { return kNames[value]; }
};

// Ping statistics of one node; all zero by default.
struct Ps {
  uint32_t rank = 0;
  uint32_t ping = 0;
  uint32_t load = 0;
  uint32_t uptm = 0;
  uint32_t cntd = 0;
  uint32_t cerr = 0;

  friend bool operator==(const Ps&, const Ps&) = default;
};

struct DataVersionCompact;

// Sub-term summary of one term.
struct DataSubVersion {
  uint32_t least = 0;
  uint32_t max = 0;
  uint32_t miss = 0;

  // "DataSubVersion { least: 2, max: 5, miss: 3 }"
  std::string fmt() const;

  // Builds the compact form of `dv` in one pass: `term` and `last` copied,
  // `peer` absent, `least` = {first listed, last listed, missing count}
  // when `subterm` is not empty (by position, not searched). The missing
  // count adds n - p - 1 for neighbours p, n with p >= 2 and n > p + 1,
  // plus last - max when last > max; all on unsigned 32-bit numbers. Peers
  // compare these numbers, so the rule stays exactly as it is.
  static DataVersionCompact from_subterms(const DataVersion& dv);

  friend bool operator==(const DataSubVersion&, const DataSubVersion&) = default;
};

// Compact data version of one term, as pings carry it. Debug order: term,
// last, least, peer.
struct DataVersionCompact {
  uint64_t term = 0;
  std::optional<DataSubVersion> least;  // absent when the term holds no sub-term
  uint32_t last = 0;
  std::optional<PeerUuid> peer;

  std::string fmt() const;

  friend bool operator==(const DataVersionCompact&, const DataVersionCompact&) = default;
};


// Compares the state the database reports with the state of the node's log
// record (none: no record). Accepted: the reported state unchanged;
// refused: e.g. "Commit expected, but DB is: Rollback".
std::expected<DbTxState, std::string> check_db_state(DbTxState reported, std::optional<SubtermState> expected);

struct PingEventRequest {
  std::optional<PeerUuid> leader;
  uint64_t term = 0;
  uint32_t logc = 0;
  uint32_t runs = 0;
  std::optional<Ps> ps;
  std::vector<DataVersionCompact> data_version;
  std::optional<BaseApi> base;
  // The sender takes no change yet: it has not caught up since its start
  // (tag 16, above every tag the message ever had or left free: a sender
  // that does not know the field never sets it, and 6 and 8 stay unused).
  bool catching_up = false;

  friend bool operator==(const PingEventRequest&, const PingEventRequest&) = default;
};

struct PingEventResponse {
  std::optional<PeerUuid> leader;
  uint64_t term = 0;
  uint32_t logc = 0;
  std::optional<Ps> ps;
  int32_t state = 0;  // a PingState number, kept as it arrived
  bool up = false;
  std::vector<DataVersionCompact> data_version;
  std::optional<BaseApi> base;
  // As PingEventRequest::catching_up, of the answering node (tag 16).
  bool catching_up = false;

  friend bool operator==(const PingEventResponse&, const PingEventResponse&) = default;
};

struct ElectionEventRequest {
  uint64_t to_term = 0;
  std::optional<Ps> ps;
  std::optional<BaseApi> base;

  friend bool operator==(const ElectionEventRequest&, const ElectionEventRequest&) = default;
};

struct CompleteEventRequest {
  bool commit = false;
  uint64_t term = 0;
  std::optional<PeerUuid> back;
  std::optional<PeerUuid> rsvr;
  std::optional<BaseApi> base;

  friend bool operator==(const CompleteEventRequest&, const CompleteEventRequest&) = default;
};

struct TermHistory {
  uint64_t from_term = 0;
  uint64_t to_term = 0;

  friend bool operator==(const TermHistory&, const TermHistory&) = default;
};

struct HistoryEventRequest {
  std::vector<TermHistory> terms;
  std::optional<BaseApi> base;

  friend bool operator==(const HistoryEventRequest&, const HistoryEventRequest&) = default;
};

struct TermHistoryData {
  uint64_t term = 0;
  std::optional<PeerUuid> leader;
  uint32_t started_min_ago = 0;

  friend bool operator==(const TermHistoryData&, const TermHistoryData&) = default;
};

struct HistoryEventResponse {
  std::vector<DataVersion> data_version;
  std::vector<TermHistoryData> terms;
  std::optional<BaseApi> base;

  friend bool operator==(const HistoryEventResponse&, const HistoryEventResponse&) = default;
};

struct PingDbEventRequest {
  uint64_t tx = 0;
  std::optional<EntityKey> key;
  std::optional<BaseApi> base;

  friend bool operator==(const PingDbEventRequest&, const PingDbEventRequest&) = default;
};

struct PingDbEventResponse {
  int32_t state = 0;  // a DbTxState number
  std::string text;
  std::optional<BaseApi> base;

  friend bool operator==(const PingDbEventResponse&, const PingDbEventResponse&) = default;
};

// ---------------------------------------------------------------- schemas

template <>
struct Schema<Ps> {
  static constexpr std::string_view name = "Ps";
  static constexpr auto fields = std::tuple{
      wire::field<wire::UInt32, 1>("rank", &Ps::rank), wire::field<wire::UInt32, 2>("ping", &Ps::ping),
      wire::field<wire::UInt32, 3>("load", &Ps::load), wire::field<wire::UInt32, 4>("uptm", &Ps::uptm),
      wire::field<wire::UInt32, 5>("cntd", &Ps::cntd), wire::field<wire::UInt32, 6>("cerr", &Ps::cerr),
  };
};

template <>
struct Schema<DataSubVersion> {
  static constexpr std::string_view name = "DataSubVersion";
  static constexpr auto fields = std::tuple{
      wire::field<wire::UInt32, 1>("least", &DataSubVersion::least),
      wire::field<wire::UInt32, 2>("max", &DataSubVersion::max),
      wire::field<wire::UInt32, 3>("miss", &DataSubVersion::miss),
  };
};

template <>
struct Schema<DataVersionCompact> {
  static constexpr std::string_view name = "DataVersionCompact";
  static constexpr auto fields = std::tuple{
      wire::field<wire::UInt64, 1>("term", &DataVersionCompact::term),
      wire::field<wire::Message<DataSubVersion>, 2>("least", &DataVersionCompact::least),
      wire::field<wire::UInt32, 3>("last", &DataVersionCompact::last),
      wire::field<wire::Message<PeerUuid>, 4>("peer", &DataVersionCompact::peer),
  };
  static constexpr auto debug_fields = std::tuple{std::get<0>(fields), std::get<2>(fields), std::get<1>(fields),
                                                  std::get<3>(fields)};
};

template <>
struct Schema<PingEventRequest> {
  static constexpr std::string_view name = "PingEventRequest";
  static constexpr auto fields = std::tuple{
      wire::field<wire::Message<PeerUuid>, 1>("leader", &PingEventRequest::leader),
      wire::field<wire::UInt64, 2>("term", &PingEventRequest::term),
      wire::field<wire::UInt32, 3>("logc", &PingEventRequest::logc),
      wire::field<wire::UInt32, 4>("runs", &PingEventRequest::runs),
      wire::field<wire::Message<Ps>, 5>("ps", &PingEventRequest::ps),
      wire::field<wire::Message<DataVersionCompact>, 7>("data_version", &PingEventRequest::data_version),
      wire::field<wire::Message<BaseApi>, 9>("base", &PingEventRequest::base),
      wire::field<wire::Bool, 16>("catching_up", &PingEventRequest::catching_up),
  };
};

template <>
struct Schema<PingEventResponse> {
  static constexpr std::string_view name = "PingEventResponse";
  static constexpr auto fields = std::tuple{
      wire::field<wire::Message<PeerUuid>, 1>("leader", &PingEventResponse::leader),
      wire::field<wire::UInt64, 2>("term", &PingEventResponse::term),
      wire::field<wire::UInt32, 3>("logc", &PingEventResponse::logc),
      wire::field<wire::Message<Ps>, 4>("ps", &PingEventResponse::ps),
      wire::field<wire::Enum<PingState>, 5>("state", &PingEventResponse::state),
      wire::field<wire::Bool, 6>("up", &PingEventResponse::up),
      wire::field<wire::Message<DataVersionCompact>, 7>("data_version", &PingEventResponse::data_version),
      wire::field<wire::Message<BaseApi>, 9>("base", &PingEventResponse::base),
      wire::field<wire::Bool, 16>("catching_up", &PingEventResponse::catching_up),
  };
};

template <>
struct Schema<ElectionEventRequest> {
  static constexpr std::string_view name = "ElectionEventRequest";
  static constexpr auto fields = std::tuple{
      wire::field<wire::UInt64, 1>("to_term", &ElectionEventRequest::to_term),
      wire::field<wire::Message<Ps>, 2>("ps", &ElectionEventRequest::ps),
      wire::field<wire::Message<BaseApi>, 9>("base", &ElectionEventRequest::base),
  };
};

template <>
struct Schema<CompleteEventRequest> {
  static constexpr std::string_view name = "CompleteEventRequest";
  static constexpr auto fields = std::tuple{
      wire::field<wire::Bool, 1>("commit", &CompleteEventRequest::commit),
      wire::field<wire::UInt64, 2>("term", &CompleteEventRequest::term),
      wire::field<wire::Message<PeerUuid>, 3>("back", &CompleteEventRequest::back),
      wire::field<wire::Message<PeerUuid>, 4>("rsvr", &CompleteEventRequest::rsvr),
      wire::field<wire::Message<BaseApi>, 9>("base", &CompleteEventRequest::base),
  };
};

template <>
struct Schema<TermHistory> {
  static constexpr std::string_view name = "TermHistory";
  static constexpr auto fields = std::tuple{
      wire::field<wire::UInt64, 1>("from_term", &TermHistory::from_term),
      wire::field<wire::UInt64, 2>("to_term", &TermHistory::to_term),
  };
};

template <>
struct Schema<HistoryEventRequest> {
  static constexpr std::string_view name = "HistoryEventRequest";
  static constexpr auto fields = std::tuple{
      wire::field<wire::Message<TermHistory>, 1>("terms", &HistoryEventRequest::terms),
      wire::field<wire::Message<BaseApi>, 9>("base", &HistoryEventRequest::base),
  };
};

template <>
struct Schema<TermHistoryData> {
  static constexpr std::string_view name = "TermHistoryData";
  static constexpr auto fields = std::tuple{
      wire::field<wire::UInt64, 1>("term", &TermHistoryData::term),
      wire::field<wire::Message<PeerUuid>, 2>("leader", &TermHistoryData::leader),
      wire::field<wire::UInt32, 3>("started_min_ago", &TermHistoryData::started_min_ago),
  };
};

template <>
struct Schema<HistoryEventResponse> {
  static constexpr std::string_view name = "HistoryEventResponse";
  static constexpr auto fields = std::tuple{
      wire::field<wire::Message<DataVersion>, 2>("data_version", &HistoryEventResponse::data_version),
      wire::field<wire::Message<TermHistoryData>, 3>("terms", &HistoryEventResponse::terms),
      wire::field<wire::Message<BaseApi>, 9>("base", &HistoryEventResponse::base),
  };
};

template <>
struct Schema<PingDbEventRequest> {
  static constexpr std::string_view name = "PingDbEventRequest";
  static constexpr auto fields = std::tuple{
      wire::field<wire::UInt64, 1>("tx", &PingDbEventRequest::tx),
      wire::field<wire::Message<EntityKey>, 2>("key", &PingDbEventRequest::key),
      wire::field<wire::Message<BaseApi>, 9>("base", &PingDbEventRequest::base),
  };
};

template <>
struct Schema<PingDbEventResponse> {
  static constexpr std::string_view name = "PingDbEventResponse";
  static constexpr auto fields = std::tuple{
      wire::field<wire::Enum<DbTxState>, 1>("state", &PingDbEventResponse::state),
      wire::field<wire::String, 2>("text", &PingDbEventResponse::text),
      wire::field<wire::Message<BaseApi>, 9>("base", &PingDbEventResponse::base),
  };
};

}  // namespace qz::types
