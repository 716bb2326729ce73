/*
 * Hands signals to the term task without making the caller wait for room in its channel, and
 * merges rebuild requests through one shared atomic that holds the lowest term asked for.
 */
#include "records/term_post.hpp"

#include <limits>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "common/spawn.hpp"

namespace qz::rmc {

namespace {

// The largest value marks "no request", so any real term compares lower and replaces it.
constexpr uint64_t kNothingAsked = std::numeric_limits<uint64_t>::max();

// Both parameters are taken by value because this coroutine outlives the caller that spawned it.
boost::asio::awaitable<void> send_later(Sender<TermSignal> tx, TermSignal signal) {
  (void)co_await tx.send(std::move(signal));  // a closed channel drops it
}

}  // namespace

boost::asio::awaitable<void> post_term_signal(const SmHandle& h, TermSignal signal) {
  if (!h.term_tx) co_return;
  Sender<TermSignal> tx = h.term_tx;
  auto queued = tx.try_send(std::move(signal));
  if (queued || queued.error().reason != TrySendFailure::full) co_return;
  // A refused try_send returns the signal inside its error, from where it moves into the waiting
  // task.
  qz::spawn(co_await boost::asio::this_coro::executor, send_later(std::move(tx), std::move(queued.error().value)));
}

boost::asio::awaitable<void> post_term_data(const SmHandle& h, uint64_t term) {
  if (h.term_data_from) {
    auto& from = *h.term_data_from;
    uint64_t asked = from.load();
    // A failed exchange reloads asked, so the loop ends once the stored term is low enough. With 7
    // pending, a request for 5 stores 5 and one for 9 changes nothing; neither queues a signal.
    while (term < asked && !from.compare_exchange_weak(asked, term)) {
    }
    if (asked != kNothingAsked) co_return;  // a queued TermData takes this term too
  }
  TermSignal signal{TermSignal::TermData{term}};
  co_await post_term_signal(h, std::move(signal));
}

std::optional<uint64_t> take_term_data(const SmHandle& h) {
  if (!h.term_data_from) return std::nullopt;
  // Reading and clearing in one atomic step means a request arriving afterwards finds the marker
  // and queues a new signal.
  const uint64_t asked = h.term_data_from->exchange(kNothingAsked);
  if (asked == kNothingAsked) return std::nullopt;
  return asked;
}

}  // namespace qz::rmc
