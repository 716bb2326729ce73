/*
 * Decides which callers the peer port takes and which node ids they may use. caller_host reduces
 * gRPC's caller text to a bare address; admit looks it up among the hosts recorded by add and,
 * once TLS files are set, checks the certificate's name too. speaks_for, certified_as and member
 * answer separate questions about the ids in a request. The shared state sits behind mu_, and
 * hosts, ids and TLS files must be in place before callers arrive.
 */
#include "records/peer_gate.hpp"

#include <fmt/format.h>

namespace qz::rmc {

namespace ip = boost::asio::ip;

namespace {

// "%5B" and "%5D" as the brackets they stand for (newer gRPC writes the
// brackets of an IPv6 caller so).
std::string unescape_brackets(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Two characters must follow the percent sign. Other escapes stay as they are, so a zone's %25
    // is still there for caller_host to cut at. As an example, %5B::1%5D:5000 becomes [::1]:5000.
    if (text[i] == '%' && i + 2 < text.size()) {
      const std::string_view code = text.substr(i + 1, 2);
      if (code == "5B" || code == "5b") {
        out.push_back('[');
        i += 2;
        continue;
      }
      if (code == "5D" || code == "5d") {
        out.push_back(']');
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

ip::address plain(const ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, a.to_v6());
  return a;
}

}  // namespace

std::optional<ip::address> caller_host(std::string_view grpc_peer) {
  std::string host;
  if (grpc_peer.starts_with("ipv4:")) {
    std::string_view rest = grpc_peer.substr(5);
    const auto colon = rest.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = std::string(rest.substr(0, colon));
  } else if (grpc_peer.starts_with("ipv6:")) {
    const std::string rest = unescape_brackets(grpc_peer.substr(5));
    if (!rest.starts_with('[')) return std::nullopt;
    const auto close = rest.find(']');
    if (close == std::string::npos) return std::nullopt;
    // For [::1]:5000 close is 4, so three characters from position 1 give ::1 and the port is
    // dropped.
    host = rest.substr(1, close - 1);
    // A zone ("fe80::1%25eth0", "fe80::1%eth0") does not name another host.
    if (const auto zone = host.find('%'); zone != std::string::npos) host.resize(zone);
  } else {
    return std::nullopt;
  }
  // With an error code, bad text is reported without an exception; such a caller has no host, and
  // admit refuses it.
  boost::system::error_code ec;
  const ip::address a = ip::make_address(host, ec);
  if (ec) return std::nullopt;
  return plain(a);
}

void PeerGate::add(const ip::address& host, const types::PeerUuid& id) {
  std::lock_guard lock(mu_);
  by_host_[plain(host)].insert(id);
  members_.insert(id);
  peers_.insert(id);
}

void PeerGate::require_certificates(types::rpc::TlsFiles files) {
  std::lock_guard lock(mu_);
  tls_ = std::move(files);
}

std::optional<types::rpc::TlsFiles> PeerGate::tls() const {
  std::lock_guard lock(mu_);
  return tls_;
}

bool PeerGate::certified_as(const std::optional<std::string>& identity, const types::PeerUuid& id) const {
  {
    std::lock_guard lock(mu_);
    if (!tls_) return true;
  }
  if (!identity) return false;
  const auto named = types::PeerUuid::parse(*identity);
  return named && *named == id;
}

void PeerGate::set_own(const types::PeerUuid& id) {
  std::lock_guard lock(mu_);
  // Goes into members_ alone: member then accepts this node's id, but admit does not take it as a
  // certificate name on that account.
  members_.insert(id);
}

std::optional<types::rpc::Status> PeerGate::admit(std::string_view grpc_peer, spdlog::logger* log,
                                                  const std::optional<std::string>& identity) {
  const auto host = caller_host(grpc_peer);
  const std::string shown = host ? host->to_string() : std::string(grpc_peer);
  {
    std::lock_guard lock(mu_);
    // The address comes first: a caller from an unlisted host is refused whatever its certificate
    // names.
    if (host && by_host_.contains(*host)) {
      if (!tls_) return std::nullopt;
      const auto named = identity ? types::PeerUuid::parse(*identity) : std::nullopt;
      if (named && peers_.contains(*named)) return std::nullopt;
      const std::string name = identity ? *identity : std::string("nobody");
      // The size test precedes the insert so that the set stops growing at the limit. log is
      // tested last, so a refusal counts as seen even with a null logger. Another name from the
      // same address makes a new key and gets its own line.
      if (refusals_logged_.size() < kLoggedRefusals && refusals_logged_.insert(shown + " " + name).second && log)
        log->warn("peer port: permission denied to {}: its certificate names {}, not a peer of this node", shown,
                  name);
      return types::rpc::Status{
          types::rpc::code::permission_denied,
          fmt::format("permission denied: the certificate of {} names {}, not a peer of this node", shown, name),
          {}};
    }
    // At most kLoggedRefusals addresses are remembered: a flood from ever
    // new addresses neither fills the log nor the memory.
    if (refusals_logged_.size() < kLoggedRefusals && refusals_logged_.insert(shown).second && log)
      log->warn("peer port: permission denied to {}: not the address of a configured peer", shown);
  }
  return types::rpc::Status{types::rpc::code::permission_denied,
                            fmt::format("permission denied: {} is not a peer of this node", shown), {}};
}

bool PeerGate::speaks_for(std::string_view grpc_peer, const types::PeerUuid& id) const {
  const auto host = caller_host(grpc_peer);
  if (!host) return false;
  std::lock_guard lock(mu_);
  auto it = by_host_.find(*host);
  return it != by_host_.end() && it->second.contains(id);
}

bool PeerGate::member(const types::PeerUuid& id) const {
  std::lock_guard lock(mu_);
  return members_.contains(id);
}

types::rpc::Admit peer_admit(std::shared_ptr<PeerGate> gate, std::shared_ptr<spdlog::logger> log) {
  // The callable shares ownership of the gate and the logger, so both live as long as it does.
  return [gate = std::move(gate), log = std::move(log)](std::string_view peer, const std::optional<std::string>& identity) {
    return gate->admit(peer, log.get(), identity);
  };
}

bool PeerGate::first_refusal(const std::string& key) {
  std::lock_guard lock(mu_);
  // Shares the set and its limit with admit: once 4096 entries are held, the answer is false even
  // for a new key.
  return refusals_logged_.size() < kLoggedRefusals && refusals_logged_.insert(key).second;
}

}  // namespace qz::rmc
