#pragma once
// Names the calling thread (as `top -H`, `perf` and /proc show it), so that
// a profile tells the runtime's threads from the store's and the others.

#include <pthread.h>

namespace qz {

// `name`: at most 15 characters.
inline void name_this_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

// For threads a pool starts: names the thread the first time work of the
// pool runs on it.
inline void name_this_thread_once(const char* name) {
  thread_local bool named = false;
  if (!named) {
    name_this_thread(name);
    named = true;
  }
}

}  // namespace qz
