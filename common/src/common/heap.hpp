#pragma once

// The process heap of a long-running server.
//
// glibc gives each thread that contends for the heap an arena of its own (up
// to eight per processor) and keeps the memory freed into an arena for later
// use. A server with many threads (the runtime's workers, gRPC's, the
// database pool's) then holds more and more memory that no object uses: in
// a soak run the heap's live bytes stayed flat while the process grew by a
// few MiB a minute. Two settings and a trimmer keep the resident size at the
// live bytes plus a bounded slack.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace qz {

// What the heap holds: bytes in live allocations and bytes taken from the
// system (arenas and mapped blocks).
struct HeapFigures {
  std::size_t in_use = 0;
  std::size_t held = 0;
};

HeapFigures heap_figures();

// Fixes the allocator's thresholds so that they no longer follow the largest
// block freed so far (a 4 MiB message would otherwise raise, for the life of
// the process, the slack every arena may keep). Call once, first thing in
// main. A threshold set in the environment (MALLOC_MMAP_THRESHOLD_,
// MALLOC_TRIM_THRESHOLD_) is left as the operator set it.
void configure_heap();

// Gives the freed pages of every arena back to the system once every
// `period`, on a thread of its own (a trim locks each arena in turn, which
// the runtime's threads must not wait on). `report` gets the figures before
// and after each trim. Stops when the returned handle is destroyed.
class HeapTrimmer {
 public:
  using Report = std::function<void(const HeapFigures& before, const HeapFigures& after)>;
  HeapTrimmer(std::chrono::milliseconds period, Report report);
  ~HeapTrimmer();
  HeapTrimmer(const HeapTrimmer&) = delete;
  HeapTrimmer& operator=(const HeapTrimmer&) = delete;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace qz
