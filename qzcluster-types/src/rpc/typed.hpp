#pragma once
// The typed layer over the raw transport: a route that decodes the request
// message, calls one operation of a service implementation and encodes its
// reply, and a client call that encodes the request and decodes the reply.
//
// Decoding follows the service rules: the first message is the request;
// later messages of the same call are decoded too, as they arrive, and
// dropped, and any message that does not decode ends the call with status 13
// and the decoder's text (the first message's failure before a later one's).
// A reply that does not decode fails the client call the same way.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "rpc/client.hpp"
#include "rpc/codec.hpp"
#include "rpc/server.hpp"
#include "rpc/status.hpp"

namespace qz::types::rpc {

// What a service operation is given: the decoded message and the call's
// details. The operations of this system use the message, and a party
// member's modify the deadline.
template <class M>
struct Request {
  M message;
  Metadata metadata;  // the request headers as gRPC publishes them
  std::string peer;   // the caller's address, gRPC's form
  // The caller's deadline, if it set one: past it the caller has its
  // answer ("Timeout expired") and no longer waits for this operation's.
  std::optional<std::chrono::system_clock::time_point> deadline = std::nullopt;
  // With TLS, the name the caller's certificate gives it; none without.
  std::optional<std::string> identity = std::nullopt;
};

template <class Rep>
using Op = boost::asio::awaitable<Outcome<Rep>>;

// A route for `path` that answers with `(impl->*op)(request)`. The route
// keeps one reference to `impl`, and each request in flight one more.
template <class Impl, class Iface, class Req, class Rep>
Route typed_route(std::string path, std::shared_ptr<Impl> impl, Op<Rep> (Iface::*op)(Request<Req>),
                  bool must_finish) {
  RawHandler handler = [impl = std::move(impl), op](RawRequest raw) -> boost::asio::awaitable<Outcome<std::string>> {
    auto keep = impl;  // this request's own reference
    auto first = decode_as<Req>(raw.message);
    if (!first) co_return std::unexpected(first.error());
    if (raw.later_failure) co_return std::unexpected(std::move(*raw.later_failure));
    Request<Req> request{std::move(*first), std::move(raw.metadata), std::move(raw.peer), raw.deadline,
                                 std::move(raw.identity)};
    Outcome<Rep> reply = co_await (static_cast<Iface&>(*keep).*op)(std::move(request));
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    co_return encode_bytes(*reply);
  };
  LaterCheck check_later = [](const std::string& bytes) -> std::optional<Status> {
    if (auto later = decode_as<Req>(bytes); !later) return later.error();
    return std::nullopt;
  };
  return Route{std::move(path), std::move(handler), must_finish, std::move(check_later)};
}

template <class Rep>
boost::asio::awaitable<Outcome<Rep>> typed_call_bytes(std::shared_ptr<GenericChannel> channel, std::string path,
                                                      std::string request, CallOptions options) {
  LaterCheck check_later = [](const std::string& bytes) -> std::optional<Status> {
    if (auto later = decode_as<Rep>(bytes); !later) return later.error();
    return std::nullopt;
  };
  auto raw = co_await channel->call(std::move(path), std::move(request), options, std::move(check_later));
  if (!raw) co_return std::unexpected(std::move(raw.error()));
  co_return decode_as<Rep>(*raw);
}

// One typed unary call on `channel`. The request is encoded at once, so the
// returned operation does not refer to it.
template <class Rep, class Req>
boost::asio::awaitable<Outcome<Rep>> typed_call(std::shared_ptr<GenericChannel> channel, std::string path,
                                                const Req& request, CallOptions options) {
  return typed_call_bytes<Rep>(std::move(channel), std::move(path), encode_bytes(request), options);
}

}  // namespace qz::types::rpc
