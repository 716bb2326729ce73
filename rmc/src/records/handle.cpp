/*
 * Turns configured text into the two values that identify a peer: a 128-bit node id and a network
 * address. The id conversion is pure computation and accepts any text. The address parser is a
 * coroutine that checks the port first, then tries the host as IPv4, as IPv6 and finally as a
 * name, and suspends only for that last look-up.
 */
#include "records/handle.hpp"

#include <algorithm>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/text.hpp"
#include "common/uuid.hpp"

namespace qz::rmc {

types::PeerUuid node_id_from_text(std::string_view text) {
  if (auto uuid = parse_uuid(text)) return types::PeerUuid{uuid->hi(), uuid->lo()};
  const std::size_t n = text.size();
  if (n == 0) return types::PeerUuid{};
  // The window is the last 16 positions of the text repeated to at least 16 bytes. "node1" gives
  // total 16 and i = 0..15, so "node1node1node1n"; a 20-byte text gives i = 4..19, its own tail.
  const std::size_t total = std::max<std::size_t>(16, n);
  std::array<uint8_t, 16> bytes{};
  for (std::size_t k = 0; k < 16; ++k) {
    const std::size_t i = total - 16 + k;
    bytes[k] = static_cast<uint8_t>(text[i % n]);
  }
  uint64_t hi = 0, lo = 0;
  for (std::size_t k = 0; k < 8; ++k) hi = (hi << 8) | bytes[k];
  for (std::size_t k = 8; k < 16; ++k) lo = (lo << 8) | bytes[k];
  return types::PeerUuid{hi, lo};
}

namespace {

constexpr std::string_view kBadIpv4 = "invalid IPv4 address syntax";
constexpr std::string_view kBadIpv6 = "invalid IPv6 address syntax";

// The first "." group reads as a decimal number from 1 to 255.
bool looks_like_ipv4(std::string_view host) {
  const std::size_t dot = host.find('.');
  if (dot == std::string_view::npos) return false;
  const auto first = parse_integer<uint8_t>(host.substr(0, dot));
  return first && *first != 0;
}

}  // namespace

boost::asio::awaitable<Result<PeerAddr>> parse_peer_address(std::string value) {
  const std::size_t colon = value.rfind(':');
  if (colon == std::string::npos) co_return fail("wrong Host format - no port set");
  if (value.size() < 7) co_return fail(fmt::format("wrong Host format -- short IP: {}", value));
  if (colon > value.size() - 3) co_return fail(fmt::format("wrong Host format -- short port: {}:{}", value, colon));
  const auto port = parse_integer<uint16_t>(std::string_view(value).substr(colon + 1));
  if (!port) co_return fail(fmt::format("wrong port [{}] format {}", value, port.error().text));
  if (*port == 0) co_return fail("wrong Host format - zero port set");
  const std::string host = value.substr(0, colon);

  boost::system::error_code ec;
  // A host that starts like IPv4 never falls through to the look-up: "10.example" is an error
  // here, while "300.example" is resolved as a name.
  if (looks_like_ipv4(host)) {
    const auto ip = boost::asio::ip::make_address_v4(host, ec);
    if (ec) co_return fail(fmt::format("Parsing IPv4: {} {}", host, kBadIpv4));
    co_return PeerAddr{.port = *port, .ip = ip};
  }
  if (host.find(':') != std::string::npos) {
    const auto ip = boost::asio::ip::make_address_v6(host, ec);
    if (ec) co_return fail(fmt::format("Parsing IPv6: {} {}", host, kBadIpv6));
    co_return PeerAddr{.port = *port, .ip = ip};
  }

  boost::asio::ip::tcp::resolver resolver(co_await boost::asio::this_coro::executor);
  // A failed look-up arrives in ec instead of as an exception, so it becomes an ordinary error
  // result.
  const auto found = co_await resolver.async_resolve(host, std::to_string(*port),
                                                     boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  if (ec) co_return fail(fmt::format("Lookup host: {} {}", host, ec.message()));
  if (found.empty()) co_return fail(fmt::format("Lookup no host: {}", host));
  co_return PeerAddr{.port = *port, .ip = found.begin()->endpoint().address()};
}

}  // namespace qz::rmc
