#pragma once
// The process logger: one asynchronous spdlog logger writing to standard
// output.
//
//   auto level = qz::parse_severity(rows.log_level);      // "info" by default
//   if (!level) { /* level.error().text == "Undefined severity: <name>" */ }
//   auto log = qz::build_logger({.level = *level});
//   ...
//   qz::flush_and_shutdown_logging();                      // before exit
//
// Records pass through a queue of 10240 records served by one background
// thread. Logging never blocks the caller: when the queue is full, the oldest
// queued record is overwritten and lost silently (spdlog 1.10 offers no
// policy that drops the newest record without blocking).
//
// Line format: local date and time with milliseconds, the severity, the text:
//   2026-12-12 08:01:08.123 [info] qzserver started
// No source locations are written.

#include <cstddef>
#include <memory>
#include <string_view>

#include <spdlog/common.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

#include "common/error.hpp"

namespace qz {

inline constexpr std::size_t kLogQueueRecords = 10240;

// The severity named exactly "trace", "debug", "info", "warning", "error" or
// "critical" (no other spelling, no case folding, no trimming); any other name
// fails with "Undefined severity: <name>".
Result<spdlog::level::level_enum> parse_severity(std::string_view name);

struct LoggerOptions {
  spdlog::level::level_enum level = spdlog::level::info;
  // Where the lines go; standard output when empty (tests pass their own).
  spdlog::sink_ptr sink = nullptr;
};

// Builds the process logger, installs it as spdlog's default logger (so
// spdlog::info(...) and friends write through it) and returns it. Calling it
// again replaces the previous logger and its queue.
std::shared_ptr<spdlog::logger> build_logger(const LoggerOptions& options);

// Writes out every queued record, stops the background thread and drops all
// loggers. Call once before the process exits. Afterwards spdlog's default
// logger writes synchronously to standard output; the logger returned by
// build_logger no longer writes (spdlog reports the attempt on stderr).
void flush_and_shutdown_logging();

}  // namespace qz
