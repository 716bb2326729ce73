#pragma once
// WAL-10 (docs/design/wal-store.md): a completed mark never moves back.
// Every sub-term at or below a file's completed mark (local or cluster-wide)
// is finished, and what the mark passed may already have left the registry
// (release_finished): a mark set lower would name such a sub-term unfinished
// with nothing left in memory to move it up again. Every road that moves a
// mark reads it before and checks it after (records/invariant.hpp: what a
// broken one does); a mark found lower is put back where it was.

#include <atomic>
#include <cstdint>
#include <string_view>

namespace spdlog {
class logger;
}

namespace qz::rmc {

// WAL-10: `mark` (of the log file of `term`, named `which`) is not below
// `before`, its value when the step that moves it began. When it is, the
// break is reported and the mark raised to `before` again: false.
bool completed_mark_kept(spdlog::logger* log, uint64_t term, std::string_view which, std::atomic<uint32_t>& mark,
                         uint32_t before);

}  // namespace qz::rmc
