#pragma once
// A gRPC client channel that works on raw message bytes: one real HTTP/2
// connection per channel (never shared with other channels to the same
// address), connected explicitly under a time limit, unary calls with an
// optional deadline each, no compression either way, no retries.
//
// Outcomes of a call, besides the reply bytes:
//  - the readiness check fails (the connection is in failure or shut down):
//    status 2 "Service was not ready: <reason>", nothing is sent;
//  - a request longer than kMaxMessageBytes: status 8 request_too_large_text,
//    nothing is sent;
//  - this call's own deadline passes first: status 1 "Timeout expired";
//  - the peer answers a failure status: that code (4 included), text,
//    trailing metadata and status details ("grpc-status-details-bin"),
//    unchanged;
//  - an OK answer without a message: status 13 "Missing response message.";
//  - a reply message flagged as compressed: status 13 compressed_flag_text;
//  - an answer of several messages: the first is the reply; the rest are
//    handed to the call's LaterCheck as they arrive and dropped, and the
//    first failure it reports is the call's outcome;
//  - a reply message longer than kMaxMessageBytes: status 8 (gRPC's text);
//  - transport failures: the code and text that gRPC gives them (14 when the
//    connection cannot be made).
// Abandoning a call (Asio cancellation of the awaiting coroutine) cancels the
// HTTP/2 stream; the call then completes with status 1.

#include <boost/asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rpc/status.hpp"
#include "rpc/tls.hpp"

#include <grpcpp/generic/generic_stub.h>

namespace qz::types::rpc {

struct ChannelOptions {
  // "host:port", "http://host:port" or "unix:<path>".
  std::string address;
  // Limit for making the connection; 0 stands for 1000 ms.
  std::chrono::milliseconds connect_timeout{1000};
  // HTTP/2 keep-alive pings on the connection; none: no pings.
  std::optional<KeepAlive> keepalive;
  // For a "unix:" address only: the connection is made here rather than by
  // gRPC, and handed to gRPC only once this check of its descriptor passed
  // (who serves the socket: SO_PEERCRED). Its failure is the connect's
  // failure, and nothing has been sent on the connection. Such a channel
  // does not reconnect: once `ready()` fails, connect anew.
  std::function<Outcome<void>(int fd)> vet_unix_peer;
  // None: plaintext. Set: TLS with these files (read and checked by each
  // connect, whose failure names the file); the channel shows its own
  // certificate and accepts only a server whose certificate the CA signed
  // and names `server_name` (rpc/tls.hpp) as its DNS subject alternative
  // name, or as its CN when it has no subject alternative name at all.
  // A server that fails this fails the connect: nothing is sent to it.
  std::optional<TlsFiles> tls{};
  std::string server_name{};  // with `tls`: whom the channel expects at `address`
};

struct CallOptions {
  // The call's deadline, sent as "grpc-timeout"; none: no deadline.
  std::optional<std::chrono::milliseconds> timeout;

  // A caller's time-out setting as a deadline. 0 stands for 1000 ms: a zero
  // deadline would fail every call at once.
  static CallOptions within(std::chrono::milliseconds t) {
    return CallOptions{t.count() == 0 ? std::chrono::milliseconds(1000) : t};
  }
};

// "request of {n} bytes is over the limit of {limit} bytes of one message"
std::string request_too_large_text(std::size_t bytes);

class GenericChannel {
 public:
  // Makes the connection. Failures, code 14: "failed to connect to
  // <address>: <reason>", the reason being the system's error text of a
  // refused or failed connection, or "timed out after <n> ms". The whole
  // connect, a failed attempt and the probe that explains it included,
  // stays within the limit.
  // The wait for the connection runs on a helper thread; the coroutine
  // resumes on its own executor. With `vet_unix_peer`, the connect and the
  // check run on the caller's thread (a Unix connect does not wait).
  static boost::asio::awaitable<Outcome<std::shared_ptr<GenericChannel>>> connect(ChannelOptions options);

  ~GenericChannel();

  const std::string& address() const { return address_; }

  // The readiness check done before every call (see above).
  Outcome<void> ready() const;

  // One unary call: sends `request` as the one message of the call to `path`
  // and completes with the reply message bytes or a status (see above).
  boost::asio::awaitable<Outcome<std::string>> call(std::string path, std::string request,
                                                    CallOptions options = {});

  // The same call; later messages of the answer go to `check_later`.
  boost::asio::awaitable<Outcome<std::string>> call(std::string path, std::string request, CallOptions options,
                                                    LaterCheck check_later);

 private:
  GenericChannel() = default;
  std::string address_;
  // Over a descriptor we connected (`vet_unix_peer`): gRPC keeps no
  // connectivity state for such a channel, so a call that finds the
  // connection gone (status 14) marks it, and `ready()` fails from then on.
  bool over_descriptor_ = false;
  std::atomic<bool> descriptor_broken_{false};
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<grpc::GenericStub> stub_;
};

}  // namespace qz::types::rpc
