#pragma once
// PeerGate: who may call this node's peer service, and in whose name.
//
// A node serves its peer port to the nodes of its own cluster only. The
// gate holds what the "N" rows say: each configured peer's id and its
// address as this node resolved it. Two rules follow:
//   1. a caller whose address is not a configured peer's host address is
//      refused before anything of its request is read (status 7,
//      permission denied); the refusal is logged once per address;
//   2. an admitted caller may speak only in the name of a node configured
//      at its own host: a request's base.peer (the sender, the candidate)
//      must be one of those ids, and every origin id it carries must be a
//      node of the cluster (this node or a configured peer).
// The address compared is the host address alone: a caller's source port
// is whatever its system picked. So every node configured at one host
// address may speak for every other node configured there (on one
// machine's loopback, each node may speak for all), and an account on a
// peer's host that can open a TCP connection counts as that peer. Only the
// certificates of the TLS mode tell such callers apart.
//
// With TLS (require_certificates), a caller shows a certificate of the
// cluster's CA in the handshake, and the name it gives (rpc/tls.hpp) is the
// caller's node id. Two more rules then hold:
//   3. a caller whose certificate names no configured peer is refused
//      before anything of its request is read, like rule 1;
//   4. a request's base.peer must be the id its caller's certificate
//      names: a node speaks in its own name only, wherever it sends from.
//
// Filled while the state machine starts (before its listeners), read by the
// servers' threads. Its mutex is a leaf: nothing else is locked, and nothing
// awaited, while it is held.

#include <boost/asio/ip/address.hpp>
#include <mutex>
#include <optional>
#include <set>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <spdlog/logger.h>

#include "gen/base.hpp"
#include "rpc/server.hpp"
#include "rpc/status.hpp"

namespace qz::rmc {

// The host address of a caller in gRPC's form ("ipv4:10.0.0.1:5000",
// "ipv6:[::1]:5000", "ipv6:%5B::1%5D:5000"); an IPv4 address mapped into
// IPv6 as the IPv4 address. None for any other form (a Unix socket).
std::optional<boost::asio::ip::address> caller_host(std::string_view grpc_peer);

class PeerGate {
 public:
  // The most refused addresses whose refusal is logged.
  static constexpr std::size_t kLoggedRefusals = 4096;

  // Records a configured peer: `id` at `host`.
  void add(const boost::asio::ip::address& host, const types::PeerUuid& id);
  // Records this node's own id (a node of the cluster, never a caller).
  void set_own(const types::PeerUuid& id);
  // TLS mode, set once while the node starts (before its listeners): the
  // files of the peer port and of every channel to a peer.
  void require_certificates(types::rpc::TlsFiles files);
  // The TLS files; none in plaintext mode.
  std::optional<types::rpc::TlsFiles> tls() const;

  // Rule 1: none when `grpc_peer` is at a configured peer's host; otherwise
  // status 7 "permission denied: {address} is not a peer of this node",
  // logged as a warning on `log` the first time for that address.
  // With TLS, rule 3 too: `identity` (the name the caller's certificate
  // gives) must be a configured peer's id, else status 7 "permission
  // denied: the certificate of {address} names {name}, not a peer of this
  // node", logged the first time for that address and name.
  std::optional<types::rpc::Status> admit(std::string_view grpc_peer, spdlog::logger* log,
                                          const std::optional<std::string>& identity = std::nullopt);

  // Rule 4: true without TLS; with TLS, when `identity` names `id`.
  bool certified_as(const std::optional<std::string>& identity, const types::PeerUuid& id) const;

  // Rule 2, the sender: true when `id` is configured at the host of `grpc_peer`.
  bool speaks_for(std::string_view grpc_peer, const types::PeerUuid& id) const;
  // Rule 2, an origin: true when `id` is this node's or a configured peer's.
  bool member(const types::PeerUuid& id) const;

  // True the first time it is given `key` (a refusal worth one log line),
  // for at most kLoggedRefusals keys, address refusals included.
  bool first_refusal(const std::string& key);

 private:
  mutable std::mutex mu_;  // leaf
  std::map<boost::asio::ip::address, std::set<types::PeerUuid>> by_host_;  // guarded by mu_
  std::set<types::PeerUuid> members_;                                      // guarded by mu_
  std::set<std::string> refusals_logged_;                                  // guarded by mu_
  std::set<types::PeerUuid> peers_;                                        // guarded by mu_: configured peers
  std::optional<types::rpc::TlsFiles> tls_;                                // guarded by mu_
};

// The peer port's Admit (rules 1 and 3) over `gate`, refusals logged on `log`.
types::rpc::Admit peer_admit(std::shared_ptr<PeerGate> gate, std::shared_ptr<spdlog::logger> log);

}  // namespace qz::rmc
