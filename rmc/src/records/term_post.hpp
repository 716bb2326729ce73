#pragma once
// Signals to the term task from the paths that write, complete and
// apply changes, which never wait on the term channel: while the task
// runs an election or rebuilds a data version, a full channel would
// otherwise hold every writer of the node (EL-5 in
// docs/design/elections.md).
//
//   post_term_signal  queues the signal at once when there is room;
//                         otherwise a task of its own waits for room (the
//                         signal is not lost while the channel is open);
//   post_term_data        asks for a data version rebuild from `term` on.
//                         Requests are merged: while one is queued and not
//                         yet taken, a later one only lowers its term
//                         (SmHandle::term_data_from), so at most one
//                         TermData waits in the channel;
//   take_term_data        the term task, on a TermData: the lowest
//                         term asked for since the last take, none when a
//                         take before has covered it.
// A handle without an term channel drops every signal.

#include <cstdint>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "records/handle.hpp"

namespace qz::rmc {

boost::asio::awaitable<void> post_term_signal(const SmHandle& h, TermSignal signal);
boost::asio::awaitable<void> post_term_data(const SmHandle& h, uint64_t term);
std::optional<uint64_t> take_term_data(const SmHandle& h);

}  // namespace qz::rmc
