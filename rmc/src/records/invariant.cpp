/*
 * Holds the process-wide reaction to a broken invariant: a mode kept in an atomic, and break
 * counts and already logged causes kept under one mutex. A report reads the mode first and either
 * ends the process or counts the break, logs it if its cause is new, and returns to the caller.
 */
#include "records/invariant.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>

#include <spdlog/spdlog.h>

namespace qz::rmc {

namespace {

InvariantMode mode_from_env() {
  const char* v = std::getenv("QZ_INVARIANTS");
  return v && std::string_view(v) == "abort" ? InvariantMode::Abort : InvariantMode::Refuse;
}

// The local static is initialized once, on first use, so the environment is read then even if that
// first call is a set, whose value replaces it.
std::atomic<InvariantMode>& mode_cell() {
  static std::atomic<InvariantMode> mode{mode_from_env()};
  return mode;
}

// The causes logged so far and the counts, under one mutex (a leaf: nothing
// else is locked while it is held). The set is bounded: past kMaxCauses a
// new cause is counted and not logged.
constexpr std::size_t kMaxCauses = 1024;
std::mutex breaks_mu;
std::set<std::string, std::less<>> logged_causes;
std::map<std::string, uint64_t, std::less<>> break_counts;

}  // namespace

void set_invariant_mode(InvariantMode mode) { mode_cell().store(mode); }

InvariantMode invariant_mode() { return mode_cell().load(); }

void invariant_broken(spdlog::logger* log, std::string_view name, std::string_view cause, std::string_view values) {
  if (invariant_mode() == InvariantMode::Abort) {
    std::fprintf(stderr, "invariant %.*s broken: %.*s\n", static_cast<int>(name.size()), name.data(),
                 static_cast<int>(values.size()), values.data());
    std::fflush(stderr);
    std::abort();
  }
  bool first = false;
  {
    std::lock_guard l(breaks_mu);
    auto it = break_counts.find(name);
    if (it == break_counts.end()) it = break_counts.emplace(std::string(name), 0).first;
    ++it->second;
    std::string key = std::string(name) + " " + std::string(cause);
    // The key is name and cause, such as "KEY-1 term 4 sub-term 7"; values are left out, so the
    // same cause with other values stays silent. The limit is shared by all names.
    if (logged_causes.size() < kMaxCauses && !logged_causes.contains(key)) {
      logged_causes.insert(std::move(key));
      first = true;
    }
  }
  // Logging happens after the mutex is released, so a slow log sink does not hold up other
  // reporters.
  if (!first) return;
  spdlog::logger* out = log ? log : spdlog::default_logger_raw();
  out->error("invariant {} broken: {}; the step is refused", name, values);
}

uint64_t invariant_break_count(std::string_view name) {
  std::lock_guard l(breaks_mu);
  auto it = break_counts.find(name);
  return it == break_counts.end() ? 0 : it->second;
}

}  // namespace qz::rmc
