#pragma once
// The peer service "rg.Grpc": the twelve unary methods the replication
// servers of one cluster call on one another, over plaintext HTTP/2 on TCP.
//
//  #  method    path                 request               reply
//  0  data      /rg.Grpc/data        WalDataRequest        WalDataResponse
//  1  whole     /rg.Grpc/whole       WalDataRequest        WalWholeResponse
//  2  ping      /rg.Grpc/ping        PingEventRequest      PingEventResponse
//  3  election  /rg.Grpc/election    ElectionEventRequest  CommonReply
//  4  confirm   /rg.Grpc/confirm     CompleteEventRequest  CommonReply
//  5  history   /rg.Grpc/history     HistoryEventRequest   HistoryEventResponse
//  6  db        /rg.Grpc/db          PingDbEventRequest    PingDbEventResponse
//  7  checkin   /rg.Grpc/checkin     CheckinInput          CheckinReply
//  8  modify    /rg.Grpc/modify      ClusterInput          ClusterReply
//  9  complete  /rg.Grpc/complete    ClusterComplete       CommonReply
// 10  apply     /rg.Grpc/apply       WalDataResponse       CommonReply
// 11  checkout  /rg.Grpc/checkout    CheckoutInput         CommonReply
//
// Grpc is what the serving node implements, GrpcServer routes requests to
// it, GrpcClient calls the methods on a peer (all but whole and db, which no
// node calls).

#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "gen/messages.hpp"
#include "rpc/client.hpp"
#include "rpc/server.hpp"
#include "rpc/typed.hpp"

namespace qz::types {

enum class GrpcMethod { data, whole, ping, election, confirm, history, db, checkin, modify, complete, apply, checkout };

// Server-side operations of the peer service, one per method in protocol
// order. Each completes with its reply message or a failure status, which
// reaches the caller unchanged. Operations run concurrently, any number at
// once; an implementation synchronises itself. An operation is cancelled at
// its current suspension point when the caller's deadline passes or the
// caller cancels, unless must_finish() says otherwise for its method.
class Grpc {
 public:
  template <class M>
  using Request = rpc::Request<M>;
  template <class R>
  using Op = rpc::Op<R>;

  virtual ~Grpc() = default;

  virtual Op<WalDataResponse> data(Request<WalDataRequest> request) = 0;
  // No node calls whole and its body has no answer: by default it answers
  // status 12 with no text at once, so that a call never waits for its deadline.
  virtual Op<WalWholeResponse> whole(Request<WalDataRequest> request);
  virtual Op<PingEventResponse> ping(Request<PingEventRequest> request) = 0;
  virtual Op<CommonReply> election(Request<ElectionEventRequest> request) = 0;
  virtual Op<CommonReply> confirm(Request<CompleteEventRequest> request) = 0;
  virtual Op<HistoryEventResponse> history(Request<HistoryEventRequest> request) = 0;
  virtual Op<PingDbEventResponse> db(Request<PingDbEventRequest> request) = 0;
  virtual Op<CheckinReply> checkin(Request<CheckinInput> request) = 0;
  virtual Op<ClusterReply> modify(Request<ClusterInput> request) = 0;
  virtual Op<CommonReply> complete(Request<ClusterComplete> request) = 0;
  virtual Op<CommonReply> apply(Request<WalDataResponse> request) = 0;
  virtual Op<CommonReply> checkout(Request<CheckoutInput> request) = 0;

  // True for the methods whose operation, once started, must run to its end
  // (it writes the transaction log): it is then never cancelled; when the
  // deadline passes first the caller gets status 1 and the result is dropped.
  // Asked once per method when a GrpcServer is built.
  virtual bool must_finish(GrpcMethod method) const;
};

// The server adapter of the peer service: routes the twelve paths to the
// operations of one shared implementation. Requests are never accepted
// compressed and replies are never compressed.
class GrpcServer {
 public:
  static constexpr std::string_view service_name = "rg.Grpc";

  explicit GrpcServer(std::shared_ptr<Grpc> implementation);

  // The routes of the twelve methods, each holding a reference to the
  // implementation. ping runs on the server's own thread (Route::own_thread):
  // a node's answer to a health check never waits behind its transactions.
  std::vector<rpc::Route> routes() const;

  // Serves the service on `address` ("host:port") with the peer service's
  // settings: at most 16 concurrent requests per connection. `admit`, when
  // set, sees every caller first (rpc::ServerOptions::admit); `tls`, when
  // set, makes it TLS with those files (rpc::ServerOptions::tls).
  qz::Result<std::unique_ptr<rpc::GenericServer>> serve(boost::asio::any_io_executor executor,
                                                        std::string address, rpc::Admit admit = {},
                                                        std::optional<rpc::TlsFiles> tls = std::nullopt) const;

 private:
  std::shared_ptr<Grpc> implementation_;
};

// HTTP/2 keep-alive on both ends of every peer connection: a peer that
// vanished without closing its connections (power cut, cable, frozen host)
// is noticed within about three seconds, and its connections are dropped.
// A longer time-out than the ping interval, so that a busy but healthy peer
// is not taken for a dead one.
inline constexpr rpc::KeepAlive kPeerKeepAlive{.interval = std::chrono::milliseconds(1000),
                                               .timeout = std::chrono::milliseconds(2000)};

// The calling side of the peer service over one connected channel to one
// peer. A client carries one call at a time: its owner (the peer's pool
// entry) holds the entry's lock across the call. The outcomes besides the
// reply are those of rpc::GenericChannel::call; a reply that does not decode
// gives status 13 with the decoder's text.
class GrpcClient {
 public:
  template <class R>
  using Op = rpc::Op<R>;

  // A client without a channel, only to move a connected one into.
  GrpcClient() = default;
  explicit GrpcClient(std::shared_ptr<rpc::GenericChannel> channel) : channel_(std::move(channel)) {}

  // Connects to "http://<ip>:<port>" (or "<ip>:<port>") under the connect
  // time-out (0 stands for 1000 ms). Failure: code 14, see GenericChannel::connect.
  // With `tls`, over TLS with those files, accepting only a server whose
  // certificate names `server_name` (rpc::ChannelOptions::tls).
  static Op<GrpcClient> connect(std::string address, std::chrono::milliseconds connect_timeout,
                                std::optional<rpc::TlsFiles> tls = std::nullopt, std::string server_name = {});

  Op<WalDataResponse> data(const WalDataRequest& request, rpc::CallOptions options = {});
  Op<PingEventResponse> ping(const PingEventRequest& request, rpc::CallOptions options = {});
  Op<CommonReply> election(const ElectionEventRequest& request, rpc::CallOptions options = {});
  Op<CommonReply> confirm(const CompleteEventRequest& request, rpc::CallOptions options = {});
  Op<HistoryEventResponse> history(const HistoryEventRequest& request, rpc::CallOptions options = {});
  Op<CheckinReply> checkin(const CheckinInput& request, rpc::CallOptions options = {});
  Op<ClusterReply> modify(const ClusterInput& request, rpc::CallOptions options = {});
  Op<CommonReply> complete(const ClusterComplete& request, rpc::CallOptions options = {});
  Op<CommonReply> apply(const WalDataResponse& request, rpc::CallOptions options = {});
  Op<CommonReply> checkout(const CheckoutInput& request, rpc::CallOptions options = {});
  Op<PingDbEventResponse> db(const PingDbEventRequest& request, rpc::CallOptions options = {});

  rpc::GenericChannel& channel() { return *channel_; }

 private:
  std::shared_ptr<rpc::GenericChannel> channel_;
};

}  // namespace qz::types
