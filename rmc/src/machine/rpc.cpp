#include "machine/rpc.hpp"

#include <string>

#include "election/history.hpp"
#include "election/vote.hpp"
#include "peers/ping.hpp"
#include "road/checkin.hpp"
#include "road/receive.hpp"
#include "wal/data_service.hpp"

namespace qz::rmc {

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
SmGrpc::Op<types::PingDbEventResponse> SmGrpc::db(Request<types::PingDbEventRequest> r) {
  return do_handle_db(h_, std::move(r.message));
}
SmGrpc::Op<types::CheckinReply> SmGrpc::checkin(Request<types::CheckinInput> r) {
  return do_handle_checkin(h_, std::move(r.message));
}
SmGrpc::Op<types::ClusterReply> SmGrpc::modify(Request<types::ClusterInput> r) {
  return do_handle_modify(h_, std::move(r.message));
}
SmGrpc::Op<types::CommonReply> SmGrpc::complete(Request<types::ClusterComplete> r) {
  return do_handle_complete(h_, std::move(r.message));
}
SmGrpc::Op<types::CommonReply> SmGrpc::apply(Request<types::WalDataResponse> r) {
  return do_handle_apply(h_, std::move(r.message));
}
SmGrpc::Op<types::CommonReply> SmGrpc::checkout(Request<types::CheckoutInput> r) {
  return do_handle_checkout(h_, std::move(r.message));
}

bool SmGrpc::must_finish(types::GrpcMethod method) const {
  switch (method) {
    case types::GrpcMethod::checkin:
    case types::GrpcMethod::modify:
    case types::GrpcMethod::complete:
    case types::GrpcMethod::apply:
    // A vote or a term adopted is written to the vote file and the settings
    // rows before the answer: a deadline must not stop it half-way.
    case types::GrpcMethod::election:
    case types::GrpcMethod::confirm:
      return true;
    default:
      return false;
  }
}

}  // namespace qz::rmc
