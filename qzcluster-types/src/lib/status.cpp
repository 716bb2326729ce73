/*
 * Builds InvalidArgument statuses and renders a status as labelled text. The rendering takes the
 * code's name from the lookup here, quotes the message and lists the detail bytes as decimal
 * numbers.
 */
#include "lib/status.hpp"

#include "codec/schema.hpp"

namespace qz::types {

grpc::Status invalid_argument_status(std::string message) {
  return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, std::move(message));
}

std::string_view grpc_code_name(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK: return "Ok";
    case grpc::StatusCode::CANCELLED: return "Cancelled";
    case grpc::StatusCode::UNKNOWN: return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT: return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED: return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND: return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS: return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED: return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED: return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION: return "FailedPrecondition";
    case grpc::StatusCode::ABORTED: return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE: return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED: return "Unimplemented";
    case grpc::StatusCode::INTERNAL: return "Internal";
    case grpc::StatusCode::UNAVAILABLE: return "Unavailable";
    case grpc::StatusCode::DATA_LOSS: return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED: return "Unauthenticated";
    // A value outside the listed codes reads the same as UNKNOWN, so the text alone cannot tell
    // them apart.
    default: return "Unknown";
  }
}

std::string status_text(const grpc::Status& status) {
  std::string out = "status: ";
  out += grpc_code_name(status.error_code());
  out += ", message: ";
  wire::append_quoted(out, status.error_message());
  out += ", details: [";
  const std::string& details = status.error_details();
  for (size_t i = 0; i < details.size(); ++i) {
    if (i) out += ", ";
    // The cast keeps bytes from 0x80 up from printing as negative where char is signed: 0xFF gives
    // 255, not -1. Detail bytes 8 and 3 read [8, 3].
    out += std::to_string(static_cast<uint8_t>(details[i]));
  }
  // grpc::Status carries no metadata, so this part is constant.
  out += "], metadata: {}";
  return out;
}

}  // namespace qz::types
