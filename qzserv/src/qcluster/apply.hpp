#pragma once
// Application of a committed change set received from a peer
// (DbCmd::Apply); keeps DB-3 and DB-4 (docs/design/database-side.md). On
// one pooled connection, record by record:
//   - a rollback record (state 2) is skipped; a record in any state but
//     prepare, commit or rollback is skipped with an error line;
//   - a commit record (state 1) runs in a local transaction of its own
//     (the preamble with the term and the record's sub-term, the sub-term's
//     applied mark, then COMMIT); when the mark is there already (an earlier
//     transaction committed the sub-term here), its changes are not run:
//     the transaction is rolled back and every change that needs cluster
//     work is reported as ApplyNotice::Applied all the same;
//   - round trips: the preamble and the mark go with the record's first row
//     statement, each row statement with its sequences' catch-up, and the
//     COMMIT with the last one unless its row count is still to be looked
//     at (an update's or a delete's, below); the command's last COMMIT
//     also carries the connection's reset. A record of one insert is one
//     round trip;
//   - every change is checked with resolve_incoming_action; a change that
//     needs cluster work is executed (commit) or only reported (prepare:
//     ApplyNotice::Prepare); one that needs none is reported as
//     ApplyNotice::Unapplied and the rest of its record goes on;
//   - an executed change is followed by its sequence catch-up and reported
//     as ApplyNotice::Applied, with the key (term, sub-term, its 1-based
//     position in the record);
//   - an update or delete that changes no row fails the record: each
//     reported change is one row, so the node lacks an earlier change of
//     that row and must not count the record as done.
// A record's notices are sent once it is committed (or, without a local
// transaction, once it is through), so every notice names a finished
// record. The first failure rolls back the record in progress, drops its
// notices and ends the command with its text; records committed before it
// stay committed and were reported.
// Answers the number of rows changed.

#include <boost/asio/awaitable.hpp>

#include "qcluster/lib.hpp"
#include "records/messages.hpp"

namespace qz::serv::qcluster {

boost::asio::awaitable<DbReply> cluster_event_apply(rmc::DbCmd::Apply command, Logger logger);

}  // namespace qz::serv::qcluster
