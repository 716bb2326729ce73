#pragma once
// The store step every node shares: a change that carries its check-in key
// is written to the term's log file (save_change_to_wal), at its origin once
// the leader's check-in answered (road/origin.hpp) and at each party member
// with its modify (road/member.hpp). Beside it, what every side reads of the
// log: a term's open file (find_wal_file) and what the log says of a
// sub-term (look_up_subterm, held_already); and the lacking records, the
// committed changes this node does not hold yet (noted by the apply,
// road/apply.hpp), which the origin's row guard (lacking_change_of_row),
// the catch-up watch and the leader's check-in scan read.
//
// No lock of the handle is held while the database side or a peer is
// awaited.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "gen/messages.hpp"
#include "records/handle.hpp"
#include "road/road_state.hpp"
#include "wal/wal.hpp"

namespace qz::rmc {

// The open log file of `key.term`. Error: "WAL-file not found or not
// loaded, key: {key} {caller}".
Result<std::shared_ptr<WalFile>> find_wal_file(const SmHandle& h, const types::EntityKey& key, std::string_view caller);

// Step 1 of save_change_to_wal alone: the time budget t of a change.
boost::asio::awaitable<uint32_t> change_budget(const SmHandle& h, const types::ClusterInput& input,
                                               uint32_t base_timeout);

// Stores a change that carries its check-in key (`input.checkin.key`) and
// `input.entity`:
//   1. time budget t: `base_timeout`, plus the table's timeout_sec when it
//      aggregates, else the larger of the two; 0 becomes
//      def_sql_timeout_sec, and 1 when that is 0 too;
//   2. registers (orig, entity.tx) in pending_txs; a later change moves
//      the entry's newest key on and keeps the stricter rule (the one that
//      needs more PREPARE answers); one that arrives together with the
//      first also adds its budget and party pairs;
//   3. builds PartyPeers when the table sets its own commit rule;
//   4. writes the change to the term's log file in state WalSaved
//      (get_or_create); a full file asks for a new term;
//   5. advances the term marks and asks the term task to rebuild the
//      term's data version.
// Gives t. Errors: "invalid request - no key" without checkin key or
// entity, and the texts of get_or_create and the log write.
boost::asio::awaitable<Result<uint32_t>> save_change_to_wal(SmHandle h, const types::ClusterInput& input,
                                                            std::map<types::PeerUuid, bool> party,
                                                            uint32_t base_timeout, uint8_t is_origin);

// Sends a command to the database side; false when it is not running.
boost::asio::awaitable<bool> send_db(const SmHandle& h, DbCmd cmd);

// ------------------------------------------------ what the log says

// What the node's log says of one sub-term: the states of its lowest and
// highest versions and whether this node wrote it as the change's origin.
// From the sub-term registry, else from the page index (which keeps no
// origin mark).
struct SubtermLook {
  uint8_t lowest = 0;
  uint8_t highest = 0;
  bool origin = false;
};
// The looks of several sub-terms at once: the registry first, then one pass
// over the page index for those it does not hold. A sub-term the log does
// not hold has no look.
std::map<uint32_t, SubtermLook> look_up_subterms(const WalFile& file, const std::set<uint32_t>& subterms);
std::optional<SubtermLook> look_up_subterm(const WalFile& file, uint32_t subterm);
// Rollback or Collision.
bool is_rolled_back(uint8_t state);
// Whether an arriving item is held here already, by the file's completed
// mark and the sub-term's look (the rules are at the definition).
bool held_already(const types::WalData& item, uint32_t mark, const std::optional<SubtermLook>& look);

// ------------------------------------------------ lacking records

// A committed change whose apply failed or was held back here (an earlier
// change of its rows is not here yet) is remembered as lacking, with the
// rows it changes (RoadState::lacking), by its (term, sub-term).
using LackingKey = std::pair<uint64_t, uint32_t>;

// The updated and deleted rows of `changes`, as a lacking record keeps them.
std::vector<RowFrom> rows_changed(const std::vector<types::DbInputEntity>& changes);
// Whether this node holds the committed record now (as an arriving
// committed item would find it).
bool held_here(const SmHandle& h, const LackingKey& key);
void note_lacking(const SmHandle& h, const LackingKey& key, std::vector<RowFrom> rows);
void forget_lacking(const SmHandle& h, const LackingKey& key);

// The records whose apply failed here and that this node does not hold
// yet (the ones a later change of their rows waits for): committed
// elsewhere, lacking here. Those found held meanwhile are forgotten.
std::set<std::pair<uint64_t, uint32_t>> noted_lacking(const SmHandle& h);
bool is_noted_lacking(const SmHandle& h, uint64_t term, uint32_t subterm);

// The record this node lacks (see noted_lacking) that changes the row
// `change` changes, if any. A change of this node's clients to that row was
// made from values the cluster has moved past: the origin refuses it, as a
// member refuses such a modify (it would match there only because that node
// is behind on the row too).
std::optional<std::pair<uint64_t, uint32_t>> lacking_change_of_row(const SmHandle& h,
                                                                   const types::DbInputEntity& change);

}  // namespace qz::rmc
