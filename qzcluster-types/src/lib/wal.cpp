#include "gen/wal.hpp"

namespace qz::types {

namespace {

int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

WalPrefix WalPrefix::for_new_file(const WalPrefixFill& fill) {
  return WalPrefix{
      .description = std::string(kWalDescription),
      .node = fill.node,
      .cluster = fill.cluster,
      .leader = fill.leader.fmt(),
      .term = fill.term,
      .time = static_cast<uint64_t>(floor_div(fill.unix_time_sec, 4096) - floor_div(fill.epoch_sec, 4096)),
  };
}

std::expected<void, EncodeError> WalPrefix::encode(std::string& buf) const {
  encode_append(*this, buf);
  return {};
}

std::expected<WalPrefix, WireDecodeError> WalPrefix::decode(std::string_view bytes) {
  return decode_message<WalPrefix>(bytes);
}

std::string WalEntity::fmt() const {
  switch (value.index()) {
    case 1: return "CommitEntity(" + debug_text(std::get<1>(value)) + ")";
    case 2: return "RollbackEntity(" + std::to_string(std::get<2>(value)) + ")";
    case 3: return "DbInputEntity(" + debug_text(std::get<3>(value)) + ")";
    default: return "Unknown";
  }
}

}  // namespace qz::types
