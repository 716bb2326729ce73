#pragma once
// Outcomes of two-phase transactions whose last step went missing.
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
//   outcome_loop      once a second: the claims and check-in records whose
//                     transactions are over are dropped; that check, and at a member every
//                     prepared transaction of ours older than the grace
//                     period is resolved by asking its origin ("db") and
//                     committing or rolling it back as the origin says; an
//                     origin that does not answer is asked again (never a
//                     guess). Sub-terms held unfinished (New, WalSaved) past
//                     the grace period are put to their origins the same
//                     way (resolve_unfinished). After a start, the origin's own decided
//                     sub-terms that never reached the whole cluster are
//                     applied again to the peers. Every round ends by
//                     letting the sub-terms finished here leave the
//                     registry (release_finished_data): from then on the
//                     log file answers for them (their changes, the
//                     origin's decision, a late modify's refusal). Each
//                     round also deletes the applied marks in the database
//                     that no apply needs any more (prune_applied_marks).

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "gen/messages.hpp"
#include "records/handle.hpp"
#include "rpc/status.hpp"
#include "road/road_state.hpp"
#include "wal/wal.hpp"

namespace qz::rmc {

enum class Decision { Undecided, Commit, Rollback };

// What the origin's logged state of its own sub-term says.
Decision decision_of_state(uint8_t state);
// The origin's answer for that state: Commit or Rollback once decided.
std::optional<types::DbTxState> decided_answer(uint8_t state);

// The key a prepared transaction's name ("<term>_<subterm>_<version>")
// stands for; none for any other name.
std::optional<types::EntityKey> parse_prepared_name(std::string_view gid);

// Records `commit` as the decision for the origin's sub-term unless one is
// recorded already; the decision in force. A claim names the sub-term
// only: the transaction id a peer puts in its question is not trusted.
bool claim_outcome(const SmHandle& h, const types::PeerUuid& origin, uint64_t term, uint32_t subterm, bool commit);
std::optional<bool> claimed_outcome(const SmHandle& h, const types::PeerUuid& origin, uint64_t term, uint32_t subterm);
// A claim is let go once its decision is in the log; whoever claims after
// that looks at the log again before acting on the claim.
void release_claim(const SmHandle& h, const types::PeerUuid& origin, uint64_t term, uint32_t subterm);
// Lets go of `origin`'s claims whose decision the log holds (the log answers
// for them from then on: a commit claim the commit road left when a status
// question had rolled the sub-term back first, a decision logged while its
// claim was not let go). A claim whose decision is not in the log stays: it
// is the decision. Gives how many went.
size_t prune_claims(const SmHandle& h, const types::PeerUuid& origin);
// The decision the log holds for a sub-term (its registry entry).
Decision logged_decision(const WalFile& file, uint32_t subterm);

// The origin's answer for one of its sub-terms; none when this node is not
// known as the origin of `request.key`'s sub-term. The client's transaction
// looked at is the one the log names for the sub-term, whatever `request.tx`
// says.
boost::asio::awaitable<std::optional<types::DbTxState>> origin_outcome(const SmHandle& h,
                                                                       const types::PingDbEventRequest& request);

// The sub-term of this origin's transaction `tx` that an earlier process of
// the node logged and left undecided (its client's transaction was open
// across a restart of the server), as its first version's key; none
// otherwise. Found once per start, in the registry the start loaded.
std::optional<types::EntityKey> left_undecided(const SmHandle& h, const types::PeerUuid& own, uint64_t tx);
// The transaction's last call came: it is let go.
void forget_left_undecided(const SmHandle& h, uint64_t tx);
// Logs such a sub-term rolled back here, under a rollback claim (a commit
// the log holds stands: an error then). The peers hear of it from
// roll_back_left_over_at_peers (road/origin.hpp) or by asking.
boost::asio::awaitable<Result<void>> roll_back_left_undecided(const SmHandle& h, const types::PeerUuid& own,
                                                              const types::EntityKey& key);

// Queues the committed sub-term `key` of this origin (its client's
// transaction `tx`) for the check of its own database.
void note_decided(const SmHandle& h, const types::PeerUuid& origin, const types::EntityKey& key, uint64_t tx);
// Holds the rows that the changes of the sub-term `key` (in `file`'s
// registry) touch, and its ClusterCommited (log_committed_everywhere),
// until the check of its client's transaction `tx` let them go (below);
// the commit road holds them before it decides, and lets them go itself
// when it rolls back.
void hold_decided_rows(const SmHandle& h, const types::EntityKey& key, uint64_t tx, const WalFile& file);
void release_decided_rows(const SmHandle& h, const types::EntityKey& key);
// Every node committed the origin's own sub-term `key`: it is logged
// ClusterCommited in `file`, unless the check of its client's transaction
// (held since hold_decided_rows, or since the start for one the log held)
// is still to come; the check logs it then. A start-up loads the log from
// the first sub-term not ClusterCommited on: an origin that dies between
// the commit and the check thus finds the sub-term again and checks it,
// where a client that gave up after the decision would otherwise leave
// this database without the commit for good.
boost::asio::awaitable<Result<void>> log_committed_everywhere(const SmHandle& h, std::shared_ptr<WalFile> file,
                                                              const types::EntityKey& key);
// A peer asks this origin to check out `request`'s sub-term, one this
// process decided: true when its check is still to come (the check-out is
// posted once it is done).
bool checkout_after_check(const SmHandle& h, const types::CheckoutInput& request);
// Whether `term`.`subterm` is a committed sub-term of this origin whose
// client's transaction is not yet known committed in the own database: its
// rows there may still hold their old values.
bool local_check_pending(const SmHandle& h, uint64_t term, uint32_t subterm);
// `txid_status` of this node's transaction `tx` ("in progress",
// "committed", "aborted", or "-" when the database no longer knows it).
boost::asio::awaitable<Result<std::string>> local_transaction_state(const SmHandle& h, uint64_t tx);

// Rows held: a committed sub-term of this origin whose client's transaction
// is not yet known committed in the own database. A client that rolled back
// (its answer was lost: the origin was killed, or stalled past the client's
// time-out) leaves such rows at their old values until the outcome loop
// applies the committed changes here; a change of the origin's clients built
// on those old values would commit beside the committed one, and the nodes
// would differ for good. A row is a table and its primary key; the rows of
// a table without one are not held. The rows of the committed sub-terms
// that the log holds at the start are held from the first change on.
//
// Why `change` (of this origin's client) must not go on, or none: it
// touches a held row whose client's transaction is over without a commit
// (its changes are not yet applied here) or whose state the database does
// not tell. A held row whose transaction committed is let go.
boost::asio::awaitable<std::optional<std::string>> stale_row_refusal(const SmHandle& h, const types::PeerUuid& own,
                                                                     const types::DbInputEntity& change);
// The texts a row is held by: the table, then its primary key's values
// (before and after the change, when an update changes the key). None for a
// table without a primary key.
std::vector<std::string> row_names(const types::DbInputEntity& change);

// Applies the committed changes of the origin's own sub-term to its own
// database, as an apply from a peer would: for a client that rolled back
// what the cluster committed. The changes come from the registry, or from
// the log file once the registry has let the sub-term go.
boost::asio::awaitable<Result<void>> apply_locally(const SmHandle& h, const types::PeerUuid& own, uint64_t term,
                                                   uint32_t subterm);

// One round over the sub-terms this node holds unfinished (New: checked in
// here as the leader; WalSaved: stored by a save or a modify) for longer
// than `grace`: a check-in whose answer came too late, an origin that died
// or whose client gave up before its complete, a modify that came after its
// transaction's rollback. Each is put to its origin (this node answers for
// its own ones itself); one the origin rolled back is rolled back here too
// (do_handle_complete: the open transaction, the log, the pending entry),
// so it no longer holds back table-level changes of its table. An origin
// that has not decided, or does not answer, is asked again next round.
// Gives how many were rolled back.
boost::asio::awaitable<size_t> resolve_unfinished(const SmHandle& h, const types::PeerUuid& own,
                                                  std::chrono::steady_clock::duration grace,
                                                  const std::string& prefix);

// Finishes the prepared transaction `key` of this node's database as its
// origin decided; one the origin has not decided, or that it cannot be
// asked about, is left for a later round.
boost::asio::awaitable<void> resolve_prepared(const SmHandle& h, const types::PeerUuid& own,
                                              const types::EntityKey& key, const std::string& prefix);

// A party member's sub-term logged prepared (ClusterSaved) for longer than
// `grace` whose prepared transaction its database no longer holds: the
// process died between the COMMIT PREPARED (or ROLLBACK PREPARED) and the
// log write of its outcome. No prepared transaction is left for
// resolve_prepared to find, and a sub-term held prepared holds back every
// later change of its rows here (road/row_order.hpp), for good. The
// database tells how it ended: the sub-term's applied mark was prepared
// with its changes, so it is there when they committed and gone when they
// rolled back. The outcome is logged through do_handle_complete, as if the
// origin's complete had come (the database side answers a COMMIT PREPARED
// of a name it no longer holds by the mark too). Gives how many were
// settled.
boost::asio::awaitable<size_t> settle_finished_prepared(const SmHandle& h, const types::PeerUuid& own,
                                                        std::chrono::steady_clock::duration grace,
                                                        const std::string& prefix);

// How long a finished sub-term stays in the registry at least (the loop
// keeps it for the grace period when that is longer).
inline constexpr std::chrono::seconds kFinishedRetention{10};

// Lets every sub-term that is finished here (at or below its file's
// completed mark) and whose records are older than `retention` leave the
// registry of its file (release_finished, wal/wal.hpp). Gives how many went.
// The origin's own sub-terms whose ClusterCommited waits for their check
// stay, with every sub-term after them (release_finished's `keep_from`),
// unless `keep_unchecked` is false: a node alone runs no check.
size_t release_finished_data(const SmHandle& h, std::chrono::steady_clock::duration retention,
                             bool keep_unchecked = true);

// How many applied marks one round of the outcome loop deletes at most.
inline constexpr uint32_t kMarksPrunedPerRound = 5000;

// What prune_applied_marks keeps between its rounds, per term.
struct MarksPruned {
  // How far the marks are gone: a term whose marks did not move costs
  // nothing.
  std::map<uint64_t, uint32_t> below;
  // The least sub-term a start-up would load (wal_load_start, a walk over
  // every item of the file) and when it was taken: taken again after
  // kLoadStartReuse. A write that could lower it meanwhile (a record of a
  // sub-term below it) keeps its sub-term in the registry longer than that,
  // and the registry bounds the pruning too.
  std::map<uint64_t, std::pair<uint32_t, std::chrono::steady_clock::time_point>> load_start;
};
inline constexpr std::chrono::seconds kLoadStartReuse{2};

// Deletes the applied marks (records/applied_marks.hpp) that no apply needs
// any more: of every log file, those below both its completed mark and its
// cluster-wide completed mark, below the lowest sub-term its registry holds,
// and below the least sub-term a start-up would load from it as written
// (wal_load_start). No catch-up brings such a sub-term again, and neither
// this process's start-up check of the origin's own sub-terms nor that of
// a later start looks at it: a mark they need, gone, would let an apply run
// a second time. At most `budget` rows. Gives how many went; a database
// side that does not answer ends the round.
boost::asio::awaitable<size_t> prune_applied_marks(const SmHandle& h, MarksPruned& pruned, uint32_t budget);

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


boost::asio::awaitable<void> outcome_loop(SmHandle h);

}  // namespace qz::rmc
