#pragma once
// Log records: the header record of a log file (WalPrefix), the logged
// changes of a sub-term as they travel between nodes (WalData and the data
// request and response), the content of one data record (WalEntity), and
// the boundary records that describe a part of a table's rows.
//
// The `term` of WalDataRequest is a varint; the `term` of WalPrefix and of
// WalDataResponse is fixed64 (8 bytes little-endian).

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "gen/base.hpp"
#include "gen/db.hpp"

namespace qz::types {

// The description every log file header carries (101 bytes, starting and
// ending with a line feed).
inline constexpr std::string_view kWalDescription =
    "\nZU-Vazazu transaction log file used to implement a sequential modification on a cluster environment\n";


// Header record of a log file.
struct WalPrefix {
  std::string description;
  std::string node;
  std::string cluster;
  std::string leader;
  uint64_t term = 0;
  uint64_t time = 0;  // 4096-second ticks since EPOCH

  // Appends the encoding to `buf`. A growable buffer always takes it; the
  // error (bytes required, bytes the buffer can still take) exists for
  // fixed buffers, which encode_into() serves.
  std::expected<void, EncodeError> encode(std::string& buf) const;
  static std::expected<WalPrefix, WireDecodeError> decode(std::string_view bytes);

  friend bool operator==(const WalPrefix&, const WalPrefix&) = default;
};

// The logged changes of one sub-term.
struct WalData {
  uint32_t subterm = 0;
  std::vector<DbInputEntity> data;
  int32_t state = 0;  // a SubtermState number, kept as it arrived
  std::optional<EntityKey> prev;

  friend bool operator==(const WalData&, const WalData&) = default;
};

// The versions wanted of one sub-term.
struct WalDataEntityRequest {
  uint32_t subterm = 0;
  std::vector<uint32_t> version;

  friend bool operator==(const WalDataEntityRequest&, const WalDataEntityRequest&) = default;
};

// Request of the peer methods data and whole.
struct WalDataRequest {
  uint64_t term = 0;  // varint
  std::vector<WalDataEntityRequest> data;
  std::optional<BaseApi> base;

  friend bool operator==(const WalDataRequest&, const WalDataRequest&) = default;
};

// Reply of data, request of apply.
struct WalDataResponse {
  uint64_t term = 0;  // fixed64
  std::vector<WalData> data;
  std::optional<BaseApi> base;

  friend bool operator==(const WalDataResponse&, const WalDataResponse&) = default;
};

// Reply of whole; never filled.
struct WalWholeResponse {
  std::string content;  // raw bytes

  friend bool operator==(const WalWholeResponse&, const WalWholeResponse&) = default;
};

// One column range; the column named by text (Column) or by primary-key id
// (PkId), or not at all. `rigft` is spelled so everywhere.
struct Frame {
  using Value = std::variant<std::string, uint32_t>;  // Column (1), PkId (2)
  std::optional<Value> value;
  std::optional<VarType> left;
  std::optional<VarType> rigft;

  friend bool operator==(const Frame&, const Frame&) = default;
};

struct FrameBoundary {
  std::vector<Frame> frame;

  friend bool operator==(const FrameBoundary&, const FrameBoundary&) = default;
};

// Primary-key values.
struct PkBoundary {
  std::vector<uint32_t> pk_id;
  std::vector<VarType> pk;

  friend bool operator==(const PkBoundary&, const PkBoundary&) = default;
};

struct PathBoundary {
  std::optional<PkBoundary> pk;
  std::string path;
  std::optional<VarType> value;

  friend bool operator==(const PathBoundary&, const PathBoundary&) = default;
};

// A part of a table's rows: Frame (2), Pk (3) or Path (4), or none.
struct BoundaryType {
  using Value = std::variant<FrameBoundary, PkBoundary, PathBoundary>;
  std::optional<Value> value;

  friend bool operator==(const BoundaryType&, const BoundaryType&) = default;
};

// Content of one data record of a log file; the variant index is the kind
// code the log store writes: Unknown (0), CommitEntity (1),
// RollbackEntity (2), DbInputEntity (3).
struct WalEntity {
  std::variant<std::monostate, DbCommitEntity, uint32_t, DbInputEntity> value;

  uint8_t kind() const { return static_cast<uint8_t>(value.index()); }
  // "Unknown", or the kind's name with its content's debug text in
  // parentheses: "RollbackEntity(17)".
  std::string fmt() const;

  friend bool operator==(const WalEntity&, const WalEntity&) = default;
};

// ---------------------------------------------------------------- schemas

template <>
struct Schema<WalPrefix> {
  static constexpr std::string_view name = "WalPrefix";
  static constexpr auto fields = std::tuple{
      wire::field<wire::String, 1>("description", &WalPrefix::description),
      wire::field<wire::String, 2>("node", &WalPrefix::node),
      wire::field<wire::String, 3>("cluster", &WalPrefix::cluster),
      wire::field<wire::String, 4>("leader", &WalPrefix::leader),
      wire::field<wire::Fixed64, 5>("term", &WalPrefix::term),
      wire::field<wire::Fixed64, 6>("time", &WalPrefix::time),
  };
};

template <>
struct Schema<WalData> {
  static constexpr std::string_view name = "WalData";
  static constexpr auto fields = std::tuple{
      wire::field<wire::UInt32, 1>("subterm", &WalData::subterm),
      wire::field<wire::Message<DbInputEntity>, 3>("data", &WalData::data),
      wire::field<wire::Enum<SubtermState>, 4>("state", &WalData::state),
      wire::field<wire::Message<EntityKey>, 5>("prev", &WalData::prev),
  };
};

template <>
struct Schema<WalDataEntityRequest> {
  static constexpr std::string_view name = "WalDataEntityRequest";
  static constexpr auto fields = std::tuple{
      wire::field<wire::UInt32, 1>("subterm", &WalDataEntityRequest::subterm),
      wire::field<wire::UInt32, 2>("version", &WalDataEntityRequest::version),
  };
};

template <>
struct Schema<WalDataRequest> {
  static constexpr std::string_view name = "WalDataRequest";
  static constexpr auto fields = std::tuple{
      wire::field<wire::UInt64, 1>("term", &WalDataRequest::term),
      wire::field<wire::Message<WalDataEntityRequest>, 2>("data", &WalDataRequest::data),
      wire::field<wire::Message<BaseApi>, 9>("base", &WalDataRequest::base),
  };
};

template <>
struct Schema<WalDataResponse> {
  static constexpr std::string_view name = "WalDataResponse";
  static constexpr auto fields = std::tuple{
      wire::field<wire::Fixed64, 1>("term", &WalDataResponse::term),
      wire::field<wire::Message<WalData>, 2>("data", &WalDataResponse::data),
      wire::field<wire::Message<BaseApi>, 9>("base", &WalDataResponse::base),
  };
};

template <>
struct Schema<WalWholeResponse> {
  static constexpr std::string_view name = "WalWholeResponse";
  static constexpr auto fields = std::tuple{
      wire::field<wire::Bytes, 1>("content", &WalWholeResponse::content),
  };
};

template <>
struct Schema<Frame> {
  static constexpr std::string_view name = "Frame";
  static constexpr auto fields = std::tuple{
      wire::oneof("value", &Frame::value, wire::member<wire::String, 1>("Column"),
                  wire::member<wire::UInt32, 2>("PkId")),
      wire::field<wire::Message<VarType>, 3>("left", &Frame::left),
      wire::field<wire::Message<VarType>, 4>("rigft", &Frame::rigft),
  };
  static constexpr auto debug_fields = std::tuple{std::get<1>(fields), std::get<2>(fields), std::get<0>(fields)};
};

template <>
struct Schema<FrameBoundary> {
  static constexpr std::string_view name = "FrameBoundary";
  static constexpr auto fields = std::tuple{
      wire::field<wire::Message<Frame>, 1>("frame", &FrameBoundary::frame),
  };
};

template <>
struct Schema<PkBoundary> {
  static constexpr std::string_view name = "PkBoundary";
  static constexpr auto fields = std::tuple{
      wire::field<wire::UInt32, 1>("pk_id", &PkBoundary::pk_id),
      wire::field<wire::Message<VarType>, 2>("pk", &PkBoundary::pk),
  };
};

template <>
struct Schema<PathBoundary> {
  static constexpr std::string_view name = "PathBoundary";
  static constexpr auto fields = std::tuple{
      wire::field<wire::Message<PkBoundary>, 1>("pk", &PathBoundary::pk),
      wire::field<wire::String, 2>("path", &PathBoundary::path),
      wire::field<wire::Message<VarType>, 3>("value", &PathBoundary::value),
  };
};

template <>
struct Schema<BoundaryType> {
  static constexpr std::string_view name = "BoundaryType";
  static constexpr auto fields = std::tuple{
      wire::oneof("value", &BoundaryType::value, wire::member<wire::Message<FrameBoundary>, 2>("Frame"),
                  wire::member<wire::Message<PkBoundary>, 3>("Pk"),
                  wire::member<wire::Message<PathBoundary>, 4>("Path")),
  };
};

}  // namespace qz::types
