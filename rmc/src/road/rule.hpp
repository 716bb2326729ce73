#pragma once
// The numbers every role of the road reads alike: the count of prepared
// members a table's commit rule needs, the time budget of a call to a peer,
// and the sub-term that asks for a new term. A leaf: it includes no other
// road file.

#include <cstdint>

#include "gen/messages.hpp"
#include "rpc/client.hpp"

namespace qz::rmc {

// A new sub-term at or above this asks for a new term.
inline constexpr uint32_t kSubtermLimit = 131070;

// The number of successful PREPARE answers the rule needs, over `peers`
// peers and a party of `party` members: Half c - 1 with c = ceil((peers +
// 1) / 2) in single precision; All the party's size; Nodes(v) v - 1; Ignore
// 0. Subtractions saturate at 0.
uint64_t expected_prepared(const types::ClusterCommit& rule, uint64_t peers, uint64_t party);

// A budget of `sec` seconds as a connect time-out: 1000 for 0, sec * 1000
// below 65, else 65535.
uint16_t budget_connect_ms(uint32_t sec);
// A budget of `sec` seconds as a call deadline: sec whole seconds, 1000 ms
// for 0.
types::rpc::CallOptions budget_deadline(uint32_t sec);

}  // namespace qz::rmc
