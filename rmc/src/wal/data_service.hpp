#pragma once
// Serving log data to peers: the body of the peer method "/rg.Grpc/data",
// which the catch-up (road/catch_up.hpp) also calls on its own node
// without the network, and the one-line description of a cached record
// that the dispatcher's key report shows.
//
// What a sub-term is served as. Every record of the sub-term is gathered in
// ascending version order: from the file's sub-term registry when it holds
// the sub-term with the content of every record, otherwise from the log
// file, from every page. A sub-term whose records cannot all be read is
// served as missing (left out of the reply), never partly. The served
// WalData carries copies of the row changes and a result code:
//
//   2   the sub-term is rolled back (state Rollback or Collision, or a
//       rollback record);
//   1   committed: state PartyCommited, NodesCommited or ClusterCommited;
//   0   anything else: open or merely prepared, never handed out as
//       committed.
//
// The code of the highest served version is the entry's code. An entry
// with no row change and code 0 is left out.
//
// Locks: the registry and the page index are read through the store's
// copy-out calls; records are read from the file on the store's I/O threads
// (SmHandle::store), never while a registry lock is held.

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "gen/messages.hpp"
#include "records/handle.hpp"
#include "rpc/status.hpp"
#include "wal/wal.hpp"

namespace qz::rmc {

// The name of a SubtermState number; one outside 0..9 reads "New".
std::string_view subterm_state_name(uint8_t state);

// The result code of a record in `state` (a SubtermState number; one
// outside 0..9 counts as New): 2, 1 or 0 as above.
int32_t served_state_code(uint8_t state);

// Bounds of one data answer: at most this many served sub-terms, and their
// encoded size within a message with room for the envelope. Entries beyond
// are left out of the answer (logged as a warning), as sub-terms not held are.
inline constexpr std::size_t kMaxServedEntries = 10000;
inline constexpr std::size_t kMaxServedBytes = types::rpc::kMaxMessageBytes - 1024 * 1024;

// What an answer tells of a sub-term it does not name. An entry is left out
// for size only when it and the entries served before it pass
// kMaxServedBytes, and the largest entry a node serves is one committed
// transaction, bounded where it is saved to leave room beside it (see
// kMaxTransactionBytes). So an answer whose entries take at most
// kUncutAnswerBytes (counted as the asker encodes them again) left nothing
// out: a sub-term it does not name is not held by the peer. Beyond that, or
// at kMaxServedEntries, a sub-term it does not name may be held: ask for it
// again.
inline constexpr std::size_t kUncutAnswerBytes = 32 * 1024;
bool answer_may_leave_out(const types::WalDataResponse& answer);

// The body of "/rg.Grpc/data".
//   - an empty `data` list: success at once with the term, the own base
//     (read_locked_head, caller index 0) and no records; nothing checked;
//   - no `base`, or a base without `peer`: status 3
//     "not signed by caller: {term}";
//   - a term the start left closed for its age: its file is opened again
//     (reopen_closed_term, under `wal_create`) and served as below: the
//     node still holds the term, and a peer lacking some of it may have
//     nowhere else to fetch it;
//   - a term without a log file here: success without records (warning
//     "no data for requested term: {}");
//   - otherwise one WalData per served entry, in request order. An entry
//     with a `version` list is served those versions in list order, up to
//     the first one that the sub-term does not hold. A sub-term the file
//     does not hold is left out;
//   - a sub-term the file holds but cannot be read (a damaged record):
//     status 13 "Failed to read sub-term {term}.{subterm} of the log: {why}".
//     Left out, it would read as not held, and the asker could take a
//     committed change for one that never was.
// Nothing else turns into a status. Keeps SC-3 (docs/design/state-core.md).
boost::asio::awaitable<types::rpc::Outcome<types::WalDataResponse>> do_handle_data(SmHandle h,
                                                                                     types::WalDataRequest request);

// "{origin}: {verb} {schema}.{table} {State}" for a cached row change:
// origin "origin" when this node is the change's origin, else the short id
// of the entity's origin, else "unknown host"; the verb by
// Action::sql_verb. "not_in_cache {State}" for an entry without a row
// change or whose change names no table.
std::string describe_wal_entry(const SubtermEntry& entry);

}  // namespace qz::rmc
