#include "common/async_lock.hpp"

#include <boost/asio/error.hpp>

namespace qz {

namespace detail {

bool LockCore::grantable_now_locked(LockMode mode) const {
  if (!waiters_.empty() || writer_) return false;
  return mode == LockMode::shared || readers_ == 0;
}

void LockCore::take_locked(LockMode mode) {
  if (mode == LockMode::shared) {
    ++readers_;
  } else {
    writer_ = true;
  }
}

// Grants from the front of the queue for as long as the front fits: one
// writer, or a run of readers up to the next writer.
void LockCore::grant_waiters_locked(std::vector<Resumer>& wake) {
  while (!waiters_.empty() && !writer_) {
    Waiter* front = waiters_.front();
    if (front->mode == LockMode::exclusive && readers_ > 0) break;
    take_locked(front->mode);
    waiters_.pop_front();
    wake.push_back(std::move(front->resume));
  }
}

bool LockCore::try_acquire(LockMode mode) {
  std::lock_guard lock(mutex_);
  if (!grantable_now_locked(mode)) return false;
  take_locked(mode);
  return true;
}

boost::asio::awaitable<void> LockCore::acquire(LockMode mode) {
  if (try_acquire(mode)) co_return;
  Waiter waiter{.id = next_waiter_id(), .mode = mode};
  auto wait = suspend(
      [this, &waiter](Resumer resume) {
        {
          std::lock_guard lock(mutex_);
          if (!grantable_now_locked(waiter.mode)) {
            waiter.resume = std::move(resume);
            waiters_.push_back(&waiter);
            return;
          }
          take_locked(waiter.mode);
        }
        resume();
      },
      [weak = weak_from_this(), id = waiter.id] {
        if (auto self = weak.lock()) self->cancel(id);
      });
  // Named first: see "GCC 12" in common/detail/suspend.hpp.
  co_await std::move(wait);
}

void LockCore::release(LockMode mode) {
  // The writer still holds the lock here: nobody sees the value change
  // under the hook.
  if (mode == LockMode::exclusive && on_write_release_) on_write_release_();
  std::vector<Resumer> wake;
  {
    std::lock_guard lock(mutex_);
    if (mode == LockMode::shared) {
      --readers_;
    } else {
      writer_ = false;
    }
    grant_waiters_locked(wake);
  }
  for (auto& r : wake) r();
}

void LockCore::cancel(std::uint64_t id) {
  Resumer cancelled;
  std::vector<Resumer> wake;
  {
    std::lock_guard lock(mutex_);
    for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
      if ((*it)->id == id) {
        cancelled = std::move((*it)->resume);
        waiters_.erase(it);
        // A writer that queued behind active readers held back the readers
        // after it; with it gone they may go now.
        grant_waiters_locked(wake);
        break;
      }
    }
  }
  cancelled(boost::asio::error::operation_aborted);
  for (auto& r : wake) r();
}

}  // namespace detail

boost::asio::awaitable<MutexGuard> AsyncMutex::lock() {
  auto core = core_;
  co_await core->acquire(detail::LockMode::exclusive);
  co_return MutexGuard(std::move(core));
}

std::optional<MutexGuard> AsyncMutex::try_lock() {
  if (!core_->try_acquire(detail::LockMode::exclusive)) return std::nullopt;
  return MutexGuard(core_);
}

void AsyncRwLock::on_write_release(std::function<void()> hook) { core_->set_on_write_release(std::move(hook)); }

std::optional<WriteGuard> AsyncRwLock::try_write() {
  if (!core_->try_acquire(detail::LockMode::exclusive)) return std::nullopt;
  return WriteGuard(core_);
}

boost::asio::awaitable<ReadGuard> AsyncRwLock::read() {
  auto core = core_;
  co_await core->acquire(detail::LockMode::shared);
  co_return ReadGuard(std::move(core));
}

boost::asio::awaitable<WriteGuard> AsyncRwLock::write() {
  auto core = core_;
  co_await core->acquire(detail::LockMode::exclusive);
  co_return WriteGuard(std::move(core));
}

}  // namespace qz
