#pragma once
// The origin's side of the outcomes of two-phase transactions whose last
// step went missing.
//
// The origin decides: once every party member answered PREPARE, the
// transaction commits (the origin logs its sub-term ClusterSaved before the
// first COMMIT PREPARED goes out); before that, a failure rolls it back.
// Everything here serves that one decision after a lost message, a stopped
// or killed process, or a client that gave up waiting:
//
//   claim_outcome     the origin's in-memory decision, first claim wins: the
//                     commit road claims commit at the decision point, a
//                     status question about an undecided sub-term whose
//                     local transaction is over claims rollback, so the two
//                     can never answer differently; a claim is held until
//                     its decision is logged, and each side reads the log
//                     again after a successful claim;
//   origin_outcome    the origin's answer to "db" for a sub-term it
//                     originated: Commit once the decision is logged,
//                     Rollback once rolled back, InProgress while its
//                     client's transaction is open or the commit is not yet
//                     logged; an undecided sub-term whose local transaction
//                     ended, or that an earlier process of the node left
//                     undecided, is rolled back (logged Rollback) and
//                     answered so;
//   note_decided      queues a committed sub-term of this origin for the
//                     check of its own database: when the client's local
//                     transaction did not commit (its answer was lost, it
//                     timed out), the committed changes are applied to the
//                     own database like an apply from a peer; until then
//                     the sub-term's rows take no change of this origin's
//                     clients (stale_row_refusal), and it is not logged
//                     ClusterCommited (log_committed_everywhere);
//   do_handle_db      the body of "db": the origin's answer, or else the
//                     database's state of the transaction.
//
// The records these rest on (claims, held rows, the checks) are
// road/decision.hpp; the member's side (asking the origin) is
// road/member_outcome.hpp; the loop that runs both, road/outcome.hpp.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "gen/messages.hpp"
#include "records/handle.hpp"
#include "rpc/status.hpp"
#include "road/decision.hpp"
#include "road/road_state.hpp"
#include "wal/wal.hpp"


namespace qz::rmc {

// The origin's answer for one of its sub-terms; none when this node is not
// known as the origin of `request.key`'s sub-term. The client's transaction
// looked at is the one the log names for the sub-term, whatever `request.tx`
// says.
boost::asio::awaitable<std::optional<types::DbTxState>> origin_outcome(const SmHandle& h,
                                                                       const types::PingDbEventRequest& request);

// Applies the committed changes of the origin's own sub-term to its own
// database, as an apply from a peer would: for a client that rolled back
// what the cluster committed. The changes come from the registry, or from
// the log file once the registry has let the sub-term go.
boost::asio::awaitable<Result<void>> apply_locally(const SmHandle& h, const types::PeerUuid& own, uint64_t term,
                                                   uint32_t subterm);

// One round of the check of this origin's own committed sub-terms (the
// outcome loop's, every second): what note_decided queued since the last
// round joins `checks`; a sub-term whose client's transaction committed is
// done, one whose transaction ended otherwise gets the committed changes
// applied here; what waited for a check follows it
// (log_committed_everywhere). Open ones, and those the database could not
// tell, stay in `checks`.
boost::asio::awaitable<void> check_own_commits(const SmHandle& h, const types::PeerUuid& own,
                                               std::vector<LocalCheck>& checks, const std::string& prefix);

// The body of "/rg.Grpc/db": the database's txid_status of `tx` compared
// with the state this node's log records for `key` (check_db_state).
// Statuses: 13 "no db" or the database's error text.
boost::asio::awaitable<types::rpc::Outcome<types::PingDbEventResponse>> do_handle_db(SmHandle h,
                                                                                     types::PingDbEventRequest request);

// After a start: this origin's committed sub-terms are checked against its
// own database (they join `checks`), and those that never reached the whole
// cluster are applied to the peers again (a peer that holds one already
// leaves it out). The outcome loop's first round runs it once.
boost::asio::awaitable<void> after_start(const SmHandle& h, const types::PeerUuid& own,
                                         std::vector<LocalCheck>& checks, const std::string& prefix);


}  // namespace qz::rmc
