#pragma once
// Async locks for coroutines on one io_context: a mutex and a read-write lock.
//
// Both are strictly FIFO: a request that cannot be granted at once queues,
// and the queue is served from its front. Readers behind a queued writer wait
// for that writer, so a stream of readers never starves a writer; when a
// writer releases, the run of readers at the front of the queue is granted
// together. Ownership passes directly from the releasing task to the next
// waiter, so no newcomer can slip in between.
//
// Acquiring returns a RAII guard; the lock is released when the guard is
// destroyed or unlock() is called on it. Guards are movable and may be
// released on any thread. Not recursive: a task that locks again what it
// holds waits forever. Guards share ownership of the lock's state, so a guard
// or a waiting task may outlive the AsyncMutex/AsyncRwLock object itself.
//
// Where one task takes two locks, the order is written beside the locks'
// declarations and kept everywhere.
//
// Cancellation (e.g. by with_timeout): a cancelled wait throws
// operation_aborted and leaves the queue; a wait already granted completes
// normally and returns its guard.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/detail/suspend.hpp"

namespace qz {

namespace detail {

enum class LockMode { shared, exclusive };

class LockCore : public std::enable_shared_from_this<LockCore> {
 public:
  // Waits until the lock is held in `mode`.
  boost::asio::awaitable<void> acquire(LockMode mode);
  // Takes the lock in `mode` if that is possible now without queue-jumping.
  bool try_acquire(LockMode mode);
  void release(LockMode mode);
  // Called at each release of the exclusive mode, before the next holder is
  // granted; set before the lock is shared.
  void set_on_write_release(std::function<void()> hook) { on_write_release_ = std::move(hook); }

 private:
  struct Waiter {
    std::uint64_t id;
    LockMode mode;
    Resumer resume{};
  };

  bool grantable_now_locked(LockMode mode) const;
  void take_locked(LockMode mode);
  void grant_waiters_locked(std::vector<Resumer>& wake);
  void cancel(std::uint64_t id);

  std::function<void()> on_write_release_;  // set before the lock is shared
  std::mutex mutex_;  // guards every member below
  std::size_t readers_ = 0;
  bool writer_ = false;
  std::deque<Waiter*> waiters_;  // each lives in its waiting coroutine's frame
};

}  // namespace detail

// Holds a lock in one mode until destroyed or unlocked.
template <detail::LockMode Mode>
class AsyncLockGuard {
 public:
  AsyncLockGuard() = default;  // holds nothing
  AsyncLockGuard(AsyncLockGuard&& other) noexcept = default;
  AsyncLockGuard& operator=(AsyncLockGuard&& other) noexcept {
    AsyncLockGuard old(std::move(*this));
    core_ = std::move(other.core_);
    return *this;
  }
  AsyncLockGuard(const AsyncLockGuard&) = delete;
  AsyncLockGuard& operator=(const AsyncLockGuard&) = delete;
  ~AsyncLockGuard() { unlock(); }

  // Releases the lock now; later calls do nothing.
  void unlock() {
    if (auto core = std::move(core_)) core->release(Mode);
  }

  bool owns_lock() const { return static_cast<bool>(core_); }

 private:
  friend class AsyncMutex;
  friend class AsyncRwLock;
  explicit AsyncLockGuard(std::shared_ptr<detail::LockCore> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::LockCore> core_;
};

using MutexGuard = AsyncLockGuard<detail::LockMode::exclusive>;
using WriteGuard = AsyncLockGuard<detail::LockMode::exclusive>;
using ReadGuard = AsyncLockGuard<detail::LockMode::shared>;

// FIFO async mutex.
class AsyncMutex {
 public:
  AsyncMutex() : core_(std::make_shared<detail::LockCore>()) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  boost::asio::awaitable<MutexGuard> lock();
  // The guard if the mutex is free and nobody queues for it; never waits.
  std::optional<MutexGuard> try_lock();

 private:
  std::shared_ptr<detail::LockCore> core_;
};

// FIFO async read-write lock: many readers or one writer.
class AsyncRwLock {
 public:
  AsyncRwLock() : core_(std::make_shared<detail::LockCore>()) {}
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;

  // Shared access: granted while no writer holds the lock or queues before us.
  boost::asio::awaitable<ReadGuard> read();
  // Exclusive access.
  boost::asio::awaitable<WriteGuard> write();
  // The write guard if nobody holds the lock or queues for it; never waits.
  std::optional<WriteGuard> try_write();
  // `hook` runs at each release of a write guard, while the writer still
  // holds the lock. Set once, before the lock is shared.
  void on_write_release(std::function<void()> hook);

 private:
  std::shared_ptr<detail::LockCore> core_;
};

}  // namespace qz
