#pragma once
// The receiving side of the road of a change: what a node does with a
// change's steps that come from its origin. The party member's modify and
// complete, a peer's apply of committed data, the check-out of a finished
// sub-term, and the
// transaction status a peer may ask for. Also the store step that every
// node holding a change with its check-in key runs (save_change_to_wal) and
// the look-up of a term's open log file (find_wal_file).
//
// States a member records for a sub-term (SubtermState):
//   modify            WalSaved, and the change runs in an open local
//                     transaction (DbCmd::Modify), both at once; when the
//                     log cannot store it the transaction is rolled back;
//   complete Prepare  ClusterSaved once PREPARE TRANSACTION succeeded;
//   complete Commit   PartyCommited once COMMIT PREPARED succeeded;
//   complete Rollback Rollback once ROLLBACK PREPARED succeeded;
//   failed prepare    Rollback (the database side rolled it back).
// A member removes its `pending_txs` entry when its commit or rollback is
// done (or its prepare failed), so no open transaction stays registered.
//
// A peer's apply: the items it already holds (sub-term at or below the
// file's completed mark, or indexed in state PartyCommited or later) are
// left out; the rest go to the database side in one DbCmd::Apply. What
// the database side reports for a record is logged only after the record
// is committed there (the next record's report or the final answer shows
// it): the row changes themselves in state ClusterCommited, so that the
// node can serve them to a node catching up later.
//
// No lock of the handle is held while the database side or a peer is
// awaited.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "gen/messages.hpp"
#include "records/handle.hpp"
#include "records/services.hpp"
#include "rpc/status.hpp"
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
//   5. advances the term marks and asks the election task to rebuild the
//      term's data version.
// Gives t. Errors: "invalid request - no key" without checkin key or
// entity, and the texts of get_or_create and the log write.
boost::asio::awaitable<Result<uint32_t>> save_change_to_wal(SmHandle h, const types::ClusterInput& input,
                                                            std::map<types::PeerUuid, bool> party,
                                                            uint32_t base_timeout, uint8_t is_origin);

// The caller's deadline of a peer call (types::rpc::Request::deadline).
using CallDeadline = std::optional<std::chrono::system_clock::time_point>;

// The body of "/rg.Grpc/modify". Statuses: 3 "invalid request - no api
// version", "no peer in request", "no origin peer in request", "no data in
// request", "invalid request - no key"; 10 the store's text, "channel
// closed", "no db", or the database side's text. Success: result = the low
// 32 bits of the database side's number.
// `deadline`, the origin's call's: a change whose deadline has passed before
// its database step is not run ("Change {key} came after its call's
// deadline: ..."), and one whose step ends past it is rolled back again
// ("Change {key} ran past its call's deadline: ...", both status 10)
// (MEMBER-3); the open transaction's idle time counts from it (MEMBER-2).
boost::asio::awaitable<types::rpc::Outcome<types::ClusterReply>> do_handle_modify(SmHandle h,
                                                                                  types::ClusterInput input,
                                                                                  CallDeadline deadline = {});

// The body of "/rg.Grpc/complete". Statuses: 3 "invalid commit request",
// "no peer in request", "no key in request, do checkin first", "no origin
// peer in request"; 2 "An invalid 'commit' field value: {}"; 10 the text of
// find_wal_file, "channel closed", "no db"; 13 the database side's text.
boost::asio::awaitable<types::rpc::Outcome<types::CommonReply>> do_handle_complete(SmHandle h,
                                                                                   types::ClusterComplete request);

// The body of "/rg.Grpc/apply" (and of the catch-up's local apply).
// Statuses: 3 "invalid WalDataResponse", "no peer in request", "no data in
// request", "invalid term"; 13 "Failed to create WAL-file: {}", "channel
// closed", "no db", or the database side's text (a record whose update or
// delete finds no row fails: the node lacks an earlier change and the
// record stays missing here); 14 "Sub-terms of term {} are being applied
// by another request" after 30 s of waiting. Applies of the same sub-term
// run one after the other: the later one finds it held. Success: result =
// the database side's number, or 0 when nothing was left to send (every
// item already held, or only rolled-back items).
boost::asio::awaitable<types::rpc::Outcome<types::CommonReply>> do_handle_apply(SmHandle h,
                                                                                types::WalDataResponse request);

// The body of "/rg.Grpc/checkout": result 1 when the sub-term is finished
// here (PartyCommited or later), else 0. At the change's origin a sub-term
// not yet ClusterCommited or Rollback queues one broadcast of the check-out
// (ElectionSignal::Checkout without target). Elsewhere an unfinished
// sub-term that the file holds becomes ClusterCommited. Status 10 with the
// text of find_wal_file when the term has no open file.
boost::asio::awaitable<types::rpc::Outcome<types::CommonReply>> do_handle_checkout(SmHandle h,
                                                                                   types::CheckoutInput request);

// The body of "/rg.Grpc/db": the database's txid_status of `tx` compared
// with the state this node's log records for `key` (check_db_state).
// Statuses: 13 "no db" or the database's error text.
boost::asio::awaitable<types::rpc::Outcome<types::PingDbEventResponse>> do_handle_db(SmHandle h,
                                                                                     types::PingDbEventRequest request);

// The records whose apply failed here and that this node does not hold
// yet (the ones a later change of their rows waits for): committed
// elsewhere, lacking here. Those found held meanwhile are forgotten.
std::set<std::pair<uint64_t, uint32_t>> noted_lacking(const SmHandle& h);

// The record this node lacks (see noted_lacking) that changes the row
// `change` changes, if any. A change of this node's clients to that row was
// made from values the cluster has moved past: the origin refuses it, as a
// member refuses such a modify (it would match there only because that node
// is behind on the row too).
std::optional<std::pair<uint64_t, uint32_t>> lacking_change_of_row(const SmHandle& h,
                                                                   const types::DbInputEntity& change);

// Sets the members of the core's services that this part provides: `apply`
// (do_handle_apply, used by the catch-up), `noted_lacking` (the catch-up
// watch's) and `is_noted_lacking` (the check-in scan's).
void set_member_services(SmServices& services);

}  // namespace qz::rmc
