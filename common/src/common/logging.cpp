#include "common/logging.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>
#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace qz {

namespace {

struct SeverityName {
  std::string_view name;
  spdlog::level::level_enum level;
};

constexpr std::array<SeverityName, 6> kSeverities{{
    {"trace", spdlog::level::trace},
    {"debug", spdlog::level::debug},
    {"info", spdlog::level::info},
    {"warning", spdlog::level::warn},
    {"error", spdlog::level::err},
    {"critical", spdlog::level::critical},
}};

constexpr const char* kPattern = "%Y-%m-%d %H:%M:%S.%e [%l] %v";

}  // namespace

Result<spdlog::level::level_enum> parse_severity(std::string_view name) {
  for (const auto& s : kSeverities) {
    if (s.name == name) return s.level;
  }
  return fail(fmt::format("Undefined severity: {}", name));
}

std::shared_ptr<spdlog::logger> build_logger(const LoggerOptions& options) {
  // A new pool replaces the registry's previous one (which drains and stops
  // once nothing references it).
  spdlog::init_thread_pool(kLogQueueRecords, 1);
  spdlog::sink_ptr sink = options.sink ? options.sink : std::make_shared<spdlog::sinks::stdout_sink_mt>();
  auto logger = std::make_shared<spdlog::async_logger>("qz", std::move(sink), spdlog::thread_pool(),
                                                       spdlog::async_overflow_policy::overrun_oldest);
  logger->set_pattern(kPattern, spdlog::pattern_time_type::local);
  logger->set_level(options.level);
  spdlog::set_default_logger(logger);
  return logger;
}

void flush_and_shutdown_logging() {
  // shutdown() flushes every logger, then destroys the thread pool, whose
  // destructor lets the worker finish the queue before joining it.
  spdlog::shutdown();
  // shutdown() also removed the default logger; a late spdlog::error() (a
  // detached task failing during teardown) must not find none.
  auto late = std::make_shared<spdlog::logger>("qz", std::make_shared<spdlog::sinks::stdout_sink_mt>());
  late->set_pattern(kPattern, spdlog::pattern_time_type::local);
  spdlog::set_default_logger(std::move(late));
}

}  // namespace qz
