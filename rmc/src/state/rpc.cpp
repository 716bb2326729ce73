/*
 * Connects the peer methods of the service to the code that answers them. Five methods pass the
 * shared handle and the request message on to a do_handle_* body and return its operation as it
 * is; the other six answer with the unimplemented status. The forwarding methods hand over only
 * the message, so a handler sees nothing else of the request. must_finish stands apart from this
 * routing and classifies a method by its enum value alone.
 */
#include "state/rpc.hpp"

#include <string>

#include "state/data_service.hpp"
#include "state/history.hpp"
#include "state/ping.hpp"
#include "state/vote.hpp"

namespace qz::rmc {

namespace {

namespace rpc = types::rpc;

// The answer of a method whose body is not part of this build.
template <class Rep>
rpc::Op<Rep> not_implemented() {
  // The co_return makes this a coroutine, so a stub has the same awaitable type as a real handler;
  // Rep only selects the reply type.
  co_return rpc::status(rpc::code::unimplemented, std::string(kMethodNotImplemented));
}

}  // namespace

// One line per method: the handler body it runs.
SmGrpc::Op<types::WalDataResponse> SmGrpc::data(Request<types::WalDataRequest> r) {
  return do_handle_data(h_, std::move(r.message));
}
SmGrpc::Op<types::PingEventResponse> SmGrpc::ping(Request<types::PingEventRequest> r) {
  return do_handle_ping(h_, std::move(r.message));
}
SmGrpc::Op<types::CommonReply> SmGrpc::election(Request<types::ElectionEventRequest> r) {
  return do_handle_election(h_, std::move(r.message));
}
SmGrpc::Op<types::CommonReply> SmGrpc::confirm(Request<types::CompleteEventRequest> r) {
  return do_handle_confirm(h_, std::move(r.message));
}
SmGrpc::Op<types::HistoryEventResponse> SmGrpc::history(Request<types::HistoryEventRequest> r) {
  return do_handle_history(h_, std::move(r.message));
}
SmGrpc::Op<types::PingDbEventResponse> SmGrpc::db(Request<types::PingDbEventRequest>) {
  return not_implemented<types::PingDbEventResponse>();
}
SmGrpc::Op<types::CheckinReply> SmGrpc::checkin(Request<types::CheckinInput>) {
  return not_implemented<types::CheckinReply>();
}
SmGrpc::Op<types::ClusterReply> SmGrpc::modify(Request<types::ClusterInput>) {
  return not_implemented<types::ClusterReply>();
}
SmGrpc::Op<types::CommonReply> SmGrpc::complete(Request<types::ClusterComplete>) {
  return not_implemented<types::CommonReply>();
}
SmGrpc::Op<types::CommonReply> SmGrpc::apply(Request<types::WalDataResponse>) {
  return not_implemented<types::CommonReply>();
}
SmGrpc::Op<types::CommonReply> SmGrpc::checkout(Request<types::CheckoutInput>) {
  return not_implemented<types::CommonReply>();
}

// Depends on the method alone, not on whether it has a handler yet. A new enum value falls to the
// default and gets false until it is listed here.
bool SmGrpc::must_finish(types::GrpcMethod method) const {
  switch (method) {
    case types::GrpcMethod::checkin:
    case types::GrpcMethod::modify:
    case types::GrpcMethod::complete:
    case types::GrpcMethod::apply:
      return true;
    default:
      return false;
  }
}

}  // namespace qz::rmc
