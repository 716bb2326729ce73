#pragma once
// A gRPC server that works on raw message bytes: every request is routed by
// its path to a handler coroutine on the caller's Asio executor; the codec of
// the typed services turns bytes into messages and back.
//
// What the transport does for every request, before and after the handler:
//  - the path is taken without its query ("?..."); it is compared byte for
//    byte with the route paths; no match is answered with status 12 and no
//    text, without reading the body;
//  - a request sent with a "grpc-encoding" other than "identity" is refused
//    with status 12, compressed_content_text(<encoding>) and the metadata
//    "grpc-accept-encoding: identity";
//  - the body is read to its end; a message flagged as compressed gives
//    status 13 compressed_flag_text, no message at all status 13
//    missing_request_text; otherwise the handler gets the first message.
//    Later messages are handed to the route's check_later as they arrive
//    and dropped at once: the first failure it reports goes to the handler
//    (RawRequest::later_failure), no later message is ever kept;
//  - a message longer than max_receive_bytes is refused by gRPC (status 8).
//    gRPC takes a message in whole before it compares its length, so what
//    bounds memory is the server's quota: once the bytes its connections
//    hold pass memory_quota_bytes, gRPC resets their streams (HTTP/2
//    ENHANCE_YOUR_CALM, "Buffers full"; the caller sees status 8) and reads
//    more slowly, whatever lengths the callers declared;
//  - the caller's deadline ("grpc-timeout") is enforced here, not by gRPC
//    core, from the moment the call arrives: when it passes first, while
//    the body is still coming in or while the handler runs, the call is
//    answered with status 1 timeout_text. When the caller cancels the call
//    or the deadline passes,
//    the handler is cancelled (Asio terminal cancellation at its current
//    suspension point), unless its route is marked must_finish: such a
//    handler runs to its end and its result is dropped.
//  - replies are never compressed; a reply carries no metadata.
//
// Threads: handlers run on a strand of the executor given to start(), one
// strand per request, so any number of requests run at once. The server's
// own thread waits on its completion queue, takes each request's events
// from gRPC and hands a complete request over to that strand; the answer
// goes out from the strand. The requests of a route
// marked own_thread run on a thread the server keeps for such routes alone
// (one for the server, made when some route asks for it): their
// deadline and handler never wait in the executor's queue behind the other
// routes' work, however busy it is (the pings: PL-5 in
// docs/design/peer-links.md). Such a handler must be short and must
// not block; when it waits for a lock that a task on the executor holds, it
// still waits for that task.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rpc/status.hpp"
#include "rpc/tls.hpp"

namespace qz::types::rpc {

// One incoming request as a handler sees it.
struct RawRequest {
  std::string message;                // the first message of the call: the request
  std::optional<Status> later_failure;  // what check_later said of the first later message it refused
  Metadata metadata;                  // request headers as gRPC publishes them
  std::string peer;                   // the caller's address, gRPC's form ("ipv4:127.0.0.1:5000")
  std::optional<std::chrono::system_clock::time_point> deadline;  // the caller's, if any
  // With TLS: the name the caller's certificate gives it (rpc/tls.hpp);
  // none without TLS.
  std::optional<std::string> identity;
};

// A handler answers the encoded reply message or a failure status. It may be
// cancelled (see above); an exception that escapes it is answered with
// status 2 and the exception's text and affects no other request.
using RawHandler = std::function<boost::asio::awaitable<Outcome<std::string>>(RawRequest)>;

struct Route {
  std::string path;           // e.g. "/rg.Grpc/ping"
  RawHandler handler;
  bool must_finish = false;   // never cancelled half-way (log writes)
  LaterCheck check_later{};   // none: later messages are dropped unchecked
  bool own_thread = false;    // runs on the server's own thread (see above)
};

// Looks at a caller before anything of its request is read: none admits
// it, a status refuses the call with it. Given the caller's address in
// gRPC's form ("ipv4:127.0.0.1:5000", "ipv6:[::1]:5000") and, with TLS,
// the name its certificate gives it (none without TLS). Runs on the
// server's own thread: short, never blocking.
using Admit = std::function<std::optional<Status>(std::string_view peer, const std::optional<std::string>& identity)>;

struct ServerOptions {
  // "host:port" (port 0 picks a free one, see GenericServer::port),
  // "unix:<absolute path>", or empty: no listener of its own, the server
  // serves only the connections handed to GenericServer::adopt (always
  // plaintext: a server with TLS closes them unserved).
  std::string address;
  // HTTP/2 limit of concurrent requests per connection; further requests on
  // that connection wait. None: gRPC's default (no limit of our own).
  std::optional<int> max_concurrent_streams;
  // The longest message taken from a caller (see above).
  int max_receive_bytes = kMaxMessageBytes;
  // What all connections of the server may hold at once (see above).
  std::size_t memory_quota_bytes = kServerMemoryQuota;
  // Keep-alive pings to callers; none: gRPC's default (none). Callers' own
  // pings are accepted every 100 ms at most, without limit of count.
  std::optional<KeepAlive> keepalive;
  // None: every caller is served. Set: each call is first shown to it, and
  // a refused call is answered with its status, its body never read.
  Admit admit{};
  // None: plaintext. Set: TLS with these files (checked by start(), whose
  // failure names the file); every caller must show a certificate that
  // the CA signed, else its handshake fails and no call is made. The
  // name its certificate gives it reaches Admit and RawRequest::identity.
  std::optional<TlsFiles> tls{};
};

class GenericServer {
 public:
  // Binds and starts serving. A failed bind is reported as
  // "Unable to bind <address>: <reason>" (code 14), the reason found by
  // binding the address ourselves, since gRPC does not tell it. Another
  // server on the same TCP port makes the bind fail (SO_REUSEPORT is off).
  static qz::Result<std::unique_ptr<GenericServer>> start(boost::asio::any_io_executor executor,
                                                          ServerOptions options,
                                                          std::vector<Route> routes);

  ~GenericServer();  // shutdown() when not done yet: the same thread rule applies
  GenericServer(const GenericServer&) = delete;
  GenericServer& operator=(const GenericServer&) = delete;

  // The bound TCP port; 0 for a Unix-domain socket or no listener.
  int port() const { return port_; }

  // Serves one connection accepted elsewhere (a connected stream socket,
  // made non-blocking here); takes the descriptor. The caller decides who
  // may connect: this is how a listener of our own can look at each
  // caller before gRPC sees it. After shutdown() the descriptor is closed.
  void adopt(int fd);

  // Stops taking requests, cancels those in flight (must_finish handlers are
  // left to run) and waits until every call has been answered and the
  // handlers of own_thread routes have ended (then that thread ends). Blocks:
  // call it from a thread that does not run the executor, or while other
  // threads run it. Idempotent.
  void shutdown();

  struct State;

 private:
  GenericServer() = default;
  std::shared_ptr<State> state_;
  int port_ = 0;
};

// Shuts `server` down on a thread of its own, then runs `then` (when given)
// on that thread once the server is destroyed. shutdown() blocks until every
// call is answered, and those calls finish on the executor's threads, so it
// must never run on one of them. Returns at once.
void shutdown_off_executor(std::unique_ptr<GenericServer> server, std::move_only_function<void()> then = {});

}  // namespace qz::types::rpc
