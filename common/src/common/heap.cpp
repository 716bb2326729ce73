/*
 * Reads glibc's heap counters, fixes its thresholds and trims free memory from a background
 * thread. That thread and its owner share one State, whose mutex guards the stop flag and whose
 * condition variable cuts the wait short. The first trim comes one period after construction.
 */
#include "common/heap.hpp"

#include <malloc.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace qz {

namespace {

// Blocks at least this large are mapped on their own and unmapped when
// freed; an arena gives back its top once this much of it is free.
constexpr int kMmapThreshold = 1 << 20;
constexpr int kTrimThreshold = 1 << 20;

}  // namespace

HeapFigures heap_figures() {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33))
  // Mapped blocks (hblkhd) count in both sums, so held minus in_use is the free space inside the
  // arenas.
  const struct mallinfo2 m = ::mallinfo2();
  return HeapFigures{.in_use = m.uordblks + m.hblkhd, .held = m.arena + m.hblkhd};
#else
  return {};
#endif
}

void configure_heap() {
#ifdef __GLIBC__
  if (std::getenv("MALLOC_MMAP_THRESHOLD_") == nullptr) ::mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  if (std::getenv("MALLOC_TRIM_THRESHOLD_") == nullptr) ::mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
#endif
}

struct HeapTrimmer::State {
  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  std::thread thread;
};

HeapTrimmer::HeapTrimmer(std::chrono::milliseconds period, Report report) : state_(std::make_unique<State>()) {
  state_->thread = std::thread([s = state_.get(), period, report = std::move(report)] {
    std::unique_lock lock(s->mu);
    while (!s->cv.wait_for(lock, period, [s] { return s->stopping; })) {
      // Trim and report run unlocked, so the destructor can set the flag meanwhile; the predicate
      // then ends the loop without another wait.
      lock.unlock();
      const HeapFigures before = heap_figures();
#ifdef __GLIBC__
      ::malloc_trim(0);
#endif
      if (report) report(before, heap_figures());
      lock.lock();
    }
  });
}

HeapTrimmer::~HeapTrimmer() {
  {
    // Without the lock, the flag could change between the thread's check and its sleep, losing the
    // wake-up and delaying the join by up to a period.
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
  }
  state_->cv.notify_all();
  // The thread uses a plain pointer to State, so it must end before state_ is freed.
  if (state_->thread.joinable()) state_->thread.join();
}

}  // namespace qz
