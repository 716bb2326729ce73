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

#include <memory>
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

 private:
  AsyncRwLock lock_;
  T value_{};  // guarded by lock_
};

template <class T>
using Shared = std::shared_ptr<Locked<T>>;

template <class T, class... Args>
Shared<T> make_shared_locked(Args&&... args) {
  return std::make_shared<Locked<T>>(T(std::forward<Args>(args)...));
}

}  // namespace qz::rmc
