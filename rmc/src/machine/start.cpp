/*
 * Brings a node up from its configuration, its peer rows and its log files, and stops its
 * listeners at the end. start_state_machine builds one handle, and the helpers fill the state
 * behind it: first the gate and the peer collections, then the log, then, for a lone node, the
 * leadership. The channel receivers stay with the start until spawn_tasks passes them to the
 * tasks, so those tasks find the state already filled. close_state_machine works on the handle
 * kept in SmStart.
 */
#include "machine/start.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <utility>

#include "common/spawn.hpp"
#include "machine/dispatch.hpp"
#include "peers/peer.hpp"
#include "records/accessors.hpp"
#include "road/catch_up.hpp"
#include "wal/vote_file.hpp"

namespace qz::rmc {

namespace asio = boost::asio;

namespace {

// A row after parsing, before it has touched the node's state.
struct PeerEntry {
  types::PeerUuid id;
  PeerAddr addr;
};

// The peers of the "N" rows, in row order; the first malformed row's text.
asio::awaitable<Result<std::vector<PeerEntry>>> read_configured_peers(const std::vector<NodeRow>& rows) {
  std::vector<PeerEntry> out;
  for (const auto& row : rows) {
    auto addr = co_await parse_peer_address(row.value);
    // Ends at the first bad row and drops what was collected. With three rows and a bad second
    // one, the third is not parsed and no peer has been added, because adding starts only after
    // this function has succeeded.
    if (!addr) co_return std::unexpected(std::move(addr.error()));
    out.push_back(PeerEntry{node_id_from_text(row.name), *addr});
  }
  co_return out;
}

// Adds the entries that name neither this node nor a peer already added;
// the number added.
asio::awaitable<std::size_t> add_peers(const SmHandle& h, const std::vector<PeerEntry>& entries,
                                       const std::string& prefix) {
  types::PeerUuid own;
  {
    // The id is copied out in a short block so that the node lock is free again before the loop
    // waits for the peer locks.
    auto st = co_await h.node_state->read();
    own = st->id;
  }
  std::size_t added = 0;
  // Stands ahead of the loop so that the gate learns the node's own id even when there are no
  // rows.
  h.gate->set_own(own);
  for (const auto& e : entries) {
    if (e.id == own) continue;
    // The gate knows every configured row, a repeated id at a second
    // address too: each address it is configured at may speak for it.
    h.gate->add(e.addr.ip, e.id);
    {
      // The read guard must end with this block, because the write lock on the same map is taken
      // further down. For an id configured at two addresses, the gate holds both, while the map
      // keeps the record with the first address and the id counts once.
      auto map = co_await h.peers_by_uuid->read();
      if (map->contains(e.id)) continue;
    }
    if (h.log) h.log->debug("[sm:{}] appending {} [{}]", prefix, fmt_ip_port(e.addr), e.id.short_text());
    PeerInfo info;
    info.uuid = e.id;
    // Copied from the gate, so require_certificates has to be called before the peers are added;
    // otherwise the records would not reflect the TLS setting.
    info.tls = h.gate->tls();
    info.port = e.addr.port;
    info.address = e.addr.ip;
    // One shared record goes into both the map and the list, so a change made through either is
    // seen through the other. A new peer has to be put in both.
    SharedPeer peer = make_peer_record(std::move(info));
    {
      auto map = co_await h.peers_by_uuid->write();
      (*map)[e.id] = peer;
    }
    {
      auto list = co_await h.peers->write();
      list->push_back(peer);
    }
    ++added;
  }
  co_return added;
}

// A lone node leads the term after the highest it knows.
asio::awaitable<void> become_single_node(const SmHandle& h, const SmParts& parts, const std::string& prefix) {
  uint64_t new_term = 0;
  types::PeerUuid own;
  {
    auto st = co_await h.node_state->write();
    const auto now = Clock::now();
    st->state.state = PeerState{.tag = PeerState::Leader, .eligible = false, .since = now};
    st->leader = PeerId::own();
    // With an own term of 7 and a max_term of 9 the new term is 10; with 9 and 7 it is also 10.
    // Counting on from the larger of the two keeps a term number from being used twice.
    new_term = std::max(st->term, h.max_term->load()) + 1;
    h.max_term->exchange(new_term);
    h.subterm_counter->exchange(1);
    if (st->term < new_term) {
      st->term = new_term;
      st->since = now;
    }
    // The vote is kept while the write lock is still held, so what is written matches the state
    // just set. A failure is logged and the node leads all the same.
    if (auto kept = co_await keep_vote(h, *st); !kept && h.log) h.log->error("[sm:{}] {}", prefix, kept.error().text);
    own = st->id;
  }
  h.up_flag->exchange(true);
  // Used for both the "term" and the "single" row, which therefore hold the same number. The rows
  // are stored after the node lock has been released.
  const std::string term_text = std::to_string(new_term);
  if (parts.save_cluster_setting) {
    co_await parts.save_cluster_setting(h, "term", term_text);
    co_await parts.save_cluster_setting(h, "single", term_text);
    co_await parts.save_cluster_setting(h, "leader_uuid", own.fmt());
  } else if (h.log) {
    h.log->warn("[sm:{}] cluster settings rows are not stored on this node: term {} is not recorded", prefix, new_term);
  }
  if (h.log) {
    h.log->info("[{}] configuread as single node cluster on term: {}.{}, uuid: {}", prefix, new_term,
                h.subterm_counter->load(), own.fmt());
  }
}

void not_running(const SmHandle& h, const std::string& prefix, std::string_view what) {
  if (h.log) h.log->warn("[sm:{}] {} is not running on this node", prefix, what);
}

// The services the caller left empty, filled with the peer links' and the
// catch-up's own.
SmServices completed_services(SmServices services) {
  if (!services.fetch_data) services.fetch_data = fetch_peer_data;
  if (!services.prepare_for_upgrade) {
    // A scratch set: add_peer_services fills it, and only prepare_for_upgrade is taken from it. A
    // service the caller supplied is never replaced.
    SmServices peer_services;
    add_peer_services(peer_services);
    services.prepare_for_upgrade = std::move(peer_services.prepare_for_upgrade);
  }
  SmServices catch_up;
  add_catch_up_services(catch_up);
  if (!services.upgrade_data) services.upgrade_data = std::move(catch_up.upgrade_data);
  if (!services.watch_catch_up) services.watch_catch_up = std::move(catch_up.watch_catch_up);
  return services;
}

// Spawns the node's tasks: the notice drain, the configuration listener
// and the ping loop, the term task, the request dispatcher. The port of
// the configuration listener; empty when it is not running.
ConfigPort spawn_tasks(const asio::any_io_executor& executor, const SmHandle& h, const SmParts& parts,
                       Receiver<TermSignal> term_rx, Receiver<Notice> notices_rx,
                       Receiver<CallKind> calls_rx, const std::string& prefix) {
  qz::spawn(executor, drain_notices(std::move(notices_rx), h.log));
  // Stays an empty function when the part is missing; the caller tests for that before calling it.
  ConfigPort config_port;
  if (parts.config_and_ping) {
    config_port = parts.config_and_ping(executor, h.clone());
  } else {
    not_running(h, prefix, "the configuration listener and the ping loop");
  }
  if (parts.term_loop) {
    parts.term_loop(executor, h.clone(), std::move(term_rx));
  } else {
    not_running(h, prefix, "the term task");
  }
  qz::spawn(executor, process_call(h.clone(), std::move(calls_rx)));
  return config_port;
}

// Hands the first configuration to the listener. A node whose peer
// listener could not bind within the start-up budget does not start: it
// could never be reached, nor take part. The bind error then.
asio::awaitable<std::string> configure_and_bind(const SmHandle& h, const ConfigPort& config_port, const SmCfg& cfg) {
  // A node with port 0 is not expected to listen, so for it a bind error does not count and the
  // result is empty text.
  const bool listens = cfg.port != 0 && !cfg.uuid.empty();
  // Returns once the configuration has been applied, which is why the bind result can be read
  // below. Reading it earlier would find no outcome yet.
  co_await config_port(cfg);
  std::string bind_error;
  {
    auto node = co_await h.node_state->read();
    if (!node->bound_addr) bind_error = node->bind_error;
  }
  co_return listens ? bind_error : std::string{};
}

}  // namespace

asio::awaitable<void> drain_notices(Receiver<Notice> notices, [[maybe_unused]] std::shared_ptr<spdlog::logger> log) {
  for (;;) {
    // Receiving is what frees a place in the channel: without this loop, ten unread notices would
    // fill it for good.
    std::optional<Notice> notice = co_await notices.recv();
    if (!notice) break;
  }
}

asio::awaitable<Result<SmStart>> start_state_machine(SmStartArgs args) {
  if (args.cfg.uuid.empty()) co_return fail("Must set node UUID");
  // TLS of the peer port: its files are checked now, and a node that
  // cannot use them does not start (never in plaintext instead).
  auto tls = args.cfg.tls_files();
  // Two layers: the outer result fails when the settings cannot be used, while an empty inner
  // value means that no TLS is configured.
  if (!tls) co_return std::unexpected(std::move(tls.error()));
  if (*tls) {
    if (auto usable = types::rpc::load_tls(**tls); !usable) co_return std::unexpected(std::move(usable.error()));
  }
  if (args.log) args.log->info("[sm] RAFT State Machine: creating for term: {}", args.cfg.term);

  auto term_signals = make_channel<TermSignal>(100);
  auto notices = make_channel<Notice>(10);

  const bool single_settings = args.cfg.min_cluster_size == 1 && args.cfg.peers == 0;
  // cfg is copied here rather than moved, because configure_and_bind needs the same configuration
  // at the end of the start.
  SmHandleParts handle_parts{.cfg = args.cfg,
                             .shutdown_tx = std::move(args.shutdown_tx),
                             .db_cmd_tx = std::move(args.db_cmd_tx),
                             .term_tx = std::move(term_signals.sender),
                             .notice_tx = std::move(notices.sender),
                             .log = args.log,
                             .ctx = std::move(args.ctx)};
  SmHandle h = make_sm_handle(std::move(handle_parts));
  h.services = std::make_shared<const SmServices>(completed_services(std::move(args.services)));
  // Has to precede add_peers, which copies the gate's TLS setting into each new peer record.
  if (*tls) h.gate->require_certificates(**tls);

  auto entries = co_await read_configured_peers(args.nodes);
  if (!entries) co_return std::unexpected(std::move(entries.error()));
  const std::string prefix = co_await cfg_prefix(h);
  const std::size_t added = co_await add_peers(h, *entries, prefix);

  WalLoadSteps load_steps;
  if (args.parts.load_steps) {
    load_steps = args.parts.load_steps(h);
  } else {
    not_running(h, prefix, "the data version rebuild of the log load");
  }
  auto loaded = co_await load_wals(h, std::move(load_steps));
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));

  bool lone = false;
  {
    auto map = co_await h.peers_by_uuid->read();
    lone = map->empty();
  }
  // Both conditions are needed. A node without peer rows but with min_cluster_size 3 does not make
  // itself leader, nor does one with min_cluster_size 1 and a configured peer. It runs before the
  // tasks are spawned, so they start with the leadership already settled.
  if (lone && single_settings) co_await become_single_node(h, args.parts, prefix);
  if (h.log) h.log->debug("[sm:{}] append with [{}] peers", prefix, added);

  auto executor = co_await asio::this_coro::executor;
  ConfigPort config_port = spawn_tasks(executor, h, args.parts, std::move(term_signals.receiver),
                                       std::move(notices.receiver), std::move(args.calls_rx), prefix);

  auto notifier = std::make_shared<Notifier>();
  notifier->notice_tx = h.notice_tx;

  if (config_port) {
    const std::string bind_error = co_await configure_and_bind(h, config_port, args.cfg);
    if (!bind_error.empty()) co_return fail("peer listener not started: " + bind_error);
  }

  // The handle is moved away here, so everything that uses h must come before this line.
  SmStart start{.config_tx = std::move(config_port), .handle = std::move(h), .notifier = std::move(notifier)};
  co_return start;
}

asio::awaitable<void> close_state_machine(const SmStart& start) {
  const SmHandle& h = start.handle;
  const std::string prefix = co_await cfg_prefix(h);
  auto listeners = co_await h.listeners->write();
  std::map<PeerAddr, std::shared_ptr<StopHandle>> taken;
  // Empties the shared map in one step, so a second close finds nothing to stop. The write lock is
  // held until the function returns, which keeps new listeners out of the map while the old ones
  // are told to stop.
  taken.swap(*listeners);
  for (auto& [addr, stop] : taken) {
    const char* word = "closing";
    if (stop) {
      // The sender is taken out under the handle's own mutex, so only one party can use it. An
      // entry without a stop handle skips this block and is logged as "closing".
      auto guard = co_await stop->mutex.lock();
      ReplySender<std::monostate> sender = std::move(stop->stop);
      if (sender) word = sender.send(std::monostate{}) ? "been closed" : "already closed";
    }
    if (h.log) h.log->debug("[sm:{}] CLOSE {} {}", prefix, fmt_ip_port(addr), word);
  }
}

}  // namespace qz::rmc
