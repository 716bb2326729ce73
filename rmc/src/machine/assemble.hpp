#pragma once
// The whole state machine of a replication node: every service and every
// part that the start takes, from the parts of the server that provide them.
// The server and the tests that run complete nodes build a node the same way
// through these.
//
//   services  fetch_data, prepare_for_upgrade (peer links); cluster_save,
//             cluster_complete (coordination, origin side); apply (member
//             side); build_data_version (data version, for the election
//             task's TermData signal);
//   parts     the configuration listener with the ping task, the election
//             loop, the settings rows, the log load's data version steps.
//
// A member already set in `services` is kept: tests put fakes there.

#include "records/services.hpp"
#include "machine/start.hpp"

namespace qz::rmc {

// Fills every member of `services` that is still empty.
void add_all_services(SmServices& services);

SmServices full_sm_services();
SmParts full_sm_parts();

}  // namespace qz::rmc
