/*
 * Binds one shared LocalGrpc implementation to the four paths of the local service and starts a
 * server on them. serve() calls routes(), which pairs each path with a member function of the
 * implementation.
 */
#include "gen/db_service.hpp"

namespace qz::types {

bool LocalGrpc::must_finish(LocalGrpcMethod) const { return false; }

LocalGrpcServer::LocalGrpcServer(std::shared_ptr<LocalGrpc> implementation)
    : implementation_(std::move(implementation)) {}

// Needs a non-null implementation, since must_finish() is called through it here. Its answer is
// taken once per route when the list is built, so a later change of mind does not reach existing
// routes.
std::vector<rpc::Route> LocalGrpcServer::routes() const {
  const auto& impl = implementation_;
  auto route = [&](std::string_view name, LocalGrpcMethod method, auto op) {
    return rpc::typed_route("/db.LocalGrpc/" + std::string(name), impl, op, impl->must_finish(method));
  };
  return {
      route("modify", LocalGrpcMethod::modify, &LocalGrpc::modify),
      route("complete", LocalGrpcMethod::complete, &LocalGrpc::complete),
      route("info", LocalGrpcMethod::info, &LocalGrpc::info),
      route("merge", LocalGrpcMethod::merge, &LocalGrpc::merge),
  };
}

qz::Result<std::unique_ptr<rpc::GenericServer>> LocalGrpcServer::serve(boost::asio::any_io_executor executor,
                                                                       std::string address) const {
  return rpc::GenericServer::start(std::move(executor),
                                   {.address = std::move(address), .max_concurrent_streams = std::nullopt},
                                   routes());
}

}  // namespace qz::types
