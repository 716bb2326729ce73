#pragma once
// The local service "db.LocalGrpc": the four unary methods with which the
// database extension talks to the server of its own host over the server's
// Unix-domain socket.
//
//  #  method    path                    request          reply
//  1  modify    /db.LocalGrpc/modify    DbInputEntity    CommonReply
//  2  complete  /db.LocalGrpc/complete  ClusterComplete  CommonReply
//  3  info      /db.LocalGrpc/info      InfoRequest      InfoReply
//  4  merge     /db.LocalGrpc/merge     MergeRequest     InfoReply
//
// Handled like the peer service (routing, compression refusal, decoding,
// deadline), but served without a limit of concurrent requests per
// connection.

#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "gen/messages.hpp"
#include "rpc/server.hpp"
#include "rpc/typed.hpp"

namespace qz::types {

enum class LocalGrpcMethod { modify, complete, info, merge };

// Server-side operations of the local service, in protocol order. One
// implementation answers every call of every connection at once; it is
// shared by reference count and synchronises itself. Cancellation as for
// Grpc: at the caller's deadline or cancel, unless must_finish() says so.
class LocalGrpc {
 public:
  template <class M>
  using Request = rpc::Request<M>;
  template <class R>
  using Op = rpc::Op<R>;

  virtual ~LocalGrpc() = default;

  virtual Op<CommonReply> modify(Request<DbInputEntity> request) = 0;
  virtual Op<CommonReply> complete(Request<ClusterComplete> request) = 0;
  virtual Op<InfoReply> info(Request<InfoRequest> request) = 0;
  virtual Op<InfoReply> merge(Request<MergeRequest> request) = 0;

  // See Grpc::must_finish. Asked once per method when a LocalGrpcServer is built.
  virtual bool must_finish(LocalGrpcMethod method) const;
};

// The router of the local service: the four paths to the operations of one
// shared implementation; no compression either way. Copies share the
// implementation.
class LocalGrpcServer {
 public:
  static constexpr std::string_view service_name = "db.LocalGrpc";

  explicit LocalGrpcServer(std::shared_ptr<LocalGrpc> implementation);

  std::vector<rpc::Route> routes() const;

  // Serves the service on `address` ("unix:<path>", or empty: only the
  // connections handed to GenericServer::adopt) with gRPC's defaults: no
  // limit of concurrent requests per connection, no keep-alive.
  qz::Result<std::unique_ptr<rpc::GenericServer>> serve(boost::asio::any_io_executor executor,
                                                        std::string address) const;

 private:
  std::shared_ptr<LocalGrpc> implementation_;
};

}  // namespace qz::types
