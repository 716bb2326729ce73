#pragma once
// A value behind an async read-write lock, shared by reference count.
//
//   Shared<NodeState> node = make_shared_locked<NodeState>(...);
//   {
//     auto st = co_await node->read();     // many readers at once
//     auto term = st->term;
//   }                                      // released here
//   auto w = co_await node->write();       // one writer
//   w->term = 7;
//
// The value is reached only through a held guard. A guard releases the lock
// when it is destroyed or unlock() is called; it must not be used afterwards.
// The lock is the toolkit's FIFO AsyncRwLock: not recursive (a task that
// locks again what it holds can wait forever), and a queued writer holds
// back later readers. Guards may be kept across co_await, but the shared
// records of the state machine are locked only while copying in or out (see
// the lock order in records/handle.hpp).
//
// A record may also keep a snapshot (keep_snapshot()): a copy of the value as
// each writer leaves it, read without the lock and without waiting. It is for
// a reader that must never queue behind the lock: the lock's FIFO hands it
// to waiters on whatever executor they run on, and a waiter on a runtime
// whose threads are all busy holds it, unrun, until its turn comes. The
// snapshot is what a reader that took the lock just before the current
// writer would have seen. The ping handler reads so (PL-5 in
// docs/design/peer-links.md).

#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "common/async_lock.hpp"

namespace qz::rmc {

template <class T>
class ReadLocked {
 public:
  ReadLocked(ReadGuard guard, const T* value) : guard_(std::move(guard)), value_(value) {}
  const T& operator*() const { return *value_; }
  const T* operator->() const { return value_; }
  void unlock() { guard_.unlock(); }

 private:
  ReadGuard guard_;
  const T* value_;
};

template <class T>
class WriteLocked {
 public:
  WriteLocked(WriteGuard guard, T* value) : guard_(std::move(guard)), value_(value) {}
  T& operator*() const { return *value_; }
  T* operator->() const { return value_; }
  void unlock() { guard_.unlock(); }

 private:
  WriteGuard guard_;
  T* value_;
};

template <class T>
class Locked {
 public:
  Locked() = default;
  explicit Locked(T value) : value_(std::move(value)) {}
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

  boost::asio::awaitable<ReadLocked<T>> read() {
    ReadGuard guard = co_await lock_.read();
    co_return ReadLocked<T>(std::move(guard), &value_);
  }
  boost::asio::awaitable<WriteLocked<T>> write() {
    WriteGuard guard = co_await lock_.write();
    co_return WriteLocked<T>(std::move(guard), &value_);
  }
  // The write guard if nobody holds the lock or queues for it; never waits.
  std::optional<WriteLocked<T>> try_write() {
    auto guard = lock_.try_write();
    if (!guard) return std::nullopt;
    return WriteLocked<T>(std::move(*guard), &value_);
  }

  // From now on a snapshot is kept (see the top of this file). Called once,
  // before the record is shared.
  void keep_snapshot() {
    static_assert(std::is_copy_constructible_v<T>);
    publish();
    lock_.on_write_release([this] { publish(); });
  }
  // The value as the last writer left it; null when no snapshot is kept.
  std::shared_ptr<const T> snapshot() const {
    std::lock_guard lock(snapshot_mutex_);
    return snapshot_;
  }

 private:
  // Under the write lock (its release hook) or before the record is shared.
  void publish() {
    auto copy = std::make_shared<const T>(value_);
    std::lock_guard lock(snapshot_mutex_);
    snapshot_.swap(copy);
  }  // the old copy goes here, outside the mutex

  AsyncRwLock lock_;
  T value_{};  // guarded by lock_
  mutable std::mutex snapshot_mutex_;  // a leaf: guards snapshot_ alone
  std::shared_ptr<const T> snapshot_;
};

template <class T>
using Shared = std::shared_ptr<Locked<T>>;

template <class T, class... Args>
Shared<T> make_shared_locked(Args&&... args) {
  return std::make_shared<Locked<T>>(T(std::forward<Args>(args)...));
}

// A record that keeps a snapshot from the start.
template <class T, class... Args>
Shared<T> make_snapshot_locked(Args&&... args) {
  auto record = make_shared_locked<T>(std::forward<Args>(args)...);
  record->keep_snapshot();
  return record;
}

}  // namespace qz::rmc
