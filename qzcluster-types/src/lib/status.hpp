#pragma once
// gRPC statuses built by the record checks, and their text form.

#include <grpcpp/support/status.h>

#include <string>
#include <string_view>

namespace qz::types {

// Status InvalidArgument (code 3) with `message`, no details, no metadata.
grpc::Status invalid_argument_status(std::string message);

// Name of a gRPC status code: "Ok", "InvalidArgument", "Unavailable"...
std::string_view grpc_code_name(grpc::StatusCode code);

// Text form of a status with each part labelled:
// status: InvalidArgument, message: "no peer in request", details: [], metadata: {}
std::string status_text(const grpc::Status& status);

}  // namespace qz::types
