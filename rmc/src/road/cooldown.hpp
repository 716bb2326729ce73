#pragma once
// The cool-down of committed changes at their origin.
//
// Once every peer holds a transaction (its sub-term logged ClusterCommited
// after a fully answered apply), the origin keeps the transaction's
// changes in memory for tx_data_cooldown_sec, then asks every peer to check
// the sub-term out and trims its log file's in-memory data
// (release_term_data). A busy origin holds the changes of the last five
// minutes this way, hundreds of thousands of them, so each is held as
// little as it can be: its row changes encoded as on the wire, in one
// string, and a few numbers. No task waits and no timer runs per change:
// one sweep per node, started with the first held change and ended when
// none is left, wakes once a second and starts the check-out of every
// change whose cool-down is over.
//
// The held changes are also read: subterm_changes (road/fanout.hpp) takes
// a sub-term's changes from here once its file's registry let them go.
//
// Per node (its log files), as a process may run several nodes in tests.
// The records are guarded by one std::mutex, held only to copy in or out.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "gen/messages.hpp"
#include "records/handle.hpp"
#include "road/road_state.hpp"
#include "wal/wal.hpp"

namespace qz::rmc {

// One transaction held for its cool-down: HeldChanges (road/road_state.hpp).

// Row changes as one string: each change's encoded message behind its
// length (u32, little-endian). decode_changes gives none for bytes that do
// not decode (never produced here).
std::string encode_changes(const std::vector<types::DbInputEntity>& changes);
std::optional<std::vector<types::DbInputEntity>> decode_changes(std::string_view bytes);

// Holds `held` until `due` (steady clock) and starts the node's sweep on
// `executor` when none runs. Changes are released in the order they were held: one held
// after another is not released before it, even with an earlier `due` (a
// shortened cool-down setting takes effect as the older changes leave).
void hold_for_cooldown(const boost::asio::any_io_executor& executor, const SmHandle& h, HeldChanges held,
                       std::chrono::steady_clock::time_point due);

// The held changes of a sub-term; none when it is not held.
std::optional<std::vector<types::DbInputEntity>> held_changes(const SmHandle& h, uint64_t term, uint32_t subterm);

// How many transactions the node holds, and their bytes (the encoded
// changes and each one's fixed part).
struct HeldCount {
  size_t transactions = 0;
  size_t bytes = 0;
};
HeldCount held_count(const SmHandle& h);

// The check-out that ends a cool-down: broadcasts the check-out of the
// sub-term to every peer (original, rule Nodes(0), time-out from
// `timeout_sec`) and trims the file's in-memory data.
boost::asio::awaitable<void> check_out_after_cooldown(SmHandle h, uint64_t term, uint32_t subterm,
                                                      uint32_t timeout_sec, std::shared_ptr<WalFile> file);

}  // namespace qz::rmc
