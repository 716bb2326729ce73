#pragma once
// The node's data version: term by term, which sub-terms it holds finished
// (state PartyCommited or later) and which it misses. Peers compare data
// versions to decide what to fetch and from where.
//
// A term's entry lists, ascending, the end of the file's first finished run
// (when a gap follows it) and then every finished sub-term after the first
// gap; a file with no gap lists only its completed mark. `last` is the
// highest sub-term the file holds in memory. `except` names what the list
// would present as held and the node does not hold: below the first entry
// of a file that missed the term's beginning (its first entry is then its
// first finished sub-term, not a completed mark), and the rollbacks this
// node logged as a party member whose outcome it does not know
// (unconfirmed_rollbacks, road/unconfirmed.hpp); a term holding one of those
// is listed however complete it is here. The leader's check-in reads them
// as sub-terms the node has not seen. Files that are complete from
// the start term on collapse into the last of them (`completed_term`
// moves up to it).
//
// Shared values (records/handle.hpp): data_versions and the context's
// term_table (replaced whole), completed_term (the least term to rebuild
// from), aux_count (number of listed sub-terms), aux_flag (1: all recent),
// max_term; per file least_completed_subterm, max_completed_subterm
// (raised only) and all_completed.

#include <spdlog/logger.h>

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>

#include "gen/messages.hpp"
#include "records/handle.hpp"
#include "wal/wal.hpp"
#include "wal/wal_load.hpp"

namespace qz::rmc {

// The per-file step of the rebuild: raises the file's marks, sets its
// all_completed flag and gives its entry, or none when it lists nothing.
// `log` (may be null) receives the trace lines.
std::optional<types::DataVersion> file_data_version(WalFile& file, spdlog::logger* log);

// Recomputes the whole data version from the open log files of the terms
// from min(from_term, completed_term) on. The trace lines are written only
// when the `dv` switch of the node's verbose settings is on.
boost::asio::awaitable<void> build_data_version(SmHandle h, uint64_t from_term);

// Raises max_term to `term`, then moves completed_term up over the files
// below the new highest term whose two completed marks agree, stopping at
// the first that differs. A completed_term above max_term walks nothing.
boost::asio::awaitable<void> advance_subterm_counters(SmHandle h, uint64_t term);

// The steps of the start-up load of the log files (load_wals): the term
// marks over the highest loaded term, then the rebuild from the start term.
WalLoadSteps data_version_load_steps(SmHandle h);

}  // namespace qz::rmc
