#pragma once
// The bridge from the message codec to the services: a message that does not
// decode becomes status 13 with the decoder's text.

#include <string>
#include <string_view>

#include "codec/schema.hpp"
#include "rpc/status.hpp"

namespace qz::types::rpc {

template <class M>
Outcome<M> decode_as(std::string_view bytes) {
  auto decoded = qz::types::decode_message<M>(bytes);
  if (!decoded) return status(code::internal, decoded.error().text());
  return std::move(*decoded);
}

template <class M>
std::string encode_bytes(const M& message) {
  return qz::types::encode_to_string(message);
}

}  // namespace qz::types::rpc
