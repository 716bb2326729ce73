#pragma once
// Where and how this node serves the peer service "rg.Grpc":
//   NodeCtx              what configure hands to every listener start;
//   resolve_listen_addrs the configured host as at most one listen address;
//   run_grpc_server      one peer server on one address, until told to stop.
//
// A peer server serves plain-text HTTP/2 on TCP, at most 16 requests at a
// time per connection, one shared implementation over the node's handle
// (machine/rpc.hpp); a caller's deadline bounds each request.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <spdlog/logger.h>

#include "common/error.hpp"
#include "common/reply.hpp"
#include "gen/rg.hpp"
#include "records/handle.hpp"
#include "records/settings.hpp"

namespace qz::rmc {

// What one configuration gives a listener start (built by derive_node_id,
// machine/configure.hpp).
struct NodeCtx {
  uint64_t tcp_timeout_ms = 0;  // keep-alive of the peer server, milliseconds
  types::PeerUuid node_id;      // from the configuration's uuid (node_id_from_text)
  std::string host;             // the configured host
  std::optional<RsaPrivateKey> private_key;  // carried along; never filled by the system
  SmHandle handle;
  std::shared_ptr<spdlog::logger> log;
  // How long a start keeps trying a taken address, a pause between
  // attempts; at least one attempt is made.
  std::chrono::milliseconds bind_budget{0};
  uint16_t port = 0;
  bool ip_v6 = false;
};

// The host looked up (a literal address stands for itself); the first
// address of the family chosen by ip_v6, with the port. At most one entry;
// never fails:
//   lookup fails         error "configuring {host} : {reason}", empty list;
//   lookup finds nothing error "configuring {host} - no IP addresses", empty list;
//   none of that family  empty list, no log line.
boost::asio::awaitable<std::vector<PeerAddr>> resolve_listen_addrs(const NodeCtx& n);

// The text gRPC binds to: "ip:port", an IPv6 address in square brackets.
std::string grpc_bind_address(const PeerAddr& addr);

// Serves `server` on `address` until `shutdown` fires or its sender is
// dropped; then stops taking requests and waits for those in flight (on a
// helper thread: the server's stop blocks, and the calls it waits for finish
// on the runtime's threads). `bound` gets the bind's outcome first (a failed
// bind: the transport's "Unable to bind {address}: {reason}"), so the start
// knows whether the server listens.
// Log lines: error "[grpc:{prefix}] Server startup [{address}] error: {text}"
// when the bind fails; info "[grpc:{prefix}] Server OFF" at the end, always.
// Ends by dropping `shutdown`.
boost::asio::awaitable<void> run_grpc_server(types::GrpcServer server, SmHandle handle,
                                             ReplyReceiver<std::monostate> shutdown,
                                             std::shared_ptr<spdlog::logger> log, std::string prefix,
                                             PeerAddr address, ReplySender<Result<void>> bound);

// Waits (at most `limit`) until every peer server being stopped off the
// runtime has stopped and reported it. The process calls it before it stops
// its runtime: a report that came later would resume a task on a runtime
// that is gone. True when none is left. PH-5 in docs/design/peer-health.md.
bool wait_for_listener_shutdowns(std::chrono::milliseconds limit);

}  // namespace qz::rmc
