#pragma once
// Cluster coordination at the origin of a change: the node whose database
// reported it. For every row change of a local transaction the Save call
// runs cluster_save; when the transaction ends the Commit call runs
// cluster_complete. Both run inside process_call, the calls of one
// transaction one at a time, different transactions side by side.
//
// Road of one transaction, with the sub-term states the origin records:
//
//   Save (per change)   readiness; check-in at the leader (up to 4
//                       attempts; a DataLoss answer of attempts 1 to 3 is
//                       followed by a catch-up); one modify per party
//                       member, in parallel, while the change is stored
//                       here in state WalSaved with the transaction
//                       registered in pending_txs under (this node, tx); a
//                       change this node cannot store is rolled back at
//                       every member asked; a failed Save leaves the
//                       transaction able to roll back only.
//   Commit              PREPARE at every member, counted against the
//                       table's rule. Enough members prepared is the
//                       decision: the transaction commits (ClusterSaved is
//                       logged, road/decision.hpp) and the call answers
//                       success from there on. Then COMMIT PREPARED at every
//                       member that prepared (failed ones retried within the
//                       transaction's time budget): PartyCommited, and
//                       ClusterCommited when the party is the whole cluster,
//                       otherwise the apply to the peers outside the party
//                       records the final state (road/fanout.hpp). A member
//                       whose COMMIT still fails leaves NodesCommited and
//                       finishes the transaction by asking this origin.
//   Rollback            ROLLBACK to every member; state Rollback.
//
// No member is left with an open transaction by the origin: a member
// dropped from the party after a failed or late modify, a member whose
// PREPARE failed on the commit road, and every member on the rollback road
// is sent a Rollback (the database side treats a rollback of an unknown or
// finished transaction as done). Collections wait for every answer (each
// call is bounded by its deadline) before the next phase is sent, so a
// Rollback never overtakes a PREPARE that is still on its way.
//
// Time budgets: a budget of t seconds gives a connect time-out of t * 1000
// ms below 65 s, else 65535 ms, and a call deadline of t seconds; 0 stands
// for 1000 ms in both, so no call goes out without a deadline. A party
// member's modify takes its connection and its call within one budget of
// t from the moment it is sent (MEMBER-2 in
// docs/design/coordination-member.md).
//
// Locks: never two at once and none across a peer call, a log write or the
// database side: pending_txs (read for a look-up, write for one update or
// the removal), peers_by_uuid and peers (copy-out), cfg, node_state.

#include <cstdint>
#include <map>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "gen/messages.hpp"
#include "records/handle.hpp"
#include "road/rule.hpp"
#include "records/messages.hpp"
#include "records/node.hpp"
#include "records/services.hpp"
#include "rpc/client.hpp"
#include "rpc/status.hpp"
#include "wal/data_service.hpp"

namespace qz::rmc {

// ------------------------------------------------------ transaction size

// A committed transaction travels to the nodes outside its party in one
// apply message, and a catch-up serves it in one data answer: its changes,
// each counted with room for its framing, must fit in such an answer. A
// Save beyond this fails (the transaction can only roll back).
inline constexpr uint64_t kChangeFraming = 16;
inline constexpr uint64_t kMaxTransactionBytes = kMaxServedBytes - 64 * 1024;
// An answer of kUncutAnswerBytes leaves room for any transaction beside it,
// with as much again for the entry's own framing and for what an asker that
// encodes the entries again counts differently.
static_assert(kMaxServedBytes - kMaxTransactionBytes >= 2 * kUncutAnswerBytes);

// "NoHost", "This", "SomeHost".
std::string_view peer_id_text(const PeerId& cell);

// --------------------------------------------------------------- check-in

// One check-in attempt for the change `input` (its entity set) at `leader`:
//   - "Cluster not ready yet" (14) while the node is loading its log files;
//   - the CheckinInput: `entity` a copy of `input`, `used` the newest key
//     this transaction got at an earlier check-in (its pending_txs entry), the
//     node's data versions as they stand now;
//   - logs "send_checkin(to {leader}) reuse?{true|false}" at debug level;
//   - NoHost: "No Cluster Leader Set" (14); This: the leader's check-in run
//     here; SomeHost: "/rg.Grpc/checkin" on a pooled channel, connect
//     time-out and deadline def_sql_timeout_sec * 1000 ms capped at 65535
//     (0: 1000 ms); no channel: 14 with the pool's text.
// The answer is the leader's reply or status, unchanged.
boost::asio::awaitable<types::rpc::Outcome<types::CheckinReply>> send_checkin(const SmHandle& h,
                                                                               const types::ClusterInput& input,
                                                                               const PeerId& leader);

// ------------------------------------------------------------------- save

// The body of a Save call: the sum of the party members' modify results
// (32-bit, wrapping), 0 on the single node; or an error text:
//   the readiness refusal; the check-in status's message; the text of
//   validate_cluster_input; the local store's text;
//   "Change {key} of {schema}.{table} names {n} rows at its origin where a
//   change is of one row (...)" (status 9) when an update or delete of a
//   table without a primary key names identical rows in this node's
//   database, counted on a session of its own (DbCmd::CountRows) before any
//   member is asked, whether the party has members or not; "Change {key} of
//   {schema}.{table} could not be checked for identical rows ...: {text}"
//   when that count fails (with the database side's status);
//   "Fail to modify peer [{short id}] of party: {received}/{total}: {message}"
//   when a parent member (one the check-in named as parent) fails;
//   "Conflict with a concurrent change of the same row: change {key} of
//   {schema}.{table} matched no row at peer [{short id}]" when any member
//   answers 0 rows for an update or delete
//   (each change is one row: another change of that row got there first,
//   or the member lacks an earlier one); "Change {key} of {schema}.{table}
//   changed {n} rows at peer [{short id}] where a change is of one row
//   (...)" when it answers more than one; "Change {key} of
//   {schema}.{table} was refused at peer [{short id}]: {message}" when a
//   member refuses it for good (status 9: its database refuses the
//   statement for what it holds, or the statement matched several rows);
//   "Conflict ... was refused at peer ..." when its database refused it with
//   "DB error: ERROR:" otherwise; the other outcomes are awaited before the
//   answer. Refusals for good fail with status 9 (failed precondition), the
//   others carry no status (the caller answers 10).
// A non-parent member that fails otherwise (out of reach, its database
// unreachable, its call's deadline passed) is logged at warning level,
// removed from the transaction's party and sent a Rollback in a task of its
// own (the Save does not wait for it); the save goes on while the members left still
// meet the count the rule needs (needed_members), and fails otherwise with
// "The party of change {key} can no longer meet its commit rule: it needs
// {n} member(s), {m} left".
// A failed Save marks the transaction's entry failed: from then on its
// Commit call rolls it back at every member and answers the failure.
// A Save of a transaction that an earlier process of this node left
// undecided (see cluster_complete) fails the same way.
boost::asio::awaitable<CallResult> cluster_save(SmHandle h, types::ClusterInput input);

// --------------------------------------------------------------- complete


// The count of prepared members transaction `entry` needs over `peers`
// peers: its rule's, with All counting the members its first check-in
// named (PendingTx::named), not those left after drops. A party that falls
// below it can no longer commit.
uint64_t needed_members(const PendingTx& entry, uint64_t peers);

// The body of a Commit call for transaction `cc.txid` of this node; only
// Commit (1) and Rollback (2) are accepted. Without a pending entry: 0.
//   Rollback: the entry is taken, every party member is sent ROLLBACK, the
//     state becomes Rollback; the answer is 0 (readiness is not needed).
//   Commit: readiness; PREPARE at every member; too few successful
//     answers, or a member's database refusal (13), take the rollback road
//     (Rollback to every member, state Rollback) and answer the failed
//     statuses' texts joined by ", ", or "no response from any nodes";
//     otherwise the commit is decided (ClusterSaved logged), a member whose
//     PREPARE failed is sent a Rollback, COMMIT PREPARED goes to every
//     prepared member (a failure is retried within the transaction's
//     budget), and the answer is the low 32 bits of the results of the
//     members that confirmed it. A member that still has not confirmed is
//     logged at warning level ("COMMIT PREPARED unconfirmed at [...]"), the
//     sub-term stays NodesCommited and that member finishes by asking this
//     origin: the answer is a success all the same.
//     When the client's transaction ended before the decision (its client
//     gave up), the party is rolled back and the answer is "Transaction
//     rolled back: its local transaction ended before the party committed".
//   Any other failure before the first PREPARE (readiness, no log file, an
//   unknown action: "An invalid 'commit' field value: {}") rolls the
//   transaction back at the party and answers its text; so does a Commit
//   of a transaction whose Save failed ("Transaction rolled back: a change
//   of it failed: {}"), and a decision that cannot be logged before the
//   first COMMIT PREPARED ("Transaction rolled back: its commit decision
//   could not be logged: {}").
//   A transaction whose sub-term an earlier process of this node logged
//   and left undecided (its client's transaction was open across a restart
//   of this server; the pending entry went with that process) can never
//   commit: it is rolled back here and at every peer, and a Commit answers
//   "Transaction rolled back: it was open across a restart ...".
// On the unconfigured single node only the state is recorded:
// ClusterCommited for Commit, Rollback for Rollback.
boost::asio::awaitable<CallResult> cluster_complete(SmHandle h, types::ClusterComplete cc);

// Sends Rollback of such a left-over sub-term `key` of transaction `tx`
// to every peer (its party is not known any more) and awaits the answers.
boost::asio::awaitable<void> roll_back_left_over_at_peers(SmHandle h, types::EntityKey key, uint64_t tx);

// Fills SmServices::cluster_save and SmServices::cluster_complete.
void add_coordination_services(SmServices& services);

}  // namespace qz::rmc
