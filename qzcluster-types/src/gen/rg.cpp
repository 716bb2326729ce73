/*
 * Holds both ends of the peer service: the server side maps paths to the operations of one shared
 * Grpc implementation, the client side sends requests to the same paths over one channel. On the
 * server, serve() builds the list with routes() and hands it to the generic server. On the client,
 * connect() has to succeed first, because it yields the GrpcClient whose channel the calls use.
 * The path texts are written out separately on each side, so a renamed method must be changed in
 * both places.
 */
#include "gen/rg.hpp"

#include <boost/asio/use_awaitable.hpp>

namespace qz::types {

namespace asio = boost::asio;

// Default for implementations that do not override it: the call ends with the status unimplemented
// and the request is not looked at. The route still exists, so the caller gets this answer from
// the operation itself.
Grpc::Op<WalWholeResponse> Grpc::whole(Request<WalDataRequest>) {
  co_return rpc::status(rpc::code::unimplemented, "");
}

// By default no method asks to run on past the caller's deadline or cancel; an implementation
// overrides this for those that must.
bool Grpc::must_finish(GrpcMethod) const { return false; }

GrpcServer::GrpcServer(std::shared_ptr<Grpc> implementation) : implementation_(std::move(implementation)) {}

std::vector<rpc::Route> GrpcServer::routes() const {
  const auto& impl = implementation_;
  // The operation is an auto parameter because the member pointers differ in request and reply
  // type. With the name "ping" the path becomes "/rg.Grpc/ping".
  auto route = [&](std::string_view name, GrpcMethod method, auto op) {
    rpc::Route r = rpc::typed_route("/rg.Grpc/" + std::string(name), impl, op, impl->must_finish(method));
    // The peers' health check is answered on the server's own thread: a
    // ping queued behind the transactions' work would miss its deadline
    // under load, and the caller would take a busy node for a lost one.
    r.own_thread = method == GrpcMethod::ping;
    return r;
  };
  return {
      route("data", GrpcMethod::data, &Grpc::data),
      route("whole", GrpcMethod::whole, &Grpc::whole),
      route("ping", GrpcMethod::ping, &Grpc::ping),
      route("election", GrpcMethod::election, &Grpc::election),
      route("confirm", GrpcMethod::confirm, &Grpc::confirm),
      route("history", GrpcMethod::history, &Grpc::history),
      route("db", GrpcMethod::db, &Grpc::db),
      route("checkin", GrpcMethod::checkin, &Grpc::checkin),
      route("modify", GrpcMethod::modify, &Grpc::modify),
      route("complete", GrpcMethod::complete, &Grpc::complete),
      route("apply", GrpcMethod::apply, &Grpc::apply),
      route("checkout", GrpcMethod::checkout, &Grpc::checkout),
  };
}

qz::Result<std::unique_ptr<rpc::GenericServer>> GrpcServer::serve(asio::any_io_executor executor,
                                                                  std::string address, rpc::Admit admit,
                                                                  std::optional<rpc::TlsFiles> tls) const {
  // At most 16 requests run at once on one connection, unlike the local service, which sets no
  // limit. The keep-alive setting is the one connect() uses for the client end.
  return rpc::GenericServer::start(std::move(executor),
                                   {.address = std::move(address), .max_concurrent_streams = 16,
                                    .keepalive = kPeerKeepAlive, .admit = std::move(admit),
                                    .tls = std::move(tls)},
                                   routes());
}

// The texts and TLS files are taken by value because this is a coroutine: its frame then owns them
// across suspension, whereas references could outlive the caller's objects.
GrpcClient::Op<GrpcClient> GrpcClient::connect(std::string address, std::chrono::milliseconds connect_timeout,
                                               std::optional<rpc::TlsFiles> tls, std::string server_name) {
  // A named options value: g++ 12 destroys a braced temporary inside a
  // co_await expression twice.
  rpc::ChannelOptions options{.address = std::move(address), .connect_timeout = connect_timeout,
                              .keepalive = kPeerKeepAlive, .tls = std::move(tls),
                              .server_name = std::move(server_name)};
  auto channel = co_await rpc::GenericChannel::connect(std::move(options));
  // A failed connect passes its error on unchanged, so a GrpcClient is made only from an
  // established channel.
  if (!channel) co_return std::unexpected(std::move(channel.error()));
  co_return GrpcClient(std::move(*channel));
}

// Like the calls below, a plain function that returns the operation made by typed_call. The reply
// type is named by hand and must agree with the operation routed under this path.
GrpcClient::Op<WalDataResponse> GrpcClient::data(const WalDataRequest& r, rpc::CallOptions o) {
  return rpc::typed_call<WalDataResponse>(channel_, "/rg.Grpc/data", r, o);
}
GrpcClient::Op<PingEventResponse> GrpcClient::ping(const PingEventRequest& r, rpc::CallOptions o) {
  return rpc::typed_call<PingEventResponse>(channel_, "/rg.Grpc/ping", r, o);
}
GrpcClient::Op<CommonReply> GrpcClient::election(const ElectionEventRequest& r, rpc::CallOptions o) {
  return rpc::typed_call<CommonReply>(channel_, "/rg.Grpc/election", r, o);
}
// Takes a CompleteEventRequest although the method is confirm; complete() below sends a
// ClusterComplete instead.
GrpcClient::Op<CommonReply> GrpcClient::confirm(const CompleteEventRequest& r, rpc::CallOptions o) {
  return rpc::typed_call<CommonReply>(channel_, "/rg.Grpc/confirm", r, o);
}
GrpcClient::Op<HistoryEventResponse> GrpcClient::history(const HistoryEventRequest& r, rpc::CallOptions o) {
  return rpc::typed_call<HistoryEventResponse>(channel_, "/rg.Grpc/history", r, o);
}
GrpcClient::Op<CheckinReply> GrpcClient::checkin(const CheckinInput& r, rpc::CallOptions o) {
  return rpc::typed_call<CheckinReply>(channel_, "/rg.Grpc/checkin", r, o);
}
GrpcClient::Op<ClusterReply> GrpcClient::modify(const ClusterInput& r, rpc::CallOptions o) {
  return rpc::typed_call<ClusterReply>(channel_, "/rg.Grpc/modify", r, o);
}
GrpcClient::Op<CommonReply> GrpcClient::complete(const ClusterComplete& r, rpc::CallOptions o) {
  return rpc::typed_call<CommonReply>(channel_, "/rg.Grpc/complete", r, o);
}
// Sends as its request the same message type that data() receives as its reply.
GrpcClient::Op<CommonReply> GrpcClient::apply(const WalDataResponse& r, rpc::CallOptions o) {
  return rpc::typed_call<CommonReply>(channel_, "/rg.Grpc/apply", r, o);
}
GrpcClient::Op<CommonReply> GrpcClient::checkout(const CheckoutInput& r, rpc::CallOptions o) {
  return rpc::typed_call<CommonReply>(channel_, "/rg.Grpc/checkout", r, o);
}
GrpcClient::Op<PingDbEventResponse> GrpcClient::db(const PingDbEventRequest& r, rpc::CallOptions o) {
  return rpc::typed_call<PingDbEventResponse>(channel_, "/rg.Grpc/db", r, o);
}

}  // namespace qz::types
