#pragma once
// The peer service "rg.Grpc" as this node serves it: one shared
// implementation over the node's handle, each method routed to its handler
// body. `whole` keeps the interface's default (status 12, no text).
//
// Methods that write the transaction log (checkin, modify, complete, apply)
// run to their end once started, whatever the caller's deadline does.

#include <memory>
#include <string_view>

#include "gen/rg.hpp"
#include "records/handle.hpp"

namespace qz::rmc {

class SmGrpc final : public types::Grpc {
 public:
  explicit SmGrpc(SmHandle h) : h_(std::move(h)) {}

  Op<types::WalDataResponse> data(Request<types::WalDataRequest> request) override;
  Op<types::PingEventResponse> ping(Request<types::PingEventRequest> request) override;
  Op<types::CommonReply> election(Request<types::ElectionEventRequest> request) override;
  Op<types::CommonReply> confirm(Request<types::CompleteEventRequest> request) override;
  Op<types::HistoryEventResponse> history(Request<types::HistoryEventRequest> request) override;
  Op<types::PingDbEventResponse> db(Request<types::PingDbEventRequest> request) override;
  Op<types::CheckinReply> checkin(Request<types::CheckinInput> request) override;
  Op<types::ClusterReply> modify(Request<types::ClusterInput> request) override;
  Op<types::CommonReply> complete(Request<types::ClusterComplete> request) override;
  Op<types::CommonReply> apply(Request<types::WalDataResponse> request) override;
  Op<types::CommonReply> checkout(Request<types::CheckoutInput> request) override;

  // checkin, modify, complete and apply.
  bool must_finish(types::GrpcMethod method) const override;

 private:
  SmHandle h_;
};

// The implementation to hand to a GrpcServer, over its own copy of `h`.
inline std::shared_ptr<types::Grpc> make_sm_grpc(const SmHandle& h) { return std::make_shared<SmGrpc>(h.clone()); }

// The service as the peer port serves it: each request's names checked
// against the node's PeerGate (records/peer_gate.hpp, rule 2) before
// SmGrpc sees it. The caller's address was admitted already (rule 1, the
// server's Admit, see peer_admit in records/peer_gate.hpp). Refusals are status 7:
//   "permission denied: {id} is not a node configured at {host}"
//       base.peer (sender, candidate) not configured at the caller's host;
//   "permission denied: {id} is not the node the certificate of {host} names"
//       with TLS, base.peer is not the id the caller's certificate names
//       (checked first);
//   "permission denied: no sender named"  a request without base.peer
//       (every method but db, whose request carries no names);
//   "permission denied: {id} is not a node of this cluster"
//       an origin (modify, complete, checkin, the changes of apply) that is
//       neither this node nor a configured peer.
class GatedGrpc final : public types::Grpc {
 public:
  explicit GatedGrpc(SmHandle h) : h_(h.clone()), inner_(std::move(h)) {}

  Op<types::WalDataResponse> data(Request<types::WalDataRequest> request) override;
  Op<types::PingEventResponse> ping(Request<types::PingEventRequest> request) override;
  Op<types::CommonReply> election(Request<types::ElectionEventRequest> request) override;
  Op<types::CommonReply> confirm(Request<types::CompleteEventRequest> request) override;
  Op<types::HistoryEventResponse> history(Request<types::HistoryEventRequest> request) override;
  Op<types::PingDbEventResponse> db(Request<types::PingDbEventRequest> request) override;
  Op<types::CheckinReply> checkin(Request<types::CheckinInput> request) override;
  Op<types::ClusterReply> modify(Request<types::ClusterInput> request) override;
  Op<types::CommonReply> complete(Request<types::ClusterComplete> request) override;
  Op<types::CommonReply> apply(Request<types::WalDataResponse> request) override;
  Op<types::CommonReply> checkout(Request<types::CheckoutInput> request) override;
  bool must_finish(types::GrpcMethod method) const override { return inner_.must_finish(method); }

 private:
  SmHandle h_;
  SmGrpc inner_;
};

// The peer port's implementation: GatedGrpc over its own copy of `h`.
inline std::shared_ptr<types::Grpc> make_gated_sm_grpc(const SmHandle& h) {
  return std::make_shared<GatedGrpc>(h.clone());
}

}  // namespace qz::rmc
