#pragma once
// The records that cluster coordination keeps in the state machine's handle
// (SmHandle, records/handle.hpp): the open replicated transactions of this
// node, the leader's check-in records, and the party of a logged change.
//
// Lifecycle of a pending transaction (`pending_txs`), keyed by (origin
// node, origin's transaction id) because transaction ids of different
// PostgreSQL instances overlap:
//   1. registered by the first change of the transaction that this node
//      stores with its check-in key (save_change_to_wal, at the origin and
//      at every party member); later changes move its newest key on and
//      may make its commit rule stricter;
//   2. removed by the node when it completes the transaction: the origin
//      at its two-phase complete, a party member when its commit or
//      rollback is done.
//
// Check-in records (`checkin_records`) live at the leader, one per
// (origin, transaction id): the sub-term given to the transaction and the
// last version handed out. A record goes when its transaction has ended, or
// when its term is older than the node's and it has not been used for a
// while (prune_checkin_records); a transaction still in progress whose
// record went is checked in again from the newest key its origin sends.
//
// Lock order: see records/handle.hpp (pending_txs and checkin_records after
// terms, a CheckinRecord after checkin_records; a PartyPeers record after
// peers and before any peer record).

#include <algorithm>
#include <chrono>
#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "gen/messages.hpp"
#include "records/locked.hpp"
#include "records/node.hpp"

namespace qz::rmc {

// (origin node, the origin's transaction id).
struct PendingTxKey {
  types::PeerUuid origin;
  uint64_t tx = 0;

  friend bool operator==(const PendingTxKey&, const PendingTxKey&) = default;
  friend auto operator<=>(const PendingTxKey&, const PendingTxKey&) = default;
};

// One open replicated transaction of this node.
struct PendingTx {
  types::EntityKey key{};                   // check-in key of the change that registered it
  types::EntityKey last{};                  // the newest key of its changes stored here
  std::map<types::PeerUuid, bool> party{};  // party members and their flags; empty at a member
  std::chrono::steady_clock::time_point started{};
  types::ClusterCommit commit{};  // the table's rule, or the node's default rule
  // At the origin: how many members the first check-in named (its party
  // and parents). Fixed before any member is dropped: the count the rule
  // `All` needs (road/origin.hpp, needed_members).
  uint64_t named = 0;
  uint32_t timeout_sec = 0;       // the transaction's time budget
  // At the origin: why a Save of the transaction failed. Such a
  // transaction never commits: its members may hold the failed change, and
  // a client that went on after the error would commit a transaction the
  // origin does not hold as the members do.
  std::optional<std::string> failed{};
  // At the origin: the encoded size of the changes stored so far.
  uint64_t bytes = 0;
};
using PendingTxs = std::map<PendingTxKey, PendingTx>;

// The leader's record of one checked-in transaction.
struct CheckinRecord {
  std::optional<uint64_t> term;  // the key's term: the term of its first check-in, or `used`'s
  uint32_t subterm = 1;          // the transaction's sub-term
  uint32_t version = 1;          // the last version handed out
  std::chrono::steady_clock::time_point touched{};  // its last check-in
};
using SharedCheckinRecord = Shared<CheckinRecord>;
// origin -> origin's transaction id -> record.
using CheckinRecords = std::map<types::PeerUuid, std::map<uint64_t, SharedCheckinRecord>>;

// The rows of the check-ins running at this leader, each from before its
// scan until its record is written (road/checkin.cpp): (table, key), key
// "*" for a whole table.
struct CheckinRows {
  std::mutex mu;
  std::multiset<std::pair<std::string, std::string>> rows;
};

// How far each term reached, as the order rule (road/row_order.hpp) learns
// it: it judges an earlier term up to there, not only up to the highest
// sub-term this node holds, since a node paused at a term's end holds
// nothing of the term's last changes. `last`: for every term a peer
// reported in a ping round, the highest sub-term any peer holds of it (the
// peers stop naming a term once they hold it whole); `ended`: a term whose
// sub-terms above this number no peer that answered the rule held.
struct TermEnds {
  std::mutex mu;
  std::map<uint64_t, uint32_t> last;
  std::map<uint64_t, uint32_t> ended;

  // Takes the peers' versions in (the highest number of each term wins).
  void note(const std::map<uint64_t, types::DataVersionCompact>& peers) {
    std::lock_guard lock(mu);
    for (const auto& [term, v] : peers) {
      uint32_t top = v.last;
      if (v.least) top = std::max(top, v.least->max);
      uint32_t& held = last[term];
      held = std::max(held, top);
    }
  }
};

// The peers that a check-in named for a change: `parent` (must succeed) and
// `party`, each in the order of the check-in reply; ids this node has no
// peer record for are left out. Kept with the change in the log store's
// sub-term registry: SubtermEntry::origin holds a SharedPartyPeers or
// nothing (party_peers_of reads it back).
struct PartyPeers {
  std::vector<SharedPeer> parent{};
  std::vector<SharedPeer> party{};
};
using SharedPartyPeers = Shared<PartyPeers>;

// The PartyPeers kept in a registry entry's `origin`, or null.
inline SharedPartyPeers party_peers_of(const std::shared_ptr<void>& kept) {
  return std::static_pointer_cast<Locked<PartyPeers>>(kept);
}

// The catch-up watch of one node, kept by its ping loop
// (peers/ping.hpp) and worked by the catch-up (road/catch_up.hpp).
struct CatchUpWatch {
  using Key = std::pair<uint64_t, uint32_t>;  // term, sub-term
  struct Tries {
    uint32_t count = 0;
    Clock::time_point next{};
  };
  Clock::time_point next_check{};
  std::set<Key> suspected;     // lacking at the last check
  std::map<Key, Tries> tried;  // fetched before and still lacking
  // By term older than the running one: the highest sub-term held when the
  // sub-terms above it were last asked for and a peer answered.
  std::map<uint64_t, uint32_t> asked_above;
  // The probes above an older term's highest held sub-term that a peer
  // answered (term -> the highest held when asked), written by the
  // catch-up task the watch spawned and taken into `asked_above` at the
  // next check. A probe no peer answered is due again after its back-off.
  struct Answered {
    std::mutex mu;
    std::map<uint64_t, uint32_t> above;
  };
  std::shared_ptr<Answered> answered = std::make_shared<Answered>();
};

}  // namespace qz::rmc
