#pragma once
// The apply: committed data of a peer's changes taken to this node's
// database, from the change's origin (fan-out, road/fanout.hpp) or from
// the node's own catch-up (road/catch_up.hpp).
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
#include <optional>

#include "gen/messages.hpp"
#include "records/handle.hpp"
#include "rpc/status.hpp"
#include "records/services.hpp"

namespace qz::rmc {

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

// Sets the members of the core's services that this part provides: `apply`
// (do_handle_apply, used by the catch-up), `noted_lacking` (the catch-up
// watch's) and `is_noted_lacking` (the check-in scan's).
void add_apply_services(SmServices& services);

}  // namespace qz::rmc
