#include "state/wal_load.hpp"

#include <optional>
#include <vector>

#include <spdlog/spdlog.h>

#include "state/accessors.hpp"

namespace qz::rmc {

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
  if (numbers) env.numbers = std::move(numbers);
  env.epoch_sec = epoch();
  return std::make_shared<WalStore>(std::move(env));
}

boost::asio::awaitable<void> set_load_state(const SmHandle& h, LoadState next, std::string caller) {
  if (h.load_state->load() >= static_cast<uint8_t>(next)) co_return;  // already there: nothing to log
  const std::string prefix = co_await cfg_prefix(h);
  set_load_state(*h.load_state, next, prefix, caller, h.log ? *h.log : *spdlog::default_logger());
}

namespace {

// Copies the live settings into the store; gives the log prefix.
boost::asio::awaitable<std::string> refresh_store_settings(const SmHandle& h) {
  auto cfg = co_await h.cfg->read();
  h.store->env.cfg->set(wal_settings_of(*cfg));
  co_return cfg->cfg_prefix;
}

// A record in `terms` for each loaded term that has none, its leader the
// peer named by the file's header.
boost::asio::awaitable<void> add_term_records(const SmHandle& h, const std::vector<TermLoaded>& loaded) {
  for (const auto& t : loaded) {
    SharedPeer leader;
    {
      auto peers = co_await h.peers_by_uuid->read();
      if (auto it = peers->find(node_id_from_text(t.leader)); it != peers->end()) leader = it->second;
    }
    TermRecord record;
    record.term = t.term;
    record.leader = PeerId::from_shared(std::move(leader));
    record.started = t.start;
    auto terms = co_await h.terms->write();
    terms->try_emplace(t.term, std::move(record));
  }
}

}  // namespace

boost::asio::awaitable<Result<void>> load_wals(SmHandle h, WalLoadSteps steps) {
  // The load follows the live settings, whatever configure applied since
  // the handle was made.
  const std::string prefix = co_await refresh_store_settings(h);

  // What the blocking load reports back; the handle's locked records are
  // filled here, on the runtime, afterwards.
  struct Outcome {
    std::vector<TermLoaded> terms;
    std::optional<uint64_t> highest;
    uint64_t start_term = 0;
  };
  auto out = std::make_shared<Outcome>();
  LoadWalsArgs args{.env = h.store->env,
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

  co_await add_term_records(h, out->terms);
  if (out->highest && steps.advance_subterm_counters) co_await steps.advance_subterm_counters(*out->highest);
  if (steps.build_data_version) co_await steps.build_data_version(out->start_term);
  std::string caller = "load_wals";
  co_await set_load_state(h, LoadState::WalFilesLoaded, std::move(caller));
  co_return Result<void>{};
}

}  // namespace qz::rmc
