#pragma once
// The road's invariants checked on every change, each with what the road
// holds in memory at that point (records/invariant.hpp: what a broken one
// does). Each function answers whether the invariant holds; when it does
// not it has reported it (invariant_broken), and the caller refuses the
// step: it returns the error it returns for that step's other refusals.
//
//   KEY-1    keys rise along a row (docs/design/convergence.md): the key a
//            check-in hands out for a change lies above the key of every
//            other transaction's change of the same row that the
//            check-in's scan met in the leader's log (RowKeyTop);
//   EL-1     at most one leader per term (docs/design/elections.md): a node
//            hands out a key of term T only while it leads T as the winner
//            of T, its leader cell naming itself;
//   APPLY-1  a node applies a sub-term at most once
//            (docs/design/coordination-member.md): the records one apply
//            takes to the database rise strictly by sub-term, so none goes
//            twice.

#include <cstdint>
#include <optional>
#include <vector>

#include "gen/messages.hpp"
#include "records/node.hpp"
#include "road/rows.hpp"

namespace spdlog {
class logger;
}

namespace qz::rmc {

// The highest key of the changes of a row met by a check-in's scan, with
// the transaction that made it.
class RowKeyTop {
 public:
  // `rows`: the keyed rows of the incoming change; `origin`, `tx`: its
  // transaction, whose own changes are not counted.
  RowKeyTop(RowSet rows, types::PeerUuid origin, uint64_t tx);
  // Notes a change met in the log of `term` under `subterm`; a rolled-back
  // one (a change that never lands) is not counted.
  void note(uint64_t term, uint32_t subterm, const types::DbInputEntity* stored, bool rolled_back);
  // KEY-1: `key` lies above every change noted.
  bool key_rises(spdlog::logger* log, const types::EntityKey& key) const;

 private:
  RowSet rows_;
  types::PeerUuid origin_;
  uint64_t tx_ = 0;
  std::optional<SubtermKey> top_;
  uint64_t top_tx_ = 0;
};

// EL-1: this node may hand out a key of `term`: it leads `term` and its
// leader cell names itself.
bool leads_won_term(spdlog::logger* log, const NodeState& now, uint64_t term);

// APPLY-1: the committed records `items` of one apply of `term` rise
// strictly by sub-term.
bool applies_once(spdlog::logger* log, uint64_t term, const std::vector<types::WalData>& items);

}  // namespace qz::rmc
