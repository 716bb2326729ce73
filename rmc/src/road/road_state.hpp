#pragma once
// RoadState: what the road of a change keeps about one node between calls,
// in memory only (none of it is logged; what a restart needs of it the log
// and the start's catch-up give again). One per node, made with its handle
// (SmHandle::road) and shared by every copy of the handle; it goes with the
// node's last handle.
//
// Each member has a std mutex of its own, named beside it. They are leaves
// among the handle's locks (records/handle.hpp, rank 6b): one at a time,
// held for a look-up or an update only and never across a suspension; a
// task may hold any lock that ranks above them when it takes one, and the
// log store's own std locks (rank 7) may be taken under one (the claims'
// prune, the start's held rows and the unconfirmed rollbacks look up log
// files under their lock).

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "gen/messages.hpp"
#include "records/cluster_records.hpp"
#include "records/handle.hpp"
#include "road/rows.hpp"

namespace qz::rmc {

class WalFile;

// A committed sub-term of this origin whose own database is still to be
// checked, and its client's transaction.
struct LocalCheck {
  uint64_t term = 0;
  uint32_t subterm = 0;
  uint64_t tx = 0;
};

// One transaction held for its cool-down.
struct HeldChanges {
  uint64_t term = 0;
  uint32_t subterm = 0;
  uint32_t timeout_sec = 0;      // the transaction's budget: the check-out's time-out
  std::shared_ptr<WalFile> file;  // the term's log file, trimmed after the check-out
  std::string changes;            // the row changes, encode_changes
};

// One update or delete of a lacking record: the row (its table and key
// values; all old values for a table without a key), its old values and
// its new ones (none for a delete).
struct RowFrom {
  std::string row;
  std::string from;
  std::string to;
  bool operator==(const RowFrom&) const = default;
};

struct RoadState {
  using SteadyClock = std::chrono::steady_clock;
  using Key = std::pair<uint64_t, uint32_t>;  // term, sub-term

  // ------------------------------------------------ the origin's decisions
  // (road/decision.cpp)

  // Claims: the decision this origin took for one of its own sub-terms
  // before its log holds it (claim_outcome), by origin (this node's id, as
  // its callers name it), term and sub-term. A claim is let go once its
  // decision is logged (release_claim), or by the outcome loop's prune once
  // the log holds it; one whose decision never reached the log stays: it is
  // the decision.
  struct Claim {
    bool commit = false;
    SteadyClock::time_point at;
  };
  using ClaimKey = std::tuple<types::PeerUuid, uint64_t, uint32_t>;  // origin, term, sub-term
  std::mutex claims_mu;
  std::map<ClaimKey, Claim> claims;  // under claims_mu

  // Decided checks: this origin's sub-terms the commit road committed, with
  // their client's transaction, queued for the check of the node's own
  // database (note_decided), by origin. The outcome loop takes them all out
  // each round (check_own_commits) and keeps those still open itself.
  std::mutex decided_mu;
  std::map<types::PeerUuid, std::vector<LocalCheck>> decided;  // under decided_mu

  // What waits for the check of one committed sub-term of this origin.
  struct Unchecked {
    // Every node committed it: ClusterCommited is logged in `file` once the
    // check is done.
    bool everywhere = false;
    std::shared_ptr<WalFile> file;
    // A peer asked for its check-out meanwhile (do_handle_checkout): posted
    // once the check is done.
    std::optional<types::CheckoutInput> checkout;
  };
  // Held rows (stale_row_refusal, road/decision.hpp): each row with the
  // newest committed sub-term of this origin that holds it, and each
  // sub-term's rows. A sub-term's rows are let go when the check of its
  // client's transaction is done, or when the commit road rolls it back.
  struct HeldRows {
    std::map<std::string, LocalCheck> by_row;
    std::map<Key, std::vector<std::string>> of_subterm;
    // The committed sub-terms whose check is still to come (every one, rows
    // or none): they are not logged ClusterCommited before it. A start-up
    // loads the log from the first sub-term not ClusterCommited on, so a
    // process that dies before the check finds such a sub-term again and
    // checks it then. Emptied one by one as the checks are done.
    std::map<Key, Unchecked> unchecked;
    // This origin's sub-terms that an earlier process of the node logged
    // and left undecided, by their client's transaction id (found once per
    // start, with the rows above). Their pending entries went with that
    // process, so no commit road can ever take them: each is rolled back,
    // and every later call of its transaction refused (road/origin:
    // refuse_left_undecided). Kept until that transaction's complete comes;
    // a start finds at most as many as its clients had transactions open.
    std::map<uint64_t, types::EntityKey> left_undecided;
  };
  std::mutex rows_mu;
  HeldRows rows;  // under rows_mu

  // ------------------------------------------------ the cool-down hold
  // (road/cooldown.cpp)

  struct Due {
    SteadyClock::time_point at;
    Key key;
  };
  // The changes held for their cool-down. A change leaves when its sweep
  // finds its time over and starts its check-out; the sweep ends when none
  // is left.
  struct Hold {
    std::map<Key, HeldChanges> held;
    std::deque<Due> order;  // in the order held
    size_t bytes = 0;
    bool sweeping = false;  // a sweep runs and will see every change held
  };
  std::mutex hold_mu;
  Hold hold;  // under hold_mu

  // ------------------------------------------------ unconfirmed rollbacks
  // (road/unconfirmed.cpp)

  // Unconfirmed rollbacks: the sub-terms this node holds only rolled back
  // and whose origin has not confirmed the rollback, and whether the log
  // has been read for them since the start. A key leaves when its origin
  // confirms (or announced) the rollback, when the catch-up settles it, or
  // when its term's log file is gone. Bounded: past the limit the oldest
  // are let go.
  struct Unconfirmed {
    bool seeded = false;
    std::set<Key> keys;
    std::map<Key, types::PeerUuid> origin_of;  // of keys noted with the origin their rollback came from
    std::map<Key, types::PeerUuid> announced;  // announced rollbacks not noted here (yet), by their sender
    std::map<Key, RowSet> rows_of;             // of keys, the rows their logged changes change, once read
  };
  std::mutex unconfirmed_mu;
  Unconfirmed unconfirmed;  // under unconfirmed_mu

  // ------------------------------------------------ the store step, the
  // member's side and the apply (road/store.cpp, road/member.cpp,
  // road/apply.cpp)

  // Lacking records: committed changes whose apply failed or was held back
  // here (an earlier change of their rows is not here yet), with the rows
  // they change, by key. A record leaves once the node holds it (found at a
  // look-up); bounded: the highest keys go past the limit.
  std::mutex lacking_mu;
  std::map<Key, std::vector<RowFrom>> lacking;  // under lacking_mu

  // The Rollbacks of party members' transactions under way, from before
  // their database step until their log holds them (one entry per
  // Rollback; each leaves when its Rollback's step ends).
  std::mutex rolling_back_mu;
  std::multiset<PendingTxKey> rolling_back;  // under rolling_back_mu

  // Applying claims: the sub-terms an apply is taking to the database right
  // now, by log file. Each apply lets go of its own when it ends.
  std::mutex applying_mu;
  std::set<std::pair<const WalFile*, uint32_t>> applying;  // under applying_mu
};

}  // namespace qz::rmc
