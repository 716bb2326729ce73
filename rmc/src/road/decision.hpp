#pragma once
// The origin's decision records, in memory and in the log: its claims on a
// decision not yet logged, what its log says of its own sub-terms, and the
// check of its own database after a commit (the queued checks, the held
// rows, the ClusterCommited that waits for the check). The commit road
// (road/origin.hpp), the fan-out, the order rule and the member read and
// write them; the answers and rounds built on them are
// road/origin_outcome.hpp. Includes no road file above road_state.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "gen/messages.hpp"
#include "records/handle.hpp"
#include "road/road_state.hpp"
#include "wal/wal.hpp"

namespace qz::rmc {


enum class Decision { Undecided, Commit, Rollback };

// What the origin's logged state of its own sub-term says.
Decision decision_of_state(uint8_t state);
// The origin's answer for that state: Commit or Rollback once decided.
std::optional<types::DbTxState> decided_answer(uint8_t state);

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

// One value from the own database; an error when the database side is not
// running or the query failed.
boost::asio::awaitable<Result<std::string>> db_value(const SmHandle& h, std::string sql);

// What the log holds of one sub-term: its lowest state and whether `own`
// is its origin (the registry only; none when it holds no entry).
struct OwnLook {
  uint8_t lowest = 0;
  bool mine = false;
  bool written_here = false;  // written by this process (not loaded at its start)
  uint64_t tx = 0;
  std::optional<types::PeerUuid> origin;
  std::vector<types::DbInputEntity> changes;  // in version order
  uint32_t first_version = 0;
  uint32_t last_version = 0;
};
std::optional<OwnLook> look_at(const WalFile& file, uint32_t subterm, const types::PeerUuid& own);

// The least sub-term of `term` whose check is still to come; the largest
// number when none. The registry keeps it and every sub-term above it
// (release_finished): once the check is done its ClusterCommited must be
// able to move the file's cluster-wide mark over them.
uint32_t first_unchecked(const SmHandle& h, uint64_t term);

// The rows of the committed sub-terms the log held at the start are held
// once per start, before the first change of this origin's clients is
// looked at (the undecided ones an earlier process left are noted too).
void hold_start_rows(const SmHandle& h, const types::PeerUuid& own);

// This origin's sub-terms that the log holds with the decision `wanted`,
// with what the registry holds of them; `seen` (may be null) counts every
// registered sub-term looked at.
struct DecidedBefore {
  uint64_t term = 0;
  uint32_t subterm = 0;
  std::shared_ptr<WalFile> file;
  OwnLook look;
};
std::vector<DecidedBefore> decided_before_start(const SmHandle& h, const types::PeerUuid& own, size_t* seen,
                                                Decision wanted = Decision::Commit);

// The check of the sub-term is done (its client's transaction committed,
// or the committed changes are applied here): its rows are let go, and
// what waited for the check follows.
boost::asio::awaitable<void> local_check_done(const SmHandle& h, uint64_t term, uint32_t subterm);

}  // namespace qz::rmc
