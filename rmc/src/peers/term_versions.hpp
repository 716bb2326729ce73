#pragma once
// The peers' term versions: before a catch-up, the node asks every peer
// which terms it holds and how far (one ping broadcast) and keeps, per term,
// the best version reported. The map goes to upgrade_data (road/catch_up.hpp).

#include <boost/asio/awaitable.hpp>

#include "gen/messages.hpp"
#include "records/handle.hpp"
#include "records/services.hpp"

namespace qz::rmc {

// Merges the `data_version` list of one ping reply into `map`, entry by
// entry in list order, each stored with `peer` := the reply's base.peer
// (absent when the reply has none). An entry s replaces the stored v of its
// term when s ranks higher: a greater `last`; with equal `last`, v has no
// `least` and s has one; both with `least`: a greater `least.max`, then a
// greater `least.least`, then a smaller `least.miss`. Equal versions keep
// the stored one and its peer.
void terms_behind(TermVersions& map, const types::PingEventResponse& reply);

// The peers' version map. With peers: one Ping broadcast (rule Half, its
// verdict unused; time-out cfg.tcp_timeout_ms) of a PingEventRequest filled
// like the ping loop's (leader, term, this node's TERM_TABLE, base with this
// node's id and caller index 0, log_count's logc, cycle_counter before its
// increment as `runs`, the node's own Ps); every reply that reaches the
// collector is merged with terms_behind, also one that comes after the rule
// was met. Returns once every peer's call has ended. With no peers nothing
// is sent and cycle_counter is left alone. Logs at debug level
// "prepare for upgrade: {n} terms " and, for each term with a `least`,
// "\t {term} missed: {miss} of {last}". Never fails.
boost::asio::awaitable<TermVersions> prepare_for_upgrade(SmHandle h);

}  // namespace qz::rmc
