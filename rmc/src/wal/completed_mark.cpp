/*
 * Checks that a completed mark has not dropped, and repairs it if it has.
 */
#include "wal/completed_mark.hpp"

#include <fmt/format.h>

#include "records/invariant.hpp"

namespace qz::rmc {

bool completed_mark_kept(spdlog::logger* log, uint64_t term, std::string_view which, std::atomic<uint32_t>& mark,
                         uint32_t before) {
  uint32_t now = mark.load();
  if (now >= before) return true;
  invariant_broken(log, "WAL-10", fmt::format("term {} {}", term, which),
                   fmt::format("the {} of term {} moved back from {} to {}", which, term, before, now));
  // A failed exchange reloads `now`, so the loop also ends when another thread has raised the mark
  // far enough.
  while (now < before && !mark.compare_exchange_weak(now, before)) {
  }
  return false;
}

}  // namespace qz::rmc
