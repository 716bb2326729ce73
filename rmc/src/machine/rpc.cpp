/*
 * Passes each peer request to its handler body and, for the gated service, checks the names in the
 * request first. SmGrpc moves the message into a do_handle_* coroutine over its handle. GatedGrpc
 * runs the sender check, then the origin checks where the message carries origins, and hands the
 * request to its inner SmGrpc once no check has returned a Status. A check reports "no objection"
 * as an empty optional, so a refusal ends the call before the handler has been started.
 */
#include "machine/rpc.hpp"

#include <string>

#include <fmt/format.h>

#include "records/peer_gate.hpp"

#include "election/history.hpp"
#include "election/vote.hpp"
#include "peers/ping.hpp"
#include "road/checkin.hpp"
#include "road/apply.hpp"
#include "road/member.hpp"
#include "road/origin_outcome.hpp"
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
  // Only the message member is moved from, so the deadline is still intact here. This is the one
  // handler that is given the caller's deadline.
  return do_handle_modify(h_, std::move(r.message), r.deadline);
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
    // data, ping, history, db and checkout end up here. So does a method added later and not
    // listed above: one that must not be cut off half-way needs its own case.
    default:
      return false;
  }
}

// ------------------------------------------------------------ the gate

namespace {

using types::rpc::Status;
namespace code = types::rpc::code;

Status denied(std::string text) { return Status{code::permission_denied, std::move(text), {}}; }

// The sender named by `base` must be configured at the caller's host and,
// with TLS, be the node the caller's certificate names.
template <class M>
std::optional<Status> sender_refused(const SmHandle& h, const types::rpc::Request<M>& r,
                                     const std::optional<types::BaseApi>& base) {
  const std::string& peer = r.peer;
  // Covers both a missing base and a base without a peer, so the lines below can dereference both.
  // It comes first because the certificate check already needs the claimed id.
  if (!base || !base->peer) return denied("permission denied: no sender named");
  if (!h.gate->certified_as(r.identity, *base->peer)) {
    const auto host = caller_host(peer);
    // When caller_host gives no host, the raw peer text takes its place, so the log line and the
    // refusal still say who called.
    const std::string shown = host ? host->to_string() : peer;
    const std::string named = r.identity.value_or("nobody");
    // Once per caller's host, certificate name and claimed id: a caller
    // that reconnects for every try does not fill the log.
    if (h.log && h.gate->first_refusal(fmt::format("{} {} {}", shown, named, base->peer->fmt())))
      h.log->warn("peer port: permission denied to {}: it sent in the name of {}, but its certificate names {}",
                  shown, base->peer->fmt(), named);
    return denied(fmt::format("permission denied: {} is not the node the certificate of {} names", base->peer->fmt(),
                              shown));
  }
  // Reached only after the certificate check has passed. An empty result means "not refused", here
  // and in the two checks below; the request may then go on to the next check.
  if (h.gate->speaks_for(peer, *base->peer)) return std::nullopt;
  const auto host = caller_host(peer);
  if (h.log && h.gate->first_refusal(fmt::format("{} {}", peer, base->peer->fmt())))
    h.log->warn("peer port: permission denied to {}: it sent in the name of {}, a node not configured there",
                host ? host->to_string() : peer, base->peer->fmt());
  return denied(fmt::format("permission denied: {} is not a node configured at {}", base->peer->fmt(),
                            host ? host->to_string() : peer));
}

// An origin a request carries must be a node of the cluster.
std::optional<Status> origin_refused(const SmHandle& h, const std::optional<types::PeerUuid>& origin) {
  // An absent origin is no refusal: what a request without one means is left to the handler. Only
  // an origin that is present and not a member is turned down.
  if (!origin || h.gate->member(*origin)) return std::nullopt;
  return denied(fmt::format("permission denied: {} is not a node of this cluster", origin->fmt()));
}

// An input can name two origins, its own and that of the entity inside it, and both must be
// members. If orig is a member but entity->origin is not, the second check still refuses; if both
// are foreign, the text names orig.
std::optional<Status> input_refused(const SmHandle& h, const types::ClusterInput& input) {
  if (auto r = origin_refused(h, input.orig)) return r;
  if (input.entity) return origin_refused(h, input.entity->origin);
  return std::nullopt;
}

}  // namespace

// Leaves the enclosing coroutine with the refusal as its error, so it works only inside a
// coroutine whose result can hold a Status. It expands to one unbraced if without its semicolon:
// it can be the body of a loop, but an else written after it would attach to that hidden if.
#define QZ_GATED(check)                                                     \
  if (std::optional<Status> refused = (check)) co_return std::unexpected(std::move(*refused))

GatedGrpc::Op<types::WalDataResponse> GatedGrpc::data(Request<types::WalDataRequest> r) {
  // The check reads r by reference, so it has to finish before the next line moves r into the
  // inner call. The same order holds in the methods below.
  QZ_GATED(sender_refused(h_, r, r.message.base));
  co_return co_await inner_.data(std::move(r));
}
GatedGrpc::Op<types::PingEventResponse> GatedGrpc::ping(Request<types::PingEventRequest> r) {
  QZ_GATED(sender_refused(h_, r, r.message.base));
  co_return co_await inner_.ping(std::move(r));
}
GatedGrpc::Op<types::CommonReply> GatedGrpc::election(Request<types::ElectionEventRequest> r) {
  QZ_GATED(sender_refused(h_, r, r.message.base));
  co_return co_await inner_.election(std::move(r));
}
GatedGrpc::Op<types::CommonReply> GatedGrpc::confirm(Request<types::CompleteEventRequest> r) {
  QZ_GATED(sender_refused(h_, r, r.message.base));
  co_return co_await inner_.confirm(std::move(r));
}
GatedGrpc::Op<types::HistoryEventResponse> GatedGrpc::history(Request<types::HistoryEventRequest> r) {
  QZ_GATED(sender_refused(h_, r, r.message.base));
  co_return co_await inner_.history(std::move(r));
}
GatedGrpc::Op<types::PingDbEventResponse> GatedGrpc::db(Request<types::PingDbEventRequest> r) {
  // Its request names nobody: the caller's address was checked already.
  co_return co_await inner_.db(std::move(r));
}
GatedGrpc::Op<types::CheckinReply> GatedGrpc::checkin(Request<types::CheckinInput> r) {
  // This test must stay ahead of the two checks, since both dereference the entity.
  if (!r.message.entity) co_return co_await inner_.checkin(std::move(r));  // refused there, unread
  QZ_GATED(sender_refused(h_, r, r.message.entity->base));
  // The sender and the origin may be different nodes: a properly configured sender that passes on
  // an input with an unknown origin gets past the line above and is refused here.
  QZ_GATED(input_refused(h_, *r.message.entity));
  co_return co_await inner_.checkin(std::move(r));
}
GatedGrpc::Op<types::ClusterReply> GatedGrpc::modify(Request<types::ClusterInput> r) {
  QZ_GATED(sender_refused(h_, r, r.message.base));
  QZ_GATED(input_refused(h_, r.message));
  co_return co_await inner_.modify(std::move(r));
}
GatedGrpc::Op<types::CommonReply> GatedGrpc::complete(Request<types::ClusterComplete> r) {
  QZ_GATED(sender_refused(h_, r, r.message.base));
  QZ_GATED(origin_refused(h_, r.message.orig));
  co_return co_await inner_.complete(std::move(r));
}
GatedGrpc::Op<types::CommonReply> GatedGrpc::apply(Request<types::WalDataResponse> r) {
  QZ_GATED(sender_refused(h_, r, r.message.base));
  // The loops go through the whole batch before the inner apply starts, so one foreign origin
  // refuses all of it. With two items of three changes each and a bad origin in the sixth change,
  // the first five are not applied either. A batch without changes passes with the sender check
  // alone.
  for (const types::WalData& item : r.message.data)
    for (const types::DbInputEntity& e : item.data) QZ_GATED(origin_refused(h_, e.origin));
  co_return co_await inner_.apply(std::move(r));
}
GatedGrpc::Op<types::CommonReply> GatedGrpc::checkout(Request<types::CheckoutInput> r) {
  QZ_GATED(sender_refused(h_, r, r.message.base));
  co_return co_await inner_.checkout(std::move(r));
}

#undef QZ_GATED

}  // namespace qz::rmc
