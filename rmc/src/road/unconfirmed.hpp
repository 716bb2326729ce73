#pragma once
// Unconfirmed rollbacks (HELD-1, docs/design/convergence.md): what this node
// keeps of the sub-terms it logged rolled back without learning their
// origin's decision. The catch-up watch (road/catch_up.hpp) asks the peers
// about them; the order rule, the check-in, the data version and the
// origin's row guard read them. The set lives in RoadState::unconfirmed
// (road/road_state.hpp).

#include <cstdint>
#include <optional>
#include <set>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "gen/messages.hpp"
#include "records/handle.hpp"

namespace qz::rmc {

// Sub-terms of another origin that this node rolled back without learning
// their outcome. A member dropped from a party (its modify failed or came
// too late) gets the same Rollback as every member of a transaction that
// rolls back, and logs the sub-term rolled back. That counts as finished
// here: the completed marks pass it and the data version lists it, so the
// planning above never names it again. Its origin may still have committed
// it with the rest of the party; when the committed data then fails to
// apply here (an earlier change of its rows is missing, or the node is
// stopped when it comes), nothing else would bring it in, and every later
// change of its rows fails here for good.
//
// Such a sub-term therefore stays unconfirmed until the peers have been
// asked by the watch (after it was seen at two checks, with the watch's
// back-off): a peer that holds it committed sends the data, which the apply
// takes over the rollback record; once the apply holds it, or once every
// peer has answered without committed data (the origin rolled it back, or
// nobody holds it), it is settled. An answer still open somewhere, or a
// peer that cannot be reached, leaves it for the next round. The log keeps
// no mark of which rollbacks are settled, so at a node's start every
// sub-term its log holds only rolled back (and not as the known origin) is
// taken as unconfirmed once. The completed marks and the stored states are
// left as they are: other code relies on them.
// `origin`: the node the member's rollback came from (the origin of the
// sub-term), which this node may not know otherwise when it never ran the
// change; its announcement confirms the rollback (note_rollback_announced).
void note_unconfirmed_rollback(const SmHandle& h, uint64_t term, uint32_t subterm,
                               std::optional<types::PeerUuid> origin = std::nullopt);

// At the start, once the loaded files are in the handle: every sub-term
// the log holds only rolled back (and not as the known origin) is noted
// unconfirmed, before the node judges its first change by them.
void note_rollbacks_in_log(const SmHandle& h);

// Settles one such sub-term: its origin announced the rollback (an apply
// of the sub-term rolled back, sent by the origin itself).
void confirm_rollback(const SmHandle& h, uint64_t term, uint32_t subterm);

// An announcement of the sub-term's rollback sent by `sender`: it confirms
// the rollback when `sender` is the origin noted with it. The origin rolls
// back at its members and announces to every peer side by side, so the
// announcement may come first: it is kept (bounded) and confirms the
// member's rollback as it is noted.
void note_rollback_announced(const SmHandle& h, uint64_t term, uint32_t subterm, const types::PeerUuid& sender);

// The node's unconfirmed sub-terms (term, sub-term), as noted so far.
std::set<std::pair<uint64_t, uint32_t>> unconfirmed_rollbacks(const SmHandle& h);

// HELD-1, "held means its outcome is held" (docs/design/convergence.md):
// the unconfirmed sub-term whose logged changes change a row that `change`
// changes, if any. This node's database holds such a row as it was before
// the change, while the party that dropped this node may have committed
// it: a change of this node's clients to the row was made from values the
// cluster may have moved past, and the origin refuses it. The rows are
// read from the registry, else from the log, once per sub-term. A rollback
// logged without the change (its modify never ran here) names no row; the
// leader's check-in judges that one (the data version names it unseen).
boost::asio::awaitable<std::optional<std::pair<uint64_t, uint32_t>>> unconfirmed_rollback_of_rows(
    const SmHandle& h, const types::DbInputEntity& change);

// The unconfirmed sub-terms of the terms the node holds a log file of (a
// term whose file is gone is let go); at first use they are read from the
// log when the start did not (note_rollbacks_in_log).
std::set<std::pair<uint64_t, uint32_t>> current_unconfirmed(const SmHandle& h);
// Settles `subterms` of `term`: the catch-up's answers decided them.
void settle_unconfirmed(const SmHandle& h, uint64_t term, const std::set<uint32_t>& subterms);

}  // namespace qz::rmc
