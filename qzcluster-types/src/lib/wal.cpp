/*
 * Encodes and decodes a WAL prefix through the message codec, and renders a WAL entity as its kind
 * with the value in parentheses.
 */
#include "gen/wal.hpp"

namespace qz::types {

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
    // Index 0 and a valueless variant both end up here.
    default: return "Unknown";
  }
}

}  // namespace qz::types
