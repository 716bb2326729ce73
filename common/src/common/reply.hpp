#pragma once
// One-shot reply slot: how a task answers a request it received over a
// channel.
//
//   auto [reply_tx, reply_rx] = qz::reply_channel<Answer>();
//   co_await requests.send(Request{..., std::move(reply_tx)});
//   std::optional<Answer> answer = co_await reply_rx.recv();
//   if (!answer) { /* the request was dropped unanswered */ }
//
// The ReplySender answers at most once (send consumes it). If it is destroyed
// without answering (the handling task failed, or the request was dropped
// with a dead channel's queue), the receiver's recv() gives std::nullopt:
// "dropped" is told apart from any answer. Answering never waits; an answer
// to a receiver that is already gone is handed back in SendError.
//
// Both ends are move-only and may be used from any thread; waking follows the
// rules of common/detail/suspend.hpp. A cancelled recv() (e.g. by
// with_timeout) throws operation_aborted and leaves a later answer in the
// slot for another recv().

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>

#include "common/channel.hpp"
#include "common/detail/suspend.hpp"

namespace qz {

namespace detail {

template <class T>
class ReplyCore : public std::enable_shared_from_this<ReplyCore<T>> {
 public:
  std::expected<void, SendError<T>> answer(T value) {
    Resumer wake;
    {
      std::lock_guard lock(mutex_);
      if (!receiver_alive_) return std::expected<void, SendError<T>>(std::unexpect, std::move(value));
      value_.emplace(std::move(value));
      settled_ = true;
      wake = take_waiter_locked();
    }
    wake();
    return {};
  }

  void drop_sender() {
    Resumer wake;
    {
      std::lock_guard lock(mutex_);
      settled_ = true;
      wake = take_waiter_locked();
    }
    wake();
  }

  bool receiver_alive() {
    std::lock_guard lock(mutex_);
    return receiver_alive_;
  }

  void drop_receiver() {
    std::optional<T> dropped;
    {
      std::lock_guard lock(mutex_);
      receiver_alive_ = false;
      dropped.swap(value_);
    }
  }

  boost::asio::awaitable<std::optional<T>> recv() {
    std::optional<T> out;
    bool settled;
    {
      std::lock_guard lock(mutex_);
      settled = settled_;
      if (settled) out.swap(value_);
    }
    if (settled) co_return std::move(out);
    Waiter waiter{.id = next_waiter_id()};
    auto wait = suspend(
        [this, &waiter](Resumer resume) {
          {
            std::lock_guard lock(mutex_);
            if (!settled_) {
              waiter.resume = std::move(resume);
              waiter_ = &waiter;
              return;
            }
          }
          resume();
        },
        [weak = this->weak_from_this(), id = waiter.id] {
          if (auto self = weak.lock()) self->cancel(id);
        });
    // Named first: see "GCC 12" in common/detail/suspend.hpp.
    co_await std::move(wait);
    {
      std::lock_guard lock(mutex_);
      out.swap(value_);
    }
    co_return std::move(out);
  }

 private:
  struct Waiter {
    std::uint64_t id;
    Resumer resume{};
  };

  Resumer take_waiter_locked() {
    if (!waiter_) return {};
    return std::move(std::exchange(waiter_, nullptr)->resume);
  }

  void cancel(std::uint64_t id) {
    Resumer resume{};
    {
      std::lock_guard lock(mutex_);
      if (waiter_ && waiter_->id == id) resume = take_waiter_locked();
    }
    resume(boost::asio::error::operation_aborted);
  }

  std::mutex mutex_;  // guards every member below
  std::optional<T> value_;
  bool settled_ = false;  // answered or sender gone
  bool receiver_alive_ = true;
  Waiter* waiter_ = nullptr;  // the receiver's parked recv(), if any
};

}  // namespace detail

template <class T>
struct ReplySlot;
template <class T>
ReplySlot<T> reply_channel();

template <class T>
class ReplySender {
 public:
  ReplySender() = default;
  ReplySender(ReplySender&& other) noexcept = default;
  ReplySender& operator=(ReplySender&& other) noexcept {
    ReplySender old(std::move(*this));
    core_ = std::move(other.core_);
    return *this;
  }
  ReplySender(const ReplySender&) = delete;
  ReplySender& operator=(const ReplySender&) = delete;
  ~ReplySender() {
    if (core_) core_->drop_sender();
  }

  // Answers the request. The sender is spent afterwards (also on failure).
  // Fails, handing the value back, when the receiver is gone.
  std::expected<void, SendError<T>> send(T value) {
    auto core = std::move(core_);
    return core->answer(std::move(value));
  }

  // False once the answer was sent or for a default-constructed sender.
  explicit operator bool() const { return static_cast<bool>(core_); }

  // True when nobody can take the answer any more: the receiver is gone
  // (the requester gave up, e.g. at its deadline). Work done only for this
  // answer can be skipped then.
  bool receiver_gone() const { return core_ && !core_->receiver_alive(); }

 private:
  friend ReplySlot<T> reply_channel<T>();
  explicit ReplySender(std::shared_ptr<detail::ReplyCore<T>> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::ReplyCore<T>> core_;
};

template <class T>
class ReplyReceiver {
 public:
  ReplyReceiver() = default;
  ReplyReceiver(ReplyReceiver&& other) noexcept = default;
  ReplyReceiver& operator=(ReplyReceiver&& other) noexcept {
    ReplyReceiver old(std::move(*this));
    core_ = std::move(other.core_);
    return *this;
  }
  ReplyReceiver(const ReplyReceiver&) = delete;
  ReplyReceiver& operator=(const ReplyReceiver&) = delete;
  ~ReplyReceiver() {
    if (core_) core_->drop_receiver();
  }

  // Waits for the answer: the value, or std::nullopt when the sender was
  // destroyed without answering. The answer is handed out once; a later
  // call gives std::nullopt.
  boost::asio::awaitable<std::optional<T>> recv() { return core_->recv(); }

 private:
  friend ReplySlot<T> reply_channel<T>();
  explicit ReplyReceiver(std::shared_ptr<detail::ReplyCore<T>> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::ReplyCore<T>> core_;
};

template <class T>
struct ReplySlot {
  ReplySender<T> sender;
  ReplyReceiver<T> receiver;
};

template <class T>
ReplySlot<T> reply_channel() {
  auto core = std::make_shared<detail::ReplyCore<T>>();
  return ReplySlot<T>{ReplySender<T>(core), ReplyReceiver<T>(core)};
}

}  // namespace qz
