/*
 * Builds a node's shared handle with its starting values, then fills it from the log folder at
 * start-up. The handle has to exist first, because the blocking load writes through raw pointers
 * to its atomics, its file map and its store's folder lock. That load runs on the store's I/O
 * threads and reports through callbacks into a plain struct; the coroutine then loads the vote,
 * adds the term records, runs the given steps and raises the load state last. A term's file left
 * closed at the start can be opened again later through the same store.
 */
#include "wal/wal_load.hpp"

#include <optional>
#include <vector>

#include <spdlog/spdlog.h>

#include "records/accessors.hpp"
#include "records/cluster_rows.hpp"
#include "wal/vote_file.hpp"

namespace qz::rmc {

std::shared_ptr<NodeContext> make_node_context() {
  auto ctx = std::make_shared<NodeContext>();
  ctx->term_table = make_snapshot_locked<std::vector<types::DataVersionCompact>>();
  ctx->run_counter = std::make_shared<std::atomic<uint8_t>>(0);
  ctx->wal_numbers = std::make_shared<WalFileNumbers>();
  return ctx;
}

const std::shared_ptr<NodeContext>& process_node_context() {
  static const std::shared_ptr<NodeContext> ctx = [] {
    auto c = make_node_context();
    // Replaces the empty cache made one line earlier, so that handles sharing this context number
    // their files from the process-wide one.
    c->wal_numbers = wal_file_cache();
    return c;
  }();
  return ctx;
}

SmHandle make_sm_handle(SmHandleParts parts) {
  // One clock reading serves all three start times below, so they are exactly equal.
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
  h.node_state = make_snapshot_locked<NodeState>(std::move(node));
  h.peers_by_uuid = make_snapshot_locked<std::map<types::PeerUuid, SharedPeer>>();
  h.peers = make_shared_locked<std::vector<SharedPeer>>();
  h.terms = make_shared_locked<std::map<uint64_t, TermRecord>>();
  h.data_versions = make_shared_locked<std::vector<types::DataVersion>>();
  h.log_count = make_snapshot_locked<LogCount>();
  h.ping_stat = make_snapshot_locked<PingStat>();

  h.completed_term = std::make_shared<std::atomic<uint64_t>>(0);
  h.max_term = std::make_shared<std::atomic<uint64_t>>(parts.cfg.term);
  h.aux_count = std::make_shared<std::atomic<uint32_t>>(0);
  h.subterm_counter = std::make_shared<std::atomic<uint32_t>>(0);
  h.aux_flag = std::make_shared<std::atomic<uint8_t>>(0);
  h.cycle_counter = std::make_shared<std::atomic<uint32_t>>(0);
  h.db_ready = std::make_shared<std::atomic<bool>>(false);
  h.up_flag = std::make_shared<std::atomic<bool>>(false);
  h.load_state = std::make_shared<std::atomic<uint8_t>>(0);
  h.caught_up = std::make_shared<std::atomic<bool>>(false);
  h.start_rows_held = std::make_shared<std::atomic<bool>>(false);
  h.log_failed_at = std::make_shared<std::atomic<int64_t>>(0);
  // Starts at the largest 64-bit value instead of 0, so no term compares above it until a lower
  // one is stored.
  h.term_data_from = std::make_shared<std::atomic<uint64_t>>(~uint64_t{0});
  h.wal_files = std::make_shared<WalFiles>();
  h.pending_txs = make_shared_locked<PendingTxs>();
  h.checkin_records = make_shared_locked<CheckinRecords>();
  h.checkin_rows = std::make_shared<CheckinRows>();
  h.term_ends = std::make_shared<TermEnds>();
  h.wal_create = std::make_shared<AsyncMutex>();

  h.ctx = parts.ctx ? std::move(parts.ctx) : process_node_context();
  // Needs `h.ctx` from the line above, and must come before `parts.cfg` and `parts.log` are moved
  // out below: after those moves the store would get moved-from settings and a null logger.
  h.store = make_wal_store(parts.cfg, parts.log, h.ctx->wal_numbers);
  h.cfg = make_shared_locked<SmCfg>(std::move(parts.cfg));
  h.cluster_rows = std::make_shared<ClusterRowsQueue>();
  h.shutdown_tx = std::move(parts.shutdown_tx);
  h.db_cmd_tx = std::move(parts.db_cmd_tx);
  h.term_tx = std::move(parts.term_tx);
  h.notice_tx = std::move(parts.notice_tx);
  h.log = std::move(parts.log);
  return h;
}


// Serves both the making of the store and the refresh before a load, so a setting mapped here
// reaches the store on both paths.
WalSettings wal_settings_of(const SmCfg& cfg) {
  return WalSettings{.uuid = cfg.uuid,
                     .cluster = cfg.cluster,
                     .fs_dir = cfg.fs_dir,
                     .fs_max_file_size = cfg.fs_max_file_size,
                     .fs_sync = cfg.fs_sync,
                     .fs_cache_days = cfg.fs_cache_days};
}

std::shared_ptr<WalStore> make_wal_store(const SmCfg& cfg, std::shared_ptr<spdlog::logger> log,
                                         std::shared_ptr<WalFileNumbers> numbers) {
  WalEnv env;
  env.cfg = std::make_shared<WalConfig>(wal_settings_of(cfg));
  env.log = std::move(log);
  // A null `numbers` leaves in place whatever WalEnv holds by default.
  if (numbers) env.numbers = std::move(numbers);
  env.epoch_sec = epoch();
  return std::make_shared<WalStore>(std::move(env));
}

boost::asio::awaitable<void> set_load_state(const SmHandle& h, LoadState next, std::string caller) {
  // Spares the wait for the settings when there is nothing to raise: WalFilesLoaded (1) asked for
  // at HistoryLoaded (4) returns here. It is only a shortcut, since the value can change while the
  // prefix is awaited; the overload called below checks again and raises by compare-and-swap.
  if (h.load_state->load() >= static_cast<uint8_t>(next)) co_return;  // already there: nothing to log
  const std::string prefix = co_await cfg_prefix(h);
  set_load_state(*h.load_state, next, prefix, caller, h.log ? *h.log : *spdlog::default_logger());
}

namespace {

// Copies the live settings into the store; gives the log prefix.
boost::asio::awaitable<std::string> refresh_store_settings(const SmHandle& h) {
  auto cfg = co_await h.cfg->read();
  // Sets the values inside the WalConfig that `env.cfg` points to, so a copy of the environment
  // taken earlier sees them as well.
  h.store->env.cfg->set(wal_settings_of(*cfg));
  co_return cfg->cfg_prefix;
}

// A record in `terms` for each loaded term that has none, its leader the
// peer named by the file's header.
boost::asio::awaitable<void> add_term_records(const SmHandle& h, const std::vector<TermLoaded>& loaded) {
  for (const auto& t : loaded) {
    // Stays null when no peer has the id in the file's header; the record's leader is then Unset.
    SharedPeer leader;
    {
      // The inner scope releases the peer map before `terms` is locked, so the two locks are not
      // held together.
      auto peers = co_await h.peers_by_uuid->read();
      if (auto it = peers->find(node_id_from_text(t.leader)); it != peers->end()) leader = it->second;
    }
    TermRecord record;
    record.term = t.term;
    record.leader = PeerId::from_shared(std::move(leader));
    record.started = t.start;
    auto terms = co_await h.terms->write();
    // Leaves an existing record untouched. If two loaded files name the same term, the first one
    // reported gives the record.
    terms->try_emplace(t.term, std::move(record));
  }
}

}  // namespace

// The handle is taken by value so that this copy keeps the targets of the raw pointers in `args`
// alive while the coroutine waits. Each early return leaves the load state where it was, but a
// failed vote comes after the load has already entered files and counters into the handle.
boost::asio::awaitable<Result<void>> load_wals(SmHandle h, WalLoadSteps steps) {
  // The load follows the live settings, whatever configure applied since
  // the handle was made.
  const std::string prefix = co_await refresh_store_settings(h);

  // What the blocking load reports back; the handle's locked records are
  // filled here, on the runtime, afterwards.
  struct Outcome {
    std::vector<TermLoaded> terms;
    // Empty when no file was loaded, which a plain 0 could not tell apart from a term.
    std::optional<uint64_t> highest;
    uint64_t start_term = 0;
  };
  // Owned jointly with the three callbacks, so the results stay valid for as long as the load can
  // still call them.
  auto out = std::make_shared<Outcome>();
  // `load_state` is null so that the blocking load does not raise it: the vote, the term records
  // and the steps have to be in place before the node counts as WalFilesLoaded.
  LoadWalsArgs args{.env = h.store->env,
                    .dir_lock = &h.store->dir_lock,
                    .files = h.wal_files.get(),
                    .max_term = h.max_term.get(),
                    .completed_term = h.completed_term.get(),
                    .subterm_counter = h.subterm_counter.get(),
                    .load_state = nullptr,
                    .log_prefix = prefix,
                    .add_term = [out](const TermLoaded& t) { out->terms.push_back(t); },
                    .advance_subterm_counters = [out](uint64_t t) { out->highest = t; },
                    .build_data_version = [out](uint64_t t) { out->start_term = t; }};
  auto loaded = co_await async_load_wals(h.store->io, std::move(args));
  if (!loaded) co_return loaded;
  // The folder is this store's now: the vote and the adopted term it keeps
  // are this node's.
  if (auto vote = co_await load_vote(h); !vote) {
    if (h.log) h.log->error("{}", vote.error().text);
    co_return vote;
  }

  co_await add_term_records(h, out->terms);
  if (out->highest && steps.advance_subterm_counters) co_await steps.advance_subterm_counters(*out->highest);
  // Before the data version is built: what the files-in step notes (the
  // log's rollbacks not known settled) is named in it.
  if (steps.files_in) steps.files_in();
  if (steps.build_data_version) co_await steps.build_data_version(out->start_term);
  std::string caller = "load_wals";
  co_await set_load_state(h, LoadState::WalFilesLoaded, std::move(caller));
  co_return Result<void>{};
}

// `caller` is read after the wait for the load, so its text, like the handle, must outlive the
// call.
boost::asio::awaitable<Result<std::shared_ptr<WalFile>>> reopen_closed_term(const SmHandle& h, uint64_t term,
                                                                            std::string_view caller) {
  if (auto file = get_wal(h, term)) co_return file;
  auto closed = h.wal_files->closed(term);
  // A null file is a success here and means there is nothing to open; the error result is kept for
  // a file that fails to load.
  if (!closed || !h.store) co_return std::shared_ptr<WalFile>{};
  auto reopened = co_await async_load_wal_file(h.store->io, h.store->env, closed->path);
  if (!reopened) co_return std::unexpected(reopened.error());
  if (h.log) h.log->info("Reopened WAL-file {} of term {} for {}", closed->path.string(), term, caller);
  // Entered only once the load has succeeded, so after a failure the term is still listed as
  // closed and can be tried again.
  h.wal_files->put(*reopened);
  co_return *reopened;
}

}  // namespace qz::rmc
