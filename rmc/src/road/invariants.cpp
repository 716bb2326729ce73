/*
 * Compares keys and sub-terms already held in memory, and reports a breach through
 * invariant_broken before returning false. RowKeyTop works in two phases: note is fed the logged
 * changes and keeps the highest matching key, then key_rises compares the new key with it, so
 * changes must be noted before the question is asked. The other two checks keep no state between
 * calls.
 */
#include "road/invariants.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "records/invariant.hpp"

namespace qz::rmc {

// When no keyed row remains, note ignores every change and key_rises accepts any key.
RowKeyTop::RowKeyTop(RowSet rows, types::PeerUuid origin, uint64_t tx) : origin_(origin), tx_(tx) {
  // A keyless table (key "*") has no row to follow by key.
  for (auto& r : rows)
    if (r.key != "*") rows_.insert(r);
}

void RowKeyTop::note(uint64_t term, uint32_t subterm, const types::DbInputEntity* stored, bool rolled_back) {
  if (rolled_back || !stored || rows_.empty()) return;
  // A stored change without an origin still counts, even if its tx number matches.
  if (stored->tx == tx_ && stored->origin && *stored->origin == origin_) return;
  const SubtermKey key{term, subterm};
  // Term decides before sub-term: with 4.1 held, 3.9 is skipped before its rows are extracted.
  if (top_ && *top_ >= key) return;
  const RowSet rows = change_rows(*stored);
  if (!std::any_of(rows.begin(), rows.end(), [&](const RowName& r) { return rows_.contains(r); })) return;
  top_ = key;
  top_tx_ = stored->tx;
}

bool RowKeyTop::key_rises(spdlog::logger* log, const types::EntityKey& key) const {
  if (!top_ || SubtermKey{key.term, key.subterm} > *top_) return true;
  // A set top_ proves that note matched a row, so rows_ has a first element here.
  const std::string row = rows_.begin()->table + " " + rows_.begin()->key;
  invariant_broken(log, "KEY-1", fmt::format("{}.{} {}", key.term, key.subterm, row),
                   fmt::format("the check-in of tx {} ({}) got key {}.{} for row {}, which changed with the higher "
                               "or equal key {}.{} of tx {} before",
                               tx_, origin_.short_text(), key.term, key.subterm, row, top_->first, top_->second,
                               top_tx_));
  return false;
}

bool leads_won_term(spdlog::logger* log, const NodeState& now, uint64_t term) {
  // Leading term 5 does not allow a key of term 4 or 6.
  if (now.state.state.tag == PeerState::Leader && now.term == term && now.leader.tag() == PeerId::Tag::Own)
    return true;
  invariant_broken(log, "EL-1", fmt::format("term {}", term),
                   fmt::format("a key of term {} asked of a node in state {} of term {} whose leader cell is {}",
                               term, now.state.state.fmt(), now.term,
                               now.leader.tag() == PeerId::Tag::Own      ? "its own"
                               : now.leader.tag() == PeerId::Tag::Shared ? "another node's"
                                                                         : "unset"));
  return false;
}

bool applies_once(spdlog::logger* log, uint64_t term, const std::vector<types::WalData>& items) {
  for (size_t i = 1; i < items.size(); ++i) {
    // Gaps pass but repeats do not: 4, 7 holds, while 4, 7, 7 fails at the third item.
    if (items[i].subterm > items[i - 1].subterm) continue;
    invariant_broken(log, "APPLY-1", fmt::format("{}.{}", term, items[i].subterm),
                     fmt::format("one apply of term {} would take sub-term {} to the database after sub-term {}",
                                 term, items[i].subterm, items[i - 1].subterm));
    return false;
  }
  return true;
}

}  // namespace qz::rmc
