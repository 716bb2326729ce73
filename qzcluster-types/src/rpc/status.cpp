/*
 * Starts gRPC for the whole process and builds the refusal text for compressed messages.
 */
#include "rpc/status.hpp"

#include <absl/synchronization/mutex.h>
#include <grpc/grpc.h>

namespace qz::types::rpc {

void keep_grpc_initialised() {
  // The static's initialiser runs once, even when several threads make the first call together.
  static const bool initialised = [] {
    absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
    grpc_init();
    return true;
  }();
  (void)initialised;
}

std::string compressed_content_text(std::string_view encoding) {
  std::string text = "Content is compressed with `";
  text += encoding;
  text += "` which isn't supported";
  return text;
}

}  // namespace qz::types::rpc
