#include "common/spawn.hpp"

#include <spdlog/spdlog.h>

#include <stdexcept>

namespace qz::detail {

void log_detached_failure(std::exception_ptr error) noexcept {
  try {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      spdlog::error("Detached task failed: {}", e.what());
    } catch (...) {
      spdlog::error("Detached task failed: unknown exception");
    }
  } catch (...) {
    // Logging itself failed; nothing more can be done for this task.
  }
}

}  // namespace qz::detail
