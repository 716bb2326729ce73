#pragma once
// Names threads (as `top -H`, `perf` and /proc show them), so that a profile
// tells the runtime's threads from the log store's and the others.

#include <pthread.h>

#include <cstddef>
#include <latch>
#include <memory>

#include <boost/asio/post.hpp>

namespace qz {

// `name`: at most 15 characters.
inline void name_this_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

// Names each of the `threads` threads of `pool`, right after its start: one
// task per thread, each held until all have begun, so that no thread takes
// two of them. (A thread otherwise inherits the name of the thread that
// started it, which for a pool made on first use is whichever runtime
// thread used it first.)
template <class Pool>
void name_pool_threads(Pool& pool, std::size_t threads, const char* name) {
  auto begun = std::make_shared<std::latch>(static_cast<std::ptrdiff_t>(threads));
  for (std::size_t i = 0; i < threads; ++i)
    boost::asio::post(pool, [begun, name] {
      name_this_thread(name);
      begun->arrive_and_wait();
    });
}

}  // namespace qz
