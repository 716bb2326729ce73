#pragma once
// Invariants checked where they hold. A road that keeps a named invariant
// (KEY-1, APPLY-1, ...; docs/design/notes.md maps the names to the notes)
// may check it on the spot with what it holds in memory (never a network
// call, a database command or a log read) and call `invariant_broken` when
// it does not hold. What happens then is the process-wide mode:
//
//   Abort   (tests, the model test): one line on stderr, "invariant NAME
//           broken: VALUES", and the process aborts, so the test that led
//           there fails at the step that broke it;
//   Refuse  (production, the default): an error in the node's log, once per
//           invariant and cause (the same broken state met again is counted,
//           not logged again), and the caller refuses the step through its
//           own refusal path, as on any error of that step: the change is
//           refused or retried, nothing is written.
//
// The mode is read once from the environment variable QZ_INVARIANTS
// ("abort" or "refuse"; anything else or unset: refuse) and may be set by
// `set_invariant_mode` (test mains, the model test). Thread-safe.

#include <cstdint>
#include <string>
#include <string_view>

namespace spdlog {
class logger;
}

namespace qz::rmc {

enum class InvariantMode { Abort, Refuse };

void set_invariant_mode(InvariantMode mode);
InvariantMode invariant_mode();

// Reports invariant `name` broken. `cause` tells one broken state from
// another for the once-per-cause log (for example "term 4 sub-term 7");
// `values` is what the reader needs to see how it broke. Aborts in the
// Abort mode; otherwise logs (on `log`, or the default logger when null)
// and returns: the caller then refuses the step.
void invariant_broken(spdlog::logger* log, std::string_view name, std::string_view cause, std::string_view values);

// How many times `name` was reported broken in this process (Refuse mode).
uint64_t invariant_break_count(std::string_view name);

// Sets the mode for one scope and restores the one before (tests).
class InvariantModeScope {
 public:
  explicit InvariantModeScope(InvariantMode mode) : before_(invariant_mode()) { set_invariant_mode(mode); }
  ~InvariantModeScope() { set_invariant_mode(before_); }
  InvariantModeScope(const InvariantModeScope&) = delete;
  InvariantModeScope& operator=(const InvariantModeScope&) = delete;

 private:
  InvariantMode before_;
};

}  // namespace qz::rmc
