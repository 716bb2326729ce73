#include "common/heap.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kOwnAllocator = true;  // the sanitizer's allocator stands in for glibc's
#else
constexpr bool kOwnAllocator = false;
#endif

std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Memory that threads freed between blocks still in use stays with their
// arenas until a trim gives its pages back: the shape a server's heap takes
// after a burst of transactions, a few of whose records live on.
TEST(HeapTrimmer, GivesBackPagesFreedAroundLiveBlocks) {
  if (kOwnAllocator) GTEST_SKIP() << "not glibc's allocator";
  constexpr int kThreads = 4;
  constexpr std::size_t kBlocks = 16 * 1024;
  constexpr std::size_t kBlockBytes = 1024;  // 16 MiB a thread
  std::vector<std::vector<std::unique_ptr<char[]>>> kept(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&kept, t] {
      std::vector<std::unique_ptr<char[]>> blocks;
      for (std::size_t i = 0; i < kBlocks; ++i) {
        blocks.emplace_back(new char[kBlockBytes]);
        blocks.back()[0] = 1;
        blocks.back()[kBlockBytes - 1] = 1;
      }
      // One block in 64 lives on; the others are freed.
      for (std::size_t i = 0; i < kBlocks; i += 64) kept[t].push_back(std::move(blocks[i]));
    });
  }
  for (auto& t : threads) t.join();
  const std::size_t before = resident_bytes();

  std::atomic<int> trims{0};
  {
    qz::HeapTrimmer trimmer(10ms, [&](const qz::HeapFigures&, const qz::HeapFigures&) { ++trims; });
    for (int i = 0; i < 500 && trims < 1; ++i) std::this_thread::sleep_for(10ms);
  }
  ASSERT_GE(trims.load(), 1);
  const std::size_t after = resident_bytes();
  // Most of the 63 MiB freed goes back to the system.
  EXPECT_LT(after + 32 * 1024 * 1024, before) << "resident before " << before << ", after " << after;
}

TEST(HeapTrimmer, StopsAtOnceWhenDestroyed) {
  // A period of an hour: destruction must not wait for it.
  const auto start = std::chrono::steady_clock::now();
  { qz::HeapTrimmer trimmer(1h, nullptr); }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

}  // namespace
