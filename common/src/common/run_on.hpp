#pragma once
// Awaiting a task that runs on a strand of its own.
//
//   auto strand = boost::asio::make_strand(co_await boost::asio::this_coro::executor);
//   Result r = co_await qz::run_on(strand, talk_to_socket());
//
// Like co_await co_spawn(strand, task, use_awaitable), except for how a
// cancellation of the caller reaches the task. Boost 1.81's co_spawn
// forwards it to the strand by a posted function that holds a plain pointer
// into the spawned operation; when the task ends before that function runs,
// the pointer is left dangling (a crash under load). Here the forwarding
// holds shared state and is dropped once the task has ended, so a
// cancellation that arrives as the task ends is simply too late.

#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qz {

namespace detail {

struct RunOnState {
  boost::asio::cancellation_signal signal;
  bool ended = false;  // read and written on the strand only
};

template <class T>
boost::asio::awaitable<T> run_marked(std::shared_ptr<RunOnState> state, boost::asio::awaitable<T> task) {
  struct MarkEnd {
    RunOnState& s;
    ~MarkEnd() { s.ended = true; }
  };
  MarkEnd mark{*state};
  co_return co_await std::move(task);
}

}  // namespace detail

template <class Strand, class T>
boost::asio::awaitable<T> run_on(Strand strand, boost::asio::awaitable<T> task) {
  auto state = std::make_shared<detail::RunOnState>();
  auto cancellation = co_await boost::asio::this_coro::cancellation_state;
  boost::asio::cancellation_slot caller = cancellation.slot();
  if (caller.is_connected()) {
    caller.assign([state, strand](boost::asio::cancellation_type type) {
      boost::asio::post(strand, [state, type] {
        if (!state->ended) state->signal.emit(type);
      });
    });
  }
  struct Unhook {
    boost::asio::cancellation_slot slot;
    ~Unhook() {
      if (slot.is_connected()) slot.clear();
    }
  };
  Unhook unhook{caller};
  auto run = boost::asio::co_spawn(strand, detail::run_marked<T>(state, std::move(task)),
                                   boost::asio::bind_cancellation_slot(state->signal.slot(), boost::asio::use_awaitable));
  co_return co_await std::move(run);
}

}  // namespace qz
