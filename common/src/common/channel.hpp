#pragma once
// Multi-sender, single-receiver channels for coroutines on one io_context.
//
//   auto [tx, rx] = qz::make_channel<Request>(100);   // bounded
//   auto [utx, urx] = qz::make_unbounded_channel<Notice>();
//
// Senders are counted. Every live Sender (each copy counts; a moved-from
// Sender does not) keeps the channel open. The Receiver sees "closed"
// (recv() gives std::nullopt) only when the last Sender is gone AND every
// value sent before has been received: nothing queued is lost by closing.
//
// When the Receiver is destroyed, the channel is dead for senders: every
// later send fails and hands its value back in SendError; senders waiting for
// room are woken and fail the same way; values still queued are destroyed
// (so a reply slot inside a queued request tells its requester "dropped").
//
// Order: values are received in the order their sends took effect; senders
// waiting for room are served first come, first served, and a waiting
// sender's value enters the queue the moment room appears for it.
//
// Threads: the awaiting operations (send, recv) are for coroutines on any
// thread of the io_context; the others (try_send, the unbounded send,
// copying and destroying the ends) may be called from any thread at all, a
// gRPC callback thread included. An internal std::mutex guards the queue; it
// is never held across a suspension or while a value is destroyed, and
// waiters resume through their own executor. A Sender or Receiver must
// outlive the send/recv it is awaiting.
//
// Cancellation (e.g. by with_timeout): a cancelled recv() throws
// operation_aborted and takes nothing from the queue. A cancelled send()
// that was still waiting for room throws operation_aborted and its value is
// destroyed; a send whose value already entered the queue completes normally.
//
// GCC 12 miscompiles `co_await tx.send(Aggregate{...})` when the aggregate
// has members with destructors: build the value in its own statement first
// (see common/detail/suspend.hpp).

#include <cassert>
#include <cstddef>
#include <deque>
#include <expected>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>

#include "common/detail/suspend.hpp"

namespace qz {

// The value of a send that could not be delivered because the receiving end
// is gone.
template <class T>
struct SendError {
  T value;
};

enum class TrySendFailure {
  full,    // a bounded channel has no room right now
  closed,  // the receiving end is gone
};

template <class T>
struct TrySendError {
  TrySendFailure reason;
  T value;
};

namespace detail {

template <class T>
class ChannelCore : public std::enable_shared_from_this<ChannelCore<T>> {
 public:
  static constexpr std::size_t unbounded = std::numeric_limits<std::size_t>::max();

  explicit ChannelCore(std::size_t capacity) : capacity_(capacity) {}

  void add_sender() {
    std::lock_guard lock(mutex_);
    ++senders_;
  }

  void drop_sender() {
    std::vector<Resumer> wake;
    {
      std::lock_guard lock(mutex_);
      assert(senders_ > 0);
      if (--senders_ > 0) return;
      // No sender left: waiting receivers can only be waiting on an empty
      // queue, so the channel is closed for them.
      for (RecvWaiter* w : recv_waiters_) wake.push_back(std::move(w->resume));
      recv_waiters_.clear();
    }
    for (auto& r : wake) r();
  }

  void drop_receiver() {
    std::deque<T> dropped;
    std::vector<Resumer> wake;
    {
      std::lock_guard lock(mutex_);
      receiver_alive_ = false;
      dropped.swap(queue_);
      for (SendWaiter* w : send_waiters_) wake.push_back(std::move(w->resume));  // delivered stays false
      send_waiters_.clear();
    }
    for (auto& r : wake) r();
    // `dropped` is destroyed here, outside the lock.
  }

  std::expected<void, TrySendError<T>> try_send(T value) {
    Resumer wake;
    Offer offer;
    {
      std::lock_guard lock(mutex_);
      offer = offer_locked(value, wake);
    }
    wake();
    switch (offer) {
      case Offer::sent:
        return {};
      case Offer::closed:
        return std::unexpected(TrySendError<T>{TrySendFailure::closed, std::move(value)});
      case Offer::full:
        break;
    }
    return std::unexpected(TrySendError<T>{TrySendFailure::full, std::move(value)});
  }

  boost::asio::awaitable<std::expected<void, SendError<T>>> send(T value) {
    auto attempt = try_send(std::move(value));
    if (attempt) co_return std::expected<void, SendError<T>>{};
    if (attempt.error().reason == TrySendFailure::closed) {
      co_return std::unexpected(SendError<T>{std::move(attempt.error().value)});
    }

    SendWaiter waiter{.id = next_waiter_id(), .value = &attempt.error().value};
    auto wait = suspend(
        [this, &waiter](Resumer resume) {
          Resumer wake;
          Offer offer;
          {
            std::lock_guard lock(mutex_);
            offer = offer_locked(*waiter.value, wake);
            if (offer == Offer::full) {
              waiter.resume = std::move(resume);
              send_waiters_.push_back(&waiter);
              return;
            }
            waiter.delivered = offer == Offer::sent;
          }
          wake();
          resume();
        },
        [weak = this->weak_from_this(), id = waiter.id] {
          if (auto self = weak.lock()) self->cancel_waiter(self->send_waiters_, id);
        });
    // Named first: see "GCC 12" in common/detail/suspend.hpp.
    co_await std::move(wait);
    if (waiter.delivered) co_return std::expected<void, SendError<T>>{};
    co_return std::unexpected(SendError<T>{std::move(*waiter.value)});
  }

  boost::asio::awaitable<std::optional<T>> recv() {
    std::optional<T> out;
    Resumer wake;
    bool ready;
    {
      std::lock_guard lock(mutex_);
      ready = take_locked(out, wake);
    }
    wake();
    if (ready) co_return std::move(out);

    RecvWaiter waiter{.id = next_waiter_id(), .slot = &out};
    auto wait = suspend(
        [this, &waiter](Resumer resume) {
          Resumer wake;
          {
            std::lock_guard lock(mutex_);
            if (!take_locked(*waiter.slot, wake)) {
              waiter.resume = std::move(resume);
              recv_waiters_.push_back(&waiter);
              return;
            }
          }
          wake();
          resume();
        },
        [weak = this->weak_from_this(), id = waiter.id] {
          if (auto self = weak.lock()) self->cancel_waiter(self->recv_waiters_, id);
        });
    // Named first: see "GCC 12" in common/detail/suspend.hpp.
    co_await std::move(wait);
    co_return std::move(out);
  }

 private:
  // A sender parked for room. Lives in the sending coroutine's frame.
  struct SendWaiter {
    std::uint64_t id;
    T* value;                // the value to deliver; stays with the sender on failure
    bool delivered = false;  // set under the lock before `resume` is called
    Resumer resume{};
  };
  // A receiver parked on an empty queue. Lives in the receiving coroutine's frame.
  struct RecvWaiter {
    std::uint64_t id;
    std::optional<T>* slot;  // filled under the lock; left empty for "closed"
    Resumer resume{};
  };

  enum class Offer { sent, full, closed };

  // Delivers `value` to a waiting receiver or into the queue. On `sent`,
  // `value` is moved from and `wake` may hold a receiver to resume.
  Offer offer_locked(T& value, Resumer& wake) {
    if (!receiver_alive_) return Offer::closed;
    if (!recv_waiters_.empty()) {
      RecvWaiter* w = recv_waiters_.front();
      recv_waiters_.pop_front();
      w->slot->emplace(std::move(value));
      wake = std::move(w->resume);
      return Offer::sent;
    }
    if (queue_.size() < capacity_ && send_waiters_.empty()) {
      queue_.push_back(std::move(value));
      return Offer::sent;
    }
    return Offer::full;
  }

  // Takes the next value into `out`; refills the freed place from the first
  // waiting sender (whose Resumer lands in `wake`). Returns false when the
  // receiver has to wait; true with `out` empty means closed.
  bool take_locked(std::optional<T>& out, Resumer& wake) {
    if (!queue_.empty()) {
      out.emplace(std::move(queue_.front()));
      queue_.pop_front();
      if (!send_waiters_.empty()) {
        SendWaiter* w = send_waiters_.front();
        send_waiters_.pop_front();
        queue_.push_back(std::move(*w->value));
        w->delivered = true;
        wake = std::move(w->resume);
      }
      return true;
    }
    return senders_ == 0;
  }

  template <class Waiter>
  void cancel_waiter(std::deque<Waiter*>& waiters, std::uint64_t id) {
    Resumer resume{};
    {
      std::lock_guard lock(mutex_);
      for (auto it = waiters.begin(); it != waiters.end(); ++it) {
        if ((*it)->id == id) {
          resume = std::move((*it)->resume);
          waiters.erase(it);
          break;
        }
      }
    }
    resume(boost::asio::error::operation_aborted);
  }

  std::mutex mutex_;  // guards every member below
  const std::size_t capacity_;
  std::deque<T> queue_;
  std::size_t senders_ = 0;
  bool receiver_alive_ = true;
  std::deque<SendWaiter*> send_waiters_;  // non-empty only while the queue is full
  std::deque<RecvWaiter*> recv_waiters_;  // non-empty only while the queue is empty
};

}  // namespace detail

template <class T>
struct Channel;
template <class T>
struct UnboundedChannel;
template <class T>
Channel<T> make_channel(std::size_t capacity);
template <class T>
UnboundedChannel<T> make_unbounded_channel();

// A sending end of a bounded channel. Copyable: every copy counts as one
// sender; the channel closes when the last one is destroyed.
template <class T>
class Sender {
 public:
  Sender() = default;  // no channel; must not be used for sending
  Sender(const Sender& other) : core_(other.core_) {
    if (core_) core_->add_sender();
  }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(core_, other.core_);
    return *this;
  }
  ~Sender() {
    if (core_) core_->drop_sender();
  }

  // Waits for room, then queues the value. Fails, handing the value back,
  // when the receiver is gone (also while waiting for room).
  boost::asio::awaitable<std::expected<void, SendError<T>>> send(T value) {
    return core_->send(std::move(value));
  }

  // Queues the value if there is room now; never waits.
  std::expected<void, TrySendError<T>> try_send(T value) { return core_->try_send(std::move(value)); }

  explicit operator bool() const { return static_cast<bool>(core_); }

 private:
  friend Channel<T> make_channel<T>(std::size_t);
  explicit Sender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {
    core_->add_sender();
  }
  std::shared_ptr<detail::ChannelCore<T>> core_;
};

// A sending end of an unbounded channel: send never waits. Copyable and
// counted like Sender.
template <class T>
class UnboundedSender {
 public:
  UnboundedSender() = default;
  UnboundedSender(const UnboundedSender& other) : core_(other.core_) {
    if (core_) core_->add_sender();
  }
  UnboundedSender(UnboundedSender&& other) noexcept = default;
  UnboundedSender& operator=(UnboundedSender other) noexcept {
    std::swap(core_, other.core_);
    return *this;
  }
  ~UnboundedSender() {
    if (core_) core_->drop_sender();
  }

  // Queues the value; fails, handing it back, when the receiver is gone.
  std::expected<void, SendError<T>> send(T value) {
    auto r = core_->try_send(std::move(value));
    if (r) return {};
    return std::unexpected(SendError<T>{std::move(r.error().value)});
  }

  explicit operator bool() const { return static_cast<bool>(core_); }

 private:
  friend UnboundedChannel<T> make_unbounded_channel<T>();
  explicit UnboundedSender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {
    core_->add_sender();
  }
  std::shared_ptr<detail::ChannelCore<T>> core_;
};

// The receiving end. Move-only; destroying it closes the channel for senders.
template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&& other) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    Receiver old(std::move(*this));
    core_ = std::move(other.core_);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() {
    if (core_) core_->drop_receiver();
  }

  // The next value, waiting while the queue is empty; std::nullopt once every
  // sender is gone and the queue is drained (and on every call after that).
  boost::asio::awaitable<std::optional<T>> recv() { return core_->recv(); }

  explicit operator bool() const { return static_cast<bool>(core_); }

 private:
  friend Channel<T> make_channel<T>(std::size_t);
  friend UnboundedChannel<T> make_unbounded_channel<T>();
  explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
struct Channel {
  Sender<T> sender;
  Receiver<T> receiver;
};

template <class T>
struct UnboundedChannel {
  UnboundedSender<T> sender;
  Receiver<T> receiver;
};

// A bounded channel holding at most `capacity` (>= 1) queued values.
// Throws std::invalid_argument for capacity 0.
template <class T>
Channel<T> make_channel(std::size_t capacity) {
  if (capacity == 0) throw std::invalid_argument("channel capacity must be at least 1");
  auto core = std::make_shared<detail::ChannelCore<T>>(capacity);
  return Channel<T>{Sender<T>(core), Receiver<T>(core)};
}

template <class T>
UnboundedChannel<T> make_unbounded_channel() {
  auto core = std::make_shared<detail::ChannelCore<T>>(detail::ChannelCore<T>::unbounded);
  return UnboundedChannel<T>{UnboundedSender<T>(core), Receiver<T>(core)};
}

}  // namespace qz
