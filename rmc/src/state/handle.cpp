/*
 * Builds the records, counters and queues that one node's tasks share, and turns configured texts
 * into a node id and peer addresses. A new handle starts with empty tables and a node that is off,
 * its id and term taken from the configuration. The handle either brings its own context or falls
 * back to the one of the process. Address parsing stands apart from the handle: it checks the text
 * first and asks the name resolver only for a host that reads as neither IPv4 nor IPv6.
 */
#include "state/handle.hpp"

#include <algorithm>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/text.hpp"
#include "common/uuid.hpp"
#include "state/cluster_rows.hpp"
#include "state/wal_load.hpp"

namespace qz::rmc {

// Each call gives separate records, so nodes given contexts of their own share neither run
// counter, term table nor file numbers.
std::shared_ptr<NodeContext> NodeContext::make() {
  auto ctx = std::make_shared<NodeContext>();
  ctx->term_table = make_shared_locked<std::vector<types::DataVersionCompact>>();
  ctx->run_counter = std::make_shared<std::atomic<uint8_t>>(0);
  ctx->wal_numbers = std::make_shared<WalFileNumbers>();
  return ctx;
}

// The static local is built once, at the first call, even when several threads arrive together;
// later calls give the same context.
const std::shared_ptr<NodeContext>& NodeContext::process() {
  static const std::shared_ptr<NodeContext> ctx = [] {
    auto c = make();
    // Replaces the fresh numbers from make() with the process-wide ones.
    c->wal_numbers = wal_file_cache();
    return c;
  }();
  return ctx;
}

SmHandle make_sm_handle(SmHandleParts parts) {
  const auto now = Clock::now();
  NodeState node;
  node.id = node_id_from_text(parts.cfg.uuid);
  node.state = StateChange{.state = PeerState{.tag = PeerState::Off, .eligible = false, .since = now},
                           .cause = std::nullopt,
                           .term = parts.cfg.term,
                           .counter = 0,
                           .eligible = 0};
  node.started_at = now;
  node.since = now;
  node.term = parts.cfg.term;

  SmHandle h;
  h.listeners = make_shared_locked<std::map<PeerAddr, std::shared_ptr<StopHandle>>>();
  h.node_state = make_shared_locked<NodeState>(std::move(node));
  h.peers_by_uuid = make_shared_locked<std::map<types::PeerUuid, SharedPeer>>();
  h.peers = make_shared_locked<std::vector<SharedPeer>>();
  h.terms = make_shared_locked<std::map<uint64_t, TermRecord>>();
  h.data_versions = make_shared_locked<std::vector<types::DataVersion>>();
  h.log_count = make_shared_locked<LogCount>();
  h.ping_stat = make_shared_locked<PingStat>();

  h.completed_term = std::make_shared<std::atomic<uint64_t>>(0);
  // Starts at the configured term, as node.term does, while completed_term starts at 0.
  h.max_term = std::make_shared<std::atomic<uint64_t>>(parts.cfg.term);
  h.aux_count = std::make_shared<std::atomic<uint32_t>>(0);
  h.subterm_counter = std::make_shared<std::atomic<uint32_t>>(0);
  h.aux_flag = std::make_shared<std::atomic<uint8_t>>(0);
  h.cycle_counter = std::make_shared<std::atomic<uint32_t>>(0);
  h.db_ready = std::make_shared<std::atomic<bool>>(false);
  h.up_flag = std::make_shared<std::atomic<bool>>(false);
  h.load_state = std::make_shared<std::atomic<uint8_t>>(0);
  h.log_failed_at = std::make_shared<std::atomic<int64_t>>(0);
  h.wal_files = std::make_shared<WalFiles>();
  h.pending_txs = make_shared_locked<PendingTxs>();
  h.checkin_records = make_shared_locked<CheckinRecords>();
  h.wal_create = std::make_shared<AsyncMutex>();

  // The order matters from here: the store needs the context's wal_numbers, and it reads parts.cfg
  // and parts.log, so both are moved into the handle only after it is built.
  h.ctx = parts.ctx ? std::move(parts.ctx) : NodeContext::process();
  h.store = make_wal_store(parts.cfg, parts.log, h.ctx->wal_numbers);
  h.cfg = make_shared_locked<SmCfg>(std::move(parts.cfg));
  h.cluster_rows = std::make_shared<ClusterRowsQueue>();
  h.shutdown_tx = std::move(parts.shutdown_tx);
  h.db_cmd_tx = std::move(parts.db_cmd_tx);
  h.election_tx = std::move(parts.election_tx);
  h.notice_tx = std::move(parts.notice_tx);
  h.log = std::move(parts.log);
  return h;
}

// A text that is no UUID still gives a repeatable id: its last 16 bytes, or a shorter text
// repeated from its start to fill 16. So "abc" becomes "abcabcabcabcabca", and a text of 20 bytes
// gives its bytes 4 to 19. Longer texts with the same last 16 bytes share an id.
types::PeerUuid node_id_from_text(std::string_view text) {
  if (auto uuid = parse_uuid(text)) return types::PeerUuid{uuid->hi(), uuid->lo()};
  const std::size_t n = text.size();
  // Must come before the loop, where i % n would divide by zero.
  if (n == 0) return types::PeerUuid{};
  const std::size_t total = std::max<std::size_t>(16, n);
  std::array<uint8_t, 16> bytes{};
  for (std::size_t k = 0; k < 16; ++k) {
    const std::size_t i = total - 16 + k;
    bytes[k] = static_cast<uint8_t>(text[i % n]);
  }
  // The first byte becomes the highest of hi: "abc" gives hi 0x6162636162636162.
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
  // The last colon splits off the port, so "::1:8080" gives host "::1" and port 8080.
  const std::size_t colon = value.rfind(':');
  if (colon == std::string::npos) co_return fail("wrong Host format - no port set");
  // Also keeps value.size() - 3 below from wrapping around.
  if (value.size() < 7) co_return fail(fmt::format("wrong Host format -- short IP: {}", value));
  if (colon > value.size() - 3) co_return fail(fmt::format("wrong Host format -- short port: {}:{}", value, colon));
  const auto port = parse_integer<uint16_t>(std::string_view(value).substr(colon + 1));
  if (!port) co_return fail(fmt::format("wrong port [{}] format {}", value, port.error().text));
  if (*port == 0) co_return fail("wrong Host format - zero port set");
  const std::string host = value.substr(0, colon);

  boost::system::error_code ec;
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
  // redirect_error puts a failed lookup into ec instead of throwing, so it returns as an error
  // text like the other failures.
  const auto found = co_await resolver.async_resolve(host, std::to_string(*port),
                                                     boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  if (ec) co_return fail(fmt::format("Lookup host: {} {}", host, ec.message()));
  if (found.empty()) co_return fail(fmt::format("Lookup no host: {}", host));
  // Takes the resolver's first address; further ones are not tried.
  co_return PeerAddr{.port = *port, .ip = found.begin()->endpoint().address()};
}

}  // namespace qz::rmc
