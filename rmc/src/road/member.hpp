#pragma once
// The party member's side of the road of a change: what a node does with
// the steps of a change that come from its origin while the transaction is
// open: the modify, the complete (prepare, commit, rollback), and the
// check-out of a finished sub-term. The change is stored with the store
// step every node shares (road/store.hpp); committed data that comes after
// the fact is the apply's (road/apply.hpp).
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
// No lock of the handle is held while the database side or a peer is
// awaited.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>

#include "gen/messages.hpp"
#include "records/handle.hpp"
#include "rpc/status.hpp"

namespace qz::rmc {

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

// The body of "/rg.Grpc/checkout": result 1 when the sub-term is finished
// here (PartyCommited or later), else 0. At the change's origin a sub-term
// not yet ClusterCommited or Rollback queues one broadcast of the check-out
// (TermSignal::Checkout without target). Elsewhere an unfinished
// sub-term that the file holds becomes ClusterCommited. Status 10 with the
// text of find_wal_file when the term has no open file.
boost::asio::awaitable<types::rpc::Outcome<types::CommonReply>> do_handle_checkout(SmHandle h,
                                                                                   types::CheckoutInput request);

}  // namespace qz::rmc
