#pragma once
// Expected failures are values: every fallible operation returns Result<T>.
// An Error carries the exact text the system shows to its user or peer and,
// when the failure is answered over gRPC, the status code sent with it.

#include <expected>
#include <optional>
#include <string>
#include <utility>

namespace qz {

struct Error {
  std::string text;
  std::optional<int> grpc_code;  // set when the failure travels as a gRPC status

  friend bool operator==(const Error&, const Error&) = default;
};

template <class T>
using Result = std::expected<T, Error>;

// `return qz::fail("text");` or `return qz::fail("text", 14);`
inline std::unexpected<Error> fail(std::string text, std::optional<int> grpc_code = std::nullopt) {
  return std::unexpected<Error>(Error{std::move(text), grpc_code});
}

}  // namespace qz
