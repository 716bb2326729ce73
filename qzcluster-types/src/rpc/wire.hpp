#pragma once
// Copies between gRPC byte buffers and plain strings (used by the transport only).

#include <grpcpp/support/byte_buffer.h>

#include <string>
#include <vector>

namespace qz::types::rpc {

inline std::string to_string(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (!buffer.Dump(&slices).ok()) return out;
  out.reserve(buffer.Length());
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

inline grpc::ByteBuffer from_string(std::string bytes) {
  grpc::Slice slice(bytes);
  return grpc::ByteBuffer(&slice, 1);
}

}  // namespace qz::types::rpc
